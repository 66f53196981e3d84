#include "addons/lada_install/activation.h"

namespace quillmarsh::addons::lada_install {

Done write_synced_file(const std::filesystem::path&, std::string_view, std::string_view) { return std::string("not built yet"); }
nlohmann::json probe_config(const LadaReleaseManifest&, const std::filesystem::path&, lada::LadaBackend) { return {}; }
Done write_deployment_records(const std::filesystem::path&, const LadaReleaseManifest&, const lada::LadaDeployment&,
                              lada::LadaBackend) {
  return std::string("not built yet");
}
Done activate_deployment(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&) {
  return std::string("not built yet");
}
// Until activation exists nothing is ever staged.
Done recover_interrupted_deployment(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quillmarsh::addons::lada_install
