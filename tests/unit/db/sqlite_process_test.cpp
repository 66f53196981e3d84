#include "db/sqlite_process.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace quillmarsh;

// The test binary's main set SQLite up as the program does: an allocation
// leaves no trace in the statistics, which is what spares it the lock.
TEST(SqliteProcess, MemoryStatisticsAreOffForEveryConnection) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT printf('%0500d', i) FROM n");
  ASSERT_EQ(db.execAndGet("SELECT count(*) FROM t").getInt(), 2000);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// Too late (SQLite already running) is reported, not passed over.
TEST(SqliteProcess, ALateCallSaysItCouldNotApply) {
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  testing::internal::CaptureStderr();
  const bool applied = db::configure_sqlite_process();
  const auto said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(applied);
  EXPECT_NE(said.find("memory statistics stay on"), std::string::npos) << said;
}
