// Following a moved watched directory and removing directories, over HTTP
// against the real server, watcher and queue: the path rewrite and its
// exact prefix match, the moved watch, deletion of one or several
// directories with their tag counts, databases and thumbnails, the
// refusals, and what callers that may not see a directory get.
#include "db/directory_db.h"
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "shell/shell.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;

namespace {

// Sent with nearly all JSON requests here. The bulk deletion refuses another content type with
// 415, as the text/plain rejection further down shows.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
// Passed as the peer of a request to make it come from the local network instead of this machine,
// which the bulk helper stands for with 127.0.0.1.
const std::string LAN_PEER = "192.168.1.5";

// Holds a real server plus an io_context run by two threads, on which the watcher does its work.
// The threads start in the constructor body, when all members exist, and the work guard keeps
// run() from returning while nothing is queued. Watcher and queue are off until a test asks for
// them; the other tests seed their rows directly.
class DirectoryRemoval : public ::testing::Test {
 protected:
  DirectoryRemoval() {
    server_.state().asset_scope.set(scope_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters. Queue and watcher are stopped while the io threads still run, so work they
  // have in flight can finish. Then the guard is dropped, the context stopped and the threads
  // joined, since destroying a joinable std::thread ends the process. The blocking pool is joined
  // last, before the server and the temporary folders are destroyed as members.
  ~DirectoryRemoval() override {
    if (queue_running_) tq::stop_task_queue(server_.state());
    if (watcher_) watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    server_.state().blocking_pool->join();
  }

  // The handle is kept in a member so that the destructor can shut the watcher down and a test can
  // ask it what it still watches.
  void start_watcher() {
    watcher_ =
        test::start_watcher(server_.state_ptr(), io_.get_executor(), test::quick_watcher_timings());
  }

  // The flag is set after the start, so the destructor stops a queue only where one was started.
  void start_queue() {
    tq::start_task_queue(server_.state_ptr(), test::quick_queue_options());
    queue_running_ = true;
  }

  // Creates the folder below media_ with the given number of small pictures, p0.png onwards. The
  // first colour channel grows by 20 per picture (0, 20, 40), so their contents differ and each
  // counts as an image of its own. A folder that already exists is reused.
  fs::path folder(const std::string& name, int pictures = 0) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    for (int i = 0; i < pictures; ++i)
      test::write_picture(path / ("p" + std::to_string(i) + ".png"), 8, 8, {double(20 * i), 90, 160}, ".png");
    return path;
  }

  // Returns the id the server gave the new directory. The status is checked with EXPECT because
  // the fatal ASSERT macros cannot be used in a function that returns a value.
  std::int64_t add(const fs::path& path) {
    auto answer = server_.request("POST", "/api/directories", JSON_TYPE, json({{"path", path.string()}}).dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::int64_t>();
  }
  test::HttpResponse change_path(std::int64_t id, const std::string& new_path, const std::string& query = "") {
    return server_.request("PATCH", "/api/directories/" + std::to_string(id) + "/path" + query, JSON_TYPE,
                           json({{"new_path", new_path}}).dump());
  }
  test::HttpResponse remove(std::int64_t id, const std::string& query = "") {
    return server_.request("DELETE", "/api/directories/" + std::to_string(id) + query);
  }
  test::HttpResponse bulk(const json& body, const test::Headers& headers = JSON_TYPE,
                          const std::string& peer = "127.0.0.1") {
    return server_.request("POST", "/api/directories/bulk-delete", headers, body.dump(), peer);
  }

  // Reads the first column of the first row, so it suits COUNT(*) and single-value queries on the
  // primary library's database. The pooled connection is held until the statement ends.
  std::int64_t library_count(const std::string& sql) {
    return server_.state().libraries.primary()->pool().get()->execAndGet(sql).getInt64();
  }
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }

  fs::path database(std::int64_t id) { return server_.data_dir() / "directories" / (std::to_string(id) + ".db"); }
  // A connection of the directory's database as the server has it.
  db::DbPool::Connection directory(std::int64_t id) {
    return server_.state().libraries.primary()->directory_dbs().get_pool(id).get();
  }
  void directory_exec(std::int64_t id, const std::string& sql) { directory(id)->exec(sql); }
  // Lists paths by row id, that is in the order in which they were inserted. Tests that seed rows
  // themselves can therefore compare against a plain list without sorting.
  std::vector<std::string> file_paths(std::int64_t id) {
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files ORDER BY id");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }
  // Seeds one image with `hash` and one file row at `path`.
  void seed_image(std::int64_t id, const std::string& hash, const std::string& path) {
    auto connection = directory(id);
    SQLite::Statement image(*connection, "INSERT INTO images (filename, file_hash) VALUES ('seed', ?1)");
    image.bind(1, hash);
    image.exec();
    SQLite::Statement file(*connection, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
    // The last row id belongs to a connection, so both inserts must run on the same one; a second
    // connection from the pool would not know the image just added.
    file.bind(1, connection->getLastInsertRowid());
    file.bind(2, path);
    file.exec();
  }
  // A thumbnail is named by the first 16 characters of the hash: 0123456789abcdefXYZ gives
  // 0123456789abcdef.webp. A shorter hash is used whole.
  fs::path thumbnail(const std::string& hash) {
    return server_.data_dir() / "thumbnails" / (hash.substr(0, 16) + ".webp");
  }

  // Gives the headers of a signed-in local-network user with write access, so that a refusal
  // cannot be put down to missing write permission. The user row carries the same id, 7, as the
  // claims, and INSERT OR IGNORE lets the helper be called again. The content type is included
  // because these headers take the place of JSON_TYPE.
  test::Headers token() {
    library_exec("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES "
                 "(7, 'lan', 'x', 'local_network', 1)");
    // Signed with the server's own secret and valid for an hour from now, well beyond the run of a
    // test.
    server::middleware::access_control::Claims claims{
        7, "lan", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  // The watcher is asked about a directory by library uuid and directory id together.
  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  test::TestServer server_;
  test::TempDir media_dir_;
  // Resolved once, because the temporary folder may itself be reached through a symbolic link and
  // the tests compare stored paths and messages as exact strings. It is initialised from
  // media_dir_ and so must stay declared after it.
  fs::path media_ = fs::canonical(media_dir_.path());
  // The constructor hands this same object to the server, so a test can see directly which files
  // the server has allowed.
  std::shared_ptr<shell::AssetScope> scope_ = std::make_shared<shell::AssetScope>();
  boost::asio::io_context io_;
  // Built from io_, so it must be declared after it. Without it run() would return as soon as no
  // work was pending, and the threads would end before the watcher started.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
  bool queue_running_ = false;
};

TEST_F(DirectoryRemoval, AMovedFolderKeepsItsRecordsAndIsWatchedAtItsNewPlace) {
  start_watcher();
  start_queue();
  const fs::path pics = folder("my_pics");
  test::write_picture(pics / "x.png", 8, 8, {200, 10, 10}, ".png");
  fs::create_directories(pics / "sub");
  test::write_picture(pics / "sub" / "y.png", 8, 8, {10, 200, 10}, ".png");
  const std::int64_t id = add(pics);
  auto gallery = [&] { return server_.request("GET", "/api/images").json()["total"].get<int>(); };
  // The scan must have recorded both pictures at their old paths before the folder moves, or there
  // would be nothing to rewrite.
  ASSERT_TRUE(test::eventually([&] { return gallery() == 2; })) << gallery();
  // Rows that a pattern match would take for the directory's own.
  const std::string look_alike = (media_ / "myXpics" / "z.png").string();
  // In a LIKE pattern the underscore of my_pics matches any one character, which would take in
  // myXpics, and LIKE ignores the case of ASCII letters, which would take in MY_PICS. Both rows
  // must come through unchanged.
  const std::string other_case = (media_ / "MY_PICS" / "w.png").string();
  seed_image(id, "aaaa", look_alike);
  seed_image(id, "bbbb", other_case);

  const fs::path moved = media_ / "moved";
  // The folder is moved on disk first, since a new path that does not exist is refused.
  fs::rename(pics, moved);
  auto answer = change_path(id, moved.string());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Compared as text, which works because the JSON library writes object keys in sorted order. The
  // two updated files are x.png and sub/y.png; the two look-alike rows are not counted.
  EXPECT_EQ(answer.body, json({{"directory_id", id},
                               {"files_updated", 2},
                               {"message", "Path updated, 2 file references updated"},
                               {"new_path", moved.string()},
                               {"old_path", pics.string()}})
                             .dump());
  // The scan may record the two pictures in either order, so both lists are sorted before they are
  // compared.
  auto paths = file_paths(id);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected{look_alike, other_case, (moved / "sub" / "y.png").string(),
                                    (moved / "x.png").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE path = '" + moved.string() + "'"), 1);
  EXPECT_TRUE(scope_->is_allowed(moved / "x.png"));

  // The watch followed the folder (the two seeded images are listed too).
  ASSERT_EQ(gallery(), 4);
  // Written after the move, so it can reach the gallery only through a watch on the new place; the
  // total goes from 4 to 5.
  test::write_picture(moved / "later.png", 8, 8, {10, 10, 250}, ".png");
  EXPECT_TRUE(test::eventually([&] { return gallery() == 5; })) << gallery();

  // Going into sub and back out leads to the moved folder itself. The path is resolved before it
  // is compared, so this counts as unchanged and no file row is touched.
  auto again = change_path(id, (moved / "sub" / "..").string());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["files_updated"], 0);
  EXPECT_EQ(again.json()["message"], "Path unchanged");
}

TEST_F(DirectoryRemoval, TheRewriteTakesExactlyTheFilesBelowTheOldFolder) {
  struct Case {
    std::string folder;
    std::vector<std::string> outside;  // sibling folders whose files must keep their paths
  };
  // Each name breaks a different shortcut. The underscore and the percent sign are LIKE wildcards,
  // so 50%off as a pattern also matches "50 percent off". The folder my_pics2 shares the prefix
  // but not the separator after it. Accented letters take more than one byte in UTF-8, so a length
  // counted in characters and used in bytes, or the reverse, would cut a path in the wrong place.
  const Case cases[] = {
      {"my_pics", {"myXpics", "MY_PICS", "my_pics2"}},
      {"50%off", {"50 percent off", "50%OFF"}},
      {"fotos_ñandú", {"fotos_ÑANDÚ", "fotosXñandú"}},
      {"Été à Zürich", {"été à zürich"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path old_place = folder(c.folder);
    const std::int64_t id = add(old_place);
    // One file lies directly in the folder and one in a subfolder, both with non-ASCII names, so
    // what follows the prefix must be carried over intact as well.
    seed_image(id, "h1" + std::to_string(id), (old_place / "ä.png").string());
    seed_image(id, "h2" + std::to_string(id), (old_place / "ß" / "ü.png").string());
    std::vector<std::string> outside;
    for (const auto& sibling : c.outside) {
      outside.push_back((media_ / sibling / "o.png").string());
      // The number is taken after the push, so siblings count from 1: for directory 1 the hashes
      // are o1x1, o2x1 and so on, distinct from h11 and h21.
      seed_image(id, "o" + std::to_string(outside.size()) + "x" + std::to_string(id), outside.back());
    }
    const fs::path new_place = media_ / ("nëu " + c.folder + " moved");
    fs::rename(old_place, new_place);
    auto answer = change_path(id, new_place.string());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["files_updated"], 2);
    // Follows the seeding order, as file_paths sorts by row id: the two files inside with their
    // new prefix, then the siblings exactly as seeded.
    std::vector<std::string> expected{(new_place / "ä.png").string(), (new_place / "ß" / "ü.png").string()};
    expected.insert(expected.end(), outside.begin(), outside.end());
    EXPECT_EQ(file_paths(id), expected);
  }
}

TEST_F(DirectoryRemoval, AFailedPathChangeLeavesRowAndFilePathsAsTheyWere) {
  const fs::path old_place = folder("before");
  const std::int64_t id = add(old_place);
  seed_image(id, "abc", (old_place / "a.png").string());
  const fs::path new_place = folder("after");

  // The row cannot take the new path: the rewrite is rolled back, and a retry does the whole change.
  library_exec("CREATE TRIGGER refuse BEFORE UPDATE OF path ON watch_directories "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the update of the directory's row, and its message ends up in the answer.
  // That row is in the library's database while the file paths are in the directory's own, so a
  // rewrite of the paths must be undone when the row is refused.
  auto refused = change_path(id, new_place.string());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["detail"], "Database error: refused");
  EXPECT_EQ(file_paths(id), std::vector<std::string>{(old_place / "a.png").string()});
  library_exec("DROP TRIGGER refuse");
  auto retried = change_path(id, new_place.string());
  ASSERT_EQ(retried.status, 200) << retried.body;
  // One file updated shows that the failed attempt left the old prefix in place; had its rewrite
  // stayed, the retry would have found none.
  EXPECT_EQ(retried.json()["files_updated"], 1);

  // A database that cannot be opened: nothing is written, not even the row.
  const std::int64_t broken = add(folder("broken"));
  // The real database is removed through the server's own store, then 4096 letters G are put at
  // its path. They lack the SQLite file header, so opening the file reports that it is not a
  // database.
  server_.state().libraries.primary()->directory_dbs().delete_database(broken);
  test::write_file(database(broken), std::string(4096, 'G'));
  auto unreadable = change_path(broken, folder("elsewhere").string());
  EXPECT_EQ(unreadable.status, 500) << unreadable.body;
  EXPECT_EQ(unreadable.json()["detail"], "Directory database " + std::to_string(broken) +
                                             " is damaged: file is not a database");
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE path LIKE '%/broken'"), 1);
}

TEST_F(DirectoryRemoval, PathChangesToUnusableFoldersAreRefused) {
  const fs::path pics = folder("pics");
  const std::int64_t id = add(pics);
  const fs::path taken = folder("taken");
  add(taken);
  const fs::path elsewhere = folder("elsewhere");
  test::TempDir other_root;
  // A second mounted library that watches the elsewhere folder. The folder is not in the primary
  // library, so the refusal below shows that a path is checked against the other mounted libraries
  // too.
  auto other = db::library::Library::open(other_root.path(), "Other");
  server_.state().libraries.register_mounted(other);
  other->pool().get()->exec("INSERT INTO watch_directories (path, name) VALUES ('" + elsewhere.string() + "', 'e')");
  test::write_file(media_ / "file.png", "x");
  const fs::path data = fs::canonical(server_.data_dir());
  // Leads to a folder that is already watched. The link's own path is in no row, so it has to be
  // resolved for the clash to be found.
  fs::create_directory_symlink(taken, media_ / "link");

  struct Case {
    std::string new_path;
    std::string query;
    int status;
    std::string detail;
  };
  // In the last case the path resolves to media_, which holds both taken and pics. The message
  // names taken, because the directory being moved does not stand in its own way. The unknown
  // library is answered with 404 although the path given is the directory's own.
  const Case cases[] = {
      {(media_ / "nowhere").string(), "", 400, "New path does not exist: " + (media_ / "nowhere").string()},
      {(media_ / "file.png").string(), "", 400, "New path is not a directory: " + (media_ / "file.png").string()},
      {taken.string(), "", 400, "Another directory already uses this path"},
      {(media_ / "link").string(), "", 400, "Another directory already uses this path"},
      {elsewhere.string(), "", 400, "Another directory already uses this path"},
      {"/", "", 400, "Cannot use a system folder: /"},
      {data.string(), "", 400, "Cannot use the program's data folder: " + data.string()},
      {pics.string(), "?library_id=nope", 404, "Library 'nope' not found or not mounted"},
      {(taken / "..").string(), "", 400, "Folder contains the watched folder: " + taken.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_path);
    auto answer = change_path(id, c.new_path, c.query);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // The id is written out as 1, relying on the first directory added to a fresh library getting
  // that id. The deletion test and the refusal tests do the same.
  auto missing = server_.request("PATCH", "/api/directories/1/path", JSON_TYPE, "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("new_path"), std::string::npos) << missing.body;
  EXPECT_EQ(change_path(99, pics.string()).json()["detail"], "Directory not found");
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE id = 1 AND path = '" + pics.string() + "'"),
            1);
}

TEST_F(DirectoryRemoval, ADeletedDirectoryTakesItsTagCountsDatabaseAndUnsharedThumbnails) {
  start_watcher();
  start_queue();
  const fs::path a = folder("a", 3);
  const fs::path b = folder("b");
  // An exact copy of p0.png, so both directories hold an image with the same hash and share one
  // thumbnail.
  fs::copy_file(a / "p0.png", b / "same.png");
  const std::int64_t first = add(a);
  const std::int64_t second = add(b);
  auto hashes = [&](std::int64_t id) {
    std::vector<std::string> out;
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT file_hash FROM images ORDER BY id");
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  };
  // Waits for the thumbnails as well as the rows, because the checks after the deletion mean
  // nothing unless every thumbnail existed before. The sizes are tested first, which also makes
  // other[0] valid.
  ASSERT_TRUE(test::eventually([&] {
    const auto all = hashes(first);
    const auto other = hashes(second);
    if (all.size() != 3 || other.size() != 1) return false;
    for (const auto& hash : all)
      if (!fs::exists(thumbnail(hash))) return false;
    return fs::exists(thumbnail(other[0]));
  }, 30s));
  const auto first_hashes = hashes(first);
  const std::string shared = hashes(second)[0];
  // The count for sky is set to 2 although three images get that tag. Taking off 3 would give -1,
  // and the expected 0 shows that a count does not go below zero.
  library_exec("INSERT INTO tags (id, name, post_count) VALUES (1, 'sky', 2), (2, 'kept', 5)");
  directory_exec(first, "INSERT INTO image_tags (image_id, tag_id) SELECT id, 1 FROM images");
  directory_exec(second, "INSERT INTO image_tags (image_id, tag_id) SELECT id, 2 FROM images");

  auto answer = remove(first);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deleted":1,"image_count":3,"images_removed":true})");
  EXPECT_EQ(library_count("SELECT post_count FROM tags WHERE id = 1"), 0);
  // SQLite keeps the -wal and -shm files beside a database in write-ahead mode; they must go
  // together with the main file.
  for (const std::string suffix : {".db", ".db-wal", ".db-shm"})
    EXPECT_FALSE(fs::exists(server_.data_dir() / "directories" / ("1" + suffix))) << suffix;
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 1);
  // Of the three thumbnails only the shared one may remain, since the second directory still has
  // an image with that hash.
  for (const auto& hash : first_hashes) EXPECT_EQ(fs::exists(thumbnail(hash)), hash == shared) << hash;
  EXPECT_FALSE(watcher_->is_watching(uuid(), first));
  EXPECT_TRUE(fs::exists(a / "p1.png"));

  // A file copied into each folder: the watched one takes its own, the removed one none.
  auto gallery = [&] { return server_.request("GET", "/api/images").json()["total"].get<int>(); };
  // Written before the picture in the watched folder, so by the time that one is listed this one
  // has had its chance too. The total of 2 is same.png and the new file in b.
  test::write_picture(a / "new.png", 8, 8, {1, 2, 3}, ".png");
  test::write_picture(b / "new.png", 8, 8, {4, 5, 6}, ".png");
  // The watcher lets a new file settle for over a second first; a loaded machine takes longer.
  ASSERT_TRUE(test::eventually([&] { return gallery() == 2; }, 30s)) << gallery();
  EXPECT_FALSE(fs::exists(database(first)));

  // Kept images: the thumbnails and tag counts stay.
  auto kept = remove(second, "?keep_images=true");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body, R"({"deleted":1,"image_count":2,"images_removed":false})");
  EXPECT_TRUE(fs::exists(thumbnail(shared)));
  EXPECT_EQ(library_count("SELECT post_count FROM tags WHERE id = 2"), 5);
  EXPECT_FALSE(fs::exists(database(second)));
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 0);
}

TEST_F(DirectoryRemoval, BulkDeletionRemovesEveryListedDirectoryAndCreatesNoDatabase) {
  // An empty list is a success, not an error. The flag images_removed is false here and in the
  // other answers below that count no image, even though nobody asked to keep images.
  auto empty = bulk({{"directory_ids", json::array()}});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"deleted":0,"image_count":0,"images_removed":false})");

  const std::int64_t one = add(folder("one"));
  const std::int64_t two = add(folder("two"));
  const std::int64_t three = add(folder("three"));
  seed_image(one, "1111", (media_ / "one" / "x.png").string());
  auto answer = bulk({{"directory_ids", {one, two}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deleted":2,"image_count":1,"images_removed":true})");
  const auto listed = server_.request("GET", "/api/directories").json()["directories"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], three);

  // Ids without a row or database still count, and no database appears for them.
  auto absent = bulk({{"directory_ids", {two, 99, 99}}, {"library_id", "primary"}});
  // The count follows the entries of the list, not the rows found: two is already gone, 99 never
  // existed and is listed twice, and the answer is still 3.
  ASSERT_EQ(absent.status, 200) << absent.body;
  EXPECT_EQ(absent.body, R"({"deleted":3,"image_count":0,"images_removed":false})");
  EXPECT_FALSE(fs::exists(database(99)));
  EXPECT_EQ(remove(98).body, R"({"deleted":1,"image_count":0,"images_removed":false})");
  EXPECT_FALSE(fs::exists(database(98)));

  // A database that cannot be read counts nothing and goes with its directory.
  server_.state().libraries.primary()->directory_dbs().delete_database(three);
  test::write_file(database(three), std::string(4096, 'G'));
  auto garbage = remove(three);
  ASSERT_EQ(garbage.status, 200) << garbage.body;
  EXPECT_EQ(garbage.body, R"({"deleted":1,"image_count":0,"images_removed":false})");
  EXPECT_FALSE(fs::exists(database(three)));
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 0);
}

TEST_F(DirectoryRemoval, OnlyHashesOfLettersAndDigitsNameThumbnailsToRemove) {
  const std::int64_t id = add(folder("pics"));
  fs::create_directories(server_.data_dir() / "thumbnails");
  seed_image(id, "0123456789abcdefXYZ", (media_ / "pics" / "a.png").string());
  // Put into the thumbnail path, this hash would lead out of the folder:
  // thumbnails/../outside.webp is outside.webp in the data folder, the file written below. The
  // first hash is made of letters and digits, so its thumbnail is removed.
  seed_image(id, "../outside", (media_ / "pics" / "b.png").string());
  test::write_file(thumbnail("0123456789abcdefXYZ"), "t");
  test::write_file(server_.data_dir() / "outside.webp", "keep");
  ASSERT_EQ(remove(id).status, 200);
  EXPECT_FALSE(fs::exists(thumbnail("0123456789abcdefXYZ")));
  EXPECT_TRUE(fs::exists(server_.data_dir() / "outside.webp"));
}

TEST_F(DirectoryRemoval, RefusedRemovalsChangeNothing) {
  const std::int64_t id = add(folder("pics"));
  struct Case {
    std::string target;
    int status;
    std::string starts;
  };
  // The deletion test shows that true is accepted for keep_images; 1 and True are not taken as
  // other spellings of it. A library_id given twice is refused even when both values agree.
  const Case cases[] = {
      {"/api/directories/1?keep_images=1", 400, ""},
      {"/api/directories/1?keep_images=True", 400, ""},
      {"/api/directories/1?library_id=primary&library_id=primary", 400, ""},
      {"/api/directories/1?library_id=nope", 404, R"({"detail":"Library 'nope' not found or not mounted"})"},
      {"/api/directories/x", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = server_.request("DELETE", c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  struct Rejection {
    std::string body;
    test::Headers headers;
    int status;
    std::string starts;
  };
  // A null keep_images is refused although the field may be left out. In the last case the list is
  // empty, which would succeed by itself, so the library is looked up even when there is nothing
  // to delete.
  const Rejection rejections[] = {
      {R"({"directory_ids":[1]})", {{"Content-Type", "text/plain"}}, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({})", JSON_TYPE, 422, "Failed to deserialize the JSON body into the target type: missing field `directory_ids`"},
      {R"({"directory_ids":["1"]})", JSON_TYPE, 422, "Failed to deserialize the JSON body"},
      {R"({"directory_ids":[1.5]})", JSON_TYPE, 422, "Failed to deserialize the JSON body"},
      {R"({"directory_ids":[1],"keep_images":null})", JSON_TYPE, 422, "Failed to deserialize the JSON body"},
      {R"({"directory_ids":[],"library_id":"nope"})", JSON_TYPE, 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.body);
    auto answer = server_.request("POST", "/api/directories/bulk-delete", r.headers, r.body);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_TRUE(answer.body.starts_with(r.starts)) << answer.body;
  }
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 1);
  EXPECT_TRUE(fs::exists(database(id)));
}

TEST_F(DirectoryRemoval, DirectoriesHiddenByTheFamilyLockCannotBeRemovedOrMoved) {
  const std::int64_t shown = add(folder("shown"));
  const std::int64_t hidden = add(folder("hidden"));
  library_exec("UPDATE watch_directories SET family_safe = 0 WHERE name = 'hidden'");

  // With family mode locked this machine is restricted too.
  server_.state().family_mode_locked = true;
  // Answered with 404, as for a directory that does not exist, so the caller does not learn that a
  // hidden one is there.
  EXPECT_EQ(change_path(hidden, folder("new").string()).status, 404);
  EXPECT_EQ(remove(hidden).status, 404);
  // One list holds a hidden directory, the other an id that does not exist, and both get the same
  // answer. One such id refuses the whole request, so the directory that may be seen stays too.
  // Without the lock an absent id is simply counted as deleted.
  for (const json& ids : {json{shown, hidden}, json{shown, 99}}) {
    SCOPED_TRACE(ids.dump());
    auto answer = bulk({{"directory_ids", ids}});
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.json()["detail"], "Directory not found");
  }
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 2);
  EXPECT_TRUE(fs::exists(database(shown)));
  server_.state().family_mode_locked = false;

  // The same directory can be removed once the lock is off, so the refusals above came from the
  // lock.
  auto allowed = bulk({{"directory_ids", {shown}}});
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.json()["deleted"], 1);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 1);
}

// Removing or switching off a watched folder is decided on the host machine,
// like adding one: a local-network writer is refused whether or not it may
// see the folder, and the folder stays as it was.
TEST_F(DirectoryRemoval, LocalNetworkWritersCannotRemoveOrSwitchOffFolders) {
  const std::int64_t shown = add(folder("shown"));
  const std::int64_t hidden = add(folder("hidden"));
  // Hidden from the local network as well as by family mode, so the cases below cover a folder the
  // caller can see and one it cannot.
  library_exec("UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE name = 'hidden'");
  const fs::path parent = folder("parent");
  fs::create_directories(parent / "child");
  ASSERT_EQ(server_.request("POST", "/api/directories/add-parent", JSON_TYPE, json({{"path", parent.string()}}).dump())
                .status,
            200);
  // Three are enabled: shown, hidden and the child that came in with its parent folder.
  const auto before = library_count("SELECT COUNT(*) FROM watch_directories WHERE enabled = 1");
  ASSERT_EQ(before, 3);
  const auto lan = token();

  struct Case {
    std::string method;
    std::string target;
    json body;
  };
  const auto one = [](std::int64_t id) { return "/api/directories/" + std::to_string(id); };
  // Each case gets the same 403, also for the hidden folder and for id 99, so the answer does not
  // tell which folders exist. A change that includes enabled is refused as a whole, even when it
  // switches the folder on or also carries a new name.
  for (const auto& [method, target, body] : {
           Case{"DELETE", one(shown), nullptr},
           Case{"DELETE", one(hidden), nullptr},
           Case{"DELETE", one(shown) + "?keep_images=true", nullptr},
           Case{"POST", "/api/directories/bulk-delete", {{"directory_ids", {shown}}}},
           Case{"POST", "/api/directories/bulk-delete", {{"directory_ids", {shown, hidden}}, {"keep_images", true}}},
           Case{"DELETE", "/api/directories/parents", {{"path", parent.string()}, {"remove_children", true}}},
           Case{"DELETE", "/api/directories/parents", {{"path", parent.string()}}},
           Case{"PATCH", one(shown), {{"enabled", false}}},
           Case{"PATCH", one(shown), {{"enabled", true}, {"name", "renamed"}}},
           Case{"PATCH", one(hidden), {{"enabled", false}}},
           Case{"PATCH", one(99), {{"enabled", false}}},
       }) {
    SCOPED_TRACE(method + " " + target + " " + body.dump());
    // A null body stands for a request without one and is sent as empty text, not as the JSON word
    // null.
    auto answer = server_.request(method, target, lan, body.is_null() ? "" : body.dump(), LAN_PEER);
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(answer.json()["error"], "This endpoint is only accessible from localhost") << answer.body;
  }
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE enabled = 1"), before);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE name = 'shown'"), 1);
  EXPECT_TRUE(fs::exists(database(shown)));
  EXPECT_TRUE(fs::exists(database(hidden)));

  // Other changes to a folder it sees stay open to it.
  auto renamed = server_.request("PATCH", one(shown), lan, json({{"name", "renamed"}}).dump(), LAN_PEER);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE name = 'renamed'"), 1);

  // This machine still may.
  auto switched = server_.request("PATCH", one(shown), JSON_TYPE, json({{"enabled", false}}).dump());
  EXPECT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(remove(shown).status, 200);
  // What remains is the hidden folder and the child of the parent folder.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 2);
}

}  // namespace
