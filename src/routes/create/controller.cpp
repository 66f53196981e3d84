#include "routes/create/controller.h"

#include "app/state.h"
#include "routes/addons/proxy.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

namespace quillmarsh::routes::create {
namespace {

namespace http = server::http;
using server::AppError;
using server::Response;

// The answer fields the page gets from the controller, in this order.
constexpr std::array<http::field, 5> COPIED_FIELDS{http::field::content_type, http::field::content_disposition,
                                                   http::field::content_length, http::field::content_range,
                                                   http::field::accept_ranges};

}  // namespace

std::optional<addons::manager::SidecarEndpoint> running_controller(app::AppState& state) {
  if (!state.addon_manager) return std::nullopt;
  return addons::manager::running_sidecar_endpoint(*state.addon_manager, CREATION_ADDON_ID);
}

addons::manager::SidecarEndpoint creation_base_url(app::AppState& state) {
  auto endpoint = running_controller(state);
  if (!endpoint) throw AppError::service_unavailable(std::string(NOT_RUNNING));
  return std::move(*endpoint);
}

Response relay_controller_response(std::shared_ptr<server::UpstreamExchange> exchange, bool head_request) {
  const auto length = server::upstream_body_length(*exchange);
  auto response = addons::proxy::relayed_sidecar_answer(std::move(exchange), head_request, COPIED_FIELDS,
                                                        http::status::bad_gateway, server::upstream_pieces_ahead);
  // The length the controller declared goes on with a streamed body: the
  // page's client then sizes its buffer once and can show progress.
  if (auto* streamed = std::get_if<server::StreamBody>(&response.body); streamed && !head_request)
    streamed->length = length;
  response.headers.set(http::field::cache_control, "no-store");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("x-content-type-options", "nosniff");
  return response;
}

}  // namespace quillmarsh::routes::create
