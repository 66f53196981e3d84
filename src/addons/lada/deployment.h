// What a LADA deployment's verification rests on, without running anything:
// the user's backend preference, deployment.json, the checks that the
// deployment belongs to the trusted release and that its runtime and probe
// configuration are regular files inside it, the readiness a new session
// starts from, and storing a verdict as readiness.json.
#pragma once

#include "addons/lada/records.h"
#include "addons/lada/release.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::config {
class SettingsStore;
}

namespace quillmarsh::addons::lada {

inline constexpr std::string_view INSTALL_HINT = "Install the LADA add-on to enable video restoration";

// The settings section `lada`, key `backend`: exactly "cuda" or "xpu",
// anything else (also "CUDA") auto. Read afresh on every call.
LadaBackend configured_backend(const config::SettingsStore& settings);

// not_installed with the install hint and the configured backend.
LadaReadiness not_installed_readiness(const config::SettingsStore& settings);
LadaReadiness not_installed_readiness(LadaBackend configured);

// <lada_dir>/deployment.json: "Failed to read LADA deployment: …" or
// "Failed to parse LADA deployment: …". Blocking.
Read<LadaDeployment> read_deployment(const std::filesystem::path& lada_dir);

struct DeploymentRefusal {
  LadaReadinessStatus status = LadaReadinessStatus::RepairRequired;
  std::string reason;
  bool operator==(const DeploymentRefusal&) const = default;
};

// Version, protocol, the two revisions against `release` (an empty pin
// matches nothing), the selected package, the artifact digests; the first
// failing test decides.
std::optional<DeploymentRefusal> check_deployment_pins(const LadaDeployment& deployment,
                                                      const LadaTrustedRelease& release);

// The executable and the probe configuration resolve inside the resolved
// deployment directory, are regular files, and the executable has an
// execute bit; the first failure's reason. Blocking.
std::optional<std::string> check_deployment_files(const std::filesystem::path& deployment_dir,
                                                  const LadaDeployment& deployment);

// The readiness from what is on disk alone (never writes). Blocking.
LadaReadiness load_readiness(const std::filesystem::path& lada_dir, LadaBackend configured,
                             const LadaTrustedRelease& release);

// write_readiness on `pool`, awaited; its error text, or nothing.
boost::asio::awaitable<std::optional<std::string>> persist_readiness(boost::asio::thread_pool& pool,
                                                                     std::filesystem::path deployment_dir,
                                                                     LadaReadiness readiness);

}  // namespace quillmarsh::addons::lada
