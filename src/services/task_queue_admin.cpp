/*
 * Answers the administration's requests on the task queue (status, lists, cancel, retry,
 * clean-ups, pause) as far as a viewer may see it. Each entry point that takes a viewer first asks
 * task_scope. With no scope the call goes to the queue store unchanged; with one, the SQL here
 * does the work or, for cancelling one task, checks the id before the store acts. In scoped
 * statements ?1 and ?2 belong to the scope, so the text from TaskScope::condition(1), the call to
 * TaskScope::bind at 1 and the statement's own values from ?3 on must stay in step.
 */
#include "services/task_queue_admin.h"

#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quillmarsh::services::task_queue_admin {
namespace {

namespace tq = services::task_queue;
using nlohmann::json;
using util::DomainError;

// Pause and resume are the queue's own state changes, so they are logged
// under the queue's target.
constexpr const char* kQueueLogTarget = "quillmarsh_lib::services::task_queue";

// SQLiteCpp reads a NULL column as an empty string, so the null test comes first to keep "no
// value" apart from a stored "".
std::optional<std::string> nullable_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// --- Within a viewer's scope ---------------------------------------------------------
//
// The same answers as the queue store gives, over the rows of TaskScope only.
// The scope's values are the parameters ?1 and ?2; a statement's own values follow.

template <class Work>
auto on_library_db(const ServiceContext& context, Work work) {
  // Taking the connection has its own try block, so a failure here becomes the pool's error and
  // not a query error. The connection stays a local for the whole of `work`, which must therefore
  // return finished values and not columns or statements that still depend on it.
  db::DbPool::Connection connection = [&] {
    try {
      return context.libraries.primary()->pool().get();
    } catch (const std::exception& e) {
      throw DomainError::from_pool(e);
    }
  }();
  // Only SQLite exceptions are translated; anything else `work` throws reaches the caller
  // unchanged.
  try {
    return work(*connection);
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

// `sql` must select a text key and a count, in that order, and hold the scope's condition on ?1
// and ?2 and no other parameter. A key without rows is absent from the map, not zero.
std::map<std::string, std::int64_t> scoped_counts(const ServiceContext& context, const TaskScope& scope,
                                                  const std::string& sql) {
  return on_library_db(context, [&](SQLite::Database& db) {
    std::map<std::string, std::int64_t> counts;
    SQLite::Statement query(db, sql);
    scope.bind(query, 1);
    while (query.executeStep()) counts[query.getColumn(0).getString()] = query.getColumn(1).getInt64();
    return counts;
  });
}

// Builds the status from three queries that share one condition text. Each takes its own
// connection and sees the table at its own moment, so a task that changes state in between can
// show in one figure and not in another.
QueueStatus scoped_status(const ServiceContext& context, const TaskScope& scope) {
  const std::string in_scope = TaskScope::condition(1);
  QueueStatus status;
  status.by_status =
      scoped_counts(context, scope, "SELECT status, COUNT(*) FROM task_queue WHERE " + in_scope + " GROUP BY status");
  status.open_by_type = scoped_counts(context, scope,
                                      "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN "
                                      "('pending', 'processing') AND " + in_scope + " GROUP BY task_type");
  status.recent_failures = on_library_db(context, [&](SQLite::Database& db) {
    std::vector<tq::FailedTaskSummary> out;
    SQLite::Statement query(db,
                            "SELECT id, task_type, error_message, attempts FROM task_queue "
                            "WHERE status = 'failed' AND " + in_scope + " ORDER BY completed_at DESC LIMIT ?3");
    // The number 1 matches the condition(1) in the text, which uses up ?1 and ?2; the limit
    // therefore is ?3. SQLite sorts NULL lowest, so with DESC the failures without a completed_at
    // come last.
    scope.bind(query, 1);
    query.bind(3, static_cast<std::int64_t>(kRecentFailures));
    while (query.executeStep())
      out.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), nullable_text(query.getColumn(2)),
                     query.getColumn(3).getInt64()});
    return out;
  });
  return status;
}

// Payload members that name places on this computer.
void leave_out_paths(json& payload) {
  // A payload that is null, an array or a plain value has no named members and stays as it is.
  if (!payload.is_object()) return;
  // There is no step in the loop head because erase already returns the next member; stepping
  // again would skip one. "path" and "image_path" go, while a key such as "path_count" stays.
  for (auto member = payload.begin(); member != payload.end();) {
    const std::string& key = member.key();
    if (key == "path" || key.ends_with("_path"))
      member = payload.erase(member);
    else
      ++member;
  }
}

// Caps only from above: 500 becomes 200 and a missing limit becomes the default, but -1 stays -1,
// which SQLite's LIMIT takes as no limit.
std::int64_t page_limit(const TaskListRequest& request) {
  return std::min(request.limit.value_or(kDefaultListLimit), tq::kMaxListLimit);
}

// Counts and reads one page with the same WHERE text, so the total and the rows follow the same
// filter. The filter values enter as parameters and never as SQL text; only their numbers are
// formatted in.
TaskList scoped_task_list(const ServiceContext& context, const TaskListRequest& request, const TaskScope& scope) {
  std::string where = "WHERE " + TaskScope::condition(1);
  std::vector<std::string> values;
  // The value is pushed before its number is formed, so the first one gets 1 + 2 = ?3. With both
  // filters status is ?3 and task_type ?4; with task_type alone, that one is ?3. An empty string
  // is still a filter and matches exactly.
  if (request.status) {
    values.push_back(*request.status);
    where += fmt::format(" AND status = ?{}", values.size() + 2);
  }
  if (request.task_type) {
    values.push_back(*request.task_type);
    where += fmt::format(" AND task_type = ?{}", values.size() + 2);
  }
  // The first number after the filters: without filters LIMIT is ?3 and OFFSET ?4, with both
  // filters they are ?5 and ?6.
  const int limit_index = static_cast<int>(values.size()) + 3;
  // Binds what the two statements have in common. Value i goes to parameter i + 3, the number it
  // was given when the WHERE text was built. The limit and offset stay out, as the count statement
  // has no such parameters.
  auto bind_all = [&](SQLite::Statement& statement) {
    scope.bind(statement, 1);
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 3), values[i]);
  };
  return on_library_db(context, [&](SQLite::Database& db) {
    TaskList list;
    SQLite::Statement count(db, "SELECT COUNT(*) FROM task_queue " + where);
    bind_all(count);
    list.total = count.executeStep() ? count.getColumn(0).getInt64() : 0;

    // The store's order: by status, then priority, then newest first.
    SQLite::Statement rows(db,
                           "SELECT id, task_type, payload, status, priority, attempts, error_message, "
                           "next_attempt_at, created_at, started_at, completed_at FROM task_queue " + where +
                               " ORDER BY CASE status WHEN 'processing' THEN 0 WHEN 'pending' THEN 1 "
                               "WHEN 'failed' THEN 2 WHEN 'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END, "
                               "priority DESC, created_at DESC " +
                               fmt::format("LIMIT ?{} OFFSET ?{}", limit_index, limit_index + 1));
    bind_all(rows);
    rows.bind(limit_index, page_limit(request));
    // SQLite treats a negative OFFSET as 0, so the request's value needs no check.
    rows.bind(limit_index + 1, request.offset.value_or(0));
    while (rows.executeStep()) {
      // The record is filled by position: the SELECT's column order must stay the order of
      // TaskRecord's fields, or values land in the wrong ones.
      tq::TaskRecord record{rows.getColumn(0).getInt64(),     rows.getColumn(1).getString(),
                            nullable_text(rows.getColumn(2)), rows.getColumn(3).getString(),
                            rows.getColumn(4).getInt64(),     rows.getColumn(5).getInt64(),
                            nullable_text(rows.getColumn(6)), nullable_text(rows.getColumn(7)),
                            nullable_text(rows.getColumn(8)), nullable_text(rows.getColumn(9)),
                            nullable_text(rows.getColumn(10))};
      // The skipped row is still in the total and has used up a place of the limit, so a page can
      // hold fewer tasks than asked for although more follow.
      if (!record.payload) continue;  // as in the whole list
      json task = tq::task_record_json(record);
      // Done on the parsed copy only; the stored payload keeps its paths for the worker. The list
      // for an unrestricted viewer does not pass through here and shows them.
      leave_out_paths(task["payload"]);
      list.tasks.push_back(std::move(task));
    }
    return list;
  });
}

// Runs one change whose WHERE clause already holds the scope's condition on
// ?1 and ?2; `bind` gives the statement's own values from ?3 on. The number
// of rows changed.
template <class Bind>
std::int64_t scoped_change(const ServiceContext& context, const TaskScope& scope, const std::string& sql, Bind bind) {
  return on_library_db(context, [&](SQLite::Database& db) {
    SQLite::Statement change(db, sql);
    scope.bind(change, 1);
    bind(change);
    return static_cast<std::int64_t>(change.exec());
  });
}

std::int64_t scoped_change(const ServiceContext& context, const TaskScope& scope, const std::string& sql) {
  return scoped_change(context, scope, sql, [](SQLite::Statement&) {});
}

// False both for an id that does not exist and for one outside the scope, so the caller cannot
// tell the two apart.
bool task_in_scope(const ServiceContext& context, std::int64_t task_id, const TaskScope& scope) {
  return on_library_db(context, [&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT 1 FROM task_queue WHERE id = ?3 AND " + TaskScope::condition(1));
    scope.bind(query, 1);
    query.bind(3, task_id);
    return query.executeStep();
  });
}

// One text for a missing and for a hidden task, so that the answer does not reveal which it was.
DomainError task_not_found(std::int64_t task_id) {
  return DomainError::not_found("Task " + std::to_string(task_id) + " not found");
}

}  // namespace

// Yields an SQL test, true when the task may be seen. A payload that is NULL, not JSON or without
// an integer directory_id passes for each viewer. Otherwise a key "library:directory" is built and
// looked up in the bound list: {"directory_id":5} with primary uuid "u1" gives "u1:5", and with
// library_id "u2" it gives "u2:5". The CASE order matters: json_type raises an error on invalid
// text, so json_valid must come first. IS NOT is needed because json_type gives NULL for an absent
// member, and <> would then not match.
std::string TaskScope::condition(int first) {
  return fmt::format(
      "(CASE WHEN payload IS NULL OR NOT json_valid(payload) THEN 1 "
      "WHEN json_type(payload, '$.directory_id') IS NOT 'integer' THEN 1 "
      "ELSE (CASE WHEN json_type(payload, '$.library_id') = 'text' AND json_extract(payload, '$.library_id') <> "
      "'primary' THEN json_extract(payload, '$.library_id') ELSE ?{} END) || ':' || "
      "json_extract(payload, '$.directory_id') IN (SELECT value FROM json_each(?{})) END)",
      first, first + 1);
}

// `first` must be the number given to condition(): the primary uuid goes to that parameter and the
// JSON array of keys to the next.
void TaskScope::bind(SQLite::Statement& statement, int first) const {
  statement.bind(first, primary_uuid);
  statement.bind(first + 1, visible_directories);
}

// nullopt means that no restriction applies, not that nothing is visible. A restricted viewer
// without any visible directory gets a scope with the list "[]", which still admits tasks that
// name no directory.
std::optional<TaskScope> task_scope(const ServiceContext& context, const visibility::Viewer& viewer) {
  if (viewer.unrestricted()) return std::nullopt;
  json keys = json::array();
  for (const auto& library : context.libraries.all_libraries()) {
    const auto visible = visibility::load_visible_directory_ids(*library, viewer);
    // Directory ids are unique only within their library, hence the uuid in the key. Its form must
    // stay the one TaskScope::condition builds in SQL, with the colon and the plain decimal id.
    for (const auto id : *visible) keys.push_back(fmt::format("{}:{}", library->uuid(), id));
  }
  return TaskScope{context.libraries.primary()->uuid(), keys.dump()};
}

QueueStatus queue_status(const ServiceContext& context, const visibility::Viewer& viewer) {
  if (const auto scope = task_scope(context, viewer)) return scoped_status(context, *scope);
  QueueStatus status;
  status.recent_failures = tq::recent_failures(context, kRecentFailures);
  status.by_status = tq::count_tasks_by_status(context);
  status.open_by_type = tq::count_open_tasks_by_type(context);
  return status;
}

TaskList list_tasks(const ServiceContext& context, const TaskListRequest& request,
                    const visibility::Viewer& viewer) {
  if (const auto scope = task_scope(context, viewer)) return scoped_task_list(context, request, *scope);
  tq::TaskListFilter filter;
  filter.status = request.status;
  filter.task_type = request.task_type;
  filter.limit = page_limit(request);
  filter.offset = request.offset.value_or(0);
  const auto page = tq::list_tasks(context, filter);
  TaskList list;
  for (const auto& record : page.tasks) {
    // A row without a payload cannot be shown as a task; it still counts in
    // the total, which comes from the database.
    if (!record.payload) continue;
    list.tasks.push_back(tq::task_record_json(record));
  }
  list.total = page.total;
  return list;
}

// Returns the status the task had before it was cancelled. The scope is checked before the store
// is called, as the store knows no viewer and would cancel a hidden task; a task deleted between
// the two steps ends as NotFound.
std::string cancel_task(const ServiceContext& context, std::int64_t task_id, const visibility::Viewer& viewer) {
  // A task outside the viewer's scope is no task at all to it.
  if (const auto scope = task_scope(context, viewer); scope && !task_in_scope(context, task_id, *scope))
    throw task_not_found(task_id);
  auto outcome = tq::cancel_task(context, task_id);
  switch (outcome.result) {
    case tq::CancelResult::NotFound:
      throw task_not_found(task_id);
    case tq::CancelResult::AlreadyFinished:
      throw DomainError::invalid("Task " + std::to_string(task_id) + " is already " + outcome.status);
    case tq::CancelResult::Cancelled:
      break;
  }
  // A member of a local is not moved out by a plain return, so std::move saves a copy of the
  // string.
  return std::move(outcome.status);
}

std::int64_t retry_failed_tasks(const ServiceContext& context, const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::retry_failed_tasks(context);  // wakes the idle workers itself
  const auto changed = scoped_change(context, *scope,
                                     "UPDATE task_queue SET status = 'pending', attempts = 0, next_attempt_at = NULL, "
                                     "started_at = NULL, completed_at = NULL WHERE status = 'failed' AND " +
                                         TaskScope::condition(1));
  // The update above went past the store, so the waiting workers have to be told here. It comes
  // after the change is written, as a worker woken earlier could find nothing and wait again, by
  // default for up to five seconds.
  context.tasks->wake.notify_all();
  return changed;
}

// No status is tested, so tasks that are being processed are deleted as well.
std::int64_t reset_queue(const ServiceContext& context, const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::delete_all_tasks(context);
  return scoped_change(context, *scope, "DELETE FROM task_queue WHERE " + TaskScope::condition(1));
}

std::int64_t cancel_pending_tasks(const ServiceContext& context, const std::optional<std::string>& task_type,
                                  const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::cancel_pending_tasks(context, task_type);
  // ?3 is in the text only when a type is given, and the binder below makes the same test: binding
  // a parameter the statement does not have is an error in SQLite.
  const std::string sql =
      "UPDATE task_queue SET status = 'failed', error_message = 'Cancelled by user' WHERE status = 'pending' AND " +
      TaskScope::condition(1) + (task_type ? " AND task_type = ?3" : "");
  return scoped_change(context, *scope, sql, [&](SQLite::Statement& change) {
    if (task_type) change.bind(3, *task_type);
  });
}

std::int64_t delete_pending_tasks(const ServiceContext& context, const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::delete_pending_tasks(context);
  return scoped_change(context, *scope,
                       "DELETE FROM task_queue WHERE status = 'pending' AND " + TaskScope::condition(1));
}

// The JSON functions sit inside CASE WHEN json_valid so that one pending row with invalid text
// gives NULL and is passed over, where a bare json_type would make the whole DELETE fail. The
// 'integer' test keeps a directory_id stored as the text "5" from being taken for directory 5.
std::int64_t delete_pending_tag_tasks_for_directory(const ServiceContext& context, std::int64_t directory_id,
                                                    const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::delete_pending_tag_tasks_for_directory(context, directory_id);
  // The tasks of a hidden directory are outside the scope, so the answer is
  // the one for a directory without tasks (or none at all): nothing tells
  // the caller that the directory exists.
  return scoped_change(
      context, *scope,
      "DELETE FROM task_queue WHERE status = 'pending' AND task_type = 'tag' "
      "AND (CASE WHEN json_valid(payload) THEN json_type(payload, '$.directory_id') END) = 'integer' "
      "AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.directory_id') END) = ?3 AND " +
          TaskScope::condition(1),
      [&](SQLite::Statement& change) { change.bind(3, directory_id); });
}

// The inner SELECT finds the lowest id of each group of pending tasks: of the twins 4, 9 and 12 it
// keeps 4, and 2 rows are deleted. The second status test is essential, because ids of running or
// finished tasks are not in that list either and would otherwise be deleted too.
std::int64_t clear_duplicate_tasks(const ServiceContext& context, const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::clear_duplicate_tasks(context);
  // Twins share their payload text, so the scope keeps or drops a whole
  // group: the task a group keeps is in scope whenever the ones it drops are.
  return scoped_change(context, *scope,
                       "DELETE FROM task_queue WHERE id NOT IN (SELECT MIN(id) FROM task_queue WHERE status = "
                       "'pending' GROUP BY task_type, payload) AND status = 'pending' AND " +
                           TaskScope::condition(1));
}

// With 24 hours the modifier is "-24 hours". A row whose completed_at is NULL fails the comparison
// and stays, whatever its status.
std::int64_t delete_finished_tasks_older_than(const ServiceContext& context, std::int64_t hours,
                                              const visibility::Viewer& viewer) {
  const auto scope = task_scope(context, viewer);
  if (!scope) return tq::delete_finished_tasks_older_than(context, hours);
  // As in the store: a negative count makes datetime() NULL, which matches nothing.
  return scoped_change(context, *scope,
                       "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') "
                       "AND completed_at < datetime('now', ?3) AND " + TaskScope::condition(1),
                       [&](SQLite::Statement& change) { change.bind(3, fmt::format("-{} hours", hours)); });
}

// Takes no viewer: the flag belongs to the one queue of the process and holds back the tasks of
// all libraries, so there is no pausing within a scope.
void pause(const ServiceContext& context) {
  context.tasks->pause();
  util::log::get(kQueueLogTarget)->info("[TaskQueue] Paused");
}

void resume(const ServiceContext& context) {
  context.tasks->resume();
  util::log::get(kQueueLogTarget)->info("[TaskQueue] Resumed");
}

bool is_paused(const ServiceContext& context) { return context.tasks->is_paused(); }

}  // namespace quillmarsh::services::task_queue_admin
