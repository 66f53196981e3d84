/*
 * Exposes the background task queue over HTTP: its status and task list, cancelling and retrying,
 * pausing, and several ways of clearing tasks. Handlers take parameters and viewer from the
 * request context, then run a function of services/task_queue_admin.h on the blocking pool with
 * copies of them. Those that yield a number share count_answer, which names the count with a key
 * chosen by the handler. Pause, resume and the paused query call the service directly in the
 * coroutine and involve no viewer.
 */
#include "routes/library_queue.h"

#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "services/task_queue_admin.h"

#include <map>
#include <memory>
#include <utility>

namespace quillmarsh::routes::library {

// Declared at namespace scope of the record's own namespace, as the decoder
// finds it by argument-dependent lookup.
QUILLMARSH_RECORD(TaskListQuery, OPTIONAL(status), OPTIONAL(task_type), OPTIONAL(limit), OPTIONAL(offset));

namespace {

namespace asio = boost::asio;
namespace admin = services::task_queue_admin;
using nlohmann::json;
using server::RequestContext;
using server::Response;

// Without a `task_type` the empty optional goes on to the service unchanged, so the service
// decides what it covers.
struct ClearPendingQuery {
  std::optional<std::string> task_type;
};
QUILLMARSH_RECORD(ClearPendingQuery, OPTIONAL(task_type));

// The default for an absent age is filled in by clear_completed_tasks, not by the decoder.
struct ClearCompletedQuery {
  std::optional<std::int64_t> older_than_hours;
};
QUILLMARSH_RECORD(ClearCompletedQuery, OPTIONAL(older_than_hours));

json count_map(const std::map<std::string, std::int64_t>& counts) {
  // Started as an object on purpose: a default json is null, so an empty map would otherwise be
  // answered as null instead of {}.
  json object = json::object();
  for (const auto& [key, value] : counts) object[key] = value;
  return object;
}

json failure_json(const services::task_queue::FailedTaskSummary& failure) {
  // "error" is null when the task has no recorded message; the key itself stays in place.
  return {{"attempts", failure.attempts},
          {"error", failure.error_message ? json(*failure.error_message) : json(nullptr)},
          {"id", failure.id},
          {"type", failure.task_type}};
}

json status_json(const admin::QueueStatus& status) {
  // Starts as an array, so a queue without failures answers [] and not null.
  json failures = json::array();
  for (const auto& failure : status.recent_failures) failures.push_back(failure_json(failure));
  // The key "pending_by_type" carries the counts the service calls open_by_type; clients depend on
  // the key, so renaming one side does not rename the other.
  return {{"by_status", count_map(status.by_status)},
          {"pending_by_type", count_map(status.open_by_type)},
          {"recent_failures", std::move(failures)}};
}

}  // namespace

// --- Handlers -----------------------------------------------------------------------

asio::awaitable<Response> get_queue_status(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // The conversion to JSON happens in the lambda too, so the status structure does not leave the
  // pool thread.
  auto work = [state, viewer] { return status_json(admin::queue_status(*state, viewer)); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

asio::awaitable<Response> list_queue_tasks(RequestContext& context) {
  auto query = server::query_params<TaskListQuery>(context);
  // Filled by position: status before task_type and limit before offset. The members of each pair
  // are alike in type, so an exchange would compile and filter or page by the wrong value.
  admin::TaskListRequest request{std::move(query.status), std::move(query.task_type), query.limit, query.offset};
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, request = std::move(request), viewer] {
    // Not const, so that the tasks can be moved into the answer instead of copied.
    auto list = admin::list_tasks(*state, request, viewer);
    return json{{"tasks", std::move(list.tasks)}, {"total", list.total}};
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

asio::awaitable<Response> cancel_queue_task(RequestContext& context) {
  const auto task_id = server::path_param<std::int64_t>(context, "task_id");
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, task_id, viewer] {
    // Returns the status the task had before the call. A normal return is answered with
    // "cancelled": true, so a refusal has to arrive as an exception.
    auto previous = admin::cancel_task(*state, task_id, viewer);
    return json{{"cancelled", true}, {"previous_status", std::move(previous)}, {"task_id", task_id}};
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

// Runs one counting action on the blocking pool and answers {key: count}.
// `work` arrives named and moved (see server/blocking.h).
template <class Work>
asio::awaitable<Response> count_answer(const std::shared_ptr<app::AppState>& state, const char* key, Work work) {
  // `state` and `key` are not copied: the handlers await this coroutine at once, which keeps
  // `state` alive, and they pass string literals as `key`. A key built at run time would have to
  // outlive the wait.
  const std::int64_t count = co_await server::run_blocking(*state->blocking_pool, std::move(work));
  // A braced pair whose first part is a string becomes an object: key "retried" and count 3 give
  // {"retried": 3}.
  co_return Response::json(json{{key, count}});
}

asio::awaitable<Response> retry_failed_tasks(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return admin::retry_failed_tasks(*state, viewer); };
  co_return co_await count_answer(state, "retried", std::move(work));
}

asio::awaitable<Response> pause_queue(RequestContext& context) {
  // No pool work here, so the pause takes effect without waiting for a free pool thread. The
  // answer is fixed and is not read back from the service.
  admin::pause(*context.state);
  co_return Response::json(json{{"paused", true}});
}

asio::awaitable<Response> resume_queue(RequestContext& context) {
  admin::resume(*context.state);
  co_return Response::json(json{{"paused", false}});
}

asio::awaitable<Response> get_queue_paused(RequestContext& context) {
  // Reads the current state from the service, where pause and resume answer with a constant.
  co_return Response::json(json{{"paused", admin::is_paused(*context.state)}});
}

asio::awaitable<Response> reset_queue(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // The number answered under "deleted" is the one the service returns for this viewer, as in the
  // other counting actions.
  auto work = [state, viewer] { return admin::reset_queue(*state, viewer); };
  co_return co_await count_answer(state, "deleted", std::move(work));
}

// Calls the service's cancel function, optionally for one task type, and reports "cancelled".
// clear_pending_queue below calls the delete function instead and takes no type, so the two are
// not interchangeable.
asio::awaitable<Response> clear_pending_tasks(RequestContext& context) {
  auto query = server::query_params<ClearPendingQuery>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, task_type = std::move(query.task_type), viewer] {
    return admin::cancel_pending_tasks(*state, task_type, viewer);
  };
  co_return co_await count_answer(state, "cancelled", std::move(work));
}

asio::awaitable<Response> clear_pending_queue(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // The viewer goes along, which lets the service confine the deletion to what this caller may
  // reach.
  auto work = [state, viewer] { return admin::delete_pending_tasks(*state, viewer); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

asio::awaitable<Response> clear_pending_for_directory(RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, directory_id, viewer] {
    // Uses the service function for tag tasks of one directory, which is a different one from the
    // general deletion of pending tasks above. The viewer is passed beside the id because the id
    // comes straight from the URL.
    return admin::delete_pending_tag_tasks_for_directory(*state, directory_id, viewer);
  };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

asio::awaitable<Response> clear_duplicate_tasks(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // The service decides what counts as a duplicate; this handler only reports the number removed.
  auto work = [state, viewer] { return admin::clear_duplicate_tasks(*state, viewer); };
  co_return co_await count_answer(state, "duplicates_removed", std::move(work));
}

asio::awaitable<Response> clear_completed_tasks(RequestContext& context) {
  const auto query = server::query_params<ClearCompletedQuery>(context);
  // The default replaces an absent value only: an explicit 0 is passed on as 0.
  const std::int64_t hours = query.older_than_hours.value_or(admin::kDefaultPurgeHours);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, hours, viewer] { return admin::delete_finished_tasks_older_than(*state, hours, viewer); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

server::SubRouter queue_router() {
  // The actions take no body; a small one is tolerated.
  const server::RouteOptions small{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // Used by the GET routes, which set no body limit of their own.
  const server::RouteOptions token{.access = server::Access::Token};
  server::SubRouter router;
  router.route("GET", "/queue", get_queue_status, token);
  router.route("GET", "/queue/tasks", list_queue_tasks, token);
  router.route("POST", "/queue/tasks/{task_id}/cancel", cancel_queue_task, small);
  // The same path style serves two different clean-ups: "/queue/completed" goes by age, while
  // "/queue/pending" takes no parameters.
  router.route("DELETE", "/queue/completed", clear_completed_tasks, small);
  router.route("GET", "/queue/paused", get_queue_paused, token);
  router.route("POST", "/queue/pause", pause_queue, small);
  router.route("POST", "/queue/resume", resume_queue, small);
  router.route("POST", "/queue/retry-failed", retry_failed_tasks, small);
  router.route("DELETE", "/queue/pending", clear_pending_queue, small);
  router.route("DELETE", "/queue/pending/directory/{directory_id}", clear_pending_for_directory, small);
  // This route and "/clear-pending-tasks" lie outside "/queue", so a change made by the "/queue"
  // prefix would miss them.
  router.route("POST", "/clear-duplicate-tasks", clear_duplicate_tasks, small);
  router.route("DELETE", "/clear-pending-tasks", clear_pending_tasks, small);
  router.route("POST", "/queue/reset", reset_queue, small);
  return router;
}

}  // namespace quillmarsh::routes::library
