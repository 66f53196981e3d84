// The start-up integrity probe of library.db.
//
// Runs once, before anything opens library.db for writing. When SQLite reports
// damage twice in a row, the write-ahead-log sidecars (-wal, then -shm) are
// renamed aside so the pool opens the database from the main file alone.
//
// Guarantees: the main database file is never moved, copied, modified or
// deleted; no file is ever deleted; nothing is thrown to the caller. The only
// effects are renamed sidecars and log lines under the target
// "quillmarsh_lib::db::resilience".
#pragma once

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillmarsh::db::resilience {

enum class QuickCheckOutcome {
  Healthy,       // "PRAGMA quick_check" answered exactly "ok"
  Damaged,       // any other answer, or SQLite refused the file as corrupt / not a database
  Inconclusive,  // the check could not run or its answer was unreadable (busy, I/O, no row, ...)
};

// Pause between the first probe that finds damage and the confirming one.
inline constexpr std::chrono::milliseconds REPROBE_DELAY{250};

// Opens `path` read-only (URI names allowed, no connection mutex, never
// created) with a 5000 ms busy timeout. Throws SQLite::Exception when SQLite
// cannot open it, including for a path holding a NUL byte (SQLITE_CANTOPEN).
SQLite::Database open_read_only(const std::filesystem::path& path);

// Runs "PRAGMA quick_check" on `db` and classifies its first answer row.
// Never throws.
QuickCheckOutcome quick_check(SQLite::Database& db);

// The whole check on the database at `db_path` (normally data_dir/library.db).
// Returns true when at least one sidecar was moved aside. Never throws.
bool check_library_database(const std::filesystem::path& db_path);

namespace detail {

// One probe: nullopt when no connection could be opened.
using Probe = std::function<std::optional<QuickCheckOutcome>()>;

struct CheckHooks {
  Probe probe;
  std::chrono::milliseconds reprobe_delay = REPROBE_DELAY;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// One real probe: a fresh read-only connection that lives for one quick_check.
// An empty file counts as Healthy without being opened.
std::optional<QuickCheckOutcome> probe(const std::filesystem::path& db_path);

// "%Y%m%dT%H%M%SZ" in UTC, e.g. 20261212T210501Z.
std::string quarantine_stamp(std::chrono::system_clock::time_point when);

// check_library_database with its probes, pause and clock supplied by the caller.
bool check_library_database(const std::filesystem::path& db_path, const CheckHooks& hooks);

}  // namespace detail

}  // namespace quillmarsh::db::resilience
