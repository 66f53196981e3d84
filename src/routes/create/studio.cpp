#include "routes/create/studio.h"

#include "app/state.h"
#include "routes/addons/proxy.h"
#include "routes/create/controller.h"
#include "routes/create/import.h"
#include "routes/create/output_directory.h"
#include "routes/create/workflow.h"
#include "routes/remote_proxy.h"
#include "server/app_error.h"
#include "server/upstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace http = server::http;
using server::AppError;
using server::Request;
using server::RequestContext;
using server::Response;

constexpr std::size_t CAPABILITY_MAX = 128;
constexpr std::string_view STUDIO_PATH = "/api/create/studio/";
constexpr std::string_view OUTPUT_PATH = "/api/create/output/";
constexpr std::string_view INVALID_STUDIO = "Invalid studio capability";
constexpr std::string_view INVALID_OUTPUT = "Invalid generation output";
constexpr std::string_view OUTSIDE_STUDIO = "This route is outside the studio.";
// The page's request fields the studio gets, in this order, after the prefix.
struct StudioField {
  http::field field;
  std::string_view name;
};
constexpr std::array<StudioField, 3> STUDIO_FIELDS{{{http::field::content_type, "content-type"},
                                                    {http::field::accept, "accept"},
                                                    {http::field::range, "range"}}};
// Answers of declared length up to this size are read whole and go on in one piece.
constexpr std::size_t SHORT_ANSWER_LIMIT = 64 * 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string text_of(std::string_view name) { return std::string(name); }

std::optional<std::string_view> first_value(const http::fields& headers, http::field name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string_view> first_value(const http::fields& headers, std::string_view name) {
  const auto found = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

std::string query_suffix(const Request& request) { return request.query ? "?" + *request.query : std::string(); }

// Raw path below `area` split at the first "/": the id's segment and the rest
// (nothing when there is no "/").
std::pair<std::string_view, std::optional<std::string_view>> split_below(std::string_view path, std::string_view area) {
  const auto below = path.substr(std::min(area.size(), path.size()));
  const auto slash = below.find('/');
  if (slash == std::string_view::npos) return {below, std::nullopt};
  return {below.substr(0, slash), below.substr(slash + 1)};
}

// The controller's answer to a request built for `url`, sent on the
// controller's kept-alive connections; nothing when none came.
asio::awaitable<std::shared_ptr<server::UpstreamExchange>> ask_controller(
    app::AppState& state, const addons::manager::SidecarEndpoint& controller, std::string_view method,
    const std::string& url, std::vector<std::pair<std::string, std::string>> fields, std::string body,
    bool head_request) {
  fields.emplace_back(text_of(addons::manager::SIDECAR_TOKEN_HEADER), controller.token);
  auto outgoing = server::make_upstream_request(method, url, fields, std::move(body));
  auto attempt = co_await server::send_pooled_upstream(outgoing, controller.connections,
                                                       state.outbound_client.connect_timeout, head_request,
                                                       SHORT_ANSWER_LIMIT);
  co_return std::move(attempt.exchange);
}

std::string session_param(const RequestContext& context) {
  return percent_decode_bytes(context.params.get("session_id").value_or(""));
}

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Response> studio_socket(RequestContext& context, const std::string& session_id) {
  Request& request = context.request;
  if (!server::is_websocket_upgrade(request)) throw AppError::bad_request("Expected a WebSocket upgrade");
  const auto prefix = studio_prefix_value(session_id, request.headers);
  const auto controller = creation_base_url(*context.state);
  std::vector<std::string> targets{
      fmt::format("{}/studio/{}/ws{}", controller.base_url, session_id, query_suffix(request))};
  // The controller authenticates the program by its start's secret, on the socket as on every request.
  co_return co_await server::proxy_websocket_upstream(std::move(targets), prefix, std::nullopt, controller.token,
                                                      server::WEBSOCKET_ATTEMPT_TIMEOUT);
}

// A path of the area that the session routes did not take: a malformed
// capability, or a well-formed one with nothing after it.
asio::awaitable<Response> refuse_malformed_studio(RequestContext& context) {
  const auto [raw_session, raw_rest] = split_below(context.request.path, STUDIO_PATH);
  if (valid_capability(percent_decode_bytes(raw_session))) throw AppError::not_found("Not Found");
  throw AppError::bad_request(std::string(INVALID_STUDIO));
  co_return Response{};
}

asio::awaitable<Response> refuse_malformed_output(RequestContext&) {
  throw AppError::bad_request(std::string(INVALID_OUTPUT));
  co_return Response{};
}

#pragma GCC diagnostic pop

std::optional<Response> refusal(const AppError& error) { return error.into_response(); }

}  // namespace

bool valid_capability(std::string_view id) {
  if (id.empty() || id.size() > CAPABILITY_MAX) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string percent_decode_bytes(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  return decoded;
}

bool studio_rest_is_safe(std::string_view raw_rest) {
  const std::string rest = percent_decode_bytes(raw_rest);
  if (rest.empty()) return true;
  if (rest.front() == '/') return false;
  if (rest.find_first_of(std::string_view("\\?#%\0", 5)) != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = rest.size();
    const std::string_view segment(rest.data() + start, end - start);
    // A trailing "/" names a folder of the studio; an empty segment
    // anywhere else would be read differently by each server on the way.
    if (segment.empty() && !(last && start == rest.size())) return false;
    if (segment == "." || segment == "..") return false;
    if (last) break;
    start = end + 1;
  }
  return true;
}

std::string studio_prefix_value(std::string_view session_id, const http::fields& headers) {
  const std::string plain = fmt::format("{}{}/", STUDIO_PATH, session_id);
  const std::string remote = "/remote" + plain;
  const auto offered = first_value(headers, STUDIO_PREFIX_HEADER);
  if (offered && addons::proxy::forwardable_request_value(*offered) && *offered == remote) return remote;
  return plain;
}

std::optional<Response> studio_head_refusal(const Request& request, app::AppState& state) {
  const auto [raw_session, raw_rest] = split_below(request.path, STUDIO_PATH);
  if (!valid_capability(percent_decode_bytes(raw_session)))
    return refusal(AppError::bad_request(std::string(INVALID_STUDIO)));
  if (raw_rest && !studio_rest_is_safe(*raw_rest)) return refusal(AppError::forbidden(std::string(OUTSIDE_STUDIO)));
  if (!running_controller(state)) return refusal(AppError::service_unavailable(std::string(NOT_RUNNING)));
  return std::nullopt;
}

std::optional<Response> output_head_refusal(const Request& request, app::AppState& state) {
  const auto [raw_session, raw_output] = split_below(request.path, OUTPUT_PATH);
  if (!valid_capability(percent_decode_bytes(raw_session)) || !raw_output ||
      !valid_capability(percent_decode_bytes(*raw_output)))
    return refusal(AppError::bad_request(std::string(INVALID_OUTPUT)));
  if (!running_controller(state)) return refusal(AppError::service_unavailable(std::string(NOT_RUNNING)));
  return std::nullopt;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<Response> forward_studio_http(RequestContext& context, const std::string& session_id,
                                              std::string_view raw_rest) {
  Request& request = context.request;
  // The head check already refused these; asked again so that the handler
  // never forwards what it would not accept on its own.
  if (!valid_capability(session_id)) throw AppError::bad_request(std::string(INVALID_STUDIO));
  if (!studio_rest_is_safe(raw_rest)) throw AppError::forbidden(std::string(OUTSIDE_STUDIO));
  const auto controller = creation_base_url(*context.state);
  const std::string url =
      fmt::format("{}/studio/{}/{}{}", controller.base_url, session_id, raw_rest, query_suffix(request));

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(text_of(STUDIO_PREFIX_HEADER), studio_prefix_value(session_id, request.headers));
  for (const auto& [field, name] : STUDIO_FIELDS) {
    const auto value = first_value(request.headers, field);
    if (value && addons::proxy::forwardable_request_value(*value))
      fields.emplace_back(text_of(name), std::string(*value));
  }
  // The connection let one byte past the limit through, so that an
  // over-long upload gets this answer rather than the connection's.
  if (request.body.size() > STUDIO_BODY_LIMIT) throw AppError::bad_request("Studio upload is too large");

  const bool head_request = request.method == "HEAD";
  auto exchange = co_await ask_controller(*context.state, controller, request.method, url, std::move(fields),
                                          std::move(request.body), head_request);
  if (!exchange) throw AppError::service_unavailable("Could not reach Tarvo Create");
  co_return relay_controller_response(std::move(exchange), head_request);
}

asio::awaitable<Response> studio_root_proxy(RequestContext& context) {
  co_return co_await forward_studio_http(context, session_param(context), "");
}

asio::awaitable<Response> studio_proxy(RequestContext& context) {
  const std::string session_id = session_param(context);
  if (!valid_capability(session_id)) throw AppError::bad_request(std::string(INVALID_STUDIO));
  const std::string raw_rest(context.params.get("rest").value_or(""));
  // Only the rest "ws" itself is the socket: "ws/", "wsx" or "WS" are
  // ordinary studio files, handshake or not.
  if (percent_decode_bytes(raw_rest) == "ws") co_return co_await studio_socket(context, session_id);
  co_return co_await forward_studio_http(context, session_id, raw_rest);
}

asio::awaitable<Response> get_generation_output(RequestContext& context) {
  Request& request = context.request;
  const std::string session_id = session_param(context);
  const std::string output_id = percent_decode_bytes(context.params.get("output_id").value_or(""));
  if (!valid_capability(session_id) || !valid_capability(output_id))
    throw AppError::bad_request(std::string(INVALID_OUTPUT));
  const auto controller = creation_base_url(*context.state);
  const std::string url = fmt::format("{}/create/sessions/{}/outputs/{}", controller.base_url, session_id, output_id);
  std::vector<std::pair<std::string, std::string>> fields;
  const auto range = first_value(request.headers, http::field::range);
  if (range && addons::proxy::forwardable_request_value(*range)) fields.emplace_back("range", std::string(*range));
  const bool head_request = request.method == "HEAD";
  auto exchange = co_await ask_controller(*context.state, controller, head_request ? "HEAD" : "GET", url,
                                          std::move(fields), std::string(), head_request);
  if (!exchange) throw AppError::service_unavailable("Could not load generation output");
  co_return relay_controller_response(std::move(exchange), head_request);
}

#pragma GCC diagnostic pop

server::SubRouter router() {
  // No token: the session id is the capability. What the head decides is
  // refused before the body is read; a declared length past the upload
  // limit gets the connection's 413 before that.
  const server::RouteOptions studio{.access = server::Access::SelfGuarded,
                                    .body_limit = STUDIO_BODY_LIMIT + 1,
                                    .pre_body_check = studio_head_refusal};
  const server::RouteOptions output{.access = server::Access::SelfGuarded,
                                    .body_limit = server::SMALL_JSON_BODY_LIMIT,
                                    .pre_body_check = output_head_refusal};
  // The import's own answer refuses an over-long body, after the
  // credential: such a body is streamed to the handler, which reads no more
  // than its limit and one byte. Only past the limit of every route does
  // the connection refuse it.
  const server::RouteOptions import{.access = server::Access::Token, .stream_body = true};
  server::SubRouter routes;
  routes.route("ANY", "/studio/{session_id}/", studio_root_proxy, studio);
  routes.route("ANY", "/studio/{session_id}/{*rest}", studio_proxy, studio);
  routes.route("GET", "/output/{session_id}/{output_id}", get_generation_output, output);
  routes.route("POST", "/import", import_output, import);
  routes.route("POST", "/output-directory", ensure_output_directory, output_directory_options());
  routes.route("GET", "/workflow", get_workflow, {.access = server::Access::Token});
  return routes;
}

void add_malformed_paths(server::Router& router) {
  const server::RouteOptions studio{.access = server::Access::SelfGuarded,
                                    .body_limit = server::SMALL_JSON_BODY_LIMIT,
                                    .pre_body_check = studio_head_refusal};
  const server::RouteOptions output{.access = server::Access::SelfGuarded,
                                    .body_limit = server::SMALL_JSON_BODY_LIMIT,
                                    .pre_body_check = output_head_refusal};
  router.fallback("/api/create/studio/{*malformed}", refuse_malformed_studio, "", studio);
  router.fallback("/api/create/output/{*malformed}", refuse_malformed_output, "", output);
}

}  // namespace quillmarsh::routes::create
