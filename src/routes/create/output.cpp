/*
 * Relays one output from the creation controller to the page without storing it. Both ids are
 * percent-decoded and checked from the head, then decoded and checked again in the handler, which
 * builds the controller's path from that second result. Paths that name no output get their answer
 * from a separate function that applies the same id test.
 */
#include "routes/create/output.h"

#include "routes/create/access.h"
#include "routes/create/controller_relay.h"
#include "routes/create/path_segments.h"
#include "server/app_error.h"
#include "server/upstream.h"

#include <fmt/format.h>

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
namespace http = server::http;
using server::AppError;
using server::Response;

AppError invalid_output() { return AppError::bad_request("Invalid generation output"); }

bool valid_id(std::string_view raw) {
  const auto decoded = percent_decoded(raw);
  return decoded && is_capability_id(*decoded);
}

// Returns the decoded text, so what enters the controller's path is exactly what was checked:
// "a%2Db" becomes "a-b", while "a%2Fb" decodes to a slash and throws.
std::string output_id(std::string_view raw) {
  auto decoded = percent_decoded(raw);
  if (!decoded || !is_capability_id(*decoded)) throw invalid_output();
  return std::move(*decoded);
}

// An empty optional lets the request go on; refusals are thrown. The ids come first, so a
// malformed one gets 400 even when no controller runs. A missing second id is tested as an empty
// one and fails.
std::optional<Response> output_head_check(const server::Request& request, app::AppState& state) {
  const auto parts = split_after(request.path, OUTPUT_PATH);
  if (!valid_id(parts.first) || !valid_id(parts.rest.value_or(std::string_view()))) throw invalid_output();
  if (!running_creation_controller(state)) throw AppError::service_unavailable("Tarvo Create is not running");
  return std::nullopt;
}

}  // namespace

asio::awaitable<Response> get_generation_output(server::RequestContext& context) {
  auto& state = *context.state;
  auto& request = context.request;
  const std::string session_id = output_id(context.params.get("session_id").value_or(""));
  const std::string output = output_id(context.params.get("output_id").value_or(""));
  const auto controller = creation_base_url(state);

  const bool head_request = request.method == "HEAD";
  FieldList fields;
  add_first_value(fields, request.headers, http::field::range);
  const std::string path = fmt::format("/create/sessions/{}/outputs/{}", session_id, output);
  auto outgoing = controller_request(controller, head_request ? "HEAD" : "GET", path, "", fields);
  // A HEAD answer may declare a length yet carries no body, so both the sending and the relaying
  // call are told the method.
  auto attempt = co_await server::send_upstream(outgoing, state.outbound_client.connect_timeout, head_request);
  if (!attempt.exchange) throw AppError::service_unavailable("Could not load generation output");
  co_return relay_controller_response(std::move(attempt.exchange), head_request);
}

server::RouteOptions output_route_options() {
  return server::RouteOptions{.access = server::Access::Public,
                              .body_limit = server::SMALL_JSON_BODY_LIMIT,
                              .pre_body_check = output_head_check};
}

Response malformed_output_path(std::string_view path) {
  const auto parts = split_after(path, OUTPUT_PATH);
  // No output id at all, or an empty or malformed one: not an output address.
  if (!parts.rest) return invalid_output().into_response();
  // The remainder may hold further segments, so only its first is tested as an id: "s1/o1/extra"
  // yields "s1" and "o1", both well formed, and ends in 404.
  const auto output = split_after(*parts.rest, "");
  if (!valid_id(parts.first) || !valid_id(output.first)) return invalid_output().into_response();
  return AppError::not_found("Not Found").into_response();
}

}  // namespace quillmarsh::routes::create
