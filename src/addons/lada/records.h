// The LADA add-on's files and the runtime's probe report: deployment.json
// (what was installed), readiness.json (the last verdict), the backend
// compatibility records they carry and the report the runtime prints. Every
// reader is strict: unknown keys are dropped, a key given twice, a missing
// required key, a value of the wrong type or out of range and an unknown
// enumeration value are each an error that names what is wrong. Files are
// pretty JSON (two spaces, ": ", no final newline).
#pragma once

#include "addons/status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmarsh::addons::lada {

// A value, or the one error text that says why there is none.
template <class T>
using Read = std::variant<T, std::string>;

struct CudaCompatibility {
  std::string package;
  std::string variant;  // "cu128": named in driver messages
  std::uint32_t minimum_driver_major = 0;
  bool operator==(const CudaCompatibility&) const = default;
};

struct XpuCompatibility {
  std::string package;
  std::vector<std::string> kernel_drivers;  // "i915", "xe"
  bool requires_render_node = false;        // carried, never consulted
  bool operator==(const XpuCompatibility&) const = default;
};

struct LadaBackendCompatibility {
  CudaCompatibility cuda;
  XpuCompatibility xpu;
  bool operator==(const LadaBackendCompatibility&) const = default;
};

// deployment.json. `selected_backend` is Cuda or Xpu, never Auto.
struct LadaDeployment {
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  std::string model_revision;
  LadaBackendCompatibility backend_compatibility;
  LadaBackend selected_backend = LadaBackend::Cuda;
  std::string selected_package;
  std::map<std::string, std::string> artifact_sha256;  // sorted by key
  std::filesystem::path executable;
  std::filesystem::path probe_config;
  bool operator==(const LadaDeployment&) const = default;
};

// What the runtime prints when run as a probe. Absent `issues` and evidence
// objects read empty; absent optional texts and backend read as nothing.
struct SidecarProbeReport {
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  bool revision_compatible = false;
  std::string model_revision;
  bool model_revision_compatible = false;
  bool weights_ready = false;
  std::string requested_backend;
  std::optional<LadaBackend> active_backend;  // Cuda or Xpu
  bool ready = false;
  std::optional<std::string> reason;
  std::vector<std::string> issues;
  nlohmann::json backend_evidence = nlohmann::json::object();
  nlohmann::json model_evidence = nlohmann::json::object();
  std::optional<std::string> model_error;
  std::optional<std::string> backend_error;
};

// The readers take the whole text of one document. A text that is not one
// JSON value (or has anything but white space after it) is an error too.
Read<LadaDeployment> parse_deployment(std::string_view text);
Read<LadaReadiness> parse_readiness(std::string_view text);
Read<SidecarProbeReport> parse_probe_report(std::string_view text);
// The compatibility records alone (the release manifest carries them too).
Read<LadaBackendCompatibility> parse_backend_compatibility(const nlohmann::json& value);

// The file forms: fields in their record order, artifact_sha256 and
// free-form objects (probe_evidence) sorted by key.
std::string serialise_deployment(const LadaDeployment& deployment);
std::string serialise_readiness(const LadaReadiness& readiness);
nlohmann::ordered_json backend_compatibility_to_json(const LadaBackendCompatibility& compatibility);

// Writes the record to <state_dir>/deployment.json (made with its parents
// if missing), created, written whole, synced, then the folder synced; the
// error text, or nothing. Blocking.
std::optional<std::string> write_deployment(const std::filesystem::path& state_dir, const LadaDeployment& deployment);

// Replaces <state_dir>/readiness.json atomically through
// ".readiness.json.<uuid>.tmp" (the folder and its parents made first);
// "Failed to create LADA state directory: …", "Failed to serialize LADA
// readiness: …", "Failed to create LADA readiness state: …", "Failed to
// write LADA readiness: …", "Failed to sync LADA readiness: …", "Failed to
// commit LADA readiness: …", "Failed to sync LADA state directory: …"; the
// temporary file never outlives a failure. Blocking.
std::optional<std::string> write_readiness(const std::filesystem::path& state_dir, const LadaReadiness& readiness);

// status, the reason, the preference; no active backend, no evidence.
LadaReadiness readiness_with_status(LadaReadinessStatus status, LadaBackend configured, std::string reason);

// All sixteen members, keys ascending (the stored probe evidence).
nlohmann::json probe_report_to_json(const SidecarProbeReport& report);

// An issue exactly "weights_invalid", "incompatible_protocol" or
// "incompatible_revision".
bool has_repair_issue(const SidecarProbeReport& report);

// "The LADA runtime probe did not prove an active accelerator".
std::string_view unproven_accelerator_reason();

}  // namespace quillmarsh::addons::lada
