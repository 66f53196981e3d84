#include "services/migration/sources.h"

#include "db/directory_db.h"
#include "db/library.h"
#include "db/pool.h"
#include "server/app_error.h"
#include "server/extract.h"
#include "services/context.h"
#include "services/migration/copy_run.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quillmarsh::services::migration {

namespace fs = std::filesystem;

namespace {

// Whether the file system finds `path`, links followed. Any failure of the
// look-up (missing, no permission, a broken link) counts as not found.
bool path_found(const std::string& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

db::DbPool::Connection main_connection(ServiceContext& context) {
  try {
    return context.libraries.primary()->pool().get();
  } catch (const std::exception& e) {
    throw server::api_error_from_pool_error(e);
  }
}

// One "SELECT <aggregate> FROM images" read as a 64-bit integer; 0 when the
// statement fails or gives no integer.
std::int64_t image_aggregate(SQLite::Database& db, const char* sql) {
  try {
    SQLite::Statement statement(db, sql);
    if (!statement.executeStep()) return 0;
    if (statement.getColumn(0).getType() != SQLITE_INTEGER) return 0;
    return statement.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

struct ImageTotals {
  std::int64_t count = 0;
  std::int64_t size = 0;
};

ImageTotals image_totals(SQLite::Database& db) {
  return {image_aggregate(db, "SELECT COUNT(*) FROM images"),
          image_aggregate(db, "SELECT COALESCE(SUM(file_size), 0) FROM images")};
}

// The counts of a directory's own database for the directory list: zeros
// whenever the file is missing or cannot be opened or read. The file is
// looked for before anything opens it, so the list never creates one.
ImageTotals listed_totals(const db::library::Library& library, std::int64_t directory_id, bool db_exists) {
  if (!db_exists) return {};
  try {
    auto pool = library.directory_dbs().get_pool(directory_id);
    auto connection = pool.get();
    return image_totals(*connection);
  } catch (const std::exception&) {
    return {};
  }
}

// The watch_directories row of one id for the checks: nothing when it is
// missing, its path is NULL or its columns are not text.
struct CheckedDirectory {
  std::string path;
  std::optional<std::string> name;
};

std::optional<CheckedDirectory> checked_directory(SQLite::Database& main, std::int64_t directory_id) {
  try {
    SQLite::Statement statement(main, "SELECT path, name FROM watch_directories WHERE id = ?1");
    statement.bind(1, directory_id);
    if (!statement.executeStep()) return std::nullopt;
    const auto path = statement.getColumn(0);
    const auto name = statement.getColumn(1);
    if (path.getType() != SQLITE_TEXT) return std::nullopt;
    CheckedDirectory row{path.getString(), std::nullopt};
    if (name.getType() == SQLITE_TEXT) {
      row.name = name.getString();
    } else if (name.getType() != SQLITE_NULL) {
      return std::nullopt;
    }
    return row;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What each kind of check calls a directory in its messages: the migrate
// checks name an unnamed directory by its whole path, the import checks by
// its last component first.
std::string checked_name(StartKind kind, const CheckedDirectory& row) {
  if (kind == StartKind::Import) return directory_display_name(row.path, row.name);
  return row.name ? *row.name : row.path;
}

// Up to five recorded present files of a directory, in the database's order.
// A statement that cannot be prepared fails the whole check.
std::vector<std::string> sampled_files(SQLite::Database& db) {
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(db, "SELECT original_path FROM image_files WHERE file_exists = 1 LIMIT 5");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  std::vector<std::string> paths;
  try {
    while (statement->executeStep()) {
      const auto column = statement->getColumn(0);
      if (column.getType() == SQLITE_TEXT) paths.push_back(column.getString());
    }
  } catch (const std::exception&) {
    // A failing step ends the sample with what was read.
  }
  return paths;
}

nlohmann::json early_report(std::string message) {
  return {{"errors", nlohmann::json::array({std::move(message)})},
          {"estimated_size", 0},
          {"image_count", 0},
          {"valid", false}};
}

std::vector<std::int64_t> every_watched_id(SQLite::Database& main) {
  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(main, "SELECT id FROM watch_directories");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }
  return all_watch_directory_ids(*statement);
}

}  // namespace

std::vector<std::int64_t> all_watch_directory_ids(SQLite::Statement& statement) {
  std::vector<std::int64_t> ids;
  try {
    while (statement.executeStep()) {
      const auto column = statement.getColumn(0);
      if (column.getType() == SQLITE_INTEGER) ids.push_back(column.getInt64());
    }
  } catch (const std::exception&) {
    // A failing step ends the list with the ids read so far.
  }
  return ids;
}

nlohmann::json list_migration_directories(ServiceContext& context) {
  const auto& library = *context.libraries.primary();
  const auto& folder = library.directory_dbs().base_dir();
  auto connection = main_connection(context);

  std::optional<SQLite::Statement> statement;
  try {
    statement.emplace(*connection, "SELECT id, path, name FROM watch_directories ORDER BY id");
  } catch (const SQLite::Exception& e) {
    throw server::api_error_from_sqlite(e);
  }

  nlohmann::json directories = nlohmann::json::array();
  try {
    while (statement->executeStep()) {
      const auto id_column = statement->getColumn(0);
      const auto path_column = statement->getColumn(1);
      const auto name_column = statement->getColumn(2);
      if (id_column.getType() != SQLITE_INTEGER || path_column.getType() != SQLITE_TEXT) continue;
      std::optional<std::string> name;
      if (name_column.getType() == SQLITE_TEXT) {
        name = name_column.getString();
      } else if (name_column.getType() != SQLITE_NULL) {
        continue;
      }
      const auto id = id_column.getInt64();
      const auto path = path_column.getString();
      const bool db_exists = db::directory_db::directory_db_exists(folder, id);
      const auto totals = listed_totals(library, id, db_exists);
      directories.push_back({{"db_exists", db_exists},
                             {"id", id},
                             {"image_count", totals.count},
                             {"name", directory_display_name(path, name)},
                             {"path", path},
                             {"path_exists", path_found(path)},
                             {"total_file_size", totals.size}});
    }
  } catch (const SQLite::Exception&) {
    // A failing step ends the list; the rows read so far are answered.
  }
  return {{"directories", std::move(directories)}};
}

nlohmann::json validate_sources(ServiceContext& context, const SourceSelection& selection) {
  const auto& library = *context.libraries.primary();
  const auto& folder = library.directory_dbs().base_dir();
  // Held for the whole check, taken before the list is decided.
  auto connection = main_connection(context);
  SQLite::Database& main = *connection;

  const bool import = selection.kind == StartKind::Import;
  std::vector<std::int64_t> ids;
  if (import) {
    ids = selection.directory_ids.empty() ? every_watched_id(main) : selection.directory_ids;
    if (ids.empty()) return early_report("No directories found to import");
  } else if (selection.mode == "selective") {
    if (selection.directory_ids.empty()) return early_report("Selective mode requires at least one directory_id");
    ids = selection.directory_ids;
  } else if (selection.mode == "full") {
    ids = every_watched_id(main);
    if (ids.empty()) return early_report("No directories found to migrate");
  } else {
    // The route's reader refuses any other mode before it gets here.
    server::extract_detail::reject_json_data(
        fmt::format("mode: unknown variant `{}`, expected `full` or `selective`", selection.mode));
  }

  nlohmann::json errors = nlohmann::json::array();
  std::int64_t image_count = 0;
  std::int64_t estimated_size = 0;
  for (const auto id : ids) {
    const auto row = checked_directory(main, id);
    if (!row) {
      errors.push_back(fmt::format("Directory ID {} not found in database", id));
      continue;
    }
    const auto name = checked_name(selection.kind, *row);
    // A missing folder does not stop the checks of its database.
    if (!path_found(row->path)) errors.push_back(fmt::format("Directory '{}' path does not exist: {}", name, row->path));
    if (!db::directory_db::directory_db_exists(folder, id)) {
      errors.push_back(fmt::format("Directory '{}' (id={}) has no per-directory database", name, id));
      continue;
    }
    std::optional<db::DbPool> pool;
    try {
      pool.emplace(library.directory_dbs().get_pool(id));
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("Directory '{}' DB pool creation failed: {}", name, e.what()));
      continue;
    }
    std::optional<db::DbPool::Connection> source;
    try {
      source.emplace(pool->get());
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("Directory '{}' DB connection failed: {}", name, e.what()));
      continue;
    }
    const auto totals = image_totals(**source);
    const auto sample = import ? std::vector<std::string>{} : sampled_files(**source);
    image_count += totals.count;
    estimated_size += totals.size;
    std::size_t missing = 0;
    for (const auto& file : sample) {
      if (!path_found(file)) ++missing;
    }
    if (missing > 0) {
      errors.push_back(
          fmt::format("Directory '{}': {} of {} sampled files are inaccessible", name, missing, sample.size()));
    }
  }

  const bool valid = errors.empty();
  return {{"directory_count", ids.size()},
          {"errors", std::move(errors)},
          {"estimated_size", estimated_size},
          {"image_count", image_count},
          {"valid", valid}};
}

}  // namespace quillmarsh::services::migration
