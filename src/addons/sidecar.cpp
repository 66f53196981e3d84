/*
 * Runs an add-on's Python environment through child processes: creates the venv, installs its
 * packages with pip, probes ONNX Runtime inside it and keeps a JSON record of what was deployed.
 * ensure_tagger_deployment compares that record with the wanted revision, probes the environment
 * again when they agree, and hands over to reconcile_dependency_deployment when something differs.
 * Reconciling installs, probes and only then commits the record, falling back from the CUDA build
 * to the CPU build where CUDA fails. Children run through the InstallGate, and a closed gate ends
 * an operation with SHUTDOWN_TEXT instead of counting as a failed install.
 */
#include "addons/sidecar.h"

#include "addons/files.h"
#include "addons/install_failure.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace quillmarsh::addons::sidecar {

namespace fs = std::filesystem;

namespace {

// Compared as exact text with both the imported module's version and the installed distribution's
// version, so an environment that ends up with any other version fails validation.
constexpr std::string_view EXPECTED_RUNTIME_VERSION = "1.23.2";
constexpr std::string_view EXPECTED_CUDNN_VERSION = "9.24.0.43";
// The middle field of a revision string. Changing it makes existing records differ from the
// desired revision, so they are reconciled again.
constexpr std::string_view REVISION_OS = "linux";
constexpr std::string_view CUDA_PROVIDER = "CUDAExecutionProvider";
// The only signal by which reconcile_dependency_deployment tells "CUDA failed but the CPU build is
// back" from a plain failure. Both such messages of install_python_requirements must contain this
// exact text; rewording one alone would turn a working fallback into an error.
constexpr std::string_view RESTORED_MARK = "restored the CPU inference runtime";
constexpr std::string_view CPU_PACKAGE = "onnxruntime";
constexpr std::string_view GPU_PACKAGE = "onnxruntime-gpu";
constexpr std::string_view CUDNN_PACKAGE = "nvidia-cudnn-cu12";
// Each of these names must also appear in the loop of PROBE_SCRIPT. A package the script doesn't
// ask about is absent from the report, and the GPU validation would call it missing.
constexpr std::array<std::string_view, 3> NVIDIA_PACKAGES = {"nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12",
                                                             "nvidia-cudnn-cu12"};
// A record is a handful of levels deep; anything far deeper is not one.
constexpr std::size_t RECORD_MAX_DEPTH = 64;

// Runs in the environment's own interpreter with nothing else to read: what
// it prints is the whole report.
constexpr std::string_view PROBE_SCRIPT = R"(import importlib.metadata
import json
import onnxruntime

packages = {}
for name in ("onnxruntime", "onnxruntime-gpu", "nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"):
    try:
        packages[name] = importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        pass

preload = {"attempted": False, "succeeded": None, "error": None}
if hasattr(onnxruntime, "preload_dlls"):
    preload["attempted"] = True
    try:
        onnxruntime.preload_dlls(directory="")
        preload["succeeded"] = True
    except Exception as error:
        preload["succeeded"] = False
        preload["error"] = str(error)

print(json.dumps({
    "onnxruntime": getattr(onnxruntime, "__version__", None),
    "available_providers": list(onnxruntime.get_available_providers()),
    "packages": packages,
    "preload": preload,
}))
)";

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::addons::sidecar"); }

std::string io_text(const std::error_code& error) { return error.message(); }

// A child's standard error as a message carries it.
std::string trimmed_stderr(const std::string& err) {
  // Converted to valid UTF-8 first because this text can end up in the record's warning, and the
  // JSON serializer throws on invalid UTF-8.
  return std::string(util::trim_unicode_whitespace(util::utf8_lossy(err)));
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(items[i]);
  }
  return out + "]";
}

// A JSON value with its kind: String("1.22.0"), Number(1), Array [..], ...
std::string debug_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "Null";
    case nlohmann::json::value_t::boolean: return fmt::format("Bool({})", value.get<bool>());
    case nlohmann::json::value_t::string: return "String(" + debug_string(value.get_ref<const std::string&>()) + ")";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "Number(" + value.dump() + ")";
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(key) + ": " + debug_value(item);
      }
      return out + "}";
    }
    // Binary and discarded values, which parsed JSON text does not yield, are shown as Null too.
    default: return "Null";
  }
}

// Keeps an absent key apart from a null value in messages: no "onnxruntime" key gives None, a null
// one gives Some(Null), and a wrong version gives Some(String("1.22.0")).
std::string found(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "None";
  const auto it = object.find(key);
  return it == object.end() ? std::string("None") : "Some(" + debug_value(*it) + ")";
}

// The type is tested before the comparison because get_ref throws when the value is not a string.
// A non-object, a missing key and a non-string all count as no match.
bool holds_text(const nlohmann::json& object, std::string_view key, std::string_view text) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// A key holding null counts as present; only its absence, or a non-object, gives false.
bool has_key(const nlohmann::json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

// Runs a child of installation in the add-on's folder; nothing when the
// gate closed (the caller then fails with SHUTDOWN_TEXT).
std::optional<util::process::Result> run_in_addon_dir(const fs::path& venv, std::vector<std::string> argv,
                                                      InstallGate& gate) {
  return gate.run({.argv = std::move(argv), .cwd = venv.parent_path()});
}

std::vector<std::string> names(std::initializer_list<std::string_view> packages) {
  return {packages.begin(), packages.end()};
}

// Replaces the record by writing a sibling temporary file, syncing it and renaming it over the old
// one. An error before the rename leaves the old record untouched, though the temporary file may
// stay behind.
Failure commit_record(const fs::path& addon_dir, const AddonDependencyDeployment& record) {
  std::string text;
  try {
    // Serializing throws on text that is not valid UTF-8, for example in the warning. It happens
    // before any file is opened, so such a failure changes nothing on disk.
    text = deployment_text(record);
  } catch (const std::exception& e) {
    return fmt::format("Failed to serialize dependency deployment: {}", e.what());
  }
  const fs::path target = addon_dir / DEPLOYMENT_FILE;
  // In the same folder as the record, so the rename stays within one file system and can replace
  // the target atomically.
  const fs::path temporary = addon_dir / (std::string(DEPLOYMENT_FILE) + ".tmp");
  {
    // O_TRUNC clears whatever an interrupted earlier commit left under the temporary name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return fmt::format("Failed to write dependency deployment: {}", io_text({errno, std::generic_category()}));
    std::string_view rest = text;
    int failure = 0;
    // write may take only part of the buffer: if 300 of 500 bytes are accepted, the remaining 200
    // go into the next round. An interrupted call is repeated with the same remainder.
    while (!rest.empty()) {
      const ssize_t written = ::write(fd, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Synced before the rename, so that a crash leaves the old record or the
    // whole new one, never an empty file under the record's name.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // The first error is kept, so a failing close doesn't hide an earlier write or sync error.
    // EINTR is not counted because Linux has already released the descriptor by then, and the data
    // was synced above.
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0)
      return fmt::format("Failed to write dependency deployment: {}", io_text({failure, std::generic_category()}));
  }
  // One rename over the old record, no delete first: a reader (or a crash)
  // always finds the old record or the new one.
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) return fmt::format("Failed to commit dependency deployment: {}", io_text(error));
  // Syncing the folder makes the rename itself durable. Its result is ignored because the new
  // record is already in place and readable at this point.
  const int dir = ::open(addon_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

Failure create_venv(const std::string& interpreter, const fs::path& venv, InstallGate& gate) {
  log()->info("[Addon] Creating venv at {} using {}", venv.string(), interpreter);
  std::error_code probe_error;
  // symlink_status doesn't follow links, so even a dangling symlink at this path counts as
  // existing and is not removed by discard.
  const bool existed = fs::exists(fs::symlink_status(venv, probe_error));
  // A folder this call made and could not finish is no environment: leave
  // nothing behind that could pass for one.
  auto discard = [&] {
    // An environment that was there before this call may still be in use or repairable, so a
    // failed run over it must not delete it.
    if (existed) return;
    std::error_code ignored;
    fs::remove_all(venv, ignored);
  };
  // The three outcomes are tested in this order throughout: no result means the gate closed, then
  // a child that could not start, then one that ended unsuccessfully. Reading the result before
  // the first test would dereference an empty optional.
  auto ran = run_in_addon_dir(venv, {interpreter, "-m", "venv", venv.string()}, gate);
  if (!ran) {
    discard();
    return std::string(SHUTDOWN_TEXT);
  }
  if (!ran->started) {
    discard();
    return fmt::format("Failed to run python -m venv: {}", ran->start_error);
  }
  if (!ran->success()) {
    discard();
    return fmt::format("venv creation failed: {}", trimmed_stderr(ran->err));
  }
  log()->info("[Addon] venv created successfully at {}", venv.string());
  return std::nullopt;
}

Failure pip_install_requirements(const fs::path& venv, const std::vector<std::string>& requirements,
                                 InstallGate& gate) {
  if (requirements.empty()) {
    log()->info("[Addon] No Python dependencies to install");
    return std::nullopt;
  }
  const fs::path python = venv_python(venv);
  log()->info("[Addon] Installing deps via {}: {}", python.string(), debug_list(requirements));
  std::vector<std::string> argv = {python.string(), "-m", "pip", "install", "--upgrade"};
  // Each requirement becomes one argument of its own, so an entry holding spaces or comparison
  // signs is not split.
  argv.insert(argv.end(), requirements.begin(), requirements.end());
  auto ran = run_in_addon_dir(venv, std::move(argv), gate);
  if (!ran) return std::string(SHUTDOWN_TEXT);
  if (!ran->started) return fmt::format("Failed to run pip install: {}", ran->start_error);
  // Both output streams are passed on, unlike the other children here, whose messages use standard
  // error alone.
  if (!ran->success()) return pip_install_failure(ran->out, ran->err);
  log()->info("[Addon] Dependencies installed successfully");
  return std::nullopt;
}

// The -y flag answers pip's confirmation prompt, which nobody could answer here. pip only warns
// about a package that isn't installed, so callers may name packages that might be absent.
Failure pip_uninstall_packages(const fs::path& venv, const std::vector<std::string>& packages, InstallGate& gate) {
  std::vector<std::string> argv = {venv_python(venv).string(), "-m", "pip", "uninstall", "-y"};
  argv.insert(argv.end(), packages.begin(), packages.end());
  auto ran = run_in_addon_dir(venv, std::move(argv), gate);
  if (!ran) return std::string(SHUTDOWN_TEXT);
  if (!ran->started) return fmt::format("Failed to run pip uninstall: {}", ran->start_error);
  if (!ran->success()) return fmt::format("pip uninstall failed: {}", trimmed_stderr(ran->err));
  return std::nullopt;
}

// Installs the list, with special handling when it contains GPU_RUNTIME_REQUIREMENT. A failed GPU
// install is returned as an error even when the CPU build was restored successfully; the caller
// must look for RESTORED_MARK in the text to tell the two apart.
Failure install_python_requirements(std::string_view addon_id, const std::vector<std::string>& requirements,
                                    const fs::path& venv, InstallGate& gate) {
  if (requirements.empty()) {
    log()->info("[Addon] No Python dependencies to install");
    return std::nullopt;
  }
  // The match is on the whole entry. A list with the GPU requirement spelled differently takes the
  // plain path, without cleanup or fallback.
  if (std::find(requirements.begin(), requirements.end(), GPU_RUNTIME_REQUIREMENT) == requirements.end())
    return pip_install_requirements(venv, requirements, gate);

  // The CPU and GPU distributions both install the same onnxruntime module, so either must be gone
  // before the other is installed; otherwise their files overwrite each other.
  if (auto cleared = pip_uninstall_packages(venv, names({CPU_PACKAGE, GPU_PACKAGE, CUDNN_PACKAGE}), gate))
    return cleared;
  auto installed = pip_install_requirements(venv, requirements, gate);
  if (!installed) return std::nullopt;
  // A quit is no failed CUDA attempt: no fallback, nothing more to run.
  if (gate.closed()) return std::string(SHUTDOWN_TEXT);
  const std::string& gpu_error = *installed;
  log()->warn("[Addon:{}] GPU runtime installation failed; restoring CPU runtime", addon_id);
  // A failed cleanup doesn't stop the restoration; it is only mentioned in the final message. The
  // gate is tested after each step because a pip call ended by shutdown returns its text as an
  // ordinary error, which would otherwise be reported as a failed cleanup or restoration.
  auto cleanup = pip_uninstall_packages(venv, names({GPU_PACKAGE, CUDNN_PACKAGE}), gate);
  if (gate.closed()) return std::string(SHUTDOWN_TEXT);
  auto restored = pip_install_requirements(venv, cpu_runtime_requirements(requirements), gate);
  if (gate.closed()) return std::string(SHUTDOWN_TEXT);
  if (restored) return fmt::format("{}; CPU runtime restoration also failed: {}", gpu_error, *restored);
  if (cleanup)
    return fmt::format("{}; restored the CPU inference runtime after GPU cleanup failed: {}; use Repair to retry CUDA",
                       gpu_error, *cleanup);
  return fmt::format("{}; restored the CPU inference runtime; use Repair to retry CUDA", gpu_error);
}

Failure install_addon_requirements(std::string_view addon_id, std::span<const std::string_view> catalogue_list,
                                   const fs::path& venv, InstallGate& gate) {
  return install_python_requirements(addon_id, addon_requirements(addon_id, catalogue_list), venv, gate);
}

// Turns a GPU list into its CPU counterpart, keeping the order: [GPU runtime, cuDNN, other]
// becomes [CPU runtime, other]. A list with neither GPU entry comes back unchanged, so its desired
// and CPU revisions are equal.
std::vector<std::string> cpu_runtime_requirements(const std::vector<std::string>& requirements) {
  std::vector<std::string> cpu;
  cpu.reserve(requirements.size());
  for (const auto& entry : requirements) {
    if (entry == CUDNN_REQUIREMENT) continue;
    cpu.push_back(entry == GPU_RUNTIME_REQUIREMENT ? std::string(CPU_RUNTIME_REQUIREMENT) : entry);
  }
  return cpu;
}

// Joins the revision, the system and the requirements, as in "<revision>:linux:a|b". The order of
// the list matters: the same packages as b|a give a different text and cause a reconcile.
std::string desired_revision(const std::vector<std::string>& requirements) {
  return fmt::format("{}:{}:{}", RUNTIME_REVISION, REVISION_OS, fmt::join(requirements, "|"));
}

// Checks a probe report against the expected distribution and returns the first problem found. The
// CPU case ends after the version and conflict checks; preload, NVIDIA packages and providers
// matter for the GPU build alone.
Failure validate_probe_report(const nlohmann::json& report, std::string_view package) {
  // The key must be known to exist before the indexing, because operator[] on a const JSON object
  // is undefined for a missing key.
  if (!report.is_object() || report.empty() || !has_key(report, "packages") || !report["packages"].is_object())
    return std::string("ONNX Runtime probe omitted package versions");
  const nlohmann::json& packages = report["packages"];
  if (!holds_text(report, "onnxruntime", EXPECTED_RUNTIME_VERSION))
    return fmt::format("ONNX Runtime probe imported version {}, expected {}", found(report, "onnxruntime"),
                       EXPECTED_RUNTIME_VERSION);
  if (!holds_text(packages, package, EXPECTED_RUNTIME_VERSION))
    return fmt::format("ONNX Runtime probe expected {} {}, got {}", package, EXPECTED_RUNTIME_VERSION,
                       found(packages, package));
  const bool gpu = package == GPU_PACKAGE;
  // The module's version alone can't reveal a mixed environment, since both distributions provide
  // the same module; the presence of the other one is therefore an error in itself.
  if (!gpu && has_key(packages, GPU_PACKAGE))
    return std::string("ONNX Runtime CPU probe found a conflicting GPU distribution");
  if (gpu && has_key(packages, CPU_PACKAGE))
    return std::string("ONNX Runtime GPU probe found a conflicting CPU distribution");
  if (!gpu) return std::nullopt;
  const auto preload = report.find("preload");
  if (preload != report.end() && preload->is_object()) {
    const auto attempted = preload->find("attempted");
    const auto succeeded = preload->find("succeeded");
    // Only an attempted and failed preload is an error. If the module has no preload_dlls, the
    // script reports attempted as false and the checks below decide.
    if (attempted != preload->end() && *attempted == true && succeeded != preload->end() && *succeeded == false) {
      const auto error = preload->find("error");
      return fmt::format("ONNX Runtime GPU preload failed: {}", error != preload->end() && error->is_string()
                                                                    ? error->get<std::string>()
                                                                    : std::string("unknown native library error"));
    }
  }
  // Checked before the provider so that a missing package is named in the error, instead of
  // surfacing only as an unavailable CUDA provider.
  for (const auto name : NVIDIA_PACKAGES)
    if (!has_key(packages, name)) return fmt::format("ONNX Runtime GPU probe is missing {}", name);
  const auto providers = report.find("available_providers");
  const bool cuda = providers != report.end() && providers->is_array() &&
                    std::any_of(providers->begin(), providers->end(), [](const nlohmann::json& provider) {
                      return provider.is_string() && provider.get_ref<const std::string&>() == CUDA_PROVIDER;
                    });
  if (!cuda) return std::string("ONNX Runtime GPU probe could not load CUDAExecutionProvider");
  return std::nullopt;
}

ProbeOutcome probe_onnx_runtime(const fs::path& venv, std::string_view package, InstallGate& gate) {
  auto ran = run_in_addon_dir(venv, {venv_python(venv).string(), "-c", std::string(PROBE_SCRIPT)}, gate);
  if (!ran) return {std::nullopt, std::string(SHUTDOWN_TEXT)};
  if (!ran->started) return {std::nullopt, fmt::format("Failed to probe ONNX Runtime: {}", ran->start_error)};
  if (!ran->success()) return {std::nullopt, fmt::format("ONNX Runtime probe failed: {}", trimmed_stderr(ran->err))};
  nlohmann::json report;
  try {
    // The whole of standard output must be one JSON document. Any extra line printed while the
    // module is imported makes the parse throw and the probe fail.
    report = nlohmann::json::parse(ran->out);
  } catch (const nlohmann::json::exception& e) {
    return {std::nullopt, fmt::format("ONNX Runtime probe returned invalid JSON: {}", e.what())};
  }
  if (auto invalid = validate_probe_report(report, package)) return {std::nullopt, std::move(invalid)};
  return {std::move(report), std::nullopt};
}

// Decides whether a report, fresh or recorded, belongs to the named runtime. For cuda it is
// stricter than validate_probe_report on one point: cuDNN must have the exact expected version,
// not merely be present. An unknown runtime name doesn't match.
bool probe_matches_runtime(std::string_view runtime, const nlohmann::json& report) {
  std::string_view package;
  if (runtime == "cpu")
    package = CPU_PACKAGE;
  else if (runtime == "cuda")
    package = GPU_PACKAGE;
  else
    return false;
  if (!report.is_object() || !holds_text(report, "onnxruntime", EXPECTED_RUNTIME_VERSION)) return false;
  const auto packages = report.find("packages");
  if (packages == report.end() || !holds_text(*packages, package, EXPECTED_RUNTIME_VERSION)) return false;
  return runtime != "cuda" || holds_text(*packages, CUDNN_PACKAGE, EXPECTED_CUDNN_VERSION);
}

std::string deployment_text(const AddonDependencyDeployment& record) {
  nlohmann::ordered_json document;
  document["desired_revision"] = record.desired_revision;
  document["installed_revision"] = record.installed_revision;
  document["runtime"] = record.runtime;
  // Goes through text because the probe is a plain json value while the document is ordered_json,
  // which keeps the fields in the order they are set here.
  document["probe"] = nlohmann::ordered_json::parse(record.probe.dump());
  // The key is written even without a warning, as null, because parse_dependency_deployment
  // rejects a record that lacks it.
  document["warning"] = record.warning ? nlohmann::ordered_json(*record.warning) : nlohmann::ordered_json(nullptr);
  return document.dump(2);
}

// Accepts a record only if all five fields are there with the right kinds: three strings, an
// object for the probe, and a string or null for the warning. Versions and runtime names are not
// judged here; probe_matches_runtime does that.
std::optional<AddonDependencyDeployment> parse_dependency_deployment(std::string_view text) {
  const auto document = util::parse_strict_json(text, RECORD_MAX_DEPTH);
  if (!document || !document->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto it = document->find(key);
    if (it == document->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto desired = text_of("desired_revision");
  auto installed = text_of("installed_revision");
  auto runtime = text_of("runtime");
  const auto probe = document->find("probe");
  const auto warning = document->find("warning");
  if (!desired || !installed || !runtime || probe == document->end() || !probe->is_object() ||
      warning == document->end() || !(warning->is_null() || warning->is_string()))
    return std::nullopt;
  return AddonDependencyDeployment{std::move(*desired), std::move(*installed), std::move(*runtime), *probe,
                                   warning->is_string() ? std::optional(warning->get<std::string>()) : std::nullopt};
}

// A missing, unreadable or malformed record gives the same empty result, which
// deployment_needs_reconcile treats as a reason to install again.
std::optional<AddonDependencyDeployment> read_dependency_deployment(const fs::path& addon_dir) {
  std::ifstream in(addon_dir / DEPLOYMENT_FILE, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_dependency_deployment(text.str());
}

// Judges by the record alone and runs no child, so it can't notice an environment that changed
// after the commit; verify_deployed_runtime covers that.
bool deployment_needs_reconcile(const fs::path& addon_dir, std::string_view desired, std::string_view cpu_desired) {
  const auto record = read_dependency_deployment(addon_dir);
  if (!record) return true;
  if (record->desired_revision != desired) return true;
  if (!probe_matches_runtime(record->runtime, record->probe)) return true;
  // A CPU record is accepted only as a completed fallback: it carries the warning that explains
  // it, and its installed revision is the CPU one while its desired revision is still the full
  // list. This keeps a machine where CUDA failed from repeating the attempt on every check.
  if (record->runtime == "cpu") return !record->warning || record->installed_revision != cpu_desired;
  return record->installed_revision != desired;
}

// Probes the environment as it is now and compares the fresh report with the runtime named in the
// record, not with the recorded report. It changes neither the environment nor the record.
ProbeOutcome verify_deployed_runtime(const fs::path& addon_dir, const fs::path& venv, InstallGate& gate) {
  const auto record = read_dependency_deployment(addon_dir);
  if (!record) return {std::nullopt, std::string("Auto Tagger dependency deployment is missing")};
  std::string_view package;
  if (record->runtime == "cpu")
    package = CPU_PACKAGE;
  else if (record->runtime == "cuda")
    package = GPU_PACKAGE;
  else
    return {std::nullopt, fmt::format("Unknown deployed inference runtime: {}", record->runtime)};
  auto probed = probe_onnx_runtime(venv, package, gate);
  if (probed.error) return probed;
  if (!probe_matches_runtime(record->runtime, *probed.report))
    return {std::nullopt,
            fmt::format("Committed {}; runtime no longer matches the exact managed dependency set", record->runtime)};
  return probed;
}

// Brings environment and record in line with the requirements and returns the record in force. A
// new record is committed only after a passing probe, so a failed install or probe writes none.
ReconcileOutcome reconcile_dependency_deployment(const fs::path& addon_dir, const fs::path& venv,
                                                 const std::vector<std::string>& requirements, bool force,
                                                 InstallGate& gate) {
  auto fail = [](std::string text) { return ReconcileOutcome{std::nullopt, std::move(text)}; };
  const std::string desired = desired_revision(requirements);
  const std::vector<std::string> cpu_requirements = cpu_runtime_requirements(requirements);
  const std::string cpu_desired = desired_revision(cpu_requirements);

  if (force) {
    std::error_code error;
    // Removed before pip touches anything. The old record may still look current, and if a forced
    // run were interrupted it would vouch for a half-changed environment. A record that doesn't
    // exist is no error for remove.
    fs::remove(addon_dir / DEPLOYMENT_FILE, error);
    if (error) return fail(fmt::format("Failed to invalidate dependency deployment: {}", io_text(error)));
  } else if (!deployment_needs_reconcile(addon_dir, desired, cpu_desired)) {
    auto record = read_dependency_deployment(addon_dir);
    if (!record) return fail("Auto Tagger dependency deployment disappeared");
    return {std::move(record), std::nullopt};
  }

  std::string runtime = "cpu";
  std::optional<std::string> warning;
  if (auto installed = install_python_requirements("auto-tagger", requirements, venv, gate)) {
    // Without the mark there is no working CPU build to continue with. With it, the run goes on as
    // cpu and the text becomes the record's warning, which deployment_needs_reconcile demands of a
    // CPU record.
    if (installed->find(RESTORED_MARK) == std::string::npos) return fail(std::move(*installed));
    warning = std::move(*installed);
  } else if (std::find(requirements.begin(), requirements.end(), GPU_RUNTIME_REQUIREMENT) != requirements.end()) {
    runtime = "cuda";
  }

  // Adds the exact version match to the probe's own validation. A CUDA environment with another
  // cuDNN version passes the first and fails here, which leads to the CPU fallback instead of a
  // record that would be rejected at the next check.
  auto probe_candidate = [&](std::string_view candidate) -> ProbeOutcome {
    auto probed = probe_onnx_runtime(venv, candidate == "cuda" ? GPU_PACKAGE : CPU_PACKAGE, gate);
    if (!probed.error && !probe_matches_runtime(candidate, *probed.report))
      return {std::nullopt,
              fmt::format("Installed {} runtime does not match the exact managed dependency set", candidate)};
    return probed;
  };
  auto commit = [&](AddonDependencyDeployment record) -> ReconcileOutcome {
    if (auto failed = commit_record(addon_dir, record)) return {std::nullopt, std::move(failed)};
    return {std::move(record), std::nullopt};
  };

  auto probed = probe_candidate(runtime);
  if (!probed.error) {
    if (runtime == "cuda") return commit({desired, desired, "cuda", std::move(*probed.report), std::nullopt});
    // The two revisions differ on purpose after a fallback: what was wanted and what is installed.
    // If the list had no GPU entries, both are equal and the warning is empty.
    return commit({desired, cpu_desired, "cpu", std::move(*probed.report), std::move(warning)});
  }
  // A probe cut off by shutdown also reports an error; without this test it would be taken for a
  // broken CUDA build and start the fallback.
  if (gate.closed()) return fail(std::string(SHUTDOWN_TEXT));
  // The CPU build is the last resort, so its failed probe ends the run.
  if (runtime == "cpu") return fail(std::move(*probed.error));

  // The CUDA build installed but does not work here: fall back to the CPU build.
  const std::string& gpu_failure = *probed.error;
  // Here a failed cleanup is final, unlike in install_python_requirements: the GPU distribution
  // did install, and leaving it beside the CPU one would fail the CPU probe as a conflict.
  if (auto cleanup = pip_uninstall_packages(venv, names({GPU_PACKAGE, CUDNN_PACKAGE}), gate)) {
    if (gate.closed()) return fail(std::string(SHUTDOWN_TEXT));
    return fail(fmt::format("GPU runtime probe failed: {}; GPU cleanup also failed: {}", gpu_failure, *cleanup));
  }
  if (auto restored = pip_install_requirements(venv, cpu_requirements, gate)) {
    if (gate.closed()) return fail(std::string(SHUTDOWN_TEXT));
    return fail(
        fmt::format("GPU runtime probe failed: {}; CPU runtime restoration also failed: {}", gpu_failure, *restored));
  }
  // The restored build has to pass the same probe before it is recorded, and its report replaces
  // the failed CUDA one.
  auto cpu_probe = probe_candidate("cpu");
  if (cpu_probe.error) return fail(std::move(*cpu_probe.error));
  return commit({desired, cpu_desired, "cpu", std::move(*cpu_probe.report),
                 fmt::format("GPU runtime probe failed: {}; restored the verified CPU inference runtime; use Repair "
                             "to retry CUDA",
                             gpu_failure)});
}

// Checks in order of cost: first the record, then a probe of the environment, and a reinstall only
// when one of them fails. A CPU fallback that still probes correctly counts as success.
Failure ensure_tagger_deployment(const std::vector<std::string>& requirements, const fs::path& addon_dir,
                                 const fs::path& venv, InstallGate& gate) {
  const std::string desired = desired_revision(requirements);
  const std::string cpu_desired = desired_revision(cpu_runtime_requirements(requirements));
  if (deployment_needs_reconcile(addon_dir, desired, cpu_desired))
    return reconcile_dependency_deployment(addon_dir, venv, requirements, false, gate).error;
  auto verified = verify_deployed_runtime(addon_dir, venv, gate);
  if (!verified.error) return std::nullopt;
  // A probe stopped by shutdown says nothing about the environment, so it must not trigger the
  // forced reinstall, which begins by deleting the record.
  if (gate.closed()) return std::string(SHUTDOWN_TEXT);
  // Forced because the record still matches the requirements; an unforced call would return it
  // unchanged and leave the broken environment as it is.
  return reconcile_dependency_deployment(addon_dir, venv, requirements, true, gate).error;
}

}  // namespace quillmarsh::addons::sidecar
