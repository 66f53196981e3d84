// The /remote relay: lets the desktop page work against another server of
// this program. Every request under /remote is sent on to the configured
// remote server (the prefix removed, its bearer token added) and the answer
// is passed back; when the primary address cannot be reached the fallback
// address gets the same request once. WebSocket connections of the remote
// creation studio (studio paths ending in /ws) are relayed message by
// message (routes/create/websocket_upstream.h).
//
// Only the host machine may use the relay: it carries the remote server's
// token, so a local-network client must not borrow it.
//
// Upstream traffic is HTTP/1.1, over TLS for https:// addresses (the
// certificate checked as server/upstream.h says, before the token is sent),
// and ws:// or wss://, one connection per request. Redirects are passed back, never followed. Hop-by-hop fields
// (Connection and the fields it names, Keep-Alive, Proxy-*, TE, Trailer,
// Transfer-Encoding, Upgrade) are not copied in either direction; every
// other field is, repeated ones (Set-Cookie) with all their values. Log lines
// name the target by scheme, host, port and path only: queries carry media
// tokens, and the bearer token never reaches a log.
#pragma once

#include "routes/create/websocket_upstream.h"
#include "server/http.h"
#include "server/router.h"
#include "server/upstream.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::server {

// The largest request body the relay sends on (100 MiB); it is held in
// memory whole so that the fallback can send it again.
inline constexpr std::size_t REMOTE_PROXY_BODY_LIMIT = 104'857'600;

// The options the /remote entries are mounted with: the connection reads one
// byte beyond the relay's limit, so that an over-long body reaches the
// handler and gets the relay's own 400 answer (anything longer still is
// refused by the connection, 413, before it is read); a peer other than
// this computer is refused (403) from the request's head, before its body.
RouteOptions remote_proxy_route_options();

struct RemoteProxyOptions {
  std::size_t body_limit = REMOTE_PROXY_BODY_LIMIT;
  std::chrono::milliseconds websocket_attempt_timeout = WEBSOCKET_ATTEMPT_TIMEOUT;
  // How long a relayed WebSocket waits on a peer that takes no output.
  RelayLimits websocket_limits;
  // Connecting to an HTTP upstream (name resolution included); nothing
  // means the state's outbound client setting. Answers have no time limit
  // (event streams pass through the relay).
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// The handler of /remote and every path below it (mounted with the prefix
// "/remote", so that context.mount_path is the path to relay).
boost::asio::awaitable<Response> remote_proxy(RequestContext& context);
// The same handler with other limits (tests use short ones).
Handler make_remote_proxy(RemoteProxyOptions options);

// Header fields as ordered name and value pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The client's fields that go upstream: all but Host, the hop-by-hop ones,
// Content-Length (the relay frames the body itself) and Expect (the body is
// already read). Names keep the order of their first appearance, the values
// of one name together in their order.
HeaderList forwarded_header_list(const http::fields& fields);

// Whether a field describes one connection only and must not be relayed:
// Connection, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade
// (the fields that Connection names come on top: connection_named_fields).
bool is_hop_by_hop_field(std::string_view name);

// The names listed in the Connection fields of `fields`, lower-cased.
std::vector<std::string> connection_named_fields(const http::fields& fields);

// Builds the request for `base_url`: the method unchanged; the listed
// fields in order (values with a control character other than tab left out);
// when a token is given, the client's own Authorization fields are dropped
// and "Bearer {token}" added, so exactly one credential goes upstream; when a
// studio prefix is given, the x-qrv-studio-prefix field with it (a client's
// own such field never goes on); Host from the URL; the body attached (with
// its length) only when it is not empty. Never fails: problems show in
// `invalid`.
RemoteProxyRequest build_remote_proxy_request(std::string_view base_url, std::string_view path,
                                              std::string_view query_suffix, std::string_view method,
                                              const HeaderList& headers, const std::optional<std::string>& token,
                                              const std::optional<std::string>& studio_prefix, std::string body);

// The studio prefix of a relayed path: "/remote/api/create/studio/{id}/" when
// the path is below /api/create/studio/ and the session id (up to the next
// "/") is 1 to 128 ASCII letters, digits, "-" or "_".
std::optional<std::string> studio_prefix_for(std::string_view path);

// An HTTP/1.1 GET asking for a WebSocket (Connection mentions "upgrade",
// Upgrade is "websocket", a key, version 13). HTTP/2 requests never are:
// WebSocket over HTTP/2 is not offered.
bool is_websocket_upgrade(const Request& request);

// A URL as log lines may show it: scheme, host, port and path; user
// information, query and fragment left out.
std::string url_for_log(std::string_view url);

// The body of the desktop command set_remote_proxy. Without `expected_url`
// it replaces the configuration (cleared when `url` is absent); with it,
// only the fallback URL changes, and only when the stored url equals
// `expected_url` and the stored token equals `token` (both absent counts as
// equal). Logs "[Proxy] Setting remote proxy to: ..." without the token.
// Never fails; the error text is there for the command dispatcher.
std::optional<std::string> set_remote_proxy(app::AppState& state, std::optional<std::string> url,
                                            std::optional<std::string> fallback_url,
                                            std::optional<std::string> token,
                                            std::optional<std::string> expected_url);

}  // namespace quillmarsh::server
