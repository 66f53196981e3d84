// Checking the library against the disk over HTTP, against the real server
// and queue: verification of one directory or several, the queued
// verification of every directory, the clean-up of deleted files' records
// and the report of one missing file. Records of files the program never
// saw (moved or deleted behind its back, on a drive that went away) are
// written with SQL, so each case is exactly the state it names.
#include "db/directory_db.h"
#include "server/middleware/access_control.h"
#include "services/file_tracker/presence.h"
#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tq = services::task_queue;
using services::file_tracker::classify_missing_path;
using services::file_tracker::PathAvailability;

namespace {

// Sent with the requests that carry a JSON body. The bulk route answers 415 to the same kind of
// body sent as text/plain, so leaving the header out would test the wrong refusal.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
// Passed as the peer address where a request has to come from another machine on the local
// network; bulk_verify otherwise uses 127.0.0.1.
const std::string LAN_PEER = "192.168.1.5";

// A top-level folder that does not exist on this machine.
std::string absent_top_folder() {
  // A random number and the process id make a clash with an existing folder very unlikely. No test
  // may create the folder: the first component of the path has to be absent for the path to count
  // as being on an offline drive.
  std::random_device seed;
  return "/qm-offline-" + std::to_string(seed()) + std::to_string(::getpid());
}

// GoogleTest builds a new fixture for each test, so the server, its databases and the temporary
// folder start afresh. A test records folders with watch, fills their databases with seed_image,
// changes the disk, sends a request, then reads back rows, thumbnails and counters. The task queue
// stands still until a test starts it, so the direct routes are tested without it.
class Verification : public ::testing::Test {
 protected:
  ~Verification() override {
    // The destructor body runs before the members are destroyed, so the worker stops while server_
    // still exists. A test that starts the queue without start_queue must set the flag itself.
    if (queue_running_) tq::stop_task_queue(server_.state());
  }

  void start_queue() {
    tq::QueueOptions options;
    options.worker_count = 1;
    // A short idle wait keeps the worker from holding up a test that polls for its result.
    options.timings.idle_wait = 50ms;
    tq::start_task_queue(server_.state_ptr(), options);
    queue_running_ = true;
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }
  // The connection lives until the end of the full expression, so the value has to be read out
  // within it.
  std::int64_t library_count(const std::string& sql) { return library().pool().get()->execAndGet(sql).getInt64(); }

  // A watched directory at `root`, which need not exist: the row and its
  // database, as adding the folder left them while its drive was there.
  std::int64_t watch(const fs::path& root, bool with_database = true) {
    // Held for the whole method because SQLite keeps the last inserted row id per connection;
    // another connection from the pool would not know the id of this insert.
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)");
    insert.bind(1, root.string());
    insert.bind(2, root.filename().string());
    insert.exec();
    const auto id = connection->getLastInsertRowid();
    // Creates the directory's own database, which seed_image and status_of then open. Passing
    // false leaves only the row, for a test that puts its own file in that place.
    if (with_database) library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
    return id;
  }
  db::DbPool::Connection directory(std::int64_t id) { return library().directory_dbs().get_pool(id).get(); }

  // One image with `hash` and a file record for each of `paths`; the image id.
  std::int64_t seed_image(std::int64_t id, const std::string& hash, const std::vector<std::string>& paths) {
    auto connection = directory(id);
    SQLite::Statement image(*connection, "INSERT INTO images (filename, file_hash) VALUES ('seed', ?1)");
    image.bind(1, hash);
    image.exec();
    // Read before the file records are inserted, since each of those inserts changes the
    // connection's last row id.
    const auto image_id = connection->getLastInsertRowid();
    for (const auto& path : paths) {
      SQLite::Statement file(*connection, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
      file.bind(1, image_id);
      file.bind(2, path);
      file.exec();
    }
    return image_id;
  }
  // file_status of the record of `path`, "gone" without one.
  std::string status_of(std::int64_t id, const std::string& path) {
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT file_status, last_verified_at FROM image_files WHERE original_path = ?1");
    query.bind(1, path);
    if (!query.executeStep()) return "gone";
    const std::string status = query.getColumn(0).getString();
    // Gives an offline record without a verification time a status of its own. A test that expects
    // plain "drive_offline" thereby also checks that the time was written.
    if (status == "drive_offline" && query.getColumn(1).isNull()) return "drive_offline without time";
    return status;
  }
  std::int64_t count(std::int64_t id, const std::string& sql) { return directory(id)->execAndGet(sql).getInt64(); }

  fs::path thumbnail(const std::string& hash) {
    // Only the first 16 characters of the hash make the file name, so two hashes that agree in
    // them share one thumbnail. Seeded hashes that need separate thumbnails must differ within
    // that length.
    return server_.data_dir() / "thumbnails" / (hash.substr(0, 16) + ".webp");
  }
  void make_thumbnail(const std::string& hash) { test::write_file(thumbnail(hash), "webp"); }
  fs::path database(std::int64_t id) { return server_.data_dir() / "directories" / (std::to_string(id) + ".db"); }

  test::HttpResponse verify(std::int64_t id, const std::string& query = "") {
    return server_.request("POST", "/api/directories/" + std::to_string(id) + "/verify" + query);
  }
  test::HttpResponse bulk_verify(const std::string& body, const test::Headers& headers = JSON_TYPE,
                                 const std::string& peer = "127.0.0.1") {
    return server_.request("POST", "/api/directories/bulk-verify", headers, body, peer);
  }
  test::HttpResponse file_missing(const std::string& path) {
    return server_.request("POST", "/api/library/file-missing", JSON_TYPE, json({{"file_path", path}}).dump());
  }

  // Adds the user and returns headers that identify them. OR IGNORE lets a test call it more than
  // once. The content type is included because these headers take the place of JSON_TYPE in
  // bulk_verify.
  test::Headers lan_token() {
    library_exec("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) VALUES "
                 "(7, 'lan', 'x', 'local_network', 1)");
    // Id, name, access level and write permission repeat the row inserted above, and the token is
    // encoded with the running server's own secret. It expires an hour from now, well after a test
    // has ended.
    server::middleware::access_control::Claims claims{
        7, "lan", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    return {{"Authorization", "Bearer " + encode_claims(claims, server_.state().jwt_secret)},
            {"Content-Type", "application/json"}};
  }

  test::TestServer server_;
  test::TempDir tmp_dir_;
  // Must be declared after tmp_dir_, because members are initialised in declaration order and
  // fs::canonical throws on a path that does not exist. Resolving links here keeps them out of the
  // root paths the tests record.
  fs::path tmp_ = fs::canonical(tmp_dir_.path());
  bool queue_running_ = false;
};

// Builds the whole answer for one directory, so comparing against it also catches an extra or a
// lacking key.
json counts(std::int64_t id, int deleted, int offline, int verified) {
  return {{"deleted", deleted}, {"directory_id", id}, {"drive_offline", offline}, {"verified", verified}};
}

// Sets two judgements side by side: classify_missing_path sees only the path, while the
// verification also looks at the directory's root. They differ for the unplugged drive: its path
// alone reads as Missing because the top-level folder exists, yet the absent root makes the record
// Offline.
TEST_F(Verification, EachCaseIsClassifiedByItsPathAndVerifiedByItsDirectorysRoot) {
  // The order matters: the values index expected_status in the loop below.
  enum Outcome { Verified, Deleted, Offline, Unchanged };
  struct Case {
    std::string name;
    fs::path root;
    fs::path path;
    PathAvailability by_path;  // classify_missing_path, which knows no root
    Outcome by_root;           // the verification of the directory at `root`
  };
  // Shared by two cases: once as the watched root itself, once as the place of a record whose root
  // is online.
  const std::string absent = absent_top_folder();
  // Makes a root that holds one unrelated file. Without other.png the root would be empty once its
  // image is gone, which counts as an unplugged mount point, and the cases that expect Deleted
  // would come out as Offline.
  const auto folder = [&](const std::string& name) {
    fs::create_directories(tmp_ / name / "pics");
    test::write_file(tmp_ / name / "pics" / "other.png", "x");
    return tmp_ / name / "pics";
  };

  const fs::path present = folder("present");
  test::write_file(present / "a.png", "x");
  const fs::path dangling = folder("dangling");
  // The link exists but its target was never made, so a lookup that follows links finds nothing
  // and the record counts as deleted.
  fs::create_symlink(dangling / "nowhere.png", dangling / "a.png");
  const fs::path deleted = folder("deleted");
  const fs::path looping = folder("looping");
  fs::create_symlink(looping / "a.png", looping / "a.png");  // its lookup cannot tell
  // A drive mounted below a folder that stays when it is unplugged.
  const fs::path usb = tmp_ / "media" / "alice" / "USB" / "pics";
  fs::create_directories(usb);
  // Removes the mount folder but leaves media/alice, so only the root and the folder above it are
  // gone.
  fs::remove_all(tmp_ / "media" / "alice" / "USB");
  // A mount point with nothing mounted on it.
  const fs::path emptied = tmp_ / "mnt" / "pics";
  fs::create_directories(emptied);
  const fs::path outside = folder("outside");
  const fs::path also_outside = folder("also-outside");
  // The folder exists but gone.png is never written, so the record outside the root can be told to
  // be deleted rather than offline.
  fs::create_directories(tmp_ / "elsewhere");

  const std::vector<Case> cases = {
      {"present", present, present / "a.png", PathAvailability::Present, Verified},
      {"a link to a missing target", dangling, dangling / "a.png", PathAvailability::Missing, Deleted},
      {"deleted under an online root", deleted, deleted / "gone.png", PathAvailability::Missing, Deleted},
      {"a lookup that cannot tell", looping, looping / "a.png", PathAvailability::Missing, Unchanged},
      {"under a top-level folder that does not exist", fs::path(absent) / "pics", fs::path(absent) / "pics" / "a.png",
       PathAvailability::DriveOffline, Offline},
      {"an unplugged drive below /media/<user>", usb, usb / "a.png", PathAvailability::Missing, Offline},
      {"an emptied root", emptied, emptied / "a.png", PathAvailability::Missing, Offline},
      {"a deleted record outside the root", outside, tmp_ / "elsewhere" / "gone.png", PathAvailability::Missing,
       Deleted},
      {"an offline record outside the root", also_outside, fs::path(absent) / "x" / "a.png",
       PathAvailability::DriveOffline, Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_missing_path(c.path), c.by_path);

    const auto id = watch(c.root);
    // The directory id keeps the thumbnails of the cases apart, but only while it has one digit:
    // ids 1 and 10 would both give c0ffee1000000000 as the first 16 characters. The nine cases
    // stay below that if ids count up from 1.
    const std::string hash = "c0ffee" + std::to_string(id) + "0000000000000000";
    seed_image(id, hash, {c.path.string()});
    make_thumbnail(hash);
    auto answer = verify(id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Each comparison becomes 0 or 1, as every case has one record. Unchanged matches none of them
    // and expects three zeros: a lookup that cannot tell is not counted at all.
    EXPECT_EQ(answer.json(), counts(id, c.by_root == Deleted, c.by_root == Offline, c.by_root == Verified));
    const std::string expected_status[] = {"available", "gone", "drive_offline", "available"};
    EXPECT_EQ(status_of(id, c.path.string()), expected_status[c.by_root]);
    // An image goes with its last file record, and its thumbnail with it. An offline or undecided
    // record keeps both.
    EXPECT_EQ(count(id, "SELECT COUNT(*) FROM images"), c.by_root == Deleted ? 0 : 1);
    EXPECT_EQ(fs::exists(thumbnail(hash)), c.by_root != Deleted);
  }
}

// The first run verifies ok.png and kept.png, marks one record offline and deletes gone.png,
// moved.png and copy-gone.png, hence 3, 1 and 2. The later runs find only the two present files to
// count.
TEST_F(Verification, DeletedFilesGoOfflineOnesStayAndASecondRunSkipsThem) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  test::write_file(pics / "ok.png", "x");
  const std::string offline = absent_top_folder() + "/pics/a.png";
  const std::int64_t n = watch(pics);
  seed_image(n, "aaaa000000000000", {(pics / "ok.png").string()});
  seed_image(n, "bbbb000000000000", {(pics / "gone.png").string()});
  seed_image(n, "cccc000000000000", {offline});
  // An image that keeps another file keeps its row and its thumbnail.
  test::write_file(pics / "kept.png", "x");
  const auto both = seed_image(n, "dddd000000000000", {(pics / "kept.png").string(), (pics / "moved.png").string()});
  // Content shown by another directory's image keeps its thumbnail.
  const fs::path other = tmp_ / "other";
  fs::create_directories(other);
  test::write_file(other / "same.png", "x");
  // The same hash is recorded in two directories. The file here exists, so this image still needs
  // the thumbnail when the copy in the first directory is deleted.
  seed_image(watch(other), "eeee000000000000", {(other / "same.png").string()});
  seed_image(n, "eeee000000000000", {(pics / "copy-gone.png").string()});
  for (const auto* hash : {"bbbb000000000000", "dddd000000000000", "eeee000000000000"}) make_thumbnail(hash);
  // Records written with SQL do not pass through the code that keeps this counter, so it is set by
  // hand to the five images seeded in n. Two of them go, which leaves the 3 expected below.
  library_exec("UPDATE watch_directories SET image_count = 5 WHERE id = " + std::to_string(n));

  // Subscribing has to come before the request, or the events sent during the verification would
  // be missed.
  auto events = server_.state().events.library.subscribe();
  auto first = verify(n);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), counts(n, 3, 1, 2));
  // Open pages hear of each image that went.
  std::vector<std::string> removed;
  for (auto received = events.try_receive(); received.kind == services::events::ReceiveResult::Kind::Message;
       received = events.try_receive()) {
    // The first six characters of a message stand before the JSON and are cut off, as the parser
    // would throw on them.
    const auto event = json::parse(received.message->substr(6));
    if (event["type"] == "image_removed") removed.push_back(event["data"]["image_id"].dump());
  }
  // The images with hashes bbbb and eeee in n are gone. The one with dddd lost a file but still
  // has kept.png, so no event is expected for it.
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(status_of(n, offline), "drive_offline");
  EXPECT_EQ(status_of(n, (pics / "gone.png").string()), "gone");
  EXPECT_FALSE(fs::exists(thumbnail("bbbb000000000000")));
  EXPECT_EQ(count(n, "SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(both)), 1);
  EXPECT_TRUE(fs::exists(thumbnail("dddd000000000000")));
  EXPECT_TRUE(fs::exists(thumbnail("eeee000000000000")));
  // The directory's counters follow what went.
  EXPECT_EQ(library_count("SELECT image_count FROM watch_directories WHERE id = " + std::to_string(n)), 3);

  auto second = verify(n);
  ASSERT_EQ(second.status, 200) << second.body;
  // The offline record is still in the database but is not counted again, so drive_offline is 0
  // here and not 1.
  EXPECT_EQ(second.json(), counts(n, 0, 0, 2));

  auto bulk = bulk_verify(json({{"directory_ids", {999, n}}}).dump());
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.json()["results"][0], json({{"directory_id", 999}, {"error", "Not found: Directory not found"}}));
  EXPECT_EQ(bulk.json()["results"][1], counts(n, 0, 0, 2));
  // The message counts the ids listed, including 999 which has no directory, while the totals come
  // from the one that could be verified.
  EXPECT_EQ(bulk.json()["message"], "Verified 2 directories: 2 OK, 0 deleted, 0 offline");
  EXPECT_EQ(bulk.json()["total"], json({{"deleted", 0}, {"drive_offline", 0}, {"verified", 2}}));
}

// The same directory is listed twice to show that ids are worked through in turn and not merged.
// The first pass deletes gone.png and gives 1 deleted and 1 verified; the second finds only
// ok.png. The totals are therefore 1 deleted and 2 verified.
TEST_F(Verification, TheBulkRouteAddsUpEveryListedDirectoryInItsOrder) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  test::write_file(pics / "ok.png", "x");
  const std::int64_t n = watch(pics);
  seed_image(n, "aaaa000000000000", {(pics / "ok.png").string()});
  seed_image(n, "bbbb000000000000", {(pics / "gone.png").string()});

  // A null library_id is accepted here, whereas an unknown name gets a 404 in the bad input test.
  auto answer = bulk_verify(json({{"directory_ids", {999, n, n}}, {"library_id", nullptr}}).dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(),
            json({{"message", "Verified 3 directories: 2 OK, 1 deleted, 0 offline"},
                  {"results",
                   {json({{"directory_id", 999}, {"error", "Not found: Directory not found"}}), counts(n, 1, 0, 1),
                    counts(n, 0, 0, 1)}},
                  {"total", {{"deleted", 1}, {"drive_offline", 0}, {"verified", 2}}}}));
}

// Of the indexes 0 to 699, 234 are divisible by 3 and have a file, which leaves 466 to delete. The
// number of records is there to make the work span more than a handful of rows, so a batch dropped
// or counted twice would change the sums.
TEST_F(Verification, ManyRecordsAreWrittenInBatchesAndAllCounted) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  const std::int64_t n = watch(pics);
  {
    // The inner block ends the transaction and gives up the connection before the verification
    // needs to write to the same database. Without the commit, the transaction's destructor would
    // roll every insert back.
    auto connection = directory(n);
    SQLite::Transaction transaction(*connection);
    for (int i = 0; i < 700; ++i) {
      const std::string name = "f" + std::to_string(i) + ".png";
      // Every third file is there; the others were deleted.
      if (i % 3 == 0) test::write_file(pics / name, "x");
      connection->exec("INSERT INTO images (filename, file_hash) VALUES ('seed', 'h" + std::to_string(i) + "')");
      // Odd indexes start with file_exists 0 and even ones with 1, whatever is on disk. Of the 234
      // present files 117 start with the wrong value, so the check for file_exists = 1 below
      // passes only if the verification corrects them.
      connection->exec("INSERT INTO image_files (image_id, original_path, file_exists) VALUES (" +
                       std::to_string(connection->getLastInsertRowid()) + ", '" + (pics / name).string() + "', " +
                       (i % 2 ? "0" : "1") + ")");
    }
    transaction.commit();
  }
  auto answer = verify(n);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), counts(n, 466, 0, 234));
  EXPECT_EQ(count(n, "SELECT COUNT(*) FROM image_files WHERE file_exists = 1 AND file_status = 'available'"), 234);
  EXPECT_EQ(count(n, "SELECT COUNT(*) FROM images"), 234);
}

// Each row pairs a malformed or unknown input with its status. The valid id n is used with the
// unknown library so that the 404 can only be about the library.
TEST_F(Verification, BadInputGetsItsAnswerAndCreatesNoDatabase) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  const std::int64_t n = watch(pics);
  struct Case {
    std::string target;
    std::string body;
    test::Headers headers;
    int status;
    std::string detail;  // "" when the body is not checked
  };
  const std::vector<Case> cases = {
      {"/api/directories/abc/verify", "", {}, 400, ""},
      {"/api/directories/" + std::to_string(n) + "/verify?library_id=nope", "", {}, 404,
       "Library 'nope' not found or not mounted"},
      {"/api/directories/424242/verify", "", {}, 404, "Directory not found"},
      {"/api/directories/bulk-verify", R"({"directory_ids":[1],"library_id":"nope"})", JSON_TYPE, 404,
       "Library 'nope' not found or not mounted"},
      {"/api/directories/bulk-verify", R"({"library_id":"primary"})", JSON_TYPE, 422, ""},
      {"/api/directories/bulk-verify", R"({"directory_ids":["1"]})", JSON_TYPE, 422, ""},
      {"/api/directories/bulk-verify", R"({"directory_ids":[1.5]})", JSON_TYPE, 422, ""},
      {"/api/directories/bulk-verify", R"({"directory_ids":[1]})", {{"Content-Type", "text/plain"}}, 415, ""},
      {"/api/library/file-missing", R"({"path":"/x"})", JSON_TYPE, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto answer = server_.request("POST", c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  // An empty list is answered before the library is looked up: the same unknown name with one id
  // gives 404 in the table above. The answer also has no message. Comparing the raw text fixes the
  // order of the keys too.
  auto empty = bulk_verify(R"({"directory_ids":[],"library_id":"nope"})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"results":[],"total":{"deleted":0,"drive_offline":0,"verified":0}})");
  auto rowless = bulk_verify(R"({"directory_ids":[777]})");
  EXPECT_EQ(rowless.body, R"({"message":"Verified 1 directories: 0 OK, 0 deleted, 0 offline",)"
                          R"("results":[{"directory_id":777,"error":"Not found: Directory not found"}],)"
                          R"("total":{"deleted":0,"drive_offline":0,"verified":0}})");
  // Opening a directory's database can create its file, so a request for an id without a row must
  // be turned down before that happens.
  EXPECT_FALSE(fs::exists(database(424242)));
  EXPECT_FALSE(fs::exists(database(777)));
}

// A hidden folder and an id that has no row must get the same words, or the answer would tell the
// caller that the folder exists.
TEST_F(Verification, AFolderHiddenFromTheCallerAnswersAsOneWithoutARow) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  const std::int64_t hidden = watch(pics);
  seed_image(hidden, "bbbb000000000000", {(pics / "gone.png").string()});
  library_exec("UPDATE watch_directories SET lan_visible = 0 WHERE id = " + std::to_string(hidden));
  const auto lan = lan_token();

  auto one = server_.request("POST", "/api/directories/" + std::to_string(hidden) + "/verify", lan, {}, LAN_PEER);
  EXPECT_EQ(one.status, 404) << one.body;
  EXPECT_EQ(one.json()["detail"], "Directory not found");
  auto bulk = bulk_verify(json({{"directory_ids", {hidden, 999}}}).dump(), lan, LAN_PEER);
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.json()["results"], json({{{"directory_id", hidden}, {"error", "Not found: Directory not found"}},
                                          {{"directory_id", 999}, {"error", "Not found: Directory not found"}}}));
  // The folder is empty, so a verification would have marked this record offline. Finding it still
  // available shows that the refusal came before any check of the files.
  EXPECT_EQ(status_of(hidden, (pics / "gone.png").string()), "available");
}

// A report alone does not remove a record: the server looks for itself. here.png stays in the
// folder, so the root is neither missing nor empty and the loss of ghost.png can be confirmed.
TEST_F(Verification, AReportedFileGoesOnlyWhenItIsConfirmedGone) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  test::write_file(pics / "here.png", "x");
  const std::int64_t n = watch(pics);
  seed_image(n, "aaaa000000000000", {(pics / "here.png").string()});
  seed_image(n, "bbbb000000000000", {(pics / "ghost.png").string()});
  make_thumbnail("bbbb000000000000");
  const fs::path usb = tmp_ / "media" / "alice" / "USB" / "pics";
  fs::create_directories(usb);
  const std::int64_t unplugged = watch(usb);
  seed_image(unplugged, "cccc000000000000", {(usb / "a.png").string()});
  // Takes the drive away after its record was written. The report about a.png then cannot be
  // confirmed, and the record stays "available"; unlike a verification, this route does not mark
  // it offline.
  fs::remove_all(tmp_ / "media" / "alice" / "USB");

  struct Case {
    std::string path;
    json answer;
    std::int64_t directory;
    std::string status_after;
  };
  const std::vector<Case> cases = {
      {(pics / "ghost.png").string(), json({{"marked_missing", true}}), n, "gone"},
      {(pics / "here.png").string(), json({{"marked_missing", false}, {"message", "File still exists"}}), n,
       "available"},
      {(usb / "a.png").string(),
       json({{"marked_missing", false}, {"message", "File could not be confirmed missing"}}), unplugged, "available"},
      {(pics / "never.png").string(), json({{"marked_missing", false}, {"message", "File not found in any directory"}}),
       n, "gone"},
      // Recorded paths are compared as they are.
      {(pics / "." / "here.png").string(),
       json({{"marked_missing", false}, {"message", "File not found in any directory"}}), n, "gone"},
  };
  // For the two paths that have no record, "gone" means only that status_of finds no row, before
  // the request as well as after. The path with "." in it names an existing file, but its text
  // differs from the recorded one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = file_missing(c.path);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), c.answer);
    EXPECT_EQ(status_of(c.directory, c.path), c.status_after);
  }
  EXPECT_FALSE(fs::exists(thumbnail("bbbb000000000000")));
  // Only the image of here.png is left; the one of ghost.png went with its single file record.
  EXPECT_EQ(count(n, "SELECT COUNT(*) FROM images"), 1);
}

// Of the five records, ok.png is present, two are confirmed deleted and two lie on drives that are
// gone. Only the deleted two may be removed, which gives the 2 in the answer.
TEST_F(Verification, CleanMissingForgetsDeletedFilesAndKeepsThoseOfAnUnpluggedDrive) {
  const fs::path pics = tmp_ / "pics";
  fs::create_directories(pics);
  test::write_file(pics / "ok.png", "x");
  const std::int64_t n = watch(pics);
  seed_image(n, "aaaa000000000000", {(pics / "ok.png").string()});
  seed_image(n, "bbbb000000000000", {(pics / "gone.png").string()});
  const fs::path usb = tmp_ / "media" / "alice" / "USB" / "pics";
  fs::create_directories(usb);
  test::write_file(usb / "a.png", "x");
  const std::int64_t unplugged = watch(usb);
  seed_image(unplugged, "cccc000000000000", {(usb / "a.png").string()});
  fs::remove_all(tmp_ / "media" / "alice" / "USB");
  // Records outside their folder's root: the root being there says nothing of
  // them. One on a drive that is gone stays; one whose folder is still there goes.
  const std::string elsewhere_offline = absent_top_folder() + "/pics/a.png";
  seed_image(n, "dddd000000000000", {elsewhere_offline});
  fs::create_directories(tmp_ / "elsewhere");
  seed_image(n, "eeee000000000000", {(tmp_ / "elsewhere" / "gone.png").string()});

  auto answer = server_.request("POST", "/api/library/clean-missing");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"message":"Removed 2 missing file references","removed":2})");
  EXPECT_EQ(status_of(n, (pics / "gone.png").string()), "gone");
  EXPECT_EQ(status_of(n, (tmp_ / "elsewhere" / "gone.png").string()), "gone");
  // Checks only that the record survived, leaving open which status it has.
  EXPECT_NE(status_of(n, elsewhere_offline), "gone");
  // The clean-up marks the record offline but leaves last_verified_at empty, where a verification
  // fills it in.
  EXPECT_EQ(status_of(unplugged, (usb / "a.png").string()), "drive_offline without time");
}

// Both folders keep ok.png, so their roots are not taken for empty mount points and each gives 1
// verified and 1 deleted.
TEST_F(Verification, TheQueuedVerificationChecksEveryDirectoryOneAfterAnother) {
  std::vector<std::int64_t> ids;
  std::vector<fs::path> gone;
  for (const char* name : {"one", "two"}) {
    const fs::path pics = tmp_ / name;
    fs::create_directories(pics);
    test::write_file(pics / "ok.png", "x");
    ids.push_back(watch(pics));
    seed_image(ids.back(), std::string(name) + "0000000000000", {(pics / "ok.png").string()});
    gone.push_back(pics / "gone.png");
    seed_image(ids.back(), std::string(name) + "1111111111111", {gone.back().string()});
  }

  // Sent while the queue is stopped, so the task row can be read below before a worker changes it.
  auto answer = server_.request("POST", "/api/library/verify-files");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(answer.json()["task_id"].is_number_integer()) << answer.body;
  EXPECT_EQ(answer.json()["message"], "File verification queued");
  const auto task = answer.json()["task_id"].get<std::int64_t>();
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM task_queue WHERE id = " + std::to_string(task) +
                          " AND task_type = 'verify_files' AND payload = '{}' AND priority = 1"),
            1);

  // Capturing must begin before the worker starts, or the line for the first directory could be
  // lost.
  test::LogCapture log;
  start_queue();
  ASSERT_TRUE(test::eventually([&] {
    return library_count("SELECT COUNT(*) FROM task_queue WHERE status = 'completed' AND id = " +
                         std::to_string(task)) == 1;
  }));
  // One line per directory.
  EXPECT_EQ(log.matching("[TaskQueue] Verify complete: 1 verified, 1 deleted, 0 offline").size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(status_of(ids[i], gone[i].string()), "gone");
    EXPECT_EQ(count(ids[i], "SELECT COUNT(*) FROM image_files"), 1);
  }
}

}  // namespace

namespace {

// One directory's failure makes the whole task end as failed, yet the records of the other
// directory must still be brought up to date.
TEST_F(Verification, ADirectoryThatCannotBeVerifiedDoesNotStopTheOthers) {
  fs::create_directories(tmp_ / "broken");
  // The row is made without a database, so no pool has opened the path before the unreadable
  // content is written there.
  const std::int64_t broken = watch(tmp_ / "broken", false);
  // A database file holding something else: it cannot be opened.
  test::write_file(database(broken), std::string(4096, 'g'));
  const fs::path pics = tmp_ / "fine";
  fs::create_directories(pics);
  test::write_file(pics / "ok.png", "x");
  const std::int64_t fine = watch(pics);
  seed_image(fine, "fine000000000000", {(pics / "gone.png").string()});

  auto answer = server_.request("POST", "/api/library/verify-files");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto task = std::to_string(answer.json()["task_id"].get<std::int64_t>());
  // Set up here and not through start_queue because the retry delay has to change as well. The
  // flag below is then needed for the destructor to stop the worker.
  tq::QueueOptions options;
  options.worker_count = 1;
  options.timings.idle_wait = 50ms;
  // A failing task is tried again before it is given up. Without a delay between the attempts it
  // reaches 'failed' within the time the test waits.
  options.timings.retry_base_delay = 0s;
  tq::start_task_queue(server_.state_ptr(), options);
  queue_running_ = true;
  // Waits for the final status and not for the first error. The text streamed after the assertion
  // is evaluated only when it fails, and shows the status, attempts and error the task had
  // reached.
  ASSERT_TRUE(test::eventually(
      [&] { return library_count("SELECT COUNT(*) FROM task_queue WHERE status = 'failed' AND id = " + task) == 1; }))
      << library().pool().get()->execAndGet("SELECT status || ' ' || attempts || ' ' || IFNULL(error_message, '') FROM task_queue WHERE id = " + task).getString();
  EXPECT_EQ(status_of(fine, (pics / "gone.png").string()), "gone");
  // The cause must stay readable in the task's row, although the other directory was verified in
  // the same run.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM task_queue WHERE error_message LIKE '%is damaged%' AND id = " + task),
            1);
}

}  // namespace
