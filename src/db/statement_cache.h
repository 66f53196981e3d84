// StatementCache: the prepared statements of one connection, kept for its
// next requests.
//
// A gallery page runs the same few statements on every directory database
// for every request, and parsing and planning them cost about as much as
// running them. A pooled connection therefore keeps the statements it ran
// most recently (by their SQL text), and a request that runs the same text
// again takes the prepared one back instead of preparing it anew.
//
// A statement is checked out while in use, so a text run twice at once on
// one connection simply prepares a second copy. The cache is used by one
// thread at a time, like its connection; it must go before its connection
// closes.
#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmarsh::db {

class StatementCache;

// A statement checked out of a cache (or prepared for one use when there is
// none). Going out of scope resets it, clears its bindings and gives it back.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  sqlite3_stmt* raw() const { return statement_.get(); }

  // Throws SQLite::Exception.
  void bind(int position, std::int64_t value);
  void bind(int position, std::string_view text);
  void bind(int position, double value);
  void bind_null(int position);
  // Moves to the next row; false after the last. Throws SQLite::Exception.
  bool step();
  // Runs a statement that returns no rows to its end. Throws SQLite::Exception.
  void run();
  // Back to before the first row, keeping the bindings, to run it again.
  void reset() { sqlite3_reset(statement_.get()); }
  // Like SQLite::Statement::getColumn, so that the same column readers
  // serve both.
  SQLite::Column getColumn(int index) const { return SQLite::Column(statement_, index); }

 private:
  friend class StatementCache;
  CachedStatement(StatementCache* cache, sqlite3* db, std::string sql, SQLite::Statement::TStatementPtr statement)
      : cache_(cache), db_(db), sql_(std::move(sql)), statement_(std::move(statement)) {}

  StatementCache* cache_;
  sqlite3* db_;
  std::string sql_;
  SQLite::Statement::TStatementPtr statement_;
};

class StatementCache {
 public:
  // At most `capacity` idle statements are kept; the least recently used
  // is finalized first.
  explicit StatementCache(std::size_t capacity = 48) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql` on `db`, prepared now unless an idle one is
  // kept. Throws SQLite::Exception.
  CachedStatement take(sqlite3* db, std::string_view sql);
  // A statement prepared for one use, finalized when it goes out of scope.
  static CachedStatement prepare_once(sqlite3* db, std::string_view sql);

  std::size_t idle() const { return idle_.size(); }
  // Finalizes every idle statement.
  void clear() { idle_.clear(); }

 private:
  friend class CachedStatement;
  void give_back(std::string sql, SQLite::Statement::TStatementPtr statement);

  std::size_t capacity_;
  // Most recently used at the front. A handful of texts per connection: a
  // list searched from the front beats hashing long SQL.
  std::list<std::pair<std::string, SQLite::Statement::TStatementPtr>> idle_;
};

}  // namespace quillmarsh::db
