// Placeholder until the manager lands.
#include "addons/manager.h"

namespace quillmarsh::addons::manager {

struct AddonManager::Impl {
  ManagerOptions options;
};

AddonManager::AddonManager(ManagerOptions options) : impl_(std::make_shared<Impl>(Impl{std::move(options)})) {}
AddonManager::~AddonManager() = default;
const std::filesystem::path& AddonManager::data_dir() const { return impl_->options.data_dir; }
boost::asio::awaitable<Outcome> AddonManager::start_addon(std::string) { co_return Outcome::fail("not implemented"); }
boost::asio::awaitable<Outcome> AddonManager::stop_addon(std::string, bool) { co_return Outcome::fail("not implemented"); }
boost::asio::awaitable<void> AddonManager::stop_all() { co_return; }
boost::asio::awaitable<void> AddonManager::resume_enabled_addons() { co_return; }
void AddonManager::refresh_status(std::string_view) {}
AddonStatus AddonManager::status(std::string_view) { return {}; }
void AddonManager::set_status(std::string_view, AddonStatus) {}
bool AddonManager::is_installed(const AddonDefinition&) const { return false; }
std::optional<AddonInfo> AddonManager::addon_info(std::string_view) { return std::nullopt; }
RepairClaim AddonManager::mark_repairing(std::string_view) { return {"not implemented", false}; }
Outcome AddonManager::uninstall_addon(std::string_view) { return Outcome::fail("not implemented"); }
boost::asio::awaitable<lada::LadaReadiness> AddonManager::verify_lada(std::chrono::seconds) { co_return lada::LadaReadiness{}; }
boost::asio::awaitable<Outcome> AddonManager::install_lada(bool) {
  co_return Outcome::fail("LADA installation is not available yet");
}
bool AddonManager::lada_install_in_progress() { return false; }
void AddonManager::request_lada_install_cancel() {}
boost::asio::awaitable<std::shared_ptr<void>> AddonManager::lock_lada_operations() { co_return nullptr; }
std::optional<SidecarEndpoint> AddonManager::running_endpoint(std::string_view) { return std::nullopt; }

std::optional<std::string> running_addon_base_url(AddonManager& manager, std::string_view id) {
  auto endpoint = manager.running_endpoint(id);
  if (!endpoint) return std::nullopt;
  return endpoint->base_url;
}
std::optional<SidecarEndpoint> running_sidecar_endpoint(AddonManager& manager, std::string_view id) {
  return manager.running_endpoint(id);
}

}  // namespace quillmarsh::addons::manager
