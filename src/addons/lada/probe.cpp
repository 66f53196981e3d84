/*
 * Runs the deployment's own executable once as a probe and turns what comes back into a readiness
 * verdict that is both stored and returned. Control passes through run_runtime_probe: it refuses
 * early on bad files, a backend conflict or wrong pins, stores a probing mark, starts the command,
 * and hands a finished run to judge. There the report must parse, match the trusted release and
 * prove work on the accelerator before the status becomes Ready; otherwise the failure is
 * classified. Blocking file checks, accelerator reads and writes go to the pool. The mark has to
 * be stored before the command starts and the verdict after it ends.
 */
#include "addons/lada/probe.h"

#include "addons/lada/accelerators.h"
#include "addons/lada/deployment.h"
#include "addons/managed_command.h"
#include "server/blocking.h"
#include "util/text.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <exception>

namespace quillmarsh::addons::lada {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Status = LadaReadinessStatus;

constexpr std::size_t CAPTURE_LIMIT = 65536;
constexpr std::string_view SHUTDOWN_REASON = "Application shutdown is in progress";
constexpr std::string_view BACKEND_MISMATCH =
    "The selected accelerator does not match the installed LADA backend; update or repair the add-on";
constexpr std::string_view VERIFICATION_FAILED =
    "The installed LADA protocol, source, or model files failed verification; repair the add-on";

// Absent members, non-objects and non-boolean values count as false, so evidence holding 1 or the
// string "true" proves nothing.
bool is_true_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto member = object.find(name);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

// Auto accepts whichever backend was installed; an explicit choice must equal it, so Xpu
// configured over a Cuda deployment is a conflict.
bool conflicts(LadaBackend configured, LadaBackend selected) {
  return configured != LadaBackend::Auto && configured != selected;
}

// The report's own claims against the release this build trusts.
bool verified(const SidecarProbeReport& report, const LadaTrustedRelease& release) {
  // Both the report's compatibility flags and the equality with the release must hold. Each pin is
  // tested before it is compared, because an empty pin would otherwise equal an empty revision in
  // the report.
  return report.addon_version == REQUIRED_ADDON_VERSION && report.protocol_version == REQUIRED_PROTOCOL_VERSION &&
         is_pinned_revision(release.upstream_revision) && report.upstream_revision == release.upstream_revision &&
         report.revision_compatible && is_pinned_revision(release.model_revision) &&
         report.model_revision == release.model_revision && report.model_revision_compatible && report.weights_ready;
}

// The ready flag alone is not enough: the report must also show a tensor operation and a model
// operation, answer the backend that was asked for, and name the installed one as active both in
// its field and in its evidence.
bool proves_readiness(const SidecarProbeReport& report, const LadaDeployment& deployment, LadaBackend configured) {
  if (!report.ready) return false;
  if (!is_true_member(report.backend_evidence, "tensor_operation")) return false;
  if (!is_true_member(report.model_evidence, "model_path_operation")) return false;
  if (report.requested_backend != backend_text(configured)) return false;
  if (!report.active_backend || *report.active_backend != deployment.selected_backend) return false;
  if (configured != LadaBackend::Auto && *report.active_backend != configured) return false;
  if (!report.backend_evidence.is_object()) return false;
  const auto active = report.backend_evidence.find("active");
  // The type test has to come first, since get_ref throws when the value is not a string.
  return active != report.backend_evidence.end() && active->is_string() &&
         active->get_ref<const std::string&>() == backend_text(*report.active_backend);
}

std::string timed_out_reason(std::chrono::milliseconds bound) {
  // The bound is turned into fractional seconds with one decimal, so 300000 ms reads 300.0 and
  // 1500 ms reads 1.5.
  return fmt::format("LADA runtime probe timed out after {:.1f} seconds", std::chrono::duration<double>(bound).count());
}

// A fresh look at the accelerators, on the pool: sysfs and procfs reads.
asio::awaitable<LadaSelectionFailure> diagnose_on_pool(const ProbeOptions& options, asio::thread_pool& pool) {
  // The lambda holds copies, so the pool thread does not read the coroutine's options.
  auto diagnose = [root = options.accelerator_root, configured = options.configured,
                   compatibility = options.deployment.backend_compatibility]() {
    return diagnose_unavailable_accelerator(root, configured, compatibility);
  };
  co_return co_await server::run_blocking(pool, diagnose);
}

// The verdict on a run that ended: from the parse of its report to the
// failure classification.
asio::awaitable<LadaReadiness> judge(const ProbeOptions& options, const ManagedCommandOutput& output,
                                     asio::thread_pool& pool) {
  const LadaBackend configured = options.configured;
  auto parsed = parse_probe_report(util::trim_unicode_whitespace(output.stdout_text));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    // What the process wrote to stderr is preferred as the detail; the parse error stands in only
    // when stderr is blank. Exit code 3 with "no device" on stderr gives "LADA runtime probe
    // failed with exit code 3: no device".
    const std::string_view stderr_text = util::trim_unicode_whitespace(output.stderr_text);
    const std::string detail = !stderr_text.empty() ? clip_diagnostic_text(stderr_text)
                                                    : "invalid probe response: " + clip_diagnostic_text(*error);
    std::string reason = "LADA runtime probe failed";
    if (output.exit_code) reason += " with exit code " + std::to_string(*output.exit_code);
    co_return readiness_with_status(Status::RuntimeFailure, configured, reason + ": " + detail);
  }
  const auto& report = std::get<SidecarProbeReport>(parsed);

  // An empty exit_code also differs from 0, so a run without a known code cannot be ready. A
  // non-zero exit with ready false goes on, because its report may explain the failure.
  if (output.exit_code != 0 && report.ready)
    co_return readiness_with_status(
        Status::RuntimeFailure, configured,
        "LADA runtime probe reported ready but exited with status " +
            (output.exit_code ? std::to_string(*output.exit_code) : std::string("unknown")));

  // This comes before any reason in the report is used, so a report from the wrong release asks
  // for a repair whatever errors it lists.
  if (!verified(report, options.release))
    co_return readiness_with_status(Status::RepairRequired, configured, std::string(VERIFICATION_FAILED));

  if (proves_readiness(report, options.deployment, configured)) {
    LadaReadiness ready{Status::Ready, std::nullopt, configured, report.active_backend, std::nullopt};
    try {
      ready.probe_evidence = probe_report_to_json(report);
    } catch (const std::exception&) {
      // The verdict stands without its evidence.
    }
    co_return ready;
  }

  // Stays empty unless the report lists accelerator_unavailable; only then is the host examined
  // again.
  std::optional<LadaSelectionFailure> diagnosis;
  if (std::find(report.issues.begin(), report.issues.end(), "accelerator_unavailable") != report.issues.end())
    diagnosis = co_await diagnose_on_pool(options, pool);
  // A backend error outranks the diagnosis, which outranks a repair issue. The reason below puts
  // the first two in the same order, so that status and text describe one cause:
  // accelerator_unavailable together with weights_invalid takes both from the diagnosis.
  Status status = Status::RuntimeFailure;
  if (report.backend_error)
    status = Status::RuntimeFailure;
  else if (diagnosis)
    status = diagnosis->status;
  else if (has_repair_issue(report))
    status = Status::RepairRequired;
  std::string reason;
  if (report.backend_error)
    reason = clip_diagnostic_text(*report.backend_error);
  else if (diagnosis)
    reason = diagnosis->reason;
  else if (report.model_error)
    reason = clip_diagnostic_text(*report.model_error);
  else if (report.reason)
    reason = clip_diagnostic_text(*report.reason);
  else
    reason = std::string(unproven_accelerator_reason());
  co_return readiness_with_status(status, configured, std::move(reason));
}

}  // namespace

// GCC 12 takes the coroutine frame's own operator delete in this function
// for a mismatch with the frame's allocation; the frame is asio's, allocated
// and freed by the same class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<ProbeResult> run_runtime_probe(ProbeOptions options, asio::thread_pool& pool) {
  const LadaBackend configured = options.configured;
  const fs::path dir = options.deployment_dir;

  // Steps that refuse before anything runs store their refusal once; a
  // failed write does not change it.
  std::optional<LadaReadiness> refused;
  auto files = [dir, deployment = options.deployment]() { return check_deployment_files(dir, deployment); };
  std::optional<std::string> files_failure = co_await server::run_blocking(pool, files);
  if (files_failure) {
    refused = readiness_with_status(Status::RepairRequired, configured, std::move(*files_failure));
  } else if (conflicts(configured, options.deployment.selected_backend)) {
    refused = readiness_with_status(Status::RepairRequired, configured, std::string(BACKEND_MISMATCH));
  } else if (auto pins = check_deployment_pins(options.deployment, options.release)) {
    // Here the status comes from the pin check itself instead of being fixed to RepairRequired.
    refused = readiness_with_status(pins->status, configured, std::move(pins->reason));
  }
  if (refused) {
    // Passes a copy, since the refusal is still needed for the result.
    co_await persist_readiness(pool, dir, *refused);
    co_return ProbeResult{std::move(*refused), false};
  }

  // Without the mark a stop in the middle could not be told from a verdict,
  // so a mark that cannot be stored ends the probe before anything runs.
  LadaReadiness mark = readiness_with_status(Status::Probing, configured, std::string(PROBING_REASON));
  std::optional<std::string> mark_failure = co_await persist_readiness(pool, dir, std::move(mark));
  if (mark_failure)
    co_return ProbeResult{readiness_with_status(Status::RuntimeFailure, configured, std::move(*mark_failure)), false};

  ManagedCommand command;
  command.program = options.deployment.executable;
  // The configured preference is passed, not the installed backend; proves_readiness later expects
  // the same text back as requested_backend.
  command.arguments = {"probe", "--config", util::utf8_lossy(options.deployment.probe_config.string()), "--backend",
                       std::string(backend_text(configured))};
  command.working_directory = dir;
  command.time_limit = options.bound;
  command.output_limit = CAPTURE_LIMIT;
  ManagedCommandResult run = co_await run_managed_command(std::move(command), pool, options.abandon);

  // Each branch below must assign this or return. A new error kind needs its own case, or a
  // default-constructed readiness would be stored as the verdict.
  LadaReadiness outcome;
  if (auto* error = std::get_if<ManagedCommandError>(&run)) {
    switch (error->kind) {
      case ManagedCommandError::Kind::Abandoned:
        // The stop of the program: "probing" stays on disk for the next start.
        co_return ProbeResult{readiness_with_status(Status::RuntimeFailure, configured, std::string(SHUTDOWN_REASON)),
                              true};
      case ManagedCommandError::Kind::Timeout:
        outcome = readiness_with_status(Status::RuntimeFailure, configured, timed_out_reason(options.bound));
        break;
      case ManagedCommandError::Kind::Spawn:
      case ManagedCommandError::Kind::Wait:
        outcome = readiness_with_status(Status::RuntimeFailure, configured, clip_diagnostic_text(error->message()));
        break;
    }
  } else {
    outcome = co_await judge(options, std::get<ManagedCommandOutput>(run), pool);
  }

  // A verdict that cannot be stored is not reported as if it were.
  std::optional<std::string> write_failure = co_await persist_readiness(pool, dir, outcome);
  if (write_failure)
    co_return ProbeResult{readiness_with_status(Status::RuntimeFailure, configured, std::move(*write_failure)), false};
  co_return ProbeResult{std::move(outcome), false};
}

#pragma GCC diagnostic pop

}  // namespace quillmarsh::addons::lada
