#include "services/migration/cleanup.h"

#include "db/directory_db.h"
#include "server/app_error.h"
#include "services/context.h"
#include "services/migration/copy_run.h"
#include "util/log.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmarsh::services::migration {

namespace {

struct RowCounts {
  std::int64_t images = 0;
  std::int64_t files = 0;
  std::int64_t tags = 0;
};

// A count that cannot be read is 0: the report is a hint, not a proof.
std::int64_t count_or_zero(SQLite::Database& db, const char* sql) {
  try {
    SQLite::Statement query(db, sql);
    if (!query.executeStep()) return 0;
    return query.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

RowCounts count_rows(SQLite::Database& db) {
  return {count_or_zero(db, "SELECT COUNT(*) FROM images"), count_or_zero(db, "SELECT COUNT(*) FROM image_files"),
          count_or_zero(db, "SELECT COUNT(*) FROM image_tags")};
}

nlohmann::json counts_json(const RowCounts& counts) {
  return {{"files", counts.files}, {"images", counts.images}, {"tags", counts.tags}};
}

db::DbPool::Connection main_connection(ServiceContext& context) {
  try {
    return context.libraries.primary()->pool().get();
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
}

// One ledger row of a directory.
struct LedgerRow {
  std::string kind;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> tag_id;
};

std::optional<std::int64_t> optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

// Whether image `image_id`, which the copy of `directory_id` inserted,
// holds a file row of another directory that no ledger row accounts for:
// one whose source database was deleted, so that the row is the library's
// own.
bool holds_records_of_its_own(db::DbPool::Connection& connection, std::int64_t directory_id, std::int64_t image_id) {
  auto query = connection.statement(
      "SELECT EXISTS (SELECT 1 FROM image_files AS f WHERE f.image_id = ?1 AND f.watch_directory_id IS NOT ?2"
      " AND NOT EXISTS (SELECT 1 FROM migration_ledger AS l WHERE l.directory_id = f.watch_directory_id"
      " AND l.image_id = f.image_id AND l.kind = 'file' AND l.file_id = f.id))");
  query.bind(1, image_id);
  query.bind(2, directory_id);
  return query.step() && query.getColumn(0).getInt64() != 0;
}

// Undoes what the copy of `directory_id` added to image `image_id`, in one
// transaction with the removal of those ledger rows; answers whether an
// images row went.
bool undo_image(db::DbPool::Connection& connection, std::int64_t directory_id, std::int64_t image_id) {
  SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
  std::vector<LedgerRow> rows;
  {
    auto query = connection.statement(
        "SELECT kind, file_id, tag_id FROM migration_ledger WHERE directory_id = ?1 AND image_id = ?2");
    query.bind(1, directory_id);
    query.bind(2, image_id);
    while (query.step())
      rows.push_back({query.getColumn(0).getString(), optional_int(query.getColumn(1)),
                      optional_int(query.getColumn(2))});
  }
  bool inserted = false;
  for (const auto& row : rows) inserted = inserted || row.kind == "image";

  bool removed = false;
  if (inserted && holds_records_of_its_own(connection, directory_id, image_id)) {
    // Another directory's copy attached a file row to this image and that
    // directory's database has been deleted since: the row is the
    // library's only record of it now. The image stays with it (and with
    // its tags, which cannot be told apart); only this directory's file
    // rows go.
    auto statement = connection.statement("DELETE FROM image_files WHERE image_id = ?1 AND watch_directory_id = ?2");
    statement.bind(1, image_id);
    statement.bind(2, directory_id);
    statement.run();
  } else if (inserted) {
    // The copy made this image: it goes with everything it holds.
    for (const char* sql :
         {"DELETE FROM image_tags WHERE image_id = ?1", "DELETE FROM image_files WHERE image_id = ?1"}) {
      auto statement = connection.statement(sql);
      statement.bind(1, image_id);
      statement.run();
    }
    auto statement = connection.statement("DELETE FROM images WHERE id = ?1");
    statement.bind(1, image_id);
    statement.run();
    removed = sqlite3_changes(connection->getHandle()) > 0;
  } else {
    // The image was library.db's before: only what the copy attached goes.
    for (const auto& row : rows) {
      if (row.kind == "file" && row.file_id) {
        auto statement = connection.statement("DELETE FROM image_files WHERE id = ?1 AND image_id = ?2");
        statement.bind(1, *row.file_id);
        statement.bind(2, image_id);
        statement.run();
      } else if (row.kind == "tag" && row.tag_id) {
        auto statement = connection.statement("DELETE FROM image_tags WHERE image_id = ?1 AND tag_id = ?2");
        statement.bind(1, image_id);
        statement.bind(2, *row.tag_id);
        statement.run();
      }
    }
  }
  auto forget = connection.statement("DELETE FROM migration_ledger WHERE directory_id = ?1 AND image_id = ?2");
  forget.bind(1, directory_id);
  forget.bind(2, image_id);
  forget.run();
  transaction.commit();
  return removed;
}

// Each image of an undo commits alone, and the default of folding the log
// into library.db every 1000 pages would then sync the file every hundred
// images or so; the undo folds it in larger steps and puts the connection's
// setting back afterwards.
class SparseCheckpoints {
 public:
  explicit SparseCheckpoints(SQLite::Database& db) : db_(db) {
    SQLite::Statement current(db_, "PRAGMA wal_autocheckpoint");
    if (current.executeStep()) previous_ = current.getColumn(0).getInt();
    db_.exec("PRAGMA wal_autocheckpoint = 10000");
  }
  ~SparseCheckpoints() {
    try {
      db_.exec("PRAGMA wal_autocheckpoint = " + std::to_string(previous_));
    } catch (const std::exception&) {
      // The pragma only reads a number; nothing to report here.
    }
  }
  SparseCheckpoints(const SparseCheckpoints&) = delete;
  SparseCheckpoints& operator=(const SparseCheckpoints&) = delete;

 private:
  SQLite::Database& db_;
  int previous_ = 1000;
};

// ---- deleting the source databases ----------------------------------------

constexpr const char* SOURCE_SCHEMA = "migration_source";

// The source database attached to a library.db connection for the gate's
// set queries, detached again on every way out.
class AttachedSource {
 public:
  AttachedSource(db::DbPool::Connection& connection, const std::filesystem::path& file) : connection_(connection) {
    SQLite::Statement attach(*connection_, fmt::format("ATTACH DATABASE ?1 AS {}", SOURCE_SCHEMA));
    attach.bind(1, file.string());
    attach.exec();
  }
  ~AttachedSource() {
    try {
      connection_->exec(fmt::format("DETACH DATABASE {}", SOURCE_SCHEMA));
    } catch (const std::exception&) {
      // Only a statement still open on it keeps it attached; none is.
    }
  }
  AttachedSource(const AttachedSource&) = delete;
  AttachedSource& operator=(const AttachedSource&) = delete;

 private:
  db::DbPool::Connection& connection_;
};

std::int64_t single_count(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

// The records of the source that library.db lacks: image hashes, file paths
// (of the source's images), and tags (of tags library.db has) that the
// library.db image with the same hash does not carry. Every probe is an
// index look-up in library.db.
std::int64_t records_missing_from_main(SQLite::Database& db) {
  const std::string s = SOURCE_SCHEMA;
  const std::int64_t hashes = single_count(
      db, "SELECT COUNT(*) FROM " + s +
              ".images AS s WHERE NOT EXISTS (SELECT 1 FROM main.images AS m WHERE m.file_hash = s.file_hash)");
  const std::int64_t paths = single_count(
      db, "SELECT COUNT(*) FROM " + s + ".image_files AS f WHERE EXISTS (SELECT 1 FROM " + s +
              ".images AS s WHERE s.id = f.image_id) AND NOT EXISTS "
              "(SELECT 1 FROM main.image_files AS m WHERE m.original_path = f.original_path)");
  const std::int64_t tags = single_count(
      db, "SELECT COUNT(*) FROM " + s + ".image_tags AS t JOIN " + s +
              ".images AS s ON s.id = t.image_id"
              " WHERE EXISTS (SELECT 1 FROM main.tags AS g WHERE g.id = t.tag_id) AND NOT EXISTS "
              "(SELECT 1 FROM main.images AS m JOIN main.image_tags AS mt ON mt.image_id = m.id"
              " WHERE m.file_hash = s.file_hash AND mt.tag_id = t.tag_id)");
  return hashes + paths + tags;
}

// Collection members and watch-history entries of the primary library that
// address images of the directory by its own ids.
std::int64_t references_into(SQLite::Database& db, std::int64_t directory_id, const std::string& library_uuid) {
  SQLite::Statement query(
      db,
      "SELECT (SELECT COUNT(*) FROM collection_items WHERE directory_id = ?1 AND (library_id = ?2 OR library_id IS "
      "NULL)) + (SELECT COUNT(*) FROM watch_history WHERE directory_id = ?1 AND (library_id = ?2 OR library_id IS "
      "NULL))");
  query.bind(1, directory_id);
  query.bind(2, library_uuid);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

// Folds the write-ahead log into the database and leaves WAL mode, so that
// the database is one file and removing it can never leave a -wal beside a
// missing .db. Answers the reason it could not, or nothing.
std::optional<std::string> fold_write_ahead_log(const std::filesystem::path& file) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    {
      SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0)
        return std::string("the write-ahead log could not be checkpointed");
    }
    SQLite::Statement mode(db, "PRAGMA journal_mode = DELETE");
    if (!mode.executeStep() || mode.getColumn(0).getString() != "delete")
      return std::string("the database could not leave write-ahead logging");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Whether `path` names something (a dangling link too).
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

class RemovalScope {
 public:
  RemovalScope(db::directory_db::DirectoryDbManager& manager, std::int64_t id)
      : manager_(manager), id_(id), pool_(manager.begin_removal(id)) {}
  ~RemovalScope() { manager_.end_removal(id_); }
  RemovalScope(const RemovalScope&) = delete;
  RemovalScope& operator=(const RemovalScope&) = delete;
  const std::optional<db::DbPool>& pool() const { return pool_; }

 private:
  db::directory_db::DirectoryDbManager& manager_;
  std::int64_t id_;
  std::optional<db::DbPool> pool_;
};

// Removes one source database when nothing of it would be lost; answers the
// failure's reason, or nothing when it is gone.
std::optional<std::string> delete_one_source(ServiceContext& context, MigrationJob& job, std::int64_t directory_id) {
  const auto& library = *context.libraries.primary();
  auto& manager = library.directory_dbs();
  const auto file = manager.database_path(directory_id);

  // Opening it brings its schema up to date, so the gate reads the columns
  // it expects; a folder named like a database fails here.
  try {
    (void)manager.get_pool(directory_id);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  RemovalScope removal(manager, directory_id);
  if (removal.pool()) {
    const auto deadline = std::chrono::steady_clock::now() + job.options().pool_return_wait;
    if (!removal.pool()->close_when_idle(deadline)) return std::string("the database is in use");
  }

  // Nobody can write to it now: the gate's answer holds until the removal.
  try {
    auto connection = main_connection(context);
    AttachedSource attached(connection, file);
    if (const auto missing = records_missing_from_main(*connection); missing > 0)
      return fmt::format("{} records are not in the main database", missing);
    if (const auto references = references_into(*connection, directory_id, library.uuid()); references > 0)
      return fmt::format("{} collection members and watch-history entries point into it", references);
  } catch (const server::AppError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }

  if (auto reason = fold_write_ahead_log(file)) return reason;

  const std::filesystem::path files[] = {file, file.string() + "-wal", file.string() + "-shm"};
  bool database_gone = false;
  std::optional<std::string> failure;
  for (const auto& path : files) {
    if (!present(path)) {
      if (&path == &files[0]) database_gone = true;
      continue;
    }
    try {
      if (job.hooks.remove_file)
        job.hooks.remove_file(path);
      else
        std::filesystem::remove(path);
    } catch (const std::filesystem::filesystem_error& e) {
      failure = e.what();
      break;
    }
    if (&path == &files[0]) database_gone = true;
  }

  if (database_gone) {
    // From here its records are the library's own: no later undo takes them.
    try {
      auto connection = main_connection(context);
      auto forget = connection.statement("DELETE FROM migration_ledger WHERE directory_id = ?1");
      forget.bind(1, directory_id);
      forget.run();
    } catch (const server::AppError& e) {
      if (!failure) failure = e.message();
    } catch (const std::exception& e) {
      if (!failure) failure = e.what();
    }
  }
  return failure;
}

}  // namespace

nlohmann::json count_migration_rows(ServiceContext& context) {
  auto main = main_connection(context);
  const RowCounts main_counts = count_rows(*main);

  auto& manager = context.libraries.primary()->directory_dbs();
  nlohmann::json details = nlohmann::json::array();
  RowCounts sums;
  for (const std::int64_t id : db::directory_db::list_directory_db_ids(manager.base_dir())) {
    RowCounts counts;
    try {
      auto connection = manager.get_pool(id).get();
      counts = count_rows(*connection);
    } catch (const std::exception&) {
      continue;  // a database that cannot be opened is left out
    }
    details.push_back(
        {{"directory_id", id}, {"files", counts.files}, {"images", counts.images}, {"tags", counts.tags}});
    sums.images += counts.images;
    sums.files += counts.files;
    sums.tags += counts.tags;
  }

  const bool images_match = main_counts.images >= sums.images;
  const bool files_match = main_counts.files >= sums.files;
  const bool tags_match = main_counts.tags >= sums.tags;
  return {{"directory_details", std::move(details)},
          {"directory_dbs", counts_json(sums)},
          {"files_match", files_match},
          {"images_match", images_match},
          {"main_db", counts_json(main_counts)},
          {"tags_match", tags_match},
          {"verified", images_match && files_match && tags_match}};
}

nlohmann::json remove_migrated_main_rows(ServiceContext& context, MigrationJob& job) {
  auto connection = main_connection(context);
  const auto& manager = context.libraries.primary()->directory_dbs();
  std::int64_t removed = 0;
  try {
    SparseCheckpoints checkpoints(*connection);
    for (const std::int64_t directory_id : db::directory_db::list_directory_db_ids(manager.base_dir())) {
      std::vector<std::int64_t> image_ids;
      {
        auto query = connection.statement(
            "SELECT DISTINCT image_id FROM migration_ledger WHERE directory_id = ?1 ORDER BY image_id");
        query.bind(1, directory_id);
        while (query.step()) image_ids.push_back(query.getColumn(0).getInt64());
      }
      for (const std::int64_t image_id : image_ids) {
        if (job.hooks.before_cleanup_image) job.hooks.before_cleanup_image(image_id);
        if (undo_image(connection, directory_id, image_id)) ++removed;
      }
    }
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  return {{"message", fmt::format("Cleaned up {} migrated records from main database", removed)},
          {"removed", removed},
          {"success", true}};
}

nlohmann::json delete_source_databases(ServiceContext& context, MigrationJob& job) {
  const auto& manager = context.libraries.primary()->directory_dbs();
  std::uint64_t deleted = 0;
  std::vector<std::string> failures;
  for (const std::int64_t directory_id : db::directory_db::list_directory_db_ids(manager.base_dir())) {
    if (auto reason = delete_one_source(context, job, directory_id)) {
      failures.push_back(fmt::format("Failed to delete database for directory {}: {}", directory_id, *reason));
      continue;
    }
    ++deleted;
    util::log::get(LOG_TARGET)->info("[Migration] Deleted source database for directory {}", directory_id);
  }
  if (failures.empty())
    return {{"deleted", deleted},
            {"message", fmt::format("Deleted {} source database(s)", deleted)},
            {"success", true}};
  std::string error;
  for (const auto& line : failures) {
    if (!error.empty()) error += "; ";
    error += line;
  }
  return {{"deleted", deleted},
          {"error", std::move(error)},
          {"message", fmt::format("Deleted {} database(s) with {} error(s)", deleted, failures.size())},
          {"success", false}};
}

}  // namespace quillmarsh::services::migration
