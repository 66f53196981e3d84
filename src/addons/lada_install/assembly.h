// A deployment's record for a root (the staging folder while installing,
// addons/lada once live) and the check of its installed model files against
// the trusted manifest.
#pragma once

#include "addons/lada/records.h"
#include "addons/lada_install/manifest.h"
#include "addons/lada_install/types.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::addons::lada_install {

inline constexpr std::string_view SIDECAR_RELATIVE_PATH = "runtime/bin/quillmarsh-lada-sidecar";

lada::LadaDeployment build_deployment(const std::filesystem::path& root, const LadaReleaseManifest& manifest,
                                      lada::LadaBackend selected, const std::string& selected_package);

// Each model of <root>/models in manifest order, hashed in one pass; the
// first failure's message.
Done verify_installed_models(const std::filesystem::path& root, const std::vector<LadaModel>& models);

}  // namespace quillmarsh::addons::lada_install
