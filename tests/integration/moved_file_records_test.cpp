// A file moved by the program into another watched directory's folder stays
// the image of the directory database that holds it: the target's watcher and
// rescans never record it a second time (and still import files nobody
// records), the owner's rescans, verification and repair keep its record, an
// unplugged target drive marks it offline instead of deleting it, and the
// gallery shows it once with its tags, rating and favourite. Real inotify,
// real rescans and the real server on temporary folders.
#include "services/directory_watcher/watcher.h"
#include "services/file_tracker/rescan.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

class MovedFileRecords : public ::testing::Test {
 protected:
  MovedFileRecords() {
    // No linger: once a move has committed, what the watcher sees of the
    // moved file is handled like any other event.
    server_.state().suppressed_paths = std::make_shared<services::file_tracker::SuppressedPaths>(0ms);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    owner_ = add(owner_folder_);
    target_ = add(target_folder_);
  }
  ~MovedFileRecords() override {
    if (watcher_) {
      watcher_->shutdown();
      test::eventually([&] { return watcher_->watches->shared->pending.size() == 0; }, 10s);
    }
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    server_.state().blocking_pool->join();
  }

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
  const db::library::Library& library() { return *server_.state().libraries.primary(); }

  void start_watcher() {
    services::directory_watcher::WatcherTimings timings;
    timings.import_delay = 50ms;
    timings.size_check_interval = 20ms;
    timings.unsettled_wait = 50ms;
    timings.busy_retry_step = 50ms;
    timings.music_delay = 50ms;
    watcher_ = test::start_watcher(server_.state_ptr(), io_.get_executor(), timings);
    ASSERT_TRUE(test::eventually([&] {
      return watcher_->is_watching(library().uuid(), owner_) && watcher_->is_watching(library().uuid(), target_);
    }));
  }

  // A picture in the owner's folder, imported completely, with a tag, a
  // rating and the favourite mark.
  std::int64_t curated_picture(const std::string& name, int shade) {
    const fs::path path = owner_folder_ / name;
    test::write_picture(path, 8, 8, {double(shade), 90, 160}, ".png");
    const auto result = services::importer::import_file(server_.state(), library(), path.string(), owner_, false);
    EXPECT_TRUE(result.image_id) << path;
    const std::int64_t id = result.image_id.value_or(0);
    library().pool().get()->exec("INSERT OR IGNORE INTO tags (id, name) VALUES (41, 'sunset')");
    directory(owner_)->exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" + std::to_string(id) +
                            ", 41, 1); UPDATE images SET rating = 'r', is_favorite = 1 WHERE id = " +
                            std::to_string(id));
    return id;
  }

  // What the program's move does to a file and its record: both paths
  // registered as its own move, the rename, the record pointed at the new
  // place (the image stays in its database), then the commit.
  void move_into_target(const fs::path& source, const fs::path& destination) {
    auto move = server_.state().suppressed_paths->suppress({source.string(), destination.string()});
    fs::rename(source, destination);
    auto connection = directory(owner_);
    SQLite::Statement update(*connection, "UPDATE image_files SET original_path = ?1 WHERE original_path = ?2");
    update.bind(1, destination.string());
    update.bind(2, source.string());
    ASSERT_EQ(update.exec(), 1);
    move.committed();
  }

  db::DbPool::Connection directory(std::int64_t id) { return library().directory_dbs().get_pool(id).get(); }
  std::int64_t count(std::int64_t id, const std::string& sql) { return directory(id)->execAndGet(sql).getInt64(); }
  std::int64_t records_of(std::int64_t id, const fs::path& path) {
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1");
    query.bind(1, path.string());
    query.executeStep();
    return query.getColumn(0).getInt64();
  }
  std::string status_of(std::int64_t id, const fs::path& path) {
    auto connection = directory(id);
    SQLite::Statement query(*connection, "SELECT file_status FROM image_files WHERE original_path = ?1");
    query.bind(1, path.string());
    return query.executeStep() ? query.getColumn(0).getString() : "<no record>";
  }

  services::file_tracker::ScanResult rescan(std::int64_t id, const fs::path& path, bool clean_deleted) {
    return services::file_tracker::rescan_directory(server_.state_ptr(), library(),
                                                    {id, path.string(), true, clean_deleted, true});
  }

  // Events are handled in the order they happened, and the work one starts
  // begins before that of a later one: once a picture made after the changes
  // under test is imported into the target and nothing is pending, the
  // changes were handled. The picture goes again before the test goes on.
  void handle_everything_so_far() {
    const fs::path later = target_folder_ / "later-sentinel.png";
    const auto idle = [&] { return watcher_->watches->shared->pending.size() == 0; };
    test::write_picture(later, 8, 8, {250, 250, 5}, ".png");
    ASSERT_TRUE(test::eventually([&] { return records_of(target_, later) == 1; }, 30s));
    ASSERT_TRUE(test::eventually(idle, 30s));
    fs::remove(later);
    ASSERT_TRUE(test::eventually([&] { return records_of(target_, later) == 0; }, 30s));
    ASSERT_TRUE(test::eventually(idle, 30s));
  }

  // The gallery's records of the moved image: the owner's image, once.
  void expect_shown_once(std::int64_t image_id, const fs::path& path) {
    const auto answer = server_.request("GET", "/api/images?per_page=400");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json page = answer.json();
    std::vector<json> shown;
    for (const auto& image : page["images"])
      if (image["file_path"] == path.string()) shown.push_back(image);
    ASSERT_EQ(shown.size(), 1u) << page.dump();
    EXPECT_EQ(shown[0]["directory_id"], owner_);
    EXPECT_EQ(shown[0]["id"], image_id);
    EXPECT_EQ(shown[0]["is_favorite"], true);
    EXPECT_EQ(shown[0]["rating"], "r");
    EXPECT_EQ(shown[0]["tags"], (json{{{"category", "general"}, {"name", "sunset"}}}));
  }

  test::TestServer server_;
  test::TempDir media_dir_;
  fs::path media_ = fs::canonical(media_dir_.path());
  fs::path owner_folder_ = folder("albums");
  fs::path target_folder_ = folder("target");
  std::int64_t owner_ = 0;
  std::int64_t target_ = 0;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher_;
};

TEST_F(MovedFileRecords, TheTargetsWatcherLeavesAMovedFileToItsRecordAndFollowsItsRenames) {
  const std::int64_t image = curated_picture("sunset.png", 10);
  start_watcher();

  const fs::path moved = target_folder_ / "sunset.png";
  move_into_target(owner_folder_ / "sunset.png", moved);
  // Touched after the move: an event of the target about a file it does not record.
  ASSERT_EQ(::utimensat(AT_FDCWD, moved.c_str(), nullptr, 0), 0);
  handle_everything_so_far();
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(records_of(owner_, moved), 1);

  // Renamed inside the target by the user: the owner's record follows, and
  // the new name is not taken for a new file.
  const fs::path renamed = target_folder_ / "evening.png";
  fs::rename(moved, renamed);
  ASSERT_TRUE(test::eventually([&] { return records_of(owner_, renamed) == 1; }, 30s));
  handle_everything_so_far();
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM images"), 0);
  EXPECT_EQ(records_of(owner_, moved), 0);
  expect_shown_once(image, renamed);

  // A file nobody records is still the target's.
  const fs::path own = target_folder_ / "own.png";
  test::write_picture(own, 8, 8, {30, 200, 30}, ".png");
  ASSERT_TRUE(test::eventually([&] { return records_of(target_, own) == 1; }, 30s));

  // Deleted from the target's folder: the owner's record goes with it.
  fs::remove(renamed);
  ASSERT_TRUE(test::eventually([&] { return count(owner_, "SELECT COUNT(*) FROM images") == 0; }, 30s));
  EXPECT_EQ(count(owner_, "SELECT COUNT(*) FROM image_tags"), 0);
  EXPECT_EQ(records_of(target_, own), 1);
}

TEST_F(MovedFileRecords, RescansAndChecksOfBothDirectoriesKeepOneRecord) {
  const std::int64_t image = curated_picture("sunset.png", 10);
  curated_picture("stays.png", 60);
  const fs::path moved = target_folder_ / "sunset.png";
  move_into_target(owner_folder_ / "sunset.png", moved);
  const fs::path own = target_folder_ / "own.png";
  test::write_picture(own, 8, 8, {30, 200, 30}, ".png");

  const auto target_scan = rescan(target_, target_folder_, true);
  EXPECT_EQ(target_scan.imported, 1u);
  EXPECT_EQ(target_scan.duplicates, 1u);
  EXPECT_EQ(records_of(target_, own), 1);
  EXPECT_EQ(records_of(target_, moved), 0);
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM images"), 1);
  // Again, now with the target's own file recorded: still nothing of the owner's.
  EXPECT_EQ(rescan(target_, target_folder_, true).imported, 0u);
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM images"), 1);

  const auto owner_scan = rescan(owner_, owner_folder_, true);
  EXPECT_EQ(owner_scan.removed, 0u);
  EXPECT_EQ(records_of(owner_, moved), 1);

  auto verified = server_.request("POST", "/api/directories/" + std::to_string(owner_) + "/verify", JSON_TYPE, "{}");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json()["deleted"], 0);
  EXPECT_EQ(verified.json()["drive_offline"], 0);
  EXPECT_EQ(verified.json()["verified"], 2);
  auto repaired = server_.request("POST", "/api/directories/" + std::to_string(owner_) + "/repair", JSON_TYPE, "{}");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  EXPECT_EQ(repaired.json()["removed"], 0);
  EXPECT_EQ(records_of(owner_, moved), 1);
  EXPECT_EQ(status_of(owner_, moved), "available");

  expect_shown_once(image, moved);
  EXPECT_EQ(server_.request("GET", "/api/images").json()["total"], 3);
}

TEST_F(MovedFileRecords, AnUnpluggedTargetDriveMarksTheMovedRecordOfflineAndItsReturnBringsItBack) {
  curated_picture("sunset.png", 10);
  curated_picture("stays.png", 60);
  const fs::path moved = target_folder_ / "sunset.png";
  move_into_target(owner_folder_ / "sunset.png", moved);
  const fs::path away = media_ / "target-unplugged";
  fs::rename(target_folder_, away);

  const std::string owner = std::to_string(owner_);
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"rescan with clean-up", [&] { EXPECT_EQ(rescan(owner_, owner_folder_, true).removed, 0u); }},
      {"verify",
       [&] {
         auto answer = server_.request("POST", "/api/directories/" + owner + "/verify", JSON_TYPE, "{}");
         ASSERT_EQ(answer.status, 200) << answer.body;
         EXPECT_EQ(answer.json()["deleted"], 0);
         EXPECT_EQ(answer.json()["drive_offline"], 1);
       }},
      {"repair",
       [&] {
         auto answer = server_.request("POST", "/api/directories/" + owner + "/repair", JSON_TYPE, "{}");
         ASSERT_EQ(answer.status, 200) << answer.body;
         EXPECT_EQ(answer.json()["removed"], 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directory(owner_)->exec("UPDATE image_files SET file_status = 'available'");
    c.check();
    EXPECT_EQ(status_of(owner_, moved), "drive_offline");
    EXPECT_EQ(count(owner_, "SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(count(owner_, "SELECT COUNT(*) FROM image_tags"), 2);
    EXPECT_EQ(status_of(owner_, owner_folder_ / "stays.png"), "available");
  }

  // The drive is back: the target's rescan sees the file and the owner's
  // record is available again, still not recorded by the target.
  fs::rename(away, target_folder_);
  EXPECT_EQ(rescan(target_, target_folder_, true).imported, 0u);
  EXPECT_EQ(status_of(owner_, moved), "available");
  EXPECT_EQ(count(target_, "SELECT COUNT(*) FROM image_files"), 0);
}

}  // namespace
