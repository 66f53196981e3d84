#include "support/loopback_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace quillmarsh::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);
}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Options options,
                                       std::function<asio::awaitable<void>(PlainStream&)> serve_plain,
                                       std::function<asio::awaitable<void>(SecureStream&)> serve_secure)
    : options_(std::move(options)),
      serve_plain_(std::move(serve_plain)),
      serve_secure_(std::move(serve_secure)),
      acceptor_(io_, {asio::ip::make_address(options_.address), 0}) {
  if (options_.tls && !serve_secure_) throw std::invalid_argument("this server's `serve` takes no TLS stream");
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  for (int k = 0; k < options_.threads; ++k) threads_.emplace_back([this] { io_.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

std::string LoopbackHttpServer::url() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" + std::to_string(port_);
}

asio::awaitable<void> LoopbackHttpServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(with_error);
    if (ec) co_return;
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackHttpServer::session(tcp::socket socket) {
  // As any server in front of real traffic: Nagle would hold an answer
  // behind TLS's session tickets until the client's delayed ACK.
  socket.set_option(tcp::no_delay(true));
  PlainStream stream(std::move(socket));
  if (!options_.tls) {
    co_await serve_plain_(stream);
    // A `serve` that takes the connection over (a WebSocket) moves the
    // socket out of `stream`, and that one is for it to end.
    boost::system::error_code ignored;
    if (stream.socket().is_open()) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  SecureStream secure(std::move(stream), *options_.tls);
  auto [handshake_error] = co_await secure.async_handshake(asio::ssl::stream_base::server, with_error);
  if (handshake_error) co_return;
  co_await serve_secure_(secure);
  co_await secure.async_shutdown(with_error);
}

}  // namespace quillmarsh::test
