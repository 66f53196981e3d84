#include "routes/request_steps.h"

#include "db/directory_db.h"
#include "server/app_error.h"
#include "services/catalog/libraries.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <utility>

namespace quillmarsh::routes::request_steps {
namespace {

using server::AppError;

bool has_watch_row(SQLite::Database& library_db, std::int64_t directory_id) {
  try {
    SQLite::Statement query(library_db, "SELECT path FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    return query.executeStep();
  } catch (const SQLite::Exception&) {
    return false;  // a row that cannot be read is no row to open
  }
}

}  // namespace

db::library::LibraryHandle resolve_library(const app::AppState& state, const std::optional<std::string>& library_id) {
  if (!library_id) return state.libraries.primary();
  return services::catalog::resolve_library(state.libraries, *library_id);
}

db::DbPool::Connection connection(const db::DbPool& pool) { return services::catalog::connect(pool); }

db::DbPool::Connection library_connection(const db::library::Library& library) { return connection(library.pool()); }

db::DbPool directory_pool(const db::library::Library& library, std::int64_t directory_id, DirectoryCheck check,
                          std::string_view not_found, SQLite::Database* library_db) {
  auto& databases = library.directory_dbs();
  const bool passes = check == DirectoryCheck::DatabaseFile
                          ? db::directory_db::directory_db_exists(databases.base_dir(), directory_id)
                          : library_db != nullptr && has_watch_row(*library_db, directory_id);
  if (!passes) throw AppError::not_found(std::string(not_found));
  try {
    return databases.get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    throw AppError::not_found(std::string(not_found));
  } catch (const std::exception& e) {
    throw server::api_error_from_display(e);
  }
}

std::vector<std::string> allowed_ratings(bool family_mode_locked) {
  if (family_mode_locked) return {"pg", "pg13"};
  return {"pg", "pg13", "r", "x", "xxx"};
}

ContentScope content_scope(SQLite::Database& library_db, const visibility::Viewer& viewer) {
  return {visibility::load_visible_directory_ids(library_db, viewer), allowed_ratings(viewer.family_mode_locked)};
}

void for_each_directory(db::directory_db::DirectoryDbManager& databases,
                        const std::optional<visibility::DirectorySet>& visible,
                        const std::function<void(std::int64_t directory_id, SQLite::Database& db)>& visit) {
  std::vector<std::int64_t> candidates;
  if (visible)
    candidates.assign(visible->begin(), visible->end());
  else
    candidates = db::directory_db::list_directory_db_ids(databases.base_dir());
  for (const std::int64_t id : candidates) {
    std::optional<db::DbPool::Connection> connection;
    try {
      // Existing-only: a visible directory whose database is gone stays gone.
      connection.emplace(databases.get_pool(id).get());
    } catch (const std::exception&) {
      continue;
    }
    visit(id, **connection);
  }
}

}  // namespace quillmarsh::routes::request_steps
