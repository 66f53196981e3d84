// What the port-mapping client reads from and writes to a UPnP gateway:
// SSDP answers, the device and service descriptions, SOAP envelopes and
// their answers. Pure text work, no sockets, so each reader is tested alone.
//
// Gateway documents come from whatever answered on the local network, so
// they are read with libxml2's network access, DTD loading and entity
// substitution off, and only up to UPNP_DOCUMENT_LIMIT bytes: an entity
// reference stays unexpanded and adds nothing to any value.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::services::network {

inline constexpr std::size_t UPNP_DOCUMENT_LIMIT = 64 * 1024;

// The SOAP service type every control request names, whatever the
// connection service found was (the older routers know only this one).
inline constexpr std::string_view UPNP_CONTROL_SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The services that can map ports, in the order they are looked for.
inline constexpr std::string_view UPNP_CONNECTION_SERVICES[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// One action of a service description: its name and its arguments' names in
// the declared order.
struct UpnpAction {
  std::string name;
  std::vector<std::string> arguments;
};

// The value of the LOCATION field of an SSDP answer (field name matched
// without regard to case, the value trimmed); nothing without one.
std::optional<std::string> ssdp_location(std::string_view datagram);

// Where a gateway's HTTP server is and a path on it.
struct GatewayOrigin {
  boost::asio::ip::address address;
  std::uint16_t port = 80;
  std::string path;  // the request target: the path with its query, "/" at least
};

// The LOCATION of an answer that came from `sender`, when it may be
// followed: an http:// URL whose host is an address literal equal to the
// sender's, neither loopback nor unspecified (a name, another address or
// another scheme: nothing). Any other answer could steer this computer's
// requests to any host, this one included.
std::optional<GatewayOrigin> usable_location(std::string_view location, const boost::asio::ip::address& sender);

// `url` of a description (a control or SCPD URL) resolved against the
// document's own URL `base`: the request target on the same address and
// port, or nothing when it names another host, port or scheme.
std::optional<std::string> resolve_on_origin(std::string_view url, const GatewayOrigin& base);

// The first port-mapping service of a device description, in document order.
struct DescribedService {
  std::string service_type;
  std::string control_url;  // as the description gives it, trimmed
  std::string scpd_url;
  std::string url_base;     // the document's URLBase, empty without one
};
std::optional<DescribedService> read_device_description(std::string_view document);

// The action list of a service description; nothing when it does not read.
std::optional<std::vector<UpnpAction>> read_service_description(std::string_view document);

// What a control request's answer said.
struct SoapReply {
  bool parsed = false;
  // The UPnPError of a SOAP fault: errorCode (when it reads as a number) and errorDescription.
  std::optional<int> fault_code;
  std::string fault_description;
  bool fault = false;
  // The answer element's children (local names and texts), in order.
  std::vector<std::pair<std::string, std::string>> outputs;
  const std::string* output(std::string_view name) const;
};
SoapReply read_soap_reply(std::string_view document);

// The SOAP envelope of `action` with `arguments` in the order given, the
// values XML-escaped.
std::string soap_envelope(std::string_view action, const std::vector<std::pair<std::string, std::string>>& arguments);

// `text` with &, <, >, " and ' written as references.
std::string xml_escape(std::string_view text);

}  // namespace quillmarsh::services::network
