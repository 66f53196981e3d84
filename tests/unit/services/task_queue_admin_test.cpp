// The queue administration as a restricted viewer meets it, without HTTP:
// which tasks its scope lets through, and that the status, the list, cancel
// and the bulk actions keep to them while the unrestricted viewer keeps the
// whole queue.
#include "services/task_queue_admin.h"

#include "app/state.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace admin = services::task_queue_admin;
using services::visibility::Viewer;
using server::middleware::access_control::AccessScope;
using util::DomainError;

namespace {

const Viewer kLocalNetwork{AccessScope::LocalNetwork, false};
const Viewer kHost{AccessScope::Localhost, false};

// Every test gets a fresh folder and state, so the queue starts empty and its row ids count from
// 1.
class QueueAdminScope : public ::testing::Test {
 protected:
  QueueAdminScope() {
    // Directory 1 is shown on the local network, directory 2 is not.
    exec("INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '/shown', 1), (2, '/kept', 0)");
  }

  db::DbPool::Connection db() const { return state->libraries.primary()->pool().get(); }
  void exec(const std::string& sql) const { db()->exec(sql); }

  // `payload` is SQL (a quoted text or NULL).
  std::int64_t insert(const std::string& payload_sql, const std::string& status = "pending") const {
    // The insert and the id lookup must share one connection, because SQLite keeps the last
    // inserted row id per connection.
    auto connection = db();
    connection->exec("INSERT INTO task_queue (task_type, payload, status) VALUES ('tag', " + payload_sql + ", '" +
                     status + "')");
    return connection->getLastInsertRowid();
  }

  std::int64_t rows() const { return db()->execAndGet("SELECT COUNT(*) FROM task_queue").getInt64(); }

  std::string primary_uuid() const { return state->libraries.primary()->uuid(); }

  // Declared before the state, so that it is destroyed after it and the folder outlives the open
  // databases.
  test::TempDir dir;
  std::shared_ptr<app::AppState> state = app::AppState::create(dir.path(), 8791, 1);
};

TEST_F(QueueAdminScope, ScopeLetsThroughTasksOfVisibleDirectoriesAndThoseNamingNone) {
  struct Case {
    std::string payload_sql;
    bool in_scope;
  };
  // The order matters: the rows are inserted in this order into an empty table, so case i is later
  // found under id i + 1. Eight of the eleven cases are in scope.
  const std::vector<Case> cases = {
      {"NULL", true},
      {"'not json'", true},
      {"'{}'", true},
      {"'{\"directory_id\":\"2\"}'", true},  // not an integer: names no directory
      {"'{\"directory_id\":1}'", true},
      {"'{\"directory_id\":1,\"library_id\":\"primary\"}'", true},
      {"'{\"directory_id\":1,\"library_id\":\"" + primary_uuid() + "\"}'", true},
      {"'{\"directory_id\":1,\"library_id\":7}'", true},  // not a text: the primary library
      {"'{\"directory_id\":2}'", false},
      {"'{\"directory_id\":3}'", false},  // no such directory
      {"'{\"directory_id\":1,\"library_id\":\"not-open\"}'", false},
  };
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    insert(c.payload_sql);
    if (c.in_scope) ++expected;
  }

  // No scope at all stands for the unrestricted viewer, as opposed to a scope that lets everything
  // through.
  ASSERT_FALSE(admin::task_scope(*state, kHost));
  const auto scope = admin::task_scope(*state, kLocalNetwork);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->primary_uuid, primary_uuid());

  // One row at a time, so that a failing case names itself.
  auto connection = db();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // condition(1) and bind(query, 1) must start at the same parameter number. The scope takes
    // numbers 1 and 2, which is why the row id goes to ?3.
    SQLite::Statement query(*connection,
                            "SELECT " + admin::TaskScope::condition(1) + " FROM task_queue WHERE id = ?3");
    scope->bind(query, 1);
    query.bind(3, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(0).getInt64() != 0, cases[i].in_scope) << cases[i].payload_sql;
  }

  // The list's total counts the scope; its page leaves out the row without a payload.
  const auto restricted = admin::list_tasks(*state, {}, kLocalNetwork);
  // The total is 8, but the page holds 7 because the NULL row is left out. For the host both
  // counts below cover all 11 rows.
  EXPECT_EQ(restricted.total, expected);
  EXPECT_EQ(static_cast<std::int64_t>(restricted.tasks.size()), expected - 1);
  EXPECT_EQ(admin::queue_status(*state, kLocalNetwork).by_status.at("pending"), expected);
  EXPECT_EQ(admin::list_tasks(*state, {}, kHost).total, static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(admin::queue_status(*state, kHost).by_status.at("pending"), static_cast<std::int64_t>(cases.size()));
}

TEST_F(QueueAdminScope, CancelTreatsAHiddenTaskAsMissing) {
  const auto hidden = insert("'{\"directory_id\":2}'");
  const auto finished = insert("'{\"directory_id\":1}'", "completed");
  const auto open = insert("'{\"directory_id\":1}'");

  struct Case {
    std::int64_t task_id;
    const Viewer& viewer;
    // Empty means that the cancel must succeed. A hidden task gets the same kind and wording as
    // the unknown id 999, so the answer does not tell that it exists.
    std::optional<DomainError::Kind> refusal;
    std::string message;  // the refusal's, or the previous status
  };
  // The hidden task comes up twice, and the order counts: the refused attempt must leave it
  // pending, or the host's cancel at the end would not return "pending".
  const std::vector<Case> cases = {
      {hidden, kLocalNetwork, DomainError::Kind::NotFound, "Task " + std::to_string(hidden) + " not found"},
      {finished, kLocalNetwork, DomainError::Kind::Invalid,
       "Task " + std::to_string(finished) + " is already completed"},
      {999, kLocalNetwork, DomainError::Kind::NotFound, "Task 999 not found"},
      {open, kLocalNetwork, std::nullopt, "pending"},
      {hidden, kHost, std::nullopt, "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (!c.refusal) {
      EXPECT_EQ(admin::cancel_task(*state, c.task_id, c.viewer), c.message);
      continue;
    }
    try {
      admin::cancel_task(*state, c.task_id, c.viewer);
      // Reached when cancel_task returns normally. It does not throw, so the handler below cannot
      // swallow it.
      ADD_FAILURE() << "no refusal";
    } catch (const DomainError& e) {
      EXPECT_EQ(e.kind(), *c.refusal);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(QueueAdminScope, BulkActionsOfARestrictedViewerChangeOnlyItsTasks) {
  insert("'{\"directory_id\":1}'", "failed");
  insert("'{\"directory_id\":2}'", "failed");
  // The extra key keeps these payloads different from that of the failed task in directory 1. Once
  // retried, that task is therefore no duplicate of them.
  insert("'{\"directory_id\":1,\"x\":1}'");
  insert("'{\"directory_id\":1,\"x\":1}'");
  insert("'{\"directory_id\":2,\"x\":1}'");
  insert("'{\"directory_id\":2,\"x\":1}'");

  // Six rows at first. The retry puts one back to pending, clearing duplicates removes one of the
  // pair in directory 1, and the reset takes the two that are left there. The three rows of
  // directory 2 stay.
  EXPECT_EQ(admin::retry_failed_tasks(*state, kLocalNetwork), 1);
  EXPECT_EQ(admin::clear_duplicate_tasks(*state, kLocalNetwork), 1);
  EXPECT_EQ(admin::delete_pending_tag_tasks_for_directory(*state, 2, kLocalNetwork), 0);
  EXPECT_EQ(admin::reset_queue(*state, kLocalNetwork), 2);
  EXPECT_EQ(rows(), 3);
  // Takes the two pending tasks of directory 2 but not its failed one, which is left for the
  // host's reset to remove.
  EXPECT_EQ(admin::delete_pending_tag_tasks_for_directory(*state, 2, kHost), 2);
  EXPECT_EQ(admin::reset_queue(*state, kHost), 1);
  EXPECT_EQ(rows(), 0);
}

}  // namespace
