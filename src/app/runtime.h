// The program's async runtime: one io_context run by a fixed set of threads,
// apart from the GTK main thread. The HTTP server's listener, spawned desktop
// commands, the start-up services and the orderly stop run on it as
// coroutines; the server's connections run on the network threads that
// belong to its io_context (server/network_threads.h); blocking work still
// goes to the application state's blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillmarsh::lib {

class AsyncRuntime {
 public:
  // Starts `threads` threads (0: the processor count, at least 2). The
  // runtime keeps running while it has no work.
  explicit AsyncRuntime(std::size_t threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

  // Stops the loop and its network threads (pending work is abandoned) and
  // joins the threads. Must not be called from one of them. Idempotent.
  void stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
};

}  // namespace quillmarsh::lib
