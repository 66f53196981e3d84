// Pruning a watched directory into a dumpster over HTTP against the real
// server: the default dumpster and a named one on another file system (the
// copy-then-remove path), names already taken in the dumpster, an image whose
// files cannot all be moved, files that are gone or cannot be looked up, the
// records and thumbnails that go, the paths kept from the watcher, and the
// refusals (bad ids, a folder gone from disk, the dumpster rule, callers on
// the local network).
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "shell/shell.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.5";

dev_t device_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// A writable folder on a file system other than `near`'s: a tmpfs mounted for
// the test when this machine lets it, else an existing folder that happens
// to be elsewhere. `path()` is empty when there is none (reason() says why).
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const fs::path& near) {
    const fs::path mount_point = fs::canonical(mount_dir_.path());
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=32m,mode=0700") == 0) {
      mounted_ = mount_point;
      path_ = mount_point;
      return;
    }
    reason_ = std::string("mounting a tmpfs failed (") + std::strerror(errno) + ")";
    for (const char* candidate : {static_cast<const char*>(std::getenv("HOME")), "/var/tmp", "/mnt", "/srv"}) {
      if (!candidate || device_of(candidate) == 0 || device_of(candidate) == device_of(near)) continue;
      std::string pattern = std::string(candidate) + "/quillmarsh-prune-XXXXXX";
      if (::mkdtemp(pattern.data())) {
        made_ = fs::path(pattern);
        path_ = *made_;
        return;
      }
    }
    reason_ += ", and no writable folder on another file system was found";
  }
  ~OtherFileSystem() {
    if (made_) {
      std::error_code ignored;
      fs::remove_all(*made_, ignored);
    }
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  test::TempDir mount_dir_;
  std::optional<fs::path> mounted_;
  std::optional<fs::path> made_;
  fs::path path_;
  std::string reason_;
};

class Prune : public ::testing::Test {
 protected:
  Prune() {
    server_.state().asset_scope.set(std::make_shared<shell::AssetScope>());
    // Long enough that the paths a prune registered are still registered when the test looks.
    server_.state().suppressed_paths = std::make_shared<services::file_tracker::SuppressedPaths>(1h);
  }
  ~Prune() override { server_.state().blocking_pool->join(); }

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
  // A picture whose content differs with `shade`, imported completely (thumbnail included).
  std::int64_t picture(std::int64_t id, const fs::path& path, int shade) {
    fs::create_directories(path.parent_path());
    test::write_picture(path, 8, 8, {double(shade), 90, 160}, ".png");
    return import(id, path);
  }
  std::int64_t import(std::int64_t id, const fs::path& path) {
    const auto result =
        services::importer::import_file(server_.state(), *server_.state().libraries.primary(), path.string(), id, false);
    EXPECT_TRUE(result.image_id) << path;
    return result.image_id.value_or(0);
  }
  test::HttpResponse prune(std::int64_t id, const json& body = json::object(), const std::string& query = "",
                           const std::string& peer = "127.0.0.1", const test::Headers& headers = JSON_TYPE) {
    return server_.request("POST", "/api/directories/" + std::to_string(id) + "/prune" + query, headers,
                           body.dump(), peer);
  }

  db::DbPool::Connection directory(std::int64_t id) {
    return server_.state().libraries.primary()->directory_dbs().get_pool(id).get();
  }
  std::int64_t count(std::int64_t id, const std::string& sql) { return directory(id)->execAndGet(sql).getInt64(); }
  std::vector<std::string> file_paths(std::int64_t id) {
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files ORDER BY id");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }
  void favourite(std::int64_t id, std::int64_t image_id) {
    directory(id)->exec("UPDATE images SET is_favorite = 1 WHERE id = " + std::to_string(image_id));
  }
  std::string hash_of(std::int64_t id, std::int64_t image_id) {
    return directory(id)->execAndGet("SELECT file_hash FROM images WHERE id = " + std::to_string(image_id)).getString();
  }
  fs::path thumbnail(const std::string& hash) {
    return services::importer::ThumbnailSpec::path(server_.data_dir(), hash);
  }
  void seed_file(std::int64_t id, const std::string& hash, const fs::path& path) {
    auto connection = directory(id);
    SQLite::Statement image(*connection, "INSERT INTO images (filename, file_hash) VALUES ('seed', ?1)");
    image.bind(1, hash);
    image.exec();
    SQLite::Statement file(*connection, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
    file.bind(1, connection->getLastInsertRowid());
    file.bind(2, path.string());
    file.exec();
  }
  bool suppressed(const fs::path& path) { return server_.state().suppressed_paths->is_suppressed(path.string()); }
  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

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

TEST_F(Prune, NonFavouritesMoveToTheDirectorysOwnDumpsterAndTheirRecordsGo) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const std::int64_t pruned = picture(id, pics / "a" / "b.png", 10);
  const std::int64_t kept = picture(id, pics / "fav.png", 200);
  favourite(id, kept);
  const std::string content = test::read_file(pics / "a" / "b.png");
  const std::string pruned_hash = hash_of(id, pruned), kept_hash = hash_of(id, kept);
  ASSERT_TRUE(fs::exists(thumbnail(pruned_hash)));
  ASSERT_TRUE(fs::exists(thumbnail(kept_hash)));

  // Recorded before it was in the dumpster: it stays where it is, its record goes.
  fs::create_directories(pics / "dumpster" / "old");
  test::write_file(pics / "dumpster" / "old" / "c.png", "already thrown away");
  seed_file(id, "feedface00000003", pics / "dumpster" / "old" / "c.png");

  // Blanks only name no dumpster: the default one.
  auto answer = prune(id, {{"dumpster_path", "  "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, json({{"directory_id", id},
                               {"dumpster_path", (pics / "dumpster").string()},
                               {"failed", 0},
                               {"moved", 2}})
                             .dump());
  EXPECT_EQ(test::read_file(pics / "dumpster" / "old" / "c.png"), "already thrown away");
  EXPECT_FALSE(fs::exists(pics / "dumpster" / "dumpster"));
  EXPECT_EQ(test::read_file(pics / "dumpster" / "a" / "b.png"), content);
  EXPECT_FALSE(fs::exists(pics / "a" / "b.png"));
  EXPECT_EQ(file_paths(id), std::vector<std::string>{(pics / "fav.png").string()});
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM images"), 1);
  EXPECT_FALSE(fs::exists(thumbnail(pruned_hash)));
  EXPECT_TRUE(fs::exists(thumbnail(kept_hash)));
  EXPECT_TRUE(fs::exists(pics / "fav.png"));
  // The watcher would have seen the source vanish: it was registered as the program's own move.
  EXPECT_TRUE(suppressed(pics / "a" / "b.png"));
  EXPECT_FALSE(suppressed(pics / "fav.png"));

  // Nothing left to prune: the answer still names the dumpster.
  auto again = prune(id, json::object());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["moved"], 0);
  EXPECT_EQ(again.json()["failed"], 0);
  EXPECT_EQ(again.json()["dumpster_path"], (pics / "dumpster").string());
}

TEST_F(Prune, ADumpsterOnAnotherFileSystemGetsACompleteCopyBeforeTheOriginalGoes) {
  const fs::path pics = folder("pics");
  OtherFileSystem other(pics);
  if (other.path().empty()) GTEST_SKIP() << "No second file system for the copy-and-remove path: " << other.reason();
  ASSERT_NE(device_of(other.path()), device_of(pics));
  const std::int64_t id = add(pics);
  picture(id, pics / "a" / "b.png", 10);
  const std::int64_t kept = picture(id, pics / "fav.png", 200);
  favourite(id, kept);
  const std::string first = test::read_file(pics / "a" / "b.png");

  const fs::path trash = other.path() / "trash";
  const fs::path dumpster = trash / uuid() / std::to_string(id);
  auto answer = prune(id, {{"dumpster_path", trash.string() + "/"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            json({{"directory_id", id}, {"dumpster_path", dumpster.string()}, {"failed", 0}, {"moved", 1}}).dump());
  EXPECT_EQ(test::read_file(dumpster / "a" / "b.png"), first);
  EXPECT_FALSE(fs::exists(pics / "a" / "b.png"));
  EXPECT_EQ(file_paths(id), std::vector<std::string>{(pics / "fav.png").string()});

  // The same relative name again, across file systems too: the first copy is kept.
  picture(id, pics / "a" / "b.png", 60);
  const std::string second = test::read_file(pics / "a" / "b.png");
  ASSERT_NE(first, second);
  auto twice = prune(id, {{"dumpster_path", trash.string()}});
  ASSERT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(twice.json()["moved"], 1);
  EXPECT_EQ(test::read_file(dumpster / "a" / "b.png"), first);
  EXPECT_EQ(test::read_file(dumpster / "a" / "b (1).png"), second);
  EXPECT_FALSE(fs::exists(pics / "a" / "b.png"));
}

TEST_F(Prune, NothingInTheDumpsterIsEverReplaced) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  picture(id, pics / "a" / "b.png", 10);
  const std::string first = test::read_file(pics / "a" / "b.png");
  ASSERT_EQ(prune(id).json()["moved"], 1);

  // The same relative name twice, and a third time with "(1)" already taken by someone else.
  picture(id, pics / "a" / "b.png", 60);
  const std::string second = test::read_file(pics / "a" / "b.png");
  ASSERT_EQ(prune(id).json()["moved"], 1);
  test::write_file(pics / "dumpster" / "a" / "b (2).png", "the user's own");
  picture(id, pics / "a" / "b.png", 120);
  const std::string third = test::read_file(pics / "a" / "b.png");
  // A name without an extension numbers the whole name.
  fs::copy_file(pics / "a" / "b.png", pics / "noext");
  import(id, pics / "noext");
  test::write_file(pics / "dumpster" / "noext", "taken");
  auto answer = prune(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["moved"], 2);
  EXPECT_EQ(answer.json()["failed"], 0);

  const fs::path dumpster = pics / "dumpster" / "a";
  EXPECT_EQ(test::read_file(dumpster / "b.png"), first);
  EXPECT_EQ(test::read_file(dumpster / "b (1).png"), second);
  EXPECT_EQ(test::read_file(dumpster / "b (2).png"), "the user's own");
  EXPECT_EQ(test::read_file(dumpster / "b (3).png"), third);
  EXPECT_EQ(test::read_file(pics / "dumpster" / "noext"), "taken");
  EXPECT_EQ(test::read_file(pics / "dumpster" / "noext (1)"), third);
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM image_files"), 0);
}

TEST_F(Prune, AnImageKeepsItsRecordAndThumbnailWhileOneOfItsFilesStays) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const std::int64_t image = picture(id, pics / "one.png", 10);
  fs::create_directories(pics / "sub");
  fs::copy_file(pics / "one.png", pics / "sub" / "two.png");
  ASSERT_EQ(import(id, pics / "sub" / "two.png"), image);  // the same content: a second file of the image
  const std::string hash = hash_of(id, image);
  // Where sub/two.png must go, a file stands in for the folder: it cannot be moved.
  fs::create_directories(pics / "dumpster");
  test::write_file(pics / "dumpster" / "sub", "in the way");

  // A file that was deleted goes with its records; one that cannot be looked up (a link loop) keeps them.
  seed_file(id, "feedface00000001", pics / "gone.png");
  fs::create_symlink(pics / "loop.png", pics / "loop.png");
  seed_file(id, "feedface00000002", pics / "loop.png");

  auto answer = prune(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["moved"], 2);   // one.png moved, gone.png confirmed deleted
  EXPECT_EQ(answer.json()["failed"], 2);  // sub/two.png and loop.png
  EXPECT_TRUE(fs::exists(pics / "dumpster" / "one.png"));
  EXPECT_TRUE(fs::exists(pics / "sub" / "two.png"));
  EXPECT_FALSE(fs::exists(pics / "dumpster" / "gone.png"));
  EXPECT_EQ(file_paths(id), (std::vector<std::string>{(pics / "sub" / "two.png").string(),
                                                      (pics / "loop.png").string()}));
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM images WHERE id = " + std::to_string(image)), 1);
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM images WHERE file_hash = 'feedface00000001'"), 0);
  EXPECT_TRUE(fs::exists(thumbnail(hash)));
}

TEST_F(Prune, TheDirectoryMustBeThereAndOnline) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  picture(id, pics / "a.png", 10);
  // Emptied where it held files (an empty mount point): nothing is touched.
  fs::rename(pics / "a.png", media_ / "a.png");
  auto emptied = prune(id);
  EXPECT_EQ(emptied.status, 400) << emptied.body;
  EXPECT_EQ(emptied.json()["detail"], "Directory path does not exist");
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM image_files"), 1);

  fs::remove_all(pics);
  auto gone = prune(id);
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(gone.json()["detail"], "Directory path does not exist");
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_FALSE(fs::exists(pics));
}

TEST_F(Prune, RefusalsTouchNothing) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const fs::path other = folder("other");
  add(other);
  picture(id, pics / "a.png", 10);
  const fs::path data = server_.data_dir();
  const std::string uri = "/api/directories/" + std::to_string(id) + "/prune";

  struct Case {
    std::string target;
    std::string body;
    std::string peer;
    int status;
    std::string detail;  // empty: a plain-text refusal of the request's decoding
  };
  const Case cases[] = {
      {"/api/directories/abc/prune", "{}", "127.0.0.1", 400, ""},
      {uri + "?library_id=nope", "{}", "127.0.0.1", 404, "Library 'nope' not found or not mounted"},
      {"/api/directories/999/prune", "{}", "127.0.0.1", 404, "Directory not found"},
      {uri, R"({"dumpster_path":"trash"})", "127.0.0.1", 400, "Dumpster path must be absolute"},
      {uri, R"({"dumpster_path":"/"})", "127.0.0.1", 400, "Cannot use a system folder: /"},
      {uri, R"({"dumpster_path":"/proc"})", "127.0.0.1", 400, "Cannot use a system folder: /proc"},
      {uri, json({{"dumpster_path", data.string()}}).dump(), "127.0.0.1", 400,
       "Cannot use the program's data folder: " + data.string()},
      {uri, json({{"dumpster_path", (pics / "trash").string()}}).dump(), "127.0.0.1", 400,
       "Cannot use a library folder: " + (pics / "trash").string()},
      {uri, json({{"dumpster_path", other.string()}}).dump(), "127.0.0.1", 400,
       "Cannot use a library folder: " + other.string()},
      {uri, R"({"dumpster_path":5})", "127.0.0.1", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto answer = server_.request("POST", c.target, JSON_TYPE, c.body, c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  auto untyped = prune(id, json::object(), "", "127.0.0.1", {});
  EXPECT_EQ(untyped.status, 415);

  // A caller on the local network may prune into the default dumpster only, and only what it may see.
  const auto token = lan_token();
  auto named = prune(id, {{"dumpster_path", (media_ / "trash").string()}}, "", LAN_PEER, token);
  EXPECT_EQ(named.status, 403) << named.body;
  EXPECT_EQ(named.json()["detail"], "A dumpster folder can only be chosen on the host machine");
  auto relative = prune(999, {{"dumpster_path", "trash"}}, "", LAN_PEER, token);
  EXPECT_EQ(relative.status, 403) << relative.body;
  server_.state().libraries.primary()->pool().get()->exec("UPDATE watch_directories SET lan_visible = 0");
  auto hidden = prune(id, json::object(), "", LAN_PEER, token);
  EXPECT_EQ(hidden.status, 404) << hidden.body;
  EXPECT_EQ(hidden.json()["detail"], "Directory not found");

  EXPECT_TRUE(fs::exists(pics / "a.png"));
  EXPECT_FALSE(fs::exists(pics / "dumpster"));
  EXPECT_FALSE(fs::exists(media_ / "trash"));
  EXPECT_EQ(count(id, "SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_FALSE(fs::exists(data / "directories" / "999.db"));

  // The same caller, allowed to see it, prunes into the default dumpster.
  server_.state().libraries.primary()->pool().get()->exec("UPDATE watch_directories SET lan_visible = 1");
  auto allowed = prune(id, {{"dumpster_path", ""}}, "", LAN_PEER, token);
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.json()["moved"], 1);
  EXPECT_TRUE(fs::exists(pics / "dumpster" / "a.png"));
}

}  // namespace
