/*
 * Counts the file rows that match the path and turns every std::exception on the way, from a
 * missing database to a failed query, into false, so callers need no error handling.
 */
#include "services/directories/records.h"

#include <SQLiteCpp/Statement.h>

namespace quillmarsh::services::directories {

bool records_path(const db::library::Library& library, std::int64_t directory_id, const std::string& path) {
  try {
    auto connection = library.directory_dbs().get_pool(directory_id).get();
    SQLite::Statement query(*connection, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1");
    query.bind(1, path);
    return query.executeStep() && query.getColumn(0).getInt64() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quillmarsh::services::directories
