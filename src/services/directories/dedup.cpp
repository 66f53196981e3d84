/*
 * Takes repeated rows out of watch_directories together with what hangs on them. Both removals
 * keep one order: music marked unavailable, directory database deleted, row last. They differ on
 * failure: the single removal logs and answers with a bool, while the sweep inside a library logs
 * a failed database deletion and throws for the rest. Pairs for comparing libraries with each
 * other come from read_registrations.
 */
#include "services/directories/dedup.h"

#include "services/catalog/libraries.h"
#include "services/directories/rows.h"
#include "services/importer/music.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <set>

namespace quillmarsh::services::directories {
namespace {

using util::DomainError;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

// An id without a row deletes nothing and raises no error, so remove_registration answers true for
// it as well.
void delete_row(SQLite::Database& library_db, std::int64_t id) {
  SQLite::Statement remove(library_db, "DELETE FROM watch_directories WHERE id = ?1");
  remove.bind(1, id);
  remove.exec();
}

}  // namespace

std::vector<std::pair<std::int64_t, std::string>> read_registrations(const db::library::Library& library) {
  auto connection = catalog::connect(library.pool());
  auto paths = read_directory_paths(*connection);
  // Either error gives up the rows already read, so a caller never takes a partial list for the
  // whole.
  if (paths.query_error) throw DomainError::internal(fmt::format("Database error: {}", *paths.query_error));
  if (paths.read_error) throw DomainError::internal(fmt::format("Database error: {}", *paths.read_error));
  return std::move(paths.rows);
}

bool remove_registration(const db::library::Library& library, std::int64_t id, services::MusicUpdates& music_updates) {
  try {
    if (importer::mark_directory_music_unavailable(library, id)) music_updates.changed(library.uuid());
  } catch (const std::exception& e) {
    log()->warn("[Dedup] Failed to mark the music of directory {} unavailable: {}", id, e.what());
  }
  try {
    library.directory_dbs().delete_database(id);
  } catch (const std::exception& e) {
    log()->warn("[Dedup] Failed to delete the database of directory {}: {}", id, e.what());
  }
  // The row goes last because it carries the id: if this step fails, the directory is still
  // registered and can be removed again, though the earlier steps are not undone.
  try {
    auto connection = library.pool().get();
    delete_row(*connection, id);
    return true;
  } catch (const std::exception& e) {
    log()->warn("[Dedup] Failed to remove directory {} of library {}: {}", id, library.uuid(), e.what());
    return false;
  }
}

std::int64_t remove_duplicates_in_library(const db::library::Library& library, services::MusicUpdates& music_updates) {
  auto connection = catalog::connect(library.pool());
  std::vector<std::int64_t> doomed;
  // The ids are gathered first and the statement ends with this block, so no row is deleted while
  // the SELECT is still stepping through the same table.
  try {
    SQLite::Statement query(*connection,
                            "SELECT id, path FROM watch_directories\n"
                            "  WHERE path IN (\n"
                            "    SELECT path FROM watch_directories GROUP BY path HAVING COUNT(*) > 1\n"
                            "  )\n"
                            "  ORDER BY path, id");
    std::set<std::string> seen;
    while (query.executeStep()) {
      // A row passed over here never enters `seen`, so it cannot turn another row into a repeat.
      if (!query.getColumn(0).isInteger() || !query.getColumn(1).isText()) continue;
      // ORDER BY path, id brings the lowest id first: with ids 3, 7 and 9 on one path, 3 enters
      // `seen`, 7 and 9 are doomed, and the result is 2.
      if (!seen.insert(query.getColumn(1).getString()).second) doomed.push_back(query.getColumn(0).getInt64());
    }
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  for (const auto id : doomed) {
    // Outside the try on purpose of order: an error here leaves before this directory's database
    // and row are touched.
    if (importer::mark_directory_music_unavailable(library, id)) music_updates.changed(library.uuid());
    try {
      library.directory_dbs().delete_database(id);
    } catch (const std::exception& e) {
      log()->warn("[Dedup] Failed to delete the database of directory {}: {}", id, e.what());
    }
    try {
      delete_row(*connection, id);
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  return static_cast<std::int64_t>(doomed.size());
}

}  // namespace quillmarsh::services::directories
