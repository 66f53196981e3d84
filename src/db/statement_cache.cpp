/*
 * Lends out prepared statements and takes them back when the borrower is done. take() hands over
 * an idle statement with the same text or prepares a new one; the CachedStatement holds it while
 * it is bound and stepped, and its destructor returns it through give_back(). A borrowed statement
 * keeps a plain pointer to its cache, so it must be gone before the cache is.
 */
#include "db/statement_cache.h"

#include <SQLiteCpp/Exception.h>

namespace quillmarsh::db {

namespace {

SQLite::Statement::TStatementPtr prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed because a string_view need not end in a NUL; the persistent flag tells
  // SQLite the statement may be kept for long.
  const int result = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &statement, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw SQLite::Exception(db, result);
  }
  return SQLite::Statement::TStatementPtr(statement, sqlite3_finalize);
}

}  // namespace

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(other.cache_), db_(other.db_), sql_(std::move(other.sql_)), statement_(std::move(other.statement_)) {
  other.cache_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (!statement_) return;
  // Without the reset, a SELECT left halfway would keep its read transaction open while the
  // statement lies idle.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
  if (cache_) cache_->give_back(std::move(sql_), std::move(statement_));
}

void CachedStatement::bind(int position, std::int64_t value) {
  if (const int result = sqlite3_bind_int64(statement_.get(), position, value); result != SQLITE_OK)
    throw SQLite::Exception(db_, result);
}

void CachedStatement::bind(int position, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before the
  // statement runs.
  const int result =
      sqlite3_bind_text(statement_.get(), position, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (result != SQLITE_OK) throw SQLite::Exception(db_, result);
}

void CachedStatement::bind(int position, double value) {
  if (const int result = sqlite3_bind_double(statement_.get(), position, value); result != SQLITE_OK)
    throw SQLite::Exception(db_, result);
}

void CachedStatement::bind_null(int position) {
  if (const int result = sqlite3_bind_null(statement_.get(), position); result != SQLITE_OK)
    throw SQLite::Exception(db_, result);
}

void CachedStatement::run() {
  while (step()) {
  }
}

bool CachedStatement::step() {
  const int result = sqlite3_step(statement_.get());
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw SQLite::Exception(db_, result);
}

CachedStatement StatementCache::take(sqlite3* db, std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first != sql) continue;
    // Text and statement are moved out before the emptied entry is erased, so a second take() of
    // this text finds nothing idle and prepares its own copy.
    CachedStatement statement(this, db, std::move(it->first), std::move(it->second));
    idle_.erase(it);
    return statement;
  }
  return CachedStatement(this, db, std::string(sql), prepare(db, sql));
}

CachedStatement StatementCache::prepare_once(sqlite3* db, std::string_view sql) {
  return CachedStatement(nullptr, db, {}, prepare(db, sql));
}

void StatementCache::give_back(std::string sql, SQLite::Statement::TStatementPtr statement) {
  for (const auto& entry : idle_)
    if (entry.first == sql) return;  // a copy taken while this one was out: one is enough
  // With a capacity of 48, a 49th entry at the front pushes out the one at the back, whose deleter
  // finalizes it.
  idle_.emplace_front(std::move(sql), std::move(statement));
  while (idle_.size() > capacity_) idle_.pop_back();
}

}  // namespace quillmarsh::db
