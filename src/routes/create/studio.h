// The studio proxy: ANY /api/create/studio/{session_id}/ and
// /api/create/studio/{session_id}/{*rest} reach the creation controller's
// /studio/{session_id}/... through the program, with the studio's socket at
// the rest "ws". No token is asked for: the session id is the capability,
// and whether it names a live studio the controller decides.
//
// The rest goes upstream as it arrived (still percent-encoded); what it
// decodes to must stay inside the studio: no "." or ".." segment, no empty
// segment but a last one, no leading "/", no backslash or NUL, no "?" or
// "#", no "%" left after decoding. The page's query follows as it came ("?"
// and the raw query when the request had a "?"). Upstream fields, in this
// order: x-qrv-studio-prefix (studio_prefix_value), content-type, accept
// ("*/*" when the page sent none), range, then the controller's secret. The
// body (at most 32 MiB) is read whole before the request goes.
//
// Refused from the head, before any body byte is read, in this order:
//   400 "Invalid studio capability"      session id not 1 to 128 letters, digits, "-", "_"
//   403 "This route is outside the studio."   a rest that leaves the studio
//   400 "Expected a WebSocket upgrade"   the rest "ws" without a valid WebSocket handshake
//   503 "Tarvo Create is not running"
// A declared body length past 32 MiB + 1 gets the connection's 413 first.
// Then: 400 "Studio upload is too large" (a body of more than 32 MiB), 503
// "Could not reach Tarvo Create" (no answer), the controller's answer as
// relay_controller_response passes it, or the socket's answers
// (websocket_upstream.h). A WebSocket handshake on any other rest is
// forwarded as a plain request, without its handshake fields.
#pragma once

#include "app/state.h"
#include "routes/create/websocket_upstream.h"
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::create {

inline constexpr std::string_view STUDIO_PATH = "/api/create/studio/";
// The largest request body the studio takes (read whole into memory).
inline constexpr std::size_t STUDIO_BODY_LIMIT = 33'554'432;

// ANY /studio/{session_id}/: the studio's root, always a plain request.
boost::asio::awaitable<server::Response> studio_root_proxy(server::RequestContext& context);
// ANY /studio/{session_id}/{*rest}: the socket at "ws", else a plain request.
boost::asio::awaitable<server::Response> studio_proxy(server::RequestContext& context);
// The same with other limits for the socket (tests use short ones).
server::Handler make_studio_proxy(WebSocketProxyOptions options);

// A plain request to the studio: `raw_rest` as it arrived.
boost::asio::awaitable<server::Response> forward_studio_http(app::AppState& state, std::string session_id,
                                                             std::string raw_rest, server::Request& request);

// The path under which the page sees the studio: "/remote" +
// "/api/create/studio/{session_id}/" when the page's first
// x-qrv-studio-prefix is exactly that (visible ASCII and tab only), which is
// how another instance's /remote relay forwards the studio; otherwise
// "/api/create/studio/{session_id}/".
std::string studio_prefix_value(std::string_view session_id, const server::http::fields& headers);

// Whether a raw rest (as it arrived) stays inside the studio once decoded.
bool studio_rest_is_safe(std::string_view raw_rest);

// Both studio entries: no token; the checks above from the head; bodies up
// to the limit and one byte more, so that an over-long body gets the
// studio's own 400.
server::RouteOptions studio_route_options();

// The answer to a path below /api/create/studio/ that names no studio route
// (an empty or malformed session id, no "/" after the id): 400 "Invalid
// studio capability" when the id is not one, else 404.
server::Response malformed_studio_path(std::string_view path);

}  // namespace quillmarsh::routes::create
