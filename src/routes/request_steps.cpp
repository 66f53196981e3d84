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
  const bool passes = check == DirectoryCheck::DatabaseFile
                          ? db::directory_db::directory_db_exists(databases.base_dir(), directory_id)
                          : library_db != nullptr && services::directories::has_row(*library_db, directory_id);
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
