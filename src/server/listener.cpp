// The server task and its listener: one IPv4 socket, bound once at start,
// every accepted connection served in a coroutine of its own.
#include "config/settings_file.h"
#include "server/http1_connection.h"
#include "server/server.h"
#include "server/state.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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

#include <cerrno>
#include <chrono>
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "assign");
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  // A backlog of -1 lets the kernel use its configured maximum (net.core.somaxconn).
  acceptor.listen(-1);
  return acceptor;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::ip::address_v4 listening_address(const std::filesystem::path& data_dir) {
  return local_network_enabled(data_dir) ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
}

// network.local_port of settings.json when it is a port number.
std::optional<std::uint16_t> settings_port(const std::filesystem::path& data_dir) {
  try {
    auto document = config::read_settings_object(data_dir / "settings.json");
    if (!document) return std::nullopt;
    auto network = document->find("network");
    if (network == document->end() || !network->is_object()) return std::nullopt;
    auto port = network->find("local_port");
    if (port == network->end() || !port->is_number_integer()) return std::nullopt;
    const auto value = port->get<std::int64_t>();
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  } catch (...) {
    // An unreadable settings document asks for nothing; the start-up port stays.
    return std::nullopt;
  }
}

std::string failure_text(const std::exception& error) {
  if (auto* system = dynamic_cast<const boost::system::system_error*>(&error))
    return fmt::format("{} (os error {})", system->code().message(), system->code().value());
  if (auto* system = dynamic_cast<const std::system_error*>(&error))
    return fmt::format("{} (os error {})", system->code().message(), system->code().value());
  return error.what();
}

}  // namespace

bool local_network_enabled(const std::filesystem::path& data_dir) {
  try {
    auto document = config::read_settings_object(data_dir / "settings.json");
    if (!document) return false;
    auto network = document->find("network");
    if (network == document->end() || !network->is_object()) return false;
    auto enabled = network->find("local_network_enabled");
    return enabled != network->end() && enabled->is_boolean() && enabled->get<bool>();
  } catch (...) {
    // An unreadable or malformed settings document keeps the server on loopback.
    return false;
  }
}

namespace {

// Accepts until the acceptor is closed (by its owner, on the coroutine's own
// executor) or fails for good.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> shared_acceptor,
                                  std::shared_ptr<const HttpService> service, ServeOptions options) {
  auto& acceptor = *shared_acceptor;
  const auto executor = acceptor.get_executor();
  for (;;) {
    // Each connection gets a strand: it waits on several operations at once
    // while a response streams.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(executor)),
                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      server_log()->warn("[Server] Failed to accept a connection: {}", ec.message());
      if (is_resource_exhaustion(ec)) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    close_on_exec(socket.native_handle());
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), service, options), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                            ServeOptions options) {
  co_await accept_loop(std::make_shared<tcp::acceptor>(std::move(acceptor)), std::move(service), options);
}

HttpListener::HttpListener(asio::any_io_executor runtime, std::shared_ptr<AppState> state,
                           std::optional<std::filesystem::path> frontend_dir)
    : strand_(asio::make_strand(runtime)),
      runtime_(std::move(runtime)),
      state_(std::move(state)),
      frontend_dir_(std::move(frontend_dir)),
      startup_port_(state_->port.load()) {}

tcp::endpoint HttpListener::desired_endpoint(bool restarting) const {
  std::uint16_t port = state_->port.load();
  if (restarting) port = settings_port(state_->data_dir()).value_or(startup_port_);
  return tcp::endpoint(listening_address(state_->data_dir()), port);
}

void HttpListener::listen_on(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<tcp::acceptor>(bind_listener(runtime_, endpoint));
  // The loopback Host check of the new router must name the new port.
  const auto previous_port = state_->port.exchange(endpoint.port());
  std::shared_ptr<const HttpService> service;
  try {
    service = build_service(state_, frontend_dir_);
  } catch (...) {
    state_->port.store(previous_port);
    throw;
  }
  server_log()->info("[Server] Listening on {}", endpoint_text(endpoint));
  state_->server_running.store(true);

  if (acceptor_) acceptor_->close();
  acceptor_ = acceptor;
  {
    std::lock_guard lock(endpoint_mutex_);
    endpoint_ = endpoint;
  }
  asio::co_spawn(strand_, accept_loop(std::move(acceptor), std::move(service), ServeOptions{}), asio::detached);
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
  state_->server_running.store(false);
  std::lock_guard lock(endpoint_mutex_);
  endpoint_.reset();
}

asio::awaitable<void> HttpListener::restart() {
  co_await asio::dispatch(strand_, asio::use_awaitable);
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
