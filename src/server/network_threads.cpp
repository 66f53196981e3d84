#include "server/network_threads.h"

#include "util/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>

namespace quillmarsh::server {

namespace asio = boost::asio;

// The loop's own shutdown is protected in Asio: every loop is shut down
// before any is destroyed, so that something of one loop held by a
// connection of another never outlives its loop.
class NetworkThreads::Loop : public asio::io_context {
 public:
  // Told that one thread runs it, Asio keeps what that thread posts off the
  // locked queue.
  Loop() : asio::io_context(1) {
    // The loop's reactor (its epoll, wake-up and timer descriptors) is made
    // now rather than by the first connection that lands on it: a server's
    // descriptors do not grow while it serves. A timer is what asks for it.
    asio::steady_timer reactor_user(*this);
  }
  void shut_down() { shutdown(); }
};

namespace {

std::size_t default_count() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

}  // namespace

NetworkThreads::NetworkThreads(asio::execution_context& owner) : NetworkThreads(owner, default_count()) {}

NetworkThreads::NetworkThreads(asio::execution_context& owner, std::size_t count)
    : asio::execution_context::service(owner) {
  count = std::max<std::size_t>(1, count);
  loops_.reserve(count);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    threads_.emplace_back([&context = *loop] {
      // Kept running between connections; stop() ends it.
      auto keep_running = asio::make_work_guard(context);
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          // A detached task that lets an exception escape must not take
          // the other connections of this thread down with it.
          util::log::get("quillmarsh_lib::server")->error("[Server] Task failed: {}", e.what());
        }
      }
    });
  }
}

NetworkThreads::~NetworkThreads() { stop(); }

asio::any_io_executor NetworkThreads::next() {
  const auto index = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->get_executor();
}

void NetworkThreads::stop() {
  std::lock_guard lock(stop_mutex_);
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

// The loops themselves go with the service, once every service of the
// owning context has shut down: an accept still pending there holds a socket
// made for one of them.
void NetworkThreads::shutdown() {
  stop();
  for (auto& loop : loops_) loop->shut_down();
}

NetworkThreads& network_threads(asio::execution_context& context) { return asio::use_service<NetworkThreads>(context); }

void stop_network_threads(asio::execution_context& context) {
  if (asio::has_service<NetworkThreads>(context)) asio::use_service<NetworkThreads>(context).stop();
}

}  // namespace quillmarsh::server
