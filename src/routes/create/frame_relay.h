// The WebSocket frame relay: joins the page's socket (the program's HTTP
// connection after the upgrade) and the upstream socket (opened on the
// page's behalf, websocket_upstream.h) into one conversation, for the studio
// proxy and the /remote relay alike.
//
// Whole messages go across, one at a time: Text, Binary, Ping and Pong, each
// unchanged (empty ones too). When both sides have something, which goes
// first is drawn at random, either side with equal chance; within one
// direction the order is kept. Nothing is read while a message is being
// forwarded, so the relay holds at most one message besides the sockets'
// own buffers. Each WebSocket layer answers Pings and Closes itself; since
// Pings and Pongs are also forwarded, the sender of a Ping may get two Pongs.
//
// Limits: from the page, messages and frames of at most 16 MiB; from the
// upstream, messages of at most 64 MiB in frames of at most 16 MiB; reads
// and written output in pieces of 128 KiB; the page must mask its frames and
// the upstream must not.
//
// The end, whatever its cause (a Close, an end of stream, a read error, a
// failed or stalled forward), runs one stop sequence: the upstream gets a
// Close without status code unless it sent its own Close (answered by its
// WebSocket layer, with its code) or its connection is gone, then the page
// likewise; each step waits at most the close-step limit; then both
// connections close. Close codes and reasons never cross: each peer sees a
// Close without status code (1005) from the far side's end. A forward that
// makes no write progress for the write-stall limit ends the relay the same
// way, so a peer that stops reading cannot hold the relay's memory for ever.
//
// The relay logs nothing and reports nothing: the page already has its 101.
#pragma once

#include "routes/create/relay_stream.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>

namespace quillmarsh::routes::create {

using RelaySocket = boost::beast::websocket::stream<RelayStream>;

inline constexpr std::chrono::milliseconds WRITE_STALL_LIMIT = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds CLOSE_STEP_LIMIT = std::chrono::seconds(15);

struct RelayOptions {
  // A forward that writes nothing for this long ends the relay.
  std::chrono::milliseconds write_stall_limit = WRITE_STALL_LIMIT;
  // Each step of the stop sequence (and the page's 101 answer) may take this long.
  std::chrono::milliseconds close_step_limit = CLOSE_STEP_LIMIT;
};

inline constexpr FrameLimits PAGE_FRAME_LIMITS{PAGE_MESSAGE_LIMIT, FRAME_PAYLOAD_LIMIT};
inline constexpr FrameLimits UPSTREAM_FRAME_LIMITS{UPSTREAM_MESSAGE_LIMIT, FRAME_PAYLOAD_LIMIT};

// Accepts the page's handshake (`request`, the 101 answer) on its handed-over
// connection and relays until either side ends. When the 101 cannot be
// written, the upstream connection is dropped without a Close. Runs on a
// strand of its own; completes when both connections are closed.
boost::asio::awaitable<void> relay_websocket(boost::beast::tcp_stream page, server::UpgradeRequest request,
                                             std::shared_ptr<RelaySocket> upstream, RelayOptions options);

}  // namespace quillmarsh::routes::create
