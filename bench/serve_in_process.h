// The program's real router served from the benchmark's own process on a
// free loopback port, on a runtime of its own; stopped and joined when the
// object goes, however the measuring ends.
#pragma once

#include "app/router_table.h"
#include "app/state.h"
#include "server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace quillmarsh::bench {

class InProcessServer {
 public:
  InProcessServer(const std::shared_ptr<app::AppState>& state, int threads) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(runtime_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    state->port = port_;
    boost::asio::co_spawn(runtime_, server::serve(std::move(acceptor), app::build_service(state, std::nullopt)),
                          boost::asio::detached);
    for (int k = 0; k < threads; ++k) threads_.emplace_back([this] { runtime_.run(); });
  }
  ~InProcessServer() {
    runtime_.stop();
    for (auto& thread : threads_) thread.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context runtime_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// The program's own shutdown of `state` (its sidecars stopped, its pools
// joined), run to its end on a loop of its own.
inline void shut_down(app::AppState& state) {
  boost::asio::io_context stopping;
  boost::asio::co_spawn(stopping, state.shutdown(), [](std::exception_ptr) {});
  stopping.run();
}

}  // namespace quillmarsh::bench
