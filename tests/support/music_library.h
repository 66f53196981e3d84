// Music rows written straight into a library's library.db, for the cases
// tags cannot express (integer durations, albums whose tracks are all gone,
// many rows for paging, folders without a name), and the callers the music
// routes tell apart.
#pragma once

#include "db/library.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

struct MusicAlbumRow {
  std::string key{};
  std::string title{};
  std::string artist = "Artist";
  std::optional<std::string> genre{};
  std::optional<std::int64_t> year{};
  std::optional<std::string> artwork{};
};

struct MusicTrackRow {
  std::int64_t album_id = 0;
  std::string title{};
  std::string artist = "Artist";
  std::int64_t directory_id = 1;
  std::optional<std::string> genre{};
  std::optional<std::int64_t> year{};
  std::int64_t disc = 1;
  std::int64_t number = 0;
  // Stored as REAL unless `integer_duration`.
  std::optional<double> duration{};
  bool integer_duration = false;
  std::optional<std::string> artwork{};
  bool favorite = false;
  bool available = true;
  // A made-up unique path when empty.
  std::string path{};
};

class MusicRows {
 public:
  explicit MusicRows(db::library::Library& library) : library_(library) {}

  void exec(const std::string& sql) const;
  std::int64_t count(const std::string& sql) const;
  // A watch_directories row (no database, no folder needed by the music routes).
  std::int64_t directory(const std::filesystem::path& path, const std::optional<std::string>& name,
                         const std::string& settings = "") const;
  std::int64_t album(const MusicAlbumRow& row) const;
  std::int64_t track(const MusicTrackRow& row) const;

 private:
  db::library::Library& library_;
};

// A signed bearer token of a writing local-network account, as headers.
Headers lan_token(TestServer& server);

inline const std::string MUSIC_LAN_PEER = "192.168.1.20";

// A server with one music folder row ("/music/one", named "One") to write
// rows under, read back through one listing ("albums" or "tracks").
class MusicListingTest : public ::testing::Test {
 protected:
  explicit MusicListingTest(std::string listing) : listing_(std::move(listing)) {}

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  const std::string& uuid() { return library().uuid(); }

  // The answer of a GET that must succeed.
  nlohmann::json get(const std::string& target);
  // The ids of the listing's records on the page `query` asks for, in order.
  std::vector<std::int64_t> ids(const std::string& query);

  TestServer server_;
  MusicRows rows_{library()};
  std::int64_t folder_ = rows_.directory("/music/one", "One");

 private:
  std::string listing_;
};

}  // namespace quillmarsh::test
