// Task queue throughput: queues 10,000 and then 100,000 tag tasks with the
// image-level duplicate test (every tenth one offered twice, so the test both
// passes and refuses), then lets the workers claim and finish them all with a
// body that does nothing; then offers the same number again as one bulk
// request. Prints tasks per second for each phase, and the bulk rate as a
// ratio to the one-by-one rate of the same run.
//
// Each size runs in a fresh library under the system temporary directory,
// removed afterwards. Per-task log lines are turned down to warnings so the
// figures measure the queue, not the logger.
#include "app/state.h"
#include "db/sqlite_process.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

std::int64_t open_tasks(const app::AppState& state) {
  auto connection = state.libraries.primary()->pool().get();
  return connection->execAndGet("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')")
      .getInt64();
}

double per_second(std::int64_t count, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

void run_size(std::int64_t tasks) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-queue-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  const std::filesystem::path root = pattern;

  {
    auto state = app::AppState::create(root / "data", 0, 1);

    std::int64_t refused = 0;
    const auto enqueue_start = Clock::now();
    for (std::int64_t i = 0; i < tasks; ++i) {
      const nlohmann::json payload{{"directory_id", i % 50 + 1}, {"image_id", i}};
      services::task_queue::enqueue_task(*state, "tag", payload, 0, i);
      if (i % 10 == 0 && !services::task_queue::enqueue_task(*state, "tag", payload, 0, i)) ++refused;
    }
    const auto enqueue_time = Clock::now() - enqueue_start;
    const std::int64_t offered = tasks + (tasks + 9) / 10;

    services::task_queue::QueueOptions options;
    options.bodies.tag = [](const services::task_queue::TaskRun&, const services::task_queue::TagRequest&) {};
    const auto run_start = Clock::now();
    services::task_queue::start_task_queue(state, options);
    while (open_tasks(*state) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto run_time = Clock::now() - run_start;
    services::task_queue::stop_task_queue(*state);

    // The same offers as one request, as a sweep makes them: one transaction, one event.
    std::vector<services::task_queue::TaskRequest> requests;
    requests.reserve(static_cast<std::size_t>(offered));
    for (std::int64_t i = 0; i < tasks; ++i) {
      const nlohmann::json payload{{"directory_id", i % 50 + 1}, {"image_id", tasks + i}};
      requests.push_back({"tag", payload, 0, tasks + i});
      if (i % 10 == 0) requests.push_back({"tag", payload, 0, tasks + i});
    }
    const auto bulk_start = Clock::now();
    services::task_queue::enqueue_tasks(*state, requests);
    const auto bulk_time = Clock::now() - bulk_start;

    const auto workers = services::task_queue::resolve_worker_count(*state->libraries.primary());
    const double one_by_one = per_second(offered, enqueue_time);
    const double bulk = per_second(offered, bulk_time);
    fmt::print("queue {:>7} tasks  enqueue {:>9.0f} tasks/s ({} offered, {} duplicates refused)  "
               "claim+finish {:>9.0f} tasks/s ({} workers)  one request {:>9.0f} tasks/s ({:.1f}x one by one)\n",
               tasks, one_by_one, offered, refused, per_second(tasks, run_time), workers, bulk,
               one_by_one > 0 ? bulk / one_by_one : 0.0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace

int main() {
  quillmarsh::db::configure_sqlite_process();
  util::log::install_default_sinks();
  util::log::set_level(spdlog::level::warn);
  try {
    for (std::int64_t size : {10000, 100000}) run_size(size);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
