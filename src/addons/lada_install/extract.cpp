#include "addons/lada_install/extract.h"

namespace quillmarsh::addons::lada_install {

Done extract_packages(const std::vector<LadaPackageArchive>&, const std::filesystem::path&, const std::atomic<bool>&) {
  return std::string("not built yet");
}

}  // namespace quillmarsh::addons::lada_install
