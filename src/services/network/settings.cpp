/*
 * Turns the stored settings and the interface list into what the network pages show.
 * collect_local_ips obtains and frees the system's list, while local_ips_from filters a list it
 * merely borrows. The resulting texts can go on to first_overlay_address or host_url.
 */
#include "services/network/settings.h"

#include "config/settings_store.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace quillmarsh::services::network {

nlohmann::json load_network_settings(const config::SettingsStore& settings) {
  // The store merges the stored section over the defaults member by member;
  // the network members are scalars, so that is the shallow copy wanted.
  auto section = settings.section("network");
  // A stored section of another type, such as null or an array, gives way to the complete
  // defaults.
  if (!section.is_object()) return config::default_settings_document().at("network");
  return section;
}

std::vector<std::string> local_ips_from(const std::optional<std::string>& outbound, const ifaddrs* interfaces) {
  std::vector<std::string> addresses;
  if (outbound) addresses.push_back(*outbound);
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const std::uint32_t host_order = ntohl(ipv4->sin_addr.s_addr);
    if ((host_order >> 24) == 127 || host_order == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
    std::string address(text);
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  return addresses;
}

std::vector<std::string> collect_local_ips(const std::optional<std::string>& outbound) {
  ifaddrs* interfaces = nullptr;
  // On failure there is no list to free.
  if (::getifaddrs(&interfaces) != 0) return outbound ? std::vector<std::string>{*outbound} : std::vector<std::string>{};
  auto addresses = local_ips_from(outbound, interfaces);
  ::freeifaddrs(interfaces);
  return addresses;
}

std::optional<std::string> first_overlay_address(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
    // 100.64.0.0/10: the second octet's two high bits are 01.
    const std::uint32_t host_order = ntohl(parsed.s_addr);
    if ((host_order >> 24) == 100 && ((host_order >> 16) & 0xC0U) == 0x40U) return address;
  }
  return std::nullopt;
}

std::string host_url(std::string_view address, std::uint64_t port) {
  return "http://" + std::string(address) + ":" + std::to_string(port);
}

}  // namespace quillmarsh::services::network
