/*
 * Turns the in-memory state of an add-on into the JSON that the listings show. The add-on record
 * is the outermost layer: it calls the status converter and, for the LADA add-on's optional parts,
 * the readiness and progress converters, which in turn take their texts from the enum tables.
 * Nothing here keeps state or changes its input, so the functions can be called in any order.
 * Unset optionals come out in two ways, as a null value or as a missing key, and a reader has to
 * tell these apart.
 */
#include "addons/status.h"

namespace quillmarsh::addons::manager {

// The result has two shapes: a plain string for the ordinary kinds and a one-key object for an
// error, so a reader must test the type first. A failed start with message "no port" gives
// {"error": "no port"}. The message is dropped for the other kinds.
nlohmann::json status_to_json(const AddonStatus& status) {
  using Kind = AddonStatus::Kind;
  switch (status.kind) {
    case Kind::NotInstalled: return "not_installed";
    case Kind::Installed: return "installed";
    case Kind::Starting: return "starting";
    case Kind::Stopping: return "stopping";
    case Kind::Repairing: return "repairing";
    case Kind::Running: return "running";
    case Kind::Stopped: return "stopped";
    case Kind::Error: return nlohmann::json{{"error", status.message}};
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new kind lacks its case.
  return "not_installed";
}

nlohmann::json addon_info_to_json(const AddonInfo& info) {
  // Both arms of the port's conditional are wrapped in json because they need a common type. Port
  // 8080 gives the number 8080, no port gives null.
  nlohmann::json json{
      {"id", info.id},
      {"name", info.name},
      {"description", info.description},
      {"runtime", runtime_text(info.runtime)},
      {"installation", installation_text(info.installation)},
      {"port", info.port ? nlohmann::json(*info.port) : nlohmann::json(nullptr)},
      {"requires_start", info.requires_start},
      {"status", status_to_json(info.status)},
      {"installed", info.installed},
  };
  // From here on an unset optional leaves its key out altogether, unlike the port above.
  if (info.readiness) json["readiness"] = lada::readiness_to_json(*info.readiness);
  if (info.installation_progress) json["installation_progress"] = lada::install_progress_to_json(*info.installation_progress);
  if (info.license) json["license"] = *info.license;
  if (info.source_url) json["source_url"] = *info.source_url;
  return json;
}

}  // namespace quillmarsh::addons::manager

namespace quillmarsh::addons::lada {

// These texts go into the JSON as the status value, so changing one changes what readers of the
// JSON have to match. The views point at string literals and stay valid for the whole run.
std::string_view readiness_status_text(LadaReadinessStatus status) {
  switch (status) {
    case LadaReadinessStatus::UnsupportedPlatform: return "unsupported_platform";
    case LadaReadinessStatus::NotInstalled: return "not_installed";
    case LadaReadinessStatus::AcceleratorUnavailable: return "accelerator_unavailable";
    case LadaReadinessStatus::IncompatibleDriver: return "incompatible_driver";
    case LadaReadinessStatus::Downloading: return "downloading";
    case LadaReadinessStatus::Installing: return "installing";
    case LadaReadinessStatus::Probing: return "probing";
    case LadaReadinessStatus::RepairRequired: return "repair_required";
    case LadaReadinessStatus::UpdateAvailable: return "update_available";
    case LadaReadinessStatus::Ready: return "ready";
    case LadaReadinessStatus::RuntimeFailure: return "runtime_failure";
  }
  return "not_installed";
}

// Kept apart from the JSON texts, so a new enumerator needs a case in both switches; otherwise it
// falls through to the not-installed name here.
std::string_view readiness_status_name(LadaReadinessStatus status) {
  switch (status) {
    case LadaReadinessStatus::UnsupportedPlatform: return "UnsupportedPlatform";
    case LadaReadinessStatus::NotInstalled: return "NotInstalled";
    case LadaReadinessStatus::AcceleratorUnavailable: return "AcceleratorUnavailable";
    case LadaReadinessStatus::IncompatibleDriver: return "IncompatibleDriver";
    case LadaReadinessStatus::Downloading: return "Downloading";
    case LadaReadinessStatus::Installing: return "Installing";
    case LadaReadinessStatus::Probing: return "Probing";
    case LadaReadinessStatus::RepairRequired: return "RepairRequired";
    case LadaReadinessStatus::UpdateAvailable: return "UpdateAvailable";
    case LadaReadinessStatus::Ready: return "Ready";
    case LadaReadinessStatus::RuntimeFailure: return "RuntimeFailure";
  }
  return "NotInstalled";
}

std::string_view backend_text(LadaBackend backend) {
  switch (backend) {
    case LadaBackend::Auto: return "auto";
    case LadaBackend::Cuda: return "cuda";
    case LadaBackend::Xpu: return "xpu";
  }
  return "auto";
}

// A value outside the enumerators reads as the first stage, which is also the default of a fresh
// progress record.
std::string_view install_stage_text(LadaInstallStage stage) {
  switch (stage) {
    case LadaInstallStage::Resolving: return "resolving";
    case LadaInstallStage::Downloading: return "downloading";
    case LadaInstallStage::Installing: return "installing";
    case LadaInstallStage::Validating: return "validating";
    case LadaInstallStage::Probing: return "probing";
    case LadaInstallStage::Activating: return "activating";
  }
  return "resolving";
}

// All five keys are present whatever is set, with null for an unset optional. Evidence that itself
// holds null therefore looks the same as no evidence.
nlohmann::json readiness_to_json(const LadaReadiness& readiness) {
  return nlohmann::json{
      {"status", readiness_status_text(readiness.status)},
      {"reason", readiness.reason ? nlohmann::json(*readiness.reason) : nlohmann::json(nullptr)},
      {"configured_backend", backend_text(readiness.configured_backend)},
      {"active_backend",
       readiness.active_backend ? nlohmann::json(backend_text(*readiness.active_backend)) : nlohmann::json(nullptr)},
      {"probe_evidence", readiness.probe_evidence ? *readiness.probe_evidence : nlohmann::json(nullptr)},
  };
}

// Both byte counts start at 0 in a fresh record, so a reader working out a percentage must allow
// for a total of 0.
nlohmann::json install_progress_to_json(const LadaInstallProgress& progress) {
  return nlohmann::json{
      {"stage", install_stage_text(progress.stage)},
      {"completed_bytes", progress.completed_bytes},
      {"total_bytes", progress.total_bytes},
      {"package", progress.package ? nlohmann::json(*progress.package) : nlohmann::json(nullptr)},
  };
}

}  // namespace quillmarsh::addons::lada
