#include "routes/library_queue.h"

#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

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

json failure_json(const tq::FailedTaskSummary& failure) {
  return {{"attempts", failure.attempts},
          {"error", failure.error_message ? json(*failure.error_message) : json(nullptr)},
          {"id", failure.id},
          {"type", failure.task_type}};
}

std::optional<std::string> nullable_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// --- Within a caller's scope --------------------------------------------------------
//
// The same answers as the queue store gives, over the rows of TaskScope only.
// The scope's values are the parameters ?1 and ?2; a statement's own values follow.

template <class Work>
auto on_library_db(const app::AppState& state, Work work) {
  db::DbPool::Connection connection = [&] {
    try {
      return state.libraries.primary()->pool().get();
    } catch (const std::exception& e) {
      throw server::api_error_from_pool_error(e);
    }
  }();
  try {
    return work(*connection);
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
}

std::map<std::string, std::int64_t> scoped_counts(const app::AppState& state, const TaskScope& scope,
                                                  const std::string& sql) {
  return on_library_db(state, [&](SQLite::Database& db) {
    std::map<std::string, std::int64_t> counts;
    SQLite::Statement query(db, sql);
    scope.bind(query, 1);
    while (query.executeStep()) counts[query.getColumn(0).getString()] = query.getColumn(1).getInt64();
    return counts;
  });
}

json scoped_status(const app::AppState& state, const TaskScope& scope) {
  const std::string in_scope = TaskScope::condition(1);
  const auto by_status =
      scoped_counts(state, scope, "SELECT status, COUNT(*) FROM task_queue WHERE " + in_scope + " GROUP BY status");
  const auto open_by_type = scoped_counts(state, scope,
                                          "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN "
                                          "('pending', 'processing') AND " + in_scope + " GROUP BY task_type");
  json failures = on_library_db(state, [&](SQLite::Database& db) {
    json out = json::array();
    SQLite::Statement query(db,
                            "SELECT id, task_type, error_message, attempts FROM task_queue "
                            "WHERE status = 'failed' AND " + in_scope + " ORDER BY completed_at DESC LIMIT ?3");
    scope.bind(query, 1);
    query.bind(3, static_cast<std::int64_t>(kRecentFailures));
    while (query.executeStep())
      out.push_back(failure_json({query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                                  nullable_text(query.getColumn(2)), query.getColumn(3).getInt64()}));
    return out;
  });
  return {{"by_status", count_map(by_status)},
          {"pending_by_type", count_map(open_by_type)},
          {"recent_failures", std::move(failures)}};
}

// Payload members that name places on this computer.
void leave_out_paths(json& payload) {
  if (!payload.is_object()) return;
  for (auto member = payload.begin(); member != payload.end();) {
    const std::string& key = member.key();
    if (key == "path" || key.ends_with("_path"))
      member = payload.erase(member);
    else
      ++member;
  }
}

json scoped_task_list(const app::AppState& state, const TaskListQuery& query, const TaskScope& scope) {
  std::string where = "WHERE " + TaskScope::condition(1);
  std::vector<std::string> values;
  if (query.status) {
    values.push_back(*query.status);
    where += fmt::format(" AND status = ?{}", values.size() + 2);
  }
  if (query.task_type) {
    values.push_back(*query.task_type);
    where += fmt::format(" AND task_type = ?{}", values.size() + 2);
  }
  const int limit_index = static_cast<int>(values.size()) + 3;
  auto bind_all = [&](SQLite::Statement& statement) {
    scope.bind(statement, 1);
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 3), values[i]);
  };
  return on_library_db(state, [&](SQLite::Database& db) {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM task_queue " + where);
    bind_all(count);
    const std::int64_t total = count.executeStep() ? count.getColumn(0).getInt64() : 0;

    // The store's order: by status, then priority, then newest first.
    SQLite::Statement rows(db,
                           "SELECT id, task_type, payload, status, priority, attempts, error_message, "
                           "next_attempt_at, created_at, started_at, completed_at FROM task_queue " + where +
                               " ORDER BY CASE status WHEN 'processing' THEN 0 WHEN 'pending' THEN 1 "
                               "WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END, "
                               "priority DESC, created_at DESC " +
                               fmt::format("LIMIT ?{} OFFSET ?{}", limit_index, limit_index + 1));
    bind_all(rows);
    rows.bind(limit_index, std::min(query.limit.value_or(kDefaultListLimit), tq::kMaxListLimit));
    rows.bind(limit_index + 1, query.offset.value_or(0));
    json tasks = json::array();
    while (rows.executeStep()) {
      tq::TaskRecord record{rows.getColumn(0).getInt64(),     rows.getColumn(1).getString(),
                            nullable_text(rows.getColumn(2)), rows.getColumn(3).getString(),
                            rows.getColumn(4).getInt64(),     rows.getColumn(5).getInt64(),
                            nullable_text(rows.getColumn(6)), nullable_text(rows.getColumn(7)),
                            nullable_text(rows.getColumn(8)), nullable_text(rows.getColumn(9)),
                            nullable_text(rows.getColumn(10))};
      if (!record.payload) continue;  // as in the whole list
      json task = tq::task_record_json(record);
      leave_out_paths(task["payload"]);
      tasks.push_back(std::move(task));
    }
    return json{{"tasks", std::move(tasks)}, {"total", total}};
  });
}

// Runs one change whose WHERE clause already holds the scope's condition on
// ?1 and ?2; `bind` gives the statement's own values from ?3 on. The number
// of rows changed.
template <class Bind>
std::int64_t scoped_change(const app::AppState& state, const TaskScope& scope, const std::string& sql, Bind bind) {
  return on_library_db(state, [&](SQLite::Database& db) {
    SQLite::Statement change(db, sql);
    scope.bind(change, 1);
    bind(change);
    return static_cast<std::int64_t>(change.exec());
  });
}

std::int64_t scoped_change(const app::AppState& state, const TaskScope& scope, const std::string& sql) {
  return scoped_change(state, scope, sql, [](SQLite::Statement&) {});
}

bool task_in_scope(const app::AppState& state, std::int64_t task_id, const TaskScope& scope) {
  return on_library_db(state, [&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT 1 FROM task_queue WHERE id = ?3 AND " + TaskScope::condition(1));
    scope.bind(query, 1);
    query.bind(3, task_id);
    return query.executeStep();
  });
}

}  // namespace

std::string TaskScope::condition(int first) {
  return fmt::format(
      "(CASE WHEN payload IS NULL OR NOT json_valid(payload) THEN 1 "
      "WHEN json_type(payload, '$.directory_id') IS NOT 'integer' THEN 1 "
      "ELSE (CASE WHEN json_type(payload, '$.library_id') = 'text' AND json_extract(payload, '$.library_id') <> "
      "'primary' THEN json_extract(payload, '$.library_id') ELSE ?{} END) || ':' || "
      "json_extract(payload, '$.directory_id') IN (SELECT value FROM json_each(?{})) END)",
      first, first + 1);
}

void TaskScope::bind(SQLite::Statement& statement, int first) const {
  statement.bind(first, primary_uuid);
  statement.bind(first + 1, visible_directories);
}

std::optional<TaskScope> task_scope(const app::AppState& state, const visibility::Viewer& viewer) {
  if (viewer.unrestricted()) return std::nullopt;
  json keys = json::array();
  for (const auto& library : state.libraries.all_libraries()) {
    const auto visible = visibility::load_visible_directory_ids(*library, viewer);
    for (const auto id : *visible) keys.push_back(fmt::format("{}:{}", library->uuid(), id));
  }
  return TaskScope{state.libraries.primary()->uuid(), keys.dump()};
}

// --- Blocking bodies ----------------------------------------------------------------

json get_queue_status_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  if (const auto scope = task_scope(state, viewer)) return scoped_status(state, *scope);
  json failures = json::array();
  for (const auto& failure : tq::recent_failures(state, kRecentFailures)) failures.push_back(failure_json(failure));
  return {{"by_status", count_map(tq::count_tasks_by_status(state))},
          {"pending_by_type", count_map(tq::count_open_tasks_by_type(state))},
          {"recent_failures", std::move(failures)}};
}

json list_queue_tasks_blocking(const app::AppState& state, const TaskListQuery& query,
                               const visibility::Viewer& viewer) {
  if (const auto scope = task_scope(state, viewer)) return scoped_task_list(state, query, *scope);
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

json cancel_queue_task_blocking(const app::AppState& state, std::int64_t task_id,
                                const visibility::Viewer& viewer) {
  // A task outside the caller's scope is no task at all to it.
  if (const auto scope = task_scope(state, viewer); scope && !task_in_scope(state, task_id, *scope))
    throw server::AppError::not_found("Task " + std::to_string(task_id) + " not found");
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

// The bulk actions below repeat the store's statements (services/task_queue.cpp)
// with the scope's condition added, so a restricted caller's action is the
// store's own over fewer rows.

std::int64_t retry_failed_tasks_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::retry_failed_tasks(state);  // wakes the idle workers itself
  const auto changed = scoped_change(state, *scope,
                                     "UPDATE task_queue SET status = 'pending', attempts = 0, next_attempt_at = NULL, "
                                     "started_at = NULL, completed_at = NULL WHERE status = 'failed' AND " +
                                         TaskScope::condition(1));
  state.tasks->wake.notify_all();
  return changed;
}

std::int64_t reset_queue_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::delete_all_tasks(state);
  return scoped_change(state, *scope, "DELETE FROM task_queue WHERE " + TaskScope::condition(1));
}

std::int64_t clear_pending_tasks_blocking(const app::AppState& state, const std::optional<std::string>& task_type,
                                          const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::cancel_pending_tasks(state, task_type);
  const std::string sql =
      "UPDATE task_queue SET status = 'failed', error_message = 'Cancelled by user' WHERE status = 'pending' AND " +
      TaskScope::condition(1) + (task_type ? " AND task_type = ?3" : "");
  return scoped_change(state, *scope, sql, [&](SQLite::Statement& change) {
    if (task_type) change.bind(3, *task_type);
  });
}

std::int64_t clear_pending_queue_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::delete_pending_tasks(state);
  return scoped_change(state, *scope,
                       "DELETE FROM task_queue WHERE status = 'pending' AND " + TaskScope::condition(1));
}

std::int64_t clear_pending_for_directory_blocking(const app::AppState& state, std::int64_t directory_id,
                                                  const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::delete_pending_tag_tasks_for_directory(state, directory_id);
  // The tasks of a hidden directory are outside the scope, so the answer is
  // the one for a directory without tasks (or none at all): nothing tells
  // the caller that the directory exists.
  return scoped_change(
      state, *scope,
      "DELETE FROM task_queue WHERE status = 'pending' AND task_type = 'tag' "
      "AND (CASE WHEN json_valid(payload) THEN json_type(payload, '$.directory_id') END) = 'integer' "
      "AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.directory_id') END) = ?3 AND " +
          TaskScope::condition(1),
      [&](SQLite::Statement& change) { change.bind(3, directory_id); });
}

std::int64_t clear_duplicate_tasks_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::clear_duplicate_tasks(state);
  // Twins share their payload text, so the scope keeps or drops a whole
  // group: the task a group keeps is in scope whenever the ones it drops are.
  return scoped_change(state, *scope,
                       "DELETE FROM task_queue WHERE id NOT IN (SELECT MIN(id) FROM task_queue WHERE status = "
                       "'pending' GROUP BY task_type, payload) AND status = 'pending' AND " +
                           TaskScope::condition(1));
}

std::int64_t clear_completed_tasks_blocking(const app::AppState& state, std::int64_t hours,
                                            const visibility::Viewer& viewer) {
  const auto scope = task_scope(state, viewer);
  if (!scope) return tq::delete_finished_tasks_older_than(state, hours);
  // As in the store: a negative count makes datetime() NULL, which matches nothing.
  return scoped_change(state, *scope,
                       "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') "
                       "AND completed_at < datetime('now', ?3) AND " + TaskScope::condition(1),
                       [&](SQLite::Statement& change) { change.bind(3, fmt::format("-{} hours", hours)); });
}

// --- Handlers -----------------------------------------------------------------------

asio::awaitable<Response> get_queue_status(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return get_queue_status_blocking(*state, viewer); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

asio::awaitable<Response> list_queue_tasks(RequestContext& context) {
  auto query = server::query_params<TaskListQuery>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, query = std::move(query), viewer] { return list_queue_tasks_blocking(*state, query, viewer); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

asio::awaitable<Response> cancel_queue_task(RequestContext& context) {
  const auto task_id = server::path_param<std::int64_t>(context, "task_id");
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, task_id, viewer] { return cancel_queue_task_blocking(*state, task_id, viewer); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return Response::json(answer);
}

// Runs one counting store operation on the blocking pool and answers
// {key: count}. `work` arrives named and moved (see server/blocking.h).
template <class Work>
asio::awaitable<Response> count_answer(const std::shared_ptr<app::AppState>& state, const char* key, Work work) {
  const std::int64_t count = co_await server::run_blocking(*state->blocking_pool, std::move(work));
  co_return Response::json(json{{key, count}});
}

asio::awaitable<Response> retry_failed_tasks(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return retry_failed_tasks_blocking(*state, viewer); };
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
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return reset_queue_blocking(*state, viewer); };
  co_return co_await count_answer(state, "deleted", std::move(work));
}

asio::awaitable<Response> clear_pending_tasks(RequestContext& context) {
  auto query = server::query_params<ClearPendingQuery>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, task_type = std::move(query.task_type), viewer] {
    return clear_pending_tasks_blocking(*state, task_type, viewer);
  };
  co_return co_await count_answer(state, "cancelled", std::move(work));
}

asio::awaitable<Response> clear_pending_queue(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return clear_pending_queue_blocking(*state, viewer); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

asio::awaitable<Response> clear_pending_for_directory(RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, directory_id, viewer] {
    return clear_pending_for_directory_blocking(*state, directory_id, viewer);
  };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

asio::awaitable<Response> clear_duplicate_tasks(RequestContext& context) {
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, viewer] { return clear_duplicate_tasks_blocking(*state, viewer); };
  co_return co_await count_answer(state, "duplicates_removed", std::move(work));
}

asio::awaitable<Response> clear_completed_tasks(RequestContext& context) {
  const auto query = server::query_params<ClearCompletedQuery>(context);
  const std::int64_t hours = query.older_than_hours.value_or(kDefaultPurgeHours);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, hours, viewer] { return clear_completed_tasks_blocking(*state, hours, viewer); };
  co_return co_await count_answer(state, "cleared", std::move(work));
}

server::SubRouter queue_router() {
  // The actions take no body; a small one is tolerated.
  const server::RouteOptions small{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  const server::RouteOptions token{.access = server::Access::Token};
  server::SubRouter router;
  router.route("GET", "/queue", get_queue_status, token);
  router.route("GET", "/queue/tasks", list_queue_tasks, token);
  router.route("POST", "/queue/tasks/{task_id}/cancel", cancel_queue_task, small);
  router.route("DELETE", "/queue/completed", clear_completed_tasks, small);
  router.route("GET", "/queue/paused", get_queue_paused, token);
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
