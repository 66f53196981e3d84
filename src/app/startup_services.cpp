#include "app/startup_services.h"

#include "server/blocking.h"
#include "server/state.h"
#include "services/task_queue.h"
#include "util/log.h"

namespace quillmarsh::lib {

boost::asio::awaitable<void> run_startup_services(std::shared_ptr<server::AppState> state) {
  auto& pool = *state->blocking_pool;
  auto log = util::log::get("quillmarsh_lib");

  try {
    co_await server::run_blocking(pool, [state] { server::auto_mount_libraries(*state); });
  } catch (const std::exception& e) {
    log->error("[Libraries] Auto-mount failed: {}", e.what());
  }

  try {
    co_await server::run_blocking(pool, [state] { server::allow_all_watch_directories(*state); });
  } catch (const std::exception&) {
    // The pass skips whatever it cannot read; nothing more to say here.
  }

  // Resetting stuck tasks and settling the worker count are database work.
  co_await server::run_blocking(pool, [state] { services::task_queue::start_task_queue(state); });
}

}  // namespace quillmarsh::lib
