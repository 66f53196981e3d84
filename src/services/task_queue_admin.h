// Administration of the task queue as a caller does it: its status, the task
// list, cancelling one task, retrying failed ones, pausing and resuming the
// workers, and the clean-ups (reset, pending, per directory, duplicates,
// finished tasks). Everything works on the primary library's queue, which is
// the only one; nothing here publishes an event.
//
// What a caller is shown and may change keeps to what it may see
// (services/visibility.h): for any viewer but the unrestricted one, the
// status, the task list, cancel and every bulk action know only the tasks of
// directories it may see and the tasks that name no directory (TaskScope):
// they act on those alone and count only those. A directory hidden from the
// viewer is as good as one without tasks. The list's payloads carry no
// file-system paths for such a viewer (their "path" and "..._path" members
// are left out). For the unrestricted viewer each call is the queue store's
// own operation (services/task_queue.h) as it is; the scoped statements here
// repeat the store's with the scope's condition added, so a restricted
// viewer's action is the store's over fewer rows. Pausing and resuming concern
// the whole queue, not its tasks, and are the same for every viewer.
//
// Failures are util::DomainError: "Task {} not found", "Task {} is already
// {}", Internal "Connection pool error: {}", "Database error: {}" and the
// errors of the visible set. Functions marked Blocking run on the blocking
// pool.
#pragma once

#include "services/context.h"
#include "services/task_queue.h"
#include "services/visibility.h"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::task_queue_admin {

// A page of the list when the caller names no limit.
inline constexpr std::int64_t kDefaultListLimit = 50;
// How many of the latest failures the status shows.
inline constexpr std::size_t kRecentFailures = 10;
// Finished tasks older than this many hours are cleared when the caller names no age.
inline constexpr std::int64_t kDefaultPurgeHours = 24;

// The tasks one viewer may know of, as a condition on task_queue rows: a
// task whose payload has no integer `directory_id` names no directory and
// passes; any other passes when the viewer may see that directory of the
// library its `library_id` names (the primary library when it names none,
// names "primary" or is not a text). Tasks of libraries not open now do not
// pass.
struct TaskScope {
  std::string primary_uuid;
  std::string visible_directories;  // a JSON array of "<library uuid>:<directory id>" texts

  // The condition, reading its two values from the parameters ?first and ?first+1.
  static std::string condition(int first);
  void bind(SQLite::Statement& statement, int first) const;
};

// The scope of `viewer`, or nothing (every task) for the unrestricted
// viewer. The errors of visibility::load_visible_directory_ids. Blocking.
std::optional<TaskScope> task_scope(const ServiceContext& context, const visibility::Viewer& viewer);

struct QueueStatus {
  std::map<std::string, std::int64_t> by_status;     // statuses without tasks are absent
  std::map<std::string, std::int64_t> open_by_type;  // pending or processing tasks per type
  std::vector<task_queue::FailedTaskSummary> recent_failures;  // at most kRecentFailures, latest first
};

// The queue's counts and latest failures as the viewer may know them. Blocking.
QueueStatus queue_status(const ServiceContext& context, const visibility::Viewer& viewer);

struct TaskListRequest {
  std::optional<std::string> status;
  std::optional<std::string> task_type;
  // kDefaultListLimit when absent, capped at task_queue::kMaxListLimit; zero and negatives kept.
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;  // 0 when absent
};

struct TaskList {
  nlohmann::json tasks = nlohmann::json::array();  // each as task_queue::task_record_json shows it
  std::int64_t total = 0;  // the matching rows, also those left out for having no payload
};

// One page of the tasks, in the store's order. A row without a payload
// cannot be shown as a task and is left out of the page. Blocking.
TaskList list_tasks(const ServiceContext& context, const TaskListRequest& request,
                    const visibility::Viewer& viewer);

// Cancels one task; the status it had before. Throws NotFound "Task {} not
// found" (also for a task outside the viewer's scope) and Invalid "Task {}
// is already {}". Blocking.
std::string cancel_task(const ServiceContext& context, std::int64_t task_id, const visibility::Viewer& viewer);

// The bulk actions; each answers the number of rows it changed. Blocking.
// Failed tasks back to pending (waking idle workers).
std::int64_t retry_failed_tasks(const ServiceContext& context, const visibility::Viewer& viewer);
// Deletes every task, running ones included.
std::int64_t reset_queue(const ServiceContext& context, const visibility::Viewer& viewer);
// Pending tasks (all, or those of `task_type`) become failed "Cancelled by user".
std::int64_t cancel_pending_tasks(const ServiceContext& context, const std::optional<std::string>& task_type,
                                  const visibility::Viewer& viewer);
// Deletes the pending tasks.
std::int64_t delete_pending_tasks(const ServiceContext& context, const visibility::Viewer& viewer);
// Deletes the pending tag tasks of an integer `directory_id` in any library.
// A directory that is hidden from the viewer, or that does not exist, gives 0.
std::int64_t delete_pending_tag_tasks_for_directory(const ServiceContext& context, std::int64_t directory_id,
                                                    const visibility::Viewer& viewer);
// Keeps the lowest id of each group of pending tasks with the same type and payload text.
std::int64_t clear_duplicate_tasks(const ServiceContext& context, const visibility::Viewer& viewer);
// Deletes finished tasks that completed more than `hours` hours ago.
std::int64_t delete_finished_tasks_older_than(const ServiceContext& context, std::int64_t hours,
                                              const visibility::Viewer& viewer);

// Pausing and resuming the workers, logged as the queue's own state changes.
// Neither blocks.
void pause(const ServiceContext& context);
void resume(const ServiceContext& context);
bool is_paused(const ServiceContext& context);

}  // namespace quillmarsh::services::task_queue_admin
