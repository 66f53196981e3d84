// The persistent task queue: every piece of background work of every library
// is a row of `task_queue` in the primary library's library.db.
//
// This module owns the task record (statuses, retries), the store
// operations on it (enqueue with duplicate suppression, claim, finish with
// retries and back-off, stuck-task reset, and the administration's queries and
// clean-ups), the worker threads that run tasks, and the program's dispatch
// registry (the task types, their payload records and bodies live in tasks/).
//
// Every store operation is blocking SQLite work: call it from a worker thread
// or the blocking pool, never from an async runtime thread. Store errors are
// thrown as util::DomainError (Internal, "Connection pool error: {}" or
// "Database error: {}").
//
// Payloads are compact JSON objects with their keys in byte order. A stored
// payload that is NULL or not JSON is read as JSON null; it never stops other
// tasks from running.
#pragma once

#include "db/library.h"
#include "services/task_queue_controls.h"
#include "services/tasks/payloads.h"
#include "services/tasks/registry.h"
#include "services/tasks/task_types.h"
#include "util/domain_error.h"
#include "services/sidecar_access.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::task_queue {

// Task statuses as stored.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// A task runs at most this many times before it fails for good.
inline constexpr std::int64_t kMaxAttempts = 3;
// Stored error messages are cut to this many characters (not bytes).
inline constexpr std::size_t kMaxErrorMessageChars = 4096;
// The largest page the task list hands out.
inline constexpr std::int64_t kMaxListLimit = 200;

// Timings of the queue. The defaults are the program's; tests shorten them.
struct QueueTimings {
  // A failed task waits retry_base_delay * 2^(attempts before the failure):
  // 1 s, then 2 s. Whole seconds, as due times are stored to the second.
  std::chrono::seconds retry_base_delay{1};
  // How long a paused worker sleeps before it looks at the flag again
  // (resume wakes it sooner).
  std::chrono::milliseconds paused_poll{2000};
  // The longest an idle worker waits for the new-task signal.
  std::chrono::milliseconds idle_wait{5000};
  // The pause after a claim or finish error, so a broken database does not spin.
  std::chrono::milliseconds error_pause{2000};
  // Writing a task's final status is tried this many times, waiting
  // finish_retry_delay, then twice that, and so on, between tries.
  int finish_write_tries = 4;
  std::chrono::milliseconds finish_retry_delay{250};
  // The guardians' waits: from their start to their first look, and after
  // each look (a sweep or a skip) to the next.
  std::chrono::milliseconds age_guardian_first_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds tag_guardian_first_wait{std::chrono::seconds(300)};
  std::chrono::milliseconds guardian_wait{std::chrono::seconds(300)};
};

// ---------------------------------------------------------------------------
// Payload reading
// ---------------------------------------------------------------------------

// The payload text as JSON; null for an empty or invalid text.
nlohmann::json parse_payload(std::string_view text);

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

// One task to queue. Without `priority` the type's own (tasks/task_types.h;
// 0 for a type the list does not know).
struct TaskRequest {
  std::string task_type;
  nlohmann::json payload;
  std::optional<std::int32_t> priority;
  // For a type whose duplicates are image work: look for open work on this image.
  std::optional<std::int64_t> dedupe_image_id;
};

// Queues pending tasks and wakes idle workers; for each request the new
// task's id, or nullopt when it duplicates queued work (see DedupeRule):
// - directory work (scan_directory, verify_files, complete_directory_imports
//   with an integer `directory_id`): there is never more than one open task
//   per type, library and directory, also when writers race: the store holds
//   each one's identity under a unique key, so of two concurrent requests one
//   queues and the other gets nullopt. A completion requested while the open
//   one runs makes that one run once more when it ends (the files it is for
//   may have come after its work list was read).
// - image work (tag, age_detect, extract_metadata) with `dedupe_image_id`: a
//   pending or processing task of the same type whose `image_id` is that id,
//   whose `directory_id` is the same integer (or absent in both) and whose
//   library is the same. Earlier requests of the same call count as queued.
// Libraries compare as one when both name the primary library: `library_id`
// absent or not a text, "primary", or the primary library's uuid.
//
// The requests are written in one transaction: on a failure nothing of them
// is queued and the error is raised. When at least one task was queued, one
// `task_queued` event tells the library channel how many and of which types.
std::vector<std::optional<std::int64_t>> enqueue_tasks(const services::ServiceContext& state,
                                                       std::span<const TaskRequest> requests);

// enqueue_tasks for one request.
std::optional<std::int64_t> enqueue_task(const services::ServiceContext& state, std::string_view task_type,
                                         const nlohmann::json& payload,
                                         std::optional<std::int32_t> priority = std::nullopt,
                                         std::optional<std::int64_t> dedupe_image_id = std::nullopt);

// Queueing in parts, announced once: for work that keeps what an earlier
// part queued when a later part fails (a walk over many directories, a batch
// whose items each succeed or fail alone), yet must not flood the library
// channel with one event per part: each subscriber holds at most
// events::kChannelCapacity unread messages and loses the oldest beyond.
//
// write() is enqueue_tasks without the event: its requests in one
// transaction, all or none of them, idle workers woken when it committed
// any. The one `task_queued` event of everything the parts queued (count and
// types, about one directory only when every task names the same one) goes
// out from announce() or, at the latest, when the batch is destroyed, so an
// exception part-way still announces what was queued before it.
class TaskBatch {
 public:
  explicit TaskBatch(const services::ServiceContext& state);
  ~TaskBatch();
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  std::vector<std::optional<std::int64_t>> write(std::span<const TaskRequest> requests);
  std::optional<std::int64_t> write(const TaskRequest& request);
  // Tasks queued by the parts so far.
  std::size_t queued() const;
  // Sends the event once (nothing when no task was queued); later parts are
  // announced by a later call. Never throws.
  void announce() noexcept;

 private:
  struct Tally;
  const services::ServiceContext& state_;
  std::unique_ptr<Tally> tally_;
  std::size_t queued_ = 0;
};

// Takes the next due pending task (highest priority, then the earlier of its
// retry time or creation time, then the older) and marks it processing.
std::optional<QueuedTask> claim_next_task(const services::ServiceContext& state);

// Records how a claimed task ended and returns the status its row holds
// afterwards: cancelled when `cancelled`; completed on success, or pending
// again (due at once, the same attempt count) when a run once more was
// requested while it ran; otherwise pending again with a due time (retry) or
// failed after kMaxAttempts runs, with the failure's text as error_message.
// Only a row still processing is changed. A scheduled retry wakes idle
// workers when it falls due.
std::string finish_task(const services::ServiceContext& state, std::int64_t task_id, std::string_view task_type,
                        std::int64_t attempts, const std::optional<util::DomainError>& failure, bool cancelled,
                        const QueueTimings& timings = {});

// Returns every processing row to pending (clearing its due and start
// times); the number of rows changed.
std::int64_t reset_stuck_tasks(const services::ServiceContext& state);

// Folds open directory work queued more than once for one (type, library,
// directory), as written before the store refused it or under another name
// of the primary library, into one open task: the running one, else the
// oldest; the others become cancelled ("Duplicate of an open task for the
// same directory"). The number cancelled.
std::int64_t fold_duplicate_open_tasks(const services::ServiceContext& state);

// --- Administration ---------------------------------------------------------

// One row of task_queue. `payload` is the stored text, nullopt for NULL.
struct TaskRecord {
  std::int64_t id = 0;
  std::string task_type;
  std::optional<std::string> payload;
  std::string status;
  std::int64_t priority = 0;
  std::int64_t attempts = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
};

// The record as the task list shows it: the eleven columns under their
// names; `payload` parsed (a text that is not JSON gives {}, NULL gives null).
nlohmann::json task_record_json(const TaskRecord& record);

struct TaskListFilter {
  std::optional<std::string> status;     // exact match when given (also "")
  std::optional<std::string> task_type;  // exact match when given (also "")
  std::int64_t limit = 50;               // above kMaxListLimit becomes kMaxListLimit; negative: no limit
  std::int64_t offset = 0;               // negative counts as 0
};

struct TaskPage {
  std::vector<TaskRecord> tasks;  // processing, pending, failed, cancelled, completed; then priority
                                  // high to low; then newest first
  std::int64_t total = 0;         // rows matching the filter, regardless of limit and offset
};

TaskPage list_tasks(const services::ServiceContext& state, const TaskListFilter& filter);

// Number of tasks per status; statuses without tasks are absent.
std::map<std::string, std::int64_t> count_tasks_by_status(const services::ServiceContext& state);
// Number of pending or processing tasks per task type; types without such tasks are absent.
std::map<std::string, std::int64_t> count_open_tasks_by_type(const services::ServiceContext& state);

struct FailedTaskSummary {
  std::int64_t id = 0;
  std::string task_type;
  std::optional<std::string> error_message;
  std::int64_t attempts = 0;
};
// The failed tasks that ended last (newest completed_at first; NULL last), at most `limit`.
std::vector<FailedTaskSummary> recent_failures(const services::ServiceContext& state, std::size_t limit = 10);

enum class CancelResult {
  Cancelled,        // the row was pending, processing or failed and is now cancelled
  NotFound,         // no task has this id
  AlreadyFinished,  // the row is completed or cancelled (see `status`); nothing changed
};
struct CancelOutcome {
  CancelResult result = CancelResult::NotFound;
  // Cancelled: the status the row had before. AlreadyFinished: the status it holds.
  std::string status;
  // Cancelled: whether a worker of this process was running the task and was told to stop.
  bool signalled_running = false;
};
// Cancels one task. Only a row that is pending, processing or failed at the
// moment of the update changes, so a task a worker finished in between is
// reported as AlreadyFinished with its final status. A running task's
// cancellation token is set; its worker keeps the row cancelled.
CancelOutcome cancel_task(const services::ServiceContext& state, std::int64_t task_id);

// Every failed task back to pending with attempts 0 and its times cleared,
// except one whose directory work another open task holds already; wakes
// idle workers (also when nothing changed). The number of rows changed.
std::int64_t retry_failed_tasks(const services::ServiceContext& state);

// Pending tasks (all, or those of `task_type`) become failed with
// error_message "Cancelled by user". The number of rows changed.
std::int64_t cancel_pending_tasks(const services::ServiceContext& state,
                                  const std::optional<std::string>& task_type = std::nullopt);
// Deletes every pending task; the number deleted.
std::int64_t delete_pending_tasks(const services::ServiceContext& state);
// Deletes the pending tag tasks whose payload's `directory_id` is the JSON
// integer `directory_id`, whatever their library; the number deleted.
std::int64_t delete_pending_tag_tasks_for_directory(const services::ServiceContext& state, std::int64_t directory_id);
// Among pending tasks with the same task type and payload text, keeps the
// lowest id and deletes the others; the number deleted.
std::int64_t clear_duplicate_tasks(const services::ServiceContext& state);
// Deletes completed, failed and cancelled tasks whose completed_at lies more
// than `hours` hours in the past (a negative value deletes nothing); the number deleted.
std::int64_t delete_finished_tasks_older_than(const services::ServiceContext& state, std::int64_t hours);
// Deletes every task, running ones included; the number deleted.
std::int64_t delete_all_tasks(const services::ServiceContext& state);

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

// The bodies of the task types whose work lives in other modules. An empty
// function means that work is not available in this build: its tasks fail
// with "<type> tasks are not available yet". Each body throws
// util::DomainError on failure; anything else it throws is recorded as
// "Task join error: {what}".
struct TaskBodies {
  std::function<void(const TaskRun&, const TagRequest&)> tag;
  std::function<void(const TaskRun&, const AgeDetectRequest&)> age_detect;
  std::function<void(const std::shared_ptr<services::ServiceContext>&, const db::library::LibraryHandle&,
                     const ScanRequest&)>
      rescan_directory;
  // One directory, or every directory of the library when none is named.
  std::function<void(const std::shared_ptr<services::ServiceContext>&, const db::library::LibraryHandle&,
                     std::optional<std::int64_t> directory_id)>
      verify_files;
  std::function<void(const std::shared_ptr<services::ServiceContext>&, const db::library::LibraryHandle&,
                     std::int64_t directory_id, const CancellationToken&)>
      complete_directory_imports;
  std::function<void(const db::library::LibraryHandle&, std::int64_t directory_id, std::int64_t image_id,
                     const std::string& image_path)>
      update_file_hash;
  std::function<void(const db::library::LibraryHandle&, std::optional<std::int64_t> directory_id,
                     std::int64_t image_id, const std::string& image_path)>
      extract_metadata;
};

// The bodies this build provides: the directory rescan, the file verification, the import completion
// and the metadata extraction (with its import completion step).
TaskBodies default_task_bodies();

// The program's registry: every task type of tasks/task_types.h with its
// payload record and the body `bodies` gives it (upload's is the queue's own).
TaskRegistry make_task_registry(const TaskBodies& bodies);

// Runs one claimed task: resolves its library, then runs the handler its type
// has in `registry`. Throws util::DomainError when the task fails (a library
// that is not mounted, a payload that fails its record's checks, a body's
// error, a body that is not available, an unknown task type).
void dispatch_task(const std::shared_ptr<services::ServiceContext>& state, const QueuedTask& task,
                   const nlohmann::json& payload, const CancellationToken& cancel, const TaskRegistry& registry);
// dispatch_task with make_task_registry(bodies).
void execute_task(const std::shared_ptr<services::ServiceContext>& state, const QueuedTask& task,
                  const nlohmann::json& payload, const CancellationToken& cancel, const TaskBodies& bodies);

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

// A worker count from text: an optional "+" and decimal digits only, fitting
// 64 bits; 0 becomes 1. nullopt otherwise.
std::optional<std::size_t> parse_worker_count(std::string_view text);
// The count when nothing is configured: processors / 2 when that is at least
// 3, else 2 (also when the processor count is unknown).
std::size_t worker_count_for_processors(std::optional<std::size_t> processors);
// QUILLMARSH_TASK_QUEUE_WORKERS, else the `task_queue_workers` text of a
// `settings` table in the primary library's database, else the processor
// rule; never fails. Counts above kMaxWorkers are lowered to it.
std::size_t resolve_worker_count(const db::library::Library& primary);
inline constexpr std::size_t kMaxWorkers = 64;

struct QueueOptions {
  QueueTimings timings;
  TaskBodies bodies = default_task_bodies();
  // Overrides resolve_worker_count when set.
  std::optional<std::size_t> worker_count;
  // The add-ons' sidecars, for the enrichment bodies and the guardians; the
  // program's start gives the add-on manager's. Empty: every add-on counts as
  // stopped. With a lookup and no tag body of its own, the queue tags through it.
  SidecarLookup sidecars;
};

// Starts the queue once per process: a second start logs
// "[TaskQueue] Already running" and does nothing. Folds duplicate open tasks,
// resets stuck tasks, settles the worker count and starts that many worker
// threads, then the tag and the age guardian (task_queue_guardians.h), whose
// waits the stop ends at once. Never throws: a
// failure to start threads is logged and leaves the queue stopped.
// Blocking (SQLite): call it from a thread that may block.
void start_task_queue(const std::shared_ptr<services::ServiceContext>& state, QueueOptions options = {});

// Clears the running flag, wakes the workers and waits for them to finish
// the tasks they are running. Afterwards the queue can be started again.
// Does nothing when the queue is not running. Never call it from a task body.
void stop_task_queue(services::ServiceContext& state);

}  // namespace quillmarsh::services::task_queue
