// STUB (except the backend preference, moved here as it was): replaced by the checks' implementation.
#include "addons/lada/deployment.h"

#include "config/settings_store.h"

namespace quillmarsh::addons::lada {

LadaBackend configured_backend(const config::SettingsStore& settings) {
  const nlohmann::json section = settings.section("lada");
  if (!section.is_object()) return LadaBackend::Auto;
  const auto backend = section.find("backend");
  if (backend == section.end() || !backend->is_string()) return LadaBackend::Auto;
  const auto& text = backend->get_ref<const std::string&>();
  if (text == "cuda") return LadaBackend::Cuda;
  if (text == "xpu") return LadaBackend::Xpu;
  return LadaBackend::Auto;
}

LadaReadiness not_installed_readiness(LadaBackend configured) {
  return readiness_with_status(LadaReadinessStatus::NotInstalled, configured, std::string(INSTALL_HINT));
}

LadaReadiness not_installed_readiness(const config::SettingsStore& settings) {
  return not_installed_readiness(configured_backend(settings));
}

Read<LadaDeployment> read_deployment(const std::filesystem::path&) { return std::string("No LADA deployment record"); }
std::optional<DeploymentRefusal> check_deployment_pins(const LadaDeployment&, const LadaTrustedRelease&) {
  return DeploymentRefusal{};
}
std::optional<std::string> check_deployment_files(const std::filesystem::path&, const LadaDeployment&) { return "not built"; }
LadaReadiness load_readiness(const std::filesystem::path&, LadaBackend configured, const LadaTrustedRelease&) {
  return not_installed_readiness(configured);
}
boost::asio::awaitable<std::optional<std::string>> persist_readiness(boost::asio::thread_pool&, std::filesystem::path,
                                                                     LadaReadiness) {
  co_return std::string("not built");
}

}  // namespace quillmarsh::addons::lada
