/*
 * Runs the start-up work as a coroutine on a real runtime and checks what it leaves in the log, on
 * disk and in the shared state. A test first prepares a data folder and its database, then waits
 * on a future for run_startup_services to end. The work leaves a watcher and queue workers behind,
 * so each test ends with stop(), while the runtime and the temporary folders still exist.
 */
#include "app/runtime.h"
#include "app/startup_services.h"

#include "app/state.h"
#include "services/task_queue.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/work_files.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

using namespace quillmarsh;

namespace {

// What the program's orderly stop does before its runtime goes away: the
// watcher started by the start-up work ends its watches (it must post nothing
// to a runtime that is gone), then the queue stops. The watcher sets itself up
// on the blocking pool; that work must end before the test's folders go.
void stop(lib::AsyncRuntime& runtime, app::AppState& state) {
  auto stopped = boost::asio::co_spawn(runtime.executor(), state.shutdown(), boost::asio::use_future);
  // A failed ASSERT returns from this helper only, so a stop that takes over 30 seconds skips the
  // steps below and the calling test goes on.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  stopped.get();
  services::task_queue::stop_task_queue(state);
  state.blocking_pool->wait();
}

}  // namespace

namespace {

TEST(StartupServices, StagesRunInOrderAndAFailingOneDoesNotStopTheRest) {
  test::TempDir data;
  test::TempDir roots;
  test::ScopedEnv workers("QUILLMARSH_TASK_QUEUE_WORKERS", "2");
  auto state = app::AppState::create(data.path(), 8790, 2);
  auto scope = std::make_shared<shell::AssetScope>();
  // The scope is set before the start-up work runs, and the test keeps its own pointer to see
  // which paths were allowed.
  state->asset_scope.set(scope);
  {
    // The inner block gives up the connection before the start-up work needs the database.
    auto connection = state->libraries.primary()->pool().get();
    connection->exec("INSERT INTO mounted_libraries (uuid, name, path, auto_mount) VALUES ('u', 'Gone', '" +
                     (roots / "gone").string() + "', 1)");
    connection->exec("INSERT INTO watch_directories (path) VALUES ('/media/photos')");
    // A task still marked as processing, as a run that ended in the middle of its work would leave
    // it. It is the one task the reset must count.
    connection->exec(
        "INSERT INTO task_queue (task_type, payload, status, started_at) VALUES ('tag', '{}', 'processing', "
        "datetime('now'))");
  }
  // The mount's folder exists but holds no library. Finding it still empty afterwards shows that
  // auto-mount skipped it and did not create a new library there.
  std::filesystem::create_directories(roots / "gone");

  test::LogCapture log;
  lib::AsyncRuntime runtime(2);
  auto done = boost::asio::co_spawn(runtime.executor(), lib::run_startup_services(state), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();

  std::vector<std::string> stages;
  // Keeps only the messages that begin with one of the three stage texts, in the order they were
  // logged, so other log lines in between do not disturb the comparison.
  for (const auto& line : log.lines())
    for (const char* stage : {"[Libraries] Skipping auto-mount", "[TaskQueue] Reset 1 stuck tasks to pending",
                              "[TaskQueue] Starting 2 worker(s)"})
      if (line.message.rfind(stage, 0) == 0) stages.push_back(stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"[Libraries] Skipping auto-mount",
                                              "[TaskQueue] Reset 1 stuck tasks to pending",
                                              "[TaskQueue] Starting 2 worker(s)"}));
  EXPECT_TRUE(scope->is_allowed("/media/photos/a.png"));
  EXPECT_TRUE(std::filesystem::is_empty(roots / "gone"));
  EXPECT_TRUE(state->tasks->running.load());

  // A second run finds the queue running and only says so.
  log.clear();
  auto again = boost::asio::co_spawn(runtime.executor(), lib::run_startup_services(state), boost::asio::use_future);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(log.contains("[TaskQueue] Already running"));
  // The log was cleared before this run, so the first run's starting line cannot be mistaken for a
  // second start.
  EXPECT_FALSE(log.contains("[TaskQueue] Starting"));

  stop(runtime, *state);
}

// Sets a file's or folder's modification time.
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  // Splits the time into whole seconds and the nanoseconds left over: 1,500,000,000 ns become 1 s
  // and 500,000,000 ns. The time must not lie before the epoch, as the remainder would then be
  // negative, which utimensat rejects.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec time{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a process killed while writing thumbnails and preview frames left:
// gone after the next start, in every library mounted at start; what this
// process may be writing, and every real file, stays.
TEST(StartupServices, TemporaryFilesAKilledProcessLeftAreRemoved) {
  test::TempDir data;
  test::TempDir other;
  test::ScopedEnv workers("QUILLMARSH_TASK_QUEUE_WORKERS", "1");
  // Creates the second library so that the mount row below can carry its real uuid.
  const auto other_uuid = db::library::Library::open(other.path(), "Other")->uuid();
  auto state = app::AppState::create(data.path(), 8790, 2);
  state->libraries.primary()->pool().get()->exec(
      "INSERT INTO mounted_libraries (uuid, name, path, auto_mount) VALUES ('" + other_uuid + "', 'Other', '" +
      other.path().string() + "', 1)");

  // The process's start time divides old from new. Five minutes before it is clearly a former run,
  // while files written by this test are later than it.
  const auto earlier = util::process_start_time() - std::chrono::minutes(5);
  const auto stale_thumbnail = data / "thumbnails" / util::work_file_name(".webp");
  const auto stale_frames = data / "previews" / util::work_file_name();
  const auto stale_other = other / "thumbnails" / util::work_file_name(".tmp");
  const auto in_progress = data / "thumbnails" / util::work_file_name(".webp");
  // This file is made as old as the stale ones but has no work file's name, so it shows that age
  // alone is no reason to remove a thumbnail.
  const auto published = data / "thumbnails" / "0123456789abcdef.webp";
  test::write_file(stale_thumbnail, "half a thumbnail");
  std::filesystem::create_directories(stale_frames);
  test::write_file(stale_frames / "frame_0.webp", "one of eight");
  test::write_file(stale_other, "half a thumbnail");
  test::write_file(in_progress, "being written now");
  test::write_file(published, "a thumbnail");
  const auto staging = data / "online-import-staging";
  // Both downloads have the same kind of name, so only their times tell the former run's from this
  // run's.
  const auto stale_download = staging / "0b5c5c1e-53a4-4c4f-9a8e-2f3d3b0f6a11.part";
  const auto current_download = staging / "6f1d2c3b-8a7e-4d5f-b6c4-1e2d3c4b5a69.part";
  std::filesystem::create_directories(staging);
  test::write_file(stale_download, "half a download");
  test::write_file(current_download, "a download of this run");
  // The times are set after all writing, because creating frame_0.webp renews the time of the
  // folder around it. The frame itself stays new, so the folder has to be judged by its own time
  // and removed whole.
  for (const auto& path : {stale_thumbnail, stale_frames, stale_other, published, stale_download})
    set_modified(path, earlier);

  test::LogCapture log;
  lib::AsyncRuntime runtime(2);
  auto done = boost::asio::co_spawn(runtime.executor(), lib::run_startup_services(state), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();

  EXPECT_FALSE(std::filesystem::exists(stale_thumbnail));
  EXPECT_FALSE(std::filesystem::exists(stale_frames));
  EXPECT_FALSE(std::filesystem::exists(stale_other));
  EXPECT_TRUE(std::filesystem::exists(in_progress));
  EXPECT_TRUE(std::filesystem::exists(published));
  EXPECT_FALSE(std::filesystem::exists(stale_download));
  EXPECT_TRUE(std::filesystem::exists(current_download));
  EXPECT_TRUE(log.contains("[Startup] Removed 1 unfinished online imports from " + staging.string()));
  // Each folder is reported on its own with a count of one. The data folder's thumbnails held
  // three files, of which the one in progress and the published one stay.
  for (const auto& folder : {data / "thumbnails", data / "previews", other / "thumbnails"})
    EXPECT_TRUE(log.contains("[Startup] Removed 1 stale temporary files from " + folder.string())) << folder;
  stop(runtime, *state);
}

TEST(StartupServices, AnUnreadableMountTableIsLoggedAndTheQueueStillStarts) {
  test::TempDir data;
  test::ScopedEnv workers("QUILLMARSH_TASK_QUEUE_WORKERS", "1");
  auto state = app::AppState::create(data.path(), 8790, 2);
  // The table is dropped after the state was built, so the failure first shows when the start-up
  // work reads the mounts.
  state->libraries.primary()->pool().get()->exec("DROP TABLE mounted_libraries");

  test::LogCapture log;
  lib::AsyncRuntime runtime(2);
  auto done = boost::asio::co_spawn(runtime.executor(), lib::run_startup_services(state), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto failures = log.matching("[Libraries] Auto-mount failed: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, spdlog::level::err);
  EXPECT_EQ(failures[0].target, "quillmarsh_lib");
  // The logged failure must carry the database's own reason, which names the table.
  EXPECT_NE(failures[0].message.find("mounted_libraries"), std::string::npos) << failures[0].message;
  EXPECT_TRUE(log.contains("[TaskQueue] Starting 1 worker(s)"));
  stop(runtime, *state);
}

}  // namespace
