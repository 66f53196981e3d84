// The HTTP server: one IPv4 listener serving HTTP/1.1 and cleartext HTTP/2
// on the same port, every request dispatched through the router with the
// client's socket address attached.
#pragma once

#include "server/http.h"
#include "server/router.h"
#include "server/middleware/access_control.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::server {

// Everything a connection needs to answer requests; immutable once built and
// shared by every connection.
class HttpService {
 public:
  HttpService(std::shared_ptr<AppState> state, Router router, middleware::access_control::AccessControlState access);

  // Runs the request through the router, its entry's layers and its handler.
  // Never throws: every failure becomes an answer.
  boost::asio::awaitable<Response> handle(Request& request) const;

  // The largest body the route of this method and path accepts.
  std::size_t body_limit(std::string_view method, std::string_view path) const;
  // How the route of this method and path takes its body.
  RouteOptions body_options(std::string_view method, std::string_view path) const;
  // Where spooled bodies go: the data directory (a disk, where the system's
  // temporary folder may be memory), else the system's temporary folder.
  std::shared_ptr<SpooledBody> new_spooled_body() const;

  const std::shared_ptr<AppState>& state() const { return state_; }
  const Router& router() const { return router_; }

 private:
  std::shared_ptr<AppState> state_;
  Router router_;
  middleware::access_control::AccessControlState access_;
};

// The router of the whole program, with its layers (build_router in router_table.cpp).
std::shared_ptr<const HttpService> build_service(std::shared_ptr<AppState> state,
                                                 std::optional<std::filesystem::path> frontend_dir);

// Whether settings.json in `data_dir` holds network.local_network_enabled as
// the JSON value true. Never fails.
bool local_network_enabled(const std::filesystem::path& data_dir);

struct ServeOptions {
  // Test harness only: honour the X-Quillmarsh-Test-Peer header as the
  // request's peer address, so tests can play local-network and public
  // clients over loopback. Never set by the program itself.
  bool trust_test_peer_header = false;
};

// Accepts and serves connections on `acceptor` until the acceptor is closed.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const HttpService> service, ServeOptions options = {});

// The program's own listener: started once by the setup step and bound again
// by the desktop command backend_restart. All its socket work runs on one
// strand of the runtime, so a restart never races the accept loop.
class HttpListener {
 public:
  HttpListener(boost::asio::any_io_executor runtime, std::shared_ptr<AppState> state,
               std::optional<std::filesystem::path> frontend_dir);

  // Binds 127.0.0.1 (0.0.0.0 when the local network is enabled) on the
  // state's port, logs "[Server] Listening on host:port", sets
  // server_running and serves. A bind failure is logged ("[Server] HTTP
  // server failed: ...") and leaves the server down; start-up goes on.
  boost::asio::awaitable<void> start();

  // Binds again with what the settings now ask for: the address as start()
  // chooses it, and network.local_port when that is a port number (1 to
  // 65535), else the port the program started with. Connections already
  // open finish on the old socket. On success the state's port is the new
  // one. Throws std::runtime_error ("Failed to bind host:port: reason") when
  // the new address cannot be bound; the server then keeps (or, when the
  // old socket had to let go of the port first, binds again) its previous
  // address, and is down only when even that fails (server_running false).
  boost::asio::awaitable<void> restart();

  // Where it listens now, if it does.
  std::optional<boost::asio::ip::tcp::endpoint> endpoint() const;

 private:
  boost::asio::ip::tcp::endpoint desired_endpoint(bool restarting) const;
  void listen_on(const boost::asio::ip::tcp::endpoint& endpoint);
  void close_current();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<AppState> state_;
  std::optional<std::filesystem::path> frontend_dir_;
  std::uint16_t startup_port_;
  // Touched only on strand_.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // Copy of the acceptor's endpoint for endpoint(), which any thread may call.
  mutable std::mutex endpoint_mutex_;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint_;
};

}  // namespace quillmarsh::server
