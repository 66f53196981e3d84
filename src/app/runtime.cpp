/*
 * Runs one io_context on a set of threads that start in the constructor. A work guard keeps run()
 * from returning while idle.
 */
#include "app/runtime.h"

#include "server/network_threads.h"
#include "util/log.h"

#include <algorithm>
#include <exception>

namespace quillmarsh::lib {

AsyncRuntime::AsyncRuntime(std::size_t threads) : keep_running_(context_.get_executor()) {
  const std::size_t count = threads > 0 ? threads : std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    threads_.emplace_back([this] {
      // After a handler throws, run() may be called again without restart(), so the thread resumes
      // with the remaining handlers.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          // A detached task that lets an exception escape must not take the
          // runtime down with it.
          util::log::get("quillmarsh_lib")->error("[Runtime] Task failed: {}", e.what());
        }
      }
    });
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::stop() {
  // A concurrent second caller waits here until the joins are done, then finds no joinable thread.
  std::lock_guard lock(stop_mutex_);
  keep_running_.reset();
  context_.stop();
  server::stop_network_threads(context_);
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace quillmarsh::lib
