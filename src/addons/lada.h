// The LADA add-on as the platform sees it: its records, the accelerator
// detection, the deployment checks and the runtime probe; the installation
// is not part of this program yet.
#pragma once

#include "addons/lada/accelerators.h"
#include "addons/lada/deployment.h"
#include "addons/lada/probe.h"
#include "addons/lada/records.h"
#include "addons/lada/release.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::addons::lada_install {

// Brings an interrupted LADA activation under <data>/addons back to a
// consistent state; the error text, or nothing.
std::optional<std::string> recover_interrupted_deployment(const std::filesystem::path& addons_dir);

}  // namespace quillmarsh::addons::lada_install
