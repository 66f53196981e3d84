// The server task and its listener: one IPv4 socket, bound once at start,
// every accepted connection served in a coroutine of its own, at most a
// bounded number of them per peer address other than loopback.
#include "config/settings_store.h"
#include "server/http1_connection.h"
#include "server/middleware/access_control.h"
#include "server/network_threads.h"
#include "server/server.h"
#include "util/log.h"
#include "util/unique_fd.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<spdlog::logger> server_log() { return util::log::get("quillmarsh_lib::server"); }

// Child processes (ffmpeg, sidecars) must not inherit our sockets: a child
// holding the listening socket would keep the port busy after we exit.
void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Accept failures that mean the process is out of descriptors or memory;
// retrying at once would only spin.
bool is_resource_exhaustion(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) throw boost::system::system_error(ec, "assign");
  fd.release();  // the acceptor closes it
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  // A backlog of -1 lets the kernel use its configured maximum (net.core.somaxconn).
  acceptor.listen(-1);
  return acceptor;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::ip::address_v4 listening_address(const config::NetworkSettings& network) {
  return network.local_network_enabled ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
}

std::string failure_text(const std::exception& error) {
  if (auto* system = dynamic_cast<const boost::system::system_error*>(&error))
    return fmt::format("{} (os error {})", system->code().message(), system->code().value());
  if (auto* system = dynamic_cast<const std::system_error*>(&error))
    return fmt::format("{} (os error {})", system->code().message(), system->code().value());
  return error.what();
}

}  // namespace

// A listener without settings serves with the same limits as one whose settings ask for nothing.
static_assert(ConnectionLimits{}.header_timeout.count() == config::NetworkSettings{}.header_timeout_seconds &&
              ConnectionLimits{}.body_timeout.count() == config::NetworkSettings{}.body_timeout_seconds &&
              ConnectionLimits{}.keep_alive_timeout.count() == config::NetworkSettings{}.keep_alive_timeout_seconds &&
              ConnectionLimits{}.max_connections_per_peer == config::NetworkSettings{}.max_connections_per_peer);

ConnectionLimits connection_limits(const config::NetworkSettings& network) {
  return ConnectionLimits{.header_timeout = std::chrono::seconds(network.header_timeout_seconds),
                          .body_timeout = std::chrono::seconds(network.body_timeout_seconds),
                          .keep_alive_timeout = std::chrono::seconds(network.keep_alive_timeout_seconds),
                          .max_connections_per_peer = network.max_connections_per_peer};
}

namespace {

// Open connections per peer address, counted by the accept loop and given
// back by each connection as it ends (on its own network thread).
class PeerConnections {
 public:
  // Counts a new connection of `peer`, unless it holds `most` already.
  bool try_add(const asio::ip::address& peer, std::size_t most) {
    std::lock_guard lock(mutex_);
    auto& count = counts_[peer];
    if (count >= most) return false;
    ++count;
    return true;
  }

  void remove(const asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(peer);
    if (found == counts_.end()) return;
    if (--found->second == 0) counts_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> counts_;
};

// One connection, holding its place in its peer's count until it ends
// (also when its coroutine is destroyed unfinished at shutdown).
asio::awaitable<void> serve_counted(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<PeerConnections> peers,
                                    std::shared_ptr<const HttpService> service, ServeOptions options) {
  struct Place {
    std::shared_ptr<PeerConnections> peers;
    asio::ip::address address;
    ~Place() {
      if (peers) peers->remove(address);
    }
  } place{std::move(peers), peer.address()};
  co_await serve_connection(std::move(socket), peer, std::move(service), std::move(options));
}

// The address a connection is served as: its socket's peer, or what the
// test seam plays for that loopback source.
tcp::endpoint served_peer(const tcp::endpoint& remote, const ServeOptions& options) {
  if (options.peer_addresses) {
    auto played = options.peer_addresses->find(remote.address());
    if (played != options.peer_addresses->end()) return tcp::endpoint(played->second, remote.port());
  }
  return remote;
}

// Accepts until the acceptor is closed (by its owner, on the coroutine's own
// executor). No failure ends it: out of descriptors, it pauses and tries
// again (connections ending meanwhile give some back), so the server never
// stops listening.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> shared_acceptor,
                                  std::shared_ptr<const HttpService> service, ServeOptions options,
                                  NetworkThreads& threads) {
  auto& acceptor = *shared_acceptor;
  const auto executor = acceptor.get_executor();
  auto peers = std::make_shared<PeerConnections>();
  // Told once per spell of exhaustion, not at every retry.
  bool exhausted = false;
  for (;;) {
    // Each connection lives on one network thread's loop, which also keeps
    // its operations in order while it waits on several at once (a
    // streamed answer and the client's hang-up).
    auto [ec, socket] = co_await acceptor.async_accept(threads.next(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (is_resource_exhaustion(ec)) {
        if (!exhausted) server_log()->warn("[Server] Failed to accept a connection: {}", ec.message());
        exhausted = true;
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      } else {
        // A connection that failed on its way in (reset before the accept).
        server_log()->debug("[Server] Failed to accept a connection: {}", ec.message());
      }
      continue;
    }
    exhausted = false;
    close_on_exec(socket.native_handle());
    // A streamed answer goes out as a head and then pieces: held back for
    // the peer's delayed ACK, each small piece would wait 40 ms.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    boost::system::error_code gone;
    const auto remote = socket.remote_endpoint(gone);
    if (gone) continue;  // closed before we looked: the socket goes with this iteration
    const auto peer = served_peer(remote, options);
    // The host machine is never limited; any other peer holds at most so many
    // connections, and one more is closed unanswered.
    std::shared_ptr<PeerConnections> counted;
    if (middleware::access_control::classify_ip(peer.address()) != middleware::access_control::AccessScope::Localhost) {
      if (!peers->try_add(peer.address(), service->limits().max_connections_per_peer)) {
        socket.close(gone);
        continue;
      }
      counted = peers;
    }
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_counted(std::move(socket), peer, std::move(counted), service, options),
                   asio::detached);
  }
}

// The network threads of the acceptor's execution context, which serve its connections.
NetworkThreads& threads_of(tcp::acceptor& acceptor) {
  return network_threads(asio::query(acceptor.get_executor(), asio::execution::context));
}

}  // namespace

// Not a coroutine: the network threads start with the call, not once the
// loop first runs.
asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                            ServeOptions options) {
  auto& threads = threads_of(acceptor);
  return accept_loop(std::make_shared<tcp::acceptor>(std::move(acceptor)), std::move(service), std::move(options),
                     threads);
}

HttpListener::HttpListener(asio::any_io_executor runtime, ListenerBinding binding)
    : strand_(asio::make_strand(runtime)),
      runtime_(std::move(runtime)),
      binding_(std::move(binding)),
      startup_port_(binding_.port->load()) {}

tcp::endpoint HttpListener::desired_endpoint(bool restarting) const {
  const auto network = binding_.settings->network();
  std::uint16_t port = binding_.port->load();
  if (restarting) port = network.local_port.value_or(startup_port_);
  return tcp::endpoint(listening_address(network), port);
}

void HttpListener::listen_on(const tcp::endpoint& requested) {
  auto acceptor = std::make_shared<tcp::acceptor>(bind_listener(runtime_, requested));
  // Port 0 asks the kernel for a free port: report and route by the one we got.
  const auto endpoint = acceptor->local_endpoint();
  // A restart without a configured port keeps the one the kernel chose.
  if (startup_port_ == 0) startup_port_ = endpoint.port();
  // The loopback Host check of the new router must name the new port.
  const auto previous_port = binding_.port->exchange(endpoint.port());
  std::shared_ptr<const HttpService> service;
  try {
    service = binding_.build_service();
  } catch (...) {
    binding_.port->store(previous_port);
    throw;
  }
  server_log()->info("[Server] Listening on {}", endpoint_text(endpoint));
  binding_.running->store(true);

  if (acceptor_) acceptor_->close();
  acceptor_ = acceptor;
  {
    std::lock_guard lock(endpoint_mutex_);
    endpoint_ = endpoint;
  }
  auto& threads = threads_of(*acceptor);
  asio::co_spawn(strand_, accept_loop(std::move(acceptor), std::move(service), ServeOptions{}, threads),
                 asio::detached);
}

asio::awaitable<void> HttpListener::start() {
  co_await asio::dispatch(strand_, asio::use_awaitable);
  const auto endpoint = desired_endpoint(false);
  server_log()->info("[Server] Starting HTTP server on {}", endpoint_text(endpoint));
  try {
    listen_on(endpoint);
  } catch (const std::exception& e) {
    util::log::get("quillmarsh_lib")->error("[Server] HTTP server failed: {}", failure_text(e));
  }
}

void HttpListener::close_current() {
  if (acceptor_) acceptor_->close();
  acceptor_.reset();
  binding_.running->store(false);
  std::lock_guard lock(endpoint_mutex_);
  endpoint_.reset();
}

asio::awaitable<void> HttpListener::restart() {
  co_await asio::dispatch(strand_, asio::use_awaitable);
  // A restart is how settings edited beside the program take effect (no
  // route writes the network section yet): the store reads the file again.
  binding_.settings->reload();
  const auto endpoint = desired_endpoint(true);
  server_log()->info("[Server] Restarting HTTP server on {}", endpoint_text(endpoint));
  // The same port can only be bound once the old socket has let go of it,
  // whichever address either of them names.
  const auto previous = endpoint_;
  const bool same_port = acceptor_ && previous && previous->port() == endpoint.port();
  if (same_port) close_current();
  std::string failure;
  try {
    listen_on(endpoint);
    co_return;
  } catch (const std::exception& e) {
    failure = fmt::format("Failed to bind {}: {}", endpoint_text(endpoint), failure_text(e));
  }
  server_log()->error("[Server] {}", failure);
  if (same_port) {
    try {
      listen_on(*previous);
    } catch (const std::exception& e) {
      server_log()->error("[Server] HTTP server is down: {}", failure_text(e));
    }
  }
  throw std::runtime_error(failure);
}

std::optional<tcp::endpoint> HttpListener::endpoint() const {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_;
}

}  // namespace quillmarsh::server
