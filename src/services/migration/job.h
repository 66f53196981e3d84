// The one migration job of the program: what the page reads back (status,
// progress, the errors of the last job, its times) and what keeps two copy
// runs from ever writing at once.
//
// Every section under the lock is short: nothing holds it across a database
// job, a co_await or a wait for another task. The stop sends its event while
// it still holds the lock, so a status read after that event shows the stop.
//
// A start takes a new generation and sets `run_active` in the same section
// in which it checks that no run is active and no cleanup or source
// deletion is working, so two starts can never both pass. Only the run
// clears `run_active`, as its very last step, also after a stop. A run whose
// generation is no longer the job's writes nothing more to the record,
// sends no event and stops copying.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::events {
class EventSender;
}

namespace quillmarsh::services::migration {

enum class MigrationStatus { Idle, Running, Completed, Cancelled };
// "idle", "running", "completed", "cancelled"
std::string_view status_text(MigrationStatus status);

enum class MigrationDirection { ToMainDb };
// "to_main_db"
std::string_view direction_text(MigrationDirection direction);

struct MigrationProgress {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::optional<std::string> current_directory;
  std::optional<std::int64_t> current_directory_id;
  std::int64_t directories_total = 0;
  std::int64_t directories_completed = 0;
};

// The record the routes show. Its initial value is also what a successful
// cleanup restores.
struct MigrationJobState {
  MigrationStatus status = MigrationStatus::Idle;
  MigrationDirection direction = MigrationDirection::ToMainDb;
  std::optional<MigrationProgress> progress;
  std::vector<std::string> errors;
  std::optional<std::string> started_at;    // RFC 3339, UTC
  std::optional<std::string> completed_at;  // RFC 3339, UTC
};

// Places where tests hold or fail the work; all empty in the program.
struct MigrationTestHooks {
  // Called on the copy's blocking thread before the `index`-th (0-based)
  // source image of `directory_id` is written.
  std::function<void(std::int64_t directory_id, std::int64_t index)> before_copy_image;
  // Called on the cleanup's blocking thread before each image it removes.
  std::function<void(std::int64_t image_id)> before_cleanup_image;
  // Stands in for removing one file of a source database (<id>.db, -wal,
  // -shm); throws std::filesystem::filesystem_error to fail it. Empty: the
  // real removal.
  std::function<void(const std::filesystem::path&)> remove_file;
};

struct MigrationJobOptions {
  // How long deleting a source database waits for the connections other
  // requests still hold on it before the line ends "the database is in use".
  std::chrono::milliseconds pool_return_wait = std::chrono::seconds(30);
};

class MigrationJob {
 public:
  explicit MigrationJob(MigrationJobOptions options = {});
  MigrationJob(const MigrationJob&) = delete;
  MigrationJob& operator=(const MigrationJob&) = delete;

  const MigrationJobOptions& options() const { return options_; }
  MigrationTestHooks hooks;  // set by tests before any request

  // A copy of the record (one short section).
  MigrationJobState snapshot() const;

  // {completed_at, current_mode, direction, errors, progress, started_at,
  // status}; `current_mode` from the database files in `directories_folder`.
  nlohmann::json overview_json(const std::filesystem::path& directories_folder) const;
  // The status answer: progress flattened into the top level.
  nlohmann::json status_json() const;

  // Why a start is refused now ("A migration is already in progress"), or
  // nothing. A read for /validate: nothing is reserved.
  std::optional<std::string> start_refusal() const;

  // The start's one section: refused (AppError 400 "A migration is already
  // in progress") while a run is active or a cleanup or source deletion
  // works; otherwise writes the start's fields (status running, a fresh
  // progress with `directories_total`, errors emptied, started_at now,
  // completed_at cleared), sets run_active and answers the run's generation.
  std::uint64_t begin_run(std::int64_t directories_total);

  // The stop: status cancelled and completed_at now, with `migration_error`
  // {"error": "Migration cancelled by user"} sent on `events` inside the
  // section. AppError 400 "No migration is currently running" otherwise,
  // with no event.
  void stop(const events::EventSender& events);

  // Whether `generation` is still the job's (lock-free).
  bool is_current(std::uint64_t generation) const;

  // Runs `change` on the record under the lock when `generation` is current;
  // answers whether it ran. The copy run writes through this only.
  bool update_if_current(std::uint64_t generation, const std::function<void(MigrationJobState&)>& change);

  // Clears run_active when `generation` is the run that set it: the copy
  // run's very last step, on every way out of it.
  void end_run(std::uint64_t generation);

  // Cleanup and source deletion: refused with AppError 400 `refusal_text`
  // while a run is active (also after a stop, until the run has ended);
  // otherwise counts one more maintenance job (starts are refused until it
  // ends) and answers the generation seen.
  std::uint64_t begin_maintenance(std::string_view refusal_text);
  // Ends one maintenance job; with `reset`, puts the record back to its
  // initial value when `seen_generation` is still the job's.
  void end_maintenance(std::uint64_t seen_generation, bool reset);

 private:
  MigrationJobOptions options_;
  mutable std::mutex mutex_;
  MigrationJobState state_;
  std::atomic<std::uint64_t> generation_{0};
  bool run_active_ = false;
  int maintenance_jobs_ = 0;
};

// The RAII form of begin_maintenance / end_maintenance(…, false) for error
// paths; commit(true) asks for the reset on the way out.
class MaintenanceScope {
 public:
  MaintenanceScope(MigrationJob& job, std::string_view refusal_text);
  ~MaintenanceScope();
  MaintenanceScope(const MaintenanceScope&) = delete;
  MaintenanceScope& operator=(const MaintenanceScope&) = delete;
  void reset_on_exit() { reset_ = true; }

 private:
  MigrationJob& job_;
  std::uint64_t seen_;
  bool reset_ = false;
};

}  // namespace quillmarsh::services::migration
