// Watched directories over HTTP: adding a folder (its row, database, first
// scan, watch and asset access, and the images reaching the gallery), the
// refusals, the natural-order list, one directory, updates with their
// follow-up work, scans and clean-deleted, all against the real server, the
// real watcher and queue, temporary media folders and injected LAN peers.
#include "db/directory_db.h"
#include "routes/directories/add.h"
#include "services/directory_watcher/watcher.h"
#include "services/importer/import_batcher.h"
#include "services/task_queue.h"
#include "shell/shell.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/text.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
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

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
// The peer for requests that should count as coming from another machine on the local network;
// post uses the loopback address by default.
const std::string LAN_PEER = "192.168.1.5";

// Gives each test its own server, media folder and asset scope, plus an io_context run by two
// threads for the watcher. The watcher and the task queue are off until a test starts them.
// Without the queue, queued tasks stay in the task_queue table, where a test can read or delete
// them.
class Directories : public ::testing::Test {
 protected:
  Directories() {
    // The test keeps its own pointer to the scope, so it can ask what an addition has allowed.
    server_.state().asset_scope.set(scope_);
    // The threads start in the constructor body, when every member is already built. The work
    // guard keeps run() from returning while there is nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters: the queue and the watcher stop while the io threads still run, then the
  // io_context ends and its threads are joined. Destroying a thread that is still joinable would
  // terminate the program.
  ~Directories() override {
    if (queue_running_) tq::stop_task_queue(server_.state());
    if (watcher_) watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Work the watcher left on the pool ends before the state goes.
    server_.state().blocking_pool->join();
  }

  void start_watcher() {
    // Shortened timings let the tests see the watcher's effects soon. It runs on io_, whose
    // threads the constructor has already started.
    watcher_ =
        test::start_watcher(server_.state_ptr(), io_.get_executor(), test::quick_watcher_timings());
  }

  void start_queue() {
    tq::start_task_queue(server_.state_ptr(), test::quick_queue_options());
    // Tells the destructor to stop the queue. A test that stops the queue itself must set this
    // back to false.
    queue_running_ = true;
  }

  // A folder under the media folder with `pictures` small PNG files.
  fs::path folder(const std::string& name, int pictures = 0) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    // The first colour value grows by 20 per picture (0, 20, 40), so the pictures of one folder
    // differ in content and not just in name.
    for (int i = 0; i < pictures; ++i)
      test::write_picture(path / ("p" + std::to_string(i) + ".png"), 8, 8, {double(20 * i), 90, 160}, ".png");
    return path;
  }

  test::HttpResponse post(const std::string& target, const json& body, const std::string& peer = "127.0.0.1",
                          test::Headers headers = JSON_TYPE) {
    return server_.request("POST", target, std::move(headers), body.dump(), peer);
  }
  test::HttpResponse add(const json& body) { return post("/api/directories", body); }
  // Takes the body as raw text, not as JSON, so a test can send the array form or a fixed
  // spelling. A query must bring its own question mark.
  test::HttpResponse patch(std::int64_t id, const std::string& body, const std::string& query = "") {
    return server_.request("PATCH", "/api/directories/" + std::to_string(id) + query, JSON_TYPE, body);
  }
  json list(const std::string& query = "") { return server_.request("GET", "/api/directories" + query).json(); }

  // Reads the first column of the first row, so the statement must yield at least one row. Use
  // COUNT(*) where there may be no match.
  std::int64_t library_count(const std::string& sql) {
    return server_.state().libraries.primary()->pool().get()->execAndGet(sql).getInt64();
  }
  // Writes past the routes, for states that a request would not produce or that would start
  // follow-up work.
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }
  // The payloads of the scan tasks, oldest first, with their priority.
  std::vector<std::pair<json, std::int64_t>> scan_tasks() {
    auto connection = server_.state().libraries.primary()->pool().get();
    // Tasks of every status are read, so a scan is still found after the queue has taken it up.
    // Ordering by id makes back() the newest.
    SQLite::Statement query(*connection,
                            "SELECT payload, priority FROM task_queue WHERE task_type = 'scan_directory' ORDER BY id");
    std::vector<std::pair<json, std::int64_t>> tasks;
    while (query.executeStep()) tasks.emplace_back(json::parse(query.getColumn(0).getString()), query.getColumn(1).getInt64());
    return tasks;
  }

  // A bearer token for a local-network (or public) account.
  test::Headers token(const std::string& access_level = "local_network", bool can_write = true) {
    // Two fixed ids, one per kind of account. INSERT OR IGNORE keeps an existing row, so a second
    // call for the same level with another can_write changes the token but not the stored account.
    const std::int64_t user = access_level == "public" ? 8 : 7;
    library_exec("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES (" +
                 std::to_string(user) + ", '" + access_level + "', 'x', '" + access_level + "', " +
                 (can_write ? "1" : "0") + ")");
    // The token lasts one hour from now and carries the same id, level and write permission as the
    // row inserted above.
    server::middleware::access_control::Claims claims{
        user, access_level, access_level, can_write, std::time(nullptr) + 3600, std::nullopt, std::nullopt,
            std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  test::TestServer server_;
  test::TempDir media_dir_;
  // Made canonical because the routes answer with resolved paths. If the temporary folder were
  // reached through a link, plain comparisons with the answers would fail.
  fs::path media_ = fs::canonical(media_dir_.path());
  std::shared_ptr<shell::AssetScope> scope_ = std::make_shared<shell::AssetScope>();
  // Declared before the guard and the threads, which both refer to it. Members are destroyed in
  // reverse order, so it outlives them.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
  bool queue_running_ = false;
};

TEST_F(Directories, AnAddedFolderIsScannedWatchedServedAndFillsTheGallery) {
  start_watcher();
  start_queue();
  const fs::path pics = folder("pics", 2);

  // The path is sent with a trailing slash. The answer and the stored row have none, and the name
  // comes from the last part of the path.
  auto answer = add({{"path", pics.string() + "/"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Compared as text. nlohmann::json keeps object keys sorted, so the dump has a fixed order.
  EXPECT_EQ(answer.body, json({{"id", 1},
                               {"message", "Directory added, initial scan queued"},
                               {"name", "pics"},
                               {"path", pics.string()}})
                             .dump());

  const auto tasks = scan_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, json({{"directory_id", 1},
                                  {"directory_path", pics.string()},
                                  {"fast_import", true},
                                  {"library_id", uuid()},
                                  {"recursive", true}}));
  EXPECT_EQ(tasks[0].second, 300);
  EXPECT_TRUE(fs::is_regular_file(server_.data_dir() / "directories" / "1.db"));
  // Six switches that are each 1 add up to 6. A row with auto_age_detect on would not match the
  // WHERE clause at all.
  EXPECT_EQ(library_count("SELECT enabled + recursive + auto_tag + show_images + show_videos + show_music "
                          "FROM watch_directories WHERE auto_age_detect = 0"),
            6);
  EXPECT_TRUE(watcher_->is_watching(uuid(), 1));
  // The scope is asked about a file inside the folder, so allowing just the folder's own path
  // would not be enough.
  EXPECT_TRUE(scope_->is_allowed(pics / "p0.png"));

  // The import runs in the background after the answer, so the total is polled instead of read
  // once.
  auto gallery = [&] { return server_.request("GET", "/api/images").json()["total"].get<int>(); };
  EXPECT_TRUE(test::eventually([&] { return gallery() == 2; })) << gallery();
  // The watch brings a file added later.
  test::write_picture(pics / "later.png", 8, 8, {250, 10, 10}, ".png");
  EXPECT_TRUE(test::eventually([&] { return gallery() == 3; })) << gallery();
}

TEST_F(Directories, APictureBurstCopiedIntoAWatchedFolderIsListedWholeWithACompletionPerBatch) {
  constexpr int PICTURES = 300;
  start_watcher();
  const fs::path pics = folder("pics");
  // The pictures are made in a folder that is not watched, so that copying them afterwards gives a
  // quick burst, undisturbed by the time it takes to encode them.
  const fs::path staging = folder("staging");
  // The first two colour values together are unique for each picture: number 43 gets 43 and 0,
  // number 299 gets 43 and 1. No two files have the same pixels.
  for (int i = 0; i < PICTURES; ++i)
    test::write_picture(staging / ("b" + std::to_string(i) + ".png"), 8, 8, {double(i % 256), double(i / 256), 30},
                        ".png");
  auto answer = add({{"path", pics.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The watch must be on before the copying starts. The queue is not running, so the first scan
  // would not pick up files that the watch missed.
  ASSERT_TRUE(watcher_->is_watching(uuid(), 1));

  for (const auto& entry : fs::directory_iterator(staging)) fs::copy_file(entry.path(), pics / entry.path().filename());
  // One picture per page keeps the answers small; total still counts them all.
  auto gallery = [&] { return server_.request("GET", "/api/images?per_page=1").json()["total"].get<int>(); };
  EXPECT_TRUE(test::eventually([&] { return gallery() == PICTURES; }, 60s)) << gallery();

  // Every file went through the batcher, in batches that each queued the completion once at most. A batch is
  // counted once its rows are written and its completion queued, a moment after the gallery lists them.
  auto counted = [&] { return server_.state().import_batcher->counters().files; };
  EXPECT_TRUE(test::eventually([&] { return counted() == static_cast<std::uint64_t>(PICTURES); }, 60s)) << counted();
  const auto counters = server_.state().import_batcher->counters();
  // 300 pictures must take fewer than 100 batches, an average of more than three files in each.
  EXPECT_LT(counters.batches, static_cast<std::uint64_t>(PICTURES) / 3) << "a burst is not one batch per file";
  EXPECT_GE(counters.completions_queued, 1u);
  EXPECT_LE(counters.completions_queued, counters.batches);
  // No queue runs in this test, so the completion stays pending and can be counted: one row serves
  // the whole burst.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports' AND "
                          "status = 'pending'"),
            1);
}

TEST_F(Directories, RefusedAdditionsStoreNothing) {
  const fs::path pics = folder("pics");
  test::write_file(media_ / "file.png", "x");
  // The refusals quote the resolved path, so the expected texts are built from the canonical one.
  // The thumbnails folder shows that folders below the data folder are refused as well.
  const fs::path data = fs::canonical(server_.data_dir());
  fs::create_directories(data / "thumbnails");
  struct Case {
    json body;
    int status;
    std::string detail;
  };
  // The first case also shows the order of the checks: its path does not exist either, yet the
  // answer is about the media types. A trailing slash is dropped before the path is quoted, so
  // /proc/ is named as /proc. Library names are matched by case, which is why PRIMARY is unknown
  // although primary works.
  const Case cases[] = {
      {{{"path", (media_ / "nowhere").string()}, {"show_images", false}, {"show_videos", false}, {"show_music", false}},
       400,
       "Select at least one media type for this directory"},
      {{{"path", (media_ / "nowhere").string()}}, 400, "Path does not exist: " + (media_ / "nowhere").string()},
      {{{"path", (media_ / "file.png").string()}}, 400, "Path is not a directory: " + (media_ / "file.png").string()},
      {{{"path", "/"}}, 400, "Cannot use a system folder: /"},
      {{{"path", "/proc/"}}, 400, "Cannot use a system folder: /proc"},
      {{{"path", "/sys/kernel"}}, 400, "Cannot use a system folder: /sys/kernel"},
      {{{"path", "/dev"}}, 400, "Cannot use a system folder: /dev"},
      {{{"path", data.string()}}, 400, "Cannot use the program's data folder: " + data.string()},
      {{{"path", (data / "thumbnails").string()}}, 400,
       "Cannot use the program's data folder: " + (data / "thumbnails").string()},
      {{{"path", pics.string()}, {"library_id", "nope"}}, 404, "Library 'nope' not found or not mounted"},
      {{{"path", pics.string()}, {"library_id", ""}}, 404, "Library '' not found or not mounted"},
      {{{"path", pics.string()}, {"library_id", "PRIMARY"}}, 404, "Library 'PRIMARY' not found or not mounted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = add(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // Refused by the body decoding before anything runs.
  struct Rejection {
    std::string body;
    test::Headers headers;
    int status;
    std::string starts;
  };
  // Three kinds of refusal are told apart: 422 for valid JSON of the wrong shape, 400 for text
  // that is not JSON, and 415 for another content type. Just the start of the text is compared, as
  // a parser's own words may follow.
  const Rejection rejections[] = {
      {"{}", JSON_TYPE, 422, "Failed to deserialize the JSON body into the target type: missing field `path`"},
      {json({{"path", pics.string()}, {"recursive", nullptr}}).dump(), JSON_TYPE, 422,
       "Failed to deserialize the JSON body into the target type: recursive"},
      {"{\"path\":", JSON_TYPE, 400, "Failed to parse the request body as JSON"},
      {json({{"path", pics.string()}}).dump(), {{"Content-Type", "text/plain"}}, 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.body);
    auto answer = server_.request("POST", "/api/directories", r.headers, r.body);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_TRUE(answer.body.starts_with(r.starts)) << answer.body;
  }
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 0);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM task_queue"), 0);
  // A refused request must not leave a directory database behind either, so the folder that holds
  // them is still empty.
  EXPECT_TRUE(fs::is_empty(server_.data_dir() / "directories"));
}

TEST_F(Directories, AFolderIsAddedOnceWhateverTheSpellingOrLibrary) {
  const fs::path pics = folder("pics");
  // The link leads to the same folder, so adding it must be recognised as a repeat once the link
  // is resolved.
  fs::create_directory_symlink(pics, media_ / "link");
  ASSERT_EQ(add({{"path", pics.string()}}).status, 200);

  test::TempDir other_root;
  // A second library with its own root, mounted beside the primary one, shows that a folder can
  // belong to one library at a time.
  auto other = db::library::Library::open(other_root.path(), "Other");
  server_.state().libraries.register_mounted(other);
  // A relative path is taken from the working directory of this process, in which the test server
  // runs too.
  const std::string relative = fs::relative(pics, fs::current_path()).string();
  // Five ways to name the same folder: a trailing slash, a detour through the parent, a link, a
  // relative path, and the plain path sent to another library.
  for (const json& again : {json{{"path", pics.string() + "/"}}, json{{"path", (pics / ".." / "pics").string()}},
                            json{{"path", (media_ / "link").string()}}, json{{"path", relative}},
                            json{{"path", pics.string()}, {"library_id", other->uuid()}}}) {
    SCOPED_TRACE(again.dump());
    auto answer = add(again);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json()["detail"], "Directory already added");
  }

  // Into the other library: its row, its database, its uuid in the task.
  const fs::path songs = folder("songs");
  // Sent as a relative path but answered as an absolute one. The spaces around the name are kept
  // as they were sent.
  auto answer = add({{"path", fs::relative(songs, fs::current_path()).string()},
                     {"library_id", other->uuid()},
                     {"recursive", false},
                     {"name", " Songs "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["path"], songs.string());
  EXPECT_EQ(answer.json()["name"], " Songs ");
  EXPECT_EQ(other->pool().get()->execAndGet("SELECT name || '|' || recursive FROM watch_directories").getString(),
            " Songs |0");
  // Ids are counted per library: this is the first row of the other library, so its database is
  // 1.db under that library's own root.
  EXPECT_TRUE(fs::is_regular_file(other_root.path() / "directories" / "1.db"));
  // The task waits in the primary library's queue even though the folder belongs to the other one;
  // library_id in the payload tells them apart.
  EXPECT_EQ(scan_tasks().back().first["library_id"], other->uuid());
  EXPECT_EQ(scan_tasks().back().first["recursive"], false);

  // "primary" and the primary library's uuid both name the primary library.
  EXPECT_EQ(add({{"path", folder("a").string()}, {"library_id", "primary"}}).status, 200);
  EXPECT_EQ(add({{"path", folder("b").string()}, {"library_id", uuid()}}).status, 200);
  // The three rows are pics, a and b. The songs folder is a row of the other library.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 3);
}

TEST_F(Directories, AFolderInsideOrAroundARecursiveWatchedFolderIsRefused) {
  const fs::path outer = folder("outer");
  fs::create_directories(outer / "edge" / "renamed folder");
  const fs::path flat = folder("flat");
  fs::create_directories(flat / "sub");
  // A name of 230 letters makes the path long, so the refusal quotes it through clip_for_echo; the
  // case below builds its expected text with the same function.
  const fs::path long_named = folder(std::string(230, 'l'));
  fs::create_directories(long_named / "inner");
  // A link outside the watched folder that leads into it. Compared by spelling alone, a path
  // through it would seem unrelated to outer.
  fs::create_directory_symlink(outer / "edge", media_ / "edge-link");
  ASSERT_EQ(add({{"path", outer.string()}}).status, 200);
  // Added without recursion, so the overlap rule treats it differently from the other two; the end
  // of the test relies on this.
  ASSERT_EQ(add({{"path", flat.string()}, {"recursive", false}}).status, 200);
  ASSERT_EQ(add({{"path", long_named.string()}}).status, 200);
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Other");
  server_.state().libraries.register_mounted(other);

  const std::string inside = "Folder is inside the watched folder: ";
  const std::string contains = "Folder contains the watched folder: ";
  struct Case {
    json body;
    std::string detail;
  };
  // Asking for a flat folder does not help inside a recursive one, nor does a link or another
  // library. The media folder contains all three watched folders, and the answer names outer, the
  // first one added.
  const Case cases[] = {
      {{{"path", (outer / "edge" / "renamed folder").string()}}, inside + outer.string()},
      {{{"path", (outer / "edge").string()}, {"recursive", false}}, inside + outer.string()},
      {{{"path", (media_ / "edge-link" / "renamed folder").string()}}, inside + outer.string()},
      {{{"path", (outer / "edge").string()}, {"library_id", other->uuid()}}, inside + outer.string()},
      {{{"path", (long_named / "inner").string()}}, inside + util::clip_for_echo(long_named.string())},
      {{{"path", media_.string()}}, contains + outer.string()},
      {{{"path", media_.string()}, {"library_id", other->uuid()}}, contains + outer.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = add(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // Still the three folders added at the start: the refused requests stored nothing in this
  // library, nor in the other one.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 3);
  EXPECT_EQ(other->pool().get()->execAndGet("SELECT COUNT(*) FROM watch_directories").getInt64(), 0);

  // A flat folder lists none of its subfolders' files: inside or around one, nothing is listed twice.
  EXPECT_EQ(add({{"path", (flat / "sub").string()}}).status, 200);
  // Accepted although the media folder contains outer, because without recursion it does not list
  // what outer lists.
  auto around = add({{"path", media_.string()}, {"recursive", false}});
  ASSERT_EQ(around.status, 200) << around.body;
  // Switched to recursive it would list them.
  auto refused = patch(around.json()["id"].get<std::int64_t>(), R"({"recursive":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["detail"], contains + outer.string());
  // The refused update must leave the stored switch off, not just answer with an error.
  EXPECT_EQ(library_count("SELECT recursive FROM watch_directories WHERE path = '" + media_.string() + "'"), 0);
}

TEST_F(Directories, PicturesReachedThroughALinkIntoAnotherWatchedFolderAreListedOnce) {
  start_watcher();
  start_queue();
  // The expected total is 4: two pictures here, one more in sub, and own.png in the second folder.
  const fs::path first = folder("first", 2);
  fs::create_directory(first / "sub");
  test::write_picture(first / "sub" / "deep.png", 8, 8, {90, 200, 30}, ".png");
  const fs::path second = folder("second");
  test::write_picture(second / "own.png", 8, 8, {200, 30, 90}, ".png");
  test::TempDir outside;
  test::write_picture(outside / "far.png", 8, 8, {30, 30, 200}, ".png");
  // The second folder reaches the first by two links, one to its top and one to its subfolder, and
  // so could list the same pictures again under other paths.
  fs::create_directory_symlink(first, second / "to-first");
  fs::create_directory_symlink(first / "sub", second / "to-first-sub");
  fs::create_directory_symlink(outside.path(), second / "to-outside");
  ASSERT_EQ(add({{"path", first.string()}}).status, 200);
  // The second folder is added second and gets id 2, the number used below to open its database.
  ASSERT_EQ(add({{"path", second.string()}}).status, 200);

  // Both scans must be finished before the count. Polling for a total of 4 could succeed too
  // early, before a duplicate had been listed.
  auto scans_done = [&] {
    return library_count(
               "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND status = 'completed'") == 2;
  };
  auto total = [&] { return server_.request("GET", "/api/images").json()["total"].get<int>(); };
  ASSERT_TRUE(test::eventually(scans_done));
  // Through the links into the first folder nothing is listed twice; the
  // picture behind the link to an unwatched folder lies outside the library.
  EXPECT_EQ(total(), 4);
  // Reads the second folder's own database. A single path shows that nothing was recorded through
  // any of the three links.
  auto paths = server_.state().libraries.primary()->directory_dbs().get_pool(2).get()->execAndGet(
      "SELECT group_concat(original_path, ' ') FROM (SELECT original_path FROM image_files ORDER BY original_path)");
  EXPECT_EQ(paths.getString(), (second / "own.png").string());
}

TEST_F(Directories, AFailedAdditionIsUndoneSoTheSameRequestCanBeSentAgain) {
  const fs::path pics = folder("pics");
  const fs::path databases = server_.data_dir() / "directories";
  // The queue cannot take the first scan: the row and the new database go again.
  library_exec("CREATE TRIGGER refuse_tasks BEFORE INSERT ON task_queue BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  auto failed = add({{"path", pics.string()}});
  EXPECT_EQ(failed.status, 500);
  // The text raised by the trigger comes back in the answer, which proves that the addition failed
  // at the queue and not earlier.
  EXPECT_EQ(failed.json()["detail"], "Database error: queue refused");
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 0);
  // This database was created by the failed request itself, so it is removed along with the row.
  EXPECT_FALSE(fs::exists(databases / "1.db"));
  library_exec("DROP TRIGGER refuse_tasks");

  // A foreign database in the way of the next id fails the schema; it is not ours to delete.
  SQLite::Database(databases / "2.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE images (x)");
  // The existing images table has just a column x, so the directory schema cannot be applied to
  // that file.
  failed = add({{"path", pics.string()}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 0);
  // The clean-up must tell a file that the request made from one that was already there, and leave
  // the latter alone.
  EXPECT_TRUE(fs::is_regular_file(databases / "2.db"));

  auto retried = add({{"path", pics.string()}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  // The two failed attempts used up ids 1 and 2, and the ids of undone rows are not given out
  // again. The retry therefore avoids the foreign 2.db.
  EXPECT_EQ(retried.json()["id"], 3);
  EXPECT_EQ(scan_tasks().size(), 1u);
}

TEST_F(Directories, TheListIsInNaturalOrderWithCountersAndAPathCheck) {
  // The order of adding fixes the ids used below: img10 is 1, img9 is 2, Img9 is 3 and img is 4.
  for (const std::string name : {"img10", "img9", "Img9", "img"})
    ASSERT_EQ(add({{"path", folder(name).string()}}).status, 200);
  // One tagged of three gives 33.3 percent, and two favorites of three give 66.7. Percentages are
  // rounded to one decimal.
  library_exec("UPDATE watch_directories SET image_count = 3, tagged_count = 1, favorited_count = 2 WHERE id = 1");
  // One tagged of eight is exactly 12.5 percent.
  library_exec("UPDATE watch_directories SET image_count = 8, tagged_count = 1 WHERE id = 2");
  // Five tagged with no images would mean dividing by zero; the percentage must be 0.0. With music
  // switched off, this folder is also missing from the music list below, which leaves three of
  // four.
  library_exec("UPDATE watch_directories SET image_count = 0, tagged_count = 5, show_music = 0 WHERE id = 3");
  library_exec("INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 'A', 'B')");
  library_exec("INSERT INTO music_tracks (path, directory_id, album_id, title, artist) VALUES ('/m/a.mp3', 4, 1, 't', 'a')");
  // The second track is not available, so music_count for this folder is 1 and not 2.
  library_exec("INSERT INTO music_tracks (path, directory_id, album_id, title, artist, is_available) "
               "VALUES ('/m/b.mp3', 4, 1, 't', 'a', 0)");
  // The folder is removed from disk but its row stays, so it is still listed, with path_exists
  // false.
  fs::remove(media_ / "img");

  auto directories = list()["directories"];
  std::vector<std::string> names;
  for (const auto& record : directories) names.push_back(record["name"]);
  // Numbers inside names compare by value, so 9 comes before 10. Plain byte order would put img10
  // before img9, and the capital Img9 ahead of them all.
  EXPECT_EQ(names, (std::vector<std::string>{"img", "img9", "Img9", "img10"}));

  // The full set of fields, in the sorted order in which nlohmann::json walks an object. A new
  // field has to be inserted at its alphabetical place.
  const std::vector<std::string> keys = {
      "auto_age_detect", "auto_tag",      "created_at",   "enabled",         "family_safe",
      "favorited_count", "favorited_pct", "id",           "image_count",     "lan_visible",
      "last_scanned_at", "library_id",    "metadata_format", "music_count",  "name",
      "path",            "path_exists",   "public_access", "recursive",      "show_images",
      "show_music",      "show_videos",   "tagged_count", "tagged_pct",      "uses_per_directory_db"};
  for (const auto& record : directories) {
    std::vector<std::string> seen;
    for (const auto& [key, value] : record.items()) seen.push_back(key);
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(record["library_id"], uuid());
    EXPECT_EQ(record["uses_per_directory_db"], true);
    EXPECT_EQ(record["path_exists"], record["name"] != "img") << record;
  }
  // Finds a record by its exact name, so img9 and Img9 stay distinct. Without a match it gives a
  // null value, and the comparisons below then fail.
  const auto by_name = [&](const std::string& name) {
    for (const auto& record : directories)
      if (record["name"] == name) return record;
    return json();
  };
  EXPECT_EQ(by_name("img10")["tagged_pct"], 33.3);
  EXPECT_EQ(by_name("img10")["favorited_pct"], 66.7);
  EXPECT_EQ(by_name("img9")["tagged_pct"], 12.5);
  EXPECT_EQ(by_name("Img9")["tagged_pct"], 0.0);
  EXPECT_EQ(by_name("img")["music_count"], 1);
  EXPECT_EQ(by_name("img")["last_scanned_at"], nullptr);

  // Media types, library choice and refusals of the query.
  EXPECT_EQ(list("?media_type=music")["directories"].size(), 3u);
  EXPECT_EQ(list("?media_type=image")["directories"].size(), 4u);
  EXPECT_EQ(list("?library_id=primary"), list());
  // An unknown query parameter is ignored, while an unknown media type or a repeated library_id is
  // refused.
  EXPECT_EQ(list("?library_id=" + uuid() + "&other=1"), list());
  EXPECT_EQ(server_.request("GET", "/api/directories?media_type=text").status, 400);
  EXPECT_EQ(server_.request("GET", "/api/directories?library_id=a&library_id=b").status, 400);
  auto unknown = server_.request("GET", "/api/directories?library_id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["detail"], "Library 'nope' not found or not mounted");
}

TEST_F(Directories, StoredRowsAreListedByTheirOwnRules) {
  // A row without a name is listed under the last part of its path, here Summer; for the root, the
  // slash itself serves as the name.
  library_exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '/media/photos/Summer', NULL)");
  library_exec("INSERT INTO watch_directories (id, path, name) VALUES (2, '/', NULL)");
  // SQLite stores text in a numeric column when it cannot be converted, so such a row can exist.
  // It must not make the whole list fail.
  library_exec("INSERT INTO watch_directories (id, path, name, enabled) VALUES (3, '/x', 'broken', 'yes')");
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Other");
  // The same id and the same shown name as a row in the primary library, so library_id is what
  // distinguishes the two records.
  other->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '/elsewhere', 'Summer')");
  server_.state().libraries.register_mounted(other);

  auto directories = list()["directories"];
  ASSERT_EQ(directories.size(), 3u);  // the row whose switch is not a number is left out
  EXPECT_EQ(directories[0]["name"], "/");
  EXPECT_EQ(directories[1]["name"], "Summer");
  EXPECT_EQ(directories[1]["library_id"], uuid());  // equal names keep the primary library first
  EXPECT_EQ(directories[2]["library_id"], other->uuid());
  EXPECT_EQ(list("?library_id=" + other->uuid())["directories"].size(), 1u);
}

TEST_F(Directories, OneDirectoryIsAnsweredWithItsStoredSettings) {
  const fs::path pics = folder("pics");
  ASSERT_EQ(add({{"path", pics.string()}, {"show_videos", false}}).status, 200);
  auto answer = server_.request("GET", "/api/directories/1");
  ASSERT_EQ(answer.status, 200);
  json record = answer.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Seventeen fields, fewer than in the list: the counters, the percentages, library_id and
  // uses_per_directory_db are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_age_detect", "auto_tag", "created_at", "enabled", "family_safe", "id",
                                            "lan_visible", "last_scanned_at", "metadata_format", "name", "path",
                                            "path_exists", "public_access", "recursive", "show_images", "show_music",
                                            "show_videos"}));
  EXPECT_EQ(record["show_videos"], false);
  EXPECT_EQ(record["path_exists"], true);
  EXPECT_EQ(record["metadata_format"], "auto");

  // A missing name is answered here as null, while the list would show a name taken from the path.
  library_exec("UPDATE watch_directories SET name = NULL");
  // fs::remove deletes a folder just when it is empty, which holds here because no pictures were
  // made in it.
  fs::remove(pics);
  record = server_.request("GET", "/api/directories/1?library_id=primary").json();
  EXPECT_EQ(record["name"], nullptr);
  EXPECT_EQ(record["path_exists"], false);

  struct Case {
    std::string target;
    int status;
  };
  // An unknown id is 404, but one that is not a number is 400. So is the one of twenty digits,
  // which does not fit into 64 bits. The library name is matched by case here too.
  for (const auto& [target, status] : {Case{"/api/directories/2", 404}, Case{"/api/directories/abc", 400},
                                       Case{"/api/directories/99999999999999999999", 400},
                                       Case{"/api/directories/1?library_id=Primary", 404}}) {
    EXPECT_EQ(server_.request("GET", target).status, status) << target;
  }
  EXPECT_EQ(server_.request("GET", "/api/directories/2").json()["detail"], "Directory not found");
}

TEST_F(Directories, HiddenDirectoriesDoNotExistForTheCallersTheyAreHiddenFrom) {
  // The order gives shared id 1, private id 2 and open id 3; the routes below use these numbers.
  for (const std::string name : {"shared", "private", "open"}) ASSERT_EQ(add({{"path", folder(name).string()}}).status, 200);
  // Two separate switches are turned off: lan_visible hides the folder from the local network, and
  // family_safe hides it at the end, when family mode is locked.
  library_exec("UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE name = 'private'");
  library_exec("UPDATE watch_directories SET public_access = 1 WHERE name = 'open'");
  // This account may write, so the refusals below come from the hidden folder and not from a
  // missing permission.
  const auto lan = token();

  auto names = [&](const json& answer) {
    std::vector<std::string> out;
    for (const auto& record : answer["directories"]) out.push_back(record["name"]);
    return out;
  };
  auto seen = server_.request("GET", "/api/directories", lan, {}, LAN_PEER);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(names(seen.json()),
            (std::vector<std::string>{"open", "shared"}));
  // A public account calling from a public address sees just the folder with public_access on.
  const auto outside = token("public");
  auto seen_outside = server_.request("GET", "/api/directories", outside, {}, "8.8.8.8");
  ASSERT_EQ(seen_outside.status, 200) << seen_outside.body;
  EXPECT_EQ(names(seen_outside.json()),
            (std::vector<std::string>{"open"}));

  // Every route on one directory answers as if the hidden one did not exist.
  struct Route {
    std::string method;
    std::string target;
    std::string body;
  };
  // Each route gets the same 404 and text as for an unknown id. A refusal such as 403 would reveal
  // that the folder exists.
  for (const auto& [method, target, body] :
       {Route{"GET", "/api/directories/2", ""}, Route{"PATCH", "/api/directories/2", R"({"auto_tag":false})"},
        Route{"POST", "/api/directories/2/scan", "{}"}, Route{"POST", "/api/directories/2/clean-deleted", ""}}) {
    SCOPED_TRACE(method + " " + target);
    auto answer = server_.request(method, target, lan, body, LAN_PEER);
    ASSERT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(answer.json()["detail"], "Directory not found");
    // The counter-check sends the same request to directory 1, keeping whatever follows the id,
    // such as /scan. It must succeed, or the 404 above would prove nothing about hiding.
    EXPECT_EQ(server_.request(method, "/api/directories/1" + target.substr(std::string("/api/directories/2").size()),
                              lan, body, LAN_PEER)
                  .status,
              200);
  }
  // The refused PATCH tried to switch auto_tag off; the stored value shows that it was stopped
  // before writing.
  EXPECT_EQ(library_count("SELECT auto_tag FROM watch_directories WHERE name = 'private'"), 1);

  // With family mode locked even this machine no longer sees it.
  server_.state().family_mode_locked = true;
  // This request comes without a peer or token, so it shows that the lock applies to the host
  // machine itself.
  EXPECT_EQ(names(list()), (std::vector<std::string>{"open", "shared"}));
  EXPECT_EQ(server_.request("GET", "/api/directories/2").status, 404);
}

// A folder added while family mode is locked is not family-safe: the lock
// hides it and its pictures until someone unlocks, and the answer says so. One
// added while unlocked keeps the table's default.
TEST_F(Directories, AFolderAddedUnderTheFamilyLockStaysHiddenUntilUnlocked) {
  start_watcher();
  start_queue();
  // Switches family mode on with a PIN but does not lock it yet, so the first folder is added in
  // the unlocked state.
  ASSERT_EQ(post("/api/settings/family-mode", {{"enabled", true}, {"pin", "1234"}}).status, 200);
  auto gallery = [&] { return server_.request("GET", "/api/images").json()["total"].get<int>(); };
  auto names = [&] {
    std::vector<std::string> out;
    // Kept in a named variable: looping straight over list()["directories"] would refer into a
    // temporary that is already destroyed.
    const json listed = list();
    for (const auto& record : listed["directories"]) out.push_back(record["name"]);
    return out;
  };
  struct Case {
    std::string name;
    bool locked;
  };
  int pictures = 0;
  // The unlocked case must come first, because nothing unlocks family mode between the two rounds.
  for (const auto& [name, locked] : {Case{"open", false}, Case{"locked", true}}) {
    SCOPED_TRACE(name);
    if (locked) {
      ASSERT_EQ(post("/api/settings/family-mode/lock", json::object()).status, 200);
    }
    const fs::path path = folder(name);
    // The second colour value depends on the lock, so the pictures of the two folders differ even
    // though their file names are the same.
    for (int i = 0; i < 2; ++i)
      test::write_picture(path / ("p" + std::to_string(i) + ".png"), 8, 8, {double(20 * i), locked ? 200.0 : 10.0, 160},
                          ".png");
    auto answer = add({{"path", path.string()}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto added = answer.json();
    EXPECT_EQ(added["message"], "Directory added, initial scan queued");
    // The field and the notice appear in the answer just when the folder was added under the lock.
    // The defaults passed to value() below stand for their absence in the unlocked case.
    EXPECT_EQ(added.contains("family_safe"), locked) << added;
    EXPECT_EQ(added.value("family_safe", true), !locked);
    EXPECT_EQ(added.value("notice", ""), locked ? std::string(routes::directories::HIDDEN_UNDER_FAMILY_LOCK) : "");
    EXPECT_EQ(library_count("SELECT family_safe FROM watch_directories WHERE name = '" + name + "'"), locked ? 0 : 1);
    pictures += 2;
    if (!locked) {
      // Waiting makes sense in the unlocked case alone: under the lock the new pictures are
      // hidden, so the total would not rise to 4.
      ASSERT_TRUE(test::eventually([&] { return gallery() == pictures; })) << gallery();
    }
  }
  // Locked: the folder and its pictures are not shown, to this machine either.
  EXPECT_EQ(names(), std::vector<std::string>{"open"});
  // The two pictures of the open folder; those of the locked one are not counted, whether or not
  // their scan has finished.
  EXPECT_EQ(gallery(), 2);

  // Unlocked: both are there, the one added under the lock as not family-safe.
  ASSERT_EQ(post("/api/settings/family-mode/unlock", {{"pin", "1234"}}).status, 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"locked", "open"}));
  const json unlocked = list();
  for (const auto& record : unlocked["directories"])
    EXPECT_EQ(record["family_safe"], record["name"] == "open") << record;
  // Polled because the scan of the folder added under the lock may still be running at this point.
  EXPECT_TRUE(test::eventually([&] { return gallery() == 4; })) << gallery();
  // Locked again, its pictures (all recorded now) stay hidden.
  ASSERT_EQ(post("/api/settings/family-mode/lock", json::object()).status, 200);
  EXPECT_EQ(gallery(), 2);
}

// A video's frame size and duration are read once its import is completed
// (the first scan's, and the watcher's for a video copied in later) and
// answered by the image list.
TEST_F(Directories, VideosAreListedWithTheirFrameSizeAndDuration) {
  start_watcher();
  start_queue();
  const fs::path clips = folder("clips");
  // Written before the folder is added, so the first scan finds it. Its frame is 48 by 32, the
  // size expected in the list.
  test::write_video(clips / "scanned.mp4", 0.6, 48, 32);
  ASSERT_EQ(add({{"path", clips.string()}}).status, 200);
  ASSERT_TRUE(test::eventually([&] { return watcher_->is_watching(uuid(), 1); }));

  // "filename width height duration>0" of each listed video.
  const auto videos = [&] {
    std::vector<std::string> out;
    const auto answer = server_.request("GET", "/api/images");
    // Another status puts the answer's body into the list, so a failed wait prints the server's
    // own message.
    if (answer.status != 200) return std::vector<std::string>{answer.body};
    const json items = answer.json()["images"];
    for (const auto& item : items)
      out.push_back(item["original_filename"].get<std::string>() + " " + item["width"].dump() + " " + item["height"].dump() +
                    " " + (item["duration"].is_number() && item["duration"].get<double>() > 0 ? "timed" : "untimed"));
    return out;
  };
  std::vector<std::string> seen;
  // A minute is allowed because the frame size and duration arrive after the file itself is
  // listed. The last list read is kept in seen for the failure message.
  ASSERT_TRUE(test::eventually_is(
      videos, [](const auto& listed) { return listed == std::vector<std::string>{"scanned.mp4 48 32 timed"}; }, 60s,
      &seen))
      << ::testing::PrintToString(seen);
  // Once the first scan's work is done, a video the watcher brings.
  test::TempDir elsewhere;
  // Made outside the watched folder and copied in when complete, so the watcher does not meet a
  // video that is still being encoded.
  test::write_video(elsewhere / "copied.mkv", 1.2, 64, 48);
  fs::copy_file(elsewhere / "copied.mkv", clips / "copied.mkv");
  EXPECT_TRUE(test::eventually_is(videos,
                                  [](const auto& listed) {
                                    // The order of the gallery does not matter here, so a sorted
                                    // copy is compared.
                                    auto sorted = listed;
                                    std::sort(sorted.begin(), sorted.end());
                                    return sorted == std::vector<std::string>{"copied.mkv 64 48 timed",
                                                                              "scanned.mp4 48 32 timed"};
                                  },
                                  60s, &seen))
      << ::testing::PrintToString(seen);
}

TEST_F(Directories, AnUpdateWritesWhatWasSentAndStartsItsFollowUpWork) {
  start_watcher();
  const fs::path pics = folder("pics");
  ASSERT_EQ(add({{"path", pics.string()}}).status, 200);
  // Removes the scan queued by the addition. No queue runs in this test, so each later task in the
  // table comes from an update.
  library_exec("DELETE FROM task_queue");

  // The switch was already on, yet sending it as true still queues a scan.
  auto answer = patch(1, R"({"show_images":true})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"id":1,"updated":true})");
  EXPECT_EQ(patch(1, R"({"show_images":true})").status, 200);  // the scan is already waiting
  auto tasks = scan_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, json({{"directory_id", 1},
                                  {"directory_path", pics.string()},
                                  {"fast_import", true},
                                  {"library_id", uuid()},
                                  {"recursive", true}}));
  EXPECT_EQ(tasks[0].second, 300);

  library_exec("DELETE FROM task_queue");
  // The payload carries the new recursive value, so the update has to be stored before the scan is
  // queued.
  ASSERT_EQ(patch(1, R"({"recursive":false,"show_videos":true,"show_images":false,"show_music":false})").status, 200);
  EXPECT_EQ(scan_tasks().at(0).first["recursive"], false);
  // Of the three media switches just show_videos is left on, so the sum is 1.
  EXPECT_EQ(library_count("SELECT show_images + show_music + show_videos FROM watch_directories"), 1);

  // Music switched off is withdrawn at once.
  library_exec("INSERT INTO music_albums (id, album_key, title, artist) VALUES (1, 'k', 'A', 'B')");
  library_exec("INSERT INTO music_tracks (path, directory_id, album_id, title, artist) VALUES ('/m/a.mp3', 1, 1, 't', 'a')");
  // Set directly in the table, since switching music on by a request would also queue a scan.
  library_exec("UPDATE watch_directories SET show_music = 1");
  ASSERT_EQ(patch(1, R"({"show_music":false})").status, 200);
  // The track keeps its row and is merely marked as not available.
  EXPECT_EQ(library_count("SELECT is_available FROM music_tracks"), 0);

  // Names, the array form, and switches that change the watch.
  ASSERT_EQ(patch(1, R"({"name":" Trip "})").status, 200);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE name = ' Trip '"), 1);
  // In the array form the position decides the field: the first is the name, the sixth
  // public_access and the eleventh lan_visible. A null leaves its field unchanged.
  ASSERT_EQ(patch(1, R"(["Renamed",null,null,null,null,true,null,null,null,null,false])").status, 200);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE name = 'Renamed' AND public_access = 1 "
                          "AND lan_visible = 0"),
            1);
  ASSERT_TRUE(test::eventually([&] { return watcher_->is_watching(uuid(), 1); }));
  ASSERT_EQ(patch(1, R"({"enabled":false})").status, 200);
  // Checked without waiting: the watch has to be gone by the time the answer arrives, and back
  // again after the next update.
  EXPECT_FALSE(watcher_->is_watching(uuid(), 1));
  ASSERT_EQ(patch(1, R"({"enabled":true})").status, 200);
  EXPECT_TRUE(watcher_->is_watching(uuid(), 1));

  // Refusals; an unknown directory still has the watches resynchronised.
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Unknown fields are ignored and a null counts as not sent, so the second body has nothing to
  // update. An array must have all eleven elements, and a text is not accepted as a boolean.
  const Case cases[] = {
      {"{}", 400, R"({"detail":"No fields to update"})"},
      {R"({"other":1,"name":null})", 400, R"({"detail":"No fields to update"})"},
      {R"(["a",null,null])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct DirectoryUpdate "
       "with 11 elements"},
      {R"({"enabled":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: enabled: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    auto refused = patch(1, c.body);
    EXPECT_EQ(refused.status, c.status) << c.body;
    EXPECT_EQ(refused.body, c.text);
  }
  // The capture starts after the earlier updates, so the line looked for below belongs to the
  // request for the unknown directory.
  test::LogCapture logs;
  auto missing = patch(5, R"({"enabled":false})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Directory not found");
  EXPECT_TRUE(logs.contains("[Watcher] refresh: watches synced"));
  EXPECT_EQ(patch(1, R"({"name":"x"})", "?library_id=nope").status, 404);
}

TEST_F(Directories, ANameMustHoldSomethingAndFitOnTheCard) {
  const fs::path pics = folder("pics");
  ASSERT_EQ(add({{"path", pics.string()}, {"name", "Pictures"}}).status, 200);
  // Each accented letter takes two bytes in UTF-8, so this name has 255 characters but 510 bytes.
  // The limit must therefore count characters.
  std::string accents_255;
  for (int i = 0; i < 255; ++i) accents_255 += "\u00e9";
  const std::string empty = "Name must not be empty";
  const std::string too_long = "Name is too long (at most 255 characters)";
  struct Case {
    std::string name;
    std::string detail;
  };
  // Names made of blanks are refused, including Unicode spaces that a plain ASCII check would
  // miss. Both long names have 256 characters, one above the limit.
  const Case cases[] = {
      {"", empty},
      {" \t\n", empty},
      {"\u3000\u00a0", empty},  // ideographic and no-break spaces
      {accents_255 + "e", too_long},
      {std::string(256, 'a'), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = patch(1, json({{"name", c.name}}).dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["detail"], c.detail);
    // The same rule must hold when adding. The folder exists and is free to be added, so the name
    // is the sole reason for the refusal.
    auto refused_addition = add({{"path", folder("other").string()}, {"name", c.name}});
    EXPECT_EQ(refused_addition.status, 400);
    EXPECT_EQ(refused_addition.json()["detail"], c.detail);
  }
  // The old name is still stored, and the next check shows that no refused addition left a row.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories WHERE name = 'Pictures'"), 1);
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM watch_directories"), 1);

  // 255 characters of two bytes each fit.
  ASSERT_EQ(patch(1, json({{"name", accents_255}}).dump()).status, 200);
  EXPECT_EQ(server_.request("GET", "/api/directories/1").json()["name"], accents_255);
}

TEST_F(Directories, AScanIsQueuedOnRequest) {
  const fs::path pics = folder("pics");
  ASSERT_EQ(add({{"path", pics.string()}}).status, 200);
  auto scan = [&](const std::string& body, test::Headers headers) {
    // A scan still waiting from the previous case would keep the next one from being queued, so
    // the table is emptied first.
    library_exec("DELETE FROM task_queue");
    auto answer = server_.request("POST", "/api/directories/1/scan", std::move(headers), body);
    return std::make_pair(answer, scan_tasks());
  };
  struct Case {
    std::string body;
    test::Headers headers;
    bool clean_deleted;
  };
  // A request with neither body nor content type is accepted and means the same as an empty
  // object: clean_deleted is off.
  for (const auto& c : {Case{"", {}, false}, Case{"{}", JSON_TYPE, false},
                        Case{R"({"clean_deleted":false})", JSON_TYPE, false},
                        Case{R"({"clean_deleted":true})", JSON_TYPE, true}}) {
    SCOPED_TRACE(c.body);
    auto [answer, tasks] = scan(c.body, c.headers);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["message"], "Scan queued");
    EXPECT_TRUE(answer.json()["task_id"].is_number_integer());
    ASSERT_EQ(tasks.size(), 1u);
    // A requested scan carries clean_deleted in its payload even when it is false, unlike the scan
    // queued by an addition.
    EXPECT_EQ(tasks[0].first, json({{"clean_deleted", c.clean_deleted},
                                    {"directory_id", 1},
                                    {"directory_path", pics.string()},
                                    {"fast_import", true},
                                    {"library_id", uuid()},
                                    {"recursive", true}}));
    EXPECT_EQ(tasks[0].second, 300);
  }
  // A scan already waiting is not queued twice.
  auto again = server_.request("POST", "/api/directories/1/scan");
  // The request still succeeds, and the null task_id tells the caller that no new task was made.
  EXPECT_EQ(again.body, R"({"message":"Scan queued","task_id":null})");
  EXPECT_EQ(scan_tasks().size(), 1u);

  struct Refusal {
    std::string target;
    std::string body;
    test::Headers headers;
    int status;
  };
  // The first case differs from the accepted one above by its header alone: once JSON is
  // announced, an empty body is a parse error.
  for (const auto& r : {Refusal{"/api/directories/1/scan", "", JSON_TYPE, 400},
                        Refusal{"/api/directories/1/scan", R"({"clean_deleted":"yes"})", JSON_TYPE, 422},
                        Refusal{"/api/directories/1/scan", "{}", {{"Content-Type", "text/plain"}}, 415},
                        Refusal{"/api/directories/9/scan", "", {}, 404},
                        Refusal{"/api/directories/1/scan?library_id=nope", "", {}, 404}}) {
    EXPECT_EQ(server_.request("POST", r.target, r.headers, r.body).status, r.status) << r.target << " " << r.body;
  }
  // Clears the waiting scan, so that the empty table at the end shows that the refused request
  // queued nothing.
  library_exec("DELETE FROM task_queue");
  fs::remove(pics);
  auto gone = server_.request("POST", "/api/directories/1/scan");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.json()["detail"], "Directory path does not exist on disk: " + pics.string());
  EXPECT_TRUE(scan_tasks().empty());
}

TEST_F(Directories, CleanDeletedForgetsMissingFilesButNotOfflineOnes) {
  start_queue();
  const fs::path pics = folder("pics", 3);
  ASSERT_EQ(add({{"path", pics.string()}}).status, 200);
  // Gives the number of files and how many are offline, as in 3/0. The comparison yields 0 or 1
  // per row, so SUM counts the matches.
  auto files = [&] {
    return server_.state().libraries.primary()->directory_dbs().get_pool(1).get()->execAndGet(
        "SELECT COUNT(*) || '/' || SUM(file_status = 'drive_offline') FROM image_files").getString();
  };
  ASSERT_TRUE(test::eventually([&] { return files() == "3/0"; })) << files();
  // Waits for the first scan and then stops the queue, so from here on the counts change through
  // the clean-deleted requests alone. The flag is cleared to keep the destructor from stopping it
  // again.
  tq::stop_task_queue(server_.state());
  queue_running_ = false;

  auto clean = [&] { return server_.request("POST", "/api/directories/1/clean-deleted"); };
  EXPECT_EQ(clean().body, R"({"directory_id":1,"message":"Removed 0 records for missing files","removed":0})");
  // One file is missing while its folder is still there, so its record is really removed.
  fs::remove(pics / "p0.png");
  EXPECT_EQ(clean().json()["removed"], 1);
  EXPECT_EQ(files(), "2/0");

  // The whole folder gone (an unplugged drive): nothing is forgotten, the
  // files are marked offline until they come back.
  fs::rename(pics, media_ / "away");
  // With the folder renamed all files seem missing, yet removed must be 0: both remaining records
  // are kept and counted as offline, 2/2.
  auto offline = clean();
  EXPECT_EQ(offline.json()["removed"], 0);
  EXPECT_EQ(files(), "2/2");
  fs::rename(media_ / "away", pics);
  // Nothing is removed once the folder is back, and the same request takes the offline mark off
  // both files.
  EXPECT_EQ(clean().json()["removed"], 0);
  EXPECT_EQ(files(), "2/0");

  EXPECT_EQ(server_.request("POST", "/api/directories/4/clean-deleted").json()["detail"], "Directory not found");
}

}  // namespace
