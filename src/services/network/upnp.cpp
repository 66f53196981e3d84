/*
 * Finds the home router by multicast and manages its port mappings through SOAP requests.
 * search_gateway sends one query and passes the answers one at a time to gateway_from_answer,
 * which fetches two XML documents and fills a UpnpGateway. The operations take that gateway and go
 * through control(), which builds the envelope, posts it and sorts the outcome into a reply or a
 * RequestFailure. Each operation then turns a failure into an UpnpError with its own wording. No
 * state is shared between calls, so the caller keeps the gateway alive until the awaited operation
 * ends.
 */
#include "services/network/upnp.h"

#include "server/upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// GCC 12 takes the coroutine frame's own operator delete in these functions
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillmarsh::services::network {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view SEARCH_TARGET = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// A longer answer is cut off at this size, so the LOCATION header has to lie within the first 1500
// bytes.
constexpr std::size_t DATAGRAM_LIMIT = 1500;

// The brackets keep the colons of an IPv6 address apart from the colon before the port.
std::string host_text(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// One HTTP exchange with the gateway's own address and port, within 5 s,
// reading at most 64 KiB of answer.
// (Everything by reference and nothing defaulted: GCC 12 destroys default
// arguments and temporaries of a co_await expression twice.)
using Fields = std::vector<std::pair<std::string, std::string>>;
asio::awaitable<server::UpstreamFetchResult> exchange(const asio::ip::address& address, std::uint16_t port,
                                                      const std::string& target, const std::string& method,
                                                      const Fields& fields, const std::string& body) {
  const auto url = fmt::format("http://{}:{}{}", host_text(address), port, target);
  auto request = server::make_upstream_request(method, url, fields, body);
  // Only the address the gateway answered from: the target is never
  // resolved and cannot lead anywhere else.
  request.approved_addresses = {address};
  server::UpstreamFetchLimits limits;
  // Connecting gets the same limit as the whole exchange, so a slow connect uses up the time left
  // for the answer instead of adding to it.
  limits.connect_timeout = UPNP_EXCHANGE_TIMEOUT;
  limits.whole_timeout = UPNP_EXCHANGE_TIMEOUT;
  limits.body_limit = UPNP_DOCUMENT_LIMIT;
  co_return co_await server::upstream_fetch(std::move(request), limits);
}

// A document of the gateway: the body of a 200 answer, or nothing.
asio::awaitable<std::optional<std::string>> fetch_document(const GatewayOrigin& origin, const std::string& target) {
  // exchange() takes references and runs while this coroutine is suspended, so its arguments are
  // named locals that live in this frame until it returns.
  const std::string method = "GET";
  const Fields fields;
  const std::string body;
  auto result = co_await exchange(origin.address, origin.port, target, method, fields, body);
  // A transport failure, a missing head and any status other than 200 look the same to the caller,
  // which just gives up on this answer.
  if (!result.ok() || !result.head || result.head->result_int() != 200) co_return std::nullopt;
  co_return std::move(result.body);
}

// The gateway an SSDP answer leads to, when every step of it works out.
asio::awaitable<std::optional<UpnpGateway>> gateway_from_answer(std::string_view datagram,
                                                               const asio::ip::address& sender) {
  // Each step needs the result of the one before, and the first that fails drops the answer.
  // Nothing is thrown for a bad answer here, so the search can go on with the next datagram.
  const auto location = ssdp_location(datagram);
  if (!location) co_return std::nullopt;
  const auto origin = usable_location(*location, sender);
  if (!origin) co_return std::nullopt;
  const auto description = co_await fetch_document(*origin, origin->path);
  if (!description) co_return std::nullopt;
  const auto service = read_device_description(*description);
  if (!service) co_return std::nullopt;
  // Relative URLs resolve against the description's own path unless the device gives a URLBase,
  // which can change the path but not the address or port. With the description at /desc/root.xml,
  // the control URL "ctl" becomes /desc/ctl; a URLBase on the same origin with path /igd/ makes it
  // /igd/ctl.
  GatewayOrigin base = *origin;
  if (!service->url_base.empty()) {
    const auto url_base = resolve_on_origin(service->url_base, *origin);
    if (!url_base) co_return std::nullopt;
    base.path = *url_base;
  }
  const auto control_path = resolve_on_origin(service->control_url, base);
  const auto scpd_path = resolve_on_origin(service->scpd_url, base);
  if (!control_path || !scpd_path) co_return std::nullopt;
  const auto scpd = co_await fetch_document(*origin, *scpd_path);
  if (!scpd) co_return std::nullopt;
  auto actions = read_service_description(*scpd);
  // An empty action list still counts as a gateway; a later control() call then reports the action
  // as unsupported.
  if (!actions) co_return std::nullopt;
  UpnpGateway gateway;
  gateway.address = origin->address;
  gateway.port = origin->port;
  gateway.root_url = origin->path;
  gateway.control_url = service->control_url;
  gateway.control_path = *control_path;
  gateway.service_type = service->service_type;
  gateway.actions = std::move(*actions);
  co_return gateway;
}

// Why a control request failed, before an operation words it.
struct RequestFailure {
  std::optional<int> code;  // the UPnPError code of a SOAP fault
  std::string text;         // the request error's own text
};

using ControlResult = std::variant<SoapReply, RequestFailure>;

using Arguments = std::vector<std::pair<std::string, std::string>>;

// Posts one action and returns a failure as a value instead of throwing it, because the same error
// code is worded differently by the operations. The caller's gateway and values are held by
// reference across the await.
asio::awaitable<ControlResult> control(const UpnpGateway& gateway, std::string_view action_name,
                                       const Arguments& values) {
  const auto* action = gateway.action(action_name);
  // This is decided from the list read during the search, so an unsupported action causes no
  // traffic.
  if (!action) co_return RequestFailure{std::nullopt, fmt::format("Gateway does not support action: {}", action_name)};
  // The arguments the gateway declares, in its order; names this program
  // has no value for are left out.
  Arguments arguments;
  // The declared list holds input and output arguments alike, since read_service_description does
  // not read their direction. Output names such as NewExternalIPAddress find no match in values
  // and drop out here. If the gateway declares NewProtocol before NewExternalPort, they are sent
  // in that order, however the caller listed them.
  for (const auto& name : action->arguments) {
    for (const auto& [known, value] : values) {
      if (known == name) {
        arguments.emplace_back(name, value);
        break;
      }
    }
  }
  const Fields fields = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", fmt::format("\"{}#{}\"", UPNP_CONTROL_SERVICE, action_name)},
  };
  const std::string method = "POST";
  const std::string envelope = soap_envelope(action_name, arguments);
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await exchange(gateway.address, gateway.port, gateway.control_path, method, fields, envelope);
  using Failure = server::UpstreamFetchResult::Failure;
  // An answer over the limit gets its own text, so this test comes before the general failure
  // branch, which would word it as an IO error.
  if (result.failure == Failure::TooLarge)
    co_return RequestFailure{std::nullopt, fmt::format("Invalid response from gateway: the answer is larger than {} bytes",
                                                       UPNP_DOCUMENT_LIMIT)};
  if (!result.ok()) {
    // The elapsed time tells a timeout from other transport errors: a failure after the full 5
    // seconds is reported as no answer, while a connection refused at once keeps the client's
    // error text.
    if (std::chrono::steady_clock::now() - started >= UPNP_EXCHANGE_TIMEOUT)
      co_return RequestFailure{std::nullopt, "IO error. The gateway did not answer within 5 seconds"};
    co_return RequestFailure{std::nullopt, "IO error. " + result.error};
  }
  // The body is read before the status is judged, because SOAP faults normally arrive with HTTP
  // status 500. Testing the status first would lose the UPnP error code that the operations switch
  // on.
  auto reply = read_soap_reply(result.body);
  if (reply.fault) {
    if (reply.fault_code)
      co_return RequestFailure{reply.fault_code, fmt::format("Gateway response error {}: {}", *reply.fault_code,
                                                             reply.fault_description)};
    co_return RequestFailure{std::nullopt, "Invalid response from gateway: a SOAP fault without an error code"};
  }
  // A missing head counts as status 0 and so fails the test below.
  const unsigned status = result.head ? result.head->result_int() : 0;
  if (status != 200)
    co_return RequestFailure{std::nullopt, fmt::format("Invalid response from gateway: HTTP status {}", status)};
  // This comes last, so an HTML error page with status 404 is reported by its status and not as
  // bad XML.
  if (!reply.parsed) co_return RequestFailure{std::nullopt, "Invalid response from gateway: the answer is not XML"};
  co_return reply;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The whole trimmed text has to be a number that fits the type. For a 16-bit port " 80 " reads as
// 80, while "80x", "-1", "65536" and blank text give nothing.
template <class Number>
std::optional<Number> read_number(std::string_view text) {
  text = trimmed(text);
  Number value{};
  const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The reference points into the reply, which must stay alive and unchanged while it is used. An
// element that is present but empty passes; one that is absent throws.
const std::string& required_output(const SoapReply& reply, std::string_view name) {
  const auto* value = reply.output(name);
  if (!value) throw UpnpError(fmt::format("Invalid response from gateway: {} is missing", name));
  return *value;
}

// Because this does not return, callers may dereference their optional right after the check that
// leads here.
[[noreturn]] void invalid_output(std::string_view name, std::string_view value) {
  throw UpnpError(fmt::format("Invalid response from gateway: {} '{}' does not read", name, value));
}

}  // namespace

std::string_view protocol_text(UpnpProtocol protocol) { return protocol == UpnpProtocol::Udp ? "UDP" : "TCP"; }

// Works through ICU's case map, and returns the input unchanged when the map cannot be opened or
// the conversion fails. The map is closed by hand, so each way out after a successful open has to
// close it.
std::string upper_cased(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Three bytes for each input byte plus a little slack lets the first attempt normally succeed.
  // The two bytes of "ß" get a buffer of 10, of which "SS" fills two.
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const auto written = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                              static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second and last attempt uses a buffer
      // of that size plus one for the terminator.
      out.assign(static_cast<std::size_t>(written) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    // The buffer was larger than the result; without this cut the text would end in zero bytes and
    // match neither protocol name.
    out.resize(static_cast<std::size_t>(written));
    ucasemap_close(map);
    return out;
  }
  ucasemap_close(map);
  return std::string(text);
}

// Compares exactly, so "tcp" or "TCP " gives nothing; the caller upper-cases the text first.
std::optional<UpnpProtocol> read_protocol(std::string_view upper_cased_text) {
  if (upper_cased_text == "TCP") return UpnpProtocol::Tcp;
  if (upper_cased_text == "UDP") return UpnpProtocol::Udp;
  return std::nullopt;
}

std::string UpnpGateway::addr() const { return fmt::format("{}:{}", host_text(address), port); }

// The pointer leads into actions and is valid as long as the gateway lives and that vector is
// unchanged. With duplicate names the first one wins.
const UpnpAction* UpnpGateway::action(std::string_view name) const {
  for (const auto& action : actions) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

// Each inner pair starts with a string, which makes nlohmann read the braces as an object and not
// as an array of arrays.
nlohmann::json mapping_json(const UpnpMapping& mapping) {
  return {{"description", mapping.description},         {"enabled", mapping.enabled},
          {"external_port", mapping.external_port},     {"internal_client", mapping.internal_client},
          {"internal_port", mapping.internal_port},     {"lease_duration", mapping.lease_duration},
          {"protocol", std::string(protocol_text(mapping.protocol))}, {"remote_host", mapping.remote_host}};
}

asio::awaitable<UpnpGateway> search_gateway(const UpnpSearchOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  const auto colon = options.target.rfind(':');
  const udp::endpoint target(asio::ip::make_address(options.target.substr(0, colon)),
                             static_cast<std::uint16_t>(std::stoi(options.target.substr(colon + 1))));
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  // Port 0 lets the system choose a free port, and devices send their answers back to it.
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) throw UpnpError("IO error: " + error.message());
  // A home network is one hop or two; the loop-back of our own group traffic
  // stays on (a gateway on this machine is a gateway too).
  socket.set_option(asio::ip::multicast::hops(2), error);
  // MX asks devices to spread their answers over up to 3 seconds, which fits well inside the
  // default timeout of 10. The closing blank line ends the request's headers.
  const std::string search = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n\r\n",
      SEARCH_TARGET);
  const auto sent = co_await socket.async_send_to(asio::buffer(search), target, asio::as_tuple(asio::use_awaitable));
  const auto send_error = std::get<0>(sent);
  if (send_error) throw UpnpError("IO error: " + send_error.message());

  const auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer(DATAGRAM_LIMIT);
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The limit is tested between rounds, not during the document fetches of a round, so an answer
    // that comes just before the end can stretch the search by up to two HTTP exchanges.
    if (elapsed >= options.timeout) throw UpnpError("No response within timeout");
    // A wait never goes beyond the remaining time: with 10 seconds in all, slices of 5 and 8
    // seconds gone, it lasts 2.
    const auto slice = std::min<std::chrono::steady_clock::duration>(options.slice, options.timeout - elapsed);
    asio::steady_timer timer(executor, slice);
    udp::endpoint sender;
    // Whichever finishes first cancels the other: index 0 is the receive, index 1 the timer.
    // as_tuple delivers errors as values, so a failed receive also ends the race with index 0
    // instead of throwing.
    auto waited = co_await (socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (waited.index() == 1) continue;
    const auto receive_error = std::get<0>(std::get<0>(waited));
    const auto received = std::get<1>(std::get<0>(waited));
    if (receive_error) {
      // Nothing to read from a failing socket: the slice runs out instead of spinning.
      asio::steady_timer rest(executor, slice);
      co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The view borrows the shared buffer, which is sound because the next receive starts only
    // after gateway_from_answer has finished with it.
    const std::string_view datagram(buffer.data(), received);
    const auto sender_address = sender.address();
    auto gateway = co_await gateway_from_answer(datagram, sender_address);
    // An answer that led nowhere sends the loop back to listening, without a new search being
    // sent.
    if (gateway) co_return std::move(*gateway);
  }
}

asio::awaitable<std::string> get_external_ip(const UpnpGateway& gateway) {
  const Arguments none;
  auto result = co_await control(gateway, "GetExternalIPAddress", none);
  if (auto* failure = std::get_if<RequestFailure>(&result)) {
    if (failure->code == 606) throw UpnpError("The client is not authorized to remove the port");
    throw UpnpError("Request Error. " + failure->text);
  }
  const auto& reply = std::get<SoapReply>(result);
  const auto* value = reply.output("NewExternalIPAddress");
  if (!value) throw UpnpError("Request Error. Invalid response from gateway: NewExternalIPAddress is missing");
  boost::system::error_code error;
  // The text is parsed and written out again, so callers get a well-formed address, without the
  // surrounding whitespace that read_soap_reply leaves in outputs.
  const auto address = asio::ip::make_address(std::string(trimmed(*value)), error);
  if (error)
    throw UpnpError(fmt::format("Request Error. Invalid response from gateway: NewExternalIPAddress '{}' is not an address",
                                *value));
  co_return address.to_string();
}

asio::awaitable<void> add_port_mapping(const UpnpGateway& gateway, UpnpProtocol protocol, std::uint16_t external_port,
                                       const asio::ip::tcp::endpoint& local, std::uint32_t lease_duration,
                                       const std::string& description) {
  if (external_port == 0) throw UpnpError("External port number 0 (any port) is considered invalid by the gateway.");
  if (local.port() == 0) throw UpnpError("Can not add a mapping for local port 0");
  // This is a lookup table for control(), which picks the entries the gateway declares and puts
  // them in the gateway's order.
  const Arguments values = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", std::string(protocol_text(protocol))},
      {"NewInternalPort", std::to_string(local.port())},
      {"NewInternalClient", local.address().to_string()},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", description},
      {"NewLeaseDuration", std::to_string(lease_duration)},
  };
  auto result = co_await control(gateway, "AddPortMapping", values);
  if (auto* failure = std::get_if<RequestFailure>(&result)) {
    // Failures without a UPnP code, such as a timeout, become 0, which no case uses, and so fall
    // to the default with their own text.
    switch (failure->code.value_or(0)) {
      case 606: throw UpnpError("The client is not authorized to map this port.");
      case 718: throw UpnpError("The requested mapping conflicts with a mapping assigned to another client.");
      case 724: throw UpnpError("The gateway requires that the requested internal and external ports are the same.");
      case 725: throw UpnpError("The gateway only supports permanent leases (ie. a `lease_duration` of 0),");
      case 605: throw UpnpError("The description was too long for the gateway to handle.");
      default: throw UpnpError("Request error. " + failure->text);
    }
  }
}

asio::awaitable<void> delete_port_mapping(const UpnpGateway& gateway, UpnpProtocol protocol,
                                          std::uint16_t external_port) {
  // The external port and the protocol name the mapping to remove; TCP and UDP on the same port
  // are separate mappings.
  const Arguments values = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", std::string(protocol_text(protocol))},
  };
  auto result = co_await control(gateway, "DeletePortMapping", values);
  if (auto* failure = std::get_if<RequestFailure>(&result)) {
    switch (failure->code.value_or(0)) {
      case 606: throw UpnpError("The client is not authorized to remove the port");
      case 714: throw UpnpError("The port was not mapped");
      default: throw UpnpError("Request error. " + failure->text);
    }
  }
}

// Reads one entry strictly: a missing or unreadable output throws, so a caller never receives a
// half-filled mapping.
asio::awaitable<UpnpMapping> get_port_mapping_entry(const UpnpGateway& gateway, std::size_t index) {
  const Arguments values = {{"NewPortMappingIndex", std::to_string(index)}};
  auto result = co_await control(gateway, "GetGenericPortMappingEntry", values);
  // The text goes out without a prefix, unlike in the other operations.
  if (auto* failure = std::get_if<RequestFailure>(&result)) throw UpnpError(failure->text);
  const auto& reply = std::get<SoapReply>(result);
  UpnpMapping mapping;
  // The remote host and the description may be empty, but their elements must be there.
  mapping.remote_host = required_output(reply, "NewRemoteHost");
  const auto& external = required_output(reply, "NewExternalPort");
  const auto external_port = read_number<std::uint16_t>(external);
  if (!external_port) invalid_output("NewExternalPort", external);
  mapping.external_port = *external_port;
  const auto& protocol = required_output(reply, "NewProtocol");
  if (trimmed(protocol) == "TCP") {
    mapping.protocol = UpnpProtocol::Tcp;
  } else if (trimmed(protocol) == "UDP") {
    mapping.protocol = UpnpProtocol::Udp;
  } else {
    invalid_output("NewProtocol", protocol);
  }
  const auto& internal = required_output(reply, "NewInternalPort");
  const auto internal_port = read_number<std::uint16_t>(internal);
  if (!internal_port) invalid_output("NewInternalPort", internal);
  mapping.internal_port = *internal_port;
  mapping.internal_client = std::string(trimmed(required_output(reply, "NewInternalClient")));
  if (mapping.internal_client.empty()) invalid_output("NewInternalClient", "");
  const auto& enabled = required_output(reply, "NewEnabled");
  // Just "1" and "0" are accepted; a gateway that writes "true" fails the entry.
  if (trimmed(enabled) == "1") {
    mapping.enabled = true;
  } else if (trimmed(enabled) == "0") {
    mapping.enabled = false;
  } else {
    invalid_output("NewEnabled", enabled);
  }
  mapping.description = required_output(reply, "NewPortMappingDescription");
  const auto& lease = required_output(reply, "NewLeaseDuration");
  const auto lease_duration = read_number<std::uint32_t>(lease);
  if (!lease_duration) invalid_output("NewLeaseDuration", lease);
  mapping.lease_duration = *lease_duration;
  co_return mapping;
}

asio::awaitable<std::vector<UpnpMapping>> list_port_mappings(const UpnpGateway& gateway) {
  std::vector<UpnpMapping> mappings;
  // The list's size is also the next index to ask for. With three mappings, indices 0 to 2
  // succeed, index 3 fails, and three entries are returned. The cap stops a gateway that goes on
  // answering for any index.
  while (mappings.size() < UPNP_LISTING_CAP) {
    // Any failure ends the listing; past the last entry the gateway answers 713.
    std::optional<UpnpMapping> entry;
    // Only UpnpError ends the listing quietly; another exception reaches the caller and the
    // entries read so far are lost.
    try {
      entry = co_await get_port_mapping_entry(gateway, mappings.size());
    } catch (const UpnpError&) {
    }
    if (!entry) break;
    mappings.push_back(std::move(*entry));
  }
  co_return mappings;
}

}  // namespace quillmarsh::services::network

#pragma GCC diagnostic pop
