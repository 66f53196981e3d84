// Library upkeep on request over HTTP against the real server: importing one
// named file into a watched directory (the path kept inside the directory as
// text and with links resolved, the recorded form, media types, directories
// without a row or hidden from the caller, and no database made for the
// asking), and remaking missing thumbnails (only absent ones, per directory
// or for all, content shown by several files, ids without a database, and
// the query's refusals).
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "shell/shell.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.5";

class LibraryMaintenance : public ::testing::Test {
 protected:
  LibraryMaintenance() { server_.state().asset_scope.set(std::make_shared<shell::AssetScope>()); }
  ~LibraryMaintenance() override { server_.state().blocking_pool->join(); }

  fs::path folder(const std::string& name) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    return path;
  }
  std::int64_t add(const fs::path& path) {
    auto answer = server_.request("POST", "/api/directories", JSON_TYPE, json({{"path", path.string()}}).dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::int64_t>();
  }
  void picture(const fs::path& path, int shade) {
    fs::create_directories(path.parent_path());
    test::write_picture(path, 8, 8, {double(shade), 90, 160}, ".png");
  }
  test::HttpResponse import(const json& body, const std::string& peer = "127.0.0.1",
                            const test::Headers& headers = JSON_TYPE) {
    return server_.request("POST", "/api/library/import-file", headers, body.dump(), peer);
  }
  test::HttpResponse regenerate(const std::string& query = "") {
    return server_.request("POST", "/api/library/regenerate-thumbnails" + query);
  }

  db::DbPool::Connection directory(std::int64_t id) {
    return server_.state().libraries.primary()->directory_dbs().get_pool(id).get();
  }
  std::vector<std::string> file_paths(std::int64_t id) {
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files ORDER BY id");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }
  fs::path database(std::int64_t id) { return server_.data_dir() / "directories" / (std::to_string(id) + ".db"); }
  fs::path thumbnail_of(std::int64_t id, const fs::path& file) {
    auto connection = directory(id);
    SQLite::Statement query(*connection,
                            "SELECT i.file_hash FROM images i JOIN image_files f ON f.image_id = i.id "
                            "WHERE f.original_path = ?1");
    query.bind(1, file.string());
    EXPECT_TRUE(query.executeStep()) << file;
    return services::importer::ThumbnailSpec::path(server_.data_dir(), query.getColumn(0).getString());
  }
  void import_directly(std::int64_t id, const fs::path& path) {
    const auto result = services::importer::import_file(server_.state(), *server_.state().libraries.primary(),
                                                        path.string(), id, false);
    EXPECT_TRUE(result.image_id) << path;
  }

  test::Headers lan_token() {
    server_.state().libraries.primary()->pool().get()->exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES "
        "(7, 'lan', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        7, "lan", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
};

TEST_F(LibraryMaintenance, OneFileIsImportedIntoASwitchedOffDirectoryInTheFormItIsRecorded) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  ASSERT_EQ(server_.request("PATCH", "/api/directories/" + std::to_string(id), JSON_TYPE, R"({"enabled":false})")
                .status,
            200);
  picture(pics / "new.png", 40);

  // Sent with a "." and a ".." on the way: recorded without them.
  const std::string sent = (pics / "." / "sub" / ".." / "new.png").string();
  auto first = import({{"file_path", sent}, {"watch_directory_id", id}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json answer = first.json();
  EXPECT_EQ(answer["status"], "imported");
  EXPECT_EQ(answer["directory_id"], id);
  EXPECT_TRUE(answer["image_id"].is_number_integer());
  EXPECT_TRUE(answer["filename"].is_string());
  EXPECT_TRUE(answer["message"].is_null());
  EXPECT_EQ(file_paths(id), std::vector<std::string>{(pics / "new.png").string()});
  EXPECT_TRUE(fs::exists(thumbnail_of(id, pics / "new.png")));

  auto again = import({{"file_path", (pics / "new.png").string()}, {"watch_directory_id", id}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, json({{"directory_id", id},
                              {"filename", nullptr},
                              {"image_id", answer["image_id"]},
                              {"message", "Path already imported"},
                              {"status", "duplicate"}})
                            .dump());

  auto missing = import({{"file_path", (pics / "ghost.png").string()}, {"watch_directory_id", id}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.body, json({{"directory_id", id},
                                {"filename", nullptr},
                                {"image_id", nullptr},
                                {"message", "File not found"},
                                {"status", "error"}})
                              .dump());
}

TEST_F(LibraryMaintenance, ImportFileKeepsToTheWatchedDirectory) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const fs::path elsewhere = folder("elsewhere");
  picture(elsewhere / "x.png", 10);
  picture(media_ / "pics2" / "x.png", 20);
  fs::create_symlink(elsewhere / "x.png", pics / "out.png");
  fs::create_directory_symlink(elsewhere, pics / "door");
  test::write_file(pics / "notes.txt", "not media");
  picture(pics / "edit.v2.png", 30);

  struct Case {
    json body;
    int status;
    std::string detail;  // empty: a plain-text refusal of the request's decoding
  };
  const std::string outside = "Path is not within the watched directory";
  const Case cases[] = {
      {{{"file_path", "/etc/passwd"}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", (pics / ".." / "elsewhere" / "x.png").string()}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", (media_ / "pics2" / "x.png").string()}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", (pics / "out.png").string()}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", (pics / "door" / "x.png").string()}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", (pics / "door" / "nothing.png").string()}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", "relative/x.png"}, {"watch_directory_id", id}}, 400, outside},
      {{{"file_path", (pics / "notes.txt").string()}, {"watch_directory_id", id}}, 400, "Unsupported media type"},
      {{{"file_path", (pics / "edit.v2.png").string()}, {"watch_directory_id", id}}, 400, "Unsupported media type"},
      {{{"file_path", (pics / "a.png").string()}, {"watch_directory_id", 999}}, 404, "Directory not found"},
      {{{"file_path", "/etc/passwd"}, {"watch_directory_id", 998}}, 404, "Directory not found"},
      {{{"file_path", (pics / "new.png").string()}}, 400, "watch_directory_id required"},
      {{{"file_path", (pics / "new.png").string()}, {"watch_directory_id", nullptr}}, 400,
       "watch_directory_id required"},
      {{{"file_path", (pics / "new.png").string()}, {"watch_directory_id", std::to_string(id)}}, 422, ""},
      {{{"watch_directory_id", id}}, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = import(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  EXPECT_EQ(server_.request("POST", "/api/library/import-file", {}, "{}").status, 415);
  EXPECT_TRUE(file_paths(id).empty());
  EXPECT_FALSE(fs::exists(database(999)));
  EXPECT_FALSE(fs::exists(database(998)));
}

TEST_F(LibraryMaintenance, ACallerOnTheNetworkImportsOnlyIntoDirectoriesItMaySee) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  picture(pics / "a.png", 10);
  const auto token = lan_token();
  server_.state().libraries.primary()->pool().get()->exec("UPDATE watch_directories SET lan_visible = 0");
  auto hidden = import({{"file_path", (pics / "a.png").string()}, {"watch_directory_id", id}}, LAN_PEER, token);
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_EQ(hidden.json()["detail"], "Directory not found");
  EXPECT_TRUE(file_paths(id).empty());

  server_.state().libraries.primary()->pool().get()->exec("UPDATE watch_directories SET lan_visible = 1");
  auto seen = import({{"file_path", (pics / "a.png").string()}, {"watch_directory_id", id}}, LAN_PEER, token);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.json()["status"], "imported");
}

TEST_F(LibraryMaintenance, OnlyAbsentThumbnailsAreRemade) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  for (int i = 0; i < 3; ++i) {
    picture(pics / ("p" + std::to_string(i) + ".png"), 40 * i);
    import_directly(id, pics / ("p" + std::to_string(i) + ".png"));
  }
  const fs::path lost = thumbnail_of(id, pics / "p1.png");
  const fs::path kept = thumbnail_of(id, pics / "p2.png");
  fs::remove(lost);
  // A thumbnail that is there stays as it is, even when it shows something else.
  test::write_file(kept, "an older picture");

  auto answer = regenerate("?directory_id=" + std::to_string(id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"failed":0,"missing":1,"regenerated":1})");
  ASSERT_TRUE(fs::exists(lost));
  EXPECT_TRUE(test::inspect_webp(test::read_file(lost)).riff_webp);
  EXPECT_EQ(test::read_file(kept), "an older picture");

  EXPECT_EQ(regenerate("?directory_id=" + std::to_string(id)).body, R"({"failed":0,"missing":0,"regenerated":0})");
}

TEST_F(LibraryMaintenance, ContentShownByManyFilesIsTriedUntilOneMakesIt) {
  const fs::path pics = folder("pics");
  const std::int64_t first = add(pics);
  const fs::path more = folder("more");
  const std::int64_t second = add(more);
  picture(pics / "a.png", 10);
  import_directly(first, pics / "a.png");
  fs::copy_file(pics / "a.png", pics / "b.png");
  import_directly(first, pics / "b.png");
  fs::copy_file(pics / "a.png", more / "c.png");
  import_directly(second, more / "c.png");
  picture(more / "d.png", 90);
  import_directly(second, more / "d.png");
  const fs::path shared = thumbnail_of(first, pics / "a.png");
  const fs::path own = thumbnail_of(second, more / "d.png");

  // The first file of the content is gone without its record knowing: the next one makes it.
  fs::remove(shared);
  fs::remove(pics / "a.png");
  auto one = regenerate("?directory_id=" + std::to_string(first));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"failed":1,"missing":2,"regenerated":1})");
  EXPECT_TRUE(fs::exists(shared));

  // Across directories, content shown in both is made once.
  directory(first)->exec("DELETE FROM image_files WHERE original_path = '" + (pics / "a.png").string() + "'");
  fs::remove(shared);
  fs::remove(own);
  auto all = regenerate();
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, R"({"failed":0,"missing":2,"regenerated":2})");
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(LibraryMaintenance, RegenerationRefusesBadQueriesAndCreatesNoDatabase) {
  const fs::path pics = folder("pics");
  add(pics);
  EXPECT_EQ(regenerate("?directory_id=999").body, R"({"failed":0,"missing":0,"regenerated":0})");
  EXPECT_FALSE(fs::exists(database(999)));
  for (const std::string query : {"?directory_id=abc", "?directory_id=1&directory_id=1"}) {
    SCOPED_TRACE(query);
    auto answer = regenerate(query);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
  }
  EXPECT_FALSE(fs::exists(database(0)));
}

}  // namespace
