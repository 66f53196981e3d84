/*
 * Guards the one job record with a mutex and renders copies of it as JSON. A copy run enters
 * through begin_run, which hands out a generation number; the run passes that number back to
 * update_if_current for its writes and to end_run at the end. Maintenance jobs are counted in the
 * same locked state, so runs and maintenance exclude each other. A stop changes only the record
 * and leaves the generation and the active flag to the run.
 */
#include "services/migration/job.h"

#include "db/directory_db.h"
#include "server/app_error.h"
#include "services/event_catalogue.h"
#include "services/events.h"
#include "util/time.h"

#include <utility>

namespace quillmarsh::services::migration {

namespace {

std::string now_text() { return util::format_rfc3339_utc(std::chrono::system_clock::now()); }

// An empty optional becomes JSON null, so its key stays in the answer.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json optional_json(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

constexpr const char* START_REFUSAL = "A migration is already in progress";

}  // namespace

std::string_view status_text(MigrationStatus status) {
  switch (status) {
    case MigrationStatus::Idle:
      return "idle";
    case MigrationStatus::Running:
      return "running";
    case MigrationStatus::Completed:
      return "completed";
    case MigrationStatus::Cancelled:
      return "cancelled";
  }
  return "idle";
}

std::string_view direction_text(MigrationDirection) { return "to_main_db"; }

MigrationJob::MigrationJob(MigrationJobOptions options) : options_(options) {}

MigrationJobState MigrationJob::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

nlohmann::json MigrationJob::overview_json(const std::filesystem::path& directories_folder) const {
  // Listing the folder happens outside the lock: it touches the file system.
  const bool per_directory = !db::directory_db::list_directory_db_ids(directories_folder).empty();
  // One copy supplies all the record's fields below, so they belong to the same moment and the
  // JSON is built without the lock.
  const auto state = snapshot();
  nlohmann::json progress = nullptr;
  if (state.progress) {
    const auto& p = *state.progress;
    progress = {{"completed", p.completed},
                {"current_directory", optional_json(p.current_directory)},
                {"current_directory_id", optional_json(p.current_directory_id)},
                {"directories_completed", p.directories_completed},
                {"directories_total", p.directories_total},
                {"total", p.total}};
  }
  return {{"completed_at", optional_json(state.completed_at)},
          {"current_mode", per_directory ? "per_directory" : "main_db"},
          {"direction", direction_text(state.direction)},
          {"errors", state.errors},
          {"progress", std::move(progress)},
          {"started_at", optional_json(state.started_at)},
          {"status", status_text(state.status)}};
}

nlohmann::json MigrationJob::status_json() const {
  const auto state = snapshot();
  // Before the first start there is no progress; the defaults then give zeros and nulls, where
  // overview_json answers a null "progress".
  const MigrationProgress progress = state.progress.value_or(MigrationProgress{});
  return {{"completed", progress.completed},
          {"completed_at", optional_json(state.completed_at)},
          {"current_directory", optional_json(progress.current_directory)},
          {"current_directory_id", optional_json(progress.current_directory_id)},
          {"directories_completed", progress.directories_completed},
          {"directories_total", progress.directories_total},
          {"errors", state.errors},
          {"started_at", optional_json(state.started_at)},
          {"status", status_text(state.status)},
          {"total", progress.total}};
}

// The answer can be outdated as soon as the lock is released, so begin_run repeats the same test
// itself.
std::optional<std::string> MigrationJob::start_refusal() const {
  const std::lock_guard lock(mutex_);
  if (run_active_ || maintenance_jobs_ > 0 || state_.status == MigrationStatus::Running) return START_REFUSAL;
  return std::nullopt;
}

std::uint64_t MigrationJob::begin_run(std::int64_t directories_total) {
  const std::lock_guard lock(mutex_);
  // After a stop the status is already Cancelled while the run may still be working; run_active_
  // covers that gap. Throwing before the first write keeps the previous job's record intact.
  if (run_active_ || maintenance_jobs_ > 0 || state_.status == MigrationStatus::Running) {
    throw server::AppError::bad_request(START_REFUSAL);
  }
  state_.status = MigrationStatus::Running;
  state_.direction = MigrationDirection::ToMainDb;
  MigrationProgress fresh;
  fresh.directories_total = directories_total;
  state_.progress = fresh;
  state_.errors.clear();
  state_.started_at = now_text();
  state_.completed_at.reset();
  run_active_ = true;
  // fetch_add returns the old value, hence the + 1: the counter starts at 0, so the first run gets
  // 1.
  return generation_.fetch_add(1) + 1;
}

void MigrationJob::stop(const events::EventSender& events) {
  const std::lock_guard lock(mutex_);
  if (state_.status != MigrationStatus::Running) {
    throw server::AppError::bad_request("No migration is currently running");
  }
  // The generation stays the same, so is_current and update_if_current still accept the stopped
  // run; it has to read this status to notice the stop.
  state_.status = MigrationStatus::Cancelled;
  state_.completed_at = now_text();
  events::broadcast_event(events, events::kMigrationError, {{"error", "Migration cancelled by user"}});
}

bool MigrationJob::is_current(std::uint64_t generation) const { return generation_.load() == generation; }

// `change` runs with the non-recursive mutex held, so it must not call snapshot or another locking
// method of this job.
bool MigrationJob::update_if_current(std::uint64_t generation,
                                     const std::function<void(MigrationJobState&)>& change) {
  const std::lock_guard lock(mutex_);
  if (generation_.load() != generation) return false;
  change(state_);
  return true;
}

void MigrationJob::end_run(std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  // The status is left alone: a record still at Running would go on refusing starts.
  if (generation_.load() == generation) run_active_ = false;
}

// Other maintenance jobs are no reason to refuse, so several may overlap; that is why they are
// counted and not flagged.
std::uint64_t MigrationJob::begin_maintenance(std::string_view refusal_text) {
  const std::lock_guard lock(mutex_);
  if (run_active_ || state_.status == MigrationStatus::Running) {
    throw server::AppError::bad_request(std::string(refusal_text));
  }
  ++maintenance_jobs_;
  return generation_.load();
}

void MigrationJob::end_maintenance(std::uint64_t seen_generation, bool reset) {
  const std::lock_guard lock(mutex_);
  // With two jobs open the count drops from 2 to 1, and starts stay refused until the second ends.
  if (maintenance_jobs_ > 0) --maintenance_jobs_;
  if (reset && generation_.load() == seen_generation) state_ = MigrationJobState{};
}

// If begin_maintenance throws here, the object was never constructed and its destructor does not
// run, so a refused job is not subtracted from the count.
MaintenanceScope::MaintenanceScope(MigrationJob& job, std::string_view refusal_text)
    : job_(job), seen_(job.begin_maintenance(refusal_text)) {}

MaintenanceScope::~MaintenanceScope() { job_.end_maintenance(seen_, reset_); }

}  // namespace quillmarsh::services::migration
