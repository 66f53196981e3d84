// The time limits and size caps of every request to a remote source, in one
// record. The shipped program always uses the defaults; only the in-process
// test harness may shorten them (set_remote_limits_for_tests), and no
// setting or environment variable can.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmarsh::online {

struct RemoteLimits {
  // Connecting: the name lookup of the address check, the TCP connection
  // and the TLS handshake all count against it.
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  // JSON fetches (browse, probe): the whole exchange, body included.
  std::chrono::milliseconds json_total{std::chrono::seconds(20)};
  // Media streams: connecting, sending and the answer's head.
  std::chrono::milliseconds media_head{std::chrono::seconds(20)};
  // After the head a media stream has no total limit, only this stall
  // limit: fewer than `stall_min_bytes` within `stall_window` ends it.
  std::chrono::milliseconds stall_window{std::chrono::seconds(30)};
  std::uint64_t stall_min_bytes = 1024;
  // A JSON answer's body bound (one byte more fails).
  std::uint64_t json_body_cap = 8ull * 1024 * 1024;
  // A relayed body, declared or not, ends at this many bytes.
  std::uint64_t media_body_cap = 2ull * 1024 * 1024 * 1024;
  // An import's running total (exactly this many bytes are still taken).
  std::uint64_t import_cap = 2ull * 1024 * 1024 * 1024;
};

// The limits in force.
RemoteLimits remote_limits();
// For the in-process harness only.
void set_remote_limits_for_tests(const RemoteLimits& limits);

}  // namespace quillmarsh::online
