// STUB: replaced by the records' implementation.
#include "addons/lada/records.h"

namespace quillmarsh::addons::lada {
Read<LadaDeployment> parse_deployment(std::string_view) { return std::string("not built"); }
Read<LadaReadiness> parse_readiness(std::string_view) { return std::string("not built"); }
Read<SidecarProbeReport> parse_probe_report(std::string_view) { return std::string("not built"); }
Read<LadaBackendCompatibility> parse_backend_compatibility(const nlohmann::json&) { return std::string("not built"); }
std::string serialise_deployment(const LadaDeployment&) { return {}; }
std::string serialise_readiness(const LadaReadiness&) { return {}; }
nlohmann::ordered_json backend_compatibility_to_json(const LadaBackendCompatibility&) { return {}; }
std::optional<std::string> write_deployment(const std::filesystem::path&, const LadaDeployment&) { return "not built"; }
std::optional<std::string> write_readiness(const std::filesystem::path&, const LadaReadiness&) { return "not built"; }
LadaReadiness readiness_with_status(LadaReadinessStatus status, LadaBackend configured, std::string reason) {
  return LadaReadiness{status, std::move(reason), configured, std::nullopt, std::nullopt};
}
nlohmann::json probe_report_to_json(const SidecarProbeReport&) { return nlohmann::json::object(); }
bool has_repair_issue(const SidecarProbeReport&) { return false; }
std::string_view unproven_accelerator_reason() { return "The LADA runtime probe did not prove an active accelerator"; }
}  // namespace quillmarsh::addons::lada
