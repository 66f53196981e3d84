// One bounded run of a LADA deployment's runtime as a probe, and the
// verdict on its report. The runtime runs only after the deployment's files,
// the chosen backend and the trusted release's pins have been checked and
// "probing" has been stored; the verdict is stored as readiness.json.
#pragma once

#include "addons/lada/records.h"
#include "addons/lada/release.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

namespace quillmarsh::addons::lada {

inline constexpr std::string_view PROBING_REASON = "Verifying the selected accelerator with the LADA models";

struct ProbeOptions {
  // The deadline of the runtime's run (300 s from every caller; tests less).
  std::chrono::milliseconds bound = std::chrono::seconds(300);
  std::filesystem::path deployment_dir;
  LadaDeployment deployment;
  LadaBackend configured = LadaBackend::Auto;
  LadaTrustedRelease release;
  // Where the accelerator re-diagnosis reads sysfs, procfs and /dev.
  std::filesystem::path accelerator_root = "/";
  // Read on a 500 ms tick while the runtime runs: once set, the run is
  // abandoned (its process group killed at once) and nothing more is
  // written; the result is then `abandoned`.
  std::shared_ptr<const std::atomic<bool>> abandon;
};

struct ProbeResult {
  LadaReadiness readiness;
  bool abandoned = false;  // readiness.json was left at "probing"
};

// Runs on the caller's executor; file checks and writes go to `pool`.
boost::asio::awaitable<ProbeResult> run_runtime_probe(ProbeOptions options, boost::asio::thread_pool& pool);

}  // namespace quillmarsh::addons::lada
