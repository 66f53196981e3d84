// The live state of an add-on as the manager keeps it and the routes show
// it: its status, the LADA readiness and install progress records, and the
// add-on record of the listings, with their JSON forms.
#pragma once

#include "addons/catalog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::addons::manager {

// starting, stopping and repairing are claims: they keep concurrent starts,
// stops and maintenance runs of one add-on apart.
struct AddonStatus {
  enum class Kind { NotInstalled, Installed, Starting, Stopping, Repairing, Running, Stopped, Error };
  Kind kind = Kind::NotInstalled;
  std::string message;  // the error's text; empty for the other kinds

  static AddonStatus of(Kind kind) { return AddonStatus{kind, {}}; }
  static AddonStatus error(std::string message) { return AddonStatus{Kind::Error, std::move(message)}; }
  bool is(Kind other) const { return kind == other; }
  bool operator==(const AddonStatus&) const = default;
};

// "not_installed", ..., "stopped"; an error is {"error": message}.
nlohmann::json status_to_json(const AddonStatus& status);

}  // namespace quillmarsh::addons::manager

namespace quillmarsh::addons::lada {

enum class LadaReadinessStatus {
  UnsupportedPlatform,
  NotInstalled,
  AcceleratorUnavailable,
  IncompatibleDriver,
  Downloading,
  Installing,
  Probing,
  RepairRequired,
  UpdateAvailable,
  Ready,
  RuntimeFailure,
};
enum class LadaBackend { Auto, Cuda, Xpu };

struct LadaReadiness {
  LadaReadinessStatus status = LadaReadinessStatus::NotInstalled;
  std::optional<std::string> reason;
  LadaBackend configured_backend = LadaBackend::Auto;
  std::optional<LadaBackend> active_backend;  // Cuda or Xpu
  std::optional<nlohmann::json> probe_evidence;
};

enum class LadaInstallStage { Resolving, Downloading, Installing, Validating, Probing, Activating };

struct LadaInstallProgress {
  LadaInstallStage stage = LadaInstallStage::Resolving;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> package;
};

// "unsupported_platform", ... (the JSON texts); "UnsupportedPlatform", ...
// (the names the start-up log shows).
std::string_view readiness_status_text(LadaReadinessStatus status);
std::string_view readiness_status_name(LadaReadinessStatus status);
std::string_view backend_text(LadaBackend backend);  // "auto", "cuda", "xpu"
std::string_view install_stage_text(LadaInstallStage stage);

nlohmann::json readiness_to_json(const LadaReadiness& readiness);
nlohmann::json install_progress_to_json(const LadaInstallProgress& progress);

}  // namespace quillmarsh::addons::lada

namespace quillmarsh::addons::manager {

// The record of one add-on in the listings.
struct AddonInfo {
  std::string id;
  std::string name;
  std::string description;
  AddonRuntimeKind runtime = AddonRuntimeKind::Sidecar;
  AddonKind installation = AddonKind::PythonVenv;
  std::optional<std::uint16_t> port;
  bool requires_start = false;
  AddonStatus status;
  bool installed = false;
  std::optional<lada::LadaReadiness> readiness;
  std::optional<lada::LadaInstallProgress> installation_progress;
  std::optional<std::string> license;     // lada only
  std::optional<std::string> source_url;  // lada only
};

// The licence of the LADA add-on's release (its source is the trusted
// release's source tree).
inline constexpr std::string_view LADA_LICENSE = "AGPL-3.0-only";

// Keys as the record describes; `port` always present (null when none),
// `readiness`, `installation_progress`, `license` and `source_url` only
// when set.
nlohmann::json addon_info_to_json(const AddonInfo& info);

}  // namespace quillmarsh::addons::manager
