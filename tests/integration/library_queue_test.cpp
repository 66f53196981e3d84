// Administration of the task queue over HTTP: status, task list, cancelling,
// retrying, pausing and the clearing routes. No worker runs in these tests,
// so every task stays exactly where the test put it.
#include "routes/library_queue.h"
#include "server/router.h"
#include "app/state.h"
#include "services/task_queue.h"
#include "support/log_capture.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;

namespace {

struct Task {
  std::string task_type = "tag";
  std::optional<std::string> payload = std::string("{}");
  std::string status = "pending";
  std::int64_t priority = 0;
  std::int64_t attempts = 0;
  std::optional<std::string> error_message{};
  std::optional<std::string> created_at{};    // SQL expression; now when absent
  std::optional<std::string> completed_at{};  // SQL expression; NULL when absent
  std::optional<std::string> started_at{};
  std::optional<std::string> next_attempt_at{};
};

server::Router queue_only_router(const std::shared_ptr<app::AppState>&) {
  server::Router router;
  router.mount("/api/library", routes::library::queue_router());
  router.add_layer(server::LAYER_CACHE_CONTROL);
  router.add_layer(server::LAYER_REFERRER_POLICY);
  router.add_layer(server::LAYER_ACCESS_CONTROL);
  router.add_layer(server::LAYER_CORS);
  return router;
}

class LibraryQueue : public ::testing::Test {
 protected:
  LibraryQueue() : server_(options()) {}

  static test::TestServer::Options options() {
    test::TestServer::Options options;
    options.router = queue_only_router;
    return options;
  }

  std::unique_ptr<SQLite::Database> open_db() {
    auto db = std::make_unique<SQLite::Database>(server_.data_dir() / "library.db", SQLite::OPEN_READWRITE);
    db->setBusyTimeout(5000);
    return db;
  }

  void exec(const std::string& sql) { open_db()->exec(sql); }

  std::int64_t insert(const Task& task) {
    auto db = open_db();
    SQLite::Statement statement(
        *db, "INSERT INTO task_queue (task_type, payload, status, priority, attempts, error_message, created_at,"
             " completed_at, started_at, next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, " +
                 task.created_at.value_or("datetime('now')") + ", " + task.completed_at.value_or("NULL") + ", " +
                 task.started_at.value_or("NULL") + ", " + task.next_attempt_at.value_or("NULL") + ")");
    statement.bind(1, task.task_type);
    if (task.payload) statement.bind(2, *task.payload);
    statement.bind(3, task.status);
    statement.bind(4, task.priority);
    statement.bind(5, task.attempts);
    if (task.error_message) statement.bind(6, *task.error_message);
    statement.exec();
    return db->getLastInsertRowid();
  }

  // One column of one row, as JSON (null for SQL NULL, absent row: discarded).
  json column(std::int64_t id, const std::string& name) {
    auto db = open_db();
    SQLite::Statement query(*db, "SELECT " + name + " FROM task_queue WHERE id = ?1");
    query.bind(1, id);
    if (!query.executeStep()) return json::value_t::discarded;
    const auto value = query.getColumn(0);
    if (value.isNull()) return nullptr;
    if (value.isInteger()) return value.getInt64();
    return value.getString();
  }

  bool exists(std::int64_t id) { return !column(id, "id").is_discarded(); }

  std::int64_t count(const std::string& where = "1") {
    auto db = open_db();
    return db->execAndGet("SELECT COUNT(*) FROM task_queue WHERE " + where).getInt64();
  }

  test::HttpResponse call(const std::string& method, const std::string& target) {
    return server_.request(method, "/api/library" + target);
  }

  json ok_json(const std::string& method, const std::string& target) {
    auto answer = call(method, target);
    EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
    EXPECT_EQ(*answer.header("content-type"), "application/json");
    return answer.status == 200 ? answer.json() : json();
  }

  static std::vector<std::int64_t> ids_of(const json& tasks) {
    std::vector<std::int64_t> ids;
    for (const auto& task : tasks) ids.push_back(task["id"].get<std::int64_t>());
    return ids;
  }

  test::TestServer server_;
};

// --- Acceptance -----------------------------------------------------------------------

TEST_F(LibraryQueue, PausedQueueShowsListsAndCancelsATask) {
  EXPECT_EQ(ok_json("POST", "/queue/pause"), json({{"paused", true}}));
  EXPECT_TRUE(server_.state().tasks->paused.load());
  EXPECT_EQ(ok_json("GET", "/queue/paused"), json({{"paused", true}}));

  const auto queued = services::task_queue::enqueue_task(server_.state(), "verify_files", json{{"directory_id", 4}}, 7);
  ASSERT_TRUE(queued.has_value());
  const auto id = *queued;

  auto status = ok_json("GET", "/queue");
  EXPECT_EQ(status["by_status"], json({{"pending", 1}}));
  EXPECT_EQ(status["pending_by_type"], json({{"verify_files", 1}}));
  EXPECT_EQ(status["recent_failures"], json::array());

  auto list = ok_json("GET", "/queue/tasks?status=pending&task_type=verify_files");
  EXPECT_EQ(list["total"], 1);
  ASSERT_EQ(list["tasks"].size(), 1u);
  const auto& task = list["tasks"][0];
  EXPECT_EQ(task["id"], id);
  EXPECT_EQ(task["payload"], json({{"directory_id", 4}}));
  EXPECT_EQ(task["priority"], 7);
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["task_type"], "verify_files");
  EXPECT_EQ(task["attempts"], 0);
  EXPECT_TRUE(task["completed_at"].is_null());
  EXPECT_TRUE(task["started_at"].is_null());
  EXPECT_TRUE(task["next_attempt_at"].is_null());
  EXPECT_TRUE(task["error_message"].is_null());
  EXPECT_TRUE(task["created_at"].is_string());
  // The answer's keys go out in byte order.
  EXPECT_THAT(call("GET", "/queue/tasks").body,
              ::testing::HasSubstr(R"({"attempts":0,"completed_at":null,"created_at":")"));

  auto cancelled = call("POST", "/queue/tasks/" + std::to_string(id) + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"cancelled":true,"previous_status":"pending","task_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(column(id, "status"), "cancelled");
  EXPECT_TRUE(column(id, "completed_at").is_string());

  auto again = call("POST", "/queue/tasks/" + std::to_string(id) + "/cancel");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), json({{"detail", "Task " + std::to_string(id) + " is already cancelled"}}));

  auto unknown = call("POST", "/queue/tasks/987654/cancel");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), json({{"detail", "Task 987654 not found"}}));

  EXPECT_EQ(ok_json("POST", "/queue/resume"), json({{"paused", false}}));
  EXPECT_FALSE(server_.state().tasks->paused.load());
  EXPECT_EQ(ok_json("GET", "/queue/paused"), json({{"paused", false}}));
}

TEST_F(LibraryQueue, EmptyQueueAnswersEmptyShapesAndZeroCounts) {
  EXPECT_EQ(call("GET", "/queue").body, R"({"by_status":{},"pending_by_type":{},"recent_failures":[]})");
  EXPECT_EQ(call("GET", "/queue/tasks").body, R"({"tasks":[],"total":0})");
  struct Case {
    const char* method;
    const char* target;
    const char* key;
  };
  for (const Case& c : {Case{"POST", "/queue/reset", "deleted"}, Case{"DELETE", "/clear-pending-tasks", "cancelled"},
                        Case{"DELETE", "/queue/pending", "cleared"},
                        Case{"DELETE", "/queue/pending/directory/7", "cleared"},
                        Case{"POST", "/clear-duplicate-tasks", "duplicates_removed"},
                        Case{"DELETE", "/queue/completed", "cleared"}, Case{"POST", "/queue/retry-failed", "retried"}}) {
    EXPECT_EQ(ok_json(c.method, c.target), json({{c.key, 0}})) << c.target;
  }
}

// --- Pause and resume -----------------------------------------------------------------

TEST_F(LibraryQueue, PauseAndResumeAreIdempotentAndLogged) {
  test::LogCapture capture;
  EXPECT_EQ(ok_json("POST", "/queue/pause"), json({{"paused", true}}));
  EXPECT_EQ(ok_json("POST", "/queue/pause"), json({{"paused", true}}));
  EXPECT_EQ(ok_json("GET", "/queue/paused"), json({{"paused", true}}));
  EXPECT_EQ(ok_json("POST", "/queue/resume"), json({{"paused", false}}));
  EXPECT_EQ(ok_json("POST", "/queue/resume"), json({{"paused", false}}));
  EXPECT_FALSE(server_.state().tasks->paused.load());

  const auto paused = capture.matching("[TaskQueue] Paused");
  const auto resumed = capture.matching("[TaskQueue] Resumed");
  ASSERT_EQ(paused.size(), 2u);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(paused[0].target, "quillmarsh_lib::services::task_queue");
  EXPECT_EQ(paused[0].level, spdlog::level::info);
  EXPECT_EQ(resumed[0].target, "quillmarsh_lib::services::task_queue");
}

TEST_F(LibraryQueue, PausedFlagStartsFalse) { EXPECT_EQ(ok_json("GET", "/queue/paused"), json({{"paused", false}})); }

// --- Queue status ---------------------------------------------------------------------

TEST_F(LibraryQueue, StatusCountsByStatusAndOpenWorkByType) {
  for (int i = 0; i < 3; ++i) insert({.status = "processing"});
  for (int i = 0; i < 5; ++i) insert({.status = "pending"});
  for (int i = 0; i < 2; ++i) insert({.status = "failed", .completed_at = "datetime('now')"});
  insert({.task_type = "age_detect", .status = "pending"});
  insert({.task_type = "scan_directory", .status = "completed", .completed_at = "datetime('now')"});

  auto status = ok_json("GET", "/queue");
  EXPECT_EQ(status["by_status"], json({{"completed", 1}, {"failed", 2}, {"pending", 6}, {"processing", 3}}));
  EXPECT_EQ(status["pending_by_type"], json({{"age_detect", 1}, {"tag", 8}}));
}

TEST_F(LibraryQueue, RecentFailuresAreTheTenNewestWithTheirDetails) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(insert({.task_type = i % 2 ? "tag" : "age_detect",
                          .status = "failed",
                          .attempts = i,
                          .error_message = i == 11 ? std::nullopt : std::optional<std::string>("boom " + std::to_string(i)),
                          .completed_at = "datetime('now', '-" + std::to_string(100 - i) + " minutes')"}));
  }
  // Without a completion time a failure sorts after every dated one.
  insert({.status = "failed", .error_message = "Cancelled by user"});

  auto failures = ok_json("GET", "/queue")["recent_failures"];
  ASSERT_EQ(failures.size(), 10u);
  EXPECT_EQ(failures[0], json({{"attempts", 11}, {"error", nullptr}, {"id", ids[11]}, {"type", "tag"}}));
  EXPECT_EQ(failures[1], json({{"attempts", 10}, {"error", "boom 10"}, {"id", ids[10]}, {"type", "age_detect"}}));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(failures[i]["id"], ids[11 - i]);
}

// --- Task list ------------------------------------------------------------------------

TEST_F(LibraryQueue, ListOrdersByStatusThenPriorityThenNewest) {
  const auto completed = insert({.status = "completed", .priority = 9, .completed_at = "datetime('now')"});
  const auto cancelled = insert({.status = "cancelled", .completed_at = "datetime('now')"});
  const auto failed = insert({.status = "failed"});
  const auto pending_old = insert({.status = "pending", .priority = 1, .created_at = "'2024-01-01 00:00:00'"});
  const auto pending_new = insert({.status = "pending", .priority = 1, .created_at = "'2024-06-01 00:00:00'"});
  const auto pending_urgent = insert({.status = "pending", .priority = 5, .created_at = "'2023-01-01 00:00:00'"});
  const auto processing = insert({.status = "processing", .priority = -3});

  auto list = ok_json("GET", "/queue/tasks");
  EXPECT_EQ(list["total"], 7);
  EXPECT_EQ(ids_of(list["tasks"]), (std::vector<std::int64_t>{processing, pending_urgent, pending_new, pending_old,
                                                                failed, cancelled, completed}));

  auto second_page = ok_json("GET", "/queue/tasks?limit=2&offset=2");
  EXPECT_EQ(second_page["total"], 7);
  EXPECT_EQ(ids_of(second_page["tasks"]), (std::vector<std::int64_t>{pending_new, pending_old}));
}

TEST_F(LibraryQueue, ListFiltersByStatusAndType) {
  const auto tag_pending = insert({.task_type = "tag", .status = "pending"});
  const auto tag_failed = insert({.task_type = "tag", .status = "failed"});
  const auto age_pending = insert({.task_type = "age_detect", .status = "pending"});

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases{
      {"status=pending&task_type=tag", {tag_pending}},
      {"task_type=age_detect", {age_pending}},
      {"status=pending", {age_pending, tag_pending}},
      {"status=unknown", {}},
      {"status=", {}},
      {"task_type=bogus", {}},
      {"task_type=tag&unrelated=1", {tag_pending, tag_failed}},
  };
  for (const auto& c : cases) {
    auto list = ok_json("GET", "/queue/tasks?" + c.query);
    EXPECT_EQ(list["total"], c.ids.size()) << c.query;
    auto got = ids_of(list["tasks"]);
    std::sort(got.begin(), got.end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST_F(LibraryQueue, ListCapsTheLimitAndKeepsSmallerOnes) {
  {
    auto db = open_db();
    SQLite::Transaction transaction(*db);
    db->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 230) "
        "INSERT INTO task_queue (task_type, payload, status) SELECT 'tag', '{}', 'pending' FROM n");
    transaction.commit();
  }
  struct Case {
    std::string query;
    std::size_t listed;
  };
  for (const auto& c : {Case{"", 50}, Case{"?limit=1000", 200}, Case{"?limit=9223372036854775807", 200},
                        Case{"?limit=200", 200}, Case{"?limit=0", 0}, Case{"?limit=-1", 230},
                        Case{"?limit=-1&offset=25", 205}, Case{"?limit=10&offset=225", 5},
                        Case{"?offset=-4&limit=3", 3}}) {
    auto list = ok_json("GET", "/queue/tasks" + c.query);
    EXPECT_EQ(list["total"], 230) << c.query;
    EXPECT_EQ(list["tasks"].size(), c.listed) << c.query;
  }
}

TEST_F(LibraryQueue, ListReadsPayloadsLeniently) {
  const auto broken = insert({.payload = "not json {"});
  const auto array = insert({.payload = "[1,2]"});
  insert({.payload = std::nullopt});

  auto list = ok_json("GET", "/queue/tasks");
  EXPECT_EQ(list["total"], 3);
  ASSERT_EQ(list["tasks"].size(), 2u);
  for (const auto& task : list["tasks"]) {
    if (task["id"] == broken) {
      EXPECT_EQ(task["payload"], json::object());
    } else {
      EXPECT_EQ(task["id"], array);
      EXPECT_EQ(task["payload"], json::array({1, 2}));
    }
  }
}

// --- Cancelling -----------------------------------------------------------------------

TEST_F(LibraryQueue, CancelAnswersByTheStatusItFound) {
  struct Case {
    std::string status;
    int http_status;
  };
  for (const auto& c : {Case{"pending", 200}, Case{"processing", 200}, Case{"failed", 200}, Case{"completed", 400},
                        Case{"cancelled", 400}}) {
    const auto id = insert({.status = c.status,
                            .attempts = 2,
                            .error_message = "earlier",
                            .completed_at = c.status == "completed" || c.status == "cancelled"
                                                ? std::optional<std::string>("'2020-01-01 00:00:00'")
                                                : std::nullopt,
                            .started_at = "'2020-01-01 00:00:00'"});
    auto answer = call("POST", "/queue/tasks/" + std::to_string(id) + "/cancel");
    EXPECT_EQ(answer.status, c.http_status) << c.status;
    if (c.http_status == 200) {
      EXPECT_EQ(answer.json(), json({{"cancelled", true}, {"previous_status", c.status}, {"task_id", id}}));
      EXPECT_EQ(column(id, "status"), "cancelled");
      EXPECT_NE(column(id, "completed_at"), "2020-01-01 00:00:00");
      EXPECT_TRUE(column(id, "completed_at").is_string());
    } else {
      EXPECT_EQ(answer.json(), json({{"detail", "Task " + std::to_string(id) + " is already " + c.status}}));
      EXPECT_EQ(column(id, "status"), c.status);
      EXPECT_EQ(column(id, "completed_at"), "2020-01-01 00:00:00");
    }
    // Cancelling leaves the rest of the row alone.
    EXPECT_EQ(column(id, "attempts"), 2) << c.status;
    EXPECT_EQ(column(id, "error_message"), "earlier") << c.status;
    EXPECT_EQ(column(id, "started_at"), "2020-01-01 00:00:00") << c.status;
  }
}

TEST_F(LibraryQueue, CancellingARunningTaskSignalsItsWorker) {
  const auto running = insert({.status = "processing"});
  auto token = std::make_shared<std::atomic<bool>>(false);
  server_.state().tasks->cancellations.insert(running, token);
  EXPECT_EQ(ok_json("POST", "/queue/tasks/" + std::to_string(running) + "/cancel")["previous_status"], "processing");
  EXPECT_TRUE(token->load());
  EXPECT_EQ(column(running, "status"), "cancelled");
  server_.state().tasks->cancellations.erase(running);

  // No worker of this process runs it: the row is cancelled all the same.
  const auto orphan = insert({.status = "processing"});
  EXPECT_EQ(ok_json("POST", "/queue/tasks/" + std::to_string(orphan) + "/cancel")["previous_status"], "processing");
  EXPECT_EQ(column(orphan, "status"), "cancelled");
}

// A worker that finishes the task while the cancel request is under way wins:
// the cancel only moves a row that is still open when it writes. The test
// holds the write lock as a busy worker would, lets the cancel read the row,
// then completes the task and releases the lock.
TEST_F(LibraryQueue, CancelNeverOverwritesATaskThatFinishedMeanwhile) {
  const auto id = insert({.status = "processing"});
  auto worker = open_db();
  worker->exec("BEGIN IMMEDIATE");
  auto answer = std::async(std::launch::async,
                           [this, id] { return call("POST", "/queue/tasks/" + std::to_string(id) + "/cancel"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SQLite::Statement finish(*worker,
                           "UPDATE task_queue SET status = 'completed', completed_at = datetime('now') WHERE id = ?1");
  finish.bind(1, id);
  finish.exec();
  worker->exec("COMMIT");

  const auto result = answer.get();
  EXPECT_EQ(result.status, 400) << result.body;
  EXPECT_EQ(result.json(), json({{"detail", "Task " + std::to_string(id) + " is already completed"}}));
  EXPECT_EQ(column(id, "status"), "completed");
}

// --- Retry ----------------------------------------------------------------------------

TEST_F(LibraryQueue, RetryPutsFailedTasksBackInLine) {
  const auto gave_up = insert({.status = "failed",
                               .priority = 3,
                               .attempts = 3,
                               .error_message = "model unavailable",
                               .completed_at = "datetime('now')",
                               .started_at = "datetime('now')",
                               .next_attempt_at = "datetime('now', '+1 hour')"});
  const auto by_user = insert({.status = "failed", .error_message = "Cancelled by user"});
  const auto cancelled = insert({.status = "cancelled", .completed_at = "datetime('now')"});
  const auto completed = insert({.status = "completed", .attempts = 1, .completed_at = "datetime('now')"});

  EXPECT_EQ(ok_json("POST", "/queue/retry-failed"), json({{"retried", 2}}));
  for (auto id : {gave_up, by_user}) {
    EXPECT_EQ(column(id, "status"), "pending");
    EXPECT_EQ(column(id, "attempts"), 0);
    EXPECT_TRUE(column(id, "next_attempt_at").is_null());
    EXPECT_TRUE(column(id, "started_at").is_null());
    EXPECT_TRUE(column(id, "completed_at").is_null());
  }
  EXPECT_EQ(column(gave_up, "error_message"), "model unavailable");
  EXPECT_EQ(column(gave_up, "priority"), 3);
  EXPECT_EQ(column(by_user, "error_message"), "Cancelled by user");
  EXPECT_EQ(column(cancelled, "status"), "cancelled");
  EXPECT_EQ(column(completed, "status"), "completed");
  EXPECT_EQ(column(completed, "attempts"), 1);

  // Retrying while paused rewrites the rows all the same.
  ok_json("POST", "/queue/pause");
  const auto later = insert({.status = "failed"});
  EXPECT_EQ(ok_json("POST", "/queue/retry-failed"), json({{"retried", 1}}));
  EXPECT_EQ(column(later, "status"), "pending");
}

// --- Clearing -------------------------------------------------------------------------

TEST_F(LibraryQueue, ClearPendingTasksMarksThemFailedByTheUser) {
  const auto tag = insert({.task_type = "tag"});
  const auto age = insert({.task_type = "age_detect"});
  const auto running = insert({.task_type = "tag", .status = "processing"});
  const auto failed = insert({.task_type = "tag", .status = "failed", .error_message = "earlier"});

  EXPECT_EQ(ok_json("DELETE", "/clear-pending-tasks?task_type="), json({{"cancelled", 0}}));
  EXPECT_EQ(ok_json("DELETE", "/clear-pending-tasks?task_type=bogus"), json({{"cancelled", 0}}));
  EXPECT_EQ(ok_json("DELETE", "/clear-pending-tasks?task_type=tag"), json({{"cancelled", 1}}));
  EXPECT_EQ(column(tag, "status"), "failed");
  EXPECT_EQ(column(tag, "error_message"), "Cancelled by user");
  EXPECT_TRUE(column(tag, "completed_at").is_null());
  EXPECT_EQ(column(age, "status"), "pending");

  EXPECT_EQ(ok_json("DELETE", "/clear-pending-tasks"), json({{"cancelled", 1}}));
  EXPECT_EQ(column(age, "status"), "failed");
  EXPECT_EQ(column(running, "status"), "processing");
  EXPECT_EQ(column(failed, "error_message"), "earlier");
}

TEST_F(LibraryQueue, ClearPendingQueueDeletesOnlyPendingTasks) {
  insert({});
  insert({.task_type = "scan_directory"});
  const auto running = insert({.status = "processing"});
  const auto failed = insert({.status = "failed"});
  EXPECT_EQ(ok_json("DELETE", "/queue/pending"), json({{"cleared", 2}}));
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(exists(running));
  EXPECT_TRUE(exists(failed));
}

TEST_F(LibraryQueue, ClearPendingForDirectoryMatchesIntegerDirectoryIdsOfTagTasks) {
  struct Case {
    Task task;
    bool deleted;
  };
  const std::vector<Case> cases{
      {{.payload = R"({"directory_id":7,"image_id":1})"}, true},
      {{.payload = R"({"directory_id":7,"library_id":"other-library"})"}, true},
      {{.payload = R"({"directory_id":"7"})"}, false},
      {{.payload = R"({"directory_id":7.5})"}, false},
      {{.payload = R"({"directory_id":8})"}, false},
      {{.payload = R"({"directory_id":9223372036854775808})"}, false},
      {{.payload = R"([7])"}, false},
      {{.payload = "not json"}, false},
      {{.payload = std::nullopt}, false},
      {{.payload = R"({"image_id":7})"}, false},
      {{.task_type = "scan_directory", .payload = R"({"directory_id":7})"}, false},
      {{.payload = R"({"directory_id":7})", .status = "processing"}, false},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(insert(c.task));

  EXPECT_EQ(ok_json("DELETE", "/queue/pending/directory/7"), json({{"cleared", 2}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(exists(ids[i]), !cases[i].deleted) << "case " << i << ": " << cases[i].task.payload.value_or("NULL");
  }

  // The largest and a negative directory id are ordinary ids.
  const auto huge = insert({.payload = R"({"directory_id":9223372036854775807})"});
  const auto negative = insert({.payload = R"({"directory_id":-3})"});
  EXPECT_EQ(ok_json("DELETE", "/queue/pending/directory/9223372036854775807"), json({{"cleared", 1}}));
  EXPECT_EQ(ok_json("DELETE", "/queue/pending/directory/-3"), json({{"cleared", 1}}));
  EXPECT_FALSE(exists(huge));
  EXPECT_FALSE(exists(negative));
}

TEST_F(LibraryQueue, ClearDuplicatesKeepsTheOldestPendingTaskOfEachGroup) {
  const auto first = insert({.payload = R"({"image_id":1})"});
  const auto second = insert({.payload = R"({"image_id":1})"});
  const auto third = insert({.payload = R"({"image_id":1})"});
  const auto spaced = insert({.payload = R"({"image_id": 1})"});
  const auto other_type = insert({.task_type = "age_detect", .payload = R"({"image_id":1})"});
  const auto null_a = insert({.payload = std::nullopt});
  const auto null_b = insert({.payload = std::nullopt});
  // An older running copy neither goes nor keeps its pending twins.
  const auto running_a = insert({.payload = R"({"image_id":2})", .status = "processing"});
  const auto pending_a = insert({.payload = R"({"image_id":2})"});
  const auto pending_b = insert({.payload = R"({"image_id":2})"});

  EXPECT_EQ(ok_json("POST", "/clear-duplicate-tasks"), json({{"duplicates_removed", 4}}));
  for (auto id : {first, spaced, other_type, null_a, running_a, pending_a}) EXPECT_TRUE(exists(id)) << id;
  for (auto id : {second, third, null_b, pending_b}) EXPECT_FALSE(exists(id)) << id;
}

TEST_F(LibraryQueue, ClearCompletedPurgesFinishedTasksOlderThanTheCutoff) {
  const auto two_days = insert({.status = "completed", .completed_at = "datetime('now', '-48 hours')"});
  const auto failed_old = insert({.status = "failed", .completed_at = "datetime('now', '-30 hours')"});
  const auto cancelled_hour = insert({.status = "cancelled", .completed_at = "datetime('now', '-1 hours')"});
  const auto recent = insert({.status = "completed", .completed_at = "datetime('now', '+1 minutes')"});
  const auto by_user = insert({.status = "failed", .error_message = "Cancelled by user"});
  const auto pending = insert({.status = "pending", .completed_at = "datetime('now', '-100 hours')"});

  EXPECT_EQ(ok_json("DELETE", "/queue/completed?older_than_hours=-5"), json({{"cleared", 0}}));
  EXPECT_EQ(ok_json("DELETE", "/queue/completed"), json({{"cleared", 2}}));
  EXPECT_FALSE(exists(two_days));
  EXPECT_FALSE(exists(failed_old));
  EXPECT_TRUE(exists(cancelled_hour));
  EXPECT_EQ(ok_json("DELETE", "/queue/completed?older_than_hours=0"), json({{"cleared", 1}}));
  EXPECT_FALSE(exists(cancelled_hour));
  EXPECT_TRUE(exists(recent));
  EXPECT_TRUE(exists(by_user));
  EXPECT_TRUE(exists(pending));
}

TEST_F(LibraryQueue, ResetDeletesEverythingAndIdsKeepClimbing) {
  insert({});
  insert({.status = "processing"});
  const auto last = insert({.status = "completed", .completed_at = "datetime('now')"});
  EXPECT_EQ(ok_json("POST", "/queue/reset"), json({{"deleted", 3}}));
  EXPECT_EQ(count(), 0);
  EXPECT_GT(insert({}), last);
}

// --- Refused input --------------------------------------------------------------------

TEST_F(LibraryQueue, MalformedParametersAreRefusedBeforeAnyWork) {
  const auto id = insert({.status = "completed", .completed_at = "datetime('now', '-48 hours')"});
  struct Case {
    const char* method;
    const char* target;
    const char* body_prefix;
  };
  for (const Case& c : {
           Case{"POST", "/queue/tasks/abc/cancel", ""},
           Case{"POST", "/queue/tasks/1.5/cancel", ""},
           Case{"POST", "/queue/tasks/99999999999999999999/cancel", ""},
           Case{"DELETE", "/queue/pending/directory/seven", ""},
           Case{"GET", "/queue/tasks?limit=abc", "Failed to deserialize query string"},
           Case{"GET", "/queue/tasks?limit=", "Failed to deserialize query string"},
           Case{"GET", "/queue/tasks?offset=2.5", "Failed to deserialize query string"},
           Case{"GET", "/queue/tasks?limit=99999999999999999999", "Failed to deserialize query string"},
           Case{"GET", "/queue/tasks?status=pending&status=failed", "Failed to deserialize query string"},
           Case{"DELETE", "/queue/completed?older_than_hours=", "Failed to deserialize query string"},
           Case{"DELETE", "/queue/completed?older_than_hours=1h", "Failed to deserialize query string"},
           Case{"DELETE", "/queue/completed?older_than_hours=1&older_than_hours=2",
                "Failed to deserialize query string"},
           Case{"DELETE", "/clear-pending-tasks?task_type=tag&task_type=age_detect",
                "Failed to deserialize query string"},
       }) {
    auto answer = call(c.method, c.target);
    EXPECT_EQ(answer.status, 400) << c.target << ": " << answer.body;
    EXPECT_THAT(answer.body, ::testing::StartsWith(c.body_prefix)) << c.target;
    EXPECT_THAT(*answer.header("content-type"), ::testing::StartsWith("text/plain")) << c.target;
  }
  EXPECT_TRUE(exists(id));
}

TEST_F(LibraryQueue, RoutesIgnoreBodiesAndUnknownQueryKeys) {
  insert({});
  auto answer = server_.request("POST", "/api/library/queue/reset?force=1", {{"Content-Type", "text/plain"}}, "junk");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), json({{"deleted", 1}}));
}

}  // namespace
