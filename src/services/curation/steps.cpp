/*
 * Small steps shared by the curation code: choosing the library, borrowing a connection, opening
 * an existing directory database and reading a watched directory's path. They turn lower-level
 * failures into DomainError where needed, and callers supply the not-found text so that their own
 * wording is kept.
 */
#include "services/curation/steps.h"

#include "db/directory_db.h"
#include "services/catalog/libraries.h"
#include "services/directories/rows.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace quillmarsh::services::curation::steps {

using util::DomainError;

// An absent id means the primary library; a given one goes through the catalog's lookup.
db::library::LibraryHandle resolve_library(const ServiceContext& context, const std::optional<std::string>& library_id) {
  if (!library_id) return context.libraries.primary();
  return catalog::resolve_library(context.libraries, *library_id);
}

db::DbPool::Connection connection(const db::DbPool& pool) { return catalog::connect(pool); }

db::DbPool existing_directory_pool(const db::library::Library& library, std::int64_t directory_id,
                                   std::string_view not_found) {
  auto& databases = library.directory_dbs();
  if (!db::directory_db::directory_db_exists(databases.base_dir(), directory_id))
    throw DomainError::not_found(std::string(not_found));
  // The file can vanish between the check above and this call, so that case gets the same
  // not-found answer. Other failures become Internal with their own text.
  try {
    return databases.get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    throw DomainError::not_found(std::string(not_found));
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());
  }
}

std::optional<std::string> watch_directory_path(const db::library::Library& library, std::int64_t directory_id) {
  auto db = connection(library.pool());
  return directories::read_path(*db, directory_id);
}

}  // namespace quillmarsh::services::curation::steps
