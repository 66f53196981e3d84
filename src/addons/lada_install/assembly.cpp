#include "addons/lada_install/assembly.h"

namespace quillmarsh::addons::lada_install {

lada::LadaDeployment build_deployment(const std::filesystem::path&, const LadaReleaseManifest&, lada::LadaBackend,
                                      const std::string&) {
  return {};
}
Done verify_installed_models(const std::filesystem::path&, const std::vector<LadaModel>&) {
  return std::string("not built yet");
}

}  // namespace quillmarsh::addons::lada_install
