// The relay behind every proxied WebSocket (the creation studio's and the
// /remote relay's): it joins the page's socket and the upstream socket into
// one conversation and carries whole messages (text, binary, ping, pong)
// from either side to the other, one at a time, until one side ends.
//
// Close codes and reasons are not passed on: each side gets a Close of its
// own without a code, so nothing one peer says in closing reaches the other.
// Sizes are checked as frames arrive, below Beast, which limits messages but
// not single frames: a page may send frames and messages of up to 16 MiB, an
// upstream frames of up to 16 MiB and messages of up to 64 MiB. A page must
// mask its frames and an upstream must not.
#pragma once

#include "server/http.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

namespace quillmarsh::server {

inline constexpr std::size_t PAGE_MESSAGE_LIMIT = 16 * 1024 * 1024;
inline constexpr std::size_t UPSTREAM_MESSAGE_LIMIT = 64 * 1024 * 1024;
inline constexpr std::size_t RELAY_FRAME_LIMIT = 16 * 1024 * 1024;
// What each socket reads from its connection at once, and the output at
// which frames go out.
inline constexpr std::size_t RELAY_BUFFER_SIZE = 128 * 1024;

// How long the relay waits on a peer that stops taking output.
struct RelayLimits {
  // Each Close of the stop sequence (and Beast's answer to a peer's Close).
  std::chrono::milliseconds close_timeout = std::chrono::seconds(15);
  // A forward during which the connection takes no byte for this long ends
  // the relay, so that a page that stops reading cannot hold a message of
  // up to 64 MiB for ever.
  std::chrono::milliseconds write_stall = std::chrono::seconds(60);
};

// What a peer may send, checked frame by frame as the bytes arrive.
struct FrameRules {
  std::uint64_t frame_limit = RELAY_FRAME_LIMIT;
  std::uint64_t message_limit = PAGE_MESSAGE_LIMIT;
  bool masked = true;  // frames must be masked (from a page) or must not be (from an upstream)
};

// Reads the frame heads of the byte stream a peer sends and says when one
// breaks the rules; payloads are skipped. Joined messages are counted over
// their data frames; control frames in between count for nothing.
class FrameScanner {
 public:
  explicit FrameScanner(FrameRules rules) : rules_(rules) {}
  // False once the bytes so far broke a rule (and from then on).
  bool scan(const unsigned char* bytes, std::size_t size);

 private:
  FrameRules rules_;
  unsigned char head_[14] = {};
  std::size_t head_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;
  bool broken_ = false;
};

// The layer between a WebSocket and its connection. Reading: bytes come
// from the connection RELAY_BUFFER_SIZE at a time. On an upstream socket,
// until the handshake is over, only up to the end of the answer's head goes
// up at once, so that no frame behind a 101 slips into Beast's buffer
// unseen, and a refusal's body is not read as frames; once start_frames()
// is called, every byte is scanned as frames and a broken rule fails the
// read (Beast then leaves the socket without a Close, which the relay sends
// itself, without a code). Writing: a write that takes no byte within the
// stall limit closes the connection.
template <class Next>
class FrameGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // `handshake`: the upstream's handshake answer comes first.
  FrameGuard(Next next, FrameRules rules, bool handshake)
      : next_(std::move(next)),
        scanner_(rules),
        head_pending_(handshake),
        scanning_(!handshake),
        gate_(next_.get_executor()),
        stall_timer_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  bool broke_rules() const { return broke_rules_; }
  void start_frames() { scanning_ = true; }
  // While paused, nothing more is read from the connection nor handed to
  // Beast: the relay reads neither socket while it forwards a message.
  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    gate_.cancel();
  }
  void set_write_stall(std::chrono::milliseconds stall) { write_stall_ = stall; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, next_);
  }

 private:
  // How many of the buffered bytes may go up now, at most `wanted`: while
  // a head is pending, never past its end (what follows is frames), and
  // never its last three bytes before the end is seen (they may begin it).
  std::size_t deliverable(std::size_t wanted) {
    const auto* bytes = static_cast<const char*>(input_.data().data());
    const std::size_t size = input_.size();
    if (!head_pending_) return std::min(size, wanted);
    for (std::size_t i = 0; i + 3 < size; ++i) {
      if (bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r' && bytes[i + 3] == '\n') {
        if (i + 4 > wanted) return wanted;
        head_pending_ = false;
        return i + 4;
      }
    }
    return size > 3 ? std::min(size - 3, wanted) : 0;
  }

  template <class MutableBuffers>
  struct ReadOp {
    FrameGuard* guard;
    MutableBuffers buffers;
    enum class Step { Start, Reading, Waiting, Posted } step = Step::Start;
    boost::system::error_code result_error{};
    std::size_t result_size = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t read = 0) {
      if (step == Step::Posted) return self.complete(result_error, result_size);
      auto& input = guard->input_;
      if (step == Step::Reading) {
        if (ec) return self.complete(ec, 0);
        input.commit(read);
      }
      if (guard->paused_) {
        step = Step::Waiting;
        guard->gate_.expires_at(boost::asio::steady_timer::time_point::max());
        guard->gate_.async_wait(std::move(self));
        return;
      }
      const std::size_t wanted = boost::asio::buffer_size(buffers);
      const bool scanned = guard->scanning_;
      const std::size_t ready = guard->deliverable(wanted);
      if (ready == 0 && wanted > 0) {
        step = Step::Reading;
        guard->next_.async_read_some(input.prepare(RELAY_BUFFER_SIZE - input.size()), std::move(self));
        return;
      }
      boost::system::error_code outcome;
      std::size_t copied = 0;
      if (scanned && !guard->scanner_.scan(static_cast<const unsigned char*>(input.data().data()), ready)) {
        guard->broke_rules_ = true;
        outcome = boost::beast::websocket::error::message_too_big;
      } else {
        copied = boost::asio::buffer_copy(buffers, input.data(), ready);
        input.consume(copied);
      }
      if (step == Step::Start) {
        // Never complete inside the initiating call.
        step = Step::Posted;
        result_error = outcome;
        result_size = copied;
        boost::asio::post(guard->next_.get_executor(), std::move(self));
        return;
      }
      self.complete(outcome, copied);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    FrameGuard* guard;
    ConstBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t written = 0) {
      if (!started) {
        started = true;
        guard->arm_stall_timer();
        guard->next_.async_write_some(buffers, std::move(self));
        return;
      }
      guard->stall_timer_.cancel();
      self.complete(ec, written);
    }
  };

  void arm_stall_timer() {
    stall_timer_.expires_after(write_stall_);
    auto& lowest = boost::beast::get_lowest_layer(next_);
    stall_timer_.async_wait([&lowest](const boost::system::error_code& ec) {
      if (ec) return;  // written in time, or the guard went
      boost::system::error_code ignored;
      lowest.socket().close(ignored);
    });
  }

  Next next_;
  boost::beast::flat_buffer input_{RELAY_BUFFER_SIZE};
  FrameScanner scanner_;
  bool head_pending_;
  bool scanning_;
  bool paused_ = false;
  boost::asio::steady_timer gate_;
  bool broke_rules_ = false;
  std::chrono::milliseconds write_stall_ = RelayLimits{}.write_stall;
  boost::asio::steady_timer stall_timer_;
};

// Beast ends a connection through these when it closes a WebSocket itself.
template <class Next>
void teardown(boost::beast::role_type role, FrameGuard<Next>& guard, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, guard.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuard<Next>& guard, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, guard.next_layer(), std::forward<Handler>(handler));
}

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using PageSocket = boost::beast::websocket::stream<FrameGuard<boost::beast::tcp_stream>>;
using PlainUpstreamSocket = boost::beast::websocket::stream<FrameGuard<boost::beast::tcp_stream>>;
using TlsUpstreamSocket = boost::beast::websocket::stream<FrameGuard<TlsStream>>;

// An open upstream WebSocket, over plain TCP or TLS.
struct UpstreamSocket {
  std::variant<std::unique_ptr<PlainUpstreamSocket>, std::unique_ptr<TlsUpstreamSocket>> socket;
  // The TLS settings the connection uses, kept as long as it.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

// The settings of an upstream socket before its handshake: Beast's limits
// as the relay reads them, no time limits but the Close's.
template <class Socket>
void configure_relay_socket(Socket& socket, std::size_t message_limit, const RelayLimits& limits) {
  namespace websocket = boost::beast::websocket;
  socket.read_message_max(message_limit);
  socket.write_buffer_bytes(RELAY_BUFFER_SIZE);
  // A message goes on as one frame, as it came.
  socket.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  socket.next_layer().set_write_stall(limits.write_stall);
}

// The hand-over of the page's connection: answers the page's handshake
// (101 with the accept value of its key, no subprotocol), then relays
// until either side ends. When the 101 cannot be written, the upstream
// connection is dropped without a Close.
UpgradeBody relay_upgrade(std::shared_ptr<UpstreamSocket> upstream, RelayLimits limits);

}  // namespace quillmarsh::server
