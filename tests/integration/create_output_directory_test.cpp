// POST /api/create/output-directory against the real server: the Created
// Images folder made and registered in a library's root (for the primary
// library, inside the data directory), reused on later calls, the bodies
// and callers it refuses, and the folder watched, scanned and served like
// any watched folder while the rest of the data directory stays out.
#include "db/library.h"
#include "services/directories/watch.h"
#include "services/directory_watcher/watcher.h"
#include "services/task_queue.h"
#include "shell/shell.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;

namespace {

const std::string LAN_PEER = "192.168.1.5";
// Compared with the raw body rather than with parsed JSON, so the spacing is held to as well as
// the text.
const std::string INVALID = R"({"detail":"Invalid directory request"})";
const std::string OTHER_SETTINGS =
    "Created Images already exists with different settings. Enable Images only in Settings > Directories.";

// GoogleTest builds a new fixture for each test, so a test starts with its own server and data
// directory. Neither the watcher nor the task queue runs until a test starts it. Tests that read
// scan_tasks() leave the queue stopped, since a running queue would take the pending rows away.
class CreateOutputDirectory : public ::testing::Test {
 protected:
  // The scope goes into the server's state before any request is sent, so the tests can ask the
  // very object the server fills. The two threads enter io_.run() while there is no work yet;
  // guard_, which is initialised before this body runs, keeps run() from returning at once.
  CreateOutputDirectory() {
    server_.state().asset_scope.set(scope_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The queue and the watcher stop first, while the threads of io_ still run. Releasing the guard
  // and stopping io_ then makes run() return, and each thread must be joined because destroying a
  // joinable std::thread ends the process.
  ~CreateOutputDirectory() override {
    if (queue_running_) tq::stop_task_queue(server_.state());
    if (watcher_) watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Joined here, before any member is destroyed, so that jobs still in the pool find the
    // server's state alive.
    server_.state().blocking_pool->join();
  }

  // The watcher does its work on the two threads of io_. The pointer is simply overwritten, so a
  // test that wants a second watcher shuts the first one down beforehand.
  void start_watcher() {
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor(), test::quick_watcher_timings());
  }
  // The flag tells the destructor that there is a queue to stop.
  void start_queue() {
    tq::start_task_queue(server_.state_ptr(), test::quick_queue_options());
    queue_running_ = true;
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  std::string uuid() { return library().uuid(); }
  // Canonical because the tests compare paths as text with what the server answers; a temporary
  // directory reached through a link would otherwise differ.
  fs::path data() { return fs::canonical(server_.data_dir()); }
  fs::path created() { return data() / "Created Images"; }

  test::HttpResponse post(const std::string& body, test::Headers headers = {{"Content-Type", "application/json"}},
                          const std::string& peer = "127.0.0.1") {
    return server_.request("POST", "/api/create/output-directory", std::move(headers), body, peer);
  }

  // The default condition "1" holds for every row, so rows() counts the whole table. It reads the
  // primary library only; a mounted library has to be counted through its own pool.
  std::int64_t rows(const std::string& where = "1") {
    return library().pool().get()->execAndGet("SELECT COUNT(*) FROM watch_directories WHERE " + where).getInt64();
  }
  void exec(const std::string& sql) { library().pool().get()->exec(sql); }

  // Gives payload and priority of the pending scans in the order of their ids. The statement is
  // declared after the connection and so is destroyed before the connection is given up.
  std::vector<std::pair<json, std::int64_t>> scan_tasks() {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection,
                            "SELECT payload, priority FROM task_queue WHERE task_type = 'scan_directory' "
                            "AND status = 'pending' ORDER BY id");
    std::vector<std::pair<json, std::int64_t>> tasks;
    while (query.executeStep())
      tasks.emplace_back(json::parse(query.getColumn(0).getString()), query.getColumn(1).getInt64());
    return tasks;
  }

  // Written out by hand to fix the order of the members and the absence of spaces. Id 3, library u
  // and path /d/Created Images give {"directory_id":3,"library_id":"u","name":"Created
  // Images","path":"/d/Created Images"}. The path goes through dump() for its quotes and escapes.
  std::string expected_answer(std::int64_t id, const std::string& library_uuid, const fs::path& path) {
    return R"({"directory_id":)" + std::to_string(id) + R"(,"library_id":")" + library_uuid +
           R"(","name":"Created Images","path":)" + json(path.string()).dump() + "}";
  }

  // User 7 may write and user 8 may not. INSERT OR IGNORE leaves a row that is already there, so a
  // second call for the same user with another access level changes the claims in the token but
  // not the stored user.
  test::Headers token(bool can_write = true, const std::string& access_level = "local_network") {
    exec("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES (" +
         std::string(can_write ? "7" : "8") + ", 'u" + std::string(can_write ? "7" : "8") + "', 'x', '" +
         access_level + "', " + (can_write ? "1" : "0") + ")");
    // Good for an hour from now, so a refusal in these tests can't come from the expiry.
    server::middleware::access_control::Claims claims{
        can_write ? 7 : 8, "u", access_level, can_write, std::time(nullptr) + 3600, std::nullopt, std::nullopt,
        std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  // Must follow media_dir_, whose path this initialiser reads; members are initialised in the
  // order of their declaration.
  fs::path media_ = fs::canonical(media_dir_.path());
  // Shared with the server's state, which receives it in the constructor.
  std::shared_ptr<shell::AssetScope> scope_ = std::make_shared<shell::AssetScope>();
  boost::asio::io_context io_;
  // Declared after io_, which it refers to, and therefore destroyed before it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
  bool queue_running_ = false;
};

// The queue stays stopped, so the scan that the first call asks for can be read as a pending row.
TEST_F(CreateOutputDirectory, TheFolderIsMadeRegisteredAndThenReused) {
  start_watcher();
  const auto first = post("{}");
  ASSERT_EQ(first.status, 200) << first.body;
  const json answer = first.json();
  const std::int64_t id = answer["directory_id"].get<std::int64_t>();
  EXPECT_EQ(first.body, expected_answer(id, uuid(), created()));
  // symlink_status does not follow links: a link to a directory would fail here, while
  // is_directory on the plain path would accept it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(created())));
  EXPECT_EQ(rows(), 1);
  // Together with the count before it, this shows that the one row there is has all of these
  // settings.
  EXPECT_EQ(rows("name = 'Created Images' AND enabled = 1 AND recursive = 1 AND auto_tag = 0 AND "
                 "auto_age_detect = 0 AND show_images = 1 AND show_videos = 0 AND show_music = 0 AND "
                 "lan_visible = 1"),
            1);
  // The folder's own database is named after the id of its row, so id 1 has directories/1.db.
  EXPECT_TRUE(fs::is_regular_file(server_.data_dir() / "directories" / (std::to_string(id) + ".db")));
  EXPECT_TRUE(watcher_->is_watching(uuid(), id));
  // No a.png is ever written; the scope is asked about a path inside the folder, not about a file
  // that exists.
  EXPECT_TRUE(scope_->is_allowed(created() / "a.png"));

  const json payload = {{"directory_id", id},
                        {"directory_path", created().string()},
                        {"fast_import", true},
                        {"library_id", uuid()},
                        {"recursive", true}};
  // An ASSERT, because the next lines index the first task.
  ASSERT_EQ(scan_tasks().size(), 1u);
  EXPECT_EQ(scan_tasks()[0].first, payload);
  EXPECT_EQ(scan_tasks()[0].second, 300);

  // Again, and with every spelling of the primary library: the same answer,
  // no second row, no second pending scan.
  for (const std::string& body : {std::string("{}"), std::string(R"({"library_id":null})"),
                                  std::string(R"({"library_id":"primary"})"), R"({"library_id":")" + uuid() + "\"}",
                                  std::string("[null]"), std::string(R"(["primary"])"),
                                  std::string(R"({"other":1,"library_id":null})")}) {
    // The library may be left out, null, "primary" or its uuid, in an object or as the single
    // element of an array. A member with another name is ignored.
    SCOPED_TRACE(body);
    const auto again = post(body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(rows(), 1);
  ASSERT_EQ(scan_tasks().size(), 1u);
  EXPECT_EQ(scan_tasks()[0].first, payload);

  // A reused registration gets its database back when it went.
  library().directory_dbs().delete_database(id);
  // The same body means the same directory_id: the database came back under the old registration
  // and not through a new one.
  EXPECT_EQ(post("{}").body, first.body);
  EXPECT_TRUE(fs::is_regular_file(server_.data_dir() / "directories" / (std::to_string(id) + ".db")));
}

// A row may differ in recursive and auto_tag and still be reused. A change to enabled or to one of
// the show_ settings makes the call fail, and the call does not repair the row.
TEST_F(CreateOutputDirectory, ARowKeepsItsRecursiveFlagAndOtherSettingsAreRefused) {
  start_watcher();
  const auto first = post("{}");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::int64_t id = first.json()["directory_id"].get<std::int64_t>();
  // Clears the scan of the first call, so the single task found further down belongs to the
  // second.
  exec("DELETE FROM task_queue");

  exec("UPDATE watch_directories SET recursive = 0, auto_tag = 1 WHERE id = " + std::to_string(id));
  // A new watcher has none of the first one's state, so is_watching below can't be an answer left
  // over from the first call.
  watcher_->shutdown();
  watcher_.reset();
  start_watcher();
  EXPECT_EQ(post("{}").body, first.body);
  ASSERT_EQ(scan_tasks().size(), 1u);
  // Taken from the stored row: the same payload member is true in the test above, where the row
  // has recursive = 1.
  EXPECT_EQ(scan_tasks()[0].first["recursive"], false);
  EXPECT_TRUE(watcher_->is_watching(uuid(), id));

  // Each round breaks one setting, and the update at its end restores all four, so a refusal has
  // exactly one cause.
  for (const std::string change : {"show_videos = 1", "show_music = 1", "show_images = 0", "enabled = 0"}) {
    SCOPED_TRACE(change);
    exec("UPDATE watch_directories SET " + change + " WHERE id = " + std::to_string(id));
    // With the table emptied first, an empty list after the call shows that a refused call asks
    // for no scan.
    exec("DELETE FROM task_queue");
    const auto refused = post("{}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json({{"detail", OTHER_SETTINGS}}));
    EXPECT_TRUE(scan_tasks().empty());
    exec("UPDATE watch_directories SET enabled = 1, show_images = 1, show_videos = 0, show_music = 0 WHERE id = " +
         std::to_string(id));
  }
  // After four refusals the row still has its own flags; no call has put it back to the defaults.
  EXPECT_EQ(rows("recursive = 0 AND auto_tag = 1"), 1);

  // Its row removed through the directories API, the folder is registered anew.
  ASSERT_EQ(server_.request("DELETE", "/api/directories/" + std::to_string(id)).status, 200);
  const auto again = post("{}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.json()["directory_id"], id);
  EXPECT_EQ(rows(), 1);
}

TEST_F(CreateOutputDirectory, BadBodiesAreRefusedAndNothingIsMade) {
  // The last two are valid JSON padded with blanks, so only their length can refuse them: 2 +
  // 4,095 is 4,097 bytes. The doubled members need a check of their own, since nlohmann::json by
  // default parses such an object without an error.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty", ""},
      {"null", "null"},
      {"a number", "1"},
      {"a text", R"("primary")"},
      {"a number as the id", R"({"library_id":5})"},
      {"an object as the id", R"({"library_id":{}})"},
      {"the id twice", R"({"library_id":null,"library_id":null})"},
      {"another member twice", R"({"a":1,"a":1})"},
      {"trailing text", "{} x"},
      {"two documents", "{}{}"},
      {"an empty array", "[]"},
      {"an array of two", "[null,null]"},
      {"an array of a number", "[1]"},
      {"not JSON", "{library_id}"},
      {"4,097 bytes", "{}" + std::string(4095, ' ')},
      {"a long body", "{}" + std::string(200'000, ' ')},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const auto answer = post(body);
    EXPECT_EQ(answer.status, 400);
    // The same text for every case; the answer does not tell which rule was broken.
    EXPECT_EQ(answer.body, INVALID);
  }
  // A long body sent in chunks is refused as well.
  {
    // Written raw because a chunked request declares no length, so the limit can only be met while
    // reading. The first chunk is hexadecimal 1000, which is 4,096 blanks, and the second brings
    // the two bytes of {} for 4,098 in all.
    auto connection = server_.connect();
    connection.write_raw("POST /api/create/output-directory HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(server_.port()) + "\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                         std::string(4096, ' ') + "\r\n2\r\n{}\r\n0\r\n\r\n");
    const auto answer = connection.read_response(std::chrono::seconds(10));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, INVALID);
  }
  // The body is well formed here and only the library is unknown, hence 404 and not 400.
  const auto unknown = post(R"({"library_id":"nope"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), json({{"detail", "Library 'nope' not found or not mounted"}}));
  // Looked at once after all the cases, so a folder made by any of them would show. symlink_status
  // would also notice a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(created())));
  EXPECT_EQ(rows(), 0);

  // Exactly 4,096 bytes are read.
  EXPECT_EQ(post("{}" + std::string(4094, ' ')).status, 200);
}

TEST_F(CreateOutputDirectory, AFileOrALinkInItsPlaceIsRefused) {
  test::TempDir elsewhere;
  // The first link leads out of the data directory and the one after it to a folder inside. Both
  // are refused alike, so being a link is what counts and not where it leads. fs::remove then
  // takes away the link, never its target.
  fs::create_directory_symlink(elsewhere.path(), created());
  const auto linked = post("{}");
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(linked.body, R"({"detail":"Created Images must be a real directory"})");
  fs::remove(created());
  fs::create_directory_symlink(data() / "thumbnails", created());
  EXPECT_EQ(post("{}").body, R"({"detail":"Created Images must be a real directory"})");
  fs::remove(created());
  test::write_file(created(), "not a folder");
  EXPECT_EQ(post("{}").body, R"({"detail":"Created Images must be a real directory"})");
  EXPECT_EQ(rows(), 0);

  // The registration admits that one folder of the root and nothing else.
  fs::remove(created());
  // Another folder of the root, a name that merely begins with the right one, and the right name
  // under the wrong parent. All three exist as real directories, so the refusal is due to the path
  // alone.
  for (const fs::path& folder : {data() / "thumbnails", data() / "Created Images2", media_ / "Created Images"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(folder);
    try {
      // Called directly, because the request bodies choose a library and never a folder.
      services::directories::watch_created_images(server_.state(), server_.state().libraries.primary(), folder);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "registered";
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.message(), "Created Images must be a real directory");
    }
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(CreateOutputDirectory, AMountedLibraryGetsItsOwn) {
  test::TempDir root;
  auto other = db::library::Library::open(root.path(), "Other");
  // Makes the uuid known to the route; an id that is not mounted is answered with 404.
  server_.state().libraries.register_mounted(other);
  const auto answer = post(R"({"library_id":")" + other->uuid() + "\"}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const fs::path folder = fs::canonical(root.path()) / "Created Images";
  EXPECT_EQ(answer.body, expected_answer(answer.json()["directory_id"].get<std::int64_t>(), other->uuid(), folder));
  EXPECT_TRUE(fs::is_directory(folder));
  // Counted through the pool of the mounted library, while rows() on the next line shows that the
  // primary library got no row.
  EXPECT_EQ(other->pool().get()->execAndGet("SELECT COUNT(*) FROM watch_directories").getInt64(), 1);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(post(R"([")" + other->uuid() + "\"]").body, answer.body);
}

TEST_F(CreateOutputDirectory, TwoCallsAtOnceLeaveOneRegistration) {
  auto call = [this] { return post("{}"); };
  // std::launch::async puts each call on a thread of its own. With the default policy both could
  // be put off until get() and then run one after the other.
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  const auto answers = std::vector{a.get(), b.get()};
  int registered = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) {
      ++registered;
      EXPECT_EQ(answer.json()["path"], created().string());
    } else {
      // The later one may meet the other's registration in the addition.
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, R"({"detail":"Directory already added"})");
    }
  }
  // Both calls may succeed, the second by reusing the row of the first, so one or two answers of
  // 200 are right. The single row is what must hold either way.
  EXPECT_GE(registered, 1);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(post("{}").status, 200);
  EXPECT_EQ(rows(), 1);
}

TEST_F(CreateOutputDirectory, OnlyThisComputerWithItsCredentialMayAsk) {
  // Another computer, whatever its credential.
  for (const auto& headers : {token(true), token(false), test::Headers{{"Content-Type", "application/json"}}}) {
    const auto answer = post("{}", headers, LAN_PEER);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json()["error"], "This endpoint is only accessible from localhost") << answer.body;
  }
  // This computer: a token it sends must be good and may write.
  const auto read_only = post("{}", token(false, "admin"));
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.json(), json({{"detail", "Creation requires write access"}}));
  const auto bad = post("{}", {{"Authorization", "Bearer nonsense"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json(), json({{"detail", "Invalid or revoked creation credential"}}));
  // A token revoked after it was issued.
  auto revoked = token(true, "admin");
  exec("UPDATE users SET is_active = 0 WHERE id = 7");
  EXPECT_EQ(post("{}", revoked).json(), json({{"detail", "Invalid or revoked creation credential"}}));
  // A page of another site.
  const auto cross_site = post("{}", {{"Content-Type", "text/plain"}, {"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_NE(cross_site.body.find("Cross-origin request refused"), std::string::npos) << cross_site.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(created())));
  EXPECT_EQ(rows(), 0);

  // The same token works once the user is active again. This also shows that the call could have
  // made the folder, which gives the two checks above their meaning.
  exec("UPDATE users SET is_active = 1 WHERE id = 7");
  EXPECT_EQ(post("{}", revoked).status, 200);
}

TEST_F(CreateOutputDirectory, CreatedImagesIsTheOneWatchedFolderOfTheDataDirectory) {
  start_watcher();
  start_queue();
  // A recursive watched folder holding the data directory is no overlap.
  test::add_watch_directory(library(), data().parent_path(), "recursive = 1, enabled = 0");
  const auto answer = post("{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::int64_t id = answer.json()["directory_id"].get<std::int64_t>();

  // The thumbnails folder holds a picture; a link inside Created Images leads there.
  fs::create_directories(data() / "thumbnails" / "kept");
  test::write_picture(data() / "thumbnails" / "kept" / "t.png", 8, 8, {10, 200, 10}, ".png");
  // A link to a folder and a link to a file are the two ways by which a scan of Created Images
  // could reach t.png.
  fs::create_directory_symlink(data() / "thumbnails", created() / "into-thumbnails");
  fs::create_symlink(data() / "thumbnails" / "kept" / "t.png", created() / "t-link.png");

  // Pictures copied in are imported by the watcher.
  const fs::path source = media_ / "p.png";
  test::write_picture(source, 8, 8, {200, 20, 20}, ".png");
  fs::copy_file(source, created() / "p.png");
  // Reads the folder's own database, found by its id, and not the library's. The order by path
  // lets the result be compared with a list.
  auto paths = [&] {
    std::vector<std::string> found;
    auto pool = library().directory_dbs().get_pool(id);
    auto connection = pool.get();
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files ORDER BY original_path");
    while (query.executeStep()) found.push_back(query.getColumn(0).getString());
    return found;
  };
  // Looks only for p.png among the paths, since the watcher works in its own time; the exact list
  // is checked after the scan.
  ASSERT_TRUE(test::eventually([&] {
    const auto found = paths();
    return std::find(found.begin(), found.end(), (created() / "p.png").string()) != found.end();
  })) << paths().size();
  // A full scan of the folder, once the queue has run it, lists p.png only.
  ASSERT_EQ(server_.request("POST", "/api/directories/" + std::to_string(id) + "/scan").status, 200);
  // The request only puts the scan into the queue. Waiting until nothing is pending or processing
  // also covers tasks that other tasks add; without it the list could be read before the scan had
  // run.
  ASSERT_TRUE(test::eventually([&] {
    auto connection = library().pool().get();
    return connection->execAndGet("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')")
               .getInt64() == 0;
  }));
  EXPECT_EQ(paths(), std::vector<std::string>{(created() / "p.png").string()});

  // The page may load what lies in Created Images, not what its links lead to.
  EXPECT_TRUE(scope_->is_allowed(fs::canonical(created() / "p.png")));
  // canonical resolves the links, so this line and the next ask about the same file,
  // thumbnails/kept/t.png, reached once through the file link and once through the folder link.
  EXPECT_FALSE(scope_->is_allowed(fs::canonical(created() / "t-link.png")));
  EXPECT_FALSE(scope_->is_allowed(fs::canonical(created() / "into-thumbnails" / "kept" / "t.png")));

  // The directories API still refuses every folder of the data directory.
  for (const fs::path& folder : {created(), data() / "thumbnails"}) {
    SCOPED_TRACE(folder);
    const auto refused = server_.request("POST", "/api/directories", {{"Content-Type", "application/json"}},
                                         json({{"path", folder.string()}}).dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json({{"detail", "Cannot use the program's data folder: " + folder.string()}}));
  }
}

}  // namespace
