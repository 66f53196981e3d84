#include "addons/lada.h"

namespace quillmarsh::addons::lada_install {

// Nothing is ever staged while LADA cannot be installed.
std::optional<std::string> recover_interrupted_deployment(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quillmarsh::addons::lada_install
