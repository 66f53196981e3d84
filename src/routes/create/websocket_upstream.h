// Opening a page's WebSocket on to an upstream server: the creation
// controller's studio socket, or another server of this program through the
// /remote relay. The upstream socket is opened first; only once it stands is
// the page's handshake accepted, so a page never holds a socket to a studio
// that is not there and sees every failure as the answer to its handshake.
#pragma once

#include "routes/create/frame_relay.h"
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::server {

// Each upstream attempt (name resolution, connection, TLS and handshake)
// gets this long.
inline constexpr std::chrono::milliseconds WEBSOCKET_ATTEMPT_TIMEOUT = std::chrono::seconds(15);
// The field that tells a studio under which prefix the page sees it.
inline constexpr std::string_view STUDIO_PREFIX_FIELD = "x-qrv-studio-prefix";
// The field that proves to the creation controller that the program speaks.
inline constexpr std::string_view SIDECAR_TOKEN_FIELD = "X-Quillmarsh-Sidecar-Token";

// A candidate's scheme read as WebSocket's: a leading "https://" (in any
// case) becomes "wss://" and "http://" becomes "ws://"; anything else, and
// whatever follows the scheme (a query naming another address), stays.
std::string websocket_candidate_url(std::string_view candidate);

// Where a candidate leads, once it parsed as a URI with a host.
struct WebSocketTarget {
  std::string scheme;      // lower-cased; only ws and wss can be reached
  std::string host;        // for connecting, and the TLS server name
  std::string port;        // 80 for ws, 443 for wss when the URL names none
  std::string host_field;  // the URL's authority without user information
  std::string target;      // path and query, "/" at least
  bool tls() const { return scheme == "wss"; }
};

// Nothing when the (mapped) candidate does not parse as a URI with a host.
std::optional<WebSocketTarget> parse_websocket_target(std::string_view url);

// Opens a WebSocket to the first of `candidates` (http, https, ws or wss
// addresses) that accepts, each attempt within `attempt_timeout`. The
// handshake carries Host, Connection, Upgrade, Sec-WebSocket-Version, a
// fresh Sec-WebSocket-Key, then x-qrv-studio-prefix, Authorization "Bearer
// {token}" and the sidecar token field, each only when given, and nothing
// else: the page's own fields and subprotocols stay with the page.
//
// Answers an UpgradeBody that accepts the page's handshake (101, no
// subprotocol) and relays whole messages until either side ends (close
// codes and reasons are not passed on); the upstream's status with an empty
// body when it declines the handshake (no later candidate is tried); 502
// with an empty body for an empty list or a candidate that is no URI with a
// host (no later candidate is tried); 400 (empty) for a prefix and 502
// (empty) for a token or sidecar token that cannot be a field value; 502
// "Creation connection unavailable" when no candidate could be reached. The
// caller checks that the request is a WebSocket upgrade. `sidecar_token` is
// for the local creation controller only: nothing else may see it.
boost::asio::awaitable<Response> proxy_websocket_upstream(std::vector<std::string> targets,
                                                          std::optional<std::string> studio_prefix,
                                                          std::optional<std::string> token,
                                                          std::optional<std::string> sidecar_token,
                                                          std::chrono::milliseconds attempt_timeout =
                                                              WEBSOCKET_ATTEMPT_TIMEOUT,
                                                          RelayLimits relay_limits = {});

}  // namespace quillmarsh::server
