#include "routes/addons/proxy.h"

#include "addons/manager.h"
#include "app/state.h"
#include "routes/create/credential.h"
#include "routes/remote_proxy.h"
#include "server/blocking.h"
#include "util/text.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "server/upstream.h"
#include "util/log.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::addons::proxy {
namespace {

namespace asio = boost::asio;
namespace http = server::http;
using server::AppError;
using server::Request;
using server::Response;

// The request fields a sidecar gets from the caller, in this order.
constexpr std::array<http::field, 2> FORWARDED_FIELDS{http::field::content_type, http::field::accept};
// The answer fields the caller gets from the sidecar, in this order.
constexpr std::array<http::field, 2> COPIED_FIELDS{http::field::content_type, http::field::content_disposition};
// The body reader's text for a body over the limit.
constexpr const char* TOO_LONG = "length limit exceeded";
// Answers of declared length up to this size are read whole before they go on.
constexpr std::size_t SHORT_ANSWER_LIMIT = 64 * 1024;

std::shared_ptr<spdlog::logger> proxy_log() { return util::log::get("quillmarsh_lib::addons"); }

std::optional<Response> creation_head_check(const Request& request, app::AppState& state) {
  if (auto refusal = routes::create::creation_credential_from_head(request, state.jwt_secret)) return refusal->into_response();
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<server::UpstreamExchange> exchange,
                                                       std::string addon_id) {
  std::string failure;
  try {
    co_return co_await server::next_upstream_piece(exchange);
  } catch (const boost::system::system_error& error) {
    failure = error.code().message();
  }
  proxy_log()->warn("[AddonProxy] Failed to read response from addon '{}': {}", util::clip_for_echo(addon_id), failure);
  throw boost::system::system_error(boost::asio::error::connection_aborted);
}

// The chunks of the sidecar's answer as they come. A connection that breaks
// after the head was sent can only be cut off; it is logged.
server::ChunkSource stream_answer(std::shared_ptr<server::UpstreamExchange> exchange, std::string addon_id) {
  return [exchange = std::move(exchange), addon_id = std::move(addon_id)]() {
    return next_piece(exchange, addon_id);
  };
}

asio::awaitable<std::optional<std::string>> no_more_pieces() { co_return std::nullopt; }

// The client's body as it arrives, held to the proxy's own limit (the
// route lets one byte more through, so that the proxy answers it itself):
// the byte past the limit fails the body before it goes on, and the
// sidecar's request breaks off instead of ending.
class LimitedBody final : public server::BodySource {
 public:
  explicit LimitedBody(std::shared_ptr<server::BodySource> arriving) : arriving_(std::move(arriving)) {}

  std::optional<std::uint64_t> declared_length() const override { return arriving_->declared_length(); }

  asio::awaitable<std::optional<std::string_view>> next() override {
    auto piece = co_await arriving_->next();
    if (piece) {
      taken_ += piece->size();
      if (taken_ > PROXY_BODY_LIMIT) throw server::BodyReadError(server::BodyReadError::Kind::TooLarge, TOO_LONG);
    }
    co_return piece;
  }

 private:
  std::shared_ptr<server::BodySource> arriving_;
  std::uint64_t taken_ = 0;
};

Response relay_answer(std::shared_ptr<server::UpstreamExchange> exchange, std::string addon_id, bool head_request) {
  return relayed_sidecar_answer(std::move(exchange), head_request, COPIED_FIELDS, http::status::internal_server_error,
                                [&](std::shared_ptr<server::UpstreamExchange> rest) {
                                  return stream_answer(std::move(rest), std::move(addon_id));
                                });
}

}  // namespace

Response relayed_sidecar_answer(
    std::shared_ptr<server::UpstreamExchange> exchange, bool head_request, std::span<const http::field> copied,
    http::status out_of_range,
    const std::function<server::ChunkSource(std::shared_ptr<server::UpstreamExchange>)>& streamed) {
  const auto& head = server::upstream_head(*exchange);
  Response response;
  const unsigned code = head.result_int();
  response.status = code >= 100 && code <= 999 ? static_cast<http::status>(code) : out_of_range;
  for (const auto field : copied) {
    const auto found = head.find(field);
    if (found == head.end()) continue;
    const std::string_view value(found->value().data(), found->value().size());
    if (copyable_response_value(value)) response.headers.set(field, value);
  }
  if (head_request)
    response.body = server::StreamBody{[]() { return no_more_pieces(); }};
  else if (auto whole = server::take_whole_upstream_body(*exchange))
    response.body = std::move(*whole);
  else if (server::upstream_body_done(*exchange))
    response.body = std::string();
  else
    response.body = server::StreamBody{streamed(std::move(exchange))};
  return response;
}

server::HeaderList forwarded_headers(const http::fields& incoming, std::string_view sidecar_token) {
  server::HeaderList headers;
  for (const auto field : FORWARDED_FIELDS) {
    const auto found = incoming.find(field);
    if (found == incoming.end()) continue;
    const std::string_view value(found->value().data(), found->value().size());
    if (!forwardable_request_value(value)) continue;
    const auto name = http::to_string(field);
    headers.emplace_back(std::string(name.data(), name.size()), std::string(value));
  }
  headers.emplace_back(std::string(manager::SIDECAR_TOKEN_HEADER), sidecar_token);
  return headers;
}

bool forwardable_request_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool copyable_response_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

asio::awaitable<Response> proxy_creation_request(server::RequestContext& context) {
  context.params.add("addon_id", std::string(CREATION_ADDON_ID));
  return proxy_addon_request(context);
}

server::RouteOptions proxy_route_options() {
  return server::RouteOptions{
      .access = server::Access::StrictlyHostOnly, .body_limit = PROXY_BODY_LIMIT + 1, .stream_body = true};
}

server::RouteOptions creation_proxy_route_options() {
  return server::RouteOptions{.access = server::Access::SelfGuarded,
                              .body_limit = PROXY_BODY_LIMIT + 1,
                              .stream_body = true,
                              .pre_body_check = creation_head_check};
}

// GCC 12 takes the coroutine frame's own operator delete in this function
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Response> proxy_addon_request(server::RequestContext& context) {
  Request& request = context.request;
  auto& state = *context.state;
  const std::string addon_id = server::path_param<std::string>(context, "addon_id");
  // Raw: the remainder goes on exactly as it arrived.
  const std::string rest(context.params.get("rest").value_or(""));

  // Checked whichever entry matched: an id spelt with percent escapes
  // reaches the generic entry.
  if (addon_id == CREATION_ADDON_ID) {
    auto* head = &request;
    auto shared = context.state;
    const auto check = [head, shared] { return routes::create::require_creation_credential(*head, *shared); };
    if (auto refusal = co_await server::run_blocking(*state.blocking_pool, check)) throw *refusal;
  }

  std::optional<manager::SidecarEndpoint> endpoint;
  if (state.addon_manager) endpoint = manager::running_sidecar_endpoint(*state.addon_manager, addon_id);
  if (!endpoint) throw AppError::service_unavailable(fmt::format("Addon '{}' is not running or not found", util::clip_for_echo(addon_id)));

  // Nothing of a body is read before this point: a caller refused above
  // never had a byte of it taken.
  std::shared_ptr<server::BodySource> streamed;
  if (request.body_source) {
    if (request.body_source->declared_length().value_or(0) > PROXY_BODY_LIMIT)
      throw AppError::bad_request(fmt::format("Failed to read request body: {}", TOO_LONG));
    streamed = std::make_shared<LimitedBody>(request.body_source);
  } else if (request.body.size() > PROXY_BODY_LIMIT) {
    throw AppError::bad_request(fmt::format("Failed to read request body: {}", TOO_LONG));
  }

  const auto headers = forwarded_headers(request.headers, endpoint->token);
  const std::string query_suffix = request.query && !request.query->empty() ? "?" + *request.query : std::string();
  // A whole body moves into the outgoing request and is written from there:
  // it is held once, never copied (a retry on a fresh connection sends the
  // same bytes again). A streamed one goes on piece by piece as it arrives.
  auto outgoing = server::build_remote_proxy_request(endpoint->base_url, "/" + rest, query_suffix, request.method,
                                                     headers, std::nullopt, std::nullopt, std::move(request.body));
  const bool head_request = request.method == "HEAD";
  // A short answer of declared length is read whole and goes on in one
  // write with its length, instead of as a chunked stream of one piece.
  server::UpstreamAttempt attempt;
  std::optional<std::string> body_failure;
  try {
    attempt = co_await server::send_pooled_upstream(outgoing, endpoint->connections,
                                                    state.outbound_client.connect_timeout, head_request,
                                                    SHORT_ANSWER_LIMIT, streamed.get());
  } catch (const server::BodyReadError& failure) {
    body_failure = failure.what();
  }
  if (body_failure) {
    proxy_log()->debug("[AddonProxy] Request body for addon '{}' broke off: {}", util::clip_for_echo(addon_id), *body_failure);
    throw AppError::bad_request(fmt::format("Failed to read request body: {}", *body_failure));
  }
  if (!attempt.exchange)
    throw AppError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", util::clip_for_echo(addon_id), attempt.error));
  co_return relay_answer(std::move(attempt.exchange), addon_id, head_request);
}
#pragma GCC diagnostic pop

}  // namespace quillmarsh::addons::proxy
