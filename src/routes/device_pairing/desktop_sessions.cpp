/*
 * Connects the desktop pairing routes to the session store held in the application state. A
 * handler decodes its body if it has one, takes the session id from the path where there is one,
 * calls the store and wraps the outcome in JSON. What the store needs to know of the caller is
 * handed over as plain values and a rate check callback, so the handlers keep no state of their
 * own between requests.
 */
#include "routes/device_pairing/desktop_sessions.h"

#include "app/state.h"
#include "routes/share/host_address.h"
#include "routes/users.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "services/device_pairing/desktop_sessions.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::services::device_pairing {

QUILLMARSH_RECORD(CreateDesktopSessionRequest, REQUIRED(displayName), REQUIRED(signingPublicKeySpki),
                  REQUIRED(publicKeyFingerprint), REQUIRED(encryptionPublicKeySpki));
QUILLMARSH_RECORD(DeliverRequest, REQUIRED(sessionSecret), REQUIRED(encryptedPayload), REQUIRED(serverId));
QUILLMARSH_RECORD(VerifyDesktopCallbackRequest, REQUIRED(sessionSecret), REQUIRED(callbackChallenge),
                  REQUIRED(publicKeyFingerprint));

}  // namespace quillmarsh::services::device_pairing

namespace quillmarsh::routes::device_pairing {

namespace {

namespace sessions = services::device_pairing;
using server::RequestContext;
using server::Response;

// A delivery's payload of 16384 bytes fits however its client escapes it.
constexpr std::size_t DELIVER_BODY_LIMIT = 128 * 1024;

// Wraps the shared limiter in a callback, leaving the key, maximum and window to the store. The
// callback returns nothing, so an exceeded limit can reach the store only as an exception. It
// keeps its own copy of the limiter pointer rather than a reference to the state.
sessions::RateCheck rate_check_of(const app::AppState& state) {
  return [limiter = state.rate_limiter](std::string_view key, std::uint32_t max, std::uint64_t window) {
    users::check_rate_limit(*limiter, key, max, window);
  };
}

// Only the Localhost scope counts as this computer; a peer of any other scope is reported as a
// different one.
sessions::PairingCaller caller_of(const RequestContext& context) {
  namespace access = server::middleware::access_control;
  return {.this_computer = access::classify_peer(context.request) == access::AccessScope::Localhost};
}

// The name must match the {session_id} placeholder in the route patterns below.
std::string session_id_of(const RequestContext& context) { return server::path_param<std::string>(context, "session_id"); }

// A missing header is passed on as an empty optional, so the store decides what a request without
// the secret gets.
std::optional<std::string_view> secret_header_of(const RequestContext& context) {
  return context.request.header(sessions::PAIRING_SECRET_HEADER);
}

// The body is decoded first, so a malformed one creates no session. The session exists before its
// callback addresses are known; they are added to the payload afterwards.
boost::asio::awaitable<Response> create_desktop_session(RequestContext& context) {
  const auto body = server::json_body<sessions::CreateDesktopSessionRequest>(context);
  const std::shared_ptr<app::AppState> state = context.state;
  auto payload = state->desktop_pairing_sessions->create(body, rate_check_of(*state));
  // The settings come from the store's cache; the address probe is a quick
  // system call or two, but a system call all the same.
  auto probe = [state] { return routes::share::host_local_ip(*state); };
  const auto local_address = co_await server::run_blocking(*state->blocking_pool, probe);
  // The port and the network setting are read after the wait, so the addresses reflect their
  // values when the answer is built.
  payload["callbackUrls"] =
      sessions::desktop_callback_urls(state->port.load(), state->settings->network().local_network_enabled, local_address);
  co_return Response::json(payload);
}

boost::asio::awaitable<Response> get_desktop_session(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  co_return Response::json(state->desktop_pairing_sessions->poll(session_id_of(context), secret_header_of(context),
                                                                 caller_of(context), rate_check_of(*state)));
}

// Unlike the other handlers, this one passes no rate check. The result of cancel is not looked at,
// so success means only that it returned without throwing.
boost::asio::awaitable<Response> cancel_desktop_session(RequestContext& context) {
  context.state->desktop_pairing_sessions->cancel(session_id_of(context), secret_header_of(context));
  co_return Response::json({{"success", true}});
}

// The session secret comes in the body here and in verify, while poll and cancel read it from a
// header. A body that fails to decode never reaches the store, so it is not counted by the rate
// check either.
boost::asio::awaitable<Response> deliver_to_desktop_session(RequestContext& context) {
  const auto body = server::json_body<sessions::DeliverRequest>(context);
  const std::shared_ptr<app::AppState> state = context.state;
  state->desktop_pairing_sessions->deliver(session_id_of(context), body, caller_of(context), rate_check_of(*state));
  co_return Response::json({{"success", true}});
}

boost::asio::awaitable<Response> verify_desktop_callback(RequestContext& context) {
  const auto body = server::json_body<sessions::VerifyDesktopCallbackRequest>(context);
  const std::shared_ptr<app::AppState> state = context.state;
  co_return Response::json(
      state->desktop_pairing_sessions->verify(session_id_of(context), body, caller_of(context), rate_check_of(*state)));
}

}  // namespace

// The json_body option is set for exactly the three routes whose handlers decode a body; poll and
// cancel go without it. Keep the two in step when adding a route.
void add_desktop_session_routes(server::SubRouter& router) {
  const server::RouteOptions host_only{.access = server::Access::StrictlyHostOnly,
                                       .body_limit = server::SMALL_JSON_BODY_LIMIT};
  const server::RouteOptions host_only_json{.access = server::Access::StrictlyHostOnly,
                                            .body_limit = server::SMALL_JSON_BODY_LIMIT,
                                            .json_body = true};
  // Other servers reach these without a token: the session secret is their proof.
  const server::RouteOptions open_json{
      .access = server::Access::TokenFree, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  const server::RouteOptions deliver_json{
      .access = server::Access::TokenFree, .body_limit = DELIVER_BODY_LIMIT, .json_body = true};
  router.route("POST", "/desktop-sessions", create_desktop_session, host_only_json);
  router.route("GET", "/desktop-sessions/{session_id}", get_desktop_session, host_only);
  router.route("DELETE", "/desktop-sessions/{session_id}", cancel_desktop_session, host_only);
  router.route("POST", "/desktop-sessions/{session_id}/deliver", deliver_to_desktop_session, deliver_json);
  router.route("POST", "/desktop-sessions/{session_id}/verify", verify_desktop_callback, open_json);
}

}  // namespace quillmarsh::routes::device_pairing
