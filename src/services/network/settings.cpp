#include "services/network/settings.h"

#include <stdexcept>

namespace quillmarsh::services::network {

nlohmann::json load_network_settings(const config::SettingsStore&) {
  throw std::logic_error("load_network_settings: not built");
}
std::vector<std::string> collect_local_ips(const std::optional<std::string>&) {
  throw std::logic_error("collect_local_ips: not built");
}
std::optional<std::string> first_overlay_address(const std::vector<std::string>&) {
  throw std::logic_error("first_overlay_address: not built");
}
std::string host_url(std::string_view, std::uint64_t) { throw std::logic_error("host_url: not built"); }

}  // namespace quillmarsh::services::network
