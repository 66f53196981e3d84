/*
 * Follows WebSocket frame headers through a byte stream cut at arbitrary points and reports an
 * error as soon as a header announces too much. The inspector keeps its position between calls:
 * inside an HTTP head, inside a payload to skip, or partway through a header. Errors carry their
 * own category, and the closing helpers act on the TCP layer or build raw Close bytes.
 */
#include "routes/create/relay_stream.h"

#include "util/random.h"

#include <boost/beast/websocket/teardown.hpp>

namespace quillmarsh::routes::create {
namespace {

class RelayStreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay stream"; }
  std::string message(int value) const override {
    switch (static_cast<RelayStreamError>(value)) {
      case RelayStreamError::frame_too_large:
        return "WebSocket frame larger than allowed";
      case RelayStreamError::message_too_large:
        return "WebSocket message larger than allowed";
    }
    return "relay stream error";
  }
};

constexpr std::uint32_t HTTP_HEAD_END = 0x0d0a0d0a;  // "\r\n\r\n"
constexpr unsigned char CLOSE_OPCODE = 0x8;

}  // namespace

// Error categories compare by address, so every code must refer to this single instance.
const boost::system::error_category& relay_stream_category() {
  static const RelayStreamCategory category;
  return category;
}

boost::system::error_code make_error_code(RelayStreamError error) {
  return {static_cast<int>(error), relay_stream_category()};
}

boost::system::error_code FrameInspector::inspect(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (in_http_head_) {
      // Shifting keeps the last four bytes, so the blank line is found even when split across
      // reads; bytes after it are parsed as frames.
      head_tail_ = (head_tail_ << 8) | static_cast<unsigned char>(bytes[at++]);
      if (head_tail_ == HTTP_HEAD_END) in_http_head_ = false;
      continue;
    }
    if (payload_left_ > 0) {
      const auto skipped = std::min<std::uint64_t>(payload_left_, bytes.size() - at);
      payload_left_ -= skipped;
      at += static_cast<std::size_t>(skipped);
      continue;
    }
    if (auto ec = take_header_byte(static_cast<unsigned char>(bytes[at++]))) return ec;
  }
  return {};
}

boost::system::error_code FrameInspector::take_header_byte(unsigned char byte) {
  header_[header_have_++] = byte;
  if (header_have_ < 2) return {};
  const unsigned length_code = header_[1] & 0x7f;
  const bool masked = (header_[1] & 0x80) != 0;
  const std::size_t length_bytes = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
  // At most 2 + 8 + 4 = 14 bytes, the size of header_. With 0x82 0xFE the code is 126 and masked,
  // so 8 are needed.
  const std::size_t needed = 2 + length_bytes + (masked ? 4 : 0);
  if (header_have_ < needed) return {};

  std::uint64_t length = length_code;
  if (length_bytes > 0) {
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | header_[2 + i];
  }
  const unsigned opcode = header_[0] & 0x0f;
  header_have_ = 0;
  payload_left_ = length;
  if (length > limits_.frame) return make_error_code(RelayStreamError::frame_too_large);
  // Control frames are not part of the message they may interrupt.
  if ((opcode & CLOSE_OPCODE) != 0) return {};
  if (opcode != 0) message_size_ = 0;
  // Compares with the room left, so no sum can wrap: with a 16 MiB limit and 10 MiB counted, a 7
  // MiB continuation fails.
  if (length > limits_.message - std::min(message_size_, limits_.message))
    return make_error_code(RelayStreamError::message_too_large);
  message_size_ += length;
  return {};
}

void teardown(boost::beast::role_type role, RelayStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

std::string close_frame(boost::beast::role_type role) {
  // The explicit length keeps the zero byte, which would otherwise end the string.
  if (role == boost::beast::role_type::server) return std::string("\x88\x00", 2);
  // A client masks every frame, even one without payload.
  std::string frame("\x88\x80", 2);
  const std::uint32_t mask = util::thread_random().next_u32();
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((mask >> shift) & 0xff);
  return frame;
}

}  // namespace quillmarsh::routes::create
