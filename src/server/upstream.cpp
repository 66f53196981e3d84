#include "server/upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using asio::use_awaitable;
constexpr auto with_error = asio::as_tuple(use_awaitable);

// Answer heads upstream may be as large as the ones this server accepts.
constexpr std::uint32_t RESPONSE_HEAD_LIMIT = 64 * 1024;
// Bodies are read and passed on in pieces of this size; a piece grows up to
// the limit while more of the body is already at hand, so that a large
// answer crosses in few pieces (each one costs its reader a wake-up) while
// what trickles in (an event stream) still goes on at once.
constexpr std::size_t RELAY_PIECE_SIZE = 64 * 1024;
constexpr std::size_t RELAY_PIECE_LIMIT = 1024 * 1024;

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// The client's TLS settings, made once per trust setting: a context loads
// the trust store's bundle, which costs more than a loopback request. The
// key holds the variables that move the trust store, so a process that
// changes them (tests trusting a CA of their own) gets a context that
// reads them.
std::shared_ptr<ssl::context> client_tls_context(bool accept_any_certificate) {
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  const char* cert_dir = std::getenv("SSL_CERT_DIR");
  std::string key = accept_any_certificate ? "any" : "verified";
  key += '\0';
  key += cert_file ? cert_file : "\x01";
  key += '\0';
  key += cert_dir ? cert_dir : "\x01";
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::lock_guard lock(mutex);
  if (auto found = contexts.find(key); found != contexts.end()) return found->second;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (accept_any_certificate) {
    context->set_verify_mode(ssl::verify_none);
  } else {
    boost::system::error_code ignored;  // a missing store leaves nothing trusted: every certificate fails
    context->set_default_verify_paths(ignored);
    context->set_verify_mode(ssl::verify_peer);
  }
  // A handful of keys at most; a process that keeps changing them starts over.
  if (contexts.size() >= 8) contexts.clear();
  contexts.emplace(std::move(key), context);
  return context;
}

// A TLS failure in words: why the certificate was refused, when it was.
std::string describe_tls(const boost::system::error_code& ec, TlsStream& stream) {
  const long verdict = SSL_get_verify_result(stream.native_handle());
  if (verdict != X509_V_OK && ec.category() == asio::error::get_ssl_category())
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
  return ec.message();
}

// SNI for a host name, and what the certificate must name: the host name,
// or the IP address written in the URL. Empty when all is set.
std::optional<std::string> prepare_tls(TlsStream& stream, const std::string& host, bool accept_any_certificate) {
  SSL* handle = stream.native_handle();
  boost::system::error_code not_address;
  asio::ip::make_address(host, not_address);
  const bool is_address = !not_address;
  if (!is_address && SSL_set_tlsext_host_name(handle, host.c_str()) != 1) return "invalid TLS server name";
  if (accept_any_certificate) return std::nullopt;
  if (is_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) return "invalid IP address";
  } else if (SSL_set1_host(handle, host.c_str()) != 1) {
    return "invalid TLS server name";
  }
  return std::nullopt;
}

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
  explicit UpstreamExchange(const asio::any_io_executor& executor) : stream(executor) {
    // Beast reads as much as the buffer has room for, and a buffer that
    // starts small stays small: a body would then come 512 bytes per read.
    buffer.reserve(RELAY_PIECE_SIZE);
  }
  // The connection, until TLS takes it over.
  beast::tcp_stream stream;
  // Over TLS: the stream that owns the connection, and the settings it uses.
  std::shared_ptr<ssl::context> tls_context;
  std::optional<TlsStream> tls;
  beast::tcp_stream& connection() { return tls ? beast::get_lowest_layer(*tls) : stream; }
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Where the connection goes once the answer was read to its end; null
  // when it is closed instead (unpooled, or already given back).
  std::shared_ptr<UpstreamPool> pool;
  // A short body read together with the head.
  std::optional<std::string> whole;
};

namespace {

// Why one try failed, and how far it got.
struct TryFailure {
  std::string text;
  std::size_t written = 0;  // bytes of the request handed to the connection
  bool answered = false;    // whether any byte of an answer arrived
  bool body_taken = false;  // whether any byte of a streamed body was taken from its source
};

// Writes the request: as much as the connection takes at once right here,
// the rest (a large body) as the connection drains. A request that fits
// leaves without waiting for the runtime to come back to it.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_request(
    Stream& stream, http::request<http::string_body>& message) {
  http::request_serializer<http::string_body> serializer(message);
  boost::system::error_code ec;
  std::size_t written = 0;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto& socket = stream.socket();
    socket.non_blocking(true, ec);
    if (ec) {
      ec = {};  // then all of it is written below
    } else {
      while (!ec && !serializer.is_done()) written += http::write_some(socket, serializer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
  }
  if (!ec && !serializer.is_done()) {
    auto [rest_error, rest] = co_await http::async_write(stream, serializer, with_error);
    ec = rest_error;
    written += rest;
  }
  co_return std::pair{ec, written};
}

// Ends a connection so that its server sees the request it was reading
// break off (a reset), never an end it could take for the request's own.
void abort_connection(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.socket().close(ignored);
}

// How far writing a request got.
struct Written {
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool body_taken = false;  // whether any byte of a streamed body was taken from its source
  bool stalled = false;     // the upstream took too little within the stall window
};

// The stall rule of an upload while its body goes: only the time spent
// waiting for the upstream to take bytes counts, never the time the body's
// own source takes to give the next piece (a file read on the pool).
struct StallWatch {
  const StreamedUploadLimits* limits = nullptr;
  std::chrono::steady_clock::duration waited{};
  std::uint64_t in_window = 0;
};

// Writes all of `bytes` within the stall rule; beast's timeout error when
// the upstream took fewer than the window's bytes within the window.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_watched(Stream& stream,
                                                                                  asio::const_buffer bytes,
                                                                                  StallWatch& watch) {
  auto& connection = beast::get_lowest_layer(stream);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto began = std::chrono::steady_clock::now();
    const auto budget = watch.limits->stall_window - watch.waited;
    if (budget <= std::chrono::steady_clock::duration::zero()) co_return std::pair{beast::error::timeout, done};
    connection.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget));
    auto [ec, n] = co_await stream.async_write_some(bytes + done, with_error);
    connection.expires_never();
    watch.waited += std::chrono::steady_clock::now() - began;
    done += n;
    if (ec) co_return std::pair{ec, done};
    watch.in_window += n;
    if (watch.in_window >= watch.limits->stall_min_bytes) {
      watch.in_window = 0;
      watch.waited = {};
    } else if (watch.waited >= watch.limits->stall_window) {
      co_return std::pair{beast::error::timeout, done};
    }
  }
  co_return std::pair{boost::system::error_code(), done};
}

// Writes the request's head, then its body as `body` gives it: with the
// length the client declared, else in chunks. Nothing of the body is ever
// held beyond the piece on its way. A body that fails on the client's side
// aborts the connection and its BodyReadError goes on to the caller. With
// `upload` every write keeps to its stall rule instead of any whole time.
template <class Stream>
asio::awaitable<Written> write_streamed_request(Stream& stream, http::request<http::string_body>& message,
                                                BodySource& body, const StreamedUploadLimits* upload) {
  const bool chunked = !body.declared_length();
  if (chunked) {
    message.erase(http::field::content_length);
    message.chunked(true);
  } else {
    message.content_length(*body.declared_length());
  }
  Written written;
  StallWatch watch{upload};
  http::request_serializer<http::string_body> serializer(message);
  if (upload) beast::get_lowest_layer(stream).expires_after(upload->stall_window);
  auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, with_error);
  if (upload) beast::get_lowest_layer(stream).expires_never();
  written.error = head_error;
  written.bytes = head_bytes;
  if (upload && head_error == beast::error::timeout) written.stalled = true;
  while (!written.error) {
    std::optional<std::string_view> piece;
    try {
      piece = co_await body.next();
    } catch (const BodyReadError&) {
      abort_connection(beast::get_lowest_layer(stream));
      throw;
    }
    written.body_taken = true;
    if (!piece && !chunked) break;
    if (piece && piece->empty()) continue;  // an empty chunk would end the body
    // The framing is made here, not inside the co_await expression: GCC 12
    // destroys temporaries there twice.
    const asio::const_buffer bytes = piece ? asio::const_buffer(piece->data(), piece->size()) : asio::const_buffer();
    std::tuple<boost::system::error_code, std::size_t> sent;
    if (upload) {
      // The same bytes as below, each write within the stall rule.
      std::string frame_head;
      std::string_view frame_tail;
      if (!piece) {
        frame_head = "0\r\n\r\n";
      } else if (chunked) {
        char digits[32];
        const int length = std::snprintf(digits, sizeof digits, "%zx\r\n", piece->size());
        frame_head.assign(digits, static_cast<std::size_t>(length));
        frame_tail = "\r\n";
      }
      std::size_t total = 0;
      boost::system::error_code ec;
      const std::array<asio::const_buffer, 3> parts = {asio::buffer(frame_head), bytes, asio::buffer(frame_tail)};
      for (const auto& part : parts) {
        if (part.size() == 0) continue;
        auto [part_error, part_bytes] = co_await write_watched(stream, part, watch);
        total += part_bytes;
        ec = part_error;
        if (ec) break;
      }
      sent = {ec, total};
      if (ec == beast::error::timeout) written.stalled = true;
    } else if (!piece) {
      const auto last = http::make_chunk_last();
      sent = co_await asio::async_write(stream, last, with_error);
    } else if (chunked) {
      const auto chunk = http::make_chunk(bytes);
      sent = co_await asio::async_write(stream, chunk, with_error);
    } else {
      sent = co_await asio::async_write(stream, bytes, with_error);
    }
    written.error = std::get<0>(sent);
    written.bytes += std::get<1>(sent);
    if (!piece) break;
  }
  if (written.stalled) abort_connection(beast::get_lowest_layer(stream));
  co_return written;
}

// Reads on into `parser`: what already arrived at once, else once more arrives.
asio::awaitable<boost::system::error_code> read_more(UpstreamExchange& exchange,
                                                    http::response_parser<http::buffer_body>& parser) {
  if (exchange.tls) {
    auto [read_error, read] = co_await http::async_read_some(*exchange.tls, exchange.buffer, parser, with_error);
    if (read_error == http::error::need_buffer) read_error = {};
    // A server that closes without TLS's close notice ends an answer that
    // runs to the end of the connection all the same (as browsers take it);
    // an answer of declared length that breaks off stays an error.
    if (read_error == ssl::error::stream_truncated && parser.need_eof()) {
      read_error = {};
      parser.put_eof(read_error);
    }
    co_return read_error;
  }
  auto& socket = exchange.stream.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) {
    http::read_some(socket, exchange.buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  auto [read_error, read] = co_await http::async_read_some(exchange.stream, exchange.buffer, parser, with_error);
  if (read_error == http::error::need_buffer) read_error = {};
  co_return read_error;
}

// Sends the request on the exchange's connection and reads the answer's
// head, skipping interim answers.
template <class Stream>
asio::awaitable<std::optional<TryFailure>> try_exchange_on(Stream& stream, UpstreamExchange& exchange,
                                                            RemoteProxyRequest& request, bool head_request,
                                                            BodySource* streamed_body,
                                                            const StreamedUploadLimits* upload) {
  Written sent;
  if (streamed_body) {
    sent = co_await write_streamed_request(stream, request.message, *streamed_body, upload);
  } else {
    auto [write_error, write_bytes] = co_await write_request(stream, request.message);
    sent = Written{write_error, write_bytes, false};
  }
  const auto written = sent.bytes;
  const bool body_taken = sent.body_taken;
  if (sent.stalled)
    co_return TryFailure{"the upload stalled: the remote server took fewer than " +
                             std::to_string(upload->stall_min_bytes) + " bytes within " +
                             std::to_string(upload->stall_window.count()) + " ms",
                         written, false, body_taken};
  if (sent.error) co_return TryFailure{describe(sent.error), written, false, body_taken};
  // An upload's answer is due within its own time of the last byte sent,
  // however long sending took.
  if (upload) exchange.connection().expires_after(upload->head_timeout);
  bool answered = false;
  for (;;) {
    exchange.parser.emplace();
    exchange.parser->header_limit(RESPONSE_HEAD_LIMIT);
    exchange.parser->body_limit(boost::none);
    if (head_request) exchange.parser->skip(true);
    auto [read_error, read] =
        co_await http::async_read_header(stream, exchange.buffer, *exchange.parser, with_error);
    if (read_error == beast::error::timeout && upload)
      co_return TryFailure{"no answer came within " + std::to_string(upload->head_timeout.count()) +
                               " ms of the upload's end",
                           written, true, body_taken};
    if (read_error)
      co_return TryFailure{describe(read_error), written,
                           answered || exchange.parser->got_some() || exchange.buffer.size() > 0, body_taken};
    answered = true;
    const unsigned code = exchange.parser->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (code >= 100 && code < 200 && code != 101) continue;
    if (code == 101)
      co_return TryFailure{"the remote server switched protocols unexpectedly", written, true, body_taken};
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<TryFailure>> try_exchange(UpstreamExchange& exchange, RemoteProxyRequest& request,
                                                         bool head_request, BodySource* streamed_body,
                                                         const StreamedUploadLimits* upload) {
  if (exchange.tls)
    co_return co_await try_exchange_on(*exchange.tls, exchange, request, head_request, streamed_body, upload);
  co_return co_await try_exchange_on(exchange.stream, exchange, request, head_request, streamed_body, upload);
}

// Takes the connection over with TLS and shakes hands by `deadline`; the
// client's text when that fails (a refused certificate among others).
}  // namespace

std::shared_ptr<ssl::context> upstream_tls_context() { return client_tls_context(false); }

asio::awaitable<std::optional<std::string>> upstream_tls_handshake(TlsStream& stream, const std::string& host,
                                                                   std::chrono::steady_clock::time_point deadline) {
  if (auto problem = prepare_tls(stream, host, false)) co_return problem;
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, with_error);
  beast::get_lowest_layer(stream).expires_never();
  if (handshake_error) co_return describe_tls(handshake_error, stream);
  co_return std::nullopt;
}

namespace {

asio::awaitable<std::optional<std::string>> start_tls(UpstreamExchange& exchange, const RemoteProxyRequest& request,
                                                      std::chrono::steady_clock::time_point deadline) {
  // A request that brings its own trust is always verified.
  const bool accept_any = request.accept_any_certificate && !request.tls_context;
  try {
    exchange.tls_context = request.tls_context ? request.tls_context : client_tls_context(accept_any);
  } catch (const boost::system::system_error& e) {
    co_return std::string(e.what());
  }
  exchange.tls.emplace(std::move(exchange.stream), *exchange.tls_context);
  if (auto problem = prepare_tls(*exchange.tls, request.host, accept_any)) co_return problem;
  exchange.connection().expires_at(deadline);
  auto [handshake_error] = co_await exchange.tls->async_handshake(ssl::stream_base::client, with_error);
  exchange.connection().expires_never();
  if (handshake_error) co_return describe_tls(handshake_error, *exchange.tls);
  co_return std::nullopt;
}

// The methods RFC 9110 (9.2.2) calls idempotent: several identical
// requests have the effect of one.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// Whether a request that failed on a reused connection may go again on a
// fresh one (the rule of RFC 9112, 9.3.1). A server closes an idle
// keep-alive connection whenever it likes, and its close can cross our
// request on the way; the request then fails without having been applied.
// But a failure alone does not prove that: the server may have read the
// request, acted on it and died before answering. So only when no byte of
// an answer came (a server that began to answer has taken the request),
// and then only when nothing of the request was written (the server cannot
// have seen it) or its method is idempotent (a second copy does no harm). A
// POST written whole that then meets a closed connection fails: the sidecar
// may have acted on it. A streamed body cannot be sent twice at all: once a
// byte of it was taken from the client, it is gone.
bool may_send_again(const RemoteProxyRequest& request, const TryFailure& failure) {
  if (failure.answered || failure.body_taken) return false;
  if (failure.written == 0) return true;
  const auto method = request.message.method_string();
  return idempotent(std::string_view(method.data(), method.size()));
}

// Puts an idle connection of the pool into `stream`; false when there was
// none (or it could not be registered).
bool adopt(beast::tcp_stream& stream, std::optional<UpstreamPool::Connection> connection) {
  if (!connection) return false;
  boost::system::error_code ec;
  stream.socket().assign(connection->family == AF_INET6 ? tcp::v6() : tcp::v4(), connection->fd.get(), ec);
  if (ec) return false;
  connection->fd.release();
  return true;
}

// Reads on into `parser` only what can be had without waiting; would_block
// once nothing more is at hand (a TLS record only partly arrived stays in
// the stream for the next read).
boost::system::error_code read_at_hand(UpstreamExchange& exchange, http::response_parser<http::buffer_body>& parser) {
  auto& socket = exchange.connection().socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return asio::error::would_block;  // then the next piece waits for it
  if (exchange.tls)
    http::read_some(*exchange.tls, exchange.buffer, parser, ec);
  else
    http::read_some(socket, exchange.buffer, parser, ec);
  if (ec == http::error::need_buffer) ec = {};
  if (exchange.tls && ec == ssl::error::stream_truncated && parser.need_eof()) {
    ec = {};
    parser.put_eof(ec);
  }
  return ec;
}

// Hands the connection to its pool once the answer was read to its end and
// both sides keep it alive; else the exchange closes it when it goes. Bytes
// beyond the answer would be read as the start of the next one: such a
// connection is closed too.
void give_back_when_done(UpstreamExchange& exchange) {
  if (!exchange.pool || !exchange.parser || !exchange.parser->is_done() || exchange.tls) return;
  auto pool = std::move(exchange.pool);
  if (!exchange.parser->keep_alive() || exchange.buffer.size() != 0) return;
  auto& socket = exchange.stream.socket();
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  const int fd = socket.release(ec);
  if (ec) return;
  pool->put(UpstreamPool::Connection{util::UniqueFd(fd), local.address().is_v6() ? AF_INET6 : AF_INET});
}

// Reads the rest of a body of declared length at most `limit` into
// `exchange.whole`; a longer one, or one of unknown length, is left to be
// read on piece by piece.
asio::awaitable<boost::system::error_code> read_short_body(UpstreamExchange& exchange, std::size_t limit) {
  auto& parser = *exchange.parser;
  const auto length = parser.is_done() ? boost::optional<std::uint64_t>(0) : parser.content_length_remaining();
  if (parser.chunked() || !length || *length > limit) co_return boost::system::error_code();
  std::string body(static_cast<std::size_t>(*length), '\0');
  std::size_t filled = 0;
  while (!parser.is_done()) {
    parser.get().body().data = body.data() + filled;
    parser.get().body().size = body.size() - filled;
    const auto ec = co_await read_more(exchange, parser);
    if (ec) co_return ec;
    filled = body.size() - parser.get().body().size;
  }
  body.resize(filled);
  exchange.whole = std::move(body);
  co_return boost::system::error_code();
}

std::mutex detour_mutex;
PinnedConnectDetour pinned_detour;

PinnedConnectDetour current_detour() {
  std::lock_guard lock(detour_mutex);
  return pinned_detour;
}

// An address as the rules compare it: an IPv4-mapped IPv6 address is the
// IPv4 address it carries.
asio::ip::address plain_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

void close_quietly(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

// Connects to the request's approved addresses only, in order, each within
// `limit`; the host name is never resolved. The peer the connection reached
// must be one of them (and on the port asked for). `handshake_deadline`
// becomes the end of the connecting address's own time. The client's text
// when no address could be used.
asio::awaitable<std::optional<std::string>> connect_pinned(beast::tcp_stream& stream,
                                                           const RemoteProxyRequest& request,
                                                           std::chrono::milliseconds limit,
                                                           std::chrono::steady_clock::time_point& handshake_deadline) {
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(request.port, &used);
    if (used != request.port.size() || port == 0 || port > 65535) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (port == 0) co_return std::string("invalid port");
  const auto detour = current_detour();
  std::string last_failure = "no address to connect to";
  for (const auto& approved : request.approved_addresses) {
    const auto attempt_started = std::chrono::steady_clock::now();
    tcp::endpoint target(plain_address(approved), static_cast<std::uint16_t>(port));
    if (detour) {
      if (auto elsewhere = detour(target)) target = *elsewhere;
    }
    close_quietly(stream);
    stream.expires_at(attempt_started + limit);
    auto [connect_error] = co_await stream.async_connect(target, with_error);
    stream.expires_never();
    if (connect_error) {
      last_failure = describe(connect_error);
      close_quietly(stream);
      continue;
    }
    boost::system::error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    if (ec) {
      last_failure = describe(ec);
      close_quietly(stream);
      continue;
    }
    const auto reached = plain_address(peer.address());
    const bool approved_peer =
        peer.port() == port && std::any_of(request.approved_addresses.begin(), request.approved_addresses.end(),
                                           [&](const auto& address) { return plain_address(address) == reached; });
    if (!approved_peer) {
      close_quietly(stream);
      co_return "the connection reached " + peer.address().to_string() + " port " + std::to_string(peer.port()) +
          ", which is not an address approved for this request";
    }
    stream.socket().set_option(tcp::no_delay(true), ec);
    handshake_deadline = attempt_started + limit;
    co_return std::nullopt;
  }
  co_return last_failure;
}

// host:port as a request target or Host value names it (an IPv6 address in
// brackets).
std::string authority_of(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// A plain request through a proxy names its whole URL as its target.
void address_to_proxy(RemoteProxyRequest& request) {
  auto& message = request.message;
  const std::string target(message.target());
  if (!target.starts_with('/')) return;
  const auto host = message[http::field::host];
  message.target("http://" + std::string(host.data(), host.size()) + target);
  if (request.proxy->authorization) message.set(http::field::proxy_authorization, *request.proxy->authorization);
}

// Connects to the proxy by `deadline`; for an https:// request, also asks
// it for a tunnel to the host, through which TLS then goes.
asio::awaitable<std::optional<std::string>> connect_to_proxy(UpstreamExchange& exchange,
                                                             const RemoteProxyRequest& request,
                                                             std::chrono::steady_clock::time_point deadline) {
  const auto& proxy = *request.proxy;
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto connect_error =
      co_await connect_within(exchange.stream, proxy.host, proxy.port, std::max(remaining, std::chrono::milliseconds(1)));
  if (connect_error) co_return "could not connect to the proxy: " + describe(connect_error);
  if (!request.tls) co_return std::nullopt;

  const std::string authority = authority_of(request.host, request.port);
  http::request<http::empty_body> tunnel(http::verb::connect, authority, 11);
  tunnel.set(http::field::host, authority);
  if (proxy.authorization) tunnel.set(http::field::proxy_authorization, *proxy.authorization);
  if (const auto agent = request.message[http::field::user_agent]; !agent.empty())
    tunnel.set(http::field::user_agent, agent);
  exchange.stream.expires_at(deadline);
  auto [write_error, written] = co_await http::async_write(exchange.stream, tunnel, with_error);
  if (write_error) {
    exchange.stream.expires_never();
    co_return "the proxy connection failed: " + describe(write_error);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.header_limit(RESPONSE_HEAD_LIMIT);
  // An answer to CONNECT has no body: what follows belongs to the tunnel.
  answer.skip(true);
  auto [read_error, read] = co_await http::async_read_header(exchange.stream, buffer, answer, with_error);
  exchange.stream.expires_never();
  if (read_error) co_return "the proxy did not open a tunnel: " + describe(read_error);
  const unsigned status = answer.get().result_int();
  if (status < 200 || status > 299)
    co_return "the proxy refused the tunnel: " + std::to_string(status) + " " + reason_phrase(status);
  // The server speaks first inside the tunnel only once TLS began.
  if (buffer.size() != 0) co_return std::string("the proxy sent data before the tunnel opened");
  co_return std::nullopt;
}

// A request on a connection of its own, or with `pool` on a kept-alive one.
asio::awaitable<UpstreamAttempt> send(RemoteProxyRequest& request, std::shared_ptr<UpstreamPool> pool,
                                      std::chrono::milliseconds connect_timeout, bool head_request,
                                      std::optional<std::chrono::milliseconds> whole_timeout,
                                      std::size_t whole_body_limit, BodySource* streamed_body,
                                      const StreamedUploadLimits* upload = nullptr) {
  using Attempt = UpstreamAttempt;
  if (request.invalid) co_return Attempt{nullptr, *request.invalid};
  const bool own_route = request.proxy || !request.approved_addresses.empty() || request.tls_context;
  if (pool && (request.tls || own_route || pool->host() != request.host || pool->port() != request.port))
    pool.reset();
  if (pool) request.message.keep_alive(true);
  if (request.proxy && !request.tls) address_to_proxy(request);
  const auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto limit = whole_timeout ? std::min(connect_timeout, *whole_timeout) : connect_timeout;
  // Two tries at most: a reused connection, then a fresh one. A fresh
  // connection that fails speaks for the server itself.
  for (bool first = true;; first = false) {
    auto exchange = std::make_shared<UpstreamExchange>(executor);
    const bool reused = pool && first && adopt(exchange->stream, pool->take());
    // The handshake shares the connection's time: a server that accepts
    // and then says nothing must not hold the request for longer.
    auto handshake_deadline = started + limit;
    if (!reused) {
      if (request.proxy) {
        if (auto failed = co_await connect_to_proxy(*exchange, request, started + limit))
          co_return Attempt{nullptr, std::move(*failed)};
      } else if (!request.approved_addresses.empty()) {
        if (auto failed = co_await connect_pinned(exchange->stream, request, limit, handshake_deadline))
          co_return Attempt{nullptr, std::move(*failed)};
      } else {
        const auto connect_error = co_await connect_within(exchange->stream, request.host, request.port, limit);
        if (connect_error) co_return Attempt{nullptr, describe(connect_error)};
      }
    }
    if (request.tls) {
      const auto failed = co_await start_tls(*exchange, request, handshake_deadline);
      if (failed) co_return Attempt{nullptr, *failed};
    }
    if (whole_timeout) exchange->connection().expires_at(started + *whole_timeout);
    const auto failure = co_await try_exchange(*exchange, request, head_request, streamed_body, upload);
    if (!failure) {
      if (whole_body_limit > 0 && !head_request) {
        const auto body_error = co_await read_short_body(*exchange, whole_body_limit);
        if (body_error) co_return Attempt{nullptr, describe(body_error)};
      }
      exchange->connection().expires_never();
      exchange->pool = std::move(pool);
      give_back_when_done(*exchange);
      co_return Attempt{std::move(exchange), {}};
    }
    if (!reused || !may_send_again(request, *failure)) co_return Attempt{nullptr, failure->text};
  }
}

}  // namespace

asio::awaitable<UpstreamAttempt> send_upstream(RemoteProxyRequest& request, std::chrono::milliseconds connect_timeout,
                                               bool head_request, std::optional<std::chrono::milliseconds> whole_timeout) {
  return send(request, nullptr, connect_timeout, head_request, whole_timeout, 0, nullptr);
}

asio::awaitable<UpstreamAttempt> send_pooled_upstream(RemoteProxyRequest& request,
                                                      const std::shared_ptr<UpstreamPool>& pool,
                                                      std::chrono::milliseconds connect_timeout, bool head_request,
                                                      std::size_t whole_body_limit, BodySource* streamed_body) {
  return send(request, pool, connect_timeout, head_request, std::nullopt, whole_body_limit, streamed_body);
}

asio::awaitable<UpstreamAttempt> send_streamed_upload(RemoteProxyRequest& request, BodySource& body,
                                                      StreamedUploadLimits limits) {
  // Held by this frame: the exchange reads the limits while it runs.
  const StreamedUploadLimits held = limits;
  co_return co_await send(request, nullptr, held.connect_timeout, false, std::nullopt, 0, &body, &held);
}

void set_pinned_connect_detour_for_tests(PinnedConnectDetour detour) {
  std::lock_guard lock(detour_mutex);
  pinned_detour = std::move(detour);
}

void set_upstream_deadline(UpstreamExchange& exchange, std::chrono::steady_clock::time_point deadline) {
  exchange.connection().expires_at(deadline);
}

std::optional<std::string> take_whole_upstream_body(UpstreamExchange& exchange) { return std::move(exchange.whole); }

bool upstream_body_done(const UpstreamExchange& exchange) { return exchange.parser->is_done(); }

std::optional<std::uint64_t> upstream_body_length(const UpstreamExchange& exchange) {
  const auto& parser = *exchange.parser;
  if (parser.chunked()) return std::nullopt;
  const auto declared = parser.content_length();
  if (!declared) return std::nullopt;
  return *declared;
}

const http::response_header<>& upstream_head(const UpstreamExchange& exchange) { return exchange.parser->get().base(); }

asio::awaitable<std::optional<std::string>> next_upstream_piece(std::shared_ptr<UpstreamExchange> exchange) {
  auto& parser = *exchange->parser;
  if (parser.is_done()) co_return std::nullopt;
  // Read straight into the piece that goes on: no copy in between.
  std::string piece(RELAY_PIECE_SIZE, '\0');
  parser.get().body().data = piece.data();
  parser.get().body().size = piece.size();
  // read_some, not read: a piece goes on as soon as it arrives (event streams).
  auto ec = co_await read_more(*exchange, parser);
  if (ec) throw boost::system::system_error(ec, "reading the remote answer");
  std::size_t filled = piece.size() - parser.get().body().size;
  // Then whatever more is at hand, without waiting for any of it.
  while (!parser.is_done()) {
    if (filled == piece.size()) {
      if (piece.size() >= RELAY_PIECE_LIMIT) break;
      piece.resize(std::min(piece.size() * 2, RELAY_PIECE_LIMIT));
    }
    parser.get().body().data = piece.data() + filled;
    parser.get().body().size = piece.size() - filled;
    ec = read_at_hand(*exchange, parser);
    filled = piece.size() - parser.get().body().size;
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) throw boost::system::system_error(ec, "reading the remote answer");
  }
  piece.resize(filled);
  give_back_when_done(*exchange);
  co_return piece;
}

namespace {

// The pieces read ahead, at most one waiting while the next is read, and
// what stops the reading.
struct PiecesAhead {
  using Channel =
      asio::experimental::channel<void(boost::system::error_code, std::exception_ptr, std::optional<std::string>)>;
  explicit PiecesAhead(const asio::any_io_executor& executor) : pieces(executor, 1) {}
  Channel pieces;
  asio::cancellation_signal stop;
};

// Held by the streamed body alone: when the body goes (the answer ended,
// or the client left), the reading stops. Both live on the connection's
// executor, which the signal needs.
struct AheadHandle {
  std::shared_ptr<PiecesAhead> ahead;
  bool started = false;
  ~AheadHandle() {
    if (!ahead) return;
    ahead->stop.emit(asio::cancellation_type::all);
    ahead->pieces.close();
  }
};

asio::awaitable<void> read_pieces_ahead(std::shared_ptr<UpstreamExchange> exchange,
                                        std::shared_ptr<PiecesAhead> ahead) {
  try {
    for (;;) {
      std::optional<std::string> piece;
      std::exception_ptr failure;
      try {
        piece = co_await next_upstream_piece(exchange);
      } catch (...) {
        failure = std::current_exception();
      }
      const bool last = failure || !piece;
      auto [ec] = co_await ahead->pieces.async_send(boost::system::error_code(), failure, std::move(piece),
                                                    asio::as_tuple(use_awaitable));
      if (ec || last) co_return;
    }
  } catch (...) {
    // Stopped: nobody waits for the pieces any more.
  }
}

}  // namespace

ChunkSource upstream_pieces_ahead(std::shared_ptr<UpstreamExchange> exchange) {
  auto handle = std::make_shared<AheadHandle>();
  return [exchange = std::move(exchange), handle]() -> asio::awaitable<std::optional<std::string>> {
    if (!handle->started) {
      handle->started = true;
      const auto executor = co_await asio::this_coro::executor;
      handle->ahead = std::make_shared<PiecesAhead>(executor);
      asio::co_spawn(executor, read_pieces_ahead(exchange, handle->ahead),
                     asio::bind_cancellation_slot(handle->ahead->stop.slot(), asio::detached));
    }
    auto [ec, failure, piece] = co_await handle->ahead->pieces.async_receive(asio::as_tuple(use_awaitable));
    if (ec) throw boost::system::system_error(ec, "reading the remote answer");
    if (failure) std::rethrow_exception(failure);
    co_return piece;
  };
}

namespace {

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool is_token_text(std::string_view text) {
  static constexpr std::string_view SEPARATORS = "()<>@,;:\\\"/[]?={} \t";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && SEPARATORS.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

}  // namespace

RemoteProxyRequest make_upstream_request(std::string_view method, std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::string body) {
  namespace urls = boost::urls;
  RemoteProxyRequest built;
  built.target_url = std::string(url);
  auto& message = built.message;
  message.version(11);
  message.keep_alive(false);
  const auto fail = [&built](std::string why) {
    if (!built.invalid) built.invalid = std::move(why);
  };
  if (!is_token_text(method)) fail("invalid HTTP method");
  else message.method_string(beast::string_view(method.data(), method.size()));
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    fail("invalid URL: " + parsed.error().message());
  } else {
    const auto& uri = *parsed;
    const std::string scheme = uri.scheme_id() == urls::scheme::https  ? "https"
                               : uri.scheme_id() == urls::scheme::http ? "http"
                                                                       : "";
    if (scheme.empty()) {
      fail("unsupported URL scheme \"" + std::string(uri.scheme()) + "\" (only http:// and https://)");
    } else if (!uri.has_authority() || uri.encoded_host().empty()) {
      fail("invalid URL: no host");
    } else {
      built.tls = scheme == "https";
      built.host = uri.host_address();
      built.port = uri.has_port() ? std::string(uri.port()) : (built.tls ? "443" : "80");
      std::string target(uri.encoded_path());
      if (target.empty() || target.front() != '/') target.insert(0, "/");
      if (uri.has_query()) target += "?" + std::string(uri.encoded_query());
      message.target(target);
      const auto host_and_port = uri.encoded_host_and_port();
      message.set(http::field::host, beast::string_view(host_and_port.data(), host_and_port.size()));
    }
  }
  for (const auto& [name, value] : fields) {
    if (!is_token_text(name) || has_control_character(value)) {
      fail("invalid header field");
      continue;
    }
    message.insert(name, value);
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") message.content_length(body.size());
  message.body() = std::move(body);
  return built;
}

UpstreamFetchResult upstream_fetch_blocking(RemoteProxyRequest request, const UpstreamFetchLimits& limits) {
  asio::io_context io(1);
  auto result = asio::co_spawn(io, upstream_fetch(std::move(request), limits), asio::use_future);
  io.run();
  return result.get();
}

asio::awaitable<UpstreamFetchResult> upstream_fetch(RemoteProxyRequest request, UpstreamFetchLimits limits) {
  using Failure = UpstreamFetchResult::Failure;
  UpstreamFetchResult result;
  request.accept_any_certificate = limits.accept_any_certificate;
  const auto deadline = std::chrono::steady_clock::now() + limits.whole_timeout;
  const bool head_request = request.message.method() == http::verb::head;
  auto attempt = co_await send_upstream(request, limits.connect_timeout, head_request, limits.whole_timeout);
  if (!attempt.exchange) {
    result.failure = Failure::Request;
    result.error = std::move(attempt.error);
    co_return result;
  }
  auto exchange = std::move(attempt.exchange);
  result.head = upstream_head(*exchange);
  if (!limits.read_body) co_return result;
  // The body counts against the same whole time as everything before it.
  exchange->connection().expires_at(deadline);
  // A declared length within the limit is taken at once, so that a large
  // body is not copied over and over while it grows.
  if (const auto length = upstream_body_length(*exchange); length && *length <= limits.body_limit)
    result.body.reserve(static_cast<std::size_t>(*length));
  try {
    while (auto piece = co_await next_upstream_piece(exchange)) {
      if (result.body.size() + piece->size() > limits.body_limit) {
        result.failure = Failure::TooLarge;
        result.error = "the body is larger than " + std::to_string(limits.body_limit) + " bytes";
        result.body.clear();
        co_return result;
      }
      result.body += *piece;
    }
  } catch (const boost::system::system_error& e) {
    result.failure = Failure::Body;
    result.error = describe(e.code());
    result.body.clear();
  }
  co_return result;
}

std::string reason_phrase(unsigned status) {
  // Beast also names three codes that no standard registers (nginx's 444
  // and 499, and 599).
  if (status == 444 || status == 499 || status == 599 || http::int_to_status(status) == http::status::unknown)
    return "<unknown status code>";
  const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  if (phrase == "<unknown-status>") return "<unknown status code>";
  return std::string(phrase.data(), phrase.size());
}

}  // namespace quillmarsh::server
