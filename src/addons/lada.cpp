// The least the platform needs of LADA until LADA itself is built: no
// deployment is ever found, so the add-on is never installed and its
// readiness always says how to get it.
#include "addons/lada.h"

#include "config/settings_store.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::addons::lada {

std::optional<std::string> read_deployment(const std::filesystem::path&) {
  return "No LADA deployment record";
}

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

LadaReadiness not_installed_readiness(const config::SettingsStore& settings) {
  return LadaReadiness{LadaReadinessStatus::NotInstalled, std::string(INSTALL_HINT), configured_backend(settings),
                       std::nullopt, std::nullopt};
}

}  // namespace quillmarsh::addons::lada

namespace quillmarsh::addons::lada_install {

// Nothing is ever staged while LADA cannot be installed.
std::optional<std::string> recover_interrupted_deployment(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quillmarsh::addons::lada_install
