// Libraries beside the primary one over HTTP: creating, registering,
// listing, reading, renaming, unmounting, mounting and unregistering them,
// the primary library under every spelling, refused folders, and mounts of a
// folder that no longer holds the registered library.
#include "services/directory_watcher/watcher.h"
#include "shell/shell.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sent by call() only along with a body; a request without one carries no content type.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// nlohmann's default object keeps its keys sorted, so the expected lists below must be
// alphabetical. Comparing the whole list also catches a field that was added, not just one that
// went missing.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Holds a real server with its own primary library, plus a scratch folder for the libraries a test
// makes. The loop, its threads and the watcher stay idle unless a test calls start_watcher().
class Libraries : public ::testing::Test {
 protected:
  // The order matters: the watcher shuts down while the loop threads still run, then the guard is
  // dropped and the loop stopped so that run() returns and the joins can end. A std::thread
  // destroyed while still joinable would terminate the program. Without start_watcher() there is
  // no watcher and no thread, and these steps do nothing.
  ~Libraries() override {
    if (watcher_) watcher_->shutdown();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Work the watcher left on the pool ends (and resumes on the stopped loop) before the loop goes.
    server_.state().blocking_pool->join();
  }

  // The threads can start before there is any work because guard_ keeps run() from returning on an
  // empty loop.
  void start_watcher() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor());
  }

  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return server_.request(method, target, body.empty() ? test::Headers{} : JSON_TYPE, body);
  }
  test::HttpResponse add(const json& body) { return call("POST", "/api/libraries", body.dump()); }
  // Creates a library at `root` and answers its uuid.
  std::string create(const fs::path& root, const std::string& name = "Second") {
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this method
    // returns a string. After a refusal the uuid comes back empty, so the caller's later requests
    // fail too.
    auto answer = add({{"path", root.string()}, {"name", name}, {"create_new", true}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("uuid", "");
  }
  // Answers the first column of the first row and throws when there is no row, so callers fold
  // what they want to check into one value with || or an aggregate.
  std::string primary_row(const std::string& sql) {
    return server_.state().libraries.primary()->pool().get()->execAndGet(sql).getString();
  }
  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  // Declared first and so destroyed last: the watcher, the loop and the scratch folder go before
  // the server whose state the watcher was given.
  test::TestServer server_;
  test::TempDir scratch_;
  // Canonical, because expected answers and database rows are built from this path and compared as
  // text; a temporary folder reached through a symlink could otherwise be spelled differently.
  fs::path place_ = fs::canonical(scratch_.path());
  boost::asio::io_context io_;
  // Must follow io_, which it is built from and has to be destroyed before.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  // Null unless start_watcher() ran; the destructor checks for that.
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
};

// One library goes through its whole life here, and the steps build on each other: the uuid, the
// directory added and the mounted state carry over from one request to the next.
TEST_F(Libraries, ALibraryIsCreatedMountedRenamedUnmountedAndUnregisteredWithItsFilesKept) {
  // Neither "new" nor "lib" exists yet, so creation has to make the parent folder as well.
  const fs::path root = place_ / "new" / "lib";
  // The trailing slash is deliberate: the answer and the stored row must both give the path
  // without it.
  auto created = add({{"path", root.string() + "/"}, {"name", "Second"}, {"create_new", true}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["uuid"];
  // The dump has sorted keys and no spaces, so comparing text pins the exact body, extra fields
  // included.
  EXPECT_EQ(created.body, json({{"message", "Library created and mounted"},
                                {"mounted", true},
                                {"name", "Second"},
                                {"path", root.string()},
                                {"uuid", id}})
                              .dump());
  EXPECT_TRUE(fs::is_regular_file(root / "library.db"));
  EXPECT_TRUE(fs::is_directory(root / "thumbnails"));
  EXPECT_TRUE(fs::is_directory(root / "directories"));
  // The uuid is also written into the folder itself. That is what lets the folder be recognised
  // when it is added again, or registered anew after its row is gone.
  EXPECT_EQ(json::parse(test::read_file(root / "settings.json"))["library_uuid"], id);
  // Four columns in one string: the path, auto_mount 1, mount_order 1 as the first registered
  // library, and 1 for a mount time that is set.
  EXPECT_EQ(primary_row("SELECT path || '|' || auto_mount || '|' || mount_order || '|' || (last_mounted_at IS NOT NULL) "
                        "FROM mounted_libraries"),
            root.string() + "|1|1|1");

  // The same folder again is the same library.
  auto again = add({{"path", root.string()}, {"name", "Again"}, {"create_new", true}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["detail"], "Library with UUID '" + id + "' is already registered");

  // Its directories are reachable through its uuid; the list counts them.
  fs::create_directories(place_ / "pics");
  ASSERT_EQ(call("POST", "/api/directories", json({{"path", (place_ / "pics").string()}, {"library_id", id}}).dump())
                .status,
            200);
  auto libraries = call("GET", "/api/libraries").json()["libraries"];
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(keys_of(libraries[0]), (std::vector<std::string>{"accessible", "auto_mount", "is_primary", "mounted",
                                                             "name", "path", "stats", "uuid"}));
  EXPECT_EQ(libraries[0]["name"], "Local Library");
  EXPECT_EQ(libraries[0]["uuid"], uuid());
  // Unlike the primary's record above, a registered library's also has created_at and
  // last_mounted_at.
  EXPECT_EQ(keys_of(libraries[1]),
            (std::vector<std::string>{"accessible", "auto_mount", "created_at", "is_primary", "last_mounted_at",
                                      "mounted", "name", "path", "stats", "uuid"}));
  EXPECT_EQ(libraries[1]["stats"], json({{"directories", 1}, {"tags", 0}, {"total_images", 0}}));
  EXPECT_EQ(libraries[1]["mounted"], true);
  EXPECT_EQ(libraries[1]["accessible"], true);
  EXPECT_EQ(call("GET", "/api/libraries/" + id).json(), libraries[1]);

  const std::string at = "/api/libraries/" + id;
  // Unmounting twice is no error; was_mounted tells the two answers apart.
  EXPECT_EQ(call("POST", at + "/unmount").body, R"({"message":"Library unmounted","mounted":false,"was_mounted":true})");
  EXPECT_EQ(call("POST", at + "/unmount").body,
            R"({"message":"Library was not mounted","mounted":false,"was_mounted":false})");
  auto unmounted = call("GET", at).json();
  EXPECT_EQ(unmounted["mounted"], false);
  EXPECT_EQ(unmounted["stats"], nullptr);
  EXPECT_EQ(call("GET", "/api/directories?library_id=" + id).status, 404);

  EXPECT_EQ(call("POST", at + "/mount").body, R"({"message":"Library 'Second' mounted","mounted":true})");
  EXPECT_EQ(call("POST", at + "/mount").body, R"({"message":"Library is already mounted","mounted":true})");
  // The directory was recorded in the library's own database, so it is back after the remount
  // without being added again.
  EXPECT_EQ(call("GET", "/api/directories?library_id=" + id).json()["directories"].size(), 1u);

  EXPECT_EQ(call("PATCH", at, R"({"name":"Renamed","auto_mount":false})").body,
            R"({"updated":true,"uuid":")" + id + R"("})");
  // An empty change is accepted and must leave the name and auto_mount set just before as they
  // are, which the next read checks.
  EXPECT_EQ(call("PATCH", at, "{}").status, 200);
  auto renamed = call("GET", at).json();
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["auto_mount"], false);

  // The library is still mounted at this point, so one request has to both unmount it and drop its
  // registration.
  EXPECT_EQ(call("DELETE", at).body,
            R"({"message":"Library unregistered and unmounted","removed":true,"uuid":")" + id + R"("})");
  auto gone = call("GET", at);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["detail"], "Library '" + id + "' not found");
  // Asks the running state directly, since the 404 above would also come from a missing
  // registration alone.
  EXPECT_FALSE(server_.state().libraries.is_mounted(id));
  EXPECT_EQ(call("DELETE", at).status, 404);
  EXPECT_TRUE(fs::is_regular_file(root / "library.db"));
  EXPECT_TRUE(fs::is_regular_file(root / "directories" / "1.db"));

  // Registered again as it is, it keeps its identity and its directories.
  auto registered = add({{"path", root.string()}, {"name", "Back"}});
  ASSERT_EQ(registered.status, 200);
  // Without create_new the existing library.db is taken up, and the message says registered where
  // creation said created.
  EXPECT_EQ(registered.json()["message"], "Library registered and mounted");
  EXPECT_EQ(registered.json()["uuid"], id);
  EXPECT_EQ(call("GET", "/api/libraries/" + id).json()["stats"]["directories"], 1);
}

TEST_F(Libraries, ThePrimaryLibraryIsRecognisedUnderEverySpellingAndStaysAsItIs) {
  const fs::path data = fs::canonical(server_.data_dir());
  fs::create_directory_symlink(data, place_ / "link");
  // Five spellings, each tried with and without create_new, make ten attempts. The one with ".."
  // leaves the data folder and re-enters it by name; the last goes through the symlink.
  for (const std::string& spelling : {data.string(), data.string() + "/", data.string() + "/./",
                                      (data / ".." / data.filename()).string(), (place_ / "link").string()}) {
    for (const bool create_new : {true, false}) {
      SCOPED_TRACE(spelling + (create_new ? " (new)" : ""));
      auto answer = add({{"path", spelling}, {"name", "Again"}, {"create_new", create_new}});
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.json()["detail"], "Cannot register the primary library as an auxiliary library");
    }
  }
  // None of the ten attempts left a registration behind.
  EXPECT_EQ(primary_row("SELECT COUNT(*) FROM mounted_libraries"), "0");

  struct Case {
    std::string method;
    std::string suffix;
    std::string body;
    int status;
    std::string detail;
  };
  // The alias and the real uuid must behave the same.
  for (const std::string& name : {std::string("primary"), uuid()}) {
    // The empty PATCH is refused too, though the same body is accepted for a registered library:
    // being the primary decides, not what would change.
    const Case cases[] = {
        {"PATCH", "", R"({"name":"x"})", 400, "Cannot modify the primary library via this endpoint"},
        {"PATCH", "", "{}", 400, "Cannot modify the primary library via this endpoint"},
        {"DELETE", "", "", 400, "Cannot remove the primary library"},
        {"POST", "/unmount", "", 400, "Cannot unmount the primary library"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + name + c.suffix);
      auto answer = call(c.method, "/api/libraries/" + name + c.suffix, c.body);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
    // Mounting is the exception: it gets the ordinary answer for a mounted library, not a refusal.
    EXPECT_EQ(call("POST", "/api/libraries/" + name + "/mount").body,
              R"({"message":"Library is already mounted","mounted":true})");
    auto record = call("GET", "/api/libraries/" + name).json();
    EXPECT_EQ(record["is_primary"], true);
    EXPECT_EQ(record["uuid"], uuid());
    EXPECT_FALSE(record.contains("created_at"));
  }
  // Not JSON is refused by the body decoding before the primary check.
  auto not_json = server_.request("PATCH", "/api/libraries/primary", JSON_TYPE, "{");
  EXPECT_EQ(not_json.status, 400);
  // Only the start is compared, as the parser's own details follow it.
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON")) << not_json.body;
  // The alias is case-sensitive; "Primary" is looked up like any unknown id.
  EXPECT_EQ(call("GET", "/api/libraries/Primary").json()["detail"], "Library 'Primary' not found");
}

TEST_F(Libraries, RefusedRegistrationsMakeNothing) {
  const fs::path data = fs::canonical(server_.data_dir());
  fs::create_directories(place_ / "empty");
  test::write_file(place_ / "file", "x");
  struct Case {
    json body;
    int status;
    std::string detail;
  };
  // The details differ in how they echo the path: the system folder message drops a trailing slash
  // ("/run/hollowmere-test/" comes back without it), while "Path does not exist" repeats the path
  // as it was sent.
  const Case cases[] = {
      {{{"path", "/"}, {"name", "x"}, {"create_new", true}}, 400, "Cannot use a system folder: /"},
      {{{"path", "/proc/hollowmere"}, {"name", "x"}, {"create_new", true}}, 400,
       "Cannot use a system folder: /proc/hollowmere"},
      {{{"path", "/run/hollowmere-test/"}, {"name", "x"}, {"create_new", true}}, 400,
       "Cannot use a system folder: /run/hollowmere-test"},
      {{{"path", (data / "thumbnails" / "lib").string()}, {"name", "x"}, {"create_new", true}}, 400,
       "Cannot use the program's data folder: " + (data / "thumbnails" / "lib").string()},
      {{{"path", ""}, {"name", "x"}}, 400, "Invalid library path: "},
      {{{"path", (place_ / "missing").string() + "/"}, {"name", "x"}}, 400,
       "Path does not exist: " + (place_ / "missing").string() + "/"},
      {{{"path", (place_ / "empty").string()}, {"name", "x"}}, 400,
       "No library.db found at: " + (place_ / "empty").string()},
      {{{"path", (place_ / "file").string()}, {"name", "x"}}, 400,
       "No library.db found at: " + (place_ / "file").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = add(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
  // These two were sent with create_new, so a check that came after making the folder would show
  // up here.
  EXPECT_FALSE(fs::exists("/run/hollowmere-test"));
  EXPECT_FALSE(fs::exists(data / "thumbnails" / "lib"));
  EXPECT_TRUE(fs::is_empty(place_ / "empty"));
  EXPECT_EQ(primary_row("SELECT COUNT(*) FROM mounted_libraries"), "0");

  // The first body lacks the name; the second gives create_new as a string, which is not converted
  // to a boolean.
  EXPECT_EQ(call("POST", "/api/libraries", R"({"path":"/x"})").status, 422);
  EXPECT_EQ(call("POST", "/api/libraries", R"({"path":"/x","name":"x","create_new":"yes"})").status, 422);

  struct Unknown {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string text;
  };
  // Mount says "not registered" where the others say "not found", and unmount answers 200, the
  // same as for a registered library that is not mounted.
  for (const auto& u : {Unknown{"POST", "/mount", "", 404, R"({"detail":"Library 'nope' not registered"})"},
                        Unknown{"POST", "/unmount", "", 200,
                                R"({"message":"Library was not mounted","mounted":false,"was_mounted":false})"},
                        Unknown{"GET", "", "", 404, R"({"detail":"Library 'nope' not found"})"},
                        Unknown{"PATCH", "", "{}", 404, R"({"detail":"Library 'nope' not found"})"},
                        Unknown{"DELETE", "", "", 404, R"({"detail":"Library 'nope' not found"})"}}) {
    auto answer = call(u.method, "/api/libraries/nope" + u.target, u.body);
    EXPECT_EQ(answer.status, u.status) << u.method << u.target;
    EXPECT_EQ(answer.body, u.text);
  }

  // Orders follow registration; a copy of a registered library is that library.
  const std::string first = create(place_ / "one");
  create(place_ / "two");
  // The inner query fixes the row order before group_concat joins the values, so "1,2" means the
  // first library created got order 1.
  EXPECT_EQ(primary_row("SELECT group_concat(mount_order, ',') FROM (SELECT mount_order FROM mounted_libraries "
                        "ORDER BY id)"),
            "1,2");
  fs::create_directories(place_ / "copy");
  // settings.json carries the uuid, so copying it alone is enough to make this folder count as
  // library "one".
  fs::copy_file(place_ / "one" / "settings.json", place_ / "copy" / "settings.json");
  // The unnamed database closes at the end of the statement, leaving a library.db in place, so the
  // request gets past that check and is refused for its uuid.
  SQLite::Database(place_ / "copy" / "library.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  auto copy = add({{"path", (place_ / "copy").string()}, {"name", "Copy"}});
  EXPECT_EQ(copy.json()["detail"], "Library with UUID '" + first + "' is already registered");
}

TEST_F(Libraries, MountingRefusesAFolderThatNoLongerHoldsTheRegisteredLibrary) {
  const fs::path root = place_ / "lib";
  const std::string id = create(root);
  const std::string mount = "/api/libraries/" + id + "/mount";
  // The mount checks are only reached from here: a library still mounted would just answer that it
  // already is.
  ASSERT_EQ(call("POST", "/api/libraries/" + id + "/unmount").status, 200);
  const std::string settings = test::read_file(root / "settings.json");

  test::write_file(root / "settings.json", R"({"library_uuid":"someone-else"})");
  auto other = call("POST", mount);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.json()["detail"],
            "Library UUID mismatch at " + root.string() + ": expected '" + id + "', found 'someone-else'");
  // Valid JSON without a uuid is reported as 'none' and refused like a wrong one.
  test::write_file(root / "settings.json", "{}");
  EXPECT_EQ(call("POST", mount).json()["detail"],
            "Library UUID mismatch at " + root.string() + ": expected '" + id + "', found 'none'");
  EXPECT_EQ(test::read_file(root / "settings.json"), "{}");  // no uuid was made up for it
  EXPECT_FALSE(server_.state().libraries.is_mounted(id));
  // The right uuid goes back first, so the refusals below come from the database and not from a
  // mismatch.
  test::write_file(root / "settings.json", settings);

  // Moved aside rather than deleted, because the same database has to return for the final mount.
  fs::rename(root / "library.db", place_ / "kept.db");
  // Removed so that the check below can show a refused mount does not recreate it.
  fs::remove_all(root / "thumbnails");
  auto missing = call("POST", mount);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["detail"], "Library database is unavailable at: " + root.string());
  // Something named library.db exists again, but it is a folder, and that must not pass for a
  // database.
  fs::create_directory(root / "library.db");
  EXPECT_EQ(call("POST", mount).status, 400);
  EXPECT_FALSE(fs::exists(root / "thumbnails"));
  // The empty folder has to go first, as a file cannot be renamed over a directory.
  fs::remove(root / "library.db");
  fs::rename(place_ / "kept.db", root / "library.db");

  // With its database back it mounts, making the folders it lacks.
  fs::remove_all(root / "directories");
  ASSERT_EQ(call("POST", mount).status, 200);
  EXPECT_TRUE(fs::is_directory(root / "thumbnails"));
  EXPECT_TRUE(fs::is_directory(root / "directories"));
  // regex_match covers the whole string, so the time must look like "2024-01-31 08:05:09", with no
  // fraction or zone after it.
  EXPECT_TRUE(std::regex_match(primary_row("SELECT last_mounted_at FROM mounted_libraries"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(call("GET", "/api/libraries/" + id).json()["mounted"], true);
}

// The watches are checked right after each answer, without waiting, so mounting, adding a
// directory, unmounting and unregistering must have updated them by the time they reply.
TEST_F(Libraries, AMountedLibraryIsWatchedAndAnUnmountedOneReleased) {
  start_watcher();
  // The test keeps a share of the scope it hands to the server, so it can ask afterwards which
  // paths the server allowed.
  auto scope = std::make_shared<shell::AssetScope>();
  server_.state().asset_scope.set(scope);
  const fs::path root = place_ / "lib";
  const std::string id = create(root);
  fs::create_directories(place_ / "pics");
  ASSERT_EQ(call("POST", "/api/directories", json({{"path", (place_ / "pics").string()}, {"library_id", id}}).dump())
                .status,
            200);
  EXPECT_TRUE(watcher_->is_watching(id, 1));

  ASSERT_EQ(call("POST", "/api/libraries/" + id + "/unmount").status, 200);
  EXPECT_FALSE(watcher_->is_watching(id, 1));
  // A directory added to the folder meanwhile is served once the library is back.
  fs::create_directories(place_ / "more");
  // Written straight into the unmounted library's database, so no request announces the folder.
  // The row gets id 2, and only reading the table at mount time can find it.
  SQLite::Database(root / "library.db", SQLite::OPEN_READWRITE)
      .exec("INSERT INTO watch_directories (path, name) VALUES ('" + (place_ / "more").string() + "', 'more')");
  ASSERT_EQ(call("POST", "/api/libraries/" + id + "/mount").status, 200);
  EXPECT_TRUE(watcher_->is_watching(id, 1));
  EXPECT_TRUE(watcher_->is_watching(id, 2));
  // a.png does not exist; the scope judges the path alone, so this shows the mount allowed the new
  // folder.
  EXPECT_TRUE(scope->is_allowed(place_ / "more" / "a.png"));

  // Deleted while still mounted, so unregistering has to release the watch itself.
  ASSERT_EQ(call("DELETE", "/api/libraries/" + id).status, 200);
  EXPECT_FALSE(watcher_->is_watching(id, 1));
}

}  // namespace
