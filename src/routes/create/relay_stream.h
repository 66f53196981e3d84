// The byte stream under each WebSocket of the relay: a TCP stream with the
// checks and controls that the WebSocket layer (Beast) does not have.
//
//   - Size limits read off the frame headers as the bytes arrive: a frame
//     whose payload, or a message whose frames together, would pass the
//     side's limit fails the read with frame_too_large / message_too_large
//     before its payload is read. Beast itself would answer an oversized
//     message with a Close carrying status 1009; the relay's rule is a Close
//     without status, so the limits live here and the relay writes that
//     Close (close_frame) on a connection that failed this way.
//   - Reads of at most 128 KiB at a time.
//   - A gate: while paused, a read that the WebSocket layer asks for waits
//     (nothing more is taken from the connection) until resumed, so the
//     relay holds one message at a time however fast a peer sends.
//   - The time of the last write that moved bytes, for the relay's
//     write-stall limit.
//
// The client side (the upstream socket) starts by reading an HTTP answer:
// frame headers are looked for only after the end of that answer's head.
//
// All operations and calls run on one strand (the relay's).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmarsh::routes::create {

// Reads are made and output is written out in pieces of this size.
inline constexpr std::size_t RELAY_BUFFER_SIZE = 128 * 1024;
inline constexpr std::uint64_t PAGE_MESSAGE_LIMIT = 16 * 1024 * 1024;
inline constexpr std::uint64_t UPSTREAM_MESSAGE_LIMIT = 64 * 1024 * 1024;
inline constexpr std::uint64_t FRAME_PAYLOAD_LIMIT = 16 * 1024 * 1024;

struct FrameLimits {
  std::uint64_t message = PAGE_MESSAGE_LIMIT;
  std::uint64_t frame = FRAME_PAYLOAD_LIMIT;
};

enum class RelayStreamError { frame_too_large = 1, message_too_large };
const boost::system::error_category& relay_stream_category();
boost::system::error_code make_error_code(RelayStreamError error);

// Follows the frame headers of one direction of a WebSocket connection.
class FrameInspector {
 public:
  // `after_http_head`: the first bytes are an HTTP message's head.
  FrameInspector(FrameLimits limits, bool after_http_head) : limits_(limits), in_http_head_(after_http_head) {}

  // Takes the next bytes of the connection; an error once a frame header
  // announces more than the limits allow.
  boost::system::error_code inspect(std::string_view bytes);

 private:
  boost::system::error_code take_header_byte(unsigned char byte);

  FrameLimits limits_;
  bool in_http_head_;
  std::uint32_t head_tail_ = 0;  // the last four bytes of the HTTP head
  std::array<unsigned char, 14> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_size_ = 0;
};

class RelayStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // The server side of an upgraded connection.
  RelayStream(next_layer_type stream, FrameLimits limits)
      : next_(std::move(stream)), inspector_(limits, false), gate_(next_.get_executor()) {}
  // A client socket still to connect, which first reads the handshake's answer.
  RelayStream(const boost::asio::any_io_executor& executor, FrameLimits limits)
      : next_(executor), inspector_(limits, true), gate_(executor) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Reads that arrive while paused wait until resume().
  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    gate_.cancel();
  }

  // Whether a read failed on the size limits (the connection is still there).
  bool refused_by_limits() const { return refused_; }
  std::chrono::steady_clock::time_point last_write_progress() const { return last_write_; }
  void note_write_progress() { last_write_ = std::chrono::steady_clock::now(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, handler, next_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, handler, next_);
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    RelayStream& stream;
    MutableBuffers buffers;
    bool reading = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t read = 0) {
      if (!reading) {
        if (stream.paused_) {
          stream.gate_.expires_at(boost::asio::steady_timer::time_point::max());
          stream.gate_.async_wait(std::move(self));
          return;
        }
        reading = true;
        stream.next_.async_read_some(at_most_one_piece(buffers), std::move(self));
        return;
      }
      if (!ec && read > 0) ec = stream.inspect(buffers, read);
      self.complete(ec, read);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    RelayStream& stream;
    ConstBuffers buffers;
    bool writing = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t written = 0) {
      if (!writing) {
        writing = true;
        stream.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (written > 0) stream.note_write_progress();
      self.complete(ec, written);
    }
  };

  // The first RELAY_BUFFER_SIZE bytes of `buffers`.
  template <class MutableBuffers>
  static auto at_most_one_piece(const MutableBuffers& buffers) {
    if constexpr (std::is_convertible_v<MutableBuffers, boost::asio::mutable_buffer>) {
      const boost::asio::mutable_buffer whole(buffers);
      return boost::asio::mutable_buffer(whole.data(), std::min(whole.size(), RELAY_BUFFER_SIZE));
    } else {
      return boost::beast::buffers_prefix(RELAY_BUFFER_SIZE, buffers);
    }
  }

  template <class MutableBuffers>
  boost::system::error_code inspect(const MutableBuffers& buffers, std::size_t read) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && read > 0;
         ++it) {
      const boost::asio::const_buffer piece(*it);
      const std::size_t taken = std::min(piece.size(), read);
      read -= taken;
      if (auto ec = inspector_.inspect(std::string_view(static_cast<const char*>(piece.data()), taken))) {
        refused_ = true;
        return ec;
      }
    }
    return {};
  }

  next_layer_type next_;
  FrameInspector inspector_;
  boost::asio::steady_timer gate_;
  bool paused_ = false;
  bool refused_ = false;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

// The WebSocket layer's closing handshake ends the TCP connection below.
void teardown(boost::beast::role_type role, RelayStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, RelayStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

// A Close frame without status code as `role` sends it (a client masks it).
std::string close_frame(boost::beast::role_type role);

}  // namespace quillmarsh::routes::create

template <>
struct boost::system::is_error_code_enum<quillmarsh::routes::create::RelayStreamError> : std::true_type {};
