// Curation of single images over HTTP against the real server: discarding
// into a dumpster and restoring (with the directory watcher looking on and a
// rescan afterwards), the dumpster rule, moves across file systems, moves
// that fail part-way and are taken back, racing requests, and the favourite
// flag with its per-directory counter.
#include "routes/images/curation.h"
#include "services/directory_watcher/watcher.h"
#include "services/file_tracker/file_move.h"
#include "services/file_tracker/rescan.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/file_systems.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sends discard, restore and favourite requests and compares the answer, the files on disk and the
// rows in the database after them. Most pictures are imported directly, while rows that no import
// would make are written by SQL to reach refusals and half-done moves. The plain fixture starts no
// directory watcher. The derived one runs one on its own event loop with two threads, and has to
// end watcher, loop, threads and pool in that order. Image and file rows are in the directory's
// database, while users and the favourite counters are in the library's.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.5";

// Gives 0 when stat fails, so two unreadable paths count as one device.
dev_t device_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

class Curation : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so work still on the pool ends while the server and the
  // media folder exist. For watched tests this is a second join, after the one in the derived
  // destructor.
  ~Curation() override { server_.state().blocking_pool->join(); }

  fs::path folder(const std::string& name) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    return path;
  }
  // Registers the folder over HTTP, so it passes the same checks as a user's request. The folder
  // must already exist, which folder() sees to.
  std::int64_t add(const fs::path& path) {
    auto answer = server_.request("POST", "/api/directories", JSON_TYPE, json({{"path", path.string()}}).dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::int64_t>();
  }
  // A picture whose content differs with `shade`, imported completely.
  std::int64_t picture(std::int64_t id, const fs::path& path, int shade) {
    fs::create_directories(path.parent_path());
    // The shade is one of the three colour values. Tests give each picture another one, so that no
    // two have the same content.
    test::write_picture(path, 8, 8, {double(shade), 90, 160}, ".png");
    auto& library = *server_.state().libraries.primary();
    // Calls the importer directly, so the image id is known on return and no background scan has
    // to be waited for.
    const auto result = services::importer::import_file(server_.state(), library, path.string(), id, false);
    EXPECT_TRUE(result.image_id) << path;
    return result.image_id.value_or(0);
  }
  test::HttpResponse post(const std::string& target, const json& body, const std::string& peer = "127.0.0.1",
                          const test::Headers& headers = JSON_TYPE) {
    return server_.request("POST", target, headers, body.dump(), peer);
  }
  test::HttpResponse discard(std::int64_t image_id, const json& body, const std::string& peer = "127.0.0.1",
                             const test::Headers& headers = JSON_TYPE) {
    return post("/api/images/" + std::to_string(image_id) + "/curation-discard", body, peer, headers);
  }
  test::HttpResponse restore(std::int64_t image_id, const json& body, const std::string& peer = "127.0.0.1",
                             const test::Headers& headers = JSON_TYPE) {
    return post("/api/images/" + std::to_string(image_id) + "/curation-restore", body, peer, headers);
  }
  test::HttpResponse favorite(std::int64_t image_id, const json& body, const std::string& peer = "127.0.0.1",
                              const test::Headers& headers = JSON_TYPE) {
    return server_.request("PATCH", "/api/images/" + std::to_string(image_id) + "/favorite", headers, body.dump(),
                           peer);
  }

  // Borrows a connection to the directory's own database. In a one-line use it is held until the
  // end of the statement.
  db::DbPool::Connection directory(std::int64_t id) {
    return server_.state().libraries.primary()->directory_dbs().get_pool(id).get();
  }
  // One value as text ("<null>" for NULL, "<no row>" without a row).
  std::string value(std::int64_t id, const std::string& sql) {
    // Declared before the query, so that the query is destroyed first and never outlives its
    // connection.
    auto connection = directory(id);
    SQLite::Statement query(*connection, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }
  // Each file row as "path|curation_original_path|discarded?".
  std::vector<std::string> file_rows(std::int64_t id) {
    auto connection = directory(id);
    // A discarded file reads like "/w/dumpster/a.png|/w/a.png|1" and an untouched one like
    // "/w/a.png|-|0". Ordering by id keeps the rows in the order they were inserted.
    SQLite::Statement query(*connection,
                            "SELECT original_path || '|' || COALESCE(curation_original_path, '-') || '|' || "
                            "(curation_discarded_at IS NOT NULL) FROM image_files ORDER BY id");
    std::vector<std::string> rows;
    while (query.executeStep()) rows.push_back(query.getColumn(0).getString());
    return rows;
  }
  // Gives -1 when the directory has no row, which keeps that case apart from a count of 0.
  std::int64_t favorited_count(std::int64_t id) {
    auto connection = server_.state().libraries.primary()->pool().get();
    SQLite::Statement query(*connection, "SELECT favorited_count FROM watch_directories WHERE id = ?1");
    query.bind(1, id);
    return query.executeStep() ? query.getColumn(0).getInt64() : -1;
  }
  // Reaches the tables of the whole library, such as users and watch_directories. Statements on
  // images need directory() instead.
  void library_sql(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }
  // A file row (and an image row for it) written directly, for paths no import would record.
  std::int64_t seed_image(std::int64_t id, const std::vector<fs::path>& paths) {
    auto connection = directory(id);
    // Static, so the number grows across all tests of the process and each seeded image gets a
    // hash of its own: feedface1, feedface2 and so on.
    static int serial = 0;
    connection->exec("INSERT INTO images (filename, file_hash) VALUES ('seed', 'feedface" + std::to_string(++serial) +
                     "')");
    // Has to be read before the file rows are inserted, since each insert on this connection
    // changes the last row id.
    const auto image_id = connection->getLastInsertRowid();
    for (const auto& path : paths) {
      SQLite::Statement file(*connection, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
      file.bind(1, image_id);
      file.bind(2, path.string());
      file.exec();
    }
    return image_id;
  }
  // Counts what the listing shows, not the rows, so a discarded image lowers it although its row
  // remains.
  std::int64_t total() {
    auto answer = server_.request("GET", "/api/images");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["total"].get<std::int64_t>();
  }
  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  test::Headers lan_token() {
    library_sql(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES "
        "(7, 'lan', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        7, "lan", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    // These headers take the place of JSON_TYPE in a request, so the content type has to be
    // repeated here.
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  // Resolves links in the temporary path, so that paths built in the tests can be compared as text
  // with those in rows and answers.
  fs::path media_ = fs::canonical(media_dir_.path());
};

// The same server with the directory watcher running on real inotify.
class CurationWatched : public Curation {
 protected:
  CurationWatched() {
    // A short linger, so that the test can wait past it.
    server_.state().suppressed_paths = std::make_shared<services::file_tracker::SuppressedPaths>(200ms);
    // The work guard already exists at this point. Without it, run() would return at once on a
    // loop that has nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CurationWatched() override {
    // Null when the test never got as far as watch().
    if (watcher_) {
      watcher_->shutdown();
      // Gives pending work up to three seconds. The result is not looked at, so the teardown goes
      // on either way.
      test::eventually([&] { return watcher_->watches->shared->pending.size() == 0; }, 3s);
      watcher_.reset();
    }
    guard_.reset();
    // Makes run() return even if handlers are still queued, so the joins below cannot wait for
    // them.
    io_.stop();
    // Destroying a thread that was not joined would end the whole process.
    for (auto& thread : threads_) thread.join();
    // Work the watcher left on the pool ends (and resumes on the stopped loop) before the loop goes.
    server_.state().blocking_pool->join();
  }

  void watch(std::int64_t id, const fs::path& path) {
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor(), timings_);
    services::directory_watcher::add_watch(*watcher_, id, path.string(), true, server_.state().libraries.primary());
    // inotify does not report changes made before the watch exists, so the test must not touch
    // files earlier. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(test::eventually([&] { return watcher_->is_watching(uuid(), id); }));
  }

  // inotify reports events in order: once a picture made after the changes is
  // imported and removed again and nothing is pending, the changes were handled.
  void handle_everything_so_far(std::int64_t id, const fs::path& root) {
    // The name is the same in each call. That works because the helper waits until the file's row
    // is gone before it returns.
    const auto later = root / "later-sentinel.png";
    const auto recorded = [&] {
      return value(id, "SELECT COUNT(*) FROM image_files WHERE original_path = '" + later.string() + "'");
    };
    const auto idle = [&] { return watcher_->watches->shared->pending.size() == 0; };
    // At 16 by 16 it cannot have the same content as a test's picture, which is 8 by 8 or 12 by
    // 12.
    test::write_picture(later, 16, 16, {99, 99, 99}, ".png");
    // The row has to be waited for first. The pending list may also be empty because the events
    // have not arrived yet, so idleness alone would prove nothing.
    ASSERT_TRUE(test::eventually([&] { return recorded() == "1"; }, 30s));
    ASSERT_TRUE(test::eventually(idle, 30s));
    fs::remove(later);
    // The removal is a second event behind the first, so its effect is waited for in the same way.
    ASSERT_TRUE(test::eventually([&] { return recorded() == "0"; }, 30s));
    ASSERT_TRUE(test::eventually(idle, 30s));
    // The sentinel's image row may stay behind; it is not one of the test's.
    directory(id)->exec("DELETE FROM images WHERE id NOT IN (SELECT image_id FROM image_files)");
  }
  void rescan(std::int64_t id, const fs::path& root) {
    // Called directly and with the watcher still running, so both look at the same folder.
    services::file_tracker::rescan_directory(server_.state_ptr(), *server_.state().libraries.primary(),
                                             {id, root.string(), true, true, false});
  }

  // Each value is 200 ms or less, far below the 30 seconds that the waits above allow.
  services::directory_watcher::WatcherTimings timings_{.import_delay = 100ms,
                                                       .size_check_interval = 50ms,
                                                       .unsettled_wait = 100ms,
                                                       .busy_retry_step = 50ms,
                                                       .music_delay = 100ms,
                                                       .parent_poll_interval = 200ms};
  boost::asio::io_context io_;
  // Built from io_, which must therefore be declared first.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
};

// Makes every removal of a moved file's source fail while it lives.
class FailingSourceRemoval {
 public:
  FailingSourceRemoval() {
    // The hook belongs to the whole process, not to one server. EACCES is what later appears as
    // "Permission denied" in the answer.
    services::file_tracker::file_move_test_hooks().fail_source_removal = [](const fs::path&) { return EACCES; };
  }
  // Clears the hook when the scope is left, also through a failed ASSERT, so later moves behave
  // normally again.
  ~FailingSourceRemoval() { services::file_tracker::file_move_test_hooks().fail_source_removal = nullptr; }
  // A copy would clear the hook at its own end while the original was still meant to hold it.
  FailingSourceRemoval(const FailingSourceRemoval&) = delete;
  FailingSourceRemoval& operator=(const FailingSourceRemoval&) = delete;
};

}  // namespace

TEST_F(CurationWatched, DiscardAndRestoreMoveTheFileAndMarkItWhileTheWatcherLooksOnAndARescanKeepsIt) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const fs::path photo = w / "photos" / "a.png";
  const std::int64_t n = picture(d, photo, 10);
  const std::string content = test::read_file(photo);
  // Marks the row, so that a restored image can be told from one that was imported afresh.
  directory(d)->exec("UPDATE images SET rating = 'r' WHERE id = " + std::to_string(n));
  watch(d, w);
  // Called before the total is taken, so the sentinel is not part of it.
  handle_everything_so_far(d, w);
  const std::int64_t before = total();
  const std::string images = "SELECT COUNT(*) FROM images";
  const std::string image_row = "SELECT id || '|' || rating FROM images WHERE id = " + std::to_string(n);

  auto discarded = discard(n, {{"directory_id", d}});
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  EXPECT_EQ(discarded.body, fmt::format(R"({{"discarded":true,"image_id":{},"moved_files":1}})", n));
  // The default dumpster lies inside the watched folder and repeats the path below it:
  // photos/a.png becomes dumpster/photos/a.png.
  const fs::path binned = w / "dumpster" / "photos" / "a.png";
  EXPECT_EQ(test::read_file(binned), content);
  EXPECT_FALSE(fs::exists(photo));
  // The row is changed in place: it now names the file in the dumpster and remembers where it came
  // from.
  EXPECT_EQ(file_rows(d), std::vector<std::string>{binned.string() + "|" + photo.string() + "|1"});
  EXPECT_EQ(total(), before - 1);

  // Past the linger, once the watcher has seen the moves: nothing dropped, nothing recorded twice.
  ASSERT_TRUE(test::eventually([&] { return !server_.state().suppressed_paths->is_suppressed(photo.string()); }));
  handle_everything_so_far(d, w);
  // The dumpster is inside the scanned folder, so the rescan comes across the file there and must
  // neither record it again nor undo the mark.
  rescan(d, w);
  EXPECT_EQ(file_rows(d), std::vector<std::string>{binned.string() + "|" + photo.string() + "|1"});
  EXPECT_EQ(value(d, images), "1");

  auto restored = restore(n, {{"directory_id", d}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, fmt::format(R"({{"image_id":{},"restored":true,"restored_files":1}})", n));
  EXPECT_EQ(test::read_file(photo), content);
  EXPECT_FALSE(fs::exists(binned));
  // The remembered path is NULL again after the restore, shown as a dash.
  EXPECT_EQ(file_rows(d), std::vector<std::string>{photo.string() + "|-|0"});
  // The same id and the rating set above show that the image row was kept all along.
  EXPECT_EQ(value(d, image_row), std::to_string(n) + "|r");
  EXPECT_EQ(total(), before);

  // The restore moves the file to this path, so its suppression has to run out before later events
  // count as evidence.
  ASSERT_TRUE(test::eventually([&] { return !server_.state().suppressed_paths->is_suppressed(photo.string()); }));
  handle_everything_so_far(d, w);
  rescan(d, w);
  EXPECT_EQ(file_rows(d), std::vector<std::string>{photo.string() + "|-|0"});
  EXPECT_EQ(value(d, images), "1");
  EXPECT_EQ(value(d, image_row), std::to_string(n) + "|r");
}

// The program's own moves are told apart from other files by the file, not
// by its name: a different picture put where the program just moved one
// away is a new file of the folder, recorded and listed at once.
TEST_F(CurationWatched, ANewFileWhereTheProgramJustMovedOneAwayIsRecorded) {
  // The program's own linger, longer than the test takes to put the new file there.
  server_.state().suppressed_paths = std::make_shared<services::file_tracker::SuppressedPaths>();
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  watch(d, w);
  // Each case names a way in which the program itself moves a picture away. `run` gets the image
  // id, which pruning a whole directory does not need.
  struct Case {
    std::string move;
    std::function<test::HttpResponse(std::int64_t image_id)> run;
  };
  const std::vector<Case> cases{
      {"discard", [&](std::int64_t image_id) { return discard(image_id, {{"directory_id", d}}); }},
      {"prune", [&](std::int64_t) { return post("/api/directories/" + std::to_string(d) + "/prune", json::object()); }},
  };
  // Goes up twice in each round, 30 and 31, then 32 and 33, so old and new pictures all differ.
  int shade = 30;
  for (const auto& [move, run] : cases) {
    SCOPED_TRACE(move);
    const fs::path photo = w / ("a-" + move + ".png");
    const std::int64_t n = picture(d, photo, shade++);
    // Deals with the events of the first picture, so that they cannot be mistaken for those of the
    // file written later at the same path.
    handle_everything_so_far(d, w);

    const auto moved = run(n);
    ASSERT_EQ(moved.status, 200) << moved.body;
    // The path must be free, or the write below would change the old file instead of making a new
    // one.
    ASSERT_FALSE(fs::exists(photo));
    test::write_picture(photo, 12, 12, {double(shade++), 200, 40}, ".png");
    // Leaves out the moved image, so only a row for the newcomer can satisfy the wait.
    const std::string recorded = "SELECT COUNT(*) FROM image_files WHERE original_path = '" + photo.string() +
                                 "' AND image_id != " + std::to_string(n);
    ASSERT_TRUE(test::eventually([&] { return value(d, recorded) == "1"; }, 30s))
        << "the new file at the moved file's path was not recorded";
    const auto listed = server_.request("GET", "/api/images?directory_id=" + std::to_string(d));
    ASSERT_EQ(listed.status, 200) << listed.body;
    bool found = false;
    const json items = listed.json()["images"];
    // Being recorded is not enough: the listing has to show the new file under this path as well.
    for (const auto& item : items) found |= item["file_path"] == photo.string();
    EXPECT_TRUE(found) << listed.body;
  }
}

TEST_F(Curation, AcrossFileSystemsTheFileIsCopiedIntoTheLibrarysDumpsterAndBack) {
  test::FileSystemFolder other("tmpfs");
  // Without a tmpfs to use there is no second file system, and the test is skipped with the reason
  // given.
  if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
  const fs::path w = fs::canonical(other.path()) / "w";
  fs::create_directories(w);
  const fs::path data = fs::canonical(server_.data_dir());
  // On one file system a rename would do, and the copying that this test is about would not take
  // place.
  if (device_of(w) == device_of(data)) GTEST_SKIP() << "the data directory is on the same file system";
  const std::int64_t d = add(w);
  const fs::path photo = w / "photos" / "a.png";
  const std::int64_t n = picture(d, photo, 20);
  const std::string content = test::read_file(photo);
  const json body = {{"directory_id", d}, {"dumpster_path", (data / "dumpster").string()}};
  // A dumpster named in the request sorts files by library uuid and directory id, and only then by
  // the path below the watched folder.
  const fs::path binned = data / "dumpster" / uuid() / std::to_string(d) / "photos" / "a.png";

  {
    // The copy is made, the original cannot be removed: the copy goes again and nothing changes.
    FailingSourceRemoval failing;
    // The hook is active only within this block. The same request is sent again after it.
    auto refused = discard(n, body);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.json()["detail"], "Failed to remove original media: Permission denied");
    EXPECT_EQ(test::read_file(photo), content);
    // The copy was already complete when the removal failed, so it has to be taken away again or
    // the picture would exist twice.
    EXPECT_FALSE(fs::exists(binned));
    EXPECT_EQ(file_rows(d), std::vector<std::string>{photo.string() + "|-|0"});
  }

  // Succeeds with the same body as the refused attempt, which therefore left nothing in the way.
  auto discarded = discard(n, body);
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  EXPECT_EQ(test::read_file(binned), content);
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_EQ(file_rows(d), std::vector<std::string>{binned.string() + "|" + photo.string() + "|1"});

  // Names only the directory. Where the file lies and where it belongs both come from its row.
  auto restored = restore(n, {{"directory_id", d}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(test::read_file(photo), content);
  EXPECT_FALSE(fs::exists(binned));
  EXPECT_EQ(file_rows(d), std::vector<std::string>{photo.string() + "|-|0"});
}

TEST_F(Curation, TheDumpsterFolderFollowsTheOneDumpsterRule) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const fs::path photo = w / "photos" / "a.png";
  const std::int64_t n = picture(d, photo, 30);
  const fs::path data = fs::canonical(server_.data_dir());
  const std::string below = uuid() + "/" + std::to_string(d) + "/photos/a.png";
  const auto lan = lan_token();

  struct Case {
    json dumpster_path;
    std::string peer;
    int status;
    std::string expected;  // the detail of a refusal, or where the file went
  };
  // A path is judged after its dots are resolved: data/dumpster/../x is refused under the name
  // data/x. The leading blank in " /trash" is not trimmed, while a path of nothing but white space
  // counts as none given. A relative path from the local network gets the 403, so the caller is
  // checked before the path.
  const Case cases[] = {
      // Refusals first: none of them may move anything or make a folder.
      {"trash", "127.0.0.1", 400, "Dumpster path must be absolute"},
      {" /trash", "127.0.0.1", 400, "Dumpster path must be absolute"},
      {"/", "127.0.0.1", 400, "Cannot use a system folder: /"},
      {"/proc/x", "127.0.0.1", 400, "Cannot use a system folder: /proc/x"},
      {(data / "thumbnails").string(), "127.0.0.1", 400,
       "Cannot use the program's data folder: " + (data / "thumbnails").string()},
      {(data / "dumpster" / ".." / "x").string(), "127.0.0.1", 400,
       "Cannot use the program's data folder: " + (data / "x").string()},
      {(w / "dumpster" / ".." / "x").string(), "127.0.0.1", 400,
       "Cannot use a library folder: " + (w / "x").string()},
      {(w / "photos").string(), "127.0.0.1", 400, "Cannot use a library folder: " + (w / "photos").string()},
      {(media_ / "trash").string(), LAN_PEER, 403, "A dumpster folder can only be chosen on the host machine"},
      {"trash", LAN_PEER, 403, "A dumpster folder can only be chosen on the host machine"},
      // Accepted.
      {nullptr, "127.0.0.1", 200, (w / "dumpster" / "photos" / "a.png").string()},
      {"", "127.0.0.1", 200, (w / "dumpster" / "photos" / "a.png").string()},
      {"  \t", "127.0.0.1", 200, (w / "dumpster" / "photos" / "a.png").string()},
      {"", LAN_PEER, 200, (w / "dumpster" / "photos" / "a.png").string()},
      {(data / "dumpster").string() + "/", "127.0.0.1", 200, (data / "dumpster" / below).string()},
      {(data / "." / "dumpster").string(), "127.0.0.1", 200, (data / "dumpster" / below).string()},
      {(w / "dumpster").string() + "/./", "127.0.0.1", 200, (w / "dumpster" / below).string()},
      {(media_ / "trash").string(), "127.0.0.1", 200, (media_ / "trash" / below).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dumpster_path.dump() + " from " + c.peer);
    json body = {{"directory_id", d}};
    // A null case leaves the key out of the request instead of sending null.
    if (!c.dumpster_path.is_null()) body["dumpster_path"] = c.dumpster_path;
    const auto headers = c.peer == LAN_PEER ? lan : JSON_TYPE;
    auto answer = discard(n, body, c.peer, headers);
    // Stops the whole test, since the next case relies on the picture being back in its place.
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.json()["detail"], c.expected);
      EXPECT_TRUE(fs::exists(photo));
      // No accepted case has run yet, so a folder found here was made by a refused request.
      for (const fs::path& made : {w / "dumpster", data / "dumpster", data / "x", w / "x", media_ / "trash"})
        EXPECT_FALSE(fs::exists(made)) << made;
      continue;
    }
    EXPECT_TRUE(fs::exists(c.expected));
    // Without a path the file goes to w/dumpster/photos/a.png. Naming that same w/dumpster in the
    // request adds the uuid and the directory id below it.
    EXPECT_EQ(file_rows(d), std::vector<std::string>{c.expected + "|" + photo.string() + "|1"});
    // Puts the picture back, so that each accepted case starts from the same state.
    auto restored = restore(n, {{"directory_id", d}}, c.peer, headers);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_TRUE(fs::exists(photo));
  }
}

TEST_F(Curation, BadInputIsRefusedAndChangesNothing) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const fs::path photo = w / "a.png";
  const std::int64_t n = picture(d, photo, 40);
  const fs::path data = server_.data_dir();
  const std::string id = std::to_string(n);
  const auto lan = lan_token();
  // Hides the folder from the local network while the loopback peer still sees it, which lets the
  // cases tell the two callers apart.
  library_sql("UPDATE watch_directories SET lan_visible = 0");

  struct Case {
    std::string target;
    std::string body;
    std::string peer;
    int status;
    std::string detail;  // a plain-text refusal starts with it; a JSON one is it
  };
  const std::string discard_uri = "/api/images/" + id + "/curation-discard";
  const std::string restore_uri = "/api/images/" + id + "/curation-restore";
  const std::string own = json({{"directory_id", d}}).dump();
  // A hidden directory gets the same 404 text as an unknown one, for discard as well as restore.
  // The library name is compared with its case, so "Primary" is not "primary".
  const Case cases[] = {
      {discard_uri, "{}", "127.0.0.1", 422, "Failed to deserialize the JSON body into the target type"},
      {restore_uri, "{}", "127.0.0.1", 422, "Failed to deserialize the JSON body into the target type"},
      {"/api/images/abc/curation-discard", own, "127.0.0.1", 400, "Invalid URL: "},
      {"/api/images/abc/curation-restore", own, "127.0.0.1", 400, "Invalid URL: "},
      {discard_uri, R"({"directory_id":999})", "127.0.0.1", 404, "Watch directory not found"},
      {"/api/images/999/curation-discard", own, "127.0.0.1", 404, "Image file not found or already discarded"},
      {restore_uri, own, "127.0.0.1", 404, "Discarded image file not found"},
      {restore_uri, R"({"directory_id":999})", "127.0.0.1", 404, "Discarded image file not found"},
      {discard_uri, json({{"directory_id", d}, {"library_id", "Primary"}}).dump(), "127.0.0.1", 404,
       "Library 'Primary' not found or not mounted"},
      // A caller that may not see the directory.
      {discard_uri, own, LAN_PEER, 404, "Watch directory not found"},
      {restore_uri, own, LAN_PEER, 404, "Discarded image file not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body + " from " + c.peer);
    auto answer = server_.request("POST", c.target, c.peer == LAN_PEER ? lan : JSON_TYPE, c.body, c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A body that does not fit the type and a bad id in the URL are answered in plain text, so
    // they must not be parsed as JSON.
    if (c.status == 422 || c.detail.starts_with("Invalid URL")) {
      EXPECT_TRUE(answer.body.starts_with(c.detail)) << answer.body;
      if (c.status == 422) {
        // The answer has to name the field that was left out.
        EXPECT_NE(answer.body.find("directory_id"), std::string::npos) << answer.body;
      }
    } else {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  EXPECT_EQ(test::read_file(photo).empty(), false);
  EXPECT_FALSE(fs::exists(w / "dumpster"));
  // Asking for an unknown directory must not leave an empty database file behind.
  EXPECT_FALSE(fs::exists(data / "directories" / "999.db"));
  EXPECT_EQ(file_rows(d), std::vector<std::string>{photo.string() + "|-|0"});
}

TEST_F(Curation, AMoveThatFailsPartWayTakesBackTheMovesBeforeIt) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  // Another watched folder: files recorded there may be moved, those of no watched folder never.
  const fs::path elsewhere = folder("elsewhere");
  add(elsewhere);

  // The second file is gone from disk.
  const fs::path first = w / "one" / "a.png", gone = w / "two" / "b.png";
  fs::create_directories(first.parent_path());
  test::write_file(first, "first");
  // The order matters: the first file can be moved and the second cannot, so there is a finished
  // move to take back.
  const std::int64_t missing = seed_image(d, {first, gone});
  auto answer = discard(missing, {{"directory_id", d}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  // Only the beginning is compared, because the rest depends on the cause.
  EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with("Failed to copy media to dumpster: "))
      << answer.body;
  EXPECT_EQ(test::read_file(first), "first");
  EXPECT_FALSE(fs::exists(w / "dumpster" / "one" / "a.png"));
  // Neither row is marked, not even that of the file that had already been moved.
  EXPECT_EQ(file_rows(d), (std::vector<std::string>{first.string() + "|-|0", gone.string() + "|-|0"}));

  // Two files outside the directory with one name: the second would land on the first.
  const fs::path x1 = elsewhere / "p" / "x.png", x2 = elsewhere / "q" / "x.png";
  fs::create_directories(x1.parent_path());
  fs::create_directories(x2.parent_path());
  test::write_file(x1, "x1");
  test::write_file(x2, "x2");
  const std::int64_t clash = seed_image(d, {x1, x2});
  answer = discard(clash, {{"directory_id", d}});
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json()["detail"], "Refusing to overwrite existing file: " + (w / "dumpster" / "x.png").string());
  EXPECT_EQ(test::read_file(x1), "x1");
  EXPECT_EQ(test::read_file(x2), "x2");
  // The first file had already arrived here and was taken back when the second was refused.
  EXPECT_FALSE(fs::exists(w / "dumpster" / "x.png"));

  // A recorded path that names no file.
  const std::int64_t invalid = seed_image(d, {w / "sub" / ".."});
  answer = discard(invalid, {{"directory_id", d}});
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json()["detail"], "Invalid source path");

  // Restoring onto an occupied original path moves nothing.
  const fs::path photo = w / "photo.png";
  const std::int64_t n = picture(d, photo, 50);
  ASSERT_EQ(discard(n, {{"directory_id", d}}).status, 200);
  test::write_file(photo, "newcomer");
  answer = restore(n, {{"directory_id", d}});
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json()["detail"], "Cannot restore because the original path already exists: " + photo.string());
  EXPECT_EQ(test::read_file(photo), "newcomer");
  EXPECT_TRUE(fs::exists(w / "dumpster" / "photo.png"));
  // Exactly one discarded row: the picture is still discarded, and none of the failed attempts
  // above left a mark.
  EXPECT_EQ(value(d, "SELECT COUNT(*) FROM image_files WHERE curation_discarded_at IS NOT NULL"), "1");

  // The original path is free on disk but recorded for another image: the
  // files move, the database refuses the change, and the files go back.
  fs::remove(photo);
  const std::int64_t squatter = seed_image(d, {photo});
  answer = restore(n, {{"directory_id", d}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with("Database error: ")) << answer.body;
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_TRUE(fs::exists(w / "dumpster" / "photo.png"));
  EXPECT_EQ(value(d, "SELECT original_path || '|' || curation_original_path FROM image_files WHERE image_id = " +
                         std::to_string(n)),
            (w / "dumpster" / "photo.png").string() + "|" + photo.string());
  // With the other image's row gone the same restore succeeds, so the failed one left both file
  // and row in a usable state.
  directory(d)->exec("DELETE FROM image_files WHERE image_id = " + std::to_string(squatter));
  answer = restore(n, {{"directory_id", d}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(fs::exists(photo));
}

TEST_F(Curation, TwoDiscardsOfOneImageAtOnceMoveItOnce) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const fs::path photo = w / "a.png";
  // Which request gets in first depends on timing, so the race is run five times with a new
  // picture each time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t n = picture(d, photo, 60 + round);
    // launch::async forces a thread of its own. With the default policy the call might wait until
    // get() and nothing would overlap.
    auto first = std::async(std::launch::async, [&] { return discard(n, {{"directory_id", d}}); });
    auto second = std::async(std::launch::async, [&] { return discard(n, {{"directory_id", d}}); });
    const auto a = first.get(), b = second.get();
    std::multiset<int> statuses = {a.status, b.status};
    // Either request may win, hence a multiset. The loser must get an ordinary 404 and not an
    // error from a file that vanished during its move.
    ASSERT_EQ(statuses, (std::multiset<int>{200, 404})) << a.body << " / " << b.body;
    const auto& loser = a.status == 404 ? a : b;
    EXPECT_EQ(loser.json()["detail"], "Image file not found or already discarded");
    const fs::path binned = w / "dumpster" / "a.png";
    EXPECT_TRUE(fs::exists(binned));
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_EQ(value(d, "SELECT original_path || '|' || curation_original_path FROM image_files WHERE image_id = " +
                           std::to_string(n)),
              binned.string() + "|" + photo.string());
    // Out of the way for the next round.
    directory(d)->exec("DELETE FROM image_files; DELETE FROM images");
    // The next round moves a picture to the same place, and a discard refuses to overwrite a file
    // there.
    fs::remove(binned);
  }
}

TEST_F(Curation, TheFavouriteCounterMovesOnlyWhenTheFlagChanges) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const std::int64_t n = picture(d, w / "a.png", 70);
  const std::string flag = "SELECT is_favorite FROM images WHERE id = " + std::to_string(n);
  const json yes = {{"is_favorite", true}, {"directory_id", d}};
  const json no = {{"is_favorite", false}, {"directory_id", d}};

  struct Step {
    json body;
    std::string expected_flag;
    std::int64_t expected_count;
  };
  // The second "yes" leaves the count at 1 and the second "no" leaves it at 0, so the counter
  // follows changes, not requests. The last two steps name the library once as "primary" and once
  // by its uuid.
  const Step steps[] = {{yes, "1", 1}, {yes, "1", 1}, {no, "0", 0}, {no, "0", 0},
                        {json({{"is_favorite", true}, {"directory_id", d}, {"library_id", "primary"}}), "1", 1},
                        {json({{"is_favorite", false}, {"directory_id", d}, {"library_id", uuid()}}), "0", 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body.dump());
    auto answer = favorite(n, step.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, fmt::format(R"({{"image_id":{},"is_favorite":{}}})", n, step.body["is_favorite"].dump()));
    EXPECT_EQ(value(d, flag), step.expected_flag);
    EXPECT_EQ(favorited_count(d), step.expected_count);
  }

  // Many requests at once count once.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<test::HttpResponse>> answers;
    // All six requests set the same flag. Just one of them changes it, and the others must neither
    // fail nor count.
    for (int i = 0; i < 6; ++i) answers.push_back(std::async(std::launch::async, [&] { return favorite(n, yes); }));
    for (auto& answer : answers) {
      const auto got = answer.get();
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.body, fmt::format(R"({{"image_id":{},"is_favorite":true}})", n));
    }
    EXPECT_EQ(favorited_count(d), 1);
    // Takes the flag back, so the next round again starts from a count of 0.
    ASSERT_EQ(favorite(n, no).status, 200);
    EXPECT_EQ(favorited_count(d), 0);
  }
}

TEST_F(Curation, FavouriteRefusalsChangeNothing) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const std::int64_t n = picture(d, w / "a.png", 80);
  const auto lan = lan_token();
  library_sql("UPDATE watch_directories SET lan_visible = 0");
  const fs::path data = server_.data_dir();

  struct Case {
    std::string body;
    std::string peer;
    int status;
    std::string detail;  // empty for a plain-text refusal
  };
  // The first two bodies each lack a required field. A directory hidden from the caller gives the
  // same text as one that does not exist.
  const Case cases[] = {
      {json({{"directory_id", d}}).dump(), "127.0.0.1", 422, ""},
      {json({{"is_favorite", true}}).dump(), "127.0.0.1", 422, ""},
      {json({{"is_favorite", true}, {"directory_id", d}, {"library_id", "Primary"}}).dump(), "127.0.0.1", 404,
       "Library 'Primary' not found or not mounted"},
      {json({{"is_favorite", true}, {"directory_id", 999}}).dump(), "127.0.0.1", 404, "Directory database not found"},
      {json({{"is_favorite", true}, {"directory_id", d}}).dump(), LAN_PEER, 404, "Directory database not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " from " + c.peer);
    auto answer = server_.request("PATCH", "/api/images/" + std::to_string(n) + "/favorite",
                                  c.peer == LAN_PEER ? lan : JSON_TYPE, c.body, c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A plain-text refusal is not JSON, so only its status is checked.
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  auto missing = favorite(999, {{"is_favorite", true}, {"directory_id", d}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Image not found");
  // Neither an unknown directory nor an unknown image may bring a new database into being.
  EXPECT_FALSE(fs::exists(data / "directories" / "999.db"));
  EXPECT_EQ(value(d, "SELECT is_favorite FROM images WHERE id = " + std::to_string(n)), "0");
  EXPECT_EQ(favorited_count(d), 0);
}

TEST_F(Curation, BulkUnfavouriteChecksEveryItemBeforeChangingAny) {
  const fs::path w = folder("w");
  const std::int64_t d = add(w);
  const std::int64_t a = picture(d, w / "a.png", 90), b = picture(d, w / "b.png", 91);
  for (const auto id : {a, b}) ASSERT_EQ(favorite(id, {{"is_favorite", true}, {"directory_id", d}}).status, 200);
  // Both start as favourites, so any item that is changed shows in the flags and in the counter.
  ASSERT_EQ(favorited_count(d), 2);
  const auto flags = [&] { return value(d, "SELECT group_concat(is_favorite, ',') FROM images ORDER BY id"); };
  const auto item = [&](std::int64_t id) { return json({{"image_id", id}, {"directory_id", d}}); };

  // The unknown image stands between two good ones. Working through the list one by one would
  // already have cleared the first when the refusal came.
  auto answer = post("/api/images/curation/unfavorite", {{"items", {item(a), item(999), item(b)}}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"detail":"Image not found"})");
  EXPECT_EQ(flags(), "1,1");
  EXPECT_EQ(favorited_count(d), 2);

  json too_many = json::array(), full = json::array();
  // One item over the limit, while the other list reaches it exactly. Repeating a single image is
  // allowed.
  for (int i = 0; i < 401; ++i) too_many.push_back(item(a));
  for (int i = 0; i < 400; ++i) full.push_back(item(a));
  answer = post("/api/images/curation/unfavorite", {{"items", too_many}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json()["detail"], "At most 400 items may be updated");
  EXPECT_EQ(flags(), "1,1");

  answer = post("/api/images/curation/unfavorite", {{"items", full}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // `updated` counts the items sent, not the flags changed: 400 here, while the counter only goes
  // from 2 to 1.
  EXPECT_EQ(answer.body, R"({"updated":400})");
  EXPECT_EQ(flags(), "0,1");
  EXPECT_EQ(favorited_count(d), 1);

  answer = post("/api/images/curation/unfavorite", {{"items", {item(a), item(b)}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The first image was cleared before, yet it is counted again. Only the second moves the
  // counter, from 1 to 0.
  EXPECT_EQ(answer.body, R"({"updated":2})");
  EXPECT_EQ(flags(), "0,0");
  EXPECT_EQ(favorited_count(d), 0);

  answer = post("/api/images/curation/unfavorite", {{"items", json::array()}});
  // An empty list is accepted and does nothing.
  EXPECT_EQ(answer.body, R"({"updated":0})");
}
