// Parent folders and duplicate registrations over HTTP: adding a parent's
// subfolders in one step (order, skips by any spelling, reserved and failing
// children, the poller picking up later subfolders and announcing them),
// listing and dropping parents (with what a restricted caller may see), and
// removing a folder registered in two libraries or twice in one, against the
// real server, watcher and databases.
#include "services/directory_watcher/watcher.h"
#include "shell/shell.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Drives the parent-folder and dedup routes of a running test server and checks each answer
// against the database rows, the files on disk, the watcher and the log. The fixture starts a
// directory watcher with short timings on its own io_context threads, and the tests build folder
// trees under one temporary media folder. A typical case posts JSON through the request helpers,
// then reads the primary library's tables with SQL and asks the watcher what it polls. Directory
// ids are taken to run 1, 2, 3 in the order of registration, which several cases rely on when they
// plant or look for a database file.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
const std::string LAN_PEER = "192.168.1.5";

// Owns everything a case needs: the server, a media folder, the scope of allowed files and a
// running watcher. Each test gets a fresh fixture, so its ids and row counts start from nothing.
class ParentDirectories : public ::testing::Test {
 protected:
  // The scope is set before any request is made, so the registrations of a case are recorded in
  // it. The watcher comes last because it is handed the executor that the two threads already
  // serve.
  ParentDirectories() {
    server_.state().asset_scope.set(scope_);
    // Each thread blocks in run() for the whole test; without guard_ run() could return at once,
    // since no work is queued yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    services::directory_watcher::WatcherTimings timings;
    timings.import_delay = 100ms;
    // Short intervals let a case see several poller passes within a second. The tests still wait
    // for a result instead of counting passes.
    timings.parent_poll_interval = 200ms;
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor(), timings);
  }

  // The order matters. The watcher shuts down while the io threads can still run its handlers,
  // then the guard and stop() make run() return so that the joins end. A std::thread destroyed
  // while still joinable would terminate the process, so the joins cannot be left to the members'
  // destructors.
  ~ParentDirectories() override {
    watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    server_.state().blocking_pool->join();
  }

  // A folder under the media folder with these subfolders.
  fs::path parent(const std::string& name, const std::vector<std::string>& children) {
    const fs::path path = media_ / name;
    fs::create_directories(path);
    for (const auto& child : children) fs::create_directories(path / child);
    return path;
  }

  // Defaults to JSON sent from the loopback address, which is how the host machine appears. A case
  // that plays a network client has to pass both its headers and a peer address.
  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& body,
                          test::Headers headers = JSON_TYPE, const std::string& peer = "127.0.0.1") {
    return server_.request(method, target, std::move(headers), body, peer);
  }
  test::HttpResponse add_parent(const json& body) { return call("POST", "/api/directories/add-parent", body.dump()); }
  test::HttpResponse drop_parent(const json& body, test::Headers headers = JSON_TYPE,
                                 const std::string& peer = "127.0.0.1") {
    return call("DELETE", "/api/directories/parents", body.dump(), std::move(headers), peer);
  }

  // Reads the first column of the first row as an integer, so it serves for an id or a stored
  // number as well as for COUNT(*). SQLite converts text by its leading digits: '3' gives 3, and
  // '1,2' gives 1.
  std::int64_t count(const std::string& sql) {
    return server_.state().libraries.primary()->pool().get()->execAndGet(sql).getInt64();
  }
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }

  // Makes the headers of a signed-in local-network user who may write. The user row is inserted
  // with OR IGNORE because one test calls this several times, and the claims repeat the row's id,
  // name and access level. They expire an hour from now.
  test::Headers lan_token() {
    library_exec(
        "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES "
        "(7, 'lan', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        7, "lan", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  // Looks up the exact path text among the parents the poller holds. The mutex is needed because
  // the watcher uses the same map from other threads.
  bool polled(const std::string& path) {
    std::lock_guard lock(watcher_->parent_dirs->mutex);
    return watcher_->parent_dirs->entries.count(path) > 0;
  }

  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  // Members are destroyed in reverse, so the watcher goes first and the server, whose state it was
  // given, goes last. The initialisers depend on the order too: media_ needs media_dir_, and
  // guard_ needs io_.
  test::TestServer server_;
  test::TempDir media_dir_;
  // Canonical, because the answers and rows hold canonical paths. With a temporary folder reached
  // through a symlink, the string comparisons below would otherwise fail.
  fs::path media_ = fs::canonical(media_dir_.path());
  std::shared_ptr<shell::AssetScope> scope_ = std::make_shared<shell::AssetScope>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
};

// Follows one parent through a first add, a repeated add and a subfolder that appears later.
TEST_F(ParentDirectories, EverySubfolderIsAddedInByteOrderOnceAndLaterOnesArePolledIn) {
  const fs::path root = parent("parent", {"b", "A", ".cache"});
  // A plain file beside the subfolders must not count as a child: the answer below says 3 added,
  // not 4.
  std::ofstream(root / "notes.txt") << "not a folder";

  // The trailing slash is deliberate. The rows and the poller must hold the path without it, as
  // the checks on root.string() show.
  auto answer = add_parent({{"path", root.string() + "/"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json body = answer.json();
  EXPECT_EQ(body["message"], "Added 3 directories, skipped 0 existing");
  EXPECT_EQ(body["skipped"], json::array());
  ASSERT_EQ(body["added"].size(), 3u);
  // Byte order, not alphabetical order without case: '.' is 0x2E, 'A' is 0x41 and 'b' is 0x62.
  const std::vector<std::string> order = {".cache", "A", "b"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(body["added"][i]["name"], order[i]);
    EXPECT_EQ(body["added"][i]["path"], (root / order[i]).string());
    const auto id = body["added"][i]["id"].get<std::int64_t>();
    EXPECT_TRUE(watcher_->is_watching(uuid(), id));
    // Stored under the canonical parent, visible as any folder added by hand.
    EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE enabled = 1 AND parent_path = '" + root.string() +
                    "' AND family_safe = 1 AND lan_visible = 1 AND public_access = 0 AND id = " + std::to_string(id)),
              1);
    // Exactly one scan is queued for each child, tied to it by the directory_id in the payload.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND priority = 300 AND "
                    "json_extract(payload, '$.fast_import') = 1 AND json_extract(payload, '$.directory_id') = " +
                    std::to_string(id)),
              1);
  }
  EXPECT_TRUE(polled(root.string()));

  // The same parent without the slash finds the same children, so all three are skipped, listed in
  // the same order as they were added.
  auto again = add_parent({{"path", root.string()}});
  ASSERT_EQ(again.status, 200) << again.body;
  const json all_three = {(root / ".cache").string(), (root / "A").string(), (root / "b").string()};
  EXPECT_EQ(again.json(), (json{{"added", json::array()},
                                {"message", "Added 0 directories, skipped 3 existing"},
                                {"skipped", all_three}}));
  // Still three scans after two requests: a skipped child does not queue another one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory'"), 3);

  // The stream is opened before the folder is made. The other way round, the poller could announce
  // the folder before anyone listened and the event would be missed.
  auto stream = test::open_event_stream(server_);
  fs::create_directory(root / "new");
  const json event = test::next_event(stream, "directory_added");
  EXPECT_EQ(event["name"], "new");
  EXPECT_EQ(event["path"], (root / "new").string());
  // The announced id is that of the stored row, so a client can use it straight away.
  EXPECT_EQ(event["id"].get<std::int64_t>(),
            count("SELECT id FROM watch_directories WHERE path = '" + (root / "new").string() + "'"));
}

// Children are compared by the folder they lead to, not by their own names, so two links to x make
// one registration.
TEST_F(ParentDirectories, TwoLinksToOneFolderAddItOnceAndReservedOrDanglingEntriesAreNoChildren) {
  const fs::path elsewhere = parent("elsewhere", {"x"});
  const fs::path root = parent("links", {});
  fs::create_directory_symlink(elsewhere / "x", root / "one");
  fs::create_directory_symlink(elsewhere / "x", root / "two");
  // This link's target does not exist, so there is no folder to register. It must be left out
  // without failing the whole request.
  fs::create_directory_symlink(media_ / "gone", root / "dead");
  // A link into the server's data folder has to be recognised by its target, since its own path
  // lies in an ordinary place.
  fs::create_directory_symlink(server_.data_dir(), root / "program-data");

  auto answer = add_parent({{"path", root.string()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json body = answer.json();
  ASSERT_EQ(body["added"].size(), 1u) << body;
  // The links are taken in name order, so 'one' wins over 'two'. The name comes from the link
  // while the stored path is the target's.
  EXPECT_EQ(body["added"][0]["name"], "one");
  EXPECT_EQ(body["added"][0]["path"], (elsewhere / "x").string());
  // Only 'two' is reported as skipped, and by its target's path. The dangling and reserved links
  // show up neither here nor among the added.
  EXPECT_EQ(body["skipped"], json::array({(elsewhere / "x").string()}));
  EXPECT_EQ(body["message"], "Added 1 directories, skipped 1 existing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories"), 1);
}

// Shows that a failure part way through keeps the finished children, rolls back the failing one
// and leaves the request repeatable.
TEST_F(ParentDirectories, AFailingChildIsUndoneWhileTheOnesBeforeItWorkAndARetrySkipsThem) {
  const fs::path root = parent("parent", {"a", "b", "c"});
  // Directory 2 (the second child) finds a database whose tables are not a directory's.
  const fs::path dbs = server_.state().libraries.primary()->directory_dbs().base_dir();
  fs::create_directories(dbs);
  // The planted file already has an images table with a single column x, so setting up the second
  // child's database fails. The Database object is a temporary and closes at the end of the
  // statement, before the server opens the file.
  SQLite::Database((dbs / "2.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
      .exec("CREATE TABLE images (x)");

  auto failed = add_parent({{"path", root.string()}});
  EXPECT_EQ(failed.status, 500) << failed.body;
  // One row is left out of three children: 'a' was finished, the row of 'b' was taken back, and
  // 'c' has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE path = '" + (root / "a").string() + "'"), 1);
  EXPECT_TRUE(watcher_->is_watching(uuid(), 1));
  // The scope must agree with the rows: files under 'a' may be served, while the undone 'b' leaves
  // no permission behind.
  EXPECT_TRUE(scope_->is_allowed(root / "a" / "p.png"));
  EXPECT_FALSE(scope_->is_allowed(root / "b" / "p.png"));

  // With the planted file gone, the retry can set up databases for 'b' and 'c', and it skips 'a'
  // as already registered.
  fs::remove(dbs / "2.db");
  auto retried = add_parent({{"path", root.string()}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["message"], "Added 2 directories, skipped 1 existing");
  EXPECT_EQ(retried.json()["skipped"], json::array({(root / "a").string()}));
}

// Sends one bad request per table row and checks the status and the wording. Some rows break two
// rules at once, which fixes the order of the checks as well.
TEST_F(ParentDirectories, BadRequestsAreRefusedWithTheirOwnAnswers) {
  const fs::path files_only = media_ / "files-only";
  fs::create_directories(files_only);
  std::ofstream(files_only / "f.txt") << "x";
  const fs::path with_child = parent("with-child", {"c"});
  const std::string missing = (media_ / "missing").string();
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    test::Headers headers;
    int status;
    std::string detail;  // the JSON detail, or the start of a plain-text answer
  };
  // The first row names a missing path yet expects the media type message, so the flags are
  // checked before the path. The files-only row also names an unknown library and expects the
  // message about subfolders, so the children are looked for before the library.
  const Case cases[] = {
      {"no media type", "POST", "/api/directories/add-parent",
       json{{"path", missing}, {"show_images", false}, {"show_videos", false}, {"show_music", false}}.dump(),
       JSON_TYPE, 400, "Select at least one media type for this directory"},
      {"missing path", "POST", "/api/directories/add-parent", json{{"path", missing}}.dump(), JSON_TYPE, 400,
       "Path does not exist: " + missing},
      {"a file", "POST", "/api/directories/add-parent", json{{"path", (files_only / "f.txt").string()}}.dump(),
       JSON_TYPE, 400, "Path is not a directory"},
      {"files only, unknown library", "POST", "/api/directories/add-parent",
       json{{"path", files_only.string()}, {"library_id", "nope"}}.dump(), JSON_TYPE, 400,
       "No subdirectories found in the selected folder"},
      {"unknown library", "POST", "/api/directories/add-parent",
       json{{"path", with_child.string()}, {"library_id", "nope"}}.dump(), JSON_TYPE, 404,
       "Library 'nope' not found or not mounted"},
      {"the root", "POST", "/api/directories/add-parent", R"({"path":"/"})", JSON_TYPE, 400,
       "Cannot use a system folder: /"},
      {"the data folder", "POST", "/api/directories/add-parent",
       json{{"path", fs::canonical(server_.data_dir()).string()}}.dump(), JSON_TYPE, 400,
       "Cannot use the program's data folder: " + fs::canonical(server_.data_dir()).string()},
      {"repeated key", "POST", "/api/directories/add-parent",
       R"({"path":")" + with_child.string() + R"(","path":"/"})", JSON_TYPE, 422, "Failed to deserialize"},
      {"drop without JSON type", "DELETE", "/api/directories/parents", R"({"path":"/x"})", {}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"drop invalid JSON", "DELETE", "/api/directories/parents", "{", JSON_TYPE, 400,
       "Failed to parse the request body as JSON: "},
      {"drop remove_children text", "DELETE", "/api/directories/parents",
       R"({"path":"/x","remove_children":"yes"})", JSON_TYPE, 422, "Failed to deserialize"},
      {"drop unknown library", "DELETE", "/api/directories/parents", R"({"path":"/x","library_id":"nope"})",
       JSON_TYPE, 404, "Library 'nope' not found or not mounted"},
      {"list twice", "GET", "/api/directories/parents?library_id=a&library_id=b", "", {}, 400,
       "Failed to deserialize query string: "},
      {"list unknown library", "GET", "/api/directories/parents?library_id=nope", "", {}, 404,
       "Library 'nope' not found or not mounted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Parsing without exceptions yields a discarded value for plain text, which is not an object.
    // Such an answer is compared by its start only, because the parser's own explanation follows
    // the fixed part.
    const auto body = json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("detail"))
      EXPECT_EQ(body["detail"], c.detail);
    else
      EXPECT_TRUE(answer.body.starts_with(c.detail)) << answer.body;
  }
  // Checked once after the loop: none of the refused requests may have left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories"), 0);
}

// Walks through listing and dropping as the host and as a local-network user. The first parent has
// four children and the second has one, so the two are told apart by their counts.
TEST_F(ParentDirectories, ParentsAreListedAndDroppedKeepingTheirChildrenAsARestrictedCallerMaySee) {
  const fs::path root = parent("parent", {"a", "b", "c", "d"});
  ASSERT_EQ(add_parent({{"path", root.string()}}).status, 200);
  const fs::path hidden = parent("hidden", {"h"});
  ASSERT_EQ(add_parent({{"path", hidden.string()}, {"recursive", false}}).status, 200);
  const json expected = {{"auto_age_detect", false}, {"auto_tag", true},         {"child_count", 4},
                         {"library_id", uuid()},      {"library_name", "Local Library"}, {"path", root.string()},
                         {"recursive", true}};
  // The entry is at index 1 although this parent was added first: 'hidden' sorts before 'parent'.
  // The query says 'primary', while the answer names the library by its uuid.
  EXPECT_EQ(call("GET", "/api/directories/parents?library_id=primary", "").json()["parents"][1], expected);

  // A local-network caller sees two children of the first parent, and nothing of the second.
  library_exec("UPDATE watch_directories SET lan_visible = 0");
  // Two of the first parent's four children become visible again, so the restricted count must be
  // 2. The second parent keeps no visible child and must vanish from the list instead of appearing
  // with 0.
  library_exec("UPDATE watch_directories SET lan_visible = 1 WHERE path IN ('" + (root / "a").string() + "', '" +
               (root / "b").string() + "')");
  const auto lan = call("GET", "/api/directories/parents", "", lan_token(), LAN_PEER);
  ASSERT_EQ(lan.status, 200) << lan.body;
  ASSERT_EQ(lan.json()["parents"].size(), 1u) << lan.body;
  EXPECT_EQ(lan.json()["parents"][0]["child_count"], 2);
  // Stopping a parent's watch is the host machine's, whatever the caller sees.
  for (const json& body : {json{{"path", root.string()}}, json{{"path", root.string()}, {"remove_children", true}}}) {
    const auto refused = drop_parent(body, lan_token(), LAN_PEER);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json()["error"], "This endpoint is only accessible from localhost");
  }
  // The refusals must come before any change: four children still name their parent and the poller
  // still holds it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE parent_path = '" + root.string() + "'"), 4);
  EXPECT_TRUE(polled(root.string()));

  // Dropping compares the path as it was sent, unlike adding, which accepts a trailing slash. No
  // row matches, so the answer is a success with 0 cleared and the parent stays watched.
  const auto slash = drop_parent({{"path", root.string() + "/"}});
  ASSERT_EQ(slash.status, 200) << slash.body;
  EXPECT_EQ(slash.json()["cleared"], 0);
  EXPECT_TRUE(polled(root.string()));

  // Here 'cleared' counts the children that lost their parent_path but stay registered, and
  // 'removed' counts deleted ones. Four and zero mean that only the link to the parent is gone.
  const auto dropped = drop_parent({{"path", root.string()}});
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_EQ(dropped.json(), (json{{"cleared", 4},
                                  {"message", "Stopped watching parent directory (4 directories kept)"},
                                  {"removed", 0}}));
  EXPECT_FALSE(polled(root.string()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE parent_path IS NULL"), 4);
  // Four kept children and the one under 'hidden' make five.
  EXPECT_EQ(server_.request("GET", "/api/directories").json()["directories"].size(), 5u);

  // A pass of the poller adds the still-registered parent's new subfolder, never the dropped one's.
  fs::create_directory(root / "late");
  fs::create_directory(hidden / "new");
  // This parent was added with recursive set to false, yet its direct subfolders are still picked
  // up.
  ASSERT_TRUE(test::eventually([&] {
    return count("SELECT COUNT(*) FROM watch_directories WHERE path = '" + (hidden / "new").string() + "'") == 1;
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE path = '" + (root / "late").string() + "'"), 0);
  EXPECT_EQ(call("GET", "/api/directories/parents", "").json()["parents"].size(), 1u);
}

// Covers both kinds of duplicate in one request: the same folder in two libraries, and the same
// path twice in one library.
TEST_F(ParentDirectories, AFolderRegisteredTwiceKeepsOnlyItsFirstRegistration) {
  const fs::path same = parent("same", {});
  const auto primary = call("POST", "/api/directories", json{{"path", same.string()}}.dump());
  ASSERT_EQ(primary.status, 200) << primary.body;
  const json library = {{"path", (media_ / "second").string()}, {"name", "Second"}, {"create_new", true}};
  const auto mounted = call("POST", "/api/libraries", library.dump());
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  const std::string second_uuid = mounted.json()["uuid"];
  const auto second = server_.state().libraries.get_library(second_uuid);
  ASSERT_TRUE(second);
  {
    // The block hands the connection back to the pool before the dedup request needs the library.
    auto connection = second->pool().get();
    // An older table without the unique path, holding the same folder twice besides the primary's folder.
    connection->exec(
        "ALTER TABLE watch_directories RENAME TO legacy_dirs; "
        "CREATE TABLE watch_directories AS SELECT * FROM legacy_dirs; DROP TABLE legacy_dirs");
    // Row 3 repeats the folder of the primary library. Rows 4 and 9 repeat each other, and their
    // path need not exist on disk.
    connection->exec("INSERT INTO watch_directories (id, path, name, enabled) VALUES (3, '" + same.string() +
                     "', 'same', 1), (4, '/nowhere/dup', 'dup', 1), (9, '/nowhere/dup', 'dup', 1)");
  }
  fs::create_directories(second->directory_dbs().base_dir());
  // Stands for the directory database of row 9, to show that removing a duplicate also deletes its
  // file.
  std::ofstream(second->directory_dbs().base_dir() / "9.db") << "";

  test::LogCapture logs;
  const auto answer = call("POST", "/api/directories/dedup", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The two are row 3, which gives way to the primary library, and row 9, which gives way to row
  // 4.
  EXPECT_EQ(answer.json(), (json{{"message", "Removed 2 duplicate directories"}, {"removed", 2}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_directories WHERE path = '" + same.string() + "'"), 1);
  EXPECT_TRUE(logs.contains("[Dedup] Removed cross-library duplicate: " + same.string() + " (id 3 from lib " +
                            second_uuid + ")"));
  EXPECT_EQ(second->pool().get()->execAndGet("SELECT group_concat(id) FROM watch_directories").getString(), "4");
  EXPECT_FALSE(fs::exists(second->directory_dbs().base_dir() / "9.db"));

  // A second run finds nothing, so the first one left no duplicate behind.
  EXPECT_EQ(call("POST", "/api/directories/dedup", "").json(),
            (json{{"message", "Removed 0 duplicate directories"}, {"removed", 0}}));
}

// Tags live in the library's database while images live in one database per directory, so deleting
// directories has to correct the shared counts as well.
TEST_F(ParentDirectories, AParentRemovedWithItsChildrenTakesTheirDatabasesAndTagCountsAlong) {
  const fs::path root = parent("parent", {"a", "b"});
  const fs::path other = parent("other", {"c"});
  ASSERT_EQ(add_parent({{"path", root.string()}}).status, 200);
  ASSERT_EQ(add_parent({{"path", other.string()}}).status, 200);
  auto& dbs = server_.state().libraries.primary()->directory_dbs();
  // The count of 3 matches the loop below, which puts one tagged image into each of the three
  // directories.
  library_exec("INSERT INTO tags (id, name, post_count) VALUES (1, 'sky', 3)");
  // Ids 1 and 2 are the children of the first parent and 3 is the child of the other.
  for (const std::int64_t id : {1, 2, 3}) {
    auto connection = dbs.get_pool(id).get();
    connection->exec("INSERT INTO images (filename, file_hash) VALUES ('seed', 'h" + std::to_string(id) + "')");
    connection->exec("INSERT INTO image_tags (image_id, tag_id) SELECT id, 1 FROM images");
  }

  const auto removed = drop_parent({{"path", root.string()}, {"remove_children", true}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json(), (json{{"cleared", 0},
                                  {"message", "Removed parent directory and 2 child directories"},
                                  {"removed", 2}}));
  // The images of directories 1 and 2 are taken off: 3 - 1 - 1 = 1.
  EXPECT_EQ(count("SELECT post_count FROM tags WHERE id = 1"), 1);
  // The list of ids is read as a number. Only the row of directory 3 is left, so the text is '3';
  // with all three rows in order it would read as 1.
  EXPECT_EQ(count("SELECT group_concat(id) FROM watch_directories"), 3);
  EXPECT_FALSE(fs::exists(dbs.database_path(1)));
  EXPECT_FALSE(fs::exists(dbs.database_path(2)));
  EXPECT_TRUE(fs::exists(dbs.database_path(3)));
  EXPECT_FALSE(watcher_->is_watching(uuid(), 1));
  EXPECT_FALSE(polled(root.string()));
  EXPECT_TRUE(polled(other.string()));
}

// The counterpart of the dedup test above: a delete that fails must not be reported as a removal.
TEST_F(ParentDirectories, ARegistrationThatCannotBeDeletedIsNeitherCountedNorLoggedAsRemoved) {
  const fs::path same = parent("same", {});
  ASSERT_EQ(call("POST", "/api/directories", json{{"path", same.string()}}.dump()).status, 200);
  const json library = {{"path", (media_ / "second").string()}, {"name", "Second"}, {"create_new", true}};
  const auto mounted = call("POST", "/api/libraries", library.dump());
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  const auto second = server_.state().libraries.get_library(mounted.json()["uuid"].get<std::string>());
  ASSERT_TRUE(second);
  // The row goes straight into the second library's table, past the routes. The trigger then
  // aborts every delete on it with the text 'kept', which serves below as the mark of the logged
  // error.
  second->pool().get()->exec("INSERT INTO watch_directories (path, name) VALUES ('" + same.string() +
                             "', 'same'); CREATE TRIGGER keep BEFORE DELETE ON watch_directories "
                             "BEGIN SELECT RAISE(ABORT, 'kept'); END");

  test::LogCapture logs;
  const auto answer = call("POST", "/api/directories/dedup", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The request still succeeds with a count of 0, since one row that resists does not make the
  // whole run fail.
  EXPECT_EQ(answer.json(), (json{{"message", "Removed 0 duplicate directories"}, {"removed", 0}}));
  EXPECT_FALSE(logs.contains("[Dedup] Removed cross-library duplicate"));
  // The database's own message has to reach the log, so the failure is not lost behind the 200.
  EXPECT_TRUE(logs.contains("kept"));
  EXPECT_EQ(second->pool().get()->execAndGet("SELECT COUNT(*) FROM watch_directories").getInt64(), 1);
}

}  // namespace
