// Administration of the task queue under /api/library: its status, the task
// list, cancelling one task, retrying failed ones, pausing and resuming the
// workers, and the clean-ups (reset, pending, per directory, duplicates,
// finished tasks). Everything works on the primary library's queue, which is
// the only one; no route takes a library id and none publishes an event.
//
// What a caller is shown and may change keeps to its scope
// (routes/visibility.h): for any caller but the unrestricted viewer, the
// status, the task list, cancel and every bulk action (retry, reset and the
// clean-ups) know only the tasks of directories it may see and the tasks that
// name no directory (see TaskScope): they act on those alone and count only
// those. A directory hidden from the caller is as good as one without tasks.
// The list's payloads carry no file-system paths for such a caller (their
// "path" and "..._path" members are left out). Pausing and resuming concern
// the whole queue, not its tasks, and are the same for every caller.
#pragma once

#include "routes/visibility.h"
#include "server/http.h"
#include "server/router.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::library {

// Query of GET /queue/tasks; every member optional.
struct TaskListQuery {
  std::optional<std::string> status;
  std::optional<std::string> task_type;
  std::optional<std::int64_t> limit;   // 50 when absent, capped at 200; zero and negatives kept
  std::optional<std::int64_t> offset;  // 0 when absent
};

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
std::optional<TaskScope> task_scope(const app::AppState& state, const visibility::Viewer& viewer);

// The routes below, relative to the mount prefix "/api/library":
//   GET    /queue                               get_queue_status
//   GET    /queue/tasks                         list_queue_tasks
//   POST   /queue/tasks/{task_id}/cancel        cancel_queue_task
//   POST   /queue/retry-failed                  retry_failed_tasks
//   POST   /queue/pause                         pause_queue
//   POST   /queue/resume                        resume_queue
//   GET    /queue/paused                        get_queue_paused
//   POST   /queue/reset                         reset_queue
//   DELETE /clear-pending-tasks                 clear_pending_tasks
//   DELETE /queue/pending                       clear_pending_queue
//   DELETE /queue/pending/directory/{directory_id}  clear_pending_for_directory
//   POST   /clear-duplicate-tasks               clear_duplicate_tasks
//   DELETE /queue/completed                     clear_completed_tasks
server::SubRouter queue_router();

// Blocking bodies (SQLite work; run them on the blocking pool). They throw
// server::AppError.
// {"by_status": {...}, "pending_by_type": {...}, "recent_failures": [...]}
nlohmann::json get_queue_status_blocking(const app::AppState& state, const visibility::Viewer& viewer);
// {"tasks": [...], "total": n}
nlohmann::json list_queue_tasks_blocking(const app::AppState& state, const TaskListQuery& query,
                                         const visibility::Viewer& viewer);
// {"cancelled": true, "previous_status": "...", "task_id": id}; 404 "Task {} not found"
// (also for a task outside the viewer's scope), 400 "Task {} is already {}".
nlohmann::json cancel_queue_task_blocking(const app::AppState& state, std::int64_t task_id,
                                          const visibility::Viewer& viewer);

// The bulk actions; each answers the number of rows it changed. For the
// unrestricted viewer they are the queue store's operations as they are; for
// any other viewer the same changes over the rows of its TaskScope only.
// Failed tasks back to pending (waking idle workers).
std::int64_t retry_failed_tasks_blocking(const app::AppState& state, const visibility::Viewer& viewer);
// Deletes every task, running ones included.
std::int64_t reset_queue_blocking(const app::AppState& state, const visibility::Viewer& viewer);
// Pending tasks (all, or those of `task_type`) become failed "Cancelled by user".
std::int64_t clear_pending_tasks_blocking(const app::AppState& state, const std::optional<std::string>& task_type,
                                          const visibility::Viewer& viewer);
// Deletes the pending tasks.
std::int64_t clear_pending_queue_blocking(const app::AppState& state, const visibility::Viewer& viewer);
// Deletes the pending tag tasks of an integer `directory_id` in any library.
// A directory that is hidden from the viewer, or that does not exist, gives 0.
std::int64_t clear_pending_for_directory_blocking(const app::AppState& state, std::int64_t directory_id,
                                                  const visibility::Viewer& viewer);
// Keeps the lowest id of each group of pending tasks with the same type and payload text.
std::int64_t clear_duplicate_tasks_blocking(const app::AppState& state, const visibility::Viewer& viewer);
// Deletes finished tasks that completed more than `hours` hours ago.
std::int64_t clear_completed_tasks_blocking(const app::AppState& state, std::int64_t hours,
                                            const visibility::Viewer& viewer);

// Handlers.
boost::asio::awaitable<server::Response> get_queue_status(server::RequestContext& context);
boost::asio::awaitable<server::Response> list_queue_tasks(server::RequestContext& context);
boost::asio::awaitable<server::Response> cancel_queue_task(server::RequestContext& context);
boost::asio::awaitable<server::Response> retry_failed_tasks(server::RequestContext& context);
boost::asio::awaitable<server::Response> pause_queue(server::RequestContext& context);
boost::asio::awaitable<server::Response> resume_queue(server::RequestContext& context);
boost::asio::awaitable<server::Response> get_queue_paused(server::RequestContext& context);
boost::asio::awaitable<server::Response> reset_queue(server::RequestContext& context);
boost::asio::awaitable<server::Response> clear_pending_tasks(server::RequestContext& context);
boost::asio::awaitable<server::Response> clear_pending_queue(server::RequestContext& context);
boost::asio::awaitable<server::Response> clear_pending_for_directory(server::RequestContext& context);
boost::asio::awaitable<server::Response> clear_duplicate_tasks(server::RequestContext& context);
boost::asio::awaitable<server::Response> clear_completed_tasks(server::RequestContext& context);

}  // namespace quillmarsh::routes::library
