#include "app/runtime.h"
#include "app/startup_services.h"

#include "server/state.h"
#include "services/task_queue.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

TEST(StartupServices, StagesRunInOrderAndAFailingOneDoesNotStopTheRest) {
  test::TempDir data;
  test::TempDir roots;
  test::ScopedEnv workers("QUILLMARSH_TASK_QUEUE_WORKERS", "2");
  auto state = server::AppState::create(data.path(), 8790, 2);
  auto scope = std::make_shared<shell::AssetScope>();
  state->asset_scope.set(scope);
  {
    auto connection = state->libraries.primary()->pool().get();
    connection->exec("INSERT INTO mounted_libraries (uuid, name, path, auto_mount) VALUES ('u', 'Gone', '" +
                     (roots / "gone").string() + "', 1)");
    connection->exec("INSERT INTO watch_directories (path) VALUES ('/media/photos')");
    connection->exec(
        "INSERT INTO task_queue (task_type, payload, status, started_at) VALUES ('tag', '{}', 'processing', "
        "datetime('now'))");
  }
  std::filesystem::create_directories(roots / "gone");

  test::LogCapture log;
  lib::AsyncRuntime runtime(2);
  auto done = boost::asio::co_spawn(runtime.executor(), lib::run_startup_services(state), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();

  std::vector<std::string> stages;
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
  EXPECT_FALSE(log.contains("[TaskQueue] Starting"));

  services::task_queue::stop_task_queue(*state);
}

TEST(StartupServices, AnUnreadableMountTableIsLoggedAndTheQueueStillStarts) {
  test::TempDir data;
  test::ScopedEnv workers("QUILLMARSH_TASK_QUEUE_WORKERS", "1");
  auto state = server::AppState::create(data.path(), 8790, 2);
  state->libraries.primary()->pool().get()->exec("DROP TABLE mounted_libraries");

  test::LogCapture log;
  lib::AsyncRuntime runtime(2);
  auto done = boost::asio::co_spawn(runtime.executor(), lib::run_startup_services(state), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto failures = log.matching("[Libraries] Auto-mount failed: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, spdlog::level::err);
  EXPECT_EQ(failures[0].target, "quillmarsh_lib");
  EXPECT_NE(failures[0].message.find("mounted_libraries"), std::string::npos) << failures[0].message;
  EXPECT_TRUE(log.contains("[TaskQueue] Starting 1 worker(s)"));
  services::task_queue::stop_task_queue(*state);
}

}  // namespace
