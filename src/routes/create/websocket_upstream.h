// The upstream half of every proxied WebSocket (the studio's socket and the
// /remote relay's): the upstream socket is opened first, and only once it
// stands is the page's handshake accepted and the frame relay started, so a
// page never holds an open socket to a studio that is not there; it sees
// the failure as the answer to its handshake.
//
// Candidates are tried in order, each attempt (name resolution, connection
// and handshake) within the attempt limit. A leading "http://" or
// "https://" (any letter case) reads as "ws://" or "wss://"; nothing else in
// the text changes. The upstream handshake carries, in this order: Host (the
// URL's authority without user information), Connection "Upgrade", Upgrade
// "websocket", Sec-WebSocket-Version "13", a fresh Sec-WebSocket-Key, then
// x-qrv-studio-prefix, Authorization "Bearer <token>" and the sidecar secret
// (X-Quillmarsh-Sidecar-Token) when given; nothing of the page's own.
//
// Answers:
//   no candidates                                    502, empty body
//   a candidate that is not a URI with a host         502, empty body; later ones not tried
//   a prefix that is not a valid header value         400, empty body
//   a token or secret that is not a valid value       502, empty body
//   the upstream refuses the handshake with a status  that status (outside 100 to 999: 502),
//                                                     empty body; later candidates not tried
//   every candidate failed or ran out of time         502 "Creation connection unavailable"
//   success                                          101 (Connection "upgrade", Upgrade
//                                                     "websocket", the Sec-WebSocket-Accept of the
//                                                     page's key, no subprotocol) and the relay
//
// Only `ws` upstreams are reached for now: a `wss` candidate counts as one
// that could not be reached (its TLS arrives with the upstream client's).
// Nothing here writes a log line.
#pragma once

#include "routes/create/frame_relay.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::routes::create {

// The field that tells a studio under which path the page sees it.
inline constexpr std::string_view STUDIO_PREFIX_FIELD = "x-qrv-studio-prefix";
inline constexpr std::chrono::milliseconds WEBSOCKET_ATTEMPT_LIMIT = std::chrono::seconds(15);

struct WebSocketProxyOptions {
  std::chrono::milliseconds attempt_limit = WEBSOCKET_ATTEMPT_LIMIT;
  RelayOptions relay;
};

// A page's valid WebSocket opening handshake: its key and the subprotocols
// it offered (the program accepts none of them). Its socket settings are
// the relay's page limits (frame_relay.h).
struct WebSocketUpgrade {
  std::string key;
  std::vector<std::string> offered_protocols;
};

// The handshake of `request` when it is a valid WebSocket opening handshake
// over HTTP/1.1: GET, Connection naming "upgrade", Upgrade "websocket",
// Sec-WebSocket-Version "13" and a Sec-WebSocket-Key. Nothing otherwise
// (HTTP/2 offers no WebSocket: extended CONNECT is not announced).
std::optional<WebSocketUpgrade> websocket_upgrade_from_parts(const server::Request& request);

// Where an upstream socket goes.
struct WebSocketTarget {
  std::string scheme;      // lower case: "ws", "wss", or another that cannot be reached
  std::string host;        // to resolve (no brackets around an IPv6 address)
  std::string port;        // the URL's, else 80 for ws and 443 for wss
  std::string host_field;  // the Host value: host, and ":port" when the URL names one
  std::string target;      // path (at least "/") and query
};

// The candidate with its leading scheme mapped.
std::string map_websocket_scheme(std::string_view candidate);
// The target of a mapped candidate; nothing when it is not a URI with a host.
std::optional<WebSocketTarget> websocket_target(std::string_view mapped);

// Whether a text may be sent as a header value: no byte below 0x20 but tab, no 0x7F.
bool valid_header_value(std::string_view value);

struct UpstreamSocketRequest {
  std::vector<std::string> candidates;
  std::optional<std::string> prefix;
  std::optional<std::string> token;
  std::optional<std::string> sidecar_secret;
};

// Opens the upstream socket and answers the page (see above). The caller
// made sure the page's request is a WebSocket upgrade.
boost::asio::awaitable<server::Response> proxy_websocket_upstream(UpstreamSocketRequest upstream,
                                                                  WebSocketProxyOptions options = {});

}  // namespace quillmarsh::routes::create
