// A Python add-on's environment and packages: the environment made from a
// base interpreter, its requirements installed with pip from the package
// index pip is configured for, and the Auto Tagger's inference runtime
// (the CUDA build of ONNX Runtime when it proves to work here, else the CPU
// build), recorded in <addon>/dependency-deployment.json.
//
// Every child (pip, venv, the probe) runs through the install gate, in the
// add-on's folder (the parent of its `venv`), with /dev/null as input and
// no time limit. Everything here blocks; callers run it on the blocking pool.
// Log lines: "[Addon] ...", target quillmarsh_lib::addons::sidecar.
#pragma once

#include "addons/install_gate.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::addons::sidecar {

inline constexpr std::string_view RUNTIME_REVISION = "2026-07-21-cudnn-9.24.0.43";
inline constexpr std::string_view GPU_RUNTIME_REQUIREMENT = "onnxruntime-gpu[cuda,cudnn]==1.23.2";
inline constexpr std::string_view CUDNN_REQUIREMENT = "nvidia-cudnn-cu12==9.24.0.43";
inline constexpr std::string_view CPU_RUNTIME_REQUIREMENT = "onnxruntime==1.23.2";
inline constexpr std::string_view DEPLOYMENT_FILE = "dependency-deployment.json";

// An error text, or nothing on success.
using Failure = std::optional<std::string>;

// `<interpreter> -m venv <venv>`. On failure a folder this call made is
// removed again; one that stood before (an environment being completed in
// place) is left as it is.
Failure create_venv(const std::string& interpreter, const std::filesystem::path& venv, InstallGate& gate);

Failure pip_install_requirements(const std::filesystem::path& venv, const std::vector<std::string>& requirements,
                                 InstallGate& gate);
Failure pip_uninstall_packages(const std::filesystem::path& venv, const std::vector<std::string>& packages,
                               InstallGate& gate);
// The ordinary install; a list holding the GPU runtime takes the CUDA-first
// path, whose fallbacks always end in an error text.
Failure install_python_requirements(std::string_view addon_id, const std::vector<std::string>& requirements,
                                    const std::filesystem::path& venv, InstallGate& gate);
// addon_requirements of the catalogue list, installed with install_python_requirements.
Failure install_addon_requirements(std::string_view addon_id, std::span<const std::string_view> catalogue_list,
                                   const std::filesystem::path& venv, InstallGate& gate);

std::vector<std::string> cpu_runtime_requirements(const std::vector<std::string>& requirements);
// "<revision>:linux:<entries joined with |>".
std::string desired_revision(const std::vector<std::string>& requirements);

struct ProbeOutcome {
  std::optional<nlohmann::json> report;
  Failure error;
};
// Runs the fixed probe script in the environment; `package` is
// "onnxruntime" or "onnxruntime-gpu".
ProbeOutcome probe_onnx_runtime(const std::filesystem::path& venv, std::string_view package, InstallGate& gate);
bool probe_matches_runtime(std::string_view runtime, const nlohmann::json& report);
// The checks a probe's report must pass for `package`, in order: the first
// failure's text, or nothing.
Failure validate_probe_report(const nlohmann::json& report, std::string_view package);

struct AddonDependencyDeployment {
  std::string desired_revision;
  std::string installed_revision;
  std::string runtime;  // "cuda" or "cpu" (anything, as read)
  nlohmann::json probe;
  std::optional<std::string> warning;
};
// The record's exact text: keys in order, two-space indentation, no final line feed.
std::string deployment_text(const AddonDependencyDeployment& record);
// A record's whole text as a record: nothing for anything but one JSON
// object (white space around it) with every key once and of its type.
std::optional<AddonDependencyDeployment> parse_dependency_deployment(std::string_view text);
// The whole file as a record; anything unreadable or malformed: nothing.
std::optional<AddonDependencyDeployment> read_dependency_deployment(const std::filesystem::path& addon_dir);

bool deployment_needs_reconcile(const std::filesystem::path& addon_dir, std::string_view desired,
                                std::string_view cpu_desired);
ProbeOutcome verify_deployed_runtime(const std::filesystem::path& addon_dir, const std::filesystem::path& venv,
                                     InstallGate& gate);

struct ReconcileOutcome {
  std::optional<AddonDependencyDeployment> record;
  Failure error;
};
ReconcileOutcome reconcile_dependency_deployment(const std::filesystem::path& addon_dir,
                                                 const std::filesystem::path& venv,
                                                 const std::vector<std::string>& requirements, bool force,
                                                 InstallGate& gate);
// The start's check: reconcile when stale, else verify (and reconcile with
// force when the verification fails).
Failure ensure_tagger_deployment(const std::vector<std::string>& requirements, const std::filesystem::path& addon_dir,
                                 const std::filesystem::path& venv, InstallGate& gate);

// A text quoted and escaped the way the logs and error texts render it:
// "said \"no\"\n", control characters as \u{1b}.
std::string debug_string(std::string_view text);

}  // namespace quillmarsh::addons::sidecar
