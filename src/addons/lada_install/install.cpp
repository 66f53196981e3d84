/*
 * Runs one installation as a chain of coroutines, with disk work pushed onto the manager's
 * blocking pool. install_lada takes the guard and a snapshot of the record, then awaits
 * attempt_install, which recovers the add-on folder, picks the backend and packages, checks sizes
 * and names the folders. That fills an InstallContext for install_packages, which downloads,
 * unpacks, verifies, probes and activates. Failures travel back as values, and install_lada turns
 * them or an exception into clean-up and a final record. The shared Attempt tells the clean-up
 * which folders to treat, and one cancel flag is read between steps.
 */
#include "addons/lada_install/install.h"

#include "addons/install_gate.h"
#include "addons/lada/accelerators.h"
#include "addons/lada/probe.h"
#include "addons/lada_install/activation.h"
#include "addons/lada_install/assembly.h"
#include "addons/lada_install/client.h"
#include "addons/lada_install/extract.h"
#include "addons/manager.h"
#include "server/blocking.h"
#include "util/uuid.h"

#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace quillmarsh::addons::lada_install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lada::LadaBackend;
using lada::LadaInstallProgress;
using lada::LadaInstallStage;
using lada::LadaReadiness;
using lada::LadaReadinessStatus;
using manager::AddonStatus;
using Kind = AddonStatus::Kind;

constexpr std::string_view BUSY_TEXT = "Another LADA operation is already in progress";
constexpr std::string_view LICENSE_TEXT = "You must accept AGPL-3.0-only before installing LADA";
constexpr std::string_view PROBE_FAILED_TEXT = "The LADA accelerator and model probe failed";
// Staging and backup names are one of these prefixes plus the attempt's UUID, so both folders sit
// beside the live one without clashing with those of another attempt.
constexpr std::string_view STAGING_PREFIX = ".lada-staging-";
constexpr std::string_view ROLLBACK_PREFIX = ".lada-backup-";
constexpr std::string_view LIVE_NAME = "lada";
constexpr std::string_view ARCHIVE_DIR_NAME = ".downloads";

// What the add-on's readiness says while an installation is in a stage.
struct StageView {
  LadaReadinessStatus status;
  std::string_view reason;
};

// Several stages share a status: Resolving and Downloading both give Downloading, while
// Installing, Validating and Activating all give Installing. Only the reason text tells them
// apart.
StageView stage_view(LadaInstallStage stage) {
  switch (stage) {
    case LadaInstallStage::Resolving: return {LadaReadinessStatus::Downloading, "Loading trusted LADA release metadata"};
    case LadaInstallStage::Downloading:
      return {LadaReadinessStatus::Downloading, "Downloading and verifying LADA packages"};
    case LadaInstallStage::Installing: return {LadaReadinessStatus::Installing, "Extracting the verified LADA packages"};
    case LadaInstallStage::Validating: return {LadaReadinessStatus::Installing, "Validating the installed LADA models"};
    case LadaInstallStage::Probing:
      return {LadaReadinessStatus::Probing, "Running the bounded accelerator and model probe"};
    case LadaInstallStage::Activating:
      return {LadaReadinessStatus::Installing, "Activating the verified LADA deployment"};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new stage is not handled.
  return {LadaReadinessStatus::Installing, ""};
}

Failure cancelled() { return Failure{std::string(CANCELLED_TEXT)}; }

// A null flag counts as not cancelled.
bool is_set(const std::shared_ptr<const std::atomic<bool>>& flag) { return flag && flag->load(); }

// The package stays empty because these reports concern the installation as a whole, not a single
// download.
LadaInstallProgress progress_of(LadaInstallStage stage, std::uint64_t completed, std::uint64_t total) {
  return LadaInstallProgress{.stage = stage, .completed_bytes = completed, .total_bytes = total, .package = std::nullopt};
}

void report(const ProgressSink& sink, const LadaInstallProgress& progress) {
  if (sink) sink(progress);
}

// What one attempt made on disk, for the clean-up after a failed pipeline.
struct Attempt {
  // Stays false until the three paths below are filled and the pipeline is about to run.
  // install_lada calls clean_up only when it is true, so clean_up never works on empty paths.
  bool pipeline_started = false;
  fs::path staging_dir;
  fs::path live_dir;
  fs::path rollback_dir;
};

// After a failed pipeline: the staging folder goes, and a previous
// deployment that was moved aside comes back. Nothing here may fail the
// installation a second time, so every error is ignored.
void clean_up(const Attempt& attempt) {
  std::error_code ignored;
  fs::remove_all(attempt.staging_dir, ignored);
  std::error_code probe;
  // Both folders are looked at before anything is renamed. A backup without a live folder means
  // the switch stopped halfway, so the backup takes the live name again; if a live folder exists,
  // the rename is skipped.
  const bool rollback_there = fs::exists(attempt.rollback_dir, probe);
  const bool live_there = fs::exists(attempt.live_dir, probe);
  if (rollback_there && !live_there) fs::rename(attempt.rollback_dir, attempt.live_dir, ignored);
  fs::remove_all(attempt.rollback_dir, ignored);
}

// Creates missing parents too, and a folder that already exists is no error. An empty result means
// success; otherwise it holds the prefix followed by the system's message.
Done make_directories(const fs::path& dir, std::string_view prefix) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::string(prefix) + error.message();
  return std::nullopt;
}

// Steps 7 to 17: everything between taking the guard and finishing.
asio::awaitable<Result<LadaReadiness>> attempt_install(manager::AddonManager& manager, std::chrono::milliseconds probe_bound,
                                                       bool license_accepted, LadaBackend configured,
                                                       std::shared_ptr<const std::atomic<bool>> cancel, Attempt& attempt) {
  const manager::ManagerOptions& options = manager.options();
  auto& pool = manager.blocking_pool();
  // Checked before any folder is made or anything is downloaded, so a refusal leaves the disk
  // untouched.
  if (!license_accepted) co_return Failure{std::string(LICENSE_TEXT)};
  if (is_set(cancel)) co_return cancelled();

  const fs::path addons_dir = options.data_dir / "addons";
  auto make_addons_dir = [addons_dir] { return make_directories(addons_dir, "Failed to create managed add-on directory: "); };
  if (auto failure = co_await server::run_blocking(pool, make_addons_dir)) co_return Failure{*failure};
  // Recovery needs the add-ons folder to exist, and it runs before this attempt creates its own
  // staging folder there, so it only meets what earlier attempts left.
  auto recover = [addons_dir] { return recover_interrupted_deployment(addons_dir); };
  if (auto failure = co_await server::run_blocking(pool, recover)) co_return Failure{*failure};

  const ProgressSink sink = report_install_progress(manager, configured);
  // Both sizes are 0 here because the totals are known only once the manifest has been loaded and
  // the packages chosen.
  report(sink, progress_of(LadaInstallStage::Resolving, 0, 0));

  auto made = make_download_client(options.lada_download);
  if (auto* failure = std::get_if<Failure>(&made)) co_return *failure;
  auto client = std::get<std::shared_ptr<LadaDownloadClient>>(std::move(made));

  auto loaded = co_await load_release_manifest(client, cancel, options.lada_release);
  if (auto* failure = std::get_if<Failure>(&loaded)) co_return *failure;
  LoadedManifest release = std::get<LoadedManifest>(std::move(loaded));
  const LadaReleaseManifest& manifest = release.manifest;

  auto detect = [root = options.accelerator_root] { return lada::detect_accelerators(root); };
  const auto detection = co_await server::run_blocking(pool, detect);
  // Selection comes after the manifest is loaded, since it weighs the detected hardware and the
  // configured choice against the compatibility data the manifest carries.
  const auto selection = lada::select_backend(detection, configured, manifest.backend_compatibility);
  if (const auto* refused = std::get_if<lada::LadaSelectionFailure>(&selection)) co_return Failure{refused->reason};
  const auto& selected = std::get<lada::LadaBackendSelection>(selection);

  const std::vector<std::string> keys = {std::string(lada::COMMON_PACKAGE_KEY), selected.package,
                                         std::string(lada::MODEL_PACKAGE_KEY)};
  // These pointers refer into the manifest held by `release`, which must stay unchanged in this
  // frame while they are used.
  std::vector<const LadaArtifact*> artifacts;
  for (const auto& key : keys) {
    const auto found = manifest.packages.find(key);
    // The trust check guarantees all three; a manifest without one is
    // refused rather than read past.
    if (found == manifest.packages.end()) co_return Failure{"The LADA release manifest has an unexpected package topology"};
    artifacts.push_back(&found->second);
  }
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t download_total = 0;
  for (const auto* artifact : artifacts) {
    // Compares against the room left instead of adding first, because an unsigned sum would wrap
    // to a small number and slip under the cap. With a total of most - 5, a size of 5 still fits
    // and a size of 6 is refused.
    if (artifact->size > most - download_total) co_return Failure{"LADA download size overflow"};
    download_total += artifact->size;
  }
  if (download_total > MAX_DOWNLOAD_BYTES) co_return Failure{"The selected LADA packages exceed the maximum download size"};
  std::uint64_t installed_total = 0;
  for (const auto* artifact : artifacts) {
    // An artifact that declares no installed size adds 0 to the sum.
    const std::uint64_t installed = artifact->installed_size.value_or(0);
    if (installed > most - installed_total) co_return Failure{"LADA installed size overflow"};
    installed_total += installed;
  }
  if (installed_total > MAX_INSTALLED_BYTES)
    co_return Failure{"The selected LADA packages exceed the maximum installed size"};

  const std::string id = util::make_uuid_v4();
  // The paths are stored in the caller's Attempt, so they are still known after an exception has
  // unwound this coroutine. Staging, backup and live folder share one parent, which suits
  // renaming, as a rename cannot cross file systems.
  attempt.staging_dir = addons_dir / (std::string(STAGING_PREFIX) + id);
  attempt.rollback_dir = addons_dir / (std::string(ROLLBACK_PREFIX) + id);
  attempt.live_dir = addons_dir / LIVE_NAME;
  const fs::path archive_dir = attempt.staging_dir / ARCHIVE_DIR_NAME;
  // Creating the archive folder also creates the staging folder, its parent.
  auto make_staging = [archive_dir] { return make_directories(archive_dir, "Failed to create LADA staging directory: "); };
  if (auto failure = co_await server::run_blocking(pool, make_staging)) co_return Failure{*failure};

  InstallContext context;
  context.download = DownloadContext{.manifest = manifest,
                                     .package_keys = keys,
                                     .archive_dir = archive_dir,
                                     .client = client,
                                     .source = release.source,
                                     .cancel = cancel,
                                     .progress = sink,
                                     .download_total = download_total,
                                     .pool = &pool};
  context.staging_dir = attempt.staging_dir;
  context.addons_dir = addons_dir;
  context.live_dir = attempt.live_dir;
  context.rollback_dir = attempt.rollback_dir;
  context.selected_backend = selected.backend;
  context.selected_package = selected.package;
  context.configured = configured;
  context.probe_bound = probe_bound;
  context.release = options.lada_release;
  context.accelerator_root = options.accelerator_root;
  // Set as the last step before the pipeline, when the paths are complete. From here on a failure
  // or exception makes install_lada run clean_up.
  attempt.pipeline_started = true;
  // Awaited rather than returned as a task, so this frame, with the manifest and client it holds,
  // lives until the pipeline has ended.
  co_return co_await install_packages(std::move(context));
}

}  // namespace

ProgressSink report_install_progress(manager::AddonManager& manager, LadaBackend configured) {
  // The sink keeps a reference to the manager, which must outlive each copy of it. The record is
  // written before the optional tap is called, so a tap sees a record that already shows the
  // reported progress.
  return [&manager, configured](const LadaInstallProgress& progress) {
    const StageView view = stage_view(progress.stage);
    manager.write_lada_record(AddonStatus::of(Kind::Repairing),
                              lada::readiness_with_status(view.status, configured, std::string(view.reason)), progress);
    if (const auto& tap = manager.options().lada_progress_tap) tap(progress);
  };
}

asio::awaitable<Result<LadaReadiness>> install_packages(InstallContext context) {
  // These values are taken out first because context.download is moved into download_packages
  // below and must not be read afterwards.
  asio::thread_pool& pool = *context.download.pool;
  const std::shared_ptr<const std::atomic<bool>> cancel = context.download.cancel;
  const ProgressSink sink = context.download.progress;
  const std::uint64_t total = context.download.download_total;
  const LadaReleaseManifest manifest = context.download.manifest;
  const fs::path archive_dir = context.download.archive_dir;

  auto downloaded = co_await download_packages(std::move(context.download));
  if (auto* failure = std::get_if<Failure>(&downloaded)) co_return *failure;
  DownloadedPackages packages = std::get<DownloadedPackages>(std::move(downloaded));

  if (is_set(cancel)) co_return cancelled();
  report(sink, progress_of(LadaInstallStage::Installing, packages.completed_bytes, total));
  auto extract = [archives = std::move(packages.archives), staging = context.staging_dir, cancel]() -> Done {
    return extract_packages(archives, staging, *cancel);
  };
  // An exception from unpacking becomes an ordinary failure text with its own prefix. Exceptions
  // from the other steps pass through to install_lada, which uses their bare message.
  Done extracted;
  try {
    extracted = co_await server::run_blocking(pool, std::move(extract));
  } catch (const std::exception& error) {
    extracted = std::string("LADA extraction task failed: ") + error.what();
  }
  if (extracted) co_return Failure{*extracted};
  // The archives lie inside the staging folder, which is later handed to activation as the new
  // deployment, so they have to go once unpacked.
  auto remove_archives = [archive_dir]() -> Done {
    std::error_code error;
    fs::remove_all(archive_dir, error);
    if (error) return "Failed to remove verified LADA archives: " + error.message();
    return std::nullopt;
  };
  if (auto failure = co_await server::run_blocking(pool, remove_archives)) co_return Failure{*failure};

  if (is_set(cancel)) co_return cancelled();
  report(sink, progress_of(LadaInstallStage::Validating, total, total));
  // Capturing the manifest by reference works because this coroutine stays suspended, with its
  // locals alive, until the pool has run the task. The later lambdas rely on the same.
  auto verify = [staging = context.staging_dir, &manifest] { return verify_installed_models(staging, manifest.models); };
  if (auto failure = co_await server::run_blocking(pool, verify)) co_return Failure{*failure};

  // The probe runs the staged copy, so its records name the staging folder.
  const lada::LadaDeployment staged =
      build_deployment(context.staging_dir, manifest, context.selected_backend, context.selected_package);
  auto write_staged = [&context, &manifest, &staged] {
    return write_deployment_records(context.staging_dir, manifest, staged, context.configured);
  };
  if (auto failure = co_await server::run_blocking(pool, write_staged)) co_return Failure{*failure};

  report(sink, progress_of(LadaInstallStage::Probing, total, total));
  lada::ProbeOptions probe{.bound = context.probe_bound,
                           .deployment_dir = context.staging_dir,
                           .deployment = staged,
                           .configured = context.configured,
                           .release = context.release,
                           .accelerator_root = context.accelerator_root,
                           .abandon = cancel};
  const lada::ProbeResult probed = co_await lada::run_runtime_probe(std::move(probe), pool);
  // Looked at before the readiness, so a cancelled probe is reported as a cancellation and not as
  // a probe failure.
  if (probed.abandoned) co_return cancelled();
  if (probed.readiness.status != LadaReadinessStatus::Ready)
    co_return Failure{probed.readiness.reason.value_or(std::string(PROBE_FAILED_TEXT))};

  if (is_set(cancel)) co_return cancelled();
  report(sink, progress_of(LadaInstallStage::Activating, total, total));
  // The records the live deployment keeps name its own folder.
  const lada::LadaDeployment live =
      build_deployment(context.live_dir, manifest, context.selected_backend, context.selected_package);
  // Written into the staging folder a second time, now with the live paths, so the records are
  // already in place when the folder is switched.
  auto write_live = [&context, &manifest, &live] {
    return write_deployment_records(context.staging_dir, manifest, live, context.configured);
  };
  if (auto failure = co_await server::run_blocking(pool, write_live)) co_return Failure{*failure};

  // The last look at the flag. Activation is not given it, so a cancel that arrives during the
  // switch does not stop it or change the result.
  if (is_set(cancel)) co_return cancelled();
  auto activate = [&context] {
    return activate_deployment(context.staging_dir, context.live_dir, context.rollback_dir);
  };
  if (auto failure = co_await server::run_blocking(pool, activate)) co_return Failure{*failure};
  co_return probed.readiness;
}

asio::awaitable<Result<LadaReadiness>> install_lada(manager::AddonManager& manager, std::chrono::milliseconds probe_bound,
                                                    bool license_accepted) {
  if (manager.shutting_down()) co_return Failure{std::string(SHUTDOWN_TEXT)};
  // Tried, never waited for: a verification or another installation holds it.
  std::shared_ptr<void> guard = manager.try_lock_lada_operations();
  // The guard is a local of this coroutine, so it is held through clean-up and the final record
  // write and released on every way out.
  if (!guard) co_return Failure{std::string(BUSY_TEXT)};
  const std::shared_ptr<std::atomic<bool>> cancel_flag = manager.lada_cancel_flag();
  // Cleared only once the guard is held; doing it earlier could wipe a cancel meant for the
  // operation that still holds the guard.
  cancel_flag->store(false);
  // The stop of all may have begun between the first look and the guard.
  if (manager.shutting_down()) co_return Failure{std::string(SHUTDOWN_TEXT)};

  const LadaBackend configured = manager.lada_configured_backend();
  auto& pool = manager.blocking_pool();
  auto take_snapshot = [&manager] { return manager.lada_record_snapshot(); };
  // Taken before the first progress report overwrites the record, so a failed reinstall can put
  // back the earlier status and readiness. Without a snapshot no final record is written.
  const std::optional<manager::LadaRecordSnapshot> snapshot = co_await server::run_blocking(pool, take_snapshot);

  Attempt attempt;
  Result<LadaReadiness> result = Failure{};
  try {
    result = co_await attempt_install(manager, probe_bound, license_accepted, configured, cancel_flag, attempt);
  } catch (const std::exception& error) {
    result = Failure{error.what()};
  }

  // Points into `result`, which must not be assigned again while this pointer is in use.
  const auto* failure = std::get_if<Failure>(&result);
  if (failure && attempt.pipeline_started) {
    auto undo = [&attempt] { clean_up(attempt); };
    try {
      co_await server::run_blocking(pool, undo);
    } catch (const std::exception&) {
      // The next recovery puts the folder in order.
    }
  }
  if (snapshot) {
    // The record is written after the clean-up, so the outcome appears only when the folders have
    // been dealt with. Passing no progress ends the progress display of the last stage.
    if (!failure) {
      manager.write_lada_record(AddonStatus::of(Kind::Installed), std::get<LadaReadiness>(result), std::nullopt);
    } else if (snapshot->installed) {
      // A failed reinstall leaves the working deployment as it was shown.
      manager.write_lada_record(snapshot->status, snapshot->readiness, std::nullopt);
    } else {
      manager.write_lada_record(AddonStatus::error(failure->message),
                                lada::readiness_with_status(LadaReadinessStatus::RuntimeFailure, configured, failure->message),
                                std::nullopt);
    }
  }
  co_return result;
}

}  // namespace quillmarsh::addons::lada_install
