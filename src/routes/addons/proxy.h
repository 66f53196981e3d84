// The add-on proxy: ANY /api/addons/{addon_id}/api/{*rest} reaches the
// running sidecar of `addon_id` through the program, which is the sidecars'
// only client.
//
// What goes on is only what a sidecar needs: the method, the remainder of
// the path and the query exactly as they arrived (still percent-encoded, so
// "%3F" never becomes a query and "%0D%0A" never bytes of the request
// line), `content-type` and `accept`, the body (at most PROXY_BODY_LIMIT
// bytes), and the secret of the sidecar's current start. The caller's
// credentials and cookies stay behind: the sidecars authenticate nobody.
//
// The answer is streamed back as it arrives (event streams pass through and
// memory stays bounded) with its status unchanged and only `content-type`
// and `content-disposition` copied (values with a control character other
// than tab are left out).
//
// Connections to a sidecar are kept alive and used again (the pool of its
// current start, server/upstream_pool.h). Over HTTP/1.1 a large or chunked
// request body streams through: each piece goes on to the sidecar as it
// arrives from the client, so the body is never held whole and the sidecar
// reads it while the client still sends it. A body over the limit, or one
// whose client leaves or stalls past the body time, resets the sidecar's
// connection midway: the sidecar sees its request break off, never a
// truncated body that ends. A short body (and every body over HTTP/2)
// arrives whole and goes on from that one buffer without a copy.
//
// Who may call: the host machine only, except for `tarvo-create`, whose
// creation credential (routes/create/credential.h) decides; the caller's
// Authorization then still never reaches the sidecar.
#pragma once

#include "server/app_error.h"
#include "server/http.h"
#include "server/router.h"
#include "server/upstream.h"
#include "routes/remote_proxy.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::addons::proxy {

inline constexpr std::size_t PROXY_BODY_LIMIT = 10'485'760;
// The add-on whose proxy paths its creation credential guards.
inline constexpr std::string_view CREATION_ADDON_ID = "tarvo-create";

// The handler of the proxy route (captures `addon_id` and `rest`).
boost::asio::awaitable<server::Response> proxy_addon_request(server::RequestContext& context);

// The handler of the creation add-on's own entry (captures only `rest`).
boost::asio::awaitable<server::Response> proxy_creation_request(server::RequestContext& context);

// The generic proxy entry: host machine only, the body streamed and let
// through one byte beyond the limit so that an over-long one gets the
// proxy's own 400.
server::RouteOptions proxy_route_options();
// The `tarvo-create` proxy entry: let through by the access layer; the
// creation credential is checked from the head (without the database)
// before any body byte is read, and in full by the handler.
server::RouteOptions creation_proxy_route_options();

// The fields a sidecar gets: the first `content-type` and `accept` of the
// caller (each only when forwardable_request_value), then the secret of
// the sidecar's start in SIDECAR_TOKEN_HEADER.
server::HeaderList forwarded_headers(const server::http::fields& incoming, std::string_view sidecar_token);
// Whether a request header value may be forwarded: every byte visible ASCII
// (0x20 to 0x7E) or tab.
bool forwardable_request_value(std::string_view value);
// Whether a sidecar's answer header value may be copied back: no control
// character other than tab (bytes from 0x80 up pass).
bool copyable_response_value(std::string_view value);

// A sidecar's answer as the page gets it, the part every relay of a sidecar
// shares: its status (`out_of_range` for one outside 100 to 999), the first
// value of each `copied` field in that order when copyable_response_value,
// and the body: none of its own for HEAD (the connection would count an
// empty string as a length of 0), a short one already read whole in one
// piece, else the pieces of `streamed`, asked only then.
server::Response relayed_sidecar_answer(
    std::shared_ptr<server::UpstreamExchange> exchange, bool head_request,
    std::span<const server::http::field> copied, server::http::status out_of_range,
    const std::function<server::ChunkSource(std::shared_ptr<server::UpstreamExchange>)>& streamed);

}  // namespace quillmarsh::addons::proxy
