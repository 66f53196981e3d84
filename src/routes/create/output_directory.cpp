#include "routes/create/output_directory.h"

#include "app/state.h"
#include "routes/create/credential.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/create/output_directory.h"
#include "util/strict_json.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace quillmarsh::routes::create {
namespace {

using nlohmann::json;
using server::AppError;

// Deep enough for any honest request; a body of brackets stops here.
constexpr std::size_t MAX_REQUEST_DEPTH = 32;

[[noreturn]] void refuse() { throw AppError::bad_request(std::string(INVALID_DIRECTORY_REQUEST)); }

std::optional<std::string> library_value(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) refuse();
  return value.get<std::string>();
}

// At most one byte past the limit is taken, which is enough to refuse.
boost::asio::awaitable<std::string> read_limited_body(server::Request& request) {
  if (!request.body_source) {
    if (request.body.size() > OUTPUT_DIRECTORY_BODY_LIMIT) refuse();
    co_return std::move(request.body);
  }
  std::string body;
  bool failed = false;
  try {
    while (auto chunk = co_await request.body_source->next()) {
      body.append(*chunk);
      if (body.size() > OUTPUT_DIRECTORY_BODY_LIMIT) break;
    }
  } catch (const server::BodyReadError&) {
    failed = true;
  }
  if (failed || body.size() > OUTPUT_DIRECTORY_BODY_LIMIT) refuse();
  co_return body;
}

std::optional<server::Response> credential_from_head(const server::Request& request, app::AppState& state) {
  if (auto refusal = creation_credential_from_head(request, state.jwt_secret)) return refusal->into_response();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_output_directory_request(std::string_view body) {
  if (body.size() > OUTPUT_DIRECTORY_BODY_LIMIT) refuse();
  util::JsonMemberTracker tracker(MAX_REQUEST_DEPTH);
  json value;
  try {
    value = util::parse_tracked(body, tracker);
  } catch (const std::exception&) {
    refuse();
  }
  if (tracker.duplicate()) refuse();
  if (value.is_array()) {
    if (value.size() != 1) refuse();
    return library_value(value.front());
  }
  if (!value.is_object()) refuse();
  const auto member = value.find("library_id");
  if (member == value.end()) return std::nullopt;
  return library_value(*member);
}

server::RouteOptions output_directory_options() {
  // A body is streamed past the size where it is read whole, so a long one
  // is refused after OUTPUT_DIRECTORY_BODY_LIMIT + 1 bytes, never taken in.
  return server::RouteOptions{.access = server::Access::HostMachine,
                              .stream_body = true,
                              .pre_body_check = credential_from_head};
}

boost::asio::awaitable<server::Response> ensure_output_directory(server::RequestContext& context) {
  auto state = context.state;
  // The head's check passed before the body was admitted; the account behind
  // a token may have been revoked since it was issued.
  const server::Request* head = &context.request;
  auto check = [head, state] { return require_creation_credential(*head, *state); };
  if (auto refusal = co_await server::run_blocking(*state->blocking_pool, check)) throw *refusal;

  const std::string body = co_await read_limited_body(context.request);
  const auto library_id = parse_output_directory_request(body);
  const auto library = request_steps::resolve_library(*state, library_id);
  auto work = [state, library] { return services::create::ensure_output_directory(*state, library); };
  const auto directory = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::text(server::http::status::ok, services::create::to_json(directory).dump(),
                                   "application/json");
}

}  // namespace quillmarsh::routes::create
