// Placeholder until the manager lands.
#include "addons/lada.h"

namespace quillmarsh::addons::lada {

std::optional<std::string> read_deployment(const std::filesystem::path&) { return "no deployment"; }
LadaBackend configured_backend(const config::SettingsStore&) { return LadaBackend::Auto; }
LadaReadiness not_installed_readiness(const config::SettingsStore& settings) {
  return LadaReadiness{LadaReadinessStatus::NotInstalled, std::string(INSTALL_HINT), configured_backend(settings),
                       std::nullopt, std::nullopt};
}

}  // namespace quillmarsh::addons::lada

namespace quillmarsh::addons::lada_install {

std::optional<std::string> recover_interrupted_deployment(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quillmarsh::addons::lada_install
