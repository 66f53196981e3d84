// A batch move under the real directory watcher (inotify on temporary
// folders): the program's own renames neither drop the moved image's record
// nor import the moved file a second time, and an undone move leaves the
// records as they were.
#include "services/curation/batch.h"
#include "server/middleware/access_control.h"
#include "services/directory_watcher/watcher.h"
#include "services/file_tracker/rescan.h"
#include "services/importer/import.h"
#include "support/event_stream.h"
#include "support/eventually.h"
#include "support/library_fixture.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace batch = services::curation;

namespace {

using test::eventually;

// Runs the watcher on two threads of its own io_context while the test thread moves files and
// polls the databases. Directory 1 is the fixture's media folder and target_id the second watched
// folder.
class BatchMoveWatcher : public ::testing::Test, public test::LibraryFixture {
 protected:
  // The threads start in the constructor body, when all members exist. The work guard keeps
  // io.run() from returning while there is nothing to do yet.
  BatchMoveWatcher() {
    target_id = add_directory(target_dir.path());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The order matters. The watcher is shut down and its pending work drains while the threads
  // still run; then the io_context stops and the threads are joined, since destroying a joinable
  // std::thread ends the program. The blocking pool comes last. The wait is limited to 3 seconds,
  // so a stuck watcher cannot hang the test run.
  ~BatchMoveWatcher() override {
    if (watcher) {
      watcher->shutdown();
      eventually([&] { return watcher->watches->shared->pending.size() == 0; }, 3s);
    }
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    state->blocking_pool->join();
  }

  // Waits until both folders are watched, because changes made before that would raise no events
  // and the test would prove nothing.
  void start_watcher() {
    watcher = test::start_watcher(state, io.get_executor(), timings);
    ASSERT_TRUE(eventually([&] { return watcher->is_watching(library->uuid(), 1); }));
    ASSERT_TRUE(eventually([&] { return watcher->is_watching(library->uuid(), target_id); }));
  }

  std::int64_t in_directory(const std::string& sql, std::int64_t id) const {
    auto connection = directory_db(id);
    return count(*connection, sql);
  }

  // Events are handled in order: once a picture made after the move is
  // imported (and its removal handled) and nothing is pending, the move's
  // own events were handled too.
  void handle_everything_so_far(const fs::path& folder, std::int64_t directory) {
    // The same name is used in every call, which works because the picture and its record are
    // removed again before the method returns.
    const auto later = folder / "later-sentinel.png";
    const auto recorded = [&] {
      return in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" + later.string() + "'",
                          directory);
    };
    const auto idle = [&] { return watcher->watches->shared->pending.size() == 0; };
    picture(later, 99);
    ASSERT_TRUE(eventually([&] { return recorded() == 1; }, 30s)) << "the later picture was not imported";
    ASSERT_TRUE(eventually(idle, 30s));
    fs::remove(later);
    // The record has to be gone as well, because the test counts all rows of these databases
    // afterwards.
    ASSERT_TRUE(eventually([&] { return recorded() == 0; }, 30s)) << "the later picture's record stayed";
    ASSERT_TRUE(eventually(idle, 30s));
  }

  // Calls the batch function directly, without a server, as a viewer on the host itself. The
  // target is given as a path and not as a directory id.
  batch::BatchOutcome move(const std::vector<batch::RequestedImage>& images) {
    const services::visibility::Viewer host{.scope = server::middleware::access_control::AccessScope::Localhost};
    return batch::batch_move(*state, host, images, target_dir.path());
  }

  test::TempDir target_dir;
  std::int64_t target_id = 0;
  // Short delays bring the watcher's reactions within a fraction of a second, so the long limits
  // in the waits are reserved for slow machines.
  services::directory_watcher::WatcherTimings timings{.import_delay = 100ms,
                                                      .size_check_interval = 50ms,
                                                      .unsettled_wait = 100ms,
                                                      .busy_retry_step = 50ms,
                                                      .music_delay = 100ms,
                                                      .parent_poll_interval = 200ms};
  // Members are destroyed in reverse order, so io is declared before the guard and the watcher
  // that use it.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher;
};

}  // namespace

TEST_F(BatchMoveWatcher, TheWatcherNeitherDropsNorRecordsAgainWhatTheMoveMoved) {
  for (const auto* name : {"a.png", "b.png"}) {
    // The first letter serves as the shade: 97 for a.png and 98 for b.png, different from the 50
    // and 99 used for the other pictures.
    picture(media / name, name[0]);
    // Imported before the watcher starts, so the ids 1 and 2 follow the order of the loop and no
    // watcher import can get in between.
    services::importer::import_file(*state, *library, (media / name).string(), 1, true);
  }
  // A tag set by hand cannot come back from the file, so it shows whether the record itself
  // survived.
  directory_db(1)->exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 7, 1)");
  // Takes the name a.png in the target, which forces the moved picture to become a_1.png.
  picture(target_dir.path() / "a.png", 50);
  services::importer::import_file(*state, *library, (target_dir.path() / "a.png").string(), target_id, true);
  start_watcher();

  const auto outcome = move({{1, 1, std::nullopt}, {2, 1, std::nullopt}});
  EXPECT_EQ(outcome.done, 2);
  EXPECT_TRUE(outcome.errors.empty()) << outcome.errors;
  // A move raises events in both folders, so each one gets its own later picture before the
  // records are checked.
  handle_everything_so_far(media, 1);
  handle_everything_so_far(target_dir.path(), target_id);

  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" +
                             (target_dir.path() / "a_1.png").string() + "' AND image_id = 1",
                         1),
            1);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" +
                             (target_dir.path() / "b.png").string() + "' AND image_id = 2",
                         1),
            1);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_tags WHERE image_id = 1", 1), 1);
  // Still two images: neither was dropped, and neither was added again under a new id.
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images", 1), 2);
  // The target's own database holds only its own picture, also after
  // rescans of both folders (the target's with its clean-up).
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files", target_id), 1);
  // A rescan looks at the folders instead of the events. The target folder holds two files
  // recorded in directory 1's database, which must not be imported here; the rescan of the source
  // must not treat them as missing.
  services::file_tracker::rescan_directory(state, *library, {target_id, target_dir.path().string(), true, true, true});
  services::file_tracker::rescan_directory(state, *library, {1, media.string(), true, true, true});
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files", target_id), 1);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files WHERE file_status = 'available'", 1), 2);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_tags WHERE image_id = 1", 1), 1);

  // An undone move (a commit that fails) leaves the records and files as they were.
  batch::batch_move_test_hooks().fail_commits = 1;
  // Image 1 already lies in the target as a_1.png. With the commit refused it is not counted as
  // done, and it must keep both this name and its record.
  const auto back = move({{1, 1, std::nullopt}});
  batch::batch_move_test_hooks().fail_commits = 0;
  EXPECT_EQ(back.done, 0);
  handle_everything_so_far(target_dir.path(), target_id);
  EXPECT_TRUE(fs::exists(target_dir.path() / "a_1.png"));
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" +
                             (target_dir.path() / "a_1.png").string() + "'",
                         1),
            1);
  // The watcher must not have taken a_1.png for a new picture of the target directory, so its
  // database still holds one file.
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files", target_id), 1);
}
