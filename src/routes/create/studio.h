// The generation studio and its finished pictures through the program.
//
// ANY /api/create/studio/{session}/ and /api/create/studio/{session}/{*rest}
// reach the controller's studio at /studio/{session}/{rest}; the rest
// exactly "ws" is the studio's live socket. GET /api/create/output/{session}/
// {output} fetches a finished picture from the controller before it is
// saved. No token opens these: the session id, which the controller issued,
// is the capability, and the controller decides whether it is live.
//
// Because no token guards them, a studio path must never name anything of
// the controller outside the session's studio: the rest goes on still
// percent-encoded exactly as it arrived, and a rest whose decoded form is
// not a plain relative path (dot segments, empty segments, a backslash, a
// NUL, a "?" or "#", a "%" left after decoding) is refused with the
// controller's own answer for such paths. Every refusal that the head
// decides (a malformed id, such a rest, a stopped controller) comes before
// any byte of the body is read.
//
// Upstream requests carry only what the studio needs: the studio prefix
// (under which the page sees the studio), content-type, accept and range,
// then the secret of the controller's current start. The page's
// credentials, cookies and origin stay here; of the answer only the
// describing fields come back (relay_controller_response).
#pragma once

#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::create {

// The largest studio upload; it is read whole before it goes on.
inline constexpr std::size_t STUDIO_BODY_LIMIT = 33'554'432;
// The header telling the controller under which path the page sees the studio.
inline constexpr std::string_view STUDIO_PREFIX_HEADER = "x-qrv-studio-prefix";

// A session or output id: 1 to 128 ASCII letters, digits, "-" or "_".
bool valid_capability(std::string_view id);
// Percent-decoded byte for byte; an escape that is not one (a "%" without
// two hexadecimal digits) stays as it is.
std::string percent_decode_bytes(std::string_view raw);
// Whether a raw studio rest stays inside the studio once decoded: empty, or
// segments that are neither empty (a trailing "/" aside) nor "." or "..",
// no leading "/", no backslash, NUL, "?" or "#", and no "%" left.
bool studio_rest_is_safe(std::string_view raw_rest);
// The value of x-qrv-studio-prefix for `session_id`: the page's own value
// when it is exactly the studio seen through another server's /remote
// relay ("/remote/api/create/studio/<session>/"), else
// "/api/create/studio/<session>/".
std::string studio_prefix_value(std::string_view session_id, const server::http::fields& headers);

// Handlers (sessions and outputs as the router captured them).
boost::asio::awaitable<server::Response> studio_root_proxy(server::RequestContext& context);
boost::asio::awaitable<server::Response> studio_proxy(server::RequestContext& context);
boost::asio::awaitable<server::Response> get_generation_output(server::RequestContext& context);
// The HTTP branch of both studio routes, with the decoded session id and
// the raw rest.
boost::asio::awaitable<server::Response> forward_studio_http(server::RequestContext& context,
                                                             const std::string& session_id,
                                                             std::string_view raw_rest);

// The refusal the head of a studio or output request gets, if any (the
// path is the request's raw path). Never blocks.
std::optional<server::Response> studio_head_refusal(const server::Request& request, app::AppState& state);
std::optional<server::Response> output_head_refusal(const server::Request& request, app::AppState& state);

// The /api/create routes of the studio and the outputs.
server::SubRouter router();
// Fallbacks for the paths of those two areas that name no session or
// output (an empty id, for example): malformed capabilities rather than
// unknown routes, refused from the head like the routes' own.
void add_malformed_paths(server::Router& router);

}  // namespace quillmarsh::routes::create
