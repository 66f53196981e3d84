// What the add-on platform needs of the LADA add-on. LADA itself (its
// deployment, installer and runtime probe) is not part of this program yet:
// no deployment is ever found, so it never counts as installed.
#pragma once

#include "addons/status.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::addons::lada {

inline constexpr std::string_view INSTALL_HINT = "Install the LADA add-on to enable video restoration";

// The deployment record of <data>/addons/lada: nothing when it reads, else
// why not.
std::optional<std::string> read_deployment(const std::filesystem::path& addon_dir);

// The backend chosen in the settings section `lada`, key `backend`: "cuda",
// "xpu", anything else auto.
LadaBackend configured_backend(const config::SettingsStore& settings);

// not_installed, with the install hint, the configured backend, nothing else.
LadaReadiness not_installed_readiness(const config::SettingsStore& settings);

}  // namespace quillmarsh::addons::lada

namespace quillmarsh::addons::lada_install {

// Brings an interrupted LADA activation under <data>/addons back to a
// consistent state; the error text, or nothing.
std::optional<std::string> recover_interrupted_deployment(const std::filesystem::path& addons_dir);

}  // namespace quillmarsh::addons::lada_install
