/*
 * Exercises the task queue against a real SQLite store in a temporary directory, from queueing a
 * row to claiming it, running its body, recording the outcome and publishing events. Many tests
 * call the steps by hand on the test's own thread (enqueue, claim, finish), so each state change
 * can be checked with plain SQL; others start worker threads and poll until the rows and events
 * settle. The shared state object ties these together: it holds the libraries, the event channel,
 * the wake signal, the pause switch and the tokens of running tasks. Helpers shorten the waits,
 * insert rows that bypass the enqueue checks, and turn query results into short strings to
 * compare. The last groups cover restarts, worker-count rules, default timings and the wake signal
 * alone.
 */
#include "services/task_queue.h"

#include "db/library.h"
#include "app/state.h"
#include "services/events.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::task_queue;
using namespace std::chrono_literals;
using nlohmann::json;
using util::DomainError;
using app::AppState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Environment variable that resolve_worker_count reads first. Changes to it are process-wide, so
// tests go through WorkersVariable, which puts the former value back.
constexpr const char* WORKERS_VARIABLE = "QUILLMARSH_TASK_QUEUE_WORKERS";

// Short waits so that a failing task runs its three attempts at once.
QueueTimings fast_timings() {
  QueueTimings timings;
  // The retry delay grows from this base, 1s and then 2s in the back-off test, so a base of zero
  // makes a failed task due again at once and all three attempts fit within one poll.
  timings.retry_base_delay = 0s;
  timings.paused_poll = 20ms;
  timings.idle_wait = 50ms;
  timings.error_pause = 20ms;
  timings.finish_retry_delay = 5ms;
  return timings;
}

// One worker is the default because several tests rely on tasks running strictly one after
// another: the order of events, and broken high-priority rows running before a good one.
QueueOptions fast_options(std::size_t workers = 1) {
  QueueOptions options;
  options.timings = fast_timings();
  options.worker_count = workers;
  return options;
}

// Polls `done` for up to ten seconds; a test that needs longer is broken.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit at ten seconds even if the system time is changed while a
  // test waits.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Sets or clears the worker-count variable for one test and restores it after.
class WorkersVariable {
 public:
  WorkersVariable() {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* value = std::getenv(WORKERS_VARIABLE)) saved_ = value;
  }
  ~WorkersVariable() { set(saved_); }
  // No value and an empty text are different inputs: nullopt removes the variable, while an empty
  // string leaves it set but empty. The worker-count cases use both.
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(WORKERS_VARIABLE, value->c_str(), 1);
    else
      ::unsetenv(WORKERS_VARIABLE);
  }

 private:
  std::optional<std::string> saved_;
};

// Lets debug lines through for the length of a scope, which the directory-level duplicate test
// needs while it looks for the skip message. The destructor sets the info level, not whatever
// level was in force before.
class DebugLogging {
 public:
  DebugLogging() { util::log::set_level(spdlog::level::debug); }
  ~DebugLogging() { util::log::set_level(spdlog::level::info); }
};

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// directory, its own store and its own queue state. Nothing queued in one test can be seen by
// another.
class TaskQueueTest : public ::testing::Test {
 protected:
  // Runs after the test body even when a fatal assertion ended it early, and also for tests that
  // started no workers. The threads have to end while the state and the directories they use still
  // exist.
  void TearDown() override { stop_task_queue(*state); }

  // Gives a connection from the primary library's pool, where the task_queue table lives. Callers
  // that build a statement keep the returned handle in a local, since the statement must not
  // outlive its connection.
  db::DbPool::Connection db() const { return state->libraries.primary()->pool().get(); }

  void exec(const std::string& sql) const { db()->exec(sql); }

  // Reads the first column of the first row as text. A missing row and a NULL come back as
  // distinct markers, so an expectation can tell a deleted row from an empty column, and a failed
  // comparison says which it was.
  std::string text(const std::string& sql) const {
    auto connection = db();
    SQLite::Statement query(*connection, sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
  }

  // Meant for queries that yield one number. SQLite reads a NULL as 0 here, and a query without a
  // row throws, so use text() where either can happen.
  std::int64_t integer(const std::string& sql) const { return db()->execAndGet(sql).getInt64(); }

  std::string status_of(std::int64_t id) const {
    return text("SELECT status FROM task_queue WHERE id = " + std::to_string(id));
  }

  // Inserts a row as another writer would; `payload` is SQL (a quoted text or NULL).
  std::int64_t insert_row(const std::string& type, const std::string& payload_sql,
                          const std::string& status = "pending", int priority = 0) const {
    // The insert and the row id lookup share one connection because SQLite keeps the last inserted
    // id per connection; a second one from the pool would report some other value.
    auto connection = db();
    connection->exec("INSERT INTO task_queue (task_type, payload, status, priority) VALUES ('" + type + "', " +
                     payload_sql + ", '" + status + "', " + std::to_string(priority) + ")");
    return connection->getLastInsertRowid();
  }

  // True for the three end states. A task waiting for a retry is back in pending, so polling on
  // this waits through all attempts instead of stopping at the first failure.
  bool finished(std::int64_t id) const {
    const auto status = status_of(id);
    return status == "completed" || status == "failed" || status == "cancelled";
  }

  // Returns the key under which the library was mounted, which tests put into payloads as
  // library_id. The scan test shows that it equals the library's uuid.
  std::string mount_other_library() {
    auto library = db::library::Library::open(other_root.path(), "Other");
    return state->libraries.register_mounted(library);
  }

  // The directories are declared before the state because its initializer reads dir.path().
  // Members are destroyed in reverse, so the state is released before the directories are removed.
  test::TempDir dir;
  test::TempDir other_root;
  std::shared_ptr<AppState> state = AppState::create(dir.path(), 8790, 1);
};

// Takes what is waiting now and does not block; the first result that is not a message ends the
// loop. Messages are consumed, so callers that poll must collect the pieces themselves, as the
// worker tests do with their seen vector.
std::vector<json> drain_events(services::events::EventReceiver& receiver) {
  std::vector<json> events;
  for (;;) {
    auto received = receiver.try_receive();
    if (received.kind != services::events::ReceiveResult::Kind::Message) return events;
    const std::string& frame = *received.message;
    events.push_back(json::parse(frame.substr(6)));  // after "data: "
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Enqueue and duplicate suppression
// ---------------------------------------------------------------------------

using TaskQueueEnqueue = TaskQueueTest;

TEST_F(TaskQueueEnqueue, StoresAPendingRowWithACompactSortedPayloadAndWakesWorkers) {
  // Taken before the call, because a wake-up shows itself only as a change of the generation
  // number.
  const auto seen = state->tasks->wake.generation();
  // The keys are given out of order on purpose. The stored text compared below has them sorted and
  // without spaces, so equal payloads give equal text however the caller wrote them.
  auto id = enqueue_task(*state, "scan_directory",
                         json{{"recursive", true},
                              {"library_id", "primary"},
                              {"directory_path", "/photos"},
                              {"fast_import", true},
                              {"directory_id", 7}},
                         300);
  // Fatal rather than an expectation, since the id is dereferenced further down.
  ASSERT_TRUE(id);
  EXPECT_NE(state->tasks->wake.generation(), seen);
  auto connection = db();
  SQLite::Statement row(*connection,
                        "SELECT task_type, payload, status, priority, attempts, created_at IS NOT NULL,"
                        " next_attempt_at IS NULL FROM task_queue WHERE id = ?1");
  row.bind(1, *id);
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "scan_directory");
  EXPECT_EQ(row.getColumn(1).getString(),
            R"({"directory_id":7,"directory_path":"/photos","fast_import":true,"library_id":"primary","recursive":true})");
  EXPECT_EQ(row.getColumn(2).getString(), "pending");
  EXPECT_EQ(row.getColumn(3).getInt(), 300);
  EXPECT_EQ(row.getColumn(4).getInt(), 0);
  EXPECT_EQ(row.getColumn(5).getInt(), 1);
  EXPECT_EQ(row.getColumn(6).getInt(), 1);

  // Unknown types are refused at the door. The dispatch tests still cover them by building a task
  // by hand, because a row written by another route can carry any type.
  EXPECT_THROW(enqueue_task(*state, "not_a_type", json::object(), 0), DomainError);
}

TEST_F(TaskQueueEnqueue, ARequestIsAnnouncedOnceHoweverManyTasksItQueuesAndADuplicateNotAtAll) {
  auto events = state->events.library.subscribe();
  constexpr std::int64_t kMany = 100'000;
  std::vector<TaskRequest> requests;
  requests.reserve(kMany);
  // Every thousandth request is a tag task, 100 of the 100,000, and the rest are uploads, spread
  // over directories 0 to 6. The single announcement must therefore cope with two types and with
  // more than one directory.
  for (std::int64_t i = 0; i < kMany; ++i)
    requests.push_back({i % 1000 == 0 ? "tag" : "upload", json{{"directory_id", i % 7}, {"image_id", i}},
                        std::nullopt, std::nullopt});
  const auto ids = enqueue_tasks(*state, requests);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kMany));
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& id) { return id.has_value(); }));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM task_queue WHERE status = 'pending'"), kMany);

  // Events are sent before the call returns: what is not here was never sent. Work over several folders is
  // announced about none of them (id 0), so a stream that may see only some folders leaves it out.
  auto bulk = events.try_receive();
  ASSERT_EQ(bulk.kind, services::events::ReceiveResult::Kind::Message);
  EXPECT_EQ(json::parse(bulk.message->substr(6))["data"],
            (json{{"count", kMany}, {"task_types", json::array({"tag", "upload"})}}));
  ASSERT_TRUE(bulk.subject);
  EXPECT_EQ(bulk.subject->directory_id, 0);
  EXPECT_TRUE(drain_events(events).empty());

  // A single request announces itself; one refused as a duplicate says nothing. Without a priority of its
  // own, a task takes its type's.
  const json scan{{"directory_id", 5}, {"directory_path", "/photos"}};
  ASSERT_TRUE(enqueue_task(*state, "scan_directory", scan));
  EXPECT_FALSE(enqueue_task(*state, "scan_directory", scan));
  EXPECT_EQ(enqueue_tasks(*state, std::vector<TaskRequest>{{"scan_directory", scan, 1, std::nullopt}}),
            (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  auto received = events.try_receive();
  ASSERT_EQ(received.kind, services::events::ReceiveResult::Kind::Message);
  EXPECT_EQ(json::parse(received.message->substr(6))["data"],
            (json{{"count", 1}, {"task_types", json::array({"scan_directory"})}}));
  // Work on one directory is announced about that directory, so streams that may not see it skip it.
  ASSERT_TRUE(received.subject);
  EXPECT_EQ(received.subject->directory_id, 5);
  EXPECT_TRUE(drain_events(events).empty());
  // The kept row has the scan type's own priority. The refused duplicate asked for priority 1, so
  // this also shows that a duplicate does not alter the task already open.
  EXPECT_EQ(text("SELECT priority FROM task_queue WHERE task_type = 'scan_directory'"), "300");
}

TEST_F(TaskQueueEnqueue, DirectoryLevelDuplicatesCompareTypeStatusDirectoryAndLibrary) {
  // A second library with the same directory ids. Directory 7 here and directory 7 in the primary
  // library are different work.
  const std::string other = mount_other_library();
  const std::string primary_uuid = state->libraries.primary()->uuid();
  struct Case {
    const char* name;
    std::string queued_type;
    std::string queued_status;
    std::string queued_payload;  // SQL
    std::string new_type;
    json new_payload;
    bool duplicate;
  };
  // Each case writes one row straight into the table and then asks for a new task. Ids match only
  // as JSON integers, so 7 equals neither "7" nor 7.0. For the library, an absent id, null,
  // "primary" and the primary's uuid all name the same one. A payload without a directory, or one
  // that cannot be parsed, does not block anything.
  const std::vector<Case> cases = {
      {"scan while one runs", "scan_directory", "processing", R"('{"directory_id":7}')", "scan_directory",
       json{{"directory_id", 7}}, true},
      {"scan written with a space", "scan_directory", "pending", R"('{"directory_id": 7, "recursive": true}')",
       "scan_directory", json{{"directory_id", 7}}, true},
      {"directory 70 is not 7", "scan_directory", "pending", R"('{"directory_id":70}')", "scan_directory",
       json{{"directory_id", 7}}, false},
      {"finished scans do not count", "scan_directory", "completed", R"('{"directory_id":7}')", "scan_directory",
       json{{"directory_id", 7}}, false},
      {"another type does not count", "tag", "pending", R"('{"directory_id":7}')", "scan_directory",
       json{{"directory_id", 7}}, false},
      {"verification while one runs", "verify_files", "processing", R"('{"directory_id":7}')", "verify_files",
       json{{"directory_id", 7}}, true},
      {"verification without a directory", "verify_files", "pending", R"('{}')", "verify_files", json::object(),
       false},
      {"completion while one runs", "complete_directory_imports", "processing", R"('{"directory_id":7}')",
       "complete_directory_imports", json{{"directory_id", 7}}, true},
      {"completion while one waits", "complete_directory_imports", "pending",
       R"('{"directory_id":7,"library_id":null}')", "complete_directory_imports", json{{"directory_id", 7}}, true},
      {"id as a text", "scan_directory", "pending", R"('{"directory_id":"7"}')", "scan_directory",
       json{{"directory_id", 7}}, false},
      {"id as a fraction", "scan_directory", "pending", R"('{"directory_id":7.0}')", "scan_directory",
       json{{"directory_id", 7}}, false},
      {"queued absent, new primary", "scan_directory", "pending", R"('{"directory_id":7}')", "scan_directory",
       json{{"directory_id", 7}, {"library_id", "primary"}}, true},
      {"queued primary, new primary uuid", "scan_directory", "pending",
       R"('{"directory_id":7,"library_id":"primary"}')", "scan_directory",
       json{{"directory_id", 7}, {"library_id", primary_uuid}}, true},
      {"queued mounted, new primary", "scan_directory", "pending",
       "'{\"directory_id\":7,\"library_id\":\"" + other + "\"}'", "scan_directory", json{{"directory_id", 7}},
       false},
      {"queued mounted, new same mounted", "scan_directory", "pending",
       "'{\"directory_id\":7,\"library_id\":\"" + other + "\"}'", "scan_directory",
       json{{"directory_id", 7}, {"library_id", other}}, true},
      {"queued payload not JSON", "scan_directory", "pending", "'directory_id 7'", "scan_directory",
       json{{"directory_id", 7}}, false},
      {"queued payload NULL", "scan_directory", "pending", "NULL", "scan_directory", json{{"directory_id", 7}},
       false},
  };
  DebugLogging debug;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row left by the previous case, and the new task if one was queued, either of
    // which could count as a duplicate in the next case.
    exec("DELETE FROM task_queue");
    insert_row(c.queued_type, c.queued_payload, c.queued_status);
    // A new capture for each case, so that a skip message from an earlier case cannot satisfy this
    // one.
    test::LogCapture logs;
    auto id = enqueue_task(*state, c.new_type, c.new_payload, 300);
    EXPECT_EQ(!id.has_value(), c.duplicate);
    EXPECT_EQ(logs.contains("[TaskQueue] Skipping duplicate " + c.new_type + " for directory #7"), c.duplicate);
  }
}

TEST_F(TaskQueueEnqueue, ImageLevelDuplicatesCompareImageDirectoryAndLibrary) {
  const std::string other = mount_other_library();
  const std::string primary_uuid = state->libraries.primary()->uuid();
  struct Case {
    const char* name;
    std::string queued_status;
    std::string queued_payload;  // SQL
    json new_payload;
    bool duplicate;
  };
  // The directory takes part in the comparison as well as the image: two payloads without a
  // directory match each other, but a null directory does not match directory 3. Running tasks
  // count as open, failed ones do not.
  const std::vector<Case> cases = {
      {"same image, no directory, absent vs primary", "pending", R"('{"image_id":5}')",
       json{{"image_id", 5}, {"library_id", "primary"}}, true},
      {"running counts too", "processing", R"('{"directory_id":3,"image_id":5}')",
       json{{"directory_id", 3}, {"image_id", 5}}, true},
      {"null directory vs directory 3", "pending", R"('{"directory_id":null,"image_id":5}')",
       json{{"directory_id", 3}, {"image_id", 5}}, false},
      {"directory 3 vs 4", "pending", R"('{"directory_id":3,"image_id":5}')",
       json{{"directory_id", 4}, {"image_id", 5}}, false},
      {"another image", "pending", R"('{"directory_id":3,"image_id":6}')", json{{"directory_id", 3}, {"image_id", 5}},
       false},
      {"primary uuid vs absent", "pending",
       "'{\"directory_id\":3,\"image_id\":5,\"library_id\":\"" + primary_uuid + "\"}'",
       json{{"directory_id", 3}, {"image_id", 5}}, true},
      {"mounted vs primary", "pending", "'{\"directory_id\":3,\"image_id\":5,\"library_id\":\"" + other + "\"}'",
       json{{"directory_id", 3}, {"image_id", 5}}, false},
      {"image id as a fraction", "pending", R"('{"directory_id":3,"image_id":5.0}')",
       json{{"directory_id", 3}, {"image_id", 5}}, false},
      {"failed tasks do not count", "failed", R"('{"directory_id":3,"image_id":5}')",
       json{{"directory_id", 3}, {"image_id", 5}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM task_queue");
    // Rows that must not count, placed around the one under test: a tag task without a payload,
    // one with broken JSON, and below a different type for the same image. The lookup has to pass
    // over unreadable payloads without an error.
    insert_row("tag", "NULL");
    insert_row("tag", "'{broken'");
    insert_row("tag", c.queued_payload, c.queued_status);
    insert_row("age_detect", R"('{"directory_id":3,"image_id":5}')");
    // The last argument is the image id, and passing it is what turns on the comparison by image.
    // The call after the loop leaves it out, and the same tag payload is then queued a second
    // time.
    auto id = enqueue_task(*state, "tag", c.new_payload, 0, 5);
    EXPECT_EQ(!id.has_value(), c.duplicate);
  }
  // Without the image test, the same payload is queued again.
  EXPECT_TRUE(enqueue_task(*state, "tag", json{{"directory_id", 3}, {"image_id", 5}}, 0));
}

TEST_F(TaskQueueEnqueue, DuplicateTestsAndClaimUseIndexesRatherThanScanningPayloads) {
  auto plan = [&](const std::string& sql) {
    auto connection = db();
    // EXPLAIN QUERY PLAN describes how SQLite would run the query without running it, so the
    // parameters can stay unbound. Column 3 of its output holds the readable text that names the
    // index.
    SQLite::Statement query(*connection, "EXPLAIN QUERY PLAN " + sql);
    std::string out;
    while (query.executeStep()) out += query.getColumn(3).getString() + "\n";
    return out;
  };
  // SQLite uses an index on an expression only when the query contains that same expression, so
  // this text has to follow the schema. The json_valid guard matters because json_extract raises
  // an error on malformed JSON, which would make inserting a row with a broken payload fail
  // through the index.
  const std::string directory_expr =
      "(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.directory_id') END)";
  EXPECT_THAT(plan("SELECT payload FROM task_queue WHERE status IN ('pending', 'processing') AND task_type = ?1"
                   " AND " + directory_expr + " = ?2"),
              HasSubstr("idx_task_queue_open_directory"));
  EXPECT_THAT(plan("SELECT payload FROM task_queue WHERE status IN ('pending', 'processing') AND task_type = ?1"
                   " AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END) = ?2"),
              HasSubstr("idx_task_queue_open_image"));
  EXPECT_THAT(plan("SELECT id FROM task_queue WHERE status = ?1"
                   " AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now'))"
                   " ORDER BY priority DESC, COALESCE(next_attempt_at, created_at) ASC, created_at ASC LIMIT 1"),
              HasSubstr("idx_task_queue_claim"));

  // Rows whose payload is not JSON stay insertable with the expression indexes in place.
  EXPECT_NO_THROW(insert_row("tag", "'[1, 2'"));
  EXPECT_NO_THROW(insert_row("tag", "NULL"));
}

// Whatever state the open one is in, a directory's scan, verification or
// completion is queued once.
TEST_F(TaskQueueEnqueue, OneOpenTaskPerDirectoryWorkWhileItWaitsRunsOrRetries) {
  const std::string primary_uuid = state->libraries.primary()->uuid();
  auto open_count = [&](const std::string& type) {
    return integer("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing') AND task_type = '" +
                   type + "'");
  };
  for (const std::string type : {"scan_directory", "verify_files", "complete_directory_imports"}) {
    SCOPED_TRACE(type);
    exec("DELETE FROM task_queue");
    // The same library is spelled three ways in this loop, as its uuid, absent and as "primary",
    // so the check must compare the library meant and not the text.
    const auto id = enqueue_task(*state, type, json{{"directory_id", 4}, {"library_id", primary_uuid}}, 200);
    ASSERT_TRUE(id);
    EXPECT_FALSE(enqueue_task(*state, type, json{{"directory_id", 4}}, 200));  // waiting
    auto task = claim_next_task(*state);
    ASSERT_TRUE(task);
    EXPECT_FALSE(enqueue_task(*state, type, json{{"directory_id", 4}, {"library_id", "primary"}}, 200));  // running
    EXPECT_EQ(open_count(type), 1);
    // The failure puts the row back to pending with a zero delay. It stays the same open task
    // between attempts, so a request arriving during that wait is still a duplicate.
    EXPECT_EQ(finish_task(*state, *id, type, 0, DomainError::internal("busy"), false, fast_timings()), "pending");
    EXPECT_FALSE(enqueue_task(*state, type, json{{"directory_id", 4}}, 200));  // waiting for its retry
    EXPECT_EQ(open_count(type), 1);
  }

  // The one running completion owes a run for what was imported meanwhile:
  // it comes back once, as the same task, then ends.
  exec("DELETE FROM task_queue");
  const auto completion = *enqueue_task(*state, "complete_directory_imports", json{{"directory_id", 4}}, 200);
  ASSERT_TRUE(claim_next_task(*state));
  // Refused as a new row but remembered on the running one. Two refusals leave one debt, not two:
  // the first finish returns the task to pending, the second completes it.
  EXPECT_FALSE(enqueue_task(*state, "complete_directory_imports", json{{"directory_id", 4}}, 200));
  EXPECT_FALSE(enqueue_task(*state, "complete_directory_imports", json{{"directory_id", 4}}, 200));
  EXPECT_EQ(finish_task(*state, completion, "complete_directory_imports", 0, std::nullopt, false), "pending");
  // Reads as attempts 0, started_at cleared, completed_at empty. The owed run is a fresh one and
  // does not use up one of the task's attempts.
  EXPECT_EQ(text("SELECT attempts || (started_at IS NULL) || (completed_at IS NULL) FROM task_queue WHERE id = " +
                 std::to_string(completion)),
            "011");
  ASSERT_TRUE(claim_next_task(*state));
  EXPECT_EQ(finish_task(*state, completion, "complete_directory_imports", 0, std::nullopt, false), "completed");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM task_queue"), 1);

  // Writers that race: one row, one id, whichever wins.
  exec("DELETE FROM task_queue");
  // Eight threads ask for the same scan at once. Only the caller whose row was stored gets an id,
  // so the counter must end at 1; a check followed by a separate insert could let two through.
  std::atomic<int> queued{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] {
      if (enqueue_task(*state, "scan_directory", json{{"directory_id", 5}}, 300)) ++queued;
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(open_count("scan_directory"), 1);

  // A failed scan retried by hand stays failed while another one is open.
  exec("UPDATE task_queue SET status = 'failed'");
  ASSERT_TRUE(enqueue_task(*state, "scan_directory", json{{"directory_id", 5}}, 300));
  // Putting the failed scan back to pending would make a second open task for directory 5, so it
  // is passed over and the count of retried tasks is 0.
  EXPECT_EQ(retry_failed_tasks(*state), 0);
  EXPECT_EQ(open_count("scan_directory"), 1);
}

// ---------------------------------------------------------------------------
// Claim and finish
// ---------------------------------------------------------------------------

using TaskQueueClaim = TaskQueueTest;

TEST_F(TaskQueueClaim, TakesPriorityThenDueOrCreationTimeThenCreationTime) {
  // Row 3 leads with priority 5. Among priority 0 the due time, or else the creation time,
  // decides: row 2 at :01, then rows 4 and 6 tie at :03 and row 4 wins as created earlier, then
  // row 1 at :05. Row 7 is last with -1. Row 5 has priority 9 but is due in an hour, and row 8 has
  // failed, so neither is taken.
  exec("INSERT INTO task_queue (id, task_type, payload, priority, created_at, next_attempt_at, attempts) VALUES"
       " (1, 'upload', '{\"n\":\"a\"}', 0, '2024-01-01 00:00:05', NULL, 0),"
       " (2, 'upload', '{\"n\":\"b\"}', 0, '2024-01-01 00:00:01', NULL, 0),"
       " (3, 'upload', '{\"n\":\"c\"}', 5, '2024-01-01 00:00:09', NULL, 0),"
       " (4, 'upload', '{\"n\":\"d\"}', 0, '2024-01-01 00:00:00', '2024-01-01 00:00:03', 1),"
       " (5, 'upload', '{\"n\":\"e\"}', 9, '2024-01-01 00:00:00', datetime('now', '+1 hours'), 2),"
       " (6, 'upload', '{\"n\":\"f\"}', 0, '2024-01-01 00:00:03', NULL, 0),"
       " (7, 'upload', NULL, -1, '2024-01-01 00:00:00', NULL, 0)");
  exec("INSERT INTO task_queue (id, task_type, payload, status, priority) VALUES (8, 'upload', '{}', 'failed', 99)");
  std::vector<std::int64_t> order;
  // Ends because a claim moves its row to processing, out of reach of the next claim, until
  // nothing due is left.
  while (auto task = claim_next_task(*state)) {
    order.push_back(task->id);
    if (task->id == 4) {
      EXPECT_EQ(task->attempts, 1);
      EXPECT_EQ(task->payload, R"({"n":"d"})");
      EXPECT_EQ(task->task_type, "upload");
    }
    if (task->id == 7) {
      // A NULL payload arrives as an empty text, so the code that runs tasks has no separate null
      // case to handle.
      EXPECT_EQ(task->payload, "");
    }
  }
  EXPECT_THAT(order, ElementsAre(3, 2, 4, 6, 1, 7));
  EXPECT_EQ(status_of(4), "processing");
  EXPECT_EQ(text("SELECT started_at IS NOT NULL FROM task_queue WHERE id = 4"), "1");
  // Claiming leaves the attempt count alone; it goes up when finish_task records a failure.
  EXPECT_EQ(text("SELECT attempts FROM task_queue WHERE id = 4"), "1");
  EXPECT_EQ(status_of(5), "pending");
}

TEST_F(TaskQueueClaim, FailuresRetryWithBackOffAndFailForGoodOnTheThirdAttempt) {
  test::LogCapture logs;
  auto id = *enqueue_task(*state, "upload", json{{"library_id", "gone"}}, 0);
  const auto failure = DomainError::not_found("Library 'gone' not found or not mounted");
  const QueueTimings defaults;
  EXPECT_EQ(defaults.retry_base_delay, 1s);

  // The stored time has whole seconds, so a one-second delay can read as 0 or 1 depending on when
  // the second turns over. The expectations below therefore accept a range of two values.
  auto seconds_until_due = [&] {
    return integer("SELECT strftime('%s', next_attempt_at) - strftime('%s', 'now') FROM task_queue WHERE id = " +
                   std::to_string(id));
  };
  // Moves the due time into the past instead of sleeping through the back-off, so the test can use
  // the real default delays.
  auto make_due = [&] {
    exec("UPDATE task_queue SET next_attempt_at = datetime('now', '-1 seconds') WHERE id = " + std::to_string(id));
  };

  auto task = claim_next_task(*state);
  ASSERT_TRUE(task);
  // finish_task receives the number of attempts already made: 0 here is the first attempt and
  // stores 1. Passing 1 stores 2 and doubles the delay, and passing 2 is the third attempt, which
  // ends the task.
  EXPECT_EQ(finish_task(*state, id, "upload", task->attempts, failure, false), "pending");
  // The parentheses are needed because || binds tighter than IS NULL in SQLite. A NULL in any
  // joined part would make the whole result NULL, which text() shows as its marker.
  EXPECT_EQ(text("SELECT attempts || '|' || error_message || '|' || (started_at IS NULL) || (completed_at IS NULL)"
                 " FROM task_queue WHERE id = " + std::to_string(id)),
            "1|Not found: Library 'gone' not found or not mounted|11");
  EXPECT_THAT(seconds_until_due(), ::testing::AllOf(::testing::Ge(0), ::testing::Le(1)));
  EXPECT_TRUE(logs.contains("[TaskQueue] Task #" + std::to_string(id) +
                            " (upload) failed (attempt 1/3), retrying in 1s: Not found: Library 'gone' not found"
                            " or not mounted"));

  make_due();
  task = claim_next_task(*state);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->attempts, 1);
  EXPECT_EQ(finish_task(*state, id, "upload", task->attempts, failure, false), "pending");
  EXPECT_THAT(seconds_until_due(), ::testing::AllOf(::testing::Ge(1), ::testing::Le(2)));
  EXPECT_TRUE(logs.contains("failed (attempt 2/3), retrying in 2s"));

  make_due();
  task = claim_next_task(*state);
  ASSERT_TRUE(task);
  // The last failure clears the next due time and sets the completion time, so the row is no
  // longer waiting for anything.
  EXPECT_EQ(finish_task(*state, id, "upload", task->attempts, failure, false), "failed");
  EXPECT_EQ(text("SELECT attempts || '|' || error_message || '|' || (next_attempt_at IS NULL) ||"
                 " (completed_at IS NOT NULL) FROM task_queue WHERE id = " + std::to_string(id)),
            "3|Not found: Library 'gone' not found or not mounted|11");
  auto permanent = logs.matching("permanently failed after 3 attempts");
  ASSERT_EQ(permanent.size(), 1u);
  EXPECT_EQ(permanent[0].level, spdlog::level::err);
  EXPECT_EQ(permanent[0].target, "quillmarsh_lib::services::task_queue");
}

TEST_F(TaskQueueClaim, ARetryIsNotClaimedBeforeItIsDue) {
  QueueTimings slow;
  // Long enough that the retry cannot fall due while the test runs, so the refused claim below
  // does not depend on the machine's speed.
  slow.retry_base_delay = 30s;
  auto id = *enqueue_task(*state, "upload", json::object(), 0);
  auto task = claim_next_task(*state);
  ASSERT_TRUE(task);
  EXPECT_EQ(finish_task(*state, id, "upload", 0, DomainError::internal("boom"), false, slow), "pending");
  EXPECT_FALSE(claim_next_task(*state));
  // A due time equal to the present second is enough; the claim does not wait for the time to have
  // passed.
  exec("UPDATE task_queue SET next_attempt_at = datetime('now') WHERE id = " + std::to_string(id));
  EXPECT_TRUE(claim_next_task(*state));
}

TEST_F(TaskQueueClaim, FinishKeepsARowThatLeftProcessingAndCutsLongMessages) {
  auto cancelled_id = *enqueue_task(*state, "upload", json::object(), 0);
  ASSERT_TRUE(claim_next_task(*state));
  ASSERT_EQ(cancel_task(*state, cancelled_id).result, CancelResult::Cancelled);
  // The row left processing while its body was still running. finish_task then returns the status
  // it finds and writes nothing, so neither a success nor a late error can undo a cancellation.
  EXPECT_EQ(finish_task(*state, cancelled_id, "upload", 0, std::nullopt, false), "cancelled");
  EXPECT_EQ(finish_task(*state, cancelled_id, "upload", 0, DomainError::internal("late"), false), "cancelled");
  EXPECT_EQ(text("SELECT error_message FROM task_queue WHERE id = " + std::to_string(cancelled_id)), "<null>");

  // The cancellation flag wins over the body's outcome.
  auto flagged = *enqueue_task(*state, "upload", json{{"n", 2}}, 0);
  // claim_next_task takes the first due row, not a chosen one. This works because the earlier rows
  // in this test have already reached an end state, leaving the new one as the only candidate.
  ASSERT_TRUE(claim_next_task(*state));
  EXPECT_EQ(finish_task(*state, flagged, "upload", 0, std::nullopt, true), "cancelled");

  std::string long_message;
  // Two bytes per character, so the cut must count characters: 16 for the "Internal error: "
  // prefix plus 5000 make 5016, and 4096 are kept. SQLite's length() counts characters too, and a
  // cut by bytes would give a smaller number or split one.
  for (int i = 0; i < 5000; ++i) long_message += "\xC3\xA9";  // é
  auto id = *enqueue_task(*state, "upload", json{{"n", 3}}, 0);
  ASSERT_TRUE(claim_next_task(*state));
  finish_task(*state, id, "upload", 2, DomainError::internal(long_message), false);
  EXPECT_EQ(integer("SELECT length(error_message) FROM task_queue WHERE id = " + std::to_string(id)), 4096);
  EXPECT_EQ(text("SELECT substr(error_message, 1, 17) FROM task_queue WHERE id = " + std::to_string(id)),
            "Internal error: \xC3\xA9");

  // A row deleted while it ran is an error for the caller.
  auto deleted = *enqueue_task(*state, "upload", json{{"n", 4}}, 0);
  ASSERT_TRUE(claim_next_task(*state));
  exec("DELETE FROM task_queue WHERE id = " + std::to_string(deleted));
  EXPECT_THROW(finish_task(*state, deleted, "upload", 0, std::nullopt, false), DomainError);
}

// ---------------------------------------------------------------------------
// Administration
// ---------------------------------------------------------------------------

using TaskQueueAdmin = TaskQueueTest;

TEST_F(TaskQueueAdmin, CancelReportsEachOutcome) {
  auto pending = insert_row("upload", "'{}'", "pending");
  auto failed = insert_row("upload", "'{}'", "failed");
  auto completed = insert_row("upload", "'{}'", "completed");

  auto outcome = cancel_task(*state, pending);
  // The outcome carries the status from before the call, pending here, while the row itself now
  // says cancelled. No worker runs in this test, so there is no running body to signal.
  EXPECT_EQ(outcome.result, CancelResult::Cancelled);
  EXPECT_EQ(outcome.status, "pending");
  EXPECT_FALSE(outcome.signalled_running);
  EXPECT_EQ(text("SELECT status || (completed_at IS NOT NULL) FROM task_queue WHERE id = " + std::to_string(pending)),
            "cancelled1");

  outcome = cancel_task(*state, pending);
  EXPECT_EQ(outcome.result, CancelResult::AlreadyFinished);
  EXPECT_EQ(outcome.status, "cancelled");

  // A failed task can still be cancelled, unlike a completed or an already cancelled one, which
  // are reported as finished and left as they are.
  outcome = cancel_task(*state, failed);
  EXPECT_EQ(outcome.result, CancelResult::Cancelled);
  EXPECT_EQ(outcome.status, "failed");

  outcome = cancel_task(*state, completed);
  EXPECT_EQ(outcome.result, CancelResult::AlreadyFinished);
  EXPECT_EQ(outcome.status, "completed");
  EXPECT_EQ(status_of(completed), "completed");

  EXPECT_EQ(cancel_task(*state, 999).result, CancelResult::NotFound);
}

TEST_F(TaskQueueAdmin, ListsCountsAndClearsTasks) {
  // Eleven rows used by the rest of the test, which changes them step by step, so the order of the
  // calls matters. Three pending tag rows name directory 7 as an integer; others name it as "7" or
  // 7.0, or have a payload that cannot be read or is missing.
  exec("INSERT INTO task_queue (task_type, payload, status, priority, created_at, completed_at, error_message) VALUES"
       " ('tag', '{\"directory_id\":7,\"image_id\":1}', 'pending', 0, '2024-01-01 00:00:01', NULL, NULL),"
       " ('tag', '{\"directory_id\":7,\"image_id\":1}', 'pending', 0, '2024-01-01 00:00:02', NULL, NULL),"
       " ('tag', '{\"directory_id\":\"7\",\"image_id\":2}', 'pending', 5, '2024-01-01 00:00:03', NULL, NULL),"
       " ('tag', '{\"directory_id\":7.0,\"image_id\":3}', 'pending', 0, '2024-01-01 00:00:04', NULL, NULL),"
       " ('tag', 'not json', 'pending', 0, '2024-01-01 00:00:05', NULL, NULL),"
       " ('tag', NULL, 'pending', 0, '2024-01-01 00:00:06', NULL, NULL),"
       " ('scan_directory', '{\"directory_id\":7}', 'processing', 0, '2024-01-01 00:00:07', NULL, NULL),"
       " ('upload', '{}', 'failed', 0, '2024-01-01 00:00:08', '2024-01-01 01:00:00', 'old'),"
       " ('upload', '{}', 'failed', 0, '2024-01-01 00:00:09', datetime('now', '-2 hours'), 'new'),"
       " ('upload', '{}', 'completed', 0, '2024-01-01 00:00:10', datetime('now', '-30 hours'), NULL),"
       " ('tag', '{\"directory_id\":7,\"image_id\":9,\"library_id\":\"x\"}', 'pending', 0, '2024-01-01 00:00:11',"
       "  NULL, NULL)");

  EXPECT_EQ(count_tasks_by_status(*state),
            (std::map<std::string, std::int64_t>{{"completed", 1}, {"failed", 2}, {"pending", 7}, {"processing", 1}}));
  EXPECT_EQ(count_open_tasks_by_type(*state),
            (std::map<std::string, std::int64_t>{{"scan_directory", 1}, {"tag", 7}}));
  auto failures = recent_failures(*state);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error_message, "new");
  EXPECT_EQ(failures[1].error_message, "old");

  // Without a filter the running task comes first, then pending ones by priority and, within a
  // priority, newest first, with the completed task last.
  auto page = list_tasks(*state, {});
  EXPECT_EQ(page.total, 11);
  ASSERT_EQ(page.tasks.size(), 11u);
  EXPECT_EQ(page.tasks[0].status, "processing");
  EXPECT_EQ(page.tasks[1].priority, 5);
  EXPECT_EQ(page.tasks[2].created_at, "2024-01-01 00:00:11");
  EXPECT_EQ(page.tasks.back().status, "completed");

  TaskListFilter filter;
  filter.status = "pending";
  filter.task_type = "tag";
  filter.limit = 2;
  // Skips the priority 5 row, so the page starts with the newest of the others. The total stays 7
  // because it counts matches before the limit and offset apply.
  filter.offset = 1;
  page = list_tasks(*state, filter);
  EXPECT_EQ(page.total, 7);
  ASSERT_EQ(page.tasks.size(), 2u);
  EXPECT_EQ(page.tasks[0].created_at, "2024-01-01 00:00:11");
  // A negative limit means no limit, as in SQLite itself.
  filter.limit = -1;
  filter.offset = 0;
  EXPECT_EQ(list_tasks(*state, filter).tasks.size(), 7u);
  // An empty text is a filter that matches no row, not a missing filter. The same holds for the
  // empty type passed to cancel_pending_tasks below.
  filter.status = "";
  EXPECT_EQ(list_tasks(*state, filter).total, 0);

  // An unreadable payload is shown as an empty object and a missing one as null, so a client gets
  // valid JSON either way.
  TaskRecord not_json;
  not_json.payload = "not json";
  EXPECT_EQ(task_record_json(not_json)["payload"], json::object());
  EXPECT_TRUE(task_record_json(TaskRecord{})["payload"].is_null());
  EXPECT_EQ(task_record_json(TaskRecord{}).size(), 11u);

  // Tag tasks naming directory 7 as a JSON integer go, whatever their library.
  EXPECT_EQ(delete_pending_tag_tasks_for_directory(*state, 7), 3);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory'"), 1);
  // Seven open tag tasks less the three deleted leaves those naming "7" and 7.0, the broken
  // payload and the NULL one.
  EXPECT_EQ(count_open_tasks_by_type(*state).at("tag"), 4);

  exec("INSERT INTO task_queue (task_type, payload) VALUES ('verify_files', '{}'), ('verify_files', '{}'),"
       " ('verify_files', '{}')");
  exec("INSERT INTO task_queue (task_type, payload, status) VALUES ('verify_files', '{}', 'processing')");
  // Three equal pending rows become one. The running row with the same payload is neither removed
  // nor a reason to drop the last pending one, which is cancelled further down.
  EXPECT_EQ(clear_duplicate_tasks(*state), 2);

  // A negative age deletes nothing, rather than putting the cutoff in the future and taking every
  // finished row.
  EXPECT_EQ(delete_finished_tasks_older_than(*state, -1), 0);
  EXPECT_EQ(delete_finished_tasks_older_than(*state, 24), 2);  // the completed one and the old failure

  EXPECT_EQ(retry_failed_tasks(*state), 1);
  // Reads as pending, attempts 0, completed_at empty, and the old message. A manual retry gives
  // the task its full attempts again but keeps the text of the last failure.
  EXPECT_EQ(text("SELECT status || attempts || (completed_at IS NULL) || error_message FROM task_queue"
                 " WHERE error_message = 'new'"),
            "pending01new");

  EXPECT_EQ(cancel_pending_tasks(*state, std::string("verify_files")), 1);
  EXPECT_EQ(cancel_pending_tasks(*state, std::string("")), 0);
  // Cancelling in bulk marks rows as failed with a fixed message, whereas cancel_task sets the
  // status to cancelled. Code that looks for cancelled work must know both forms.
  EXPECT_EQ(text("SELECT status || '|' || error_message FROM task_queue WHERE task_type = 'verify_files'"
                 " AND status = 'failed'"),
            "failed|Cancelled by user");
  // Counted first, because the next call changes the very rows it counts. Without a type that call
  // covers every pending task.
  const auto still_pending = integer("SELECT COUNT(*) FROM task_queue WHERE status = 'pending'");
  EXPECT_EQ(cancel_pending_tasks(*state), still_pending);
  EXPECT_EQ(delete_pending_tasks(*state), 0);
  EXPECT_EQ(delete_all_tasks(*state), integer("SELECT COUNT(*) FROM task_queue"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM task_queue"), 0);
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

using TaskQueueDispatch = TaskQueueTest;

TEST_F(TaskQueueDispatch, TypesWhoseWorkIsNotBuiltFailWithTheirOwnMessage) {
  test::TempDir files;
  test::write_file(files / "a.png", "x");
  const std::string existing = (files / "a.png").string();
  struct Case {
    std::string type;
    json payload;
    std::string error;  // "" for success
  };
  // An empty error means that the body must return normally. Field checks run before any body,
  // which is why a tag task without its directory reports the missing field and not that tagging
  // is unavailable. A path whose top folder does not exist counts as an offline drive, and such a
  // task succeeds without doing anything.
  const std::vector<Case> cases = {
      {"tag", json{{"directory_id", 1}, {"image_id", 1}}, "Internal error: tag tasks are not available yet"},
      {"tag", json{{"image_id", 1}}, "Internal error: Missing directory_id in tag task"},
      {"age_detect", json{{"image_id", 1}}, "Internal error: age_detect tasks are not available yet"},
      // Built bodies report their own failures: no watched directory 1 here.
      {"scan_directory", json{{"directory_id", 1}, {"directory_path", files.path().string()}},
       "Internal error: Database error: Query returned no rows"},
      {"complete_directory_imports", json{{"directory_id", 1}},
       "Internal error: Directory database does not exist for directory 1"},
      // A picture that cannot be read has nothing to store; a completion without a file has nothing to do.
      {"extract_metadata", json{{"image_id", 1}, {"image_path", existing}}, ""},
      {"extract_metadata", json{{"image_id", 1}, {"directory_id", 2}, {"complete_import", true}}, ""},
      {"bogus", json::object(), "Internal error: Unknown task type: bogus"},
      // Payload checks come first and have their own messages.
      {"scan_directory", json{{"directory_path", "/x"}}, "Internal error: Missing directory_id"},
      {"scan_directory", json{{"directory_id", 1}, {"directory_path", 5}}, "Internal error: Missing directory_path"},
      {"complete_directory_imports", json{{"directory_id", "1"}}, "Internal error: Missing directory_id"},
      {"upload", json{{"directory_id", 2}}, "Internal error: Missing image_id in upload task"},
      {"upload", json{{"image_id", 1}, {"directory_id", 2.5}}, "Internal error: Missing directory_id in upload task"},
      {"upload", nullptr, "Internal error: Missing image_id in upload task"},
      {"tag", json{{"library_id", "elsewhere"}}, "Not found: Library 'elsewhere' not found or not mounted"},
      // Work that is not needed succeeds.
      {"upload", json{{"image_id", 1}, {"directory_id", 2}}, ""},
      {"scan_directory", json{{"directory_id", 1}, {"directory_path", "/quillmarsh-no-such-top-folder/a"}}, ""},
      {"complete_directory_imports",
       json{{"directory_id", 1}, {"directory_path", "/quillmarsh-no-such-top-folder/a"}}, ""},
      {"extract_metadata", json{{"directory_id", 2}}, ""},
      {"extract_metadata", json{{"image_id", 1}, {"image_path", existing + ".missing"}}, ""},
      {"extract_metadata", nullptr, ""},
      // Every directory of the library, of which there is none here.
      {"verify_files", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    // The payload is passed twice, as the row's text and as the parsed value that dispatch reads.
    // A null value behaves like an object without fields.
    QueuedTask task{1, c.type, c.payload.dump(), 0};
    try {
      execute_task(state, task, c.payload, make_cancellation_token(), default_task_bodies());
      // Reached when nothing was thrown, so a case that expects an error fails here with that
      // error in the report.
      EXPECT_EQ(c.error, "");
    } catch (const DomainError& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST_F(TaskQueueDispatch, LogsSkippedAndUnknownWork) {
  test::LogCapture logs;
  QueuedTask task{1, "scan_directory", "", 0};
  // No bodies are supplied, so this also shows that the offline check comes before the rescan
  // would be called. A temporary directory, as in the next test, would pass that check.
  execute_task(state, task, json{{"directory_id", 9}, {"directory_path", "/quillmarsh-no-such-top-folder/a"}},
               make_cancellation_token(), {});
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping scan for directory #9 \xE2\x80\x94 drive offline"));
  task.task_type = "complete_directory_imports";
  execute_task(state, task, json{{"directory_id", 9}, {"directory_path", "/quillmarsh-no-such-top-folder/a"}},
               make_cancellation_token(), {});
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping complete_imports for directory #9 \xE2\x80\x94 drive offline"));
  task.task_type = "upload";
  execute_task(state, task, json{{"directory_id", 2}, {"image_id", 1}}, make_cancellation_token(), {});
  EXPECT_TRUE(logs.contains("[TaskQueue] Upload task processed for image #1 in directory #2"));
  task.task_type = "bogus";
  EXPECT_THROW(execute_task(state, task, nullptr, make_cancellation_token(), {}), DomainError);
  auto unknown = logs.matching("[TaskQueue] Unknown task type: bogus");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, spdlog::level::warn);
}

TEST_F(TaskQueueDispatch, AScanHandsItsSettingsToTheRescanAndQueuesTheCompletion) {
  const std::string other = mount_other_library();
  test::TempDir photos;
  std::vector<std::pair<std::string, ScanRequest>> scans;
  TaskBodies bodies;
  // Stands in for the real rescan and records what it is given, so the test sees the settings
  // after the defaults have been filled in.
  bodies.rescan_directory = [&](const std::shared_ptr<services::ServiceContext>&, const db::library::LibraryHandle& library,
                                const ScanRequest& scan) { scans.emplace_back(library->uuid(), scan); };
  QueuedTask task{1, "scan_directory", "", 0};

  execute_task(state, task, json{{"directory_id", 4}, {"directory_path", photos.path().string()}},
               make_cancellation_token(), bodies);
  // Turns each flag away from its default. With fast_import false no completion is queued, which
  // is why directory 5 is missing from the list checked at the end.
  execute_task(state, task,
               json{{"directory_id", 5},
                    {"directory_path", photos.path().string()},
                    {"library_id", other},
                    {"recursive", false},
                    {"clean_deleted", true},
                    {"fast_import", false}},
               make_cancellation_token(), bodies);
  // A flag that is not a boolean is ignored and the default applies, so "no" leaves the scan
  // recursive.
  execute_task(state, task,
               json{{"directory_id", 6}, {"directory_path", photos.path().string()}, {"library_id", "primary"},
                    {"recursive", "no"}},
               make_cancellation_token(), bodies);

  ASSERT_EQ(scans.size(), 3u);
  EXPECT_EQ(scans[0].first, state->libraries.primary()->uuid());
  EXPECT_TRUE(scans[0].second.recursive);
  EXPECT_FALSE(scans[0].second.clean_deleted);
  EXPECT_TRUE(scans[0].second.fast_import);
  EXPECT_EQ(scans[1].first, other);
  EXPECT_FALSE(scans[1].second.recursive);
  EXPECT_TRUE(scans[1].second.clean_deleted);
  EXPECT_FALSE(scans[1].second.fast_import);
  EXPECT_TRUE(scans[2].second.recursive);

  auto connection = db();
  SQLite::Statement rows(*connection, "SELECT task_type, payload, priority FROM task_queue ORDER BY id");
  std::vector<std::string> queued;
  while (rows.executeStep())
    queued.push_back(rows.getColumn(0).getString() + " " + rows.getColumn(1).getString() + " " +
                     rows.getColumn(2).getString());
  // Dumped as JSON so that characters in the path that need escaping look the same as in the
  // stored payload. The library id is passed on as the scan had it: null when absent, "primary"
  // when given.
  const std::string path = json(photos.path().string()).dump();
  EXPECT_THAT(queued, ElementsAre("complete_directory_imports {\"directory_id\":4,\"directory_path\":" + path +
                                      ",\"library_id\":null} 200",
                                  "complete_directory_imports {\"directory_id\":6,\"directory_path\":" + path +
                                      ",\"library_id\":\"primary\"} 200"));
}

TEST_F(TaskQueueDispatch, MetadataExtractionLooksUpTheFileAndHashesFirstOnImport) {
  test::TempDir files;
  test::write_file(files / "a.png", "x");
  const std::string file = (files / "a.png").string();
  {
    // Creates the database of directory 2 with one image and its file, so the first task, which
    // has no path, can look it up. The braces give the connection back before the tasks run.
    auto pool = state->libraries.primary()->directory_dbs().get_pool(2, db::OpenMode::OpenOrCreate);
    auto connection = pool.get();
    connection->exec("INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h')");
    SQLite::Statement file_row(*connection, "INSERT INTO image_files (image_id, original_path) VALUES (1, ?1)");
    file_row.bind(1, file);
    file_row.exec();
  }
  std::vector<std::string> calls;
  TaskBodies bodies;
  bodies.update_file_hash = [&](const db::library::LibraryHandle&, std::int64_t directory, std::int64_t image,
                                const std::string& path) {
    calls.push_back(fmt::format("hash {} {} {}", directory, image, path));
  };
  bodies.extract_metadata = [&](const db::library::LibraryHandle&, std::optional<std::int64_t> directory,
                                std::int64_t image, const std::string& path) {
    calls.push_back(fmt::format("extract {} {} {}", directory.value_or(-1), image, path));
  };
  QueuedTask task{1, "extract_metadata", "", 0};
  // No path in the payload, so it comes from image_files. complete_import is true, so the hash is
  // stored before the extraction.
  execute_task(state, task, json{{"directory_id", 2}, {"image_id", 1}, {"complete_import", true}},
               make_cancellation_token(), bodies);
  // The path is given and there is no directory, which the recorder writes as -1. complete_import
  // is a text and not true, so no hash call is made.
  execute_task(state, task, json{{"image_id", 1}, {"image_path", file}, {"complete_import", "yes"}},
               make_cancellation_token(), bodies);
  EXPECT_THAT(calls, ElementsAre("hash 2 1 " + file, "extract 2 1 " + file, "extract -1 1 " + file));
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

using TaskQueueWorkers = TaskQueueTest;

TEST_F(TaskQueueWorkers, AnUnavailableTypeFailsAfterThreeAttemptsAndPublishesItsEvents) {
  // Queued before the subscription, so the announcement of the enqueue is not among the events and
  // the first one seen is task_started.
  auto id = *enqueue_task(*state, "tag", json{{"directory_id", 4}, {"image_id", 1}}, 0);
  auto events = state->events.library.subscribe();
  start_task_queue(state, fast_options());
  ASSERT_TRUE(eventually([&] { return finished(id); }));
  EXPECT_EQ(text("SELECT status || '|' || attempts || '|' || error_message FROM task_queue WHERE id = " +
                 std::to_string(id)),
            "failed|3|Internal error: tag tasks are not available yet");

  std::vector<json> seen;
  // The row can reach its end state a moment before the last event arrives, so the events need a
  // wait of their own. Three attempts with a start and an outcome each give six.
  ASSERT_TRUE(eventually([&] {
    auto more = drain_events(events);
    seen.insert(seen.end(), more.begin(), more.end());
    return seen.size() >= 6;
  }));
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> types;
  for (const auto& event : seen) types.push_back(event["type"]);
  EXPECT_THAT(types, ElementsAre("task_started", "task_updated", "task_started", "task_updated", "task_started",
                                 "task_updated"));
  // The start names the task's directory as its outcome does, so streams can filter it.
  EXPECT_EQ(seen[0]["data"],
            (json{{"directory_id", 4}, {"library_id", nullptr}, {"task_id", id}, {"task_type", "tag"}}));
  EXPECT_EQ(seen[1]["data"], (json{{"directory_id", 4},
                                   {"library_id", nullptr},
                                   {"status", "pending"},
                                   {"task_id", id},
                                   {"task_type", "tag"}}));
  EXPECT_EQ(seen[5]["data"]["status"], "failed");
}

TEST_F(TaskQueueWorkers, CompletedTasksPublishTaskCompleted) {
  test::LogCapture logs;
  auto id = *enqueue_task(*state, "upload", json{{"directory_id", 2}, {"image_id", 1}, {"library_id", "primary"}}, 0);
  auto events = state->events.library.subscribe();
  start_task_queue(state, fast_options(2));
  ASSERT_TRUE(eventually([&] { return finished(id); }));
  EXPECT_EQ(status_of(id), "completed");
  std::vector<json> seen;
  ASSERT_TRUE(eventually([&] {
    auto more = drain_events(events);
    seen.insert(seen.end(), more.begin(), more.end());
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen[0]["type"], "task_started");
  EXPECT_EQ(seen[0]["data"],
            (json{{"directory_id", 2}, {"library_id", "primary"}, {"task_id", id}, {"task_type", "upload"}}));
  EXPECT_EQ(seen[1]["type"], "task_completed");
  EXPECT_EQ(seen[1]["data"], (json{{"directory_id", 2},
                                   {"library_id", "primary"},
                                   {"status", "completed"},
                                   {"task_id", id},
                                   {"task_type", "upload"}}));
  EXPECT_TRUE(logs.contains("[TaskQueue] Processing task #" + std::to_string(id) + " (upload) [attempt 1]"));
}

TEST_F(TaskQueueWorkers, BrokenPayloadsFailAloneAndOtherTasksRun) {
  // Written directly into the table, as enqueue_task would not store a payload that is not JSON.
  // Priority 10 makes the single worker take both broken rows first, so the good task completing
  // shows that the worker outlived them.
  auto null_payload = insert_row("upload", "NULL", "pending", 10);
  auto broken_payload = insert_row("upload", "'{\"image_id\": 1,'", "pending", 10);
  auto good = *enqueue_task(*state, "upload", json{{"directory_id", 2}, {"image_id", 1}}, 0);
  start_task_queue(state, fast_options());
  ASSERT_TRUE(eventually([&] { return finished(null_payload) && finished(broken_payload) && finished(good); }));
  EXPECT_EQ(status_of(good), "completed");
  for (auto id : {null_payload, broken_payload})
    EXPECT_EQ(text("SELECT status || '|' || error_message FROM task_queue WHERE id = " + std::to_string(id)),
              "failed|Internal error: Missing image_id in upload task");
}

TEST_F(TaskQueueWorkers, APayloadThatFailsItsRecordFailsThatTaskAloneWithItsText) {
  struct Case {
    std::string type;
    std::string payload;  // SQL
    std::string error;
  };
  const std::vector<Case> cases = {
      // A directory that is no integer must not widen the work to every directory.
      {"verify_files", R"('{"directory_id":"4"}')",
       "Internal error: Invalid directory_id in verify_files task: not an integer"},
      {"extract_metadata", R"('{"directory_id":2,"image_id":"1"}')",
       "Internal error: Invalid image_id in extract_metadata task: not an integer"},
      {"extract_metadata", R"('{"directory_id":2.5,"image_id":1}')",
       "Internal error: Invalid directory_id in extract_metadata task: not an integer"},
      {"tag", R"('{"directory_id":3}')", "Internal error: Missing image_id in tag task"},
      {"age_detect", R"('{"image_id":1.5}')", "Internal error: Missing image_id in age_detect task"},
      {"age_detect", "NULL", "Internal error: Missing image_id in age_detect task"},
      {"scan_directory", R"('{"directory_id":1}')", "Internal error: Missing directory_path"},
      {"complete_directory_imports", "'[4]'", "Internal error: Missing directory_id"},
      {"upload", R"('"text"')", "Internal error: Missing image_id in upload task"},
  };
  // Bodies that take anything: only the payload checks can fail these tasks.
  std::atomic<int> runs{0};
  // Every body below counts its calls. Uploads have no body to replace, so their case rests on the
  // payload check alone.
  auto options = fast_options();
  options.bodies.tag = [&](const TaskRun&, const TagRequest&) { ++runs; };
  options.bodies.age_detect = [&](const TaskRun&, const AgeDetectRequest&) { ++runs; };
  options.bodies.verify_files = [&](const std::shared_ptr<services::ServiceContext>&, const db::library::LibraryHandle&,
                                    std::optional<std::int64_t>) { ++runs; };
  options.bodies.rescan_directory = [&](const std::shared_ptr<services::ServiceContext>&,
                                        const db::library::LibraryHandle&, const ScanRequest&) { ++runs; };
  options.bodies.complete_directory_imports = [&](const std::shared_ptr<services::ServiceContext>&,
                                                  const db::library::LibraryHandle&, std::int64_t,
                                                  const CancellationToken&) { ++runs; };
  options.bodies.update_file_hash = [&](const db::library::LibraryHandle&, std::int64_t, std::int64_t,
                                        const std::string&) { ++runs; };
  options.bodies.extract_metadata = [&](const db::library::LibraryHandle&, std::optional<std::int64_t>,
                                        std::int64_t, const std::string&) { ++runs; };
  std::vector<std::int64_t> broken;
  // The higher priority puts the broken tasks, with their retries, ahead of the good one.
  for (const auto& c : cases) broken.push_back(insert_row(c.type, c.payload, "pending", 10));
  const auto good = *enqueue_task(*state, "tag", json{{"directory_id", 3}, {"image_id", 1}}, 0);

  start_task_queue(state, std::move(options));
  ASSERT_TRUE(eventually([&] {
    return finished(good) && std::all_of(broken.begin(), broken.end(), [&](auto id) { return finished(id); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type + " " + cases[i].payload);
    EXPECT_EQ(text("SELECT status || '|' || error_message FROM task_queue WHERE id = " + std::to_string(broken[i])),
              "failed|" + cases[i].error);
  }
  EXPECT_EQ(status_of(good), "completed");
  // The one run is the good tag task. A higher number would mean that a broken payload had got
  // through to a body.
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(TaskQueueWorkers, CancellingARunningTaskSetsItsTokenAndKeepsItCancelled) {
  std::atomic<bool> body_saw_cancel{false};
  auto options = fast_options();
  options.bodies.complete_directory_imports = [&](const std::shared_ptr<services::ServiceContext>&, const db::library::LibraryHandle&,
                                                  std::int64_t, const CancellationToken& cancel) {
    // Holds the body until the token is set, so the cancellation surely meets a running task. The
    // helper's ten-second limit keeps a lost signal from blocking the worker for good.
    eventually([&] { return cancel->load(); });
    body_saw_cancel = cancel->load();
  };
  auto id = *enqueue_task(*state, "complete_directory_imports", json{{"directory_id", 3}}, 200);
  auto events = state->events.library.subscribe();
  start_task_queue(state, std::move(options));
  // The token is registered under the task's id while it runs. Cancelling before that would only
  // change the row, and signalled_running would be false.
  ASSERT_TRUE(eventually([&] { return state->tasks->cancellations.contains(id); }));
  EXPECT_EQ(status_of(id), "processing");

  auto outcome = cancel_task(*state, id);
  EXPECT_EQ(outcome.result, CancelResult::Cancelled);
  EXPECT_EQ(outcome.status, "processing");
  EXPECT_TRUE(outcome.signalled_running);

  std::vector<json> seen;
  ASSERT_TRUE(eventually([&] {
    auto more = drain_events(events);
    seen.insert(seen.end(), more.begin(), more.end());
    return seen.size() >= 2;
  }));
  // Safe to read now: the outcome event follows the end of the body, so the value was stored
  // before the second event arrived.
  EXPECT_TRUE(body_saw_cancel);
  EXPECT_EQ(seen[1]["type"], "task_updated");
  EXPECT_EQ(seen[1]["data"]["status"], "cancelled");
  EXPECT_EQ(status_of(id), "cancelled");
  // The entry goes away with the run, so a later cancel of this id cannot signal a token that
  // nobody reads.
  EXPECT_FALSE(state->tasks->cancellations.contains(id));
}

TEST_F(TaskQueueWorkers, StartResetsStuckTasksOnceAndRefusesASecondStart) {
  exec("INSERT INTO task_queue (id, task_type, payload, status, attempts, started_at, next_attempt_at) VALUES"
       " (1, 'upload', '{}', 'processing', 2, '2024-01-01 00:00:00', '2024-01-01 00:00:01'),"
       " (2, 'upload', '{}', 'pending', 0, NULL, NULL),"
       " (3, 'upload', '{}', 'completed', 0, '2024-01-01 00:00:00', NULL),"
       " (4, 'upload', '{}', 'failed', 3, '2024-01-01 00:00:00', NULL),"
       " (5, 'upload', '{}', 'cancelled', 1, '2024-01-01 00:00:00', NULL)");
  state->tasks->pause();  // keeps the workers from touching the rows
  test::LogCapture logs;
  start_task_queue(state, fast_options(3));
  start_task_queue(state, fast_options(3));

  // Each entry joins id, status, attempts, whether started_at is empty and whether next_attempt_at
  // is. Row 1 is back in pending with both times cleared and keeps its 2 attempts, so a crash does
  // not grant extra tries. The finished rows are untouched.
  EXPECT_EQ(text("SELECT group_concat(id || status || attempts || (started_at IS NULL) || (next_attempt_at IS NULL),"
                 " ' ') FROM task_queue"),
            "1pending211 2pending011 3completed001 4failed301 5cancelled101");
  auto reset = logs.matching("[TaskQueue] Reset 1 stuck tasks to pending");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].level, spdlog::level::info);
  auto again = logs.matching("[TaskQueue] Already running");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].level, spdlog::level::warn);
  EXPECT_EQ(logs.matching("[TaskQueue] Starting 3 worker(s)").size(), 1u);
  ASSERT_TRUE(eventually([&] { return logs.matching("] Worker ").size() >= 3; }));
  // Three workers, then the tag and the age guardian.
  ASSERT_TRUE(eventually([&] { return logs.matching(" guardian started").size() == 2; }));
  EXPECT_EQ(logs.matching("started").size(), 5u);

  // Paused workers claim nothing; resuming lets them go on.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_of(2), "pending");
  state->tasks->resume();
  ASSERT_TRUE(eventually([&] { return finished(1) && finished(2); }));

  stop_task_queue(*state);
  EXPECT_FALSE(state->tasks->running.load());
  // Checked without polling, because stop_task_queue returns only after the three workers and two
  // guardians have ended.
  EXPECT_EQ(logs.matching("stopped").size(), 5u);
  // Emptied so that the lines checked below come from the second start. A stopped queue can be
  // started again on the same state.
  logs.clear();
  start_task_queue(state, fast_options(1));
  EXPECT_FALSE(logs.contains("stuck tasks"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Starting 1 worker(s)"));
}

// Killed while its import completion ran, three times over: each start finds
// the completion that was cut off and the watcher asks for one again.
TEST(TaskQueueRestart, AfterEachKillOneTaskPerDirectoryIsLeft) {
  // Declared outside the loop so the store survives while the state is built anew in each round,
  // as it is when the process restarts.
  test::TempDir dir;
  std::string primary_uuid;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto state = AppState::create(dir.path(), 8790, 1);
    primary_uuid = state->libraries.primary()->uuid();
    // What the watcher and the reconciliation queue before the queue starts.
    enqueue_task(*state, "complete_directory_imports", json{{"directory_id", 1}, {"library_id", primary_uuid}}, 200);
    // In the second and third rounds both rows are still marked processing from the round before,
    // so this request and the one above are refused. The start then resets those rows, which
    // leaves one task per kind each time.
    enqueue_task(*state, "scan_directory", json{{"directory_id", 1}, {"library_id", primary_uuid}}, 300);
    // Paused so that the worker leaves both rows in pending for the query below.
    state->tasks->pause();
    start_task_queue(state, fast_options(1));
    auto connection = state->libraries.primary()->pool().get();
    EXPECT_EQ(connection
                  ->execAndGet("SELECT group_concat(task_type || ' ' || status, ', ') FROM (SELECT task_type, status"
                               " FROM task_queue WHERE status IN ('pending', 'processing') ORDER BY task_type)")
                  .getString(),
              "complete_directory_imports pending, scan_directory pending");
    stop_task_queue(*state);
    // Both run when the process dies.
    ASSERT_TRUE(claim_next_task(*state));
    ASSERT_TRUE(claim_next_task(*state));
  }
}

// Open duplicates written before the store refused them, or naming the
// primary library in two ways, become one when the queue starts.
TEST(TaskQueueRestart, TheStartFoldsDuplicatesKeepingTheRunningOne) {
  test::TempDir dir;
  auto state = AppState::create(dir.path(), 8790, 1);
  const std::string uuid = state->libraries.primary()->uuid();
  {
    auto connection = state->libraries.primary()->pool().get();
    // Rows 1 to 3 are the same work, with the primary library absent, given by uuid and by name.
    // Row 2 was running, so it is the one kept, and the start resets it to pending. Row 4 names
    // another library, row 6 is finished and so no rival to row 5, and the tag rows 7 and 8 are
    // not folded by directory.
    connection->exec(
        "INSERT INTO task_queue (id, task_type, payload, status) VALUES"
        " (1, 'verify_files', '{\"directory_id\":9}', 'pending'),"
        " (2, 'verify_files', '{\"directory_id\":9,\"library_id\":\"" + uuid + "\"}', 'processing'),"
        " (3, 'verify_files', '{\"directory_id\":9,\"library_id\":\"primary\"}', 'pending'),"
        " (4, 'verify_files', '{\"directory_id\":9,\"library_id\":\"elsewhere\"}', 'pending'),"
        " (5, 'scan_directory', '{\"directory_id\":9}', 'pending'),"
        " (6, 'scan_directory', '{\"directory_id\":9}', 'completed'),"
        " (7, 'tag', '{\"directory_id\":9}', 'pending'),"
        " (8, 'tag', '{\"directory_id\":9}', 'pending')");
  }
  // The rows must keep the state the start gives them, so no worker may claim one before the
  // check.
  state->tasks->pause();
  test::LogCapture logs;
  start_task_queue(state, fast_options(1));
  stop_task_queue(*state);

  auto connection = state->libraries.primary()->pool().get();
  SQLite::Statement rows(*connection, "SELECT id || status FROM task_queue ORDER BY id");
  std::vector<std::string> seen;
  while (rows.executeStep()) seen.push_back(rows.getColumn(0).getString());
  EXPECT_THAT(seen, ElementsAre("1cancelled", "2pending", "3cancelled", "4pending", "5pending", "6completed",
                                "7pending", "8pending"));
  EXPECT_EQ(connection->execAndGet("SELECT error_message FROM task_queue WHERE id = 1").getString(),
            "Duplicate of an open task for the same directory");
  EXPECT_TRUE(logs.contains("[TaskQueue] Folded 2 duplicate open tasks"));
  // The survivor holds the key: the same work cannot be queued beside it.
  EXPECT_FALSE(enqueue_task(*state, "verify_files", json{{"directory_id", 9}}, 0));
  // The key is made of the type, the library and the directory, with an empty library part for the
  // primary one. The insert fails on the key alone, whatever its payload, so writers that skip
  // enqueue_task are held to the rule as well.
  EXPECT_THROW(connection->exec("INSERT INTO task_queue (task_type, payload, open_key) VALUES ('verify_files', '{}',"
                                " 'verify_files::9')"),
               SQLite::Exception);
}

TEST(TaskQueueWorkerCount, TheVariableCountsOnlyAsAnUnsignedDecimal) {
  test::TempDir dir;
  auto library = db::library::Library::open(dir.path(), "Count");
  WorkersVariable variable;
  variable.set(std::nullopt);
  // Read from the code under test because the default may differ between machines; the cases below
  // only ask that a rejected value leads to the same number.
  const std::size_t fallback = resolve_worker_count(*library);
  EXPECT_GE(fallback, 2u);

  // A single leading plus and leading zeros are accepted; spaces, a minus and trailing characters
  // are not. 0 is raised to 1, and 18446744073709551616 is 2 to the 64th, one more than 64 bits
  // can hold, so it is rejected and not wrapped to 0.
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {"0", 1},        {"+3", 3},        {"007", 7},       {"12", 12},       {"-2", fallback},
      {" 4", fallback}, {"4 ", fallback}, {"", fallback},   {"+", fallback},  {"++3", fallback},
      {"3x", fallback}, {"18446744073709551616", fallback}, {std::nullopt, fallback},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    variable.set(value);
    EXPECT_EQ(resolve_worker_count(*library), expected);
  }
  // A valid number that is too large is cut to the maximum, unlike an unreadable one, which falls
  // through to the next source.
  variable.set("100000");
  EXPECT_EQ(resolve_worker_count(*library), kMaxWorkers);

  // A settings table someone added is the second source.
  variable.set(std::nullopt);
  {
    auto connection = library->pool().get();
    // The value column has no declared type, so SQLite keeps the text '5' and the integer 5 apart.
    // The text is accepted, while the integer at the end of the test leads to the fallback.
    connection->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value)");
    connection->exec("INSERT INTO settings VALUES ('task_queue_workers', '5')");
  }
  EXPECT_EQ(resolve_worker_count(*library), 5u);
  // The variable outranks the table: 3 is used although the table still says 5.
  variable.set("+3");
  EXPECT_EQ(resolve_worker_count(*library), 3u);
  variable.set(std::nullopt);
  library->pool().get()->exec("UPDATE settings SET value = '0'");
  EXPECT_EQ(resolve_worker_count(*library), 1u);
  library->pool().get()->exec("UPDATE settings SET value = 5");
  EXPECT_EQ(resolve_worker_count(*library), fallback);
}

TEST(TaskQueueWorkerCount, ProcessorRuleHalvesButKeepsAtLeastTwo) {
  // Half the processors, rounded down, but at least 2: 5 gives 2, 7 gives 3 and 16 gives 8. An
  // unknown number is treated like a small one.
  const std::vector<std::pair<std::optional<std::size_t>, std::size_t>> cases = {
      {std::nullopt, 2}, {0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 8}};
  for (const auto& [processors, expected] : cases)
    EXPECT_EQ(worker_count_for_processors(processors), expected) << processors.value_or(999);
  EXPECT_EQ(parse_worker_count("0"), 1u);
  // The parser takes the largest 64-bit number as it is. The cut to the maximum belongs to
  // resolve_worker_count, whereas the rise from 0 to 1 already happens here.
  EXPECT_EQ(parse_worker_count("18446744073709551615"), 18446744073709551615u);
}

TEST(TaskQueueTimings, DefaultsAreTheProgramsOwn) {
  // Pins the values used when nothing is overridden. The other tests shorten most of them, so a
  // changed default could otherwise pass unnoticed.
  const QueueTimings timings;
  EXPECT_EQ(timings.retry_base_delay, 1s);
  EXPECT_EQ(timings.paused_poll, 2s);
  EXPECT_EQ(timings.idle_wait, 5s);
  EXPECT_EQ(timings.error_pause, 2s);
  // At least two tries, so that a single failed write of a task's outcome is not the end of it.
  EXPECT_GE(timings.finish_write_tries, 2);
}

TEST(TaskQueueWake, ScheduledAndEarlierNotificationsEndAWait) {
  WakeNotifier wake;
  // A notification between taking the generation and waiting is not lost.
  auto seen = wake.generation();
  wake.notify_all();
  EXPECT_TRUE(wake.wait_for(seen, 30s, [] { return false; }));

  // A scheduled wake ends a long wait when it falls due.
  seen = wake.generation();
  // Due in 20ms against a limit of 30 seconds, so a true result means that the scheduled time
  // ended the wait and not the timeout. This is how a sleeping worker can learn that a retry is
  // due.
  wake.notify_at(WakeNotifier::Clock::now() + 20ms);
  EXPECT_TRUE(wake.wait_for(seen, 30s, [] { return false; }));

  // Stop ends it as well; a quiet wait times out.
  std::atomic<bool> stop{false};
  // The flag is set before the notification so that a woken waiter finds it true. If the thread
  // gets through before the wait begins, the flag alone ends the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop = true;
    wake.notify_all();
  });
  EXPECT_TRUE(wake.wait_for(wake.generation(), 30s, [&] { return stop.load(); }));
  stopper.join();
  // No notification is outstanding and the predicate stays false, so the limit runs out and the
  // result is false. That is how a caller tells a quiet period from a wake-up.
  EXPECT_FALSE(wake.wait_for(wake.generation(), 1ms, [] { return false; }));
}
