// A library that keeps all its records in library.db (no directory
// databases at all) through the real server: its pictures' thumbnails and
// files are served by their bare ids, the URLs the image list gives them
// work as they are, only callers who may see the picture's folder get it,
// and a library with directory databases still asks for the directory.
// Pictures are real files on disk whose rows are written straight into
// library.db, as the older layout kept them.
#include "server/middleware/access_control.h"
#include "services/importer/hashing.h"
#include "services/importer/thumbnails.h"
#include "support/image_library.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string LAN_PEER = "192.168.1.20";

struct Caller {
  std::string name;
  std::optional<std::string> peer;  // none: this machine
  enum class Credential { None, Bearer, Media } credential = Credential::None;
  bool family_locked = false;
};

const Caller HOST{"host", std::nullopt};
const Caller HOST_LOCKED{"host, family mode locked", std::nullopt, Caller::Credential::None, true};
const Caller LAN{"local network", LAN_PEER, Caller::Credential::Bearer};
const Caller LAN_MEDIA{"local network, media token", LAN_PEER, Caller::Credential::Media};

struct Picture {
  std::int64_t id = 0;
  std::string hash;
  fs::path path;
};

class LegacyLayoutMedia : public ::testing::Test {
 protected:
  LegacyLayoutMedia() : fixture_(library()) {}

  db::library::Library& library() { return *server_.state().libraries.primary(); }

  // A watched folder on disk with only its watch_directories row, as the
  // single-database layout records it.
  void add_folder(std::int64_t id, bool lan_visible = true, bool family_safe = true) {
    const fs::path folder = media_ / std::to_string(id);
    fs::create_directories(folder);
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (id, path, name, lan_visible, family_safe) "
                             "VALUES (?1, ?2, 'Folder', ?3, ?4)");
    insert.bind(1, static_cast<int64_t>(id));
    insert.bind(2, folder.string());
    insert.bind(3, lan_visible ? 1 : 0);
    insert.bind(4, family_safe ? 1 : 0);
    insert.exec();
  }

  // A real picture in the folder, its image and file rows in library.db.
  Picture picture(std::int64_t folder, const std::string& name, int shade) {
    Picture made;
    made.path = media_ / std::to_string(folder) / name;
    test::write_picture(made.path, 96, 64, {static_cast<double>(shade), 90, 40}, ".png");
    made.hash = services::importer::compute_quick_hash(made.path);
    made.id = fixture_.add_legacy_image(
        folder, {.original_filename = name, .file_hash = made.hash, .files = {{.path = made.path.string()}}});
    return made;
  }

  fs::path thumbnail_of(const Picture& picture) {
    return services::importer::ThumbnailSpec::path(library().root(), picture.hash);
  }

  std::string token(const std::optional<std::string>& scope = std::nullopt) {
    library().pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
        "VALUES (5, 'phone', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        5, "phone", "local_network", true, std::time(nullptr) + 3600, scope, std::nullopt, std::nullopt};
    return encode_claims(claims, server_.state().jwt_secret);
  }

  test::HttpResponse get(const Caller& caller, std::string target, test::Headers headers = {}) {
    server_.state().family_mode_locked = caller.family_locked;
    if (caller.credential == Caller::Credential::Media)
      target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + token("media");
    if (caller.credential == Caller::Credential::Bearer) headers["Authorization"] = "Bearer " + token();
    return server_.request("GET", target, headers, {}, caller.peer);
  }
  test::HttpResponse get(const std::string& target, test::Headers headers = {}) {
    return get(HOST, target, std::move(headers));
  }

  static std::string detail(const test::HttpResponse& answer) {
    try {
      return std::to_string(answer.status) + " " + answer.json().value("detail", "");
    } catch (const std::exception&) {
      return std::to_string(answer.status) + " " + answer.body;
    }
  }

  test::TestServer server_;
  test::ImageLibrary fixture_;
  test::TempDir media_dir_;
  fs::path media_ = media_dir_.path();
};

TEST_F(LegacyLayoutMedia, PicturesAreServedByTheirBareIds) {
  add_folder(1);
  const Picture first = picture(1, "first.png", 20);
  const Picture second = picture(1, "second.png", 200);
  const std::string bytes = test::read_file(first.path);
  ASSERT_FALSE(fs::exists(thumbnail_of(first)));

  // The thumbnail is made on request from the recorded file.
  const auto thumbnail = get(fmt::format("/api/images/{}/thumbnail", first.id));
  ASSERT_EQ(thumbnail.status, 200) << thumbnail.body;
  EXPECT_EQ(*thumbnail.header("content-type"), "image/webp");
  ASSERT_TRUE(fs::exists(thumbnail_of(first)));
  EXPECT_EQ(thumbnail.body, test::read_file(thumbnail_of(first)));
  const auto made = test::decode_picture(thumbnail_of(first));
  EXPECT_GT(made.width, 0);

  const auto file = get(fmt::format("/api/images/{}/file", first.id));
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(*file.header("content-type"), "image/png");
  EXPECT_EQ(file.body, bytes);
  const auto part = get(fmt::format("/api/images/{}/file", first.id), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 10));

  // The library named and the current version named answer the same; a
  // version that is not current any more is refused.
  const std::string named = fmt::format("?library_id={}&file_hash={}", library().uuid(), first.hash);
  EXPECT_EQ(get(fmt::format("/api/images/{}/file{}", first.id, named)).body, bytes);
  EXPECT_EQ(get(fmt::format("/api/images/{}/thumbnail{}", first.id, named)).status, 200);
  EXPECT_EQ(detail(get(fmt::format("/api/images/{}/file?file_hash={}", first.id, second.hash))),
            "404 Media version is no longer current");
  EXPECT_EQ(detail(get(fmt::format("/api/images/{}/thumbnail?file_hash={}", first.id, second.hash))),
            "404 Thumbnail version is no longer current");

  // The URLs the image list gives (the ones the gallery's tiles and viewer
  // load) work as they are.
  const auto list = get("/api/images");
  ASSERT_EQ(list.status, 200) << list.body;
  const json images = list.json()["images"];
  ASSERT_EQ(images.size(), 2u);
  for (const auto& record : images) {
    const Picture& expected = record["id"] == first.id ? first : second;
    const auto tile = get(record["thumbnail_url"].get<std::string>());
    EXPECT_EQ(tile.status, 200) << record["thumbnail_url"];
    EXPECT_EQ(tile.body, test::read_file(thumbnail_of(expected)));
    const auto opened = get(record["url"].get<std::string>());
    EXPECT_EQ(opened.status, 200) << record["url"];
    EXPECT_EQ(opened.body, test::read_file(expected.path));
  }
}

TEST_F(LegacyLayoutMedia, OnlyCallersWhoMaySeeThePicturesFolderGetIt) {
  add_folder(1);
  add_folder(2, /*lan_visible=*/false);
  add_folder(3, /*lan_visible=*/true, /*family_safe=*/false);
  const Picture open = picture(1, "open.png", 30);
  const Picture private_one = picture(2, "private.png", 60);
  const Picture unsafe = picture(3, "unsafe.png", 90);
  const std::int64_t missing = unsafe.id + 100;

  const std::vector<Caller> callers = {HOST, HOST_LOCKED, LAN, LAN_MEDIA};
  // One letter per caller, in that order: S served, N "Image not found".
  struct Case {
    std::string name;
    std::int64_t id;
    std::string expected;
  };
  const Case cases[] = {
      {"a folder every caller sees", open.id, "SSSS"},
      {"a folder hidden from the local network", private_one.id, "SSNN"},
      {"a folder that is not family-safe", unsafe.id, "SNSS"},
      {"an id library.db does not hold", missing, "NNNN"},
  };
  for (const auto& c : cases) {
    for (std::size_t n = 0; n < callers.size(); ++n) {
      const std::string expected = c.expected[n] == 'S' ? "200 " : "404 Image not found";
      for (const char* route : {"thumbnail", "file"}) {
        const auto answer = get(callers[n], fmt::format("/api/images/{}/{}", c.id, route));
        EXPECT_EQ(answer.status == 200 ? "200 " : detail(answer), expected)
            << c.name << ", " << callers[n].name << ", " << route;
      }
    }
  }
}

TEST_F(LegacyLayoutMedia, ALibraryWithDirectoryDatabasesStillAsksForTheDirectory) {
  add_folder(1);
  const Picture kept = picture(1, "kept.png", 40);
  ASSERT_EQ(get(fmt::format("/api/images/{}/file", kept.id)).status, 200);
  fixture_.add_directory(9);

  const std::vector<std::string> queries = {"", "?library_id=primary", "?file_hash=" + kept.hash};
  for (const char* route : {"thumbnail", "file"}) {
    for (const auto& query : queries) {
      const auto answer = get(fmt::format("/api/images/{}/{}{}", kept.id, route, query));
      EXPECT_EQ(detail(answer), "400 directory_id is required") << route << query;
    }
    EXPECT_EQ(detail(get(fmt::format("/api/images/{}/{}?directory_id=9", kept.id, route))),
              "400 library_id is required")
        << route;
  }
}

}  // namespace
