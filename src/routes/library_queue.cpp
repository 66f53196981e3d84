#include "routes/library_queue.h"

#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "server/state.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <memory>
#include <utility>

namespace quillmarsh::routes::library {

// Declared at namespace scope of the record's own namespace, as the decoder
// finds it by argument-dependent lookup.
QUILLMARSH_RECORD(TaskListQuery, OPTIONAL(status), OPTIONAL(task_type), OPTIONAL(limit), OPTIONAL(offset));

namespace {

namespace asio = boost::asio;
namespace tq = services::task_queue;
using nlohmann::json;
using server::RequestContext;
using server::Response;

// Pause and resume are the queue's own state changes, so they are logged
// under the queue's target rather than the routes'.
constexpr const char* kQueueLogTarget = "quillmarsh_lib::services::task_queue";

constexpr std::int64_t kDefaultListLimit = 50;
constexpr std::size_t kRecentFailures = 10;
constexpr std::int64_t kDefaultPurgeHours = 24;

struct ClearPendingQuery {
  std::optional<std::string> task_type;
};
QUILLMARSH_RECORD(ClearPendingQuery, OPTIONAL(task_type));

struct ClearCompletedQuery {
  std::optional<std::int64_t> older_than_hours;
};
QUILLMARSH_RECORD(ClearCompletedQuery, OPTIONAL(older_than_hours));

json count_map(const std::map<std::string, std::int64_t>& counts) {
  json object = json::object();
  for (const auto& [key, value] : counts) object[key] = value;
  return object;
}

}  // namespace

// --- Blocking bodies ----------------------------------------------------------------

json get_queue_status_blocking(const server::AppState& state) {
  json failures = json::array();
  for (const auto& failure : tq::recent_failures(state, kRecentFailures)) {
    failures.push_back({{"attempts", failure.attempts},
                        {"error", failure.error_message ? json(*failure.error_message) : json(nullptr)},
                        {"id", failure.id},
                        {"type", failure.task_type}});
  }
  return {{"by_status", count_map(tq::count_tasks_by_status(state))},
          {"pending_by_type", count_map(tq::count_open_tasks_by_type(state))},
          {"recent_failures", std::move(failures)}};
}

json list_queue_tasks_blocking(const server::AppState& state, const TaskListQuery& query) {
  tq::TaskListFilter filter;
  filter.status = query.status;
  filter.task_type = query.task_type;
  filter.limit = std::min(query.limit.value_or(kDefaultListLimit), tq::kMaxListLimit);
  filter.offset = query.offset.value_or(0);
  const auto page = tq::list_tasks(state, filter);
  json tasks = json::array();
  for (const auto& record : page.tasks) {
    // A row without a payload cannot be shown as a task; it still counts in
    // the total, which comes from the database.
    if (!record.payload) continue;
    tasks.push_back(tq::task_record_json(record));
  }
  return {{"tasks", std::move(tasks)}, {"total", page.total}};
}

json cancel_queue_task_blocking(const server::AppState& state, std::int64_t task_id) {
  const auto outcome = tq::cancel_task(state, task_id);
  switch (outcome.result) {
    case tq::CancelResult::NotFound:
      throw server::AppError::not_found("Task " + std::to_string(task_id) + " not found");
    case tq::CancelResult::AlreadyFinished:
      throw server::AppError::bad_request("Task " + std::to_string(task_id) + " is already " + outcome.status);
    case tq::CancelResult::Cancelled:
      break;
  }
  return {{"cancelled", true}, {"previous_status", outcome.status}, {"task_id", task_id}};
}

// --- Handlers -----------------------------------------------------------------------

asio::awaitable<Response> get_queue_status(RequestContext& context) {
  auto state = context.state;
  auto work = [state] { return get_queue_status_blocking(*state); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

asio::awaitable<Response> list_queue_tasks(RequestContext& context) {
  auto query = server::query_params<TaskListQuery>(context);
  auto state = context.state;
  auto work = [state, query = std::move(query)] { return list_queue_tasks_blocking(*state, query); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

asio::awaitable<Response> cancel_queue_task(RequestContext& context) {
  const auto task_id = server::path_param<std::int64_t>(context, "task_id");
  auto state = context.state;
  auto work = [state, task_id] { return cancel_queue_task_blocking(*state, task_id); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

// Runs one counting store operation on the blocking pool and answers
// {key: count}. `work` arrives named and moved (see server/blocking.h).
template <class Work>
asio::awaitable<Response> count_answer(const std::shared_ptr<server::AppState>& state, const char* key, Work work) {
  const std::int64_t count = co_await server::run_blocking(*state->blocking_pool, std::move(work));
  co_return Response::json(json{{key, count}});
}

asio::awaitable<Response> retry_failed_tasks(RequestContext& context) {
  auto state = context.state;
  // The store wakes the idle workers once the rows are back in line.
  auto work = [state] { return tq::retry_failed_tasks(*state); };
  co_return co_await count_answer(state, "retried", std::move(work));
}

asio::awaitable<Response> pause_queue(RequestContext& context) {
  context.state->tasks->pause();
  util::log::get(kQueueLogTarget)->info("[TaskQueue] Paused");
  co_return Response::json(json{{"paused", true}});
}

asio::awaitable<Response> resume_queue(RequestContext& context) {
  context.state->tasks->resume();
  util::log::get(kQueueLogTarget)->info("[TaskQueue] Resumed");
  co_return Response::json(json{{"paused", false}});
}

asio::awaitable<Response> get_queue_paused(RequestContext& context) {
  co_return Response::json(json{{"paused", context.state->tasks->is_paused()}});
}

asio::awaitable<Response> reset_queue(RequestContext& context) {
  auto state = context.state;
  auto work = [state] { return tq::delete_all_tasks(*state); };
  co_return co_await count_answer(state, "deleted", std::move(work));
}

asio::awaitable<Response> clear_pending_tasks(RequestContext& context) {
  auto query = server::query_params<ClearPendingQuery>(context);
  auto state = context.state;
  auto work = [state, task_type = std::move(query.task_type)] { return tq::cancel_pending_tasks(*state, task_type); };
  co_return co_await count_answer(state, "cancelled", std::move(work));
}

asio::awaitable<Response> clear_pending_queue(RequestContext& context) {
  auto state = context.state;
  auto work = [state] { return tq::delete_pending_tasks(*state); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

asio::awaitable<Response> clear_pending_for_directory(RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  auto state = context.state;
  auto work = [state, directory_id] { return tq::delete_pending_tag_tasks_for_directory(*state, directory_id); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

asio::awaitable<Response> clear_duplicate_tasks(RequestContext& context) {
  auto state = context.state;
  auto work = [state] { return tq::clear_duplicate_tasks(*state); };
  co_return co_await count_answer(state, "duplicates_removed", std::move(work));
}

asio::awaitable<Response> clear_completed_tasks(RequestContext& context) {
  const auto query = server::query_params<ClearCompletedQuery>(context);
  const std::int64_t hours = query.older_than_hours.value_or(kDefaultPurgeHours);
  auto state = context.state;
  auto work = [state, hours] { return tq::delete_finished_tasks_older_than(*state, hours); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

server::SubRouter queue_router() {
  // The actions take no body; a small one is tolerated.
  const server::RouteOptions small{.body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter router;
  router.route("GET", "/queue", get_queue_status);
  router.route("GET", "/queue/tasks", list_queue_tasks);
  router.route("POST", "/queue/tasks/{task_id}/cancel", cancel_queue_task, small);
  router.route("DELETE", "/queue/completed", clear_completed_tasks, small);
  router.route("GET", "/queue/paused", get_queue_paused);
  router.route("POST", "/queue/pause", pause_queue, small);
  router.route("POST", "/queue/resume", resume_queue, small);
  router.route("POST", "/queue/retry-failed", retry_failed_tasks, small);
  router.route("DELETE", "/queue/pending", clear_pending_queue, small);
  router.route("DELETE", "/queue/pending/directory/{directory_id}", clear_pending_for_directory, small);
  router.route("POST", "/clear-duplicate-tasks", clear_duplicate_tasks, small);
  router.route("DELETE", "/clear-pending-tasks", clear_pending_tasks, small);
  router.route("POST", "/queue/reset", reset_queue, small);
  return router;
}

}  // namespace quillmarsh::routes::library
