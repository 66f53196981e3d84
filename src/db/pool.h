// DbPool: a shared pool of SQLite connections to one database file.
//
// Every connection is opened read-write (and, unless the pool is told to open
// existing files only, with create), allows URI names, has no per-connection
// SQLite mutex (the pool hands a connection to one user at a time) and runs
// the connection PRAGMA batch once, before it is first handed out.
//
// The database file and its sidecars (-wal, -shm, -journal) are owner-only:
// a file the pool creates is made with mode 0600 before SQLite first opens
// it, and one that exists with a wider mode is narrowed when the pool opens.
//
// Copies of a DbPool are handles to the same pool; the connections close when
// the last handle and the last checked-out connection are gone. All pools of
// the process share one maintenance thread that closes expired and idle
// connections and refills each pool to its idle minimum every 30 s.
#pragma once

#include "db/statement_cache.h"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::db {

struct PoolConfig {
  std::size_t max_size = 10;
  std::size_t min_idle = 1;
  std::chrono::milliseconds wait_limit = std::chrono::seconds(30);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // A connection unused this long is resting: maintenance empties its page
  // cache (up to 64 MB, mostly pages the database's other connections hold
  // too) and gives the memory back to the system, while the connection stays
  // open for the next burst of work, which reads its pages again from the
  // system's file cache.
  std::chrono::milliseconds rest_after = std::chrono::seconds(20);
};

// The pool of a library's library.db: 10 connections, one kept idle.
PoolConfig library_pool_config();
// The pool of one directory database: 5 connections, none kept idle.
PoolConfig directory_pool_config();

enum class OpenMode {
  OpenOrCreate,  // SQLite creates a missing file
  ExistingOnly,  // a missing file is a connection error, never created
};

// Thrown when no connection could be had within the wait limit. The text is
// "timed out waiting for connection", then ": " and the last connection
// error when there was one.
class PoolTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The batch every new connection runs before it is handed out.
extern const char* const CONNECTION_PRAGMAS;

namespace detail {
struct PoolShared;
struct PooledSlot;
}  // namespace detail

class DbPool {
 public:
  // A checked-out connection; going out of scope returns it to its pool.
  class Connection {
   public:
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    SQLite::Database& operator*() const;
    SQLite::Database* operator->() const;
    // `sql` prepared on this connection, kept for its later users when the
    // statement is done. Throws SQLite::Exception.
    CachedStatement statement(std::string_view sql) const;
    // The cache behind statement(); it stays with the connection's slot, at
    // one address, however the Connection is moved.
    StatementCache& statements() const;

   private:
    friend class DbPool;
    Connection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<detail::PooledSlot> slot);
    std::shared_ptr<detail::PoolShared> pool_;
    std::unique_ptr<detail::PooledSlot> slot_;
  };

  // Builds the pool and opens its idle minimum of connections, waiting for
  // them at most the wait limit (PoolTimeout otherwise).
  static DbPool open(const std::filesystem::path& file, const PoolConfig& config,
                     OpenMode mode = OpenMode::OpenOrCreate);

  // Checks a connection out: an idle one, a new one while below the maximum,
  // or the next one returned, waiting at most the wait limit.
  Connection get() const;

  const std::filesystem::path& file() const;
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

  // Runs one maintenance pass on this pool now (the shared thread does the same
  // every 30 s).
  void maintain() const;

  // For a database about to be removed: refuses new check-outs (PoolTimeout
  // "connection pool is closed") and waits until every checked-out
  // connection has come back, at most until `deadline`. Then closes all its
  // connections and answers true; the pool stays closed. When the deadline
  // passes first, check-outs are allowed again and the answer is false.
  bool close_when_idle(std::chrono::steady_clock::time_point deadline) const;

  bool same_pool(const DbPool& other) const { return shared_ == other.shared_; }

 private:
  explicit DbPool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace quillmarsh::db
