/*
 * Answers requests about this computer's network settings, addresses, a port test and QR pairing,
 * and registers those routes together with the UPnP ones. Each handler takes what it needs from
 * the context, runs one service call on the blocking pool and returns the result as JSON. Pairing
 * spans two routes that share the state's pairing_nonces: qr-data builds its payload with that
 * store, and verify-handshake checks the phone's nonce against it.
 */
#include "routes/network/router.h"

#include "app/state.h"
#include "routes/network/upnp.h"
#include "routes/share/host_address.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/network/network_settings.h"
#include "services/network/qr_pairing.h"

#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::services::network {
// Every field is optional, so a body may name just the settings it wants changed.
QUILLMARSH_RECORD(NetworkConfigUpdate, OPTIONAL(local_network_enabled), OPTIONAL(public_network_enabled),
                  OPTIONAL(local_port), OPTIONAL(public_port), OPTIONAL(auth_required_level), OPTIONAL(upnp_enabled),
                  OPTIONAL(allow_settings_local_network));
}  // namespace quillmarsh::services::network

namespace quillmarsh::routes::network {

namespace {

namespace service = services::network;
using server::Access;
using server::RequestContext;
using server::Response;

struct PortTestRequest {
  // The field is REQUIRED below, so 0 is a starting value and not a fallback for a missing port.
  std::uint16_t port = 0;
};
QUILLMARSH_RECORD(PortTestRequest, REQUIRED(port));

struct HandshakeVerifyRequest {
  std::string nonce;
};
QUILLMARSH_RECORD(HandshakeVerifyRequest, REQUIRED(nonce));

// The outbound address through the state, so the in-process harness's
// stand-in answers in tests.
service::OutboundLookup outbound_of(const std::shared_ptr<app::AppState>& state) {
  // The shared pointer is captured by value, so the lookup keeps the state alive for as long as
  // the service holds it. The address is looked up when the service calls this, not when the
  // handler builds it.
  return [state] { return share::host_local_ip(*state); };
}

boost::asio::awaitable<Response> get_network_settings(RequestContext& context) {
  auto state = context.state;
  // Read once before the hop to the pool, so the whole answer is built from one port value.
  const std::uint16_t port = state->port.load();
  auto work = [state, port] { return service::network_overview(*state->settings, outbound_of(state), port); };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> update_network_settings(RequestContext& context) {
  const auto body = server::json_body<service::NetworkConfigUpdate>(context);
  auto state = context.state;
  auto work = [state, body] { return service::update_network_settings(*state->settings, body); };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> get_network_addresses(RequestContext& context) {
  auto state = context.state;
  const std::uint16_t port = state->port.load();
  auto work = [state, port] {
    // Needs a primary library to exist, since its uuid is read here on the pool thread.
    return service::network_addresses(*state->settings, outbound_of(state), state->libraries.primary()->uuid(), port);
  };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> test_port(RequestContext& context) {
  const auto body = server::json_body<PortTestRequest>(context);
  // Only the number is captured; the test needs nothing from the state.
  auto work = [port = body.port] { return service::test_port(port); };
  co_return Response::json(co_await server::run_blocking(*context.state->blocking_pool, work));
}

boost::asio::awaitable<Response> get_qr_data(RequestContext& context) {
  auto state = context.state;
  const std::uint16_t port = state->port.load();
  auto work = [state, port] {
    return service::build_qr_pairing_payload(*state->settings, port, *state->pairing_nonces, outbound_of(state));
  };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

boost::asio::awaitable<Response> verify_handshake(RequestContext& context) {
  const auto body = server::json_body<HandshakeVerifyRequest>(context);
  auto state = context.state;
  auto work = [state, nonce = body.nonce] {
    // The phone calls this without a token, so the nonce is what it has to show. The service also
    // gets the primary library and the signing secret from the state.
    return service::verify_handshake(*state->pairing_nonces, *state->libraries.primary(), state->jwt_secret, nonce);
  };
  co_return Response::json(co_await server::run_blocking(*state->blocking_pool, work));
}

}  // namespace

server::SubRouter router() {
  server::SubRouter sub;
  sub.route("GET", "/", get_network_settings, {.access = Access::HostArea});
  // What changes who can reach the library is decided on this computer only.
  sub.route("POST", "/", update_network_settings, {.access = Access::StrictlyHostOnly, .json_body = true});
  // Exempt from the host-area rule of the settings route, because other devices ask for these
  // addresses with their token.
  sub.route("GET", "/addresses", get_network_addresses, {.access = Access::HostAreaExempt});
  sub.route("POST", "/test-port", test_port, {.access = Access::HostArea, .json_body = true});
  // Each nonce admits a device, so only this computer may ask for one.
  sub.route("GET", "/qr-data", get_qr_data, {.access = Access::StrictlyHostOnly});
  sub.route("POST", "/verify-handshake", verify_handshake,
            {.access = Access::read_only_post(Access::TokenFree), .json_body = true});
  // Adds to this same sub-router, so the UPnP paths share its mount point and carry their own
  // /upnp prefix.
  add_upnp_routes(sub);
  return sub;
}

}  // namespace quillmarsh::routes::network
