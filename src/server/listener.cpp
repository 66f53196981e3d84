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

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                            ServeOptions options) {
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

asio::awaitable<void> run_server(std::shared_ptr<AppState> state, std::optional<std::filesystem::path> frontend_dir) {
  auto log = server_log();
  const std::uint16_t port = state->port;
  const auto host = local_network_enabled(state->data_dir()) ? asio::ip::address_v4::any()
                                                              : asio::ip::address_v4::loopback();
  const std::string address = fmt::format("{}:{}", host.to_string(), port);
  log->info("[Server] Starting HTTP server on {}", address);

  // The router is complete before any socket exists.
  auto service = build_service(state, std::move(frontend_dir));

  auto acceptor = bind_listener(co_await asio::this_coro::executor, tcp::endpoint(host, port));
  log->info("[Server] Listening on {}", address);
  state->server_running.store(true, std::memory_order_relaxed);
  co_await serve(std::move(acceptor), std::move(service));
}

asio::awaitable<void> server_task(std::shared_ptr<AppState> state, std::optional<std::filesystem::path> frontend_dir) {
  try {
    co_await run_server(std::move(state), std::move(frontend_dir));
  } catch (const std::exception& e) {
    util::log::get("quillmarsh_lib")->error("[Server] HTTP server failed: {}", failure_text(e));
  }
}

}  // namespace quillmarsh::server
