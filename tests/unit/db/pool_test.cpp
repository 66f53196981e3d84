/*
 * Exercises the connection pool through real SQLite files in temporary directories, judging it by
 * its counters, by connection identity and by the files it leaves on disk. A connection goes back
 * to its pool when its handle is destroyed, so the inner braces in these tests are the moment of
 * return, and the checks after them depend on it. Timing tests set short limits through quick()
 * and sleep past them before calling maintain(), which does its work inside the call.
 */
#include "db/pool.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// The 300 ms wait limit keeps tests that expect a time-out quick, yet leaves a waiter enough time
// to receive a connection that is returned after 50 ms.
db::PoolConfig quick(std::size_t max, std::size_t min_idle) {
  db::PoolConfig config;
  config.max_size = max;
  config.min_idle = min_idle;
  config.wait_limit = 300ms;
  return config;
}

}  // namespace

TEST(DbPool, EveryConnectionRunsTheConnectionPragmas) {
  test::TempDir dir;
  auto pool = db::DbPool::open(dir / "a.db", db::library_pool_config());
  auto connection = pool.get();
  struct Expected {
    const char* pragma;
    std::string value;
  };
  for (const auto& [pragma, value] : std::initializer_list<Expected>{{"journal_mode", "wal"},
                                                                      {"busy_timeout", "60000"},
                                                                      {"cache_size", "-64000"},
                                                                      {"synchronous", "1"},
                                                                      {"mmap_size", "0"},
                                                                      {"foreign_keys", "1"}}) {
    SCOPED_TRACE(pragma);
    EXPECT_EQ(connection->execAndGet(std::string("PRAGMA ") + pragma).getString(), value);
  }
}

TEST(DbPool, BuildOpensTheIdleMinimumAndReusesConnections) {
  test::TempDir dir;
  auto library = db::DbPool::open(dir / "lib.db", db::library_pool_config());
  EXPECT_EQ(library.open_connections(), 1u);
  EXPECT_EQ(library.idle_connections(), 1u);

  auto directory = db::DbPool::open(dir / "7.db", db::directory_pool_config());
  // The directory configuration has no idle minimum, so opening its pool connects to nothing until
  // the first get().
  EXPECT_EQ(directory.open_connections(), 0u);

  SQLite::Database* first = nullptr;
  {
    auto connection = library.get();
    // The address identifies the connection object. It is compared later without being
    // dereferenced, so the check holds even if the pool had closed the connection.
    first = &*connection;
  }
  auto again = library.get();
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(library.open_connections(), 1u);
}

TEST(DbPool, WaitsForAReturnedConnectionAtTheMaximum) {
  test::TempDir dir;
  auto pool = db::DbPool::open(dir / "x.db", quick(2, 0));
  auto a = pool.get();
  auto b = pool.get();
  // Both permitted connections are held here, so the third request waits out the 300 ms and
  // throws.
  EXPECT_THROW(pool.get(), db::PoolTimeout);

  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool.get();
    return &*c;
  });
  // Gives the other thread time to block inside get(). The 50 ms must stay well below the 300 ms
  // limit, or the waiter would time out before the return.
  std::this_thread::sleep_for(50ms);
  // The address has to be read before the handle is moved from in the next statement.
  SQLite::Database* returned = &*a;
  { auto drop = std::move(a); }
  EXPECT_EQ(waiter.get(), returned);
  EXPECT_EQ(pool.open_connections(), 2u);
}

TEST(DbPool, UnopenableFileTimesOutWithTheLastConnectionError) {
  test::TempDir dir;
  test::LogCapture logs;
  auto missing_parent = dir / "no-such-dir" / "x.db";
  try {
    // With an idle minimum of 1, open() itself has to connect, so the time-out is thrown here and
    // not by a later get().
    db::DbPool::open(missing_parent, quick(1, 1));
    FAIL() << "expected a time-out";
  } catch (const db::PoolTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "timed out waiting for connection: unable to open database file");
  }
  auto errors = logs.matching("[DbPool] Connection to");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].level, spdlog::level::err);
  // SQLite can create a database file but no parent directory; this checks that the pool does not
  // create one either.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

TEST(DbPool, ExistingOnlyNeverCreatesTheFile) {
  test::TempDir dir;
  // No idle minimum means open() succeeds without a file, and the failure shows up in get().
  auto pool = db::DbPool::open(dir / "absent.db", quick(1, 0), db::OpenMode::ExistingOnly);
  EXPECT_THROW(pool.get(), db::PoolTimeout);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

// Databases may hold password hashes: owner-only whatever the umask, the
// sidecars included, and narrowed when an earlier run left them wider.
TEST(DbPool, DatabaseFilesAndSidecarsAreTheOwnersAlone) {
  test::TempDir dir;
  // The mask drops the file-type bits, so the result can be compared directly with 0600.
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  // With a umask of 0 nothing narrows new files from outside, so 0600 must come from the pool's
  // own work. The umask belongs to the whole process, hence the restore below.
  const mode_t saved_umask = ::umask(0);
  {
    auto pool = db::DbPool::open(dir / "new.db", quick(1, 1));
    // The write brings the -wal and -shm files into being. They stay while the pool keeps the
    // connection open, so their modes are read inside this scope.
    pool.get()->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    for (const char* name : {"new.db", "new.db-wal", "new.db-shm"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  ::umask(saved_umask);

  for (const char* name : {"old.db", "old.db-wal", "old.db-shm", "old.db-journal"}) test::write_file(dir / name, "");
  for (const char* name : {"old.db", "old.db-wal", "old.db-shm", "old.db-journal"})
    ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
  // No connection is requested, so open() alone has to narrow the modes of the existing files.
  db::DbPool::open(dir / "old.db", quick(1, 0), db::OpenMode::ExistingOnly);
  for (const char* name : {"old.db", "old.db-wal", "old.db-shm", "old.db-journal"})
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

TEST(DbPool, MaintenanceClosesIdleAndExpiredConnectionsAndRefillsTheMinimum) {
  test::TempDir dir;
  auto config = quick(3, 1);
  config.idle_timeout = 50ms;
  auto pool = db::DbPool::open(dir / "m.db", config);
  {
    auto a = pool.get();
    auto b = pool.get();
    // Holding three at once forces three separate connections; taken one after another, the same
    // one would be reused.
    auto c = pool.get();
  }
  EXPECT_EQ(pool.idle_connections(), 3u);
  std::this_thread::sleep_for(80ms);
  pool.maintain();
  // All three idled too long; one new connection restores the minimum.
  EXPECT_EQ(pool.open_connections(), 1u);
  EXPECT_EQ(pool.idle_connections(), 1u);

  auto short_lived = quick(2, 0);
  short_lived.max_lifetime = 30ms;
  auto expiring = db::DbPool::open(dir / "e.db", short_lived);
  {
    auto connection = expiring.get();
    // Held for 50 ms against a lifetime of 30 ms, so the connection has expired by the time it is
    // returned.
    std::this_thread::sleep_for(50ms);
  }
  // Returned past its lifetime: closed rather than kept.
  EXPECT_EQ(expiring.open_connections(), 0u);
  auto fresh = expiring.get();
  EXPECT_EQ(expiring.open_connections(), 1u);
}

// Bytes of page cache a connection holds.
static int cache_used(sqlite3* handle) {
  int current = 0, highest = 0;
  // The final 0 asks SQLite not to reset its high-water mark, so reading the counter changes
  // nothing.
  sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

TEST(DbPool, MaintenanceEmptiesThePageCachesOfRestingConnectionsAndKeepsThemOpen) {
  test::TempDir dir;
  auto config = quick(2, 0);
  // A rest time of zero makes a connection count as resting as soon as it is returned.
  config.rest_after = 0ms;
  auto pool = db::DbPool::open(dir / "r.db", config);
  sqlite3* handle = nullptr;
  {
    auto connection = pool.get();
    connection->exec("CREATE TABLE t (x BLOB)");
    connection->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT randomblob(1000) FROM n");
    // Reading every row fills the page cache with about 2 MB (2000 blobs of 1000 bytes). The
    // statement is declared after the connection, so it is finalised before the connection goes
    // back.
    SQLite::Statement sum(*connection, "SELECT SUM(LENGTH(x)) FROM t");
    ASSERT_TRUE(sum.executeStep());
    // The raw handle is used after the return, which works only while the pool keeps this
    // connection open.
    handle = connection->getHandle();
    ASSERT_GT(cache_used(handle), 1'000'000);
  }
  pool.maintain();
  EXPECT_LT(cache_used(handle), 200'000);
  EXPECT_EQ(pool.open_connections(), 1u);
  EXPECT_EQ(pool.idle_connections(), 1u);

  // The same connection serves the next request, its data intact.
  auto again = pool.get();
  EXPECT_EQ(again->getHandle(), handle);
  SQLite::Statement count(*again, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 2000);
}

TEST(DbPool, BusyConnectionsKeepTheirCachesUntilTheyRest) {
  test::TempDir dir;
  auto config = quick(2, 0);
  config.rest_after = std::chrono::hours(1);
  auto pool = db::DbPool::open(dir / "w.db", config);
  sqlite3* handle = nullptr;
  {
    auto connection = pool.get();
    connection->exec("CREATE TABLE t (x BLOB)");
    connection->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO t SELECT randomblob(1000) FROM n");
    handle = connection->getHandle();
  }
  const int before = cache_used(handle);
  // 500 blobs of 1000 bytes are about 500 KB, so a cache above 400,000 bytes shows there is
  // something to lose.
  ASSERT_GT(before, 400'000);
  pool.maintain();
  EXPECT_EQ(cache_used(handle), before);
}

TEST(DbPool, ConnectionsOutliveTheLastPoolHandle) {
  test::TempDir dir;
  // The optional lets the connection live past the scope that destroys the pool handle.
  std::optional<db::DbPool::Connection> kept;
  {
    auto pool = db::DbPool::open(dir / "k.db", quick(1, 0));
    kept.emplace(pool.get());
  }
  (*kept)->exec("CREATE TABLE t (x INTEGER)");
  kept.reset();
}
