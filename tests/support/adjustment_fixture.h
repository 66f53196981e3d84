// The real server with one watched directory (id 1, over media/photos) for
// the tests of the adjustment routes, pictures made by libvips and imported
// by the program's importer, and the images whose one live file those
// routes must refuse to read.
#pragma once

#include "db/library.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::test {

inline const std::string LAN_PEER = "192.168.1.20";
inline const Headers JSON_BODY = {{"Content-Type", "application/json"}};

class AdjustmentFixture : public ::testing::Test {
 protected:
  AdjustmentFixture();

  db::library::Library& library() { return *server.state().libraries.primary(); }
  const std::string& uuid() { return library().uuid(); }

  // A watched directory `id` over `folder` with its database; `settings`:
  // "column = value" of its row ("lan_visible = 0").
  void add_directory(std::int64_t id, const std::filesystem::path& folder, const std::string& settings = "");
  std::int64_t import(const std::filesystem::path& path, std::int64_t directory = 1);
  // A picture in media/photos filled with `pixel`, imported into directory 1.
  std::int64_t picture(const std::string& name, const std::vector<double>& pixel, int width = 1, int height = 1,
                       const std::string& format = ".png");
  void exec(const std::string& sql, std::int64_t directory = 1);
  // The first column of the first row ("<no row>", "<null>").
  std::string value(std::int64_t directory, const std::string& sql);
  std::string hash_of(std::int64_t image, std::int64_t directory = 1);
  // A local-network user's bearer token.
  Headers lan_token();
  // "404 Image file not found": the status and the answer's detail.
  static std::string detail(const HttpResponse& answer);

  // An image (or a query) whose source the adjustment routes refuse.
  struct SourceRefusal {
    std::string what;
    std::int64_t image;
    std::int64_t directory;  // the one the query names, where the image is
    std::string query;
    bool from_lan;  // asked by a local-network user (lan_token) from LAN_PEER
    std::string expected;  // detail()
  };
  // Makes the refused sources: an unknown library, directory and image, a
  // directory hidden from the local network, a symbolic link, two live
  // paths, a vanished file and no live file row.
  std::vector<SourceRefusal> refused_sources();

  TestServer server;
  TempDir media_dir;
  std::filesystem::path media = media_dir.path();
};

}  // namespace quillmarsh::test
