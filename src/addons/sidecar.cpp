#include "addons/sidecar.h"

namespace quillmarsh::addons::sidecar {

namespace {
const std::string NOT_YET = "not available yet";
}

Failure create_venv(const std::string&, const std::filesystem::path&, InstallGate&) { return NOT_YET; }
Failure pip_install_requirements(const std::filesystem::path&, const std::vector<std::string>&, InstallGate&) {
  return NOT_YET;
}
Failure pip_uninstall_packages(const std::filesystem::path&, const std::vector<std::string>&, InstallGate&) {
  return NOT_YET;
}
Failure install_python_requirements(std::string_view, const std::vector<std::string>&, const std::filesystem::path&,
                                    InstallGate&) {
  return NOT_YET;
}
Failure install_addon_requirements(std::string_view, std::span<const std::string_view>,
                                   const std::filesystem::path&, InstallGate&) {
  return NOT_YET;
}
std::vector<std::string> cpu_runtime_requirements(const std::vector<std::string>& requirements) {
  return requirements;
}
std::string desired_revision(const std::vector<std::string>&) { return {}; }
ProbeOutcome probe_onnx_runtime(const std::filesystem::path&, std::string_view, InstallGate&) {
  return {std::nullopt, NOT_YET};
}
bool probe_matches_runtime(std::string_view, const nlohmann::json&) { return false; }
std::string deployment_text(const AddonDependencyDeployment&) { return {}; }
std::optional<AddonDependencyDeployment> read_dependency_deployment(const std::filesystem::path&) {
  return std::nullopt;
}
bool deployment_needs_reconcile(const std::filesystem::path&, std::string_view, std::string_view) { return true; }
ProbeOutcome verify_deployed_runtime(const std::filesystem::path&, const std::filesystem::path&, InstallGate&) {
  return {std::nullopt, NOT_YET};
}
ReconcileOutcome reconcile_dependency_deployment(const std::filesystem::path&, const std::filesystem::path&,
                                                 const std::vector<std::string>&, bool, InstallGate&) {
  return {std::nullopt, NOT_YET};
}
Failure ensure_tagger_deployment(const std::vector<std::string>&, const std::filesystem::path&,
                                 const std::filesystem::path&, InstallGate&) {
  return NOT_YET;
}

}  // namespace quillmarsh::addons::sidecar
