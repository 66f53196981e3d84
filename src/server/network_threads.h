// The threads that serve the HTTP server's connections. Each runs an event
// loop of its own, and a connection lives on one loop from its accept to its
// close: every step of a request (a read completing, the handler resuming, a
// write) stays on one thread, with no shared queue to lock and no other
// thread to wake. One loop run by every thread made each of those steps a
// trip through a common queue, a wake-up of another thread and memory freed
// on a thread other than the one that took it.
//
// The threads belong to an execution context (the program's runtime, or a
// test's io_context): they start with the first server on it and go with
// it, so whatever still waits on them (a connection's completion posted by
// the blocking pool, say) is destroyed when the context is, after the pool's
// work, as with anything else of that context. Stopping the context's own
// threads does not stop these; whoever stops the context stops them too
// (stop_network_threads).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmarsh::server {

class NetworkThreads : public boost::asio::execution_context::service {
 public:
  using key_type = NetworkThreads;
  static inline boost::asio::execution_context::id id;

  // The processor count of threads, at least two.
  explicit NetworkThreads(boost::asio::execution_context& owner);
  NetworkThreads(boost::asio::execution_context& owner, std::size_t count);
  ~NetworkThreads() override;

  // The loop for a new connection, taking turns.
  boost::asio::any_io_executor next();
  std::size_t size() const { return loops_.size(); }

  // Stops every loop (what waits on one stays suspended until the context
  // goes) and joins the threads. Idempotent. Must not be called from one
  // of these threads.
  void stop();

 private:
  class Loop;

  // The owning context is going: stop, then destroy what waits on the loops.
  // The loops themselves are destroyed with the service.
  void shutdown() override;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
  std::mutex stop_mutex_;
};

// The network threads of `context`, started at the first call.
NetworkThreads& network_threads(boost::asio::execution_context& context);

// Stops the network threads of `context`, if it has any.
void stop_network_threads(boost::asio::execution_context& context);

}  // namespace quillmarsh::server
