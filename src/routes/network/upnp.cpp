/*
 * Finds a UPnP gateway and, through it, lists port mappings, reads the external address, and opens
 * or closes a port. No gateway is kept between requests: each one that needs it runs a new search.
 * Two wrappers settle how a miss is answered: search hands back the error text, which discover and
 * mappings turn into a JSON answer, while search_or_fail throws an internal error for external_ip,
 * open_port and close_port. Those three also catch a UpnpError from the gateway call that follows
 * and throw it again with their own message.
 */
#include "routes/network/upnp.h"

#include "app/state.h"
#include "routes/share/host_address.h"
#include "server/app_error.h"
#include "server/extract.h"
#include "services/network/upnp.h"
#include "util/text.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <optional>
#include <string>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::routes::network {

// The open-port body; the array form holds all four values.
struct UPnPPortRequest {
  // The port on the router's outer side, and the inner one too when internal_port is not given.
  std::uint16_t external_port = 0;
  std::optional<std::uint16_t> internal_port;
  // nullopt means TCP. The text is upper-cased before it is checked, so case does not matter.
  std::optional<std::string> protocol;
  // nullopt gives DEFAULT_DESCRIPTION; an empty string counts as given and is kept.
  std::optional<std::string> description;
};
QUILLMARSH_RECORD(UPnPPortRequest, REQUIRED(external_port), NULLABLE(internal_port), NULLABLE(protocol),
                  NULLABLE(description));

namespace {

namespace upnp = services::network;
using server::AppError;
using server::RequestContext;
using server::Response;

constexpr const char* DEFAULT_DESCRIPTION = "Hollowmere";

// The search's outcome: a gateway, or the search error's text.
struct Search {
  // Set when the search succeeded. When it is empty after a UpnpError, error holds that
  // exception's text.
  std::optional<upnp::UpnpGateway> gateway;
  std::string error;
};

// Only a UpnpError becomes a value here; any other exception passes through to the caller.
boost::asio::awaitable<Search> search() {
  Search found;
  try {
    // The search runs on the option defaults; no request can change them.
    const upnp::UpnpSearchOptions options;
    found.gateway = co_await upnp::search_gateway(options);
  } catch (const upnp::UpnpError& e) {
    // Copied into a string because the text behind what() ends with the exception.
    found.error = e.what();
  }
  co_return found;
}

boost::asio::awaitable<upnp::UpnpGateway> search_or_fail() {
  auto found = co_await search();
  if (!found.gateway) throw AppError::internal("UPnP gateway discovery failed: " + found.error);
  // found ends with this coroutine, so the gateway is moved out and the caller owns it.
  co_return std::move(*found.gateway);
}

boost::asio::awaitable<Response> discover(RequestContext&) {
  const auto found = co_await search();
  // A miss is reported in the body with success false; it is not thrown as an error.
  if (!found.gateway) {
    co_return Response::json(
        {{"success", false}, {"gateway_found", false}, {"error", "No UPnP gateway found: " + found.error}});
  }
  co_return Response::json({{"success", true},
                            {"gateway_found", true},
                            {"gateway",
                             {{"addr", found.gateway->addr()},
                              {"root_url", found.gateway->root_url},
                              {"control_url", found.gateway->control_url}}}});
}

boost::asio::awaitable<Response> mappings(RequestContext&) {
  const auto found = co_await search();
  // Unlike in discover, a miss here counts as success with an empty list. The note is what tells
  // it from a gateway that has no mappings.
  if (!found.gateway) {
    co_return Response::json(
        {{"success", true}, {"mappings", nlohmann::json::array()}, {"note", "No UPnP gateway found"}});
  }
  const auto entries = co_await upnp::list_port_mappings(*found.gateway);
  // Created as an array so that no entries gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) list.push_back(upnp::mapping_json(entry));
  co_return Response::json({{"success", true}, {"mappings", std::move(list)}});
}

boost::asio::awaitable<Response> external_ip(RequestContext&) {
  const auto gateway = co_await search_or_fail();
  std::optional<std::string> address;
  std::string failure;
  try {
    address = co_await upnp::get_external_ip(gateway);
  } catch (const upnp::UpnpError& e) {
    failure = e.what();
  }
  // An unset address marks the failure, so this handler needs no flag of its own as open_port and
  // close_port do.
  if (!address) throw AppError::internal("Failed to get external IP: " + failure);
  co_return Response::json({{"success", true}, {"external_ip", *address}});
}

boost::asio::awaitable<Response> open_port(RequestContext& context) {
  const auto body = server::json_body<UPnPPortRequest>(context);
  // With external_port 8443 and no internal_port, both sides use 8443; with internal_port 3000,
  // the router's 8443 leads to 3000 on this computer.
  const std::uint16_t internal_port = body.internal_port.value_or(body.external_port);
  // The upper-cased text is used for the check, the log line and the answer, so "udp" comes back
  // as "UDP".
  const std::string protocol_text = upnp::upper_cased(body.protocol.value_or("TCP"));
  const std::string description = body.description.value_or(DEFAULT_DESCRIPTION);
  // Checked before any datagram: a wrong protocol costs no traffic.
  const auto protocol = upnp::read_protocol(protocol_text);
  // The text comes from the request, so it is clipped before the message repeats it.
  if (!protocol) throw AppError::bad_request("Invalid protocol '" + util::clip_for_echo(protocol_text) + "'. Must be TCP or UDP");
  // The router has to be told which machine to forward to, so without a local address there is
  // nothing to map and the request ends before the search.
  const auto local_ip = share::host_local_ip(*context.state);
  if (!local_ip) throw AppError::internal("Could not determine local IP address");
  // This text is for the log line; the mapping call gets the endpoint built below.
  const auto local_text = *local_ip + ":" + std::to_string(internal_port);
  boost::system::error_code error;
  // This overload reports a malformed address through error instead of throwing, which lets the
  // handler answer with its own message.
  const auto local_address = boost::asio::ip::make_address(*local_ip, error);
  if (error) throw AppError::internal("Invalid local address: invalid socket address syntax");
  const boost::asio::ip::tcp::endpoint local(local_address, internal_port);

  const auto gateway = co_await search_or_fail();
  std::string failure;
  // Turns true only after the awaited call returns, so a UpnpError leaves it false and its text is
  // thrown below.
  bool added = false;
  try {
    co_await upnp::add_port_mapping(gateway, *protocol, body.external_port, local, 0, description);
    added = true;
  } catch (const upnp::UpnpError& e) {
    failure = e.what();
  }
  if (!added) throw AppError::internal("Failed to add UPnP port mapping: " + failure);
  spdlog::info("[UPnP] Mapped external port {} {} to {} on {}", body.external_port, protocol_text, local_text,
               gateway.addr());
  // Reports the values after the defaults were applied, so the caller learns which internal port
  // and description were used.
  co_return Response::json({{"success", true},
                            {"external_port", body.external_port},
                            {"internal_port", internal_port},
                            {"protocol", protocol_text},
                            {"description", description}});
}

boost::asio::awaitable<Response> close_port(RequestContext& context) {
  // Read before the search, so a port that cannot be read costs no network traffic.
  const auto external_port = server::path_param<std::uint16_t>(context, "external_port");
  const auto gateway = co_await search_or_fail();
  std::string failure;
  bool removed = false;
  try {
    // Only TCP: the route has no way to name another protocol.
    co_await upnp::delete_port_mapping(gateway, upnp::UpnpProtocol::Tcp, external_port);
    removed = true;
  } catch (const upnp::UpnpError& e) {
    failure = e.what();
  }
  // removed is still false only after a caught UpnpError, so failure holds its text here.
  if (!removed) throw AppError::internal("Failed to remove UPnP port mapping: " + failure);
  spdlog::info("[UPnP] Removed the mapping of external port {} TCP on {}", external_port, gateway.addr());
  co_return Response::json({{"success", true}, {"external_port", external_port}});
}

}  // namespace

void add_upnp_routes(server::SubRouter& router) {
  // Reading the router's state is a host-area read; what changes which
  // ports the internet reaches stays on this computer.
  const server::RouteOptions reading{.access = server::Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // json_body is on for open-port alone; close-port takes its port from the path and uses the set
  // without it.
  const server::RouteOptions mapping_json{.access = server::Access::StrictlyHostOnly,
                                          .body_limit = server::SMALL_JSON_BODY_LIMIT,
                                          .json_body = true};
  const server::RouteOptions mapping{.access = server::Access::StrictlyHostOnly,
                                     .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // A POST, but it only searches and changes no mapping, so it gets the reading options.
  router.route("POST", "/upnp/discover", discover, reading);
  router.route("GET", "/upnp/mappings", mappings, reading);
  router.route("GET", "/upnp/external-ip", external_ip, reading);
  router.route("POST", "/upnp/open-port", open_port, mapping_json);
  router.route("DELETE", "/upnp/close-port/{external_port}", close_port, mapping);
}

}  // namespace quillmarsh::routes::network

#pragma GCC diagnostic pop
