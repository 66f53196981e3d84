// The HTTP server: one IPv4 listener serving HTTP/1.1 and cleartext HTTP/2
// on the same port, every request dispatched through the router with the
// client's socket address attached.
//
// Every peer but the host machine is taken for hostile, so a connection
// costs a client more than it costs the server: each request is admitted
// from its head alone (peer, Host, Origin, credential, the route's rules and
// limits) before a body byte is read; reading a request is bounded in time
// (ConnectionLimits); a peer other than loopback holds a bounded number of
// connections; a connection ends as soon as its client's side does.
#pragma once

#include "config/settings_store.h"
#include "server/http.h"
#include "server/router.h"
#include "server/middleware/access_control.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::server {

// How long reading a request may take, and how many connections one peer
// may hold. The limits bound reading requests only: writing an answer (an
// event stream, a large file) and upgraded connections (WebSocket, the
// /remote relay's) live as long as they need.
struct ConnectionLimits {
  // A request head must be complete this long after its first byte; the
  // first request's head this long after the connection opened.
  std::chrono::seconds header_timeout{30};
  // A request body may pause this long between two of its bytes.
  std::chrono::seconds body_timeout{60};
  // A connection may wait this long for the next request after an answer.
  std::chrono::seconds keep_alive_timeout{75};
  // Open connections per peer address; loopback peers are never counted.
  std::size_t max_connections_per_peer = 64;
};

// The limits the settings' network section asks for (header_timeout_seconds,
// body_timeout_seconds, keep_alive_timeout_seconds, max_connections_per_peer;
// config::NetworkSettings says what counts).
ConnectionLimits connection_limits(const config::NetworkSettings& network);

// What the program hands the server beside its router: the server uses the
// pool, the spool folder and the limits, and passes the program's state on
// to handlers and pre-body checks without looking inside it.
struct ServiceResources {
  // Null in a service of a single router (tests): handlers see a null state
  // and pre-body checks are skipped.
  std::shared_ptr<app::AppState> app_state;
  // Large JSON bodies are parsed here; inline when null.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // Where spooled bodies go; the system's temporary folder when unset.
  std::optional<std::filesystem::path> spool_dir;
  ConnectionLimits limits;
};

// Everything a connection needs to answer requests; immutable once built and
// shared by every connection.
class HttpService {
 public:
  HttpService(ServiceResources resources, Router router, middleware::access_control::AccessControlState access);

  // Decides from the request's head alone whether it may go on: the loopback
  // guard, a CORS preflight (answered here), the route's host-only rule, the
  // access-control layer, a method the path does not take (405), a declared
  // Content-Length over the route's limit (413) and the route's pre-body
  // check, in this order. An answer means the
  // request is refused (or, for a preflight, fully answered) and its body is
  // not to be read; nothing means it was admitted (Request::admitted is
  // set). Never throws.
  boost::asio::awaitable<std::optional<Response>> admit(Request& request) const;

  // Runs the request through the router, its entry's layers and its handler,
  // admitting it first unless admit() already did. A large JSON body of a
  // route that reads one is parsed on the blocking pool first. Never throws:
  // every failure becomes an answer.
  boost::asio::awaitable<Response> handle(Request& request) const;

  // The largest body the route of this method and path accepts.
  std::size_t body_limit(std::string_view method, std::string_view path) const;
  // How the route of this method and path takes its body.
  RouteOptions body_options(std::string_view method, std::string_view path) const;
  // Where spooled bodies go: the data directory (a disk, where the system's
  // temporary folder may be memory), else the system's temporary folder.
  std::shared_ptr<SpooledBody> new_spooled_body() const;

  const std::shared_ptr<app::AppState>& state() const { return resources_.app_state; }
  const std::shared_ptr<boost::asio::thread_pool>& blocking_pool() const { return resources_.blocking_pool; }
  const Router& router() const { return router_; }
  const ConnectionLimits& limits() const { return resources_.limits; }

 private:
  ServiceResources resources_;
  Router router_;
  middleware::access_control::AccessControlState access_;
};


// Test harness only: loopback source addresses (a client may bind
// 127.0.0.2, 127.0.0.3, ... on Linux) and the peer address a connection from
// each is served as, from its accept on (the per-peer limit included).
using PeerAddressMap = std::map<boost::asio::ip::address, boost::asio::ip::address>;

struct ServeOptions {
  // Test harness only: honour the X-Quillmarsh-Test-Peer header as the
  // request's peer address, so tests can play local-network and public
  // clients over loopback. Never set by the program itself.
  bool trust_test_peer_header = false;
  // Test harness only (see PeerAddressMap); never set by the program itself.
  std::shared_ptr<const PeerAddressMap> peer_addresses = {};
};

// Accepts and serves connections on `acceptor` until the acceptor is closed.
// Failures to accept never end it: when the process is out of descriptors it
// pauses briefly and goes on. A connection from a peer that already holds
// the service's max_connections_per_peer is closed at once, unanswered.
// Connections are served on the network threads of the acceptor's execution
// context (server/network_threads.h): whoever stops that context stops them
// too (stop_network_threads).
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const HttpService> service, ServeOptions options = {});

// What the program's listener reads and reports beside its sockets. The
// port and the running flag are shared with the program, which shows them.
struct ListenerBinding {
  // The address to bind and the port of a restart come from its network section.
  std::shared_ptr<config::SettingsStore> settings;
  // The port to bind at start; set to the bound one (routers check Host against it).
  std::shared_ptr<std::atomic<std::uint16_t>> port;
  std::shared_ptr<std::atomic<bool>> running;
  // Builds the service for each new socket, once the port is settled.
  std::function<std::shared_ptr<const HttpService>()> build_service;
};

// The program's own listener: started once by the setup step and bound again
// by the desktop command backend_restart. All its listening socket work runs
// on one strand of the runtime, so a restart never races the accept loop;
// the connections run on the runtime's network threads.
class HttpListener {
 public:
  HttpListener(boost::asio::any_io_executor runtime, ListenerBinding binding);

  // Binds 127.0.0.1 (0.0.0.0 when the local network is enabled) on the
  // binding's port, logs "[Server] Listening on host:port", sets
  // server_running and serves. A bind failure is logged ("[Server] HTTP
  // server failed: ...") and leaves the server down; start-up goes on.
  boost::asio::awaitable<void> start();

  // Reads settings.json again (the settings store's reload) and binds again
  // with what it now asks for: the address as start() chooses it, and
  // network.local_port when that is a port number (1 to 65535), else the
  // port the program started with. Connections already
  // open finish on the old socket. On success the binding's port is the new
  // one. Throws std::runtime_error ("Failed to bind host:port: reason") when
  // the new address cannot be bound; the server then keeps (or, when the
  // old socket had to let go of the port first, binds again) its previous
  // address, and is down only when even that fails (server_running false).
  boost::asio::awaitable<void> restart();

  // Where it listens now, if it does.
  std::optional<boost::asio::ip::tcp::endpoint> endpoint() const;

 private:
  boost::asio::ip::tcp::endpoint desired_endpoint(bool restarting) const;
  void listen_on(const boost::asio::ip::tcp::endpoint& requested);
  void close_current();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::any_io_executor runtime_;
  ListenerBinding binding_;
  std::uint16_t startup_port_;
  // Touched only on strand_.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // Copy of the acceptor's endpoint for endpoint(), which any thread may call.
  mutable std::mutex endpoint_mutex_;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint_;
};

}  // namespace quillmarsh::server
