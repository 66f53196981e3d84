// The network settings as the Settings › Network page reads and changes
// them, the addresses other devices use, and the port test.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::services::network {

// The four values auth_required_level may take, in the order the refusal lists them.
inline constexpr const char* AUTH_REQUIRED_LEVELS[] = {"none", "public", "local_network", "always"};

// A change of the section: an absent (or null) member leaves the stored value alone.
struct NetworkConfigUpdate {
  std::optional<bool> local_network_enabled;
  std::optional<bool> public_network_enabled;
  std::optional<std::uint16_t> local_port;
  std::optional<std::uint16_t> public_port;
  std::optional<std::string> auth_required_level;
  std::optional<bool> upnp_enabled;
  std::optional<bool> allow_settings_local_network;
};

// This computer's outbound address right now (nothing without a route out).
using OutboundLookup = std::function<std::optional<std::string>()>;

// What GET /api/network answers: the section, the outbound address, every
// local address, the local URL (the stored local_port, else `running_port`)
// and the UPnP status the page shows. Blocking (reads interfaces).
nlohmann::json network_overview(const config::SettingsStore& settings, const OutboundLookup& outbound,
                                std::uint16_t running_port);

// Applies `update` to the stored section (defaults filled in) in one write of
// the settings store and answers {restart_required, settings, success}.
// Throws util::DomainError: Invalid for an unknown auth_required_level
// (nothing written), Internal "Settings file is not a JSON object" for a
// file that does not read as one (nothing written), Internal "IO error: ..."
// when the file cannot be read or written.
nlohmann::json update_network_settings(config::SettingsStore& settings, const NetworkConfigUpdate& update);

// What GET /api/network/addresses answers: the URLs of this server on the
// local network (only while local networking is on) and on an overlay
// network, with the library's id and the running port. Blocking.
nlohmann::json network_addresses(const config::SettingsStore& settings, const OutboundLookup& outbound,
                                 const std::string& server_id, std::uint16_t running_port);

// Whether this process could listen on TCP `port` of 0.0.0.0 right now
// (address reuse on, so a port in TIME_WAIT counts as free): {available,
// error, port}, error being the system's "<text> (os error <n>)". Blocking.
nlohmann::json test_port(std::uint16_t port);

// "<description> (os error <number>)" for a system error number.
std::string os_error_text(int error_number);

}  // namespace quillmarsh::services::network
