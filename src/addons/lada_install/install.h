// One LADA installation from start to end: the guard, the licence, the
// repair of an interrupted switch, the trusted manifest, the backend, the
// size caps, a fresh staging folder, the package pipeline (downloads,
// unpacking, model checks, records, the probe of the staged copy, the
// switch), and the add-on record's progress and outcome.
#pragma once

#include "addons/lada/records.h"
#include "addons/lada/release.h"
#include "addons/lada_install/download.h"
#include "addons/lada_install/types.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace quillmarsh::addons::manager {
class AddonManager;
}

namespace quillmarsh::addons::lada_install {

struct InstallContext {
  DownloadContext download;  // phase 1's inputs
  std::filesystem::path staging_dir;
  std::filesystem::path addons_dir;
  std::filesystem::path live_dir;      // <addons>/lada
  std::filesystem::path rollback_dir;  // <addons>/.lada-backup-<id>
  lada::LadaBackend selected_backend = lada::LadaBackend::Cuda;
  std::string selected_package;
  lada::LadaBackend configured = lada::LadaBackend::Auto;
  std::chrono::milliseconds probe_bound = std::chrono::seconds(300);
  // What the probe of the staged copy checks against and reads.
  lada::LadaTrustedRelease release;
  std::filesystem::path accelerator_root = "/";
};

// Downloads, unpacks, checks, probes and switches; the probe's readiness.
boost::asio::awaitable<Result<lada::LadaReadiness>> install_packages(InstallContext context);

// The progress sink of one installation: each report is one update of the
// LADA record (status repairing, the stage's readiness, the report).
ProgressSink report_install_progress(manager::AddonManager& manager, lada::LadaBackend configured);

// The whole installation (the update runs it too); never twice at once.
boost::asio::awaitable<Result<lada::LadaReadiness>> install_lada(manager::AddonManager& manager,
                                                                  std::chrono::milliseconds probe_bound,
                                                                  bool license_accepted);

}  // namespace quillmarsh::addons::lada_install
