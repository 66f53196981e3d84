#include "routes/create/studio.h"

#include "routes/create/access.h"
#include "routes/create/controller_relay.h"
#include "routes/create/path_segments.h"
#include "server/app_error.h"
#include "server/upstream.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace http = server::http;
using server::AppError;
using server::Response;

constexpr std::string_view WEBSOCKET_REST = "ws";

AppError invalid_capability() { return AppError::bad_request("Invalid studio capability"); }
AppError outside_studio() { return AppError::forbidden("This route is outside the studio."); }
AppError not_an_upgrade() { return AppError::bad_request("Expected a WebSocket upgrade"); }

// The session id of a studio path, decoded and checked.
std::string studio_session_id(std::string_view raw) {
  auto decoded = percent_decoded(raw);
  if (!decoded || !is_capability_id(*decoded)) throw invalid_capability();
  return std::move(*decoded);
}

bool is_websocket_rest(std::string_view raw_rest) { return percent_decoded(raw_rest) == WEBSOCKET_REST; }

std::string query_suffix(const server::Request& request) {
  return request.query ? "?" + *request.query : std::string();
}

// What the head decides, in the order of the answers (studio.h).
void check_studio_head(const server::Request& request, app::AppState& state) {
  const auto parts = split_after(request.path, STUDIO_PATH);
  studio_session_id(parts.first);
  const std::string_view raw_rest = parts.rest.value_or(std::string_view());
  if (!studio_rest_is_safe(raw_rest)) throw outside_studio();
  if (is_websocket_rest(raw_rest) && !websocket_upgrade_from_parts(request)) throw not_an_upgrade();
  if (!running_creation_controller(state)) throw AppError::service_unavailable("Tarvo Create is not running");
}

asio::awaitable<Response> studio_socket(app::AppState& state, const std::string& session_id,
                                        const server::Request& request, const WebSocketProxyOptions& options) {
  if (!websocket_upgrade_from_parts(request)) throw not_an_upgrade();
  UpstreamSocketRequest upstream;
  upstream.prefix = studio_prefix_value(session_id, request.headers);
  const auto controller = creation_base_url(state);
  upstream.candidates.push_back(
      fmt::format("{}/studio/{}/{}{}", controller.base_url, session_id, WEBSOCKET_REST, query_suffix(request)));
  upstream.sidecar_secret = controller.secret;
  co_return co_await proxy_websocket_upstream(std::move(upstream), options);
}

asio::awaitable<Response> handle_studio(server::RequestContext& context, WebSocketProxyOptions options) {
  auto& state = *context.state;
  std::string session_id = studio_session_id(context.params.get("session_id").value_or(""));
  std::string raw_rest(context.params.get("rest").value_or(""));
  if (!studio_rest_is_safe(raw_rest)) throw outside_studio();
  if (is_websocket_rest(raw_rest)) co_return co_await studio_socket(state, session_id, context.request, options);
  co_return co_await forward_studio_http(state, std::move(session_id), std::move(raw_rest), context.request);
}

std::optional<Response> studio_head_check(const server::Request& request, app::AppState& state) {
  check_studio_head(request, state);
  return std::nullopt;
}

}  // namespace

bool studio_rest_is_safe(std::string_view raw_rest) {
  const auto decoded = percent_decoded(raw_rest);
  if (!decoded) return false;
  const std::string_view rest(*decoded);
  if (rest.starts_with('/')) return false;
  if (rest.find_first_of(std::string_view("\\\0?#%", 5)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = std::min(rest.find('/', start), rest.size());
    const auto segment = rest.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    // An empty last segment is a folder's own path ("assets/"); an empty one
    // before it would be "//".
    if (segment.empty() && end < rest.size()) return false;
    start = end + 1;
  }
  return true;
}

std::string studio_prefix_value(std::string_view session_id, const http::fields& headers) {
  const std::string plain = fmt::format("{}{}/", STUDIO_PATH, session_id);
  const std::string remote = "/remote" + plain;
  const auto found = headers.find(boost::beast::string_view(STUDIO_PREFIX_FIELD.data(), STUDIO_PREFIX_FIELD.size()));
  if (found == headers.end()) return plain;
  const std::string_view value(found->value().data(), found->value().size());
  const bool visible = std::all_of(value.begin(), value.end(),
                                   [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return visible && value == remote ? remote : plain;
}

asio::awaitable<Response> forward_studio_http(app::AppState& state, std::string session_id, std::string raw_rest,
                                              server::Request& request) {
  if (!is_capability_id(session_id)) throw invalid_capability();
  const auto controller = creation_base_url(state);
  FieldList fields;
  fields.emplace_back(std::string(STUDIO_PREFIX_FIELD), studio_prefix_value(session_id, request.headers));
  add_first_value(fields, request.headers, http::field::content_type);
  add_first_value(fields, request.headers, http::field::accept);
  if (!request.header(http::field::accept)) fields.emplace_back("accept", "*/*");
  add_first_value(fields, request.headers, http::field::range);
  if (request.body.size() > STUDIO_BODY_LIMIT) throw AppError::bad_request("Studio upload is too large");

  const std::string path = fmt::format("/studio/{}/{}", session_id, raw_rest);
  auto outgoing = controller_request(controller, request.method, path, query_suffix(request), fields,
                                     std::move(request.body));
  const bool head_request = request.method == "HEAD";
  auto attempt = co_await server::send_upstream(outgoing, state.outbound_client.connect_timeout, head_request);
  if (!attempt.exchange) throw AppError::service_unavailable("Could not reach Tarvo Create");
  co_return relay_controller_response(std::move(attempt.exchange), head_request);
}

asio::awaitable<Response> studio_root_proxy(server::RequestContext& context) {
  std::string session_id = studio_session_id(context.params.get("session_id").value_or(""));
  co_return co_await forward_studio_http(*context.state, std::move(session_id), std::string(), context.request);
}

asio::awaitable<Response> studio_proxy(server::RequestContext& context) {
  return handle_studio(context, WebSocketProxyOptions{});
}

server::Handler make_studio_proxy(WebSocketProxyOptions options) {
  return [options](server::RequestContext& context) { return handle_studio(context, options); };
}

server::RouteOptions studio_route_options() {
  return server::RouteOptions{.access = server::Access::Public,
                              .body_limit = STUDIO_BODY_LIMIT + 1,
                              .pre_body_check = studio_head_check};
}

Response malformed_studio_path(std::string_view path) {
  const auto parts = split_after(path, STUDIO_PATH);
  const auto session_id = percent_decoded(parts.first);
  if (!session_id || !is_capability_id(*session_id)) return invalid_capability().into_response();
  return AppError::not_found("Not Found").into_response();
}

}  // namespace quillmarsh::routes::create
