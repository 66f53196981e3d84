// Administration of the task queue under /api/library: its status, the task
// list, cancelling one task, retrying failed ones, pausing and resuming the
// workers, and the clean-ups (reset, pending, per directory, duplicates,
// finished tasks). Everything works on the primary library's queue, which is
// the only one; no route takes a library id and none publishes an event.
//
// What a caller is shown and may change keeps to its scope: the rules and
// statements live in services/task_queue_admin.h; each route here decodes,
// calls it with the caller's viewer (routes/visibility.h) and encodes.
#pragma once

#include "routes/visibility.h"
#include "server/http.h"
#include "server/router.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::library {

// Query of GET /queue/tasks; every member optional (the defaults and the
// cap are services::task_queue_admin::TaskListRequest's).
struct TaskListQuery {
  std::optional<std::string> status;
  std::optional<std::string> task_type;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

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
