#include "server/upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto with_error = asio::as_tuple(use_awaitable);

// Answer heads upstream may be as large as the ones this server accepts.
constexpr std::uint32_t RESPONSE_HEAD_LIMIT = 64 * 1024;
// Bodies are read and passed on in pieces of at most this size.
constexpr std::size_t RELAY_PIECE_SIZE = 64 * 1024;

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// Resolution has no time limit of its own, so a timer cancels it.
struct Resolution {
  explicit Resolution(const asio::any_io_executor& executor) : resolver(executor), timer(executor) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
};

}  // namespace

asio::awaitable<boost::system::error_code> connect_within(beast::tcp_stream& stream, const std::string& host,
                                                          const std::string& port,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto resolution = std::make_shared<Resolution>(stream.get_executor());
  resolution->timer.expires_at(deadline);
  resolution->timer.async_wait([weak = std::weak_ptr<Resolution>(resolution)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->resolver.cancel();
  });
  auto [resolve_error, endpoints] = co_await resolution->resolver.async_resolve(host, port, with_error);
  resolution->timer.cancel();
  if (resolve_error == asio::error::operation_aborted) co_return beast::error::timeout;
  if (resolve_error) co_return resolve_error;
  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, with_error);
  stream.expires_never();
  // A request's head and body may leave as two writes; Nagle would hold the
  // second back for the upstream's delayed ACK.
  boost::system::error_code ignored;
  if (!connect_error) stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return connect_error;
}

// One upstream exchange: the connection, what was read past the answer's
// head, and the parser that reads the body on.
struct UpstreamExchange {
  explicit UpstreamExchange(const asio::any_io_executor& executor) : stream(executor), piece(RELAY_PIECE_SIZE) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::vector<char> piece;
};

asio::awaitable<UpstreamAttempt> send_upstream(RemoteProxyRequest& request, std::chrono::milliseconds connect_timeout,
                                               bool head_request, std::optional<std::chrono::milliseconds> whole_timeout) {
  using Attempt = UpstreamAttempt;
  if (request.invalid) co_return Attempt{nullptr, *request.invalid};
  auto exchange = std::make_shared<UpstreamExchange>(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  const auto limit = whole_timeout ? std::min(connect_timeout, *whole_timeout) : connect_timeout;
  const auto connect_error = co_await connect_within(exchange->stream, request.host, request.port, limit);
  if (connect_error) co_return Attempt{nullptr, describe(connect_error)};
  if (whole_timeout) exchange->stream.expires_at(started + *whole_timeout);
  auto [write_error, written] = co_await http::async_write(exchange->stream, request.message, with_error);
  if (write_error) co_return Attempt{nullptr, describe(write_error)};
  for (;;) {
    exchange->parser.emplace();
    exchange->parser->header_limit(RESPONSE_HEAD_LIMIT);
    exchange->parser->body_limit(boost::none);
    if (head_request) exchange->parser->skip(true);
    auto [read_error, read] = co_await http::async_read_header(exchange->stream, exchange->buffer, *exchange->parser,
                                                               with_error);
    if (read_error) co_return Attempt{nullptr, describe(read_error)};
    const unsigned code = exchange->parser->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (code >= 100 && code < 200 && code != 101) continue;
    if (code == 101) co_return Attempt{nullptr, "the remote server switched protocols unexpectedly"};
    exchange->stream.expires_never();
    co_return Attempt{std::move(exchange), {}};
  }
}

bool upstream_body_done(const UpstreamExchange& exchange) { return exchange.parser->is_done(); }

const http::response_header<>& upstream_head(const UpstreamExchange& exchange) { return exchange.parser->get().base(); }

// The next piece of the upstream body; nothing once it ended.
asio::awaitable<std::optional<std::string>> next_upstream_piece(std::shared_ptr<UpstreamExchange> exchange) {
  auto& parser = *exchange->parser;
  if (parser.is_done()) co_return std::nullopt;
  parser.get().body().data = exchange->piece.data();
  parser.get().body().size = exchange->piece.size();
  // read_some, not read: a piece goes on as soon as it arrives (event streams).
  auto [ec, read] = co_await http::async_read_some(exchange->stream, exchange->buffer, parser, with_error);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) throw boost::system::system_error(ec, "reading the remote answer");
  const std::size_t got = exchange->piece.size() - parser.get().body().size;
  co_return std::string(exchange->piece.data(), got);
}


}  // namespace quillmarsh::server
