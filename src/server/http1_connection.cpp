#include "server/http1_connection.h"

#include "server/app_error.h"
#include "server/blocking.h"
#include "server/http2_connection.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <variant>

namespace quillmarsh::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto with_error = asio::as_tuple(use_awaitable);

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// After a refusal that leaves a request body unread, the rest is drained for
// at most this long before the socket closes: closing with unread input
// makes the kernel reset the connection, and the client may then lose the
// refusal it has not read yet.
constexpr auto LINGER_TIME = std::chrono::seconds(2);

// Streamed bodies are read from the socket in pieces of up to this size.
constexpr std::size_t STREAM_PIECE_SIZE = 256 * 1024;
// Spooled bodies are written to their file in pieces of this size.
constexpr std::size_t SPOOL_PIECE_SIZE = 1024 * 1024;
// Buffered bodies of at least this many bytes, of known length, skip the parser (read_body_directly).
constexpr std::size_t DIRECT_BODY_THRESHOLD = 256 * 1024;

// The file is handed to the kernel in pieces of at most this size: each
// piece is looked up in the page cache before it is sent from here.
constexpr std::size_t SENDFILE_PIECE_SIZE = 1024 * 1024;

std::shared_ptr<spdlog::logger> server_log() { return util::log::get("quillmarsh_lib::server"); }

// The Date field of an answer, formatted once a second per thread.
const std::string& current_http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    text = util::http_date(now);
    formatted_at = now;
  }
  return text;
}

// cachestat(2) (Linux 6.5): how many pages of a file range are in the page
// cache. Neither the C library nor the kernel headers here know it yet; its
// number is the same on every architecture that shares the common table.
#if defined(__NR_cachestat)
constexpr long CACHESTAT_CALL = __NR_cachestat;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__riscv)
constexpr long CACHESTAT_CALL = 451;
#else
constexpr long CACHESTAT_CALL = -1;
#endif

struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

enum class Residency { Cached, NotCached, Unknown };

// Whether sending [offset, offset + length) of `fd` would wait for the disk.
Residency page_cache_residency(int fd, std::uint64_t offset, std::uint64_t length) {
  static std::atomic<bool> unsupported{CACHESTAT_CALL < 0};
  if (unsupported.load(std::memory_order_relaxed) || length == 0) return Residency::Unknown;
  CachestatRange range{offset, length};
  Cachestat stat{};
  if (::syscall(CACHESTAT_CALL, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
    return Residency::Unknown;
  }
  static const std::uint64_t page_size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint64_t>(page > 0 ? page : 4096);
  }();
  const std::uint64_t first = offset / page_size;
  const std::uint64_t last = (offset + length - 1) / page_size;
  return stat.cached >= last - first + 1 ? Residency::Cached : Residency::NotCached;
}

// Whether this kernel tells what is in the page cache: without that, a file
// sent by the kernel could stall this thread on a disk read unseen.
bool kernel_sends_files() {
  static const bool supported = [] {
    util::UniqueFd probe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    return probe && page_cache_residency(probe.get(), 0, 1) != Residency::Unknown;
  }();
  return supported;
}

// One sendfile(2) call: the bytes sent, or minus the error number.
std::int64_t send_file_piece(int socket, int file, std::uint64_t offset, std::size_t length) {
  for (;;) {
    auto position = static_cast<off_t>(offset);
    const ssize_t sent = ::sendfile(socket, file, &position, length);
    if (sent >= 0) return sent;
    if (errno != EINTR) return -errno;
  }
}

bool is_parse_error(const boost::system::error_code& ec) {
  return &ec.category() == &beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool header_has_token(const Request& request, http::field name, std::string_view token) {
  auto value = request.header(name);
  if (!value) return false;
  http::token_list tokens(beast::string_view(value->data(), value->size()));
  return tokens.exists(beast::string_view(token.data(), token.size()));
}

// An HTTP/1.1 request asking to continue as cleartext HTTP/2 (RFC 7540, 3.2).
bool is_h2c_upgrade(const Request& request) {
  return request.version == 11 && header_has_token(request, http::field::upgrade, "h2c") &&
         request.header("HTTP2-Settings") && header_has_token(request, http::field::connection, "upgrade") &&
         header_has_token(request, http::field::connection, "HTTP2-Settings");
}

// The time limits of one connection's reads. A limit is a point in time; a
// read still waiting then is cancelled, which ends the connection. A limit
// later than the one the timer is set for (the wait for a kept-alive
// connection's next request, each piece of a body) is only written down: the
// timer, when it fires, sets itself again for it. So a request on a
// kept-alive connection costs no timer operation, where setting a timer for
// each read cost a system call and a wake-up of the loop for the cancelled
// wait.
class ReadLimits : public std::enable_shared_from_this<ReadLimits> {
 public:
  using Clock = std::chrono::steady_clock;

  ReadLimits(const asio::any_io_executor& executor, tcp::socket& socket) : timer_(executor), socket_(&socket) {}

  // Reads from now on must be done within `within`.
  void set(Clock::duration within) {
    limit_ = Clock::now() + within;
    if (!armed_ || limit_ < armed_for_) arm(limit_);
  }
  // Reads from now on may take as long as they take.
  void clear() { limit_ = Clock::time_point::max(); }
  // The socket goes away or to another owner: nothing is cancelled any more.
  void release() {
    socket_ = nullptr;
    clear();
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = true;
    armed_for_ = at;
    // Setting the time cancels the wait before, whose handler then finds
    // itself outdated.
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), round = ++round_](const boost::system::error_code& ec) {
      self->fired(round, ec);
    });
  }

  void fired(unsigned round, const boost::system::error_code& ec) {
    if (round != round_) return;
    armed_ = false;
    if (ec || !socket_ || limit_ == Clock::time_point::max()) return;
    if (Clock::now() < limit_) {
      arm(limit_);
      return;
    }
    clear();
    boost::system::error_code ignored;
    socket_->cancel(ignored);
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  Clock::time_point limit_ = Clock::time_point::max();
  Clock::time_point armed_for_{};
  bool armed_ = false;
  unsigned round_ = 0;
};

class Connection {
 public:
  Connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const HttpService> service,
             ServeOptions options)
      : stream_(std::move(socket)),
        read_limits_(std::make_shared<ReadLimits>(stream_.get_executor(), stream_.socket())),
        service_(std::move(service)),
        options_(std::move(options)),
        peer_(peer) {
    blocking_pool_ = service_->blocking_pool();
    // Writes are tried at once and waited for only when the socket cannot
    // take them (write_message).
    boost::system::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
  }
  ~Connection() { read_limits_->release(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run() {
    // The first request's head is due within the header time of the
    // connection's start, whichever protocol it turns out to speak.
    read_limits_->set(limits().header_timeout);
    const Opening opening = co_await read_opening();
    if (opening == Opening::Http2) {
      std::string already_read = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      co_await serve_http2(hand_over_socket(), peer_, std::move(already_read), service_, options_, std::nullopt, {});
      co_return;
    }
    if (opening == Opening::Http1) {
      for (bool first = true;; first = false) {
        auto next = co_await serve_request(first);
        if (next == Next::HandedOver) co_return;
        if (next == Next::Close) break;
      }
    }
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

 private:
  enum class Next { KeepAlive, Close, HandedOver };
  enum class Opening { Http1, Http2, Ended };

  const ConnectionLimits& limits() const { return service_->limits(); }

  // The socket for another protocol's side, as it came from the accept.
  tcp::socket hand_over_socket() {
    read_limits_->release();
    boost::system::error_code ignored;
    stream_.socket().non_blocking(false, ignored);
    return stream_.release_socket();
  }

  // Reads until the bytes received either begin with the HTTP/2 preface or
  // cannot. What was read stays in the buffer for whichever side continues.
  // Ended when the client closed its side first (or the connection broke,
  // or the head's time ran out). After an end of stream nothing is read
  // again: Asio's reactor stops trying reads on a socket whose read found
  // the end, and a second read would wait for readiness that never comes,
  // keeping the socket open for good.
  asio::awaitable<Opening> read_opening() {
    for (;;) {
      auto data = buffer_.cdata();
      std::string_view seen(static_cast<const char*>(data.data()), data.size());
      auto compared = std::min(seen.size(), HTTP2_PREFACE.size());
      if (seen.substr(0, compared) != HTTP2_PREFACE.substr(0, compared)) co_return Opening::Http1;
      if (seen.size() >= HTTP2_PREFACE.size()) co_return Opening::Http2;
      auto [ec, read] = co_await stream_.async_read_some(buffer_.prepare(4096), with_error);
      if (ec) co_return Opening::Ended;
      buffer_.commit(read);
    }
  }

  // Waits (up to the keep-alive time) for the first byte of the request that
  // follows an answer; false when none comes or the client left.
  asio::awaitable<bool> await_next_request() {
    if (buffer_.size() > 0) co_return true;  // pipelined behind the previous one
    read_limits_->set(limits().keep_alive_timeout);
    auto [ec, read] = co_await stream_.async_read_some(buffer_.prepare(4096), with_error);
    if (ec) co_return false;
    buffer_.commit(read);
    co_return true;
  }

  // Parses a head that is already whole in the buffer, which is how nearly
  // every request arrives, without a trip through the loop; false when more
  // of it has yet to come (`ec` is set when it could not be parsed).
  bool parse_buffered_head(http::request_parser<http::empty_body>& head, boost::system::error_code& ec) {
    if (buffer_.size() == 0) return false;
    buffer_.consume(head.put(buffer_.data(), ec));
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    return true;
  }

  asio::awaitable<Next> serve_request(bool first) {
    if (!first) {
      if (!co_await await_next_request()) co_return Next::Close;
    }
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(REQUEST_HEAD_LIMIT));
    head.body_limit(boost::none);  // the route's own limit is applied once the path is known
    boost::system::error_code head_error;
    if (!parse_buffered_head(head, head_error)) {
      // The head is due within the header time of its first byte (of the
      // connection's start, for the first one, whose limit is set already).
      if (!first) read_limits_->set(limits().header_timeout);
      auto [read_error, head_bytes] = co_await http::async_read_header(stream_, buffer_, head, with_error);
      head_error = read_error;
    }
    read_limits_->clear();
    if (head_error == http::error::header_limit) {
      co_await refuse(http::status::request_header_fields_too_large, "Request header fields too large", 11);
      co_return Next::Close;
    }
    if (is_parse_error(head_error)) {
      co_await refuse(http::status::bad_request, "Bad request", 11);
      co_return Next::Close;
    }
    if (head_error) co_return Next::Close;  // the client closed, the connection broke or the head came too slowly

    const auto& header = head.get();
    Request request;
    request.method = std::string(header.method_string());
    request.set_target(std::string(header.target()));
    request.version = header.version() == 10 ? 10 : 11;
    for (const auto& field : header) request.headers.insert(field.name_string(), field.value());
    request.peer = peer_;

    if (options_.trust_test_peer_header) {
      if (auto claimed = request.header(TEST_PEER_HEADER)) {
        boost::system::error_code bad_address;
        auto address = asio::ip::make_address(std::string(*claimed), bad_address);
        if (bad_address) {
          co_await refuse(http::status::bad_request, "Invalid X-Quillmarsh-Test-Peer header", request.version);
          co_return Next::Close;
        }
        request.peer = tcp::endpoint(address, peer_.port());
        request.headers.erase(beast::string_view(TEST_PEER_HEADER.data(), TEST_PEER_HEADER.size()));
      }
    }

    // Who may send what is decided from the head: a refused request's body
    // is never read, and a client waiting for leave to send it does not get it.
    const bool body_follows = !head.is_done();
    std::optional<Response> refusal = co_await service_->admit(request);
    if (refusal) {
      if (body_follows) {
        co_await refuse_with(std::move(*refusal), request.version);
        co_return Next::Close;
      }
      // Without a body the upgrade costs nothing: the HTTP/2 side answers
      // the request, and refuses it just the same.
      if (is_h2c_upgrade(request)) co_return co_await upgrade_to_http2(std::move(request));
      const bool keep_alive = co_await write_response(request, std::move(*refusal), head.get().keep_alive());
      co_return keep_alive ? Next::KeepAlive : Next::Close;
    }

    const RouteOptions body_options = service_->body_options(request.method, request.path);
    const std::size_t limit = body_options.body_limit;
    if (body_follows && request.version == 11 && beast::iequals(head.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on(http::status::continue_, 11);
      auto [ec, written] = co_await http::async_write(stream_, go_on, with_error);
      if (ec) co_return Next::Close;
    }
    if (body_options.stream_body && body_follows && !is_h2c_upgrade(request) &&
        (head.chunked() || head.content_length().value_or(0) >= STREAMED_BODY_THRESHOLD))
      co_return co_await serve_streamed(head, limit, request);
    // The head stays at hand in Beast's form: an upgrade handler (WebSocket)
    // completes the handshake from it.
    // (An if, not a conditional expression: GCC 12 miscompiles co_await inside ?:.)
    std::optional<UpgradeRequest> read;
    if (body_options.spool_body)
      read = co_await read_spooled_body(head, limit, request);
    else
      read = co_await read_buffered_body(head, limit, request);
    if (!read) co_return Next::Close;  // refused, or the connection broke
    UpgradeRequest message = std::move(*read);
    const bool client_keeps_alive = message.keep_alive();

    if (is_h2c_upgrade(request)) co_return co_await upgrade_to_http2(std::move(request));

    // handle() turns every failure into an answer.
    Response response = co_await service_->handle(request);

    if (auto* upgrade = std::get_if<UpgradeBody>(&response.body)) {
      co_await hand_over(*upgrade, message);
      co_return Next::HandedOver;
    }

    const bool keep_alive = co_await write_response(request, std::move(response), client_keeps_alive);
    co_return keep_alive ? Next::KeepAlive : Next::Close;
  }

  // The body of a streaming route, read from the socket only as its handler
  // asks for the next piece. A body of declared length is read straight
  // into the piece (what came with the head first), a chunked one through
  // the parser, which holds it to the route's limit.
  class StreamedBody final : public BodySource {
   public:
    StreamedBody(Connection& owner, std::uint64_t length) : owner_(&owner), declared_(length), remaining_(length) {}
    StreamedBody(Connection& owner, http::request_parser<http::empty_body>& head, std::size_t limit)
        : owner_(&owner), parser_(std::in_place, std::move(head)) {
      parser_->body_limit(static_cast<std::uint64_t>(limit));
    }

    std::optional<std::uint64_t> declared_length() const override { return declared_; }

    asio::awaitable<std::optional<std::string_view>> next() override {
      if (failure_) throw BodyReadError(*failure_, failure_text_);
      if (!owner_) fail(BodyReadError::Kind::Broken, "the request is over");
      consume_handed_out();
      if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(STREAM_PIECE_SIZE);
      if (parser_) co_return co_await next_chunked();
      if (remaining_ == 0) co_return std::nullopt;
      auto& buffer = owner_->buffer_;
      if (buffer.size() > 0) {
        // Handed out from the connection's buffer; consumed on the next call.
        handed_out_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
        remaining_ -= handed_out_;
        co_return std::string_view(static_cast<const char*>(buffer.data().data()), handed_out_);
      }
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, STREAM_PIECE_SIZE));
      owner_->read_limits_->set(owner_->limits().body_timeout);
      auto [ec, read] = co_await owner_->stream_.async_read_some(asio::buffer(piece_.get(), wanted), with_error);
      if (owner_) owner_->read_limits_->clear();
      if (ec || read == 0) fail(BodyReadError::Kind::Broken, ec ? ec.message() : "the client sent nothing");
      remaining_ -= read;
      co_return std::string_view(piece_.get(), read);
    }

    // Whether the body was read to its end.
    bool complete() const { return parser_ ? parser_->is_done() : remaining_ == 0; }
    bool broke() const { return failure_ == BodyReadError::Kind::Broken; }
    // The handler is done: nothing is read for it any more.
    void detach() {
      if (!owner_) return;
      consume_handed_out();
      owner_ = nullptr;
    }

   private:
    asio::awaitable<std::optional<std::string_view>> next_chunked() {
      auto& parser = *parser_;
      while (!parser.is_done()) {
        parser.get().body().data = piece_.get();
        parser.get().body().size = STREAM_PIECE_SIZE;
        owner_->read_limits_->set(owner_->limits().body_timeout);
        auto [ec, read] = co_await http::async_read_some(owner_->stream_, owner_->buffer_, parser, with_error);
        if (owner_) owner_->read_limits_->clear();
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::body_limit) fail(BodyReadError::Kind::TooLarge, "length limit exceeded");
        if (is_parse_error(ec)) fail(BodyReadError::Kind::Malformed, ec.message());
        if (ec) fail(BodyReadError::Kind::Broken, ec.message());
        const std::size_t filled = STREAM_PIECE_SIZE - parser.get().body().size;
        if (filled > 0) co_return std::string_view(piece_.get(), filled);
      }
      co_return std::nullopt;
    }

    void consume_handed_out() {
      if (handed_out_ == 0) return;
      owner_->buffer_.consume(handed_out_);
      handed_out_ = 0;
    }

    [[noreturn]] void fail(BodyReadError::Kind kind, std::string text) {
      failure_ = kind;
      failure_text_ = std::move(text);
      throw BodyReadError(kind, failure_text_);
    }

    Connection* owner_;
    std::optional<std::uint64_t> declared_;
    std::uint64_t remaining_ = 0;
    std::size_t handed_out_ = 0;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::unique_ptr<char[]> piece_;
    std::optional<BodyReadError::Kind> failure_;
    std::string failure_text_;
  };

  // Serves a request whose handler takes the body as it arrives. An answer
  // given before the whole body was read (a refusal, a body over the limit)
  // ends the connection, as a refusal from the head does; a client that
  // left or stalled gets none.
  asio::awaitable<Next> serve_streamed(http::request_parser<http::empty_body>& head, std::size_t limit,
                                       Request& request) {
    const bool client_keeps_alive = head.get().keep_alive();
    std::shared_ptr<StreamedBody> body;
    if (head.chunked())
      body = std::make_shared<StreamedBody>(*this, head, limit);
    else
      body = std::make_shared<StreamedBody>(*this, *head.content_length());
    request.body_source = body;
    // handle() turns every failure into an answer.
    Response response = co_await service_->handle(request);
    body->detach();
    request.body_source.reset();
    if (body->broke()) co_return Next::Close;
    if (!body->complete()) {
      co_await refuse_with(std::move(response), request.version);
      co_return Next::Close;
    }
    const bool keep_alive = co_await write_response(request, std::move(response), client_keeps_alive);
    co_return keep_alive ? Next::KeepAlive : Next::Close;
  }

  // Switches to HTTP/2 (h2c), which answers `request` as its stream 1.
  asio::awaitable<Next> upgrade_to_http2(Request request) {
    http::response<http::empty_body> switching(http::status::switching_protocols, 11);
    switching.set(http::field::connection, "Upgrade");
    switching.set(http::field::upgrade, "h2c");
    auto [ec, written] = co_await http::async_write(stream_, switching, with_error);
    if (ec) co_return Next::Close;
    std::string settings(*request.header("HTTP2-Settings"));
    std::string already_read = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    co_await serve_http2(hand_over_socket(), peer_, std::move(already_read), service_, options_, std::move(request),
                         std::move(settings));
    co_return Next::HandedOver;
  }

  // Reads the body into memory. Nothing when the request was refused or the
  // connection broke (the caller closes).
  asio::awaitable<std::optional<UpgradeRequest>> read_buffered_body(http::request_parser<http::empty_body>& head,
                                                                    std::size_t limit, Request& request) {
    const auto length = head.content_length();
    if (length && !head.chunked() && *length >= DIRECT_BODY_THRESHOLD && *length <= limit)
      co_return co_await read_body_directly(head, static_cast<std::size_t>(*length), request);
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(static_cast<std::uint64_t>(limit));
    // Read a piece at a time, so that the body's time limit counts from the
    // last byte that came rather than from its first.
    while (!parser.is_done()) {
      read_limits_->set(limits().body_timeout);
      auto [body_error, body_bytes] = co_await http::async_read_some(stream_, buffer_, parser, with_error);
      read_limits_->clear();
      if (!co_await body_read_ok(body_error, request.version)) co_return std::nullopt;
    }
    UpgradeRequest message = parser.release();
    request.body = std::move(message.body());
    co_return message;
  }

  // A large body of known length is read straight into its string: through
  // the parser it would come in 64 KiB pieces, each a round trip through the
  // reactor, at a fraction of the socket's speed.
  asio::awaitable<std::optional<UpgradeRequest>> read_body_directly(http::request_parser<http::empty_body>& head,
                                                                    std::size_t length, Request& request) {
    UpgradeRequest message(std::move(head.release().base()));
    std::string body(length, '\0');
    std::size_t filled = asio::buffer_copy(asio::buffer(body), buffer_.data());
    buffer_.consume(filled);
    while (filled < length) {
      read_limits_->set(limits().body_timeout);
      auto [read_error, read] =
          co_await stream_.async_read_some(asio::buffer(body.data() + filled, length - filled), with_error);
      read_limits_->clear();
      filled += read;
      if (read_error) co_return std::nullopt;  // the client went or stalled: nobody is left to answer
    }
    request.body = std::move(body);
    co_return message;
  }

  // Reads the body into a spooled file piece by piece, so that it never sits
  // in memory whole; the pieces are written on the blocking pool.
  asio::awaitable<std::optional<UpgradeRequest>> read_spooled_body(http::request_parser<http::empty_body>& head,
                                                                   std::size_t limit, Request& request) {
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(static_cast<std::uint64_t>(limit));
    auto spool = service_->new_spooled_body();
    std::vector<char> piece(SPOOL_PIECE_SIZE);
    std::size_t filled = 0;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data() + filled;
      parser.get().body().size = piece.size() - filled;
      read_limits_->set(limits().body_timeout);
      auto [read_error, read] = co_await http::async_read_some(stream_, buffer_, parser, with_error);
      read_limits_->clear();
      if (read_error == http::error::need_buffer) read_error = {};
      if (!co_await body_read_ok(read_error, request.version)) co_return std::nullopt;
      filled = piece.size() - parser.get().body().size;
      if (filled == piece.size() || (parser.is_done() && filled > 0)) {
        std::exception_ptr failure;
        try {
          auto append = [&] { spool->append(std::string_view(piece.data(), filled)); };
          if (blocking_pool_)
            co_await run_blocking(*blocking_pool_, append);
          else
            append();
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          co_await refuse_with(response_for_exception(failure), request.version);
          co_return std::nullopt;
        }
        filled = 0;
      }
    }
    auto released = parser.release();
    UpgradeRequest message(std::move(released.base()));
    request.spooled_body = std::move(spool);
    co_return message;
  }

  // Answers a body that could not be read (too large, malformed); false
  // when the request cannot go on (also when the client left or paused too
  // long: nothing is answered then).
  asio::awaitable<bool> body_read_ok(const boost::system::error_code& error, int version) {
    if (!error) co_return true;
    if (error == http::error::body_limit) {
      co_await refuse_too_large(version);
    } else if (is_parse_error(error)) {
      co_await refuse(http::status::bad_request, "Bad request", version);
    }
    co_return false;
  }

  // Gives the connection to an upgrade handler, which owns it from here on.
  asio::awaitable<void> hand_over(UpgradeBody& upgrade, UpgradeRequest& message) {
    if (!upgrade.run) co_return;  // nothing to hand over to: the connection just closes
    buffer_.consume(buffer_.size());
    read_limits_->release();
    boost::system::error_code ignored;
    stream_.socket().non_blocking(false, ignored);
    std::exception_ptr failure;
    try {
      co_await upgrade.run(std::move(stream_), std::move(message));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        server_log()->debug("[Server] Upgraded connection ended: {}", e.what());
      } catch (...) {
        server_log()->debug("[Server] Upgraded connection ended");
      }
    }
  }

  asio::awaitable<void> refuse_too_large(int version) {
    co_await refuse(http::status::payload_too_large, "Request body is too large", version);
  }

  // Answers a request that will not be served and closes the connection.
  asio::awaitable<void> refuse(http::status status, std::string text, int version) {
    co_await refuse_with(Response::text(status, std::move(text)), version);
  }

  // The answer goes out with Connection: close; what the client still sends
  // is read and dropped for a moment, never kept.
  asio::awaitable<void> refuse_with(Response response, int version) {
    read_limits_->clear();
    Request bare;
    bare.version = version;
    bare.method = "GET";
    co_await write_response(bare, std::move(response), false);
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    read_limits_->set(LINGER_TIME);
    std::array<char, 16 * 1024> discard;
    for (;;) {
      auto [read_error, read] = co_await stream_.async_read_some(asio::buffer(discard), with_error);
      if (read_error) break;
    }
    stream_.socket().close(ec);
  }

  // Writes the answer; true when the connection may carry another request.
  asio::awaitable<bool> write_response(const Request& request, Response response, bool keep_alive) {
    // Upgrades are handed over before any answer is written; one arriving
    // here (an answer to a failed file read) cannot be honoured.
    if (std::holds_alternative<UpgradeBody>(response.body))
      response = Response::text(http::status::internal_server_error, "Upgrade not possible here");
    const bool head_only = request.method == "HEAD";
    const unsigned code = static_cast<unsigned>(response.status);
    const bool status_without_body = (code >= 100 && code < 200) || code == 204 || code == 304;

    http::response<http::buffer_body> message;
    message.result(code);
    message.version(request.version);
    const auto* text_body = std::get_if<std::string>(&response.body);
    for (const auto& field : response.headers) {
      switch (field.name()) {
        case http::field::content_length:
          // A handler that names the buffered body's own length keeps the
          // field where it put it (a relay answers its fields in an order).
          if (text_body != nullptr && !status_without_body && field.value() == std::to_string(text_body->size()))
            message.insert(field.name(), field.name_string(), field.value());
          continue;
        case http::field::transfer_encoding:
        case http::field::keep_alive:
          continue;  // framing belongs to the connection
        case http::field::connection: {
          http::token_list tokens(field.value());
          if (tokens.exists("close")) keep_alive = false;
          continue;
        }
        default:
          message.insert(field.name(), field.name_string(), field.value());
      }
    }
    if (message.find(http::field::date) == message.end()) message.set(http::field::date, current_http_date());

    if (auto* text = std::get_if<std::string>(&response.body)) {
      if (!status_without_body && message.find(http::field::content_length) == message.end())
        message.content_length(text->size());
      message.keep_alive(keep_alive);
      if (head_only || status_without_body) {
        const bool written = co_await write_head(message);
        co_return written && keep_alive;
      }
      message.body().data = text->data();
      message.body().size = text->size();
      message.body().more = false;
      http::response_serializer<http::buffer_body> serializer(message);
      const auto ec = co_await write_message(serializer);
      co_return !ec && keep_alive;
    }

    if (auto* file = std::get_if<FileBody>(&response.body)) {
      if (!status_without_body) message.content_length(file->length);
      message.keep_alive(keep_alive);
      bool written = false;
      if (head_only || status_without_body)
        written = co_await write_head(message);
      else
        written = co_await write_file(message, *file);
      co_return written && keep_alive;
    }

    auto& stream = std::get<StreamBody>(response.body);
    if (head_only || status_without_body) {
      message.keep_alive(keep_alive);
      const bool written = co_await write_head(message);
      co_return written && keep_alive;
    }
    if (request.version == 11 && stream.length) {
      message.content_length(*stream.length);
    } else if (request.version == 11) {
      message.chunked(true);
    } else {
      keep_alive = false;  // HTTP/1.0 has no chunks: the body ends where the connection does
    }
    message.keep_alive(keep_alive);
    const bool written = co_await write_stream(message, stream);
    co_return written && keep_alive;
  }

  asio::awaitable<bool> write_head(http::response<http::buffer_body>& message) {
    message.body().data = nullptr;
    message.body().more = false;
    http::response_serializer<http::buffer_body> serializer(message);
    boost::system::error_code ec;
    http::write_header(stream_, serializer, ec);
    if (ec == asio::error::would_block) {
      auto [rest_error, written] = co_await http::async_write_header(stream_, serializer, with_error);
      ec = rest_error;
    }
    co_return !ec;
  }

  // Writes the serializer's message: right here when the socket takes it all
  // (an answer of a few kilobytes nearly always fits), which spares the loop
  // a round for the write's completion; what the socket cannot take yet
  // goes out asynchronously.
  asio::awaitable<boost::system::error_code> write_message(http::response_serializer<http::buffer_body>& serializer) {
    boost::system::error_code ec;
    http::write(stream_, serializer, ec);
    if (ec == asio::error::would_block) {
      auto [rest_error, written] = co_await http::async_write(stream_, serializer, with_error);
      ec = rest_error;
    }
    co_return ec;
  }

  static bool wrote(const boost::system::error_code& ec) { return !ec || ec == http::error::need_buffer; }

  asio::awaitable<bool> write_file(http::response<http::buffer_body>& message, const FileBody& region) {
    std::shared_ptr<OpenFile> file = region.opened;
    std::exception_ptr open_failure;
    if (!file) {
      try {
        auto open_region = [&region] { return OpenFile::open(region.path); };
        file = co_await off_thread(open_region);
      } catch (...) {
        open_failure = std::current_exception();
      }
    }
    if (open_failure) {
      // Nothing has been written yet, so the failure can still be answered properly.
      Response failure = response_for_exception(open_failure);
      Request as_get;
      as_get.version = message.version();
      as_get.method = "GET";
      co_return co_await write_response(as_get, std::move(failure), message.keep_alive());
    }

    std::uint64_t remaining = region.length;
    std::uint64_t offset = region.offset;

    http::response_serializer<http::buffer_body> serializer(message);
    if (remaining == 0) {
      message.body().data = nullptr;
      message.body().more = false;
      auto [ec, written] = co_await http::async_write(stream_, serializer, with_error);
      co_return wrote(ec);
    }
    if (kernel_sends_files()) co_return co_await send_file(serializer, file, region);
    // One buffer per connection, reused: a fresh large allocation per
    // request costs an mmap and a page fault per page.
    if (!file_buffer_) file_buffer_ = std::make_unique_for_overwrite<char[]>(FILE_PIECE_SIZE);
    char* piece = file_buffer_.get();
    while (remaining > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_PIECE_SIZE));
      // Data already in the page cache is copied right here; only a read
      // that would wait for the disk goes to the blocking pool.
      struct iovec vector {piece, wanted};
      ssize_t got = ::preadv2(file->fd(), &vector, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (got <= 0) {
        auto read_piece = [file, piece, wanted, offset] {
          ssize_t n;
          do {
            n = ::pread(file->fd(), piece, wanted, static_cast<off_t>(offset));
          } while (n < 0 && errno == EINTR);
          return n;
        };
        try {
          got = co_await off_thread(read_piece);
        } catch (...) {
          got = -1;
        }
      }
      if (got <= 0) {
        // The promised length can no longer be met; cutting the connection
        // short is the only honest end left.
        server_log()->warn("[Server] Could not finish sending {}", region.path.string());
        co_return false;
      }
      remaining -= static_cast<std::uint64_t>(got);
      offset += static_cast<std::uint64_t>(got);
      message.body().data = piece;
      message.body().size = static_cast<std::size_t>(got);
      message.body().more = remaining > 0;
      auto [ec, written] = co_await http::async_write(stream_, serializer, with_error);
      if (!wrote(ec)) co_return false;
    }
    co_return true;
  }

  // The file goes from the page cache to the socket without passing through
  // this process. A piece that is not all in the cache is sent from the
  // blocking pool instead: a disk read must not hold up the other
  // connections of this thread. The pages go by reference, so a file
  // rewritten in place while it is sent may show some new bytes; the files
  // the program serves are replaced by renaming a new one over them, which
  // leaves the pages on their way alone.
  asio::awaitable<bool> send_file(http::response_serializer<http::buffer_body>& serializer,
                                  const std::shared_ptr<OpenFile>& file, const FileBody& region) {
    // The head goes out with MSG_MORE, so that it leaves in one segment with
    // the file's first bytes rather than in a small one of its own.
    std::string head;
    serializer.split(true);
    boost::system::error_code head_error;
    serializer.next(head_error,
                    [&](boost::system::error_code&, const auto& buffers) { head = beast::buffers_to_string(buffers); });
    if (head_error) co_return false;
    serializer.consume(head.size());
    auto& socket = stream_.socket();
    for (std::string_view rest = head; !rest.empty();) {
      boost::system::error_code ec;
      auto sent = socket.send(asio::buffer(rest.data(), rest.size()), MSG_MORE, ec);
      if (ec == asio::error::would_block) {
        auto [send_error, sent_later] =
            co_await socket.async_send(asio::buffer(rest.data(), rest.size()), MSG_MORE, with_error);
        ec = send_error;
        sent = sent_later;
      }
      if (ec) co_return false;
      rest.remove_prefix(sent);
    }

    // The socket is in non-blocking mode (the constructor): sendfile never
    // waits for it on this thread.
    const int out = socket.native_handle();
    const int in = file->fd();
    std::uint64_t offset = region.offset;
    std::uint64_t remaining = region.length;
    while (remaining > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SENDFILE_PIECE_SIZE));
      std::int64_t sent = 0;
      if (!blocking_pool_ || page_cache_residency(in, offset, piece) == Residency::Cached) {
        sent = send_file_piece(out, in, offset, piece);
      } else {
        auto send_piece = [file, out, in, offset, piece] { return send_file_piece(out, in, offset, piece); };
        try {
          sent = co_await off_thread(send_piece);
        } catch (...) {
          sent = -EIO;
        }
      }
      if (sent > 0) {
        offset += static_cast<std::uint64_t>(sent);
        remaining -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == -EAGAIN || sent == -EWOULDBLOCK) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, with_error);
        if (ec) co_return false;
        continue;
      }
      // The file ended before the promised length (it was cut short while
      // being sent), could not be read, or the client went away.
      if (sent == 0 || (sent != -EPIPE && sent != -ECONNRESET))
        server_log()->warn("[Server] Could not finish sending {}", region.path.string());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> write_stream(http::response<http::buffer_body>& message, StreamBody& stream) {
    http::response_serializer<http::buffer_body> serializer(message);
    message.body().data = nullptr;
    message.body().more = true;
    // The head goes out at once: an event stream's client waits on it.
    auto [head_error, head_written] = co_await http::async_write_header(stream_, serializer, with_error);
    if (head_error) co_return false;

    // With a declared length the body is counted: one that ends short or
    // runs over can only end with the connection.
    const bool counted = message.has_content_length();
    std::uint64_t left = counted ? *stream.length : 0;
    for (;;) {
      auto next = co_await next_chunk_unless_hung_up(stream.next);
      if (!next) co_return false;  // the client left, or the source failed: end without the last chunk
      auto& chunk = *next;
      if (!chunk) break;
      if (chunk->empty()) continue;  // an empty chunk would end the body
      if (counted) {
        if (chunk->size() > left) {
          server_log()->warn("[Server] Streamed response ran past its declared length");
          co_return false;
        }
        left -= chunk->size();
      }
      message.body().data = chunk->data();
      message.body().size = chunk->size();
      message.body().more = true;
      auto [ec, written] = co_await http::async_write(stream_, serializer, with_error);
      if (!wrote(ec)) co_return false;
    }
    if (counted && left > 0) {
      server_log()->warn("[Server] Streamed response ended short of its declared length");
      co_return false;
    }
    message.body().data = nullptr;
    message.body().size = 0;
    message.body().more = false;
    auto [ec, written] = co_await http::async_write(stream_, serializer, with_error);
    co_return wrote(ec);
  }

  // The source's next chunk (nothing inside when the body ends); nothing at
  // all when the client hung up first or the source failed. A source that
  // waits for its next chunk is cancelled when the client goes away, so an
  // idle event stream does not outlive its reader.
  asio::awaitable<std::optional<std::optional<std::string>>> next_chunk_unless_hung_up(ChunkSource& source) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, source_failure, chunk, watch_failure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, source(), asio::deferred),
                                                         asio::co_spawn(executor, wait_for_hang_up(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    (void)watch_failure;
    if (order[0] == 1) co_return std::nullopt;
    if (source_failure) {
      try {
        std::rethrow_exception(source_failure);
      } catch (const std::exception& e) {
        server_log()->warn("[Server] Streamed response failed: {}", e.what());
      } catch (...) {
        server_log()->warn("[Server] Streamed response failed");
      }
      co_return std::nullopt;
    }
    co_return std::optional<std::optional<std::string>>(std::move(chunk));
  }

  // Completes when the client closes its side or the connection breaks.
  asio::awaitable<void> wait_for_hang_up() {
    auto& socket = stream_.socket();
    char probe = 0;
    // Looked at before waiting: a client that left before the wait began
    // brings no further readiness to wait for.
    const auto early = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (early == 0 || (early < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (early < 0) {
      co_await socket.async_wait(tcp::socket::wait_read, use_awaitable);
      boost::system::error_code ec;
      auto peeked = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
      if (ec || peeked == 0) co_return;
    }
    // The client sent more while the stream runs (a pipelined request): not
    // a hang-up, and the socket stays readable, so stop watching; a failed
    // write still ends the stream.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(use_awaitable);
  }

  // Blocking file work goes to the program's blocking pool; a service without
  // program state (tests of a single router) has none, and its work runs here.
  // (`work` is taken by reference: GCC 12 destroys temporaries passed into a
  // coroutine inside a co_await expression twice.)
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> off_thread(F& work) {
    if (blocking_pool_) {
      auto result = co_await run_blocking(*blocking_pool_, work);
      co_return result;
    }
    co_return work();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<ReadLimits> read_limits_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const HttpService> service_;
  ServeOptions options_;
  std::shared_ptr<asio::thread_pool> blocking_pool_;
  tcp::endpoint peer_;
  std::unique_ptr<char[]> file_buffer_;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<const HttpService> service, ServeOptions options) {
  try {
    Connection connection(std::move(socket), peer, std::move(service), std::move(options));
    co_await connection.run();
  } catch (const std::exception& e) {
    server_log()->debug("[Server] Connection ended: {}", e.what());
  }
}

}  // namespace quillmarsh::server
