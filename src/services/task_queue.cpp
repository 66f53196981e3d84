/*
 * Keeps a persistent queue of background work in the primary library's task_queue table and runs
 * it on worker threads. Requests become pending rows in one transaction; a worker claims a row,
 * the registry turns its type into a handler, and the outcome decides whether the row ends, is
 * retried later or runs once more. An outcome is written only while the row is still 'processing',
 * so a cancel made meanwhile stands. Idle workers sleep on the shared wake signal, which queuing,
 * retries and stopping notify. A start first folds duplicates and resets interrupted rows, and
 * only then creates threads.
 */
#include "services/task_queue.h"

#include "db/directory_db.h"
#include "services/context.h"
#include "services/enrichment/tagging.h"
#include "services/events.h"
#include "services/file_tracker/presence.h"
#include "services/file_tracker/rescan.h"
#include "services/file_tracker/verify.h"
#include "services/enrichment/age_detection.h"
#include "services/task_queue_completion.h"
#include "services/task_queue_guardians.h"
#include "services/task_queue_metadata.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

namespace quillmarsh::services::task_queue {

// The worker threads of a started queue.
class WorkerGroup {
 public:
  // Holds the guardians' threads as well as the workers'. They must be joined before the group is
  // destroyed, because destroying a joinable std::thread ends the program; stop_workers does that
  // and then empties the list.
  std::vector<std::thread> threads;
};

namespace {

using nlohmann::json;
using util::DomainError;


std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// The queue's rows live in the primary library's database whichever library a payload names, so a
// task about another library is still queued, claimed and finished here.
db::DbPool::Connection connect(const ServiceContext& state) {
  try {
    return state.libraries.primary()->pool().get();
  } catch (const std::exception& e) {
    throw DomainError::from_pool(e);
  }
}

// Runs database work, turning SQLite failures into "Database error: {}".
template <class Work>
auto with_database(Work&& work) -> decltype(work()) {
  // By the time the error is translated, the stack of the work has been unwound: a transaction
  // opened inside it and not committed has already rolled back. Exceptions other than SQLite's
  // pass through unchanged.
  try {
    return work();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

// One task_queued event for a request, about the directory its work is on
// (when it names one), so that a stream that may not see that directory does
// not hear of it either.
void announce_queued(const ServiceContext& state, std::size_t count, const std::set<std::string>& types,
                     const std::optional<events::EventSubject>& subject) {
  const auto& sender = state.events.library;
  // With nobody listening, the envelope and its timestamp are not built at all.
  if (sender.receiver_count() == 0) return;
  try {
    const json data{{"count", count}, {"task_types", json(types)}};
    if (!subject) {
      events::broadcast_event(sender, events::kTaskQueued, data);
      return;
    }
    sender.send(events::channel_message(
                    events::render_envelope(events::kTaskQueued, data, std::chrono::system_clock::now())),
                std::make_shared<const events::EventSubject>(*subject));
  } catch (const std::exception&) {
    // As with every event: losing it is better than failing the request that queued the work.
  }
}

std::optional<std::string> nullable_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// The library a payload names, as a key that is the same for every way of
// naming the primary library (nullopt) and the uuid text for any other.
std::optional<std::string> library_key(const json& payload, const std::string& primary_uuid) {
  auto id = payload_text(payload, "library_id");
  // Three payloads for directory 7, one without library_id, one with "primary" and one with the
  // primary's own uuid, all give nullopt here and so compare equal.
  if (!id || *id == "primary" || *id == primary_uuid) return std::nullopt;
  return id;
}

// The open-task queries below repeat the partial indexes' WHERE term and
// expressions word for word: SQLite uses an index on an expression or with a
// WHERE clause only when the query names the same ones.
constexpr const char* OPEN_DIRECTORY_CANDIDATES =
    "SELECT id, status, payload FROM task_queue\n"
    " WHERE status IN ('pending', 'processing') AND task_type = ?1\n"
    "   AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.directory_id') END) = ?2";
// json_extract raises an error on malformed JSON, so the CASE asks json_valid first. A row with an
// unreadable payload then yields NULL, which equals no id, instead of making the whole query fail.
constexpr const char* OPEN_IMAGE_CANDIDATES =
    "SELECT payload FROM task_queue\n"
    " WHERE status IN ('pending', 'processing') AND task_type = ?1\n"
    "   AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END) = ?2";

constexpr std::string_view FOLDED_MESSAGE = "Duplicate of an open task for the same directory";

// A type that find_task_type does not know counts as having no duplicate rule, so its tasks are
// queued without this test.
bool has_directory_level_test(std::string_view type) {
  const auto* info = find_task_type(type);
  return info && info->dedupe == DedupeRule::Directory;
}

bool has_image_level_test(std::string_view type) {
  const auto* info = find_task_type(type);
  return info && info->dedupe == DedupeRule::Image;
}

// The identity of a task's directory work: at most one open task holds it
// (the unique index on open_key). The text the migration that introduced the
// column computes, except that every name of the primary library is "" here.
std::optional<std::string> open_task_key(std::string_view type, const json& payload, const std::string& primary_uuid) {
  // For directory 7 a scan in the primary library gets "scan_directory::7", and one in a library
  // with uuid U gets "scan_directory:U:7". Without a key the row stores NULL in open_key, and
  // NULLs do not collide in a unique index, so such tasks can be open side by side.
  if (!has_directory_level_test(type)) return std::nullopt;
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return std::nullopt;
  return fmt::format("{}:{}:{}", type, library_key(payload, primary_uuid).value_or(""), *directory_id);
}

struct OpenTask {
  std::int64_t id = 0;
  std::string status;
};

// The open task of `type` that covers directory `directory_id` of the
// payload's library, whether it waits or runs.
std::optional<OpenTask> open_directory_task(SQLite::Database& db, std::string_view type, std::int64_t directory_id,
                                            const std::optional<std::string>& library,
                                            const std::string& primary_uuid) {
  SQLite::Statement query(db, OPEN_DIRECTORY_CANDIDATES);
  query.bind(1, std::string(type));
  query.bind(2, directory_id);
  while (query.executeStep()) {
    if (query.getColumn(2).isNull()) continue;
    auto queued = parse_payload(query.getColumn(2).getString());
    // The query narrows by type and directory id only. Two libraries can both have a directory 7,
    // so the library is compared here, and the loop goes on to the next candidate when it differs.
    if (payload_int(queued, "directory_id") == directory_id && library_key(queued, primary_uuid) == library)
      return OpenTask{query.getColumn(0).getInt64(), query.getColumn(1).getString()};
  }
  return std::nullopt;
}

// A completion that is running may have read its work list before the files
// this request is for were recorded: it runs once more when it ends. False
// when it has ended already.
bool request_rerun(SQLite::Database& db, std::int64_t task_id) {
  // The flag is used up by finish_task_row, which sends a successful row with rerun_requested = 1
  // back to pending. The status condition keeps the flag off a row that is no longer running; exec
  // then reports no changed row.
  SQLite::Statement update(db, "UPDATE task_queue SET rerun_requested = 1 WHERE id = ?1 AND status = ?2");
  update.bind(1, task_id);
  update.bind(2, std::string(kStatusProcessing));
  return update.exec() > 0;
}

// Whether the open task found makes a new one unnecessary.
bool covered_by(SQLite::Database& db, std::string_view type, const OpenTask& open) {
  // A waiting task will read its work when it starts, so it covers the request as it is. Of the
  // running ones, only a completion needs the extra run. When the flag cannot be set the answer is
  // false, and the caller goes on to insert a new row.
  if (type != kTypeCompleteDirectoryImports || open.status != kStatusProcessing) return true;
  return request_rerun(db, open.id);
}

bool image_work_queued(SQLite::Database& db, std::string_view type, std::int64_t image_id, const json& payload,
                       const std::string& primary_uuid) {
  // The directory and library are compared as optionals, so two payloads that both leave out the
  // directory match each other, while one with and one without do not.
  const auto directory = payload_int(payload, "directory_id");
  const auto library = library_key(payload, primary_uuid);
  SQLite::Statement query(db, OPEN_IMAGE_CANDIDATES);
  query.bind(1, std::string(type));
  query.bind(2, image_id);
  while (query.executeStep()) {
    if (query.getColumn(0).isNull()) continue;
    auto queued = parse_payload(query.getColumn(0).getString());
    if (payload_int(queued, "image_id") == image_id && payload_int(queued, "directory_id") == directory &&
        library_key(queued, primary_uuid) == library)
      return true;
  }
  return false;
}

// The first kMaxErrorMessageChars characters of a UTF-8 text.
std::string cut_error_message(const std::string& message) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    // Continuation bytes look like 10xxxxxx and are not counted, so the cut always falls before a
    // character's first byte. With a limit of 2, "aéb" counts a and é, passes over é's second
    // byte, and at b finds the count already 2: the result is "aé", three bytes long.
    if ((byte & 0xC0) != 0x80 && characters++ == kMaxErrorMessageChars) return message.substr(0, i);
  }
  return message;
}

std::optional<std::string> read_status(SQLite::Database& db, std::int64_t task_id) {
  SQLite::Statement query(db, "SELECT status FROM task_queue WHERE id = ?1");
  query.bind(1, task_id);
  if (!query.executeStep()) return std::nullopt;
  return query.getColumn(0).getString();
}

// finish_task's work; nullopt when the row is gone (deleted while it ran).
std::optional<std::string> finish_task_row(const ServiceContext& state, std::int64_t task_id, std::string_view task_type,
                                           std::int64_t attempts, const std::optional<std::string>& failure,
                                           bool cancelled, const QueueTimings& timings) {
  // Each branch updates the row only while it is 'processing' and then reads the status back. If
  // cancel_task has marked the row in the meantime, the update changes nothing and the returned
  // status is the one found there, not the one this outcome would have given.
  auto connection = connect(state);
  return with_database([&]() -> std::optional<std::string> {
    auto& db = *connection;
    // Tested before the failure, because a body that stops on its token may do so by throwing:
    // that must end as cancelled and not be retried. A requested second run is dropped with it,
    // and attempts stays as it was.
    if (cancelled) {
      SQLite::Statement update(db,
                               "UPDATE task_queue\n"
                               "                 SET status = ?1, next_attempt_at = NULL,\n"
                               "                     completed_at = datetime('now'), rerun_requested = 0\n"
                               "                 WHERE id = ?2 AND status = ?3");
      update.bind(1, std::string(kStatusCancelled));
      update.bind(2, task_id);
      update.bind(3, std::string(kStatusProcessing));
      update.exec();
      auto status = read_status(db, task_id);
      logger()->info("[TaskQueue] Task #{} ({}) cancelled", task_id, task_type);
      return status;
    }
    if (!failure) {
      // Work that arrived while it ran (rerun_requested) sends it back to
      // the queue instead, as the same open task.
      SQLite::Statement update(db,
                               "UPDATE task_queue\n"
                               "   SET status = CASE WHEN rerun_requested = 1 THEN ?1 ELSE ?2 END,\n"
                               "       error_message = NULL, next_attempt_at = NULL,\n"
                               "       started_at = CASE WHEN rerun_requested = 1 THEN NULL ELSE started_at END,\n"
                               "       completed_at = CASE WHEN rerun_requested = 1 THEN NULL\n"
                               "                           ELSE datetime('now') END,\n"
                               "       rerun_requested = 0\n"
                               " WHERE id = ?3 AND status = ?4");
      // The right-hand sides of an UPDATE see the row as it was before, so the CASE terms still
      // read the old rerun_requested although the same statement sets it to 0. With the flag at 1
      // the row becomes pending with both times cleared; with 0 it becomes completed and keeps
      // started_at.
      update.bind(1, std::string(kStatusPending));
      update.bind(2, std::string(kStatusCompleted));
      update.bind(3, task_id);
      update.bind(4, std::string(kStatusProcessing));
      update.exec();
      auto status = read_status(db, task_id);
      // The row went back to the queue without passing through TaskBatch, so the workers have to
      // be woken here.
      if (status == kStatusPending) {
        logger()->info("[TaskQueue] Task #{} ({}) runs again for work queued while it ran", task_id, task_type);
        state.tasks->wake.notify_all();
      }
      return status;
    }

    const std::string message = cut_error_message(*failure);
    const std::int64_t new_attempts = attempts + 1;
    // Doubles with every failed attempt: a base of 5 seconds gives 5, 10 and 20 seconds for
    // attempts of 0, 1 and 2. The clamp keeps the shift between 0 and 30, so a negative or very
    // large stored count cannot make it undefined.
    const auto delay = timings.retry_base_delay * (std::int64_t{1} << std::clamp<std::int64_t>(attempts, 0, 30));
    // attempts is the count from before this run. With a limit of 3, say, a task claimed with
    // attempts 2 has now used its third try and fails for good, while one claimed with 1 goes back
    // to pending.
    if (new_attempts >= kMaxAttempts) {
      SQLite::Statement update(db,
                               "UPDATE task_queue\n"
                               "             SET status = ?1, error_message = ?2, attempts = ?3,\n"
                               "                 next_attempt_at = NULL, completed_at = datetime('now'),\n"
                               "                 rerun_requested = 0\n"
                               "             WHERE id = ?4 AND status = ?5");
      update.bind(1, std::string(kStatusFailed));
      update.bind(2, message);
      update.bind(3, new_attempts);
      update.bind(4, task_id);
      update.bind(5, std::string(kStatusProcessing));
      update.exec();
    } else {
      // The rerun flag is cleared on a failure too: the retry starts the work from the beginning
      // and so takes in whatever arrived during this run.
      SQLite::Statement update(db,
                               "UPDATE task_queue\n"
                               "             SET status = ?1, error_message = ?2, attempts = ?3,\n"
                               "                 next_attempt_at = datetime('now', ?4), started_at = NULL,\n"
                               "                 completed_at = NULL, rerun_requested = 0\n"
                               "             WHERE id = ?5 AND status = ?6");
      update.bind(1, std::string(kStatusPending));
      update.bind(2, message);
      update.bind(3, new_attempts);
      // The count becomes an SQLite time modifier such as "+10 seconds", so the delay has to be a
      // duration in whole seconds.
      update.bind(4, fmt::format("+{} seconds", delay.count()));
      update.bind(5, task_id);
      update.bind(6, std::string(kStatusProcessing));
      update.exec();
    }
    auto status = read_status(db, task_id);
    if (!status) return status;
    if (*status == kStatusPending) {
      logger()->warn("[TaskQueue] Task #{} ({}) failed (attempt {}/{}), retrying in {}: {}", task_id, task_type,
                     new_attempts, kMaxAttempts, delay, message);
      // The row is not claimable until next_attempt_at has passed. The timed wake lets a sleeping
      // worker look again at about that moment instead of at the end of its idle wait.
      state.tasks->wake.notify_at(std::chrono::steady_clock::now() + delay);
    } else {
      logger()->error("[TaskQueue] Task #{} ({}) permanently failed after {} attempts: {}", task_id, task_type,
                      new_attempts, message);
    }
    return status;
  });
}

// Takes no bound values, so it is for statements whose text is fixed; the callers below that
// filter by a value prepare their own. The result is the number of rows changed.
std::int64_t run_change(const ServiceContext& state, const char* sql) {
  auto connection = connect(state);
  return with_database([&] { return static_cast<std::int64_t>(connection->exec(sql)); });
}

std::map<std::string, std::int64_t> read_counts(const ServiceContext& state, const char* sql) {
  auto connection = connect(state);
  return with_database([&] {
    std::map<std::string, std::int64_t> counts;
    SQLite::Statement query(*connection, sql);
    while (query.executeStep()) counts[query.getColumn(0).getString()] = query.getColumn(1).getInt64();
    return counts;
  });
}

// --- Dispatch helpers -------------------------------------------------------

db::library::LibraryHandle resolve_library(const ServiceContext& state, const json& payload) {
  // A library that is not mounted makes the task fail like any other error, so it goes through the
  // usual retries and can still succeed if the library is mounted again before the attempts run
  // out.
  auto id = payload_text(payload, "library_id");
  if (!id) return state.libraries.primary();
  auto library = state.libraries.get_library(*id);
  if (!library)
    throw DomainError::not_found(fmt::format("Library '{}' not found or not mounted", util::clip_for_echo(*id)));
  return library;
}

bool file_metadata_readable(const std::string& path) {
  // Asks only whether the path can be looked up, not whether the file can be opened. A missing
  // file and a folder that may not be searched both give false.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// --- Workers ----------------------------------------------------------------

// The failure's text as the task's row keeps it; nullopt when the task succeeded.
std::optional<std::string> run_body(const std::shared_ptr<ServiceContext>& state, const QueuedTask& task,
                                    const json& payload, const CancellationToken& cancel,
                                    const TaskRegistry& registry) {
  // Nothing thrown by a body leaves this function, so process_task always gets to drop the
  // cancellation token and record an outcome. The handlers run from specific to general; with
  // std::exception first, the database and pool errors would be reported as crashes.
  try {
    dispatch_task(state, task, payload, cancel, registry);
    return std::nullopt;
  } catch (const DomainError& e) {
    return e.text();
  } catch (const SQLite::Exception& e) {
    return DomainError::from_sqlite(e).text();
  } catch (const db::PoolTimeout& e) {
    return DomainError::from_pool(e).text();
  } catch (const std::exception& e) {
    // A body that ends in an unexpected exception has crashed, not failed.
    return DomainError::internal(fmt::format("Task join error: {}", e.what())).text();
  } catch (...) {
    return DomainError::internal("Task join error: unknown failure").text();
  }
}

// Writes the outcome, trying again a few times so that a briefly locked or
// busy database does not leave the task processing until the next start.
std::optional<std::string> record_outcome(const ServiceContext& state, std::size_t worker_id, const QueuedTask& task,
                                          const std::optional<std::string>& failure, bool cancelled,
                                          const QueueTimings& timings) {
  auto delay = timings.finish_retry_delay;
  // At least one try is made even when the setting is 0 or negative. With 4 tries and a first
  // delay of 100 ms the waits are 100, 200 and 400 ms, and the fourth failure is thrown to the
  // worker's loop. A try repeated after a write that did land finds the row no longer 'processing'
  // and just reads its status.
  const int tries = std::max(1, timings.finish_write_tries);
  for (int attempt = 1;; ++attempt) {
    try {
      return finish_task_row(state, task.id, task.task_type, task.attempts, failure, cancelled, timings);
    } catch (const std::exception& e) {
      if (attempt >= tries) throw;
      logger()->warn("[TaskQueue] Worker {} could not record the outcome of task #{} (try {}/{}): {}", worker_id,
                     task.id, attempt, tries, e.what());
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
  }
}

// What the workers of one start share.
struct WorkerSetup {
  // Workers receive this through a shared pointer to const, so they read one registry and one set
  // of timings without a lock.
  QueueTimings timings;
  TaskRegistry registry;
};

void process_task(std::size_t worker_id, const std::shared_ptr<ServiceContext>& state, const QueuedTask& task,
                  const WorkerSetup& options) {
  logger()->info("[TaskQueue] Processing task #{} ({}) [attempt {}]", task.id, task.task_type, task.attempts + 1);
  const json payload = parse_payload(task.payload);
  const auto directory_id = payload_int(payload, "directory_id");
  const auto library_id = payload_text(payload, "library_id");
  // The directory is named as in the outcome's event, so that a stream leaves
  // out the start of work its subscriber may not see as well.
  events::broadcast_event(state->events.library, events::kTaskStarted,
                          json{{"directory_id", directory_id ? json(*directory_id) : json(nullptr)},
                               {"library_id", library_id ? json(*library_id) : json(nullptr)},
                               {"task_id", task.id},
                               {"task_type", task.task_type}});

  auto& controls = *state->tasks;
  auto token = make_cancellation_token();
  // Registered before the body starts, so that cancel_task can reach it from then on. A cancel
  // that falls between the claim and this line finds no token, but it has already marked the row,
  // and finish_task_row leaves that mark alone.
  controls.cancellations.insert(task.id, token);
  const auto failure = run_body(state, task, payload, token, options.registry);
  controls.cancellations.erase(task.id);
  // Read after the token has left the registry: a later cancel can no longer find it, so the value
  // used for the outcome is final.
  const bool cancelled = token->load();

  // If this throws after its last try, no outcome event is sent and the row stays 'processing'
  // until reset_stuck_tasks picks it up at the next start.
  const auto status = record_outcome(*state, worker_id, task, failure, cancelled, options.timings);
  if (!status) {
    logger()->info("[TaskQueue] Task #{} ({}) was removed while it ran", task.id, task.task_type);
    return;
  }
  json data{{"directory_id", directory_id ? json(*directory_id) : json(nullptr)},
            {"library_id", library_id ? json(*library_id) : json(nullptr)},
            {"status", *status},
            {"task_id", task.id},
            {"task_type", task.task_type}};
  // Only a finished success is sent as completed. A retry, a second run, a final failure and a
  // cancel all go out as updated, and the status in the data tells them apart.
  events::broadcast_event(state->events.library,
                          *status == kStatusCompleted ? events::kTaskCompleted : events::kTaskUpdated, data);
}

void run_worker(std::size_t worker_id, std::shared_ptr<ServiceContext> state,
                std::shared_ptr<const WorkerSetup> options) {
  auto& controls = *state->tasks;
  const auto& timings = options->timings;
  auto stopping = [&controls] { return !controls.running.load(); };
  logger()->info("[TaskQueue] Worker {} started", worker_id);
  for (;;) {
    if (stopping()) break;
    // Pausing is looked at between tasks only, so a task already running goes on to its end. The
    // wait is bounded by paused_poll, after which the flag is read again.
    if (controls.paused.load()) {
      controls.wake.wait_for(controls.wake.generation(), timings.paused_poll, stopping);
      continue;
    }
    // Taken before the claim, so a task queued after an empty claim wakes us.
    const auto seen = controls.wake.generation();
    std::optional<QueuedTask> task;
    try {
      task = claim_next_task(*state);
      if (!task) {
        controls.wake.wait_for(seen, timings.idle_wait, stopping);
        continue;
      }
      process_task(worker_id, state, *task, *options);
    } catch (const std::exception& e) {
      // Failures of a task's own work do not arrive here, since run_body turns them into text.
      // What does is a claim that failed or an outcome that could not be written, and the pause
      // keeps a broken database from being asked in a tight loop.
      logger()->error("[TaskQueue] Worker {} error: {}", worker_id, e.what());
      controls.wake.sleep_for(timings.error_pause, stopping);
    }
  }
  logger()->info("[TaskQueue] Worker {} stopped", worker_id);
}

std::optional<std::size_t> processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. The call fails when the kernel's mask does not fit a cpu_set_t; the hardware
  // count then stands in, and it may itself be 0 for unknown.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware > 0) return hardware;
  return std::nullopt;
}

std::optional<std::size_t> configured_in_database(const db::library::Library& primary) {
  try {
    auto connection = primary.pool().get();
    SQLite::Statement query(*connection, "SELECT value FROM settings WHERE key = ?1");
    query.bind(1, "task_queue_workers");
    if (!query.executeStep()) return std::nullopt;
    const auto value = query.getColumn(0);
    // Only a value stored as text is read. A number stored as an SQLite integer is passed over,
    // and the processor rule decides.
    if (value.getType() != SQLite::TEXT) return std::nullopt;
    return parse_worker_count(value.getString());
  } catch (const std::exception&) {
    // Databases made by this program have no settings table: the statement
    // failing is the normal case, and the next rule decides.
    return std::nullopt;
  }
}

void stop_workers(TaskQueueControls& controls, WorkerGroup& group) {
  // The flag has to change before the wake, or a woken thread would still see the queue running
  // and go back to sleep. Joining waits for tasks in progress, which are not cancelled here. It
  // must not run on one of the group's own threads, since a thread cannot join itself.
  controls.running.store(false);
  controls.wake.notify_all();
  for (auto& thread : group.threads)
    if (thread.joinable()) thread.join();
  group.threads.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Payload reading
// ---------------------------------------------------------------------------

json parse_payload(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value. It is replaced by null, so
  // the callers have one ordinary value for "no usable payload", and an empty text ends the same
  // way.
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

// What queued tasks an announcement tells of.
struct TaskBatch::Tally {
  std::size_t count = 0;
  std::set<std::string> types;
  // The directory every task names, when they all name the same one.
  std::optional<events::EventSubject> subject;
  // Once false it stays false, and the subject is then no longer used. It is true for an empty
  // tally and for a single task, even one that names no directory.
  bool one_subject = true;

  // Two missing subjects do not count as the same. One task without a directory is therefore
  // announced without a subject, while two of them clear one_subject and go out under directory id
  // 0.
  static bool same(const std::optional<events::EventSubject>& a, const std::optional<events::EventSubject>& b) {
    return a && b && a->directory_id == b->directory_id && a->library_id == b->library_id;
  }
  void add(std::string_view type, const json& payload) {
    types.emplace(type);
    auto named = events::event_subject(payload);
    if (count == 0)
      subject = std::move(named);
    else if (one_subject && !same(named, subject))
      one_subject = false;
    ++count;
  }
  void merge(const Tally& part) {
    // An empty part has one_subject true and no subject, so merging it would wrongly look like a
    // mismatch. Otherwise the parts have to agree in themselves and with each other: directories
    // {7, 7} and {7} keep the subject, while {7, 8} or {7} followed by {8} lose it.
    if (part.count == 0) return;
    types.insert(part.types.begin(), part.types.end());
    if (count == 0) {
      subject = part.subject;
      one_subject = part.one_subject;
    } else if (one_subject && !(part.one_subject && same(part.subject, subject))) {
      one_subject = false;
    }
    count += part.count;
  }
};

TaskBatch::TaskBatch(const ServiceContext& state) : state_(state), tally_(std::make_unique<Tally>()) {}

// A batch left early, for example by an exception from a later write, still announces the parts
// that were committed. After an explicit announce the tally is empty, so nothing is sent twice.
TaskBatch::~TaskBatch() { announce(); }

std::size_t TaskBatch::queued() const { return queued_; }

void TaskBatch::announce() noexcept {
  if (tally_->count == 0) return;
  // Work spread over several folders is announced about a folder that does
  // not exist (id 0): a stream whose subscriber may see only some folders
  // leaves it out, so that its count tells nothing of the hidden ones.
  try {
    announce_queued(state_, tally_->count, tally_->types,
                    tally_->one_subject ? tally_->subject : events::EventSubject{"", 0});
  } catch (const std::exception&) {
    // Losing the event is better than failing the work that queued the tasks.
  }
  *tally_ = Tally{};
}

std::optional<std::int64_t> TaskBatch::write(const TaskRequest& request) {
  // The answer holds one entry for each request, so there is always a front to take.
  return write(std::span(&request, 1)).front();
}

std::vector<std::optional<std::int64_t>> TaskBatch::write(std::span<const TaskRequest> requests) {
  // The ids stay in step with the requests, with nullopt where a task was a duplicate and not
  // queued. When anything throws, the whole part is rolled back and neither the tally nor the
  // total changes.
  std::vector<std::optional<std::int64_t>> ids;
  if (requests.empty()) return ids;
  ids.reserve(requests.size());
  auto connection = connect(state_);
  const std::string& primary_uuid = state_.libraries.primary()->uuid();
  // This part's tasks count only once its transaction has committed.
  Tally part;

  // IMMEDIATE takes the write lock at the start. Between a search for duplicates and the insert
  // that relies on it, no other connection can add or finish a task.
  with_database([&] {
    // One transaction for the part: a sweep of many thousand tasks costs one
    // commit, and a failure leaves none of them behind.
    SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
    // A racing writer that queued the same directory work first wins: the
    // open key is unique among open tasks, and the loser inserts nothing.
    SQLite::Statement insert(*connection,
                             "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at,"
                             " open_key) VALUES (?1, ?2, ?3, ?4, 0, datetime('now'), ?5)"
                             " ON CONFLICT DO NOTHING");
    for (const auto& request : requests) {
      const std::string_view task_type = request.task_type;
      const json& payload = request.payload;
      const auto directory_id = payload_int(payload, "directory_id");
      const auto skipped = [&] {
        logger()->debug("[TaskQueue] Skipping duplicate {} for directory #{}", task_type, directory_id.value_or(0));
        ids.emplace_back(std::nullopt);
      };

      const auto key = open_task_key(task_type, payload, primary_uuid);
      if (key) {
        // The search also sees rows inserted earlier in this transaction, so of two equal scans in
        // one call only the first is queued. A rerun requested here belongs to the same
        // transaction and is undone if the part fails. directory_id has a value whenever there is
        // a key.
        bool covered = false;
        try {
          const auto open = open_directory_task(*connection, task_type, *directory_id,
                                                library_key(payload, primary_uuid), primary_uuid);
          covered = open && covered_by(*connection, task_type, *open);
        } catch (const SQLite::Exception&) {
          // The search only saves work; the unique key below still refuses a
          // second open task.
        }
        if (covered) {
          skipped();
          continue;
        }
      }
      // Image work has no open key behind it, so no unique index would refuse a second row. This
      // test alone keeps duplicates out, and only for requests that ask for it by giving an image
      // id.
      if (request.dedupe_image_id && has_image_level_test(task_type) &&
          image_work_queued(*connection, task_type, *request.dedupe_image_id, payload, primary_uuid)) {
        ids.emplace_back(std::nullopt);
        continue;
      }

      const auto* info = find_task_type(task_type);
      const std::int32_t priority = request.priority.value_or(info ? info->priority : 0);
      // Invalid UTF-8 in a text is replaced rather than losing the whole payload.
      const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
      insert.reset();
      insert.bind(1, std::string(task_type));
      insert.bind(2, text);
      insert.bind(3, std::string(kStatusPending));
      insert.bind(4, priority);
      // bind with an index alone binds NULL. It cannot be left out: reset keeps earlier bindings,
      // so a task without a key would otherwise be inserted with the key of the request before it.
      if (key)
        insert.bind(5, *key);
      else
        insert.bind(5);
      // DO NOTHING reports a conflict as zero changed rows and not as an error. This has to be
      // checked before the row id is read, because the connection would still return the id of an
      // earlier insert.
      if (insert.exec() == 0) {
        skipped();
        continue;
      }
      ids.emplace_back(connection->getLastInsertRowid());
      part.add(task_type, payload);
    }
    transaction.commit();
  });

  // Only after the commit: a worker woken sooner would not see the new rows and would go back to
  // sleep.
  if (part.count > 0) {
    state_.tasks->wake.notify_all();
    queued_ += part.count;
    tally_->merge(part);
  }
  return ids;
}

std::vector<std::optional<std::int64_t>> enqueue_tasks(const ServiceContext& state,
                                                       std::span<const TaskRequest> requests) {
  TaskBatch batch(state);
  auto ids = batch.write(requests);
  batch.announce();
  return ids;
}

std::optional<std::int64_t> enqueue_task(const ServiceContext& state, std::string_view task_type, const json& payload,
                                         std::optional<std::int32_t> priority,
                                         std::optional<std::int64_t> dedupe_image_id) {
  const TaskRequest request{std::string(task_type), payload, priority, dedupe_image_id};
  return enqueue_tasks(state, std::span(&request, 1)).front();
}

std::optional<QueuedTask> claim_next_task(const ServiceContext& state) {
  // The highest priority goes first, and among equals the earliest due. A retried row counts from
  // next_attempt_at: created at 10:00 and due again at 10:05, it comes after a fresh task created
  // at 10:03. A row whose next attempt lies ahead is not considered at all.
  auto connection = connect(state);
  return with_database([&]() -> std::optional<QueuedTask> {
    // One statement picks and marks the task, so two workers can never take
    // the same row and a loser never has to look again.
    SQLite::Statement claim(*connection,
                            "UPDATE task_queue\n"
                            "   SET status = ?1, started_at = datetime('now')\n"
                            " WHERE id = (SELECT id FROM task_queue\n"
                            "              WHERE status = ?2\n"
                            "                AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now'))\n"
                            "              ORDER BY priority DESC, COALESCE(next_attempt_at, created_at) ASC,"
                            " created_at ASC\n"
                            "              LIMIT 1)\n"
                            "RETURNING id, task_type, payload, COALESCE(attempts, 0)");
    claim.bind(1, std::string(kStatusProcessing));
    claim.bind(2, std::string(kStatusPending));
    std::optional<QueuedTask> task;
    // The subquery's LIMIT 1 allows one row at most. Stepping on past it lets the statement
    // finish, and with it the automatic commit, before the task is handed to the worker.
    while (claim.executeStep()) {
      QueuedTask claimed;
      claimed.id = claim.getColumn(0).getInt64();
      claimed.task_type = claim.getColumn(1).getString();
      if (!claim.getColumn(2).isNull()) claimed.payload = claim.getColumn(2).getString();
      claimed.attempts = claim.getColumn(3).getInt64();
      task = std::move(claimed);
    }
    return task;
  });
}

std::string finish_task(const ServiceContext& state, std::int64_t task_id, std::string_view task_type,
                        std::int64_t attempts, const std::optional<DomainError>& failure, bool cancelled,
                        const QueueTimings& timings) {
  const auto text = failure ? std::optional<std::string>(failure->text()) : std::nullopt;
  auto status = finish_task_row(state, task_id, task_type, attempts, text, cancelled, timings);
  // A row that has gone is an error for this caller, whereas process_task, which uses
  // finish_task_row directly, takes it as a normal end.
  if (!status) throw DomainError::internal(fmt::format("Database error: task #{} no longer exists", task_id));
  return *status;
}

std::int64_t fold_duplicate_open_tasks(const ServiceContext& state) {
  // The key of each open directory task is computed anew from its payload instead of trusting the
  // stored one, which may spell the primary library differently. Rows sharing a key are reduced to
  // one, and the stored key of the one kept is then brought up to date.
  auto connection = connect(state);
  const std::string& primary_uuid = state.libraries.primary()->uuid();
  return with_database([&] {
    struct Open {
      std::int64_t id = 0;
      bool running = false;
      std::optional<std::string> stored_key;
    };
    std::map<std::string, std::vector<Open>> by_key;
    SQLite::Transaction transaction(*connection);
    {
      // The type list stands in the SQL itself, so a type newly given the directory rule is folded
      // only once it is named here too. Rows come in id order, which makes the first of each group
      // the oldest.
      SQLite::Statement query(*connection,
                              "SELECT id, task_type, payload, status, open_key FROM task_queue\n"
                              " WHERE status IN ('pending', 'processing')\n"
                              "   AND task_type IN ('scan_directory', 'verify_files', 'complete_directory_imports')\n"
                              " ORDER BY id");
      while (query.executeStep()) {
        const auto payload = parse_payload(nullable_text(query.getColumn(2)).value_or(""));
        const auto key = open_task_key(query.getColumn(1).getString(), payload, primary_uuid);
        if (!key) continue;
        by_key[*key].push_back(
            {query.getColumn(0).getInt64(), query.getColumn(3).getString() == kStatusProcessing,
             nullable_text(query.getColumn(4))});
      }
    }
    SQLite::Statement fold(*connection,
                           "UPDATE task_queue SET status = ?1, completed_at = datetime('now'), error_message = ?2,"
                           " open_key = NULL WHERE id = ?3");
    SQLite::Statement set_key(*connection, "UPDATE task_queue SET open_key = ?1 WHERE id = ?2");
    std::int64_t folded = 0;
    std::vector<std::pair<std::int64_t, std::string>> rekeyed;
    for (auto& [key, tasks] : by_key) {
      // The running one has progress to show for itself; else the oldest.
      const auto kept = std::find_if(tasks.begin(), tasks.end(), [](const Open& task) { return task.running; });
      // For tasks 4 pending, 9 processing and 12 pending under one key, 9 is kept and 4 and 12 are
      // cancelled. If none were running, 4 would be kept. A group is created by its first task, so
      // front is always there.
      const Open& keeper = kept != tasks.end() ? *kept : tasks.front();
      for (const auto& task : tasks) {
        if (task.id == keeper.id) continue;
        fold.bind(1, std::string(kStatusCancelled));
        fold.bind(2, std::string(FOLDED_MESSAGE));
        fold.bind(3, task.id);
        fold.exec();
        fold.reset();
        ++folded;
      }
      // Compared after the duplicates have released their keys. A keeper whose stored key is NULL
      // or in another spelling is put on the list; one that already matches is not written at all.
      if (keeper.stored_key != key) rekeyed.emplace_back(keeper.id, key);
    }
    // Cleared first, so that no key is briefly held twice among open tasks.
    for (const auto& [id, key] : rekeyed) {
      set_key.bind(1);
      set_key.bind(2, id);
      set_key.exec();
      set_key.reset();
    }
    for (const auto& [id, key] : rekeyed) {
      set_key.bind(1, key);
      set_key.bind(2, id);
      set_key.exec();
      set_key.reset();
    }
    transaction.commit();
    return folded;
  });
}

std::int64_t reset_stuck_tasks(const ServiceContext& state) {
  // Takes every 'processing' row, so it must run while no worker is active, or a live task would
  // be claimed a second time. attempts is left alone: a run cut short by the end of the program
  // does not use up one of the task's tries.
  auto connection = connect(state);
  return with_database([&] {
    // A task cut off while running starts over anyway: no second run is owed.
    SQLite::Statement update(*connection,
                             "UPDATE task_queue\n"
                             "         SET status = ?1, next_attempt_at = NULL, started_at = NULL,\n"
                             "             rerun_requested = 0\n"
                             "         WHERE status = ?2");
    update.bind(1, std::string(kStatusPending));
    update.bind(2, std::string(kStatusProcessing));
    return static_cast<std::int64_t>(update.exec());
  });
}

// --- Administration ---------------------------------------------------------

json task_record_json(const TaskRecord& record) {
  auto text_or_null = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
  // Three cases are kept apart: a row without a payload gives null, one whose text is not JSON
  // gives an empty object, and the rest give the parsed value.
  json payload = nullptr;
  if (record.payload) {
    payload = json::parse(*record.payload, nullptr, false);
    if (payload.is_discarded()) payload = json::object();
  }
  return json{{"attempts", record.attempts},
              {"completed_at", text_or_null(record.completed_at)},
              {"created_at", text_or_null(record.created_at)},
              {"error_message", text_or_null(record.error_message)},
              {"id", record.id},
              {"next_attempt_at", text_or_null(record.next_attempt_at)},
              {"payload", std::move(payload)},
              {"priority", record.priority},
              {"started_at", text_or_null(record.started_at)},
              {"status", record.status},
              {"task_type", record.task_type}};
}

TaskPage list_tasks(const ServiceContext& state, const TaskListFilter& filter) {
  const std::int64_t limit = std::min(filter.limit, kMaxListLimit);
  std::vector<std::string> conditions;
  std::vector<std::string> parameters;
  if (filter.status) {
    conditions.push_back("status = ?1");
    parameters.push_back(*filter.status);
  }
  if (filter.task_type) {
    // The number follows from the parameters collected so far: a type alone is ?1, a type after a
    // status is ?2. The limit and offset below take the next two numbers, so the order of this
    // vector has to match the order of binding.
    conditions.push_back(fmt::format("task_type = ?{}", parameters.size() + 1));
    parameters.push_back(*filter.task_type);
  }
  const std::string where = conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));

  auto connection = connect(state);
  return with_database([&] {
    TaskPage page;
    // The total counts the rows that match the filter, not the page, so it takes the same
    // parameters but no limit or offset.
    SQLite::Statement count(*connection, "SELECT COUNT(*) FROM task_queue " + where);
    for (std::size_t i = 0; i < parameters.size(); ++i) count.bind(static_cast<int>(i + 1), parameters[i]);
    if (count.executeStep()) page.total = count.getColumn(0).getInt64();

    const auto n = parameters.size();
    SQLite::Statement rows(*connection,
                           "SELECT id, task_type, payload, status, priority, attempts, error_message,\n"
                           "                    next_attempt_at, created_at, started_at, completed_at\n"
                           "             FROM task_queue " +
                               where +
                               "\n"
                               "             ORDER BY\n"
                               "                CASE status\n"
                               "                    WHEN 'processing' THEN 0\n"
                               "                    WHEN 'pending' THEN 1\n"
                               "                    WHEN 'failed' THEN 2\n"
                               "                    WHEN 'cancelled' THEN 3\n"
                               "                    WHEN 'completed' THEN 4\n"
                               "                    ELSE 5\n"
                               "                END,\n"
                               "                priority DESC, created_at DESC\n" +
                               fmt::format("             LIMIT ?{} OFFSET ?{}", n + 1, n + 2));
    for (std::size_t i = 0; i < n; ++i) rows.bind(static_cast<int>(i + 1), parameters[i]);
    rows.bind(static_cast<int>(n + 1), limit);
    rows.bind(static_cast<int>(n + 2), filter.offset);
    while (rows.executeStep()) {
      TaskRecord record;
      record.id = rows.getColumn(0).getInt64();
      record.task_type = rows.getColumn(1).getString();
      record.payload = nullable_text(rows.getColumn(2));
      record.status = rows.getColumn(3).getString();
      record.priority = rows.getColumn(4).getInt64();
      record.attempts = rows.getColumn(5).getInt64();
      record.error_message = nullable_text(rows.getColumn(6));
      record.next_attempt_at = nullable_text(rows.getColumn(7));
      record.created_at = nullable_text(rows.getColumn(8));
      record.started_at = nullable_text(rows.getColumn(9));
      record.completed_at = nullable_text(rows.getColumn(10));
      page.tasks.push_back(std::move(record));
    }
    return page;
  });
}

std::map<std::string, std::int64_t> count_tasks_by_status(const ServiceContext& state) {
  // A status that no row has is missing from the map and does not appear with 0.
  return read_counts(state, "SELECT status, COUNT(*) FROM task_queue GROUP BY status");
}

std::map<std::string, std::int64_t> count_open_tasks_by_type(const ServiceContext& state) {
  return read_counts(state,
                     "SELECT task_type, COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')"
                     " GROUP BY task_type");
}

std::vector<FailedTaskSummary> recent_failures(const ServiceContext& state, std::size_t limit) {
  auto connection = connect(state);
  return with_database([&] {
    std::vector<FailedTaskSummary> failures;
    SQLite::Statement query(*connection,
                            "SELECT id, task_type, error_message, attempts FROM task_queue WHERE status = 'failed'"
                            " ORDER BY completed_at DESC LIMIT ?1");
    // SQLite takes a signed 64-bit limit, and a negative one would mean no limit. A size_t above
    // that range is therefore cut to the largest signed value before the cast.
    query.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
    while (query.executeStep()) {
      failures.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                          nullable_text(query.getColumn(2)), query.getColumn(3).getInt64()});
    }
    return failures;
  });
}

CancelOutcome cancel_task(const ServiceContext& state, std::int64_t task_id) {
  auto connection = connect(state);
  CancelOutcome outcome = with_database([&] {
    CancelOutcome result;
    auto status = read_status(*connection, task_id);
    // The outcome goes back as it was constructed, which stands for a task that does not exist.
    if (!status) return result;
    if (*status == kStatusCompleted || *status == kStatusCancelled) {
      result.result = CancelResult::AlreadyFinished;
      result.status = *status;
      return result;
    }
    // The statuses are tested again inside the update, as a worker may finish the task after the
    // read above. A failed task can be cancelled as well, which takes it out of reach of
    // retry_failed_tasks.
    SQLite::Statement update(*connection,
                             "UPDATE task_queue SET status = 'cancelled', completed_at = datetime('now')"
                             " WHERE id = ?1 AND status IN ('pending', 'processing', 'failed')");
    update.bind(1, task_id);
    if (update.exec() == 0) {
      // A worker (or another request) finished or removed it since the read.
      auto now = read_status(*connection, task_id);
      if (!now) return result;
      result.result = CancelResult::AlreadyFinished;
      result.status = *now;
      return result;
    }
    result.result = CancelResult::Cancelled;
    // This is the status the task had before the cancel, so the caller can tell whether it was
    // waiting, running or failed.
    result.status = *status;
    return result;
  });
  // Also for a task read as pending: a worker may have claimed it since.
  if (outcome.result == CancelResult::Cancelled) outcome.signalled_running = state.tasks->cancel_running_task(task_id);
  return outcome;
}

std::int64_t retry_failed_tasks(const ServiceContext& state) {
  // OR IGNORE: a failed task whose directory work is open again in another
  // task stays failed; that one does the work.
  const auto changed = run_change(state,
                                  "UPDATE OR IGNORE task_queue\n"
                                  "         SET status = 'pending', attempts = 0, next_attempt_at = NULL,\n"
                                  "             started_at = NULL, completed_at = NULL\n"
                                  "         WHERE status = 'failed'");
  // Attempts start from 0 again, so each reopened task has its full number of tries and is due at
  // once. The returned count leaves out the rows that IGNORE passed over.
  state.tasks->wake.notify_all();
  return changed;
}

std::int64_t cancel_pending_tasks(const ServiceContext& state, const std::optional<std::string>& task_type) {
  // These rows become 'failed' and not 'cancelled', so retry_failed_tasks brings them back to the
  // queue. Running tasks are not touched; cancel_task is the way to stop one.
  if (!task_type)
    return run_change(state,
                      "UPDATE task_queue SET status = 'failed', error_message = 'Cancelled by user'"
                      " WHERE status = 'pending'");
  auto connection = connect(state);
  return with_database([&] {
    SQLite::Statement update(*connection,
                             "UPDATE task_queue SET status = 'failed', error_message = 'Cancelled by user'"
                             " WHERE status = 'pending' AND task_type = ?1");
    update.bind(1, *task_type);
    return static_cast<std::int64_t>(update.exec());
  });
}

std::int64_t delete_pending_tasks(const ServiceContext& state) {
  return run_change(state, "DELETE FROM task_queue WHERE status = 'pending'");
}

std::int64_t delete_pending_tag_tasks_for_directory(const ServiceContext& state, std::int64_t directory_id) {
  // The first status term repeats the one in the open-task queries so that SQLite can use the
  // partial index; the second then narrows the deletion to tasks still waiting. A tag task already
  // running for the directory goes on.
  auto connection = connect(state);
  return with_database([&] {
    // json_type keeps out a directory_id written as a fraction (7.0 equals 7
    // in SQL) or as a text.
    SQLite::Statement remove(
        *connection,
        "DELETE FROM task_queue\n"
        " WHERE status IN ('pending', 'processing') AND task_type = 'tag'\n"
        "   AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.directory_id') END) = ?1\n"
        "   AND status = 'pending'\n"
        "   AND (CASE WHEN json_valid(payload) THEN json_type(payload, '$.directory_id') END) = 'integer'");
    remove.bind(1, directory_id);
    return static_cast<std::int64_t>(remove.exec());
  });
}

std::int64_t clear_duplicate_tasks(const ServiceContext& state) {
  auto connection = connect(state);
  return with_database([&] {
    // Duplicates are pending rows with the same type and exactly the same payload text. Of 3, 5
    // and 8 with equal text, 3 stays. A running row with that text is not counted, so one pending
    // copy remains beside it.
    SQLite::Statement remove(*connection,
                             "DELETE FROM task_queue WHERE id NOT IN (\n"
                             "            SELECT MIN(id) FROM task_queue WHERE status = ?1 GROUP BY task_type, payload\n"
                             "        ) AND status = ?1");
    remove.bind(1, std::string(kStatusPending));
    return static_cast<std::int64_t>(remove.exec());
  });
}

std::int64_t delete_finished_tasks_older_than(const ServiceContext& state, std::int64_t hours) {
  auto connection = connect(state);
  return with_database([&] {
    // A negative count gives "--N hours", which datetime() rejects (NULL):
    // nothing matches, which is what a purge into the future should do.
    SQLite::Statement remove(*connection,
                             "DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled')\n"
                             "             AND completed_at < datetime('now', ?1)");
    // 24 hours becomes the modifier "-24 hours", and rows completed before that moment are
    // removed.
    remove.bind(1, fmt::format("-{} hours", hours));
    return static_cast<std::int64_t>(remove.exec());
  });
}

// Running rows go too, but their bodies are not signalled. Each runs to its end, and process_task
// then finds no row to finish and sends no outcome event.
std::int64_t delete_all_tasks(const ServiceContext& state) { return run_change(state, "DELETE FROM task_queue"); }

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

TaskBodies default_task_bodies() {
  // The tag and age detection bodies stay empty here: both need the sidecars, and start_task_queue
  // fills them in when it is given some.
  TaskBodies bodies;
  bodies.rescan_directory = [](const std::shared_ptr<ServiceContext>& state, const db::library::LibraryHandle& library,
                               const ScanRequest& scan) {
    file_tracker::rescan_directory(state, *library,
                                   {scan.directory_id, scan.directory_path, scan.recursive, scan.clean_deleted,
                                    scan.fast_import});
  };
  bodies.verify_files = [](const std::shared_ptr<ServiceContext>& state, const db::library::LibraryHandle& library,
                           std::optional<std::int64_t> directory_id) {
    file_tracker::verify_library_files(state->events.library, *library, directory_id, state->suppressed_paths.get());
  };
  bodies.complete_directory_imports = run_complete_directory_imports;
  bodies.update_file_hash = [](const db::library::LibraryHandle& library, std::int64_t directory_id,
                               std::int64_t image_id, const std::string& image_path) {
    update_file_hash_task(*library, directory_id, image_id, image_path);
  };
  bodies.extract_metadata = [](const db::library::LibraryHandle& library, std::optional<std::int64_t> directory_id,
                               std::int64_t image_id, const std::string& image_path) {
    run_extract_metadata(*library, directory_id, image_id, image_path);
  };
  return bodies;
}

TaskRegistry make_task_registry(const TaskBodies& bodies) {
  // Ties each type name to the parser of its payload and the body that does the work. The lambdas
  // hold copies of the bodies, so the registry does not depend on the TaskBodies passed in.
  TaskRegistry registry;
  registry.add<TagRequest>(kTypeTag, &TagRequest::parse, bodies.tag);
  registry.add<AgeDetectRequest>(kTypeAgeDetect, &AgeDetectRequest::parse, bodies.age_detect);

  registry.add<UploadRequest>(kTypeUpload, &UploadRequest::parse, [](const TaskRun&, const UploadRequest& upload) {
    // The upload route did the work; the task only marks it in the queue's history.
    logger()->info("[TaskQueue] Upload task processed for image #{} in directory #{}", upload.image_id,
                   upload.directory_id);
  });

  // A lambda wrapped around an empty verify_files would itself count as a body that exists. The
  // missing body is therefore handed on as nullptr, where the registry can see it.
  registry.add<VerifyRequest>(
      kTypeVerifyFiles, &VerifyRequest::parse,
      bodies.verify_files ? std::function<void(const TaskRun&, const VerifyRequest&)>(
                                [verify = bodies.verify_files](const TaskRun& run, const VerifyRequest& request) {
                                  verify(run.state, run.library, request.directory_id);
                                })
                          : nullptr);

  registry.add<ScanRequest>(kTypeScanDirectory, &ScanRequest::parse,
                            [rescan = bodies.rescan_directory](const TaskRun& run, const ScanRequest& scan) {
                              // An unreachable folder ends the task as a success, so an unplugged
                              // drive uses up no attempts and leaves no failure behind. It is
                              // tested before the missing body for the same reason.
                              if (!file_tracker::is_path_reachable(scan.directory_path)) {
                                logger()->info("[TaskQueue] Skipping scan for directory #{} — drive offline",
                                               scan.directory_id);
                                return;
                              }
                              if (!rescan) fail_unavailable(kTypeScanDirectory);
                              rescan(run.state, run.library, scan);
                              // A fast import leaves the rest to a completion task, queued only
                              // once the scan has returned without an error. If a completion for
                              // the directory is already waiting, that one serves; if one is
                              // running, it is asked to run again.
                              if (!scan.fast_import) return;
                              const auto library_id = payload_text(run.payload, "library_id");
                              const json completion{
                                  {"directory_id", scan.directory_id},
                                  {"directory_path", scan.directory_path},
                                  {"library_id", library_id ? json(*library_id) : json(nullptr)}};
                              enqueue_task(*run.state, kTypeCompleteDirectoryImports, completion);
                            });

  registry.add<CompletionRequest>(
      kTypeCompleteDirectoryImports, &CompletionRequest::parse,
      [complete = bodies.complete_directory_imports](const TaskRun& run, const CompletionRequest& request) {
        // The path is optional in the payload; without it the drive is not checked and the
        // completion goes ahead.
        if (request.directory_path && !file_tracker::is_path_reachable(*request.directory_path)) {
          logger()->info("[TaskQueue] Skipping complete_imports for directory #{} — drive offline",
                         request.directory_id);
          return;
        }
        if (!complete) fail_unavailable(kTypeCompleteDirectoryImports);
        complete(run.state, run.library, request.directory_id, run.cancel);
      });

  registry.add<MetadataRequest>(
      kTypeExtractMetadata, &MetadataRequest::parse,
      [hash = bodies.update_file_hash, extract = bodies.extract_metadata](const TaskRun& run,
                                                                          const MetadataRequest& request) {
        std::string image_path = request.image_path;
        // A payload may name the image by ids alone, and the path is then looked up. If no present
        // file is found it stays empty: the hash step still gets the ids when an import is being
        // completed, but extraction is left out and the task succeeds.
        if (image_path.empty() && request.image_id && request.directory_id)
          image_path = db::directory_db::find_present_image_path(run.library->directory_dbs(), *request.directory_id,
                                                                 *request.image_id)
                           .value_or("");
        if (request.complete_import && request.image_id && request.directory_id) {
          if (!hash) fail_unavailable(kTypeExtractMetadata);
          hash(run.library, *request.directory_id, *request.image_id, image_path);
        }
        if (request.image_id && !image_path.empty() && file_metadata_readable(image_path)) {
          if (!extract) fail_unavailable(kTypeExtractMetadata);
          extract(run.library, request.directory_id, *request.image_id, image_path);
        }
        // Otherwise there is no file to read: nothing to extract.
      });
  return registry;
}

void dispatch_task(const std::shared_ptr<ServiceContext>& state, const QueuedTask& task, const json& payload,
                   const CancellationToken& cancel, const TaskRegistry& registry) {
  // The library is resolved before the type is looked up, so no handler ever runs without one. An
  // unknown type is thrown as a failure and so passes through the same retries as any other.
  auto library = resolve_library(*state, payload);
  const auto* handler = registry.find(task.task_type);
  if (!handler) {
    logger()->warn("[TaskQueue] Unknown task type: {}", task.task_type);
    throw DomainError::internal(fmt::format("Unknown task type: {}", task.task_type));
  }
  (*handler)(TaskRun{state, task, payload, std::move(library), cancel});
}

void execute_task(const std::shared_ptr<ServiceContext>& state, const QueuedTask& task, const json& payload,
                  const CancellationToken& cancel, const TaskBodies& bodies) {
  // Builds a registry for this one call; the workers share a registry made once at the start.
  dispatch_task(state, task, payload, cancel, make_task_registry(bodies));
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

std::optional<std::size_t> parse_worker_count(std::string_view text) {
  // One leading plus is accepted: "+4" gives 4. An empty text, "+" alone, "-2", "3x" and "++4"
  // give nothing, so the caller falls through to its next source. "0" gives 1, because a queue
  // needs a worker.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // Only digits are left at this point, so what can still fail is the range: 18446744073709551616,
  // which is 2 to the power of 64, is refused and not wrapped round.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return value == 0 ? 1 : static_cast<std::size_t>(value);
}

std::size_t worker_count_for_processors(std::optional<std::size_t> processors) {
  if (!processors) return 2;
  // Half the processors, but never fewer than two: 8 give 4 and 6 give 3, while 5, 4 and 1 all
  // give 2.
  const std::size_t half = *processors / 2;
  return half >= 3 ? half : 2;
}

std::size_t resolve_worker_count(const db::library::Library& primary) {
  std::optional<std::size_t> count;
  // The environment wins over the settings table, and that over the processors. A variable that
  // does not parse counts as not set. Whatever the source, the result is capped at kMaxWorkers.
  if (const char* value = std::getenv("QUILLMARSH_TASK_QUEUE_WORKERS")) count = parse_worker_count(value);
  if (!count) count = configured_in_database(primary);
  if (!count) count = worker_count_for_processors(processors_available());
  return std::min(*count, kMaxWorkers);
}

void start_task_queue(const std::shared_ptr<ServiceContext>& state, QueueOptions options) {
  auto& controls = *state->tasks;
  // Held for the whole start, so a stop called meanwhile waits and then finds either a complete
  // group or none. The running flag is raised before any thread exists; a worker that saw it down
  // would leave its loop at once.
  std::lock_guard lifecycle(controls.lifecycle);
  if (controls.running.exchange(true)) {
    logger()->warn("[TaskQueue] Already running");
    return;
  }

  try {
    // Folding has to come before the reset: it prefers the task that was running, and the reset
    // turns every 'processing' row into a pending one. The two have separate handlers, so a
    // failure in either is logged and the queue still starts.
    const auto folded = fold_duplicate_open_tasks(*state);
    if (folded > 0) logger()->info("[TaskQueue] Folded {} duplicate open tasks", folded);
  } catch (const std::exception& e) {
    logger()->error("[TaskQueue] Failed to fold duplicate tasks: {}", e.what());
  }
  try {
    const auto reset = reset_stuck_tasks(*state);
    if (reset > 0) logger()->info("[TaskQueue] Reset {} stuck tasks to pending", reset);
  } catch (const std::exception& e) {
    logger()->error("[TaskQueue] Failed to reset stuck tasks: {}", e.what());
  }

  // Tagging asks the Auto Tagger's sidecar, which only the program's start can reach.
  if (!options.bodies.tag && options.sidecars) options.bodies.tag = make_tag_task_body(options.sidecars);

  // A count given by the caller replaces the environment and the settings entirely and is brought
  // into the range from 1 to kMaxWorkers, so 0 starts one worker.
  const std::size_t count = options.worker_count ? std::clamp<std::size_t>(*options.worker_count, 1, kMaxWorkers)
                                                 : resolve_worker_count(*state->libraries.primary());
  logger()->info("[TaskQueue] Starting {} worker(s)", count);

  // The program's start hands the add-on manager's sidecars; the age
  // detection body reaches its sidecar only through them.
  if (!options.bodies.age_detect && options.sidecars) {
    options.bodies.age_detect = [sidecars = options.sidecars](const TaskRun& run, const AgeDetectRequest& request) {
      run_age_detect_task(*run.library, request, sidecars);
    };
  }

  // Built only after the tag and age bodies are in place, because the registry copies them: one
  // filled in later would not reach the workers.
  auto shared_options =
      std::make_shared<const WorkerSetup>(WorkerSetup{options.timings, make_task_registry(options.bodies)});
  auto group = std::make_shared<WorkerGroup>();
  try {
    // Each thread gets its own shared pointer to the context, which therefore stays alive until
    // stop_task_queue has ended the threads.
    for (std::size_t id = 0; id < count; ++id) group->threads.emplace_back(run_worker, id, state, shared_options);
    // The guardians follow the workers, the tag guardian first. Their threads
    // join the workers' so that the stop ends their waits and joins them too.
    for (auto* guardian : {&run_tag_guardian, &run_age_guardian})
      group->threads.emplace_back(guardian, state, GuardianSetup{options.timings, options.sidecars, {}, {}});
  } catch (const std::exception& e) {
    // Out of threads: the queue stays stopped (tasks wait in the database
    // for the next start) rather than taking the program down.
    logger()->error("[TaskQueue] Failed to start workers: {}", e.what());
    // Some threads may already be running when a later one cannot be created, so they are stopped
    // and joined here. The running flag goes down with them, and a later start can try again.
    stop_workers(controls, *group);
    return;
  }
  // Set only after a complete start; stop_task_queue takes an empty pointer to mean that there is
  // nothing to stop.
  controls.workers = std::move(group);
}

void stop_task_queue(ServiceContext& state) {
  auto& controls = *state.tasks;
  // Kept while the threads are joined, so a start made meanwhile waits until the last of them has
  // ended. A second stop finds no group and returns. Calling this from a task would have the
  // worker wait for itself.
  std::lock_guard lifecycle(controls.lifecycle);
  if (!controls.workers) return;
  stop_workers(controls, *controls.workers);
  controls.workers.reset();
}

}  // namespace quillmarsh::services::task_queue
