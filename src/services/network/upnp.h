// The program's own UPnP IGD client for port mapping on the home router:
// the SSDP search over Asio, descriptions and SOAP control through the one
// upstream HTTP client, XML through libxml2 (upnp_xml.h).
//
// Every gateway answer is checked before anything is sent because of it:
// only an SSDP answer whose LOCATION is http:// and names the very address
// the datagram came from (neither loopback nor unspecified) is followed;
// control and service URLs must stay on that address and port; documents are
// read up to 64 KiB; each HTTP exchange has 5 seconds; a listing ends after
// 1024 entries. Nothing is kept between calls.
//
// Failures throw UpnpError with the text a route puts after its own prefix.
#pragma once

#include "services/network/upnp_xml.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::network {

inline constexpr std::size_t UPNP_LISTING_CAP = 1024;

class UpnpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class UpnpProtocol { Tcp, Udp };
std::string_view protocol_text(UpnpProtocol protocol);
// A request's protocol text fully upper-cased (Unicode rules: "ß" becomes
// "SS"), then read as TCP or UDP; nothing for anything else.
std::string upper_cased(std::string_view text);
std::optional<UpnpProtocol> read_protocol(std::string_view upper_cased_text);

// A gateway found by one search, for the request that made it.
struct UpnpGateway {
  boost::asio::ip::address address;
  std::uint16_t port = 80;
  std::string root_url;      // the LOCATION's path (where the device description lies)
  std::string control_url;   // the control URL as the description gives it
  std::string control_path;  // where control requests go on address:port
  std::string service_type;  // the connection service found
  std::vector<UpnpAction> actions;

  // "address:port" ("[address]:port" for IPv6).
  std::string addr() const;
  const UpnpAction* action(std::string_view name) const;
};

struct UpnpMapping {
  std::string remote_host;
  std::uint16_t external_port = 0;
  UpnpProtocol protocol = UpnpProtocol::Tcp;
  std::uint16_t internal_port = 0;
  std::string internal_client;
  bool enabled = false;
  std::string description;
  std::uint32_t lease_duration = 0;
};
// Keys in ascending order.
nlohmann::json mapping_json(const UpnpMapping& mapping);

struct UpnpSearchOptions {
  std::string target = "239.255.255.250:1900";
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::chrono::milliseconds slice = std::chrono::seconds(5);
};

// Every HTTP exchange with a gateway (connect, request, answer) ends after this.
inline constexpr std::chrono::milliseconds UPNP_EXCHANGE_TIMEOUT = std::chrono::seconds(5);

// One M-SEARCH for InternetGatewayDevice:1, then the answers in turn until
// one leads to a usable connection service. "No response within timeout"
// once the time is over; "IO error: ..." when the socket cannot be made or
// the search not sent.
// (Options by reference and without a default: GCC 12 destroys a default
// argument of a coroutine twice.)
boost::asio::awaitable<UpnpGateway> search_gateway(const UpnpSearchOptions& options);

// The gateway's external address as text.
boost::asio::awaitable<std::string> get_external_ip(const UpnpGateway& gateway);

// A mapping of `external_port` to `local`, refused before sending for port 0
// on either side and for a gateway without AddPortMapping.
boost::asio::awaitable<void> add_port_mapping(const UpnpGateway& gateway, UpnpProtocol protocol,
                                              std::uint16_t external_port, const boost::asio::ip::tcp::endpoint& local,
                                              std::uint32_t lease_duration, const std::string& description);

boost::asio::awaitable<void> delete_port_mapping(const UpnpGateway& gateway, UpnpProtocol protocol,
                                                 std::uint16_t external_port);

boost::asio::awaitable<UpnpMapping> get_port_mapping_entry(const UpnpGateway& gateway, std::size_t index);

// The entries from index 0 on, one request after another, until the first
// failure of any kind (713 past the last one) or UPNP_LISTING_CAP entries.
boost::asio::awaitable<std::vector<UpnpMapping>> list_port_mappings(const UpnpGateway& gateway);

}  // namespace quillmarsh::services::network
