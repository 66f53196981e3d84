/*
 * Lists and revokes paired devices, and runs the two steps by which a device obtains a token: a
 * grant is issued to an authenticated user, then exchanged. The handlers share one pattern: copy
 * the state pointer, run the service call on the blocking pool, and shape its result as JSON, so
 * database work stays off the coroutine's thread. Both grant steps work against the same rate
 * limiter and pairing clock in the state. router() binds each handler to its access level and body
 * limit and adds the desktop session routes to the same sub-router.
 */
#include "routes/device_pairing/router.h"

#include "app/state.h"
#include "routes/device_pairing/desktop_sessions.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/middleware/access_control.h"
#include "server/middleware/auth.h"
#include "services/device_pairing/devices.h"
#include "services/device_pairing/grants.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quillmarsh::services::device_pairing {

// What the grant routes read from requests: every member a JSON string.
QUILLMARSH_RECORD(IssueGrantRequest, REQUIRED_AS(display_name, "displayName"),
                  REQUIRED_AS(desktop_session_id, "desktopSessionId"), REQUIRED_AS(requested_scope, "requestedScope"),
                  REQUIRED_AS(signing_public_key_spki, "signingPublicKeySpki"),
                  REQUIRED_AS(public_key_fingerprint, "publicKeyFingerprint"),
                  REQUIRED_AS(encryption_public_key_spki, "encryptionPublicKeySpki"));
QUILLMARSH_RECORD(ExchangeGrantRequest, REQUIRED_AS(grant_id, "grantId"), REQUIRED_AS(grant_secret, "grantSecret"),
                  REQUIRED_AS(signature, "signature"));

}  // namespace quillmarsh::services::device_pairing

namespace quillmarsh::routes::device_pairing {
namespace {

namespace pairing = services::device_pairing;
namespace http = server::http;
using server::RequestContext;
using server::Response;

// Key texts of up to 6 KiB, however a client escapes them.
constexpr std::size_t GRANT_BODY_LIMIT = 64 * 1024;
// An exchange carries no key texts, only an id, a secret and a signature, so a quarter of the
// grant limit is enough: 16384 bytes against 65536.
constexpr std::size_t EXCHANGE_BODY_LIMIT = 16 * 1024;

// An ordered_json keeps its members in the order they were assigned, where plain nlohmann::json
// sorts them by name. dump() throws when a string is not valid UTF-8.
Response ordered_json(const nlohmann::ordered_json& value) {
  return Response::text(http::status::ok, value.dump(), "application/json");
}

boost::asio::awaitable<Response> list_paired_devices(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  // The capture by value shares ownership of the state with the job, and the primary library is
  // looked up when the job runs, not when it is queued.
  auto list = [state] { return pairing::list_paired_devices(state->libraries.primary()->pool()); };
  const auto devices = co_await server::run_blocking(*state->blocking_pool, list);
  // Starts as an array because a default json value is null: with no paired devices the answer
  // must still hold an empty list.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& device : devices) entries.push_back(pairing::paired_device_json(device));
  co_return Response::json({{"devices", std::move(entries)}});
}

boost::asio::awaitable<Response> revoke_paired_device(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  const auto device_id = server::path_param<std::string>(context, "device_id");
  // The call gives nothing back here, so the success answer below means only that it did not
  // throw.
  auto revoke = [state, device_id] { pairing::revoke_paired_device(state->libraries.primary()->pool(), device_id); };
  co_await server::run_blocking(*state->blocking_pool, revoke);
  co_return Response::json({{"success", true}});
}

// GCC 12 takes the coroutine frame's own operator delete in this function
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<Response> issue_pairing_grant(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  const auto& library = state->libraries.primary();
  // The caller first (its 401 before anything else), then the body.
  const auto caller = co_await server::middleware::auth::require_authenticated_user(
      context.request, state->jwt_secret, library->pool(), state->blocking_pool.get());
  const auto body = server::json_body<pairing::IssueGrantRequest>(context);
  // The identity and the write permission come from the verified token's claims, never from the
  // body. What the client sends, such as the requested scope, reaches the service separately in
  // body, so the two can be weighed against each other there.
  pairing::GrantIssuer issuer{.username = caller.claims.username,
                              .user_id = caller.claims.user_id,
                              .device_id = caller.claims.device_id,
                              .can_write = caller.claims.can_write};
  auto issue = [state, issuer, body] {
    return pairing::issue_pairing_grant(state->libraries.primary()->pool(), *state->rate_limiter,
                                        *state->pairing_clock, issuer, body);
  };
  const auto grant = co_await server::run_blocking(*state->blocking_pool, issue);
  // The assignment order below is the order of the members in the answer, so moving a line changes
  // the text sent.
  nlohmann::ordered_json answer;
  answer["serverId"] = library->uuid();
  answer["serverName"] = library->name();
  answer["grantId"] = grant.grant_id;
  answer["grantSecret"] = grant.grant_secret;
  answer["challenge"] = grant.challenge;
  answer["expiresAt"] = grant.expires_at;
  co_return ordered_json(answer);
}

#pragma GCC diagnostic pop

// No user is authenticated here: the grant id, the secret and the signature in the body are all
// the service gets to judge the request by. It also receives the JWT secret, since this step is
// what yields the token.
boost::asio::awaitable<Response> exchange_pairing_grant(RequestContext& context) {
  const std::shared_ptr<app::AppState> state = context.state;
  const auto body = server::json_body<pairing::ExchangeGrantRequest>(context);
  namespace access = server::middleware::access_control;
  // This computer's own attempts do not use up the limit every other peer shares.
  const bool shared_key = access::classify_peer(context.request) != access::AccessScope::Localhost;
  // The peer is classified before the job is queued, so the job carries a plain bool and does not
  // touch the request. Localhost gives false; every other scope gives true.
  auto exchange = [state, body, shared_key] {
    return pairing::exchange_pairing_grant(state->libraries.primary()->pool(), *state->rate_limiter,
                                           *state->pairing_clock, state->jwt_secret, body, shared_key);
  };
  const auto exchanged = co_await server::run_blocking(*state->blocking_pool, exchange);
  const auto& library = state->libraries.primary();
  co_return Response::json({{"deviceId", exchanged.device_id},
                            {"serverId", library->uuid()},
                            {"serverName", library->name()},
                            {"success", true},
                            {"token", exchanged.token}});
}

}  // namespace

server::SubRouter router() {
  const server::RouteOptions host_only{.access = server::Access::StrictlyHostOnly,
                                       .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // TokenFree applies to the route's access check only. issue_pairing_grant authenticates its
  // caller itself, so that call must stay in the handler for as long as the route is registered
  // this way.
  const server::RouteOptions grant_json{
      .access = server::Access::TokenFree, .body_limit = GRANT_BODY_LIMIT, .json_body = true};
  const server::RouteOptions exchange_json{
      .access = server::Access::TokenFree, .body_limit = EXCHANGE_BODY_LIMIT, .json_body = true};
  server::SubRouter sub;
  sub.route("GET", "/devices", list_paired_devices, host_only);
  sub.route("DELETE", "/devices/{device_id}", revoke_paired_device, host_only);
  sub.route("POST", "/grants", issue_pairing_grant, grant_json);
  sub.route("POST", "/exchange", exchange_pairing_grant, exchange_json);
  add_desktop_session_routes(sub);
  return sub;
}

}  // namespace quillmarsh::routes::device_pairing
