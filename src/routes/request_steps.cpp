/*
 * Gathers the steps that route handlers share: finding a library, connecting to it, getting a
 * directory's pool and working out what a viewer may see. A handler typically resolves the library
 * first, as the connection and the directory pool are both taken from it.
 */
#include "routes/request_steps.h"

#include "db/directory_db.h"
#include "server/app_error.h"
#include "services/catalog/libraries.h"
#include "services/directories/rows.h"

#include <utility>

namespace quillmarsh::routes::request_steps {
using server::AppError;

db::library::LibraryHandle resolve_library(const app::AppState& state, const std::optional<std::string>& library_id) {
  if (!library_id) return state.libraries.primary();
  return services::catalog::resolve_library(state.libraries, *library_id);
}

db::DbPool::Connection connection(const db::DbPool& pool) { return services::catalog::connect(pool); }

db::DbPool::Connection library_connection(const db::library::Library& library) { return connection(library.pool()); }

db::DbPool directory_pool(const db::library::Library& library, std::int64_t directory_id, DirectoryCheck check,
                          std::string_view not_found, SQLite::Database* library_db) {
  auto& databases = library.directory_dbs();
  // The file check ignores library_db. The row check needs it, and a null connection counts as not
  // found.
  const bool passes = check == DirectoryCheck::DatabaseFile
                          ? db::directory_db::directory_db_exists(databases.base_dir(), directory_id)
                          : library_db != nullptr && services::directories::has_row(*library_db, directory_id);
  if (!passes) throw AppError::not_found(std::string(not_found));
  try {
    return databases.get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    // The database can be missing even after the check passed, for instance when only the row was
    // checked. The caller then gets the same not-found text.
    throw AppError::not_found(std::string(not_found));
  } catch (const std::exception& e) {
    throw server::api_error_from_display(e);
  }
}

std::vector<std::string> allowed_ratings(bool family_mode_locked) {
  // A locked family mode leaves out "r", "x" and "xxx".
  if (family_mode_locked) return {"pg", "pg13"};
  return {"pg", "pg13", "r", "x", "xxx"};
}

ContentScope content_scope(SQLite::Database& library_db, const visibility::Viewer& viewer) {
  return {visibility::load_visible_directory_ids(library_db, viewer), allowed_ratings(viewer.family_mode_locked)};
}

}  // namespace quillmarsh::routes::request_steps
