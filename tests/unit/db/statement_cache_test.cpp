/*
 * Exercises a cache of prepared SQLite statements, first on in-memory databases and finally
 * through a connection pool on a file. A statement is taken by its SQL text, bound and stepped,
 * and goes back to the cache when its handle leaves scope, so the inner braces in these tests
 * decide when a statement is idle. Comparing raw sqlite3_stmt pointers shows whether a text was
 * served from the cache or prepared again. In the in-memory tests the cache is declared after the
 * database and so destroyed first, since SQLite will not fully close a connection that still has
 * unfinalized statements.
 */
#include "db/pool.h"
#include "db/statement_cache.h"

#include "support/temp_dir.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

using namespace quillmarsh;

namespace {

// Whether any statement of `db` still has a read in progress.
bool any_statement_busy(sqlite3* db) {
  // Walks the connection's own list, so a statement lying idle in the cache is inspected too. Busy
  // means stepped but neither run to its end nor reset.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) return true;
  return false;
}

// Takes the handle by value, so the read is over once the calling statement ends; the integer is
// copied out before that.
std::int64_t first_value(db::CachedStatement statement) {
  EXPECT_TRUE(statement.step());
  return sqlite3_column_int64(statement.raw(), 0);
}

}  // namespace

TEST(StatementCache, GivesTheSameStatementBackResetWithItsBindingsCleared) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  database.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  db::StatementCache cache;
  const std::string sql = "SELECT v FROM t WHERE ?1 IS NULL OR v >= ?1 ORDER BY v";
  sqlite3_stmt* first = nullptr;
  {
    auto statement = cache.take(database.getHandle(), sql);
    first = statement.raw();
    statement.bind(1, std::int64_t{2});
    ASSERT_TRUE(statement.step());  // left in the middle of its rows
    EXPECT_EQ(statement.getColumn(0).getInt64(), 2);
  }
  EXPECT_EQ(cache.idle(), 1u);
  EXPECT_FALSE(any_statement_busy(database.getHandle()));
  auto again = cache.take(database.getHandle(), sql);
  EXPECT_EQ(again.raw(), first);
  EXPECT_EQ(cache.idle(), 0u);
  // The binding is gone: ?1 is NULL, so every row comes, from the first.
  int rows = 0;
  while (again.step()) ++rows;
  // Had 2 stayed bound, only 2 and 3 would match; without the reset, only the row 3 would be left.
  EXPECT_EQ(rows, 3);
}

TEST(StatementCache, AnInsertRunsAgainAfterAResetWithEveryKindOfValue) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  database.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT)");
  db::StatementCache cache;
  {
    auto insert = cache.take(database.getHandle(), "INSERT INTO t VALUES (?1, ?2, ?3)");
    insert.bind(1, std::int64_t{7});
    insert.bind(2, 2.5);
    insert.bind(3, std::string_view("seven"));
    insert.run();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bind_null(1);
    insert.bind(2, -0.25);
    insert.bind_null(3);
    insert.run();
    // A reset keeps the bindings: the same row once more.
    insert.reset();
    insert.run();
  }
  // quote() renders NULL as the word NULL, which keeps it distinct from an empty string.
  auto rows = cache.take(database.getHandle(), "SELECT quote(i), quote(r), quote(s) FROM t ORDER BY rowid");
  std::vector<std::string> seen;
  while (rows.step())
    seen.push_back(rows.getColumn(0).getString() + " " + rows.getColumn(1).getString() + " " +
                   rows.getColumn(2).getString());
  EXPECT_EQ(seen, (std::vector<std::string>{"7 2.5 'seven'", "NULL -0.25 NULL", "NULL -0.25 NULL"}));
  // A failing step throws with the database's text.
  auto fails = cache.take(database.getHandle(), "INSERT INTO t VALUES (abs(-9223372036854775807 - 1), 0, 0)");
  // The text prepares without error; it fails only when run, because the absolute value of the
  // smallest 64-bit integer overflows.
  EXPECT_THROW(fails.run(), SQLite::Exception);
}

TEST(StatementCache, ATextInUseTwiceGetsTwoStatementsAndKeepsOne) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  db::StatementCache cache;
  {
    auto outer = cache.take(database.getHandle(), "SELECT 1");
    auto inner = cache.take(database.getHandle(), "SELECT 1");
    EXPECT_NE(outer.raw(), inner.raw());
    EXPECT_TRUE(outer.step());
    EXPECT_TRUE(inner.step());
  }
  // Both handles came back in mid-read, yet one text occupies one place.
  EXPECT_EQ(cache.idle(), 1u);
}

TEST(StatementCache, KeepsTheMostRecentlyUsedUpToItsCapacity) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  db::StatementCache cache(2);
  sqlite3_stmt* kept = nullptr;
  {
    auto statement = cache.take(database.getHandle(), "SELECT 1");
    kept = statement.raw();
  }
  { auto statement = cache.take(database.getHandle(), "SELECT 2"); }
  { auto statement = cache.take(database.getHandle(), "SELECT 1"); }  // now the most recent
  { auto statement = cache.take(database.getHandle(), "SELECT 3"); }  // drops SELECT 2
  EXPECT_EQ(cache.idle(), 2u);
  // Eviction by age of first use would have dropped this one instead of SELECT 2.
  EXPECT_EQ(cache.take(database.getHandle(), "SELECT 1").raw(), kept);
  EXPECT_EQ(first_value(cache.take(database.getHandle(), "SELECT 2")), 2);
}

TEST(StatementCache, APreparationErrorThrowsAndKeepsNothing) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  db::StatementCache cache;
  EXPECT_THROW(cache.take(database.getHandle(), "SELECT FROM nowhere"), SQLite::Exception);
  EXPECT_EQ(cache.idle(), 0u);
}

// A pooled connection's kept statement sees what other connections wrote
// since, and the schema they changed.
TEST(StatementCache, APooledConnectionsKeptStatementSeesLaterWritesAndSchemaChanges) {
  test::TempDir dir;
  db::PoolConfig config;
  // Reader and writer are held at the same time below, which takes two connections.
  config.max_size = 2;
  config.min_idle = 0;
  auto pool = db::DbPool::open(dir / "a.db", config);
  {
    auto writer = pool.get();
    writer->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);");
  }
  const std::string sql = "SELECT count(*) FROM t";
  {
    auto reader = pool.get();
    // The handle must be gone before the writer starts: an unfinished read would hold its lock or
    // its old snapshot.
    EXPECT_EQ(first_value(reader.statement(sql)), 1);
    auto writer = pool.get();  // another connection: the reader is still out
    writer->exec("INSERT INTO t VALUES (2); ALTER TABLE t ADD COLUMN w TEXT;");
    sqlite3_stmt* kept = nullptr;
    {
      auto statement = reader.statement(sql);
      kept = statement.raw();
      ASSERT_TRUE(statement.step());
      EXPECT_EQ(sqlite3_column_int64(statement.raw(), 0), 2);
    }
    EXPECT_EQ(reader.statement(sql).raw(), kept);
    // The old rows have NULL in the new column, so count(w) is 0 where count(*) is 2.
    EXPECT_EQ(first_value(reader.statement("SELECT count(w) FROM t")), 0);
  }
}
