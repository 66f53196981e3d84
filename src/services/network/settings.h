// The `network` section as the network pages see it, and the addresses by
// which other devices reach this computer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::services::network {

// The stored section over its seven defaults (a shallow copy: a stored
// member replaces its default whole, whatever its type); always an object.
nlohmann::json load_network_settings(const config::SettingsStore& settings);

// This computer's IPv4 addresses in dotted form: `outbound` (the route's
// address towards the internet, when there is one) first, then every
// interface's, without 127.x, 0.0.0.0, IPv6 or repeats. Never fails.
std::vector<std::string> collect_local_ips(const std::optional<std::string>& outbound);

// The same over an interface list as getifaddrs() gives it (null: none).
std::vector<std::string> local_ips_from(const std::optional<std::string>& outbound, const ifaddrs* interfaces);

// The first address of `addresses` in 100.64.0.0/10 (an overlay network).
std::optional<std::string> first_overlay_address(const std::vector<std::string>& addresses);

// "http://{address}:{port}".
std::string host_url(std::string_view address, std::uint64_t port);

}  // namespace quillmarsh::services::network
