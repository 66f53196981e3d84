#include "server/http2_connection.h"

#include "server/app_error.h"
#include "server/blocking.h"
#include "server/http1_connection.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace quillmarsh::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How much of a file is read per step, and how much output is gathered
// before one socket write.
constexpr std::size_t FILE_CHUNK = 64 * 1024;
constexpr std::size_t WRITE_BATCH = 64 * 1024;
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 200;
// The time limits are checked at least this often.
constexpr auto LIMIT_CHECK_INTERVAL = std::chrono::seconds(1);

// How long, and how much of, the rest of a refused request's body is taken
// and dropped after the refusal went out, before its stream is reset.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t DRAIN_LIMIT = 1024 * 1024;

// Flow control: the window each stream and the whole connection offer.
// Received data is handed back to the client's window once consumed: at
// once for bodies kept in memory (their size is bounded by the route's
// limit), only after it was written for spooled bodies, so a client cannot
// send faster than the disk takes it and a spooled stream never holds more
// than its window in memory.
constexpr std::uint32_t STREAM_WINDOW = 1024 * 1024;
constexpr std::int32_t CONNECTION_WINDOW = 16 * 1024 * 1024;
// Spooled bodies are written once this much has arrived (or the body ended).
constexpr std::size_t SPOOL_WRITE_SIZE = 256 * 1024;

// The same refusals as over HTTP/1.1.
constexpr std::string_view BODY_TOO_LARGE_TEXT = "Request body is too large";
constexpr std::string_view BODY_TIMED_OUT_TEXT = "Request body timed out";
constexpr std::string_view BAD_TEST_PEER_TEXT = "Invalid X-Quillmarsh-Test-Peer header";
constexpr std::string_view UPGRADE_UNAVAILABLE_TEXT = "Protocol upgrades are not available over HTTP/2";

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::server"); }

// Handlers of different streams may run in parallel, so they get the
// threads behind the connection's strand rather than the strand itself.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor) {
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

// Header fields that describe one HTTP/1.1 hop and are forbidden in HTTP/2.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "te";
}

std::string lower(std::string_view text) { return util::ascii_lower(text); }

// A file region read piece by piece on the blocking pool (or in place when
// the service has no pool, as in tests that build a bare service).
class FileChunks {
 public:
  FileChunks(std::shared_ptr<asio::thread_pool> pool, FileBody region)
      : pool_(std::move(pool)), region_(std::move(region)), remaining_(region_.length) {}

  static asio::awaitable<std::shared_ptr<FileChunks>> open(std::shared_ptr<asio::thread_pool> pool, FileBody region) {
    auto chunks = std::make_shared<FileChunks>(std::move(pool), std::move(region));
    // Named, not a temporary: GCC 12 destroys a capturing lambda passed as a
    // temporary to a coroutine inside co_await twice.
    auto open_file = [chunks] {
      boost::system::error_code error;
      chunks->file_.open(chunks->region_.path.c_str(), boost::beast::file_mode::read, error);
      if (!error) chunks->file_.seek(chunks->region_.offset, error);
      if (error) throw std::filesystem::filesystem_error("Failed to open file", chunks->region_.path, error);
      return true;
    };
    co_await chunks->blocking(std::move(open_file));
    co_return chunks;
  }

  // Keeps the reader alive across the read even when the stream is gone.
  static asio::awaitable<std::optional<std::string>> next(std::shared_ptr<FileChunks> chunks) {
    if (chunks->remaining_ == 0) co_return std::nullopt;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK, chunks->remaining_));
    auto read_piece = [chunks, wanted] {
      std::string data(wanted, '\0');
      boost::system::error_code error;
      const std::size_t got = chunks->file_.read(data.data(), wanted, error);
      if (error) throw std::filesystem::filesystem_error("Failed to read file", chunks->region_.path, error);
      if (got == 0)
        throw std::filesystem::filesystem_error("File ended early", chunks->region_.path,
                                                std::make_error_code(std::errc::io_error));
      data.resize(got);
      return data;
    };
    std::string chunk = co_await chunks->blocking(std::move(read_piece));
    chunks->remaining_ -= chunk.size();
    co_return chunk;
  }

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F work) {
    if (pool_) co_return co_await run_blocking(*pool_, std::move(work));
    co_return work();
  }

  std::shared_ptr<asio::thread_pool> pool_;
  FileBody region_;
  std::uint64_t remaining_;
  boost::beast::file file_;
};

using BodyProducer = std::function<asio::awaitable<std::optional<std::string>>()>;

bool status_without_body(http::status status) {
  const auto code = static_cast<unsigned>(status);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The handler's answer, with its file already opened so that a missing file
// still becomes a proper error answer instead of a reset stream.
struct PreparedResponse {
  Response response;
  std::shared_ptr<FileChunks> file;
};

asio::awaitable<PreparedResponse> answer_request(std::shared_ptr<const HttpService> service, Request request) {
  PreparedResponse prepared;
  // handle() turns every failure into an answer.
  prepared.response = co_await service->handle(request);
  std::exception_ptr failure;

  // WebSocket over HTTP/2 (extended CONNECT) is not offered, so there is
  // no connection to hand over.
  if (std::holds_alternative<UpgradeBody>(prepared.response.body))
    prepared.response = Response::text(http::status::not_implemented, std::string(UPGRADE_UNAVAILABLE_TEXT));

  auto* file = std::get_if<FileBody>(&prepared.response.body);
  if (file && request.method != "HEAD" && !status_without_body(prepared.response.status)) {
    std::shared_ptr<asio::thread_pool> pool = service->blocking_pool();
    try {
      prepared.file = co_await FileChunks::open(std::move(pool), *file);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) prepared.response = response_for_exception(failure);
  }
  co_return prepared;
}

// The producer's next chunk (nothing inside when the body ends); nothing at
// all when the stream closed first. A producer that waits for its next chunk
// (an idle event stream) is cancelled then, so it does not outlive its reader.
asio::awaitable<std::optional<std::optional<std::string>>> next_chunk_unless_closed(
    std::shared_ptr<BodyProducer> producer, std::shared_ptr<asio::steady_timer> closed) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, failure, chunk, closed_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, (*producer)(), asio::deferred),
                                                       closed->async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)closed_error;
  if (order[0] == 1) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::optional<std::optional<std::string>>(std::move(chunk));
}

using Clock = std::chrono::steady_clock;

struct Stream {
  explicit Stream(asio::any_io_executor strand)
      : strand(strand),
        closed(std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max())),
        began(Clock::now()),
        last_input(began) {}

  // Where the stream's handler and body producer run.
  asio::any_io_executor strand;
  // Expires when the stream closes; lives on `strand`.
  std::shared_ptr<asio::steady_timer> closed;

  Request request;
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  bool answered = false;  // the request went to the handler or was refused
  bool head = false;

  // The request's time line: when its head began, when a byte of it last
  // came (or the server last made room for more), whether its head is
  // complete, whether the service is deciding on it now. Body bytes that
  // arrive meanwhile wait in `held`, their window not yet handed back.
  Clock::time_point began;
  Clock::time_point last_input;
  bool headers_done = false;
  bool admitting = false;
  std::string held;
  // The request was answered before the client finished it (a refusal).
  // Once the answer's last frame is out, the rest of the body is taken and
  // dropped for a little while (`drain_until`, at most DRAIN_LIMIT bytes), as
  // the HTTP/1 side lingers: a client still sending may otherwise lose the
  // answer (curl does, to a reset that comes while it uploads). Then the
  // stream is reset (NO_ERROR), so that the client stops sending a body
  // nobody reads.
  bool reset_after_answer = false;
  std::optional<Clock::time_point> drain_until;
  std::size_t drained = 0;

  // A body spooled to a file: what arrived and is not written yet, whether
  // a write is in progress, and whether the client finished the request.
  bool spool = false;
  std::shared_ptr<SpooledBody> spooled;
  std::string spool_pending;
  std::uint64_t received = 0;
  bool spool_writing = false;
  // The client finished the request (END_STREAM), whatever the body's route.
  bool request_ended = false;

  // The response body as nghttp2 takes it: bytes at hand, and the producer
  // of more. File bodies read ahead; streamed bodies are asked for their next
  // chunk only once the previous one was handed to nghttp2.
  std::string pending;
  std::size_t pending_offset = 0;
  bool body_done = true;
  bool pulling = false;
  bool read_ahead = false;
  std::shared_ptr<BodyProducer> producer;

  std::size_t buffered() const { return pending.size() - pending_offset; }
};

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, tcp::endpoint peer, asio::any_io_executor executor,
                  std::shared_ptr<const HttpService> service, ServeOptions options)
      : threads_(unwrap_strand(executor)),
        strand_(asio::make_strand(threads_)),
        socket_(std::move(socket)),
        wake_(strand_),
        resume_reading_(strand_),
        service_(std::move(service)),
        options_(std::move(options)),
        peer_(peer),
        idle_since_(Clock::now()) {}

  asio::strand<asio::any_io_executor> strand() const { return strand_; }

  asio::awaitable<void> run(std::string already_read, std::optional<Request> upgraded, std::string http2_settings) {
    using namespace asio::experimental::awaitable_operators;
    try {
      if (start(std::move(upgraded), http2_settings) && feed(already_read.data(), already_read.size()))
        co_await (read_loop() || write_loop() || watch_limits());
    } catch (const std::exception& error) {
      logger()->debug("[Server] HTTP/2 connection ended: {}", error.what());
    }
    ended_ = true;
    for (auto& [id, stream] : streams_) signal_closed(stream);
    streams_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  bool start(std::optional<Request> upgraded, const std::string& http2_settings) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Connection::on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* raw = nullptr;
    const int created = nghttp2_session_server_new2(&raw, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) return false;
    session_.reset(raw);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW}};
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    if (nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW) != 0)
      return false;

    if (upgraded) {
      // Some clients pad the value; the encoding itself has no padding.
      std::string_view settings_text = http2_settings;
      while (!settings_text.empty() && settings_text.back() == '=') settings_text.remove_suffix(1);
      auto payload = util::base64url_decode(settings_text);
      if (!payload) {
        logger()->debug("[Server] h2c upgrade with an unreadable HTTP2-Settings header");
        return false;
      }
      const bool head = upgraded->method == "HEAD";
      if (nghttp2_session_upgrade2(session_.get(), reinterpret_cast<const std::uint8_t*>(payload->data()),
                                   payload->size(), head ? 1 : 0, nullptr) != 0) {
        logger()->debug("[Server] h2c upgrade refused by the HTTP/2 session");
        return false;
      }
      // The HTTP/1.1 side has read the whole request, body and peer included.
      // It is answered once the client's preface is in: a client still
      // reading the 101 may not expect a whole answer right behind it (curl
      // gives up when more than its buffer follows the 101).
      Stream& stream = new_stream(1);
      stream.request = std::move(*upgraded);
      stream.headers_done = true;
      stream.request_ended = true;
      served_ = true;
      upgrade_waits_for_preface_ = true;
    }
    return true;
  }

  Stream& new_stream(std::int32_t id) {
    return streams_.try_emplace(id, asio::any_io_executor(asio::make_strand(threads_))).first->second;
  }

  Stream* find(std::int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : &found->second;
  }

  static void signal_closed(Stream& stream) {
    asio::post(stream.strand,
               [closed = stream.closed]() { closed->expires_at(asio::steady_timer::time_point::min()); });
  }

  bool feed(const char* data, std::size_t size) {
    if (size == 0) return true;
    const auto consumed = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data), size);
    if (consumed < 0) {
      logger()->debug("[Server] HTTP/2 connection dropped: {}", nghttp2_strerror(static_cast<int>(consumed)));
      return false;
    }
    return true;
  }

  // Whether the connection's other loops asked this one to stop (they run
  // as one `||` group). Asked before every wait, not only after: a request
  // to stop that came while no wait was pending never reaches the next one,
  // which would then wait for ever and keep the socket open.
  static asio::awaitable<bool> stop_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  // Reads and feeds the session until the client's side ends; after an end
  // of stream nothing is read again (see read_opening in
  // http1_connection.cpp), the connection just closes. While the service
  // decides on a request from its head, no more input is taken: whatever of
  // its body came along in the same read waits, bounded by that read.
  asio::awaitable<void> read_loop() {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      if (co_await stop_requested()) co_return;
      auto [error, size] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // The client went away (or the session ended): nothing to report.
      if (error) co_return;
      if (!feed(buffer.data(), size)) co_return;
      wake_writer();
      while (admissions_ > 0) {
        if (co_await stop_requested()) co_return;
        resume_reading_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_reading_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  // Ends the connection (by completing) when reading a request takes longer
  // than the service's limits allow: a head not complete in time, or no
  // request at all for too long (the header time before the first, the
  // keep-alive time after). A request whose body pauses too long is answered
  // 408 and reset, and the connection goes on. Answers being written, an
  // event stream among them, keep their stream open and the connection with it.
  asio::awaitable<void> watch_limits() {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(strand_);
    for (;;) {
      if (co_await stop_requested()) co_return;
      const auto now = Clock::now();
      const auto next_check = enforce_limits(now);
      if (!next_check) co_return;
      timer.expires_at(std::min(*next_check, now + LIMIT_CHECK_INTERVAL));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Acts on the limits passed by `now`; when the connection may go on, the
  // next moment a limit may pass.
  std::optional<Clock::time_point> enforce_limits(Clock::time_point now) {
    const ConnectionLimits& limits = service_->limits();
    if (streams_.empty()) {
      const auto idle_end = idle_since_ + (served_ ? limits.keep_alive_timeout : limits.header_timeout);
      if (now >= idle_end) return std::nullopt;
      return idle_end;
    }
    auto next = Clock::time_point::max();
    std::vector<std::int32_t> stalled;
    std::vector<std::int32_t> drained;
    for (auto& [id, stream] : streams_) {
      if (stream.drain_until) {
        if (now >= *stream.drain_until) drained.push_back(id);
        else next = std::min(next, *stream.drain_until);
        continue;
      }
      if (!stream.headers_done) {
        // A header block in progress holds up the whole connection.
        const auto due = stream.began + limits.header_timeout;
        if (now >= due) return std::nullopt;
        next = std::min(next, due);
      } else if (!stream.answered && !stream.admitting && !stream.request_ended && !stream.spool_writing) {
        const auto due = stream.last_input + limits.body_timeout;
        if (now >= due) stalled.push_back(id);
        else next = std::min(next, due);
      }
    }
    for (auto id : stalled) {
      if (Stream* stream = find(id))
        refuse(id, *stream, http::status::request_timeout, BODY_TIMED_OUT_TEXT);
    }
    for (auto id : drained) stop_draining(id);
    if (!drained.empty()) wake_writer();
    return next;
  }

  // Sends whatever nghttp2 has to send, then sleeps until something new
  // (input, an answer, a body chunk) may have given it more.
  asio::awaitable<void> write_loop() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      for (;;) {
        std::string output;
        if (!collect_output(output)) co_return;
        if (output.empty()) break;
        if (co_await stop_requested()) co_return;
        auto [error, written] =
            co_await asio::async_write(socket_, asio::buffer(output), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
      }
      if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) co_return;
      if (co_await stop_requested()) co_return;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  bool collect_output(std::string& output) {
    while (output.size() < WRITE_BATCH) {
      const std::uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(session_.get(), &data);
      if (size < 0) {
        logger()->debug("[Server] HTTP/2 connection dropped: {}", nghttp2_strerror(static_cast<int>(size)));
        return false;
      }
      if (size == 0) break;
      output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    return true;
  }

  void wake_writer() { wake_.cancel(); }

  // The request is complete: its handler runs on the stream's strand and
  // brings the answer back to the connection's strand. Posted, so that no
  // handler code runs inside an nghttp2 callback.
  void dispatch(std::int32_t id, Stream& stream) {
    if (stream.answered) return;
    stream.answered = true;
    stream.head = stream.request.method == "HEAD";
    asio::post(stream.strand, [weak = weak_from_this(), home = strand_, service = service_, id,
                               strand = stream.strand, request = std::move(stream.request)]() mutable {
      asio::co_spawn(strand, handle_stream(weak, home, id, service, std::move(request)), asio::detached);
    });
    stream.request = Request{};
  }

  static asio::awaitable<void> handle_stream(std::weak_ptr<Http2Connection> weak,
                                             asio::strand<asio::any_io_executor> home, std::int32_t id,
                                             std::shared_ptr<const HttpService> service, Request request) {
    PreparedResponse prepared = co_await answer_request(std::move(service), std::move(request));
    co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
    if (auto self = weak.lock(); self && !self->ended_) self->respond(id, std::move(prepared));
  }

  void refuse(std::int32_t id, Stream& stream, http::status status, std::string_view text) {
    refuse_with(id, stream, Response::text(status, std::string(text)));
  }

  void refuse_with(std::int32_t id, Stream& stream, Response response) {
    stream.answered = true;
    stream.head = stream.request.method == "HEAD";
    stream.reset_after_answer = !stream.request_ended;
    stream.request.body.clear();
    release_unread(id, stream);
    respond(id, PreparedResponse{std::move(response), nullptr});
  }

  // Hands back the window of received bytes that will never be used.
  void release_unread(std::int32_t id, Stream& stream) {
    const std::size_t unread = stream.spool_pending.size() + stream.held.size();
    if (unread > 0) nghttp2_session_consume(session_.get(), id, unread);
    stream.spool_pending.clear();
    stream.held.clear();
  }

  // Writes what a spooled stream has gathered, or hands the request over
  // once the client finished it and everything is written.
  void continue_spool(std::int32_t id, Stream& stream) {
    if (stream.answered || stream.spool_writing) return;
    if (stream.spool_pending.size() >= SPOOL_WRITE_SIZE || (stream.request_ended && !stream.spool_pending.empty())) {
      start_spool_write(id, stream);
    } else if (stream.request_ended) {
      stream.request.spooled_body = stream.spooled ? stream.spooled : service_->new_spooled_body();
      dispatch(id, stream);
    }
  }

  void start_spool_write(std::int32_t id, Stream& stream) {
    if (!stream.spooled) stream.spooled = service_->new_spooled_body();
    stream.spool_writing = true;
    auto bytes = std::make_shared<std::string>(std::move(stream.spool_pending));
    stream.spool_pending.clear();
    std::shared_ptr<asio::thread_pool> pool = service_->blocking_pool();
    asio::post(strand_, [weak = weak_from_this(), home = strand_, id, spooled = stream.spooled, bytes, pool]() {
      asio::co_spawn(home, write_spooled(weak, id, spooled, bytes, pool), asio::detached);
    });
  }

  static asio::awaitable<void> write_spooled(std::weak_ptr<Http2Connection> weak, std::int32_t id,
                                             std::shared_ptr<SpooledBody> spooled, std::shared_ptr<std::string> bytes,
                                             std::shared_ptr<asio::thread_pool> pool) {
    std::exception_ptr failure;
    try {
      auto append = [spooled, bytes] { spooled->append(*bytes); };
      if (pool)
        co_await run_blocking(*pool, append);
      else
        append();
    } catch (...) {
      failure = std::current_exception();
    }
    // Back on the connection's strand (run_blocking resumes where it started).
    if (auto self = weak.lock(); self && !self->ended_) self->spool_written(id, bytes->size(), failure);
  }

  void spool_written(std::int32_t id, std::size_t written, std::exception_ptr failure) {
    // The client may send more now, even when its stream is gone meanwhile
    // (the connection's window is shared).
    nghttp2_session_consume(session_.get(), id, written);
    wake_writer();
    Stream* stream = find(id);
    if (!stream) return;
    stream->spool_writing = false;
    // The client could not send while the disk had its window.
    stream->last_input = Clock::now();
    if (stream->answered) return;
    if (failure) {
      refuse_with(id, *stream, response_for_exception(failure));
      return;
    }
    continue_spool(id, *stream);
  }

  void respond(std::int32_t id, PreparedResponse prepared) {
    Stream* stream = find(id);
    if (!stream) return;  // reset by the client meanwhile
    Response& response = prepared.response;
    const bool bodiless = status_without_body(response.status);

    // Framing belongs to the connection, as over HTTP/1.1: the length is the
    // body's own (also for HEAD), never what the handler claimed.
    response.headers.erase(http::field::content_length);
    if (!bodiless) {
      if (auto* text = std::get_if<std::string>(&response.body))
        response.headers.set(http::field::content_length, std::to_string(text->size()));
      else if (auto* file = std::get_if<FileBody>(&response.body))
        response.headers.set(http::field::content_length, std::to_string(file->length));
    }
    if (response.headers.find(http::field::date) == response.headers.end())
      response.headers.set(http::field::date, util::http_date(std::time(nullptr)));

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(static_cast<unsigned>(response.status)));
    for (const auto& field : response.headers) {
      std::string name = lower(std::string_view(field.name_string().data(), field.name_string().size()));
      if (connection_specific(name)) continue;
      fields.emplace_back(std::move(name), std::string(field.value().data(), field.value().size()));
    }
    std::vector<nghttp2_nv> headers;
    headers.reserve(fields.size());
    for (auto& [name, value] : fields) {
      headers.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }

    stream->pending.clear();
    stream->pending_offset = 0;
    stream->body_done = true;
    if (!stream->head && !bodiless) {
      if (auto* text = std::get_if<std::string>(&response.body)) {
        stream->pending = std::move(*text);
      } else if (std::holds_alternative<FileBody>(response.body) && prepared.file) {
        stream->producer =
            std::make_shared<BodyProducer>([file = prepared.file]() { return FileChunks::next(file); });
        stream->read_ahead = true;
        stream->body_done = false;
      } else if (auto* streamed = std::get_if<StreamBody>(&response.body); streamed && streamed->next) {
        stream->producer = std::make_shared<BodyProducer>(std::move(streamed->next));
        stream->body_done = false;
      }
    }

    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Connection::read_body;
    const bool has_body = !stream->body_done || stream->buffered() > 0;
    const int submitted =
        nghttp2_submit_response(session_.get(), id, headers.data(), headers.size(), has_body ? &provider : nullptr);
    if (submitted != 0) {
      logger()->debug("[Server] HTTP/2 response not sent: {}", nghttp2_strerror(submitted));
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else if (!stream->body_done) {
      // Asked at once: an event stream's first event should not wait for
      // nghttp2 to come asking.
      start_pull(id, *stream);
    }
    wake_writer();
  }

  void start_pull(std::int32_t id, Stream& stream) {
    if (stream.pulling || stream.body_done || !stream.producer) return;
    stream.pulling = true;
    asio::post(stream.strand, [weak = weak_from_this(), home = strand_, id, strand = stream.strand,
                               producer = stream.producer, closed = stream.closed]() {
      asio::co_spawn(strand, pull(weak, home, id, producer, closed), asio::detached);
    });
  }

  static asio::awaitable<void> pull(std::weak_ptr<Http2Connection> weak, asio::strand<asio::any_io_executor> home,
                                    std::int32_t id, std::shared_ptr<BodyProducer> producer,
                                    std::shared_ptr<asio::steady_timer> closed) {
    std::optional<std::optional<std::string>> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await next_chunk_unless_closed(std::move(producer), std::move(closed));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!chunk && !failure) co_return;  // the stream closed first
    co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
    auto self = weak.lock();
    if (!self || self->ended_) co_return;
    if (failure) self->body_failed(id, failure);
    else self->on_chunk(id, std::move(*chunk));
  }

  void body_failed(std::int32_t id, std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logger()->warn("[Server] Streamed response failed: {}", error.what());
    } catch (...) {
      logger()->warn("[Server] Streamed response failed");
    }
    if (Stream* stream = find(id)) {
      stream->pulling = false;
      stream->producer.reset();
    }
    // The promised body can no longer be delivered; the stream ends in a reset.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
  }

  void on_chunk(std::int32_t id, std::optional<std::string> chunk) {
    Stream* stream = find(id);
    if (!stream) return;
    stream->pulling = false;
    if (!chunk) {
      stream->body_done = true;
      stream->producer.reset();
    } else if (chunk->empty()) {
      start_pull(id, *stream);
      return;
    } else {
      if (stream->pending_offset > 0) {
        stream->pending.erase(0, stream->pending_offset);
        stream->pending_offset = 0;
      }
      stream->pending.append(*chunk);
    }
    nghttp2_session_resume_data(session_.get(), id);
    wake_writer();
  }

  static Http2Connection& self_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t size = std::min(length, stream->buffered());
    if (size > 0) std::memcpy(buffer, stream->pending.data() + stream->pending_offset, size);
    stream->pending_offset += size;
    if (stream->buffered() == 0) {
      stream->pending.clear();
      stream->pending_offset = 0;
    }
    if (stream->body_done && stream->buffered() == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(size);
    }
    const bool wants_more = stream->read_ahead ? stream->buffered() < FILE_CHUNK : stream->buffered() == 0;
    if (wants_more) self.start_pull(id, *stream);
    if (size == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(size);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = self_of(user_data);
    Stream& stream = self.new_stream(frame->hd.stream_id);
    stream.request.version = 20;
    stream.request.peer = self.peer_;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size, std::uint8_t,
                       void* user_data) {
    // Trailers carry nothing a handler reads.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self_of(user_data).find(frame->hd.stream_id);
    if (!stream) return 0;
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_size);
    Request& request = stream->request;
    if (name == ":method") {
      request.method = std::string(value);
    } else if (name == ":path") {
      request.set_target(std::string(value));
    } else if (name == ":authority") {
      // Host checks further on read Host; HTTP/2 clients name the host here.
      if (!request.header(http::field::host)) request.headers.set(http::field::host, value);
    } else if (!name.empty() && name.front() == ':') {
      // :scheme (and :protocol) have no place in the request record.
    } else if (name == "cookie") {
      // HTTP/2 may split cookies over several fields; handlers expect one.
      auto existing = request.headers.find(http::field::cookie);
      if (existing == request.headers.end()) {
        request.headers.insert(http::field::cookie, value);
      } else {
        std::string joined(existing->value().data(), existing->value().size());
        joined.append("; ").append(value);
        request.headers.set(http::field::cookie, joined);
      }
    } else if (name == "host") {
      request.headers.set(http::field::host, value);
    } else {
      request.headers.insert(boost::beast::string_view(name.data(), name.size()), value);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t size, void* user_data) {
    auto& self = self_of(user_data);
    Stream* stream = self.find(id);
    if (!stream || stream->answered) {
      nghttp2_session_consume(session, id, size);  // refused already: the rest is dropped
      if (stream && stream->drain_until) {
        stream->drained += size;
        if (stream->drained > DRAIN_LIMIT) self.stop_draining(id);
      }
      return 0;
    }
    stream->last_input = Clock::now();
    if (stream->admitting) {
      stream->held.append(reinterpret_cast<const char*>(data), size);
      return 0;
    }
    self.take_body(id, *stream, reinterpret_cast<const char*>(data), size);
    return 0;
  }

  // Body bytes of an admitted request: kept in memory (their window handed
  // back at once) or gathered for the spool file, within the route's limit.
  void take_body(std::int32_t id, Stream& stream, const char* data, std::size_t size) {
    if (stream.spool) {
      if (stream.received + size > stream.body_limit) {
        nghttp2_session_consume(session_.get(), id, size);
        refuse(id, stream, http::status::payload_too_large, BODY_TOO_LARGE_TEXT);
        return;
      }
      stream.received += size;
      stream.spool_pending.append(data, size);
      continue_spool(id, stream);
      return;
    }
    nghttp2_session_consume(session_.get(), id, size);
    if (stream.request.body.size() + size > stream.body_limit) {
      refuse(id, stream, http::status::payload_too_large, BODY_TOO_LARGE_TEXT);
      return;
    }
    stream.request.body.append(data, size);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && self.upgrade_waits_for_preface_) {
      self.upgrade_waits_for_preface_ = false;
      if (Stream* upgraded = self.find(1)) self.dispatch(1, *upgraded);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const std::int32_t id = frame->hd.stream_id;
    Stream* stream = self.find(id);
    if (!stream) return 0;
    const bool request_ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (request_ends) stream->request_ended = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self.finish_headers(id, *stream);
    // An admission in progress goes on with the request once it decided.
    if (request_ends && !stream->answered && !stream->admitting) self.request_complete(id, *stream);
    return 0;
  }

  void request_complete(std::int32_t id, Stream& stream) {
    if (stream.spool)
      continue_spool(id, stream);
    else
      dispatch(id, stream);
  }

  // The request's head is complete: the service decides on it before any of
  // its body is taken.
  void finish_headers(std::int32_t id, Stream& stream) {
    stream.headers_done = true;
    stream.last_input = Clock::now();
    served_ = true;
    Request& request = stream.request;
    if (options_.trust_test_peer_header) {
      if (auto claimed = request.header(TEST_PEER_HEADER)) {
        boost::system::error_code bad_address;
        auto address = asio::ip::make_address(std::string(*claimed), bad_address);
        if (bad_address) {
          refuse(id, stream, http::status::bad_request, BAD_TEST_PEER_TEXT);
          return;
        }
        request.peer = tcp::endpoint(address, peer_.port());
        request.headers.erase(boost::beast::string_view(TEST_PEER_HEADER.data(), TEST_PEER_HEADER.size()));
      }
    }
    stream.admitting = true;
    ++admissions_;
    // The request travels to the decision and back: the stream may be gone
    // by then.
    asio::post(stream.strand, [weak = weak_from_this(), home = strand_, service = service_, id, strand = stream.strand,
                               request = std::move(stream.request)]() mutable {
      asio::co_spawn(strand, admit_stream(weak, home, id, service, std::move(request)), asio::detached);
    });
    stream.request = Request{};
  }

  static asio::awaitable<void> admit_stream(std::weak_ptr<Http2Connection> weak,
                                            asio::strand<asio::any_io_executor> home, std::int32_t id,
                                            std::shared_ptr<const HttpService> service, Request request) {
    std::optional<Response> refusal = co_await service->admit(request);
    co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
    if (auto self = weak.lock(); self && !self->ended_) self->admitted(id, std::move(request), std::move(refusal));
  }

  void admitted(std::int32_t id, Request request, std::optional<Response> refusal) {
    if (--admissions_ == 0) resume_reading_.cancel();
    Stream* found = find(id);
    if (!found) return;  // reset by the client meanwhile; its held bytes went with it
    Stream& stream = *found;
    stream.admitting = false;
    stream.last_input = Clock::now();
    stream.request = std::move(request);
    if (refusal) {
      refuse_with(id, stream, std::move(*refusal));
      return;
    }
    const RouteOptions body_options = service_->body_options(stream.request.method, stream.request.path);
    stream.body_limit = body_options.body_limit;
    stream.spool = body_options.spool_body;
    // A client that waits for leave to send its body gets it now.
    auto expect = stream.request.header(http::field::expect);
    if (!stream.request_ended && expect && boost::beast::iequals(*expect, "100-continue")) {
      std::string name = ":status";
      std::string value = "100";
      const nghttp2_nv interim{reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, id, nullptr, &interim, 1, nullptr);
      wake_writer();
    }
    if (!stream.held.empty()) {
      const std::string held = std::move(stream.held);
      stream.held.clear();
      take_body(id, stream, held.data(), held.size());
      if (!find(id) || stream.answered) return;
    }
    if (stream.request_ended) request_complete(id, stream);
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    // Streams end quietly, whether answered or reset by the client; a
    // handler still running finds its stream gone, a waiting body producer
    // is cancelled.
    auto& self = self_of(user_data);
    auto found = self.streams_.find(id);
    if (found == self.streams_.end()) return 0;
    const std::size_t unconsumed = found->second.spool_pending.size() + found->second.held.size();
    if (unconsumed > 0) nghttp2_session_consume_connection(self.session_.get(), unconsumed);
    signal_closed(found->second);
    self.streams_.erase(found);
    if (self.streams_.empty()) self.idle_since_ = Clock::now();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = self_of(user_data).find(frame->hd.stream_id);
    if (stream && stream->reset_after_answer && !stream->request_ended) stream->drain_until = Clock::now() + DRAIN_TIME;
    return 0;
  }

  // The refused request's client is still sending after its time or its
  // share: its stream is reset (NO_ERROR: nothing went wrong, the body is
  // just not wanted).
  void stop_draining(std::int32_t id) {
    Stream* stream = find(id);
    if (!stream || !stream->drain_until) return;
    stream->drain_until.reset();
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }

  asio::any_io_executor threads_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;
  asio::steady_timer wake_;
  // Reading waits on it while requests are being admitted.
  asio::steady_timer resume_reading_;
  std::size_t admissions_ = 0;
  std::shared_ptr<const HttpService> service_;
  ServeOptions options_;
  tcp::endpoint peer_;
  // Since when no stream is open, and whether any request head came yet.
  Clock::time_point idle_since_;
  bool served_ = false;
  std::map<std::int32_t, Stream> streams_;
  // Declared after the streams so that it goes first.
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  bool upgrade_waits_for_preface_ = false;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, tcp::endpoint peer, std::string already_read,
                                  std::shared_ptr<const HttpService> service, ServeOptions options,
                                  std::optional<Request> upgraded, std::string http2_settings) {
  try {
    auto executor = co_await asio::this_coro::executor;
    auto connection =
        std::make_shared<Http2Connection>(std::move(socket), peer, executor, std::move(service), std::move(options));
    // Every nghttp2 call of this connection runs on the connection's strand.
    co_await asio::co_spawn(
        connection->strand(),
        connection->run(std::move(already_read), std::move(upgraded), std::move(http2_settings)),
        asio::use_awaitable);
  } catch (const std::exception& error) {
    logger()->debug("[Server] HTTP/2 connection ended: {}", error.what());
  }
}

}  // namespace quillmarsh::server
