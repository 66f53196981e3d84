/*
 * Answers which hash, name and path belong to an image, and which folder an upload goes to. The
 * readers run on the caller's connection; choosing a file touches no database and works on a hash
 * and path list already fetched, while the upload lookup takes its own connection from the
 * library's pool. Failed statements become DomainErrors, and a missing row is told apart from them
 * by an explicit check on the first step.
 */
#include "services/images/image_files.h"

#include "db/directory_db.h"
#include "services/catalog/libraries.h"
#include "services/importer/hashing.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace quillmarsh::services::images {
namespace {

using util::DomainError;
namespace fs = std::filesystem;

// stat follows symbolic links, so a link to a regular file counts. Any failure, such as a missing
// path or a folder that can't be entered, reads as false.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string read_image_hash(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement query(db, "SELECT file_hash FROM images WHERE id = ?1");
    query.bind(1, image_id);
    if (!query.executeStep()) throw DomainError::not_found("Image not found");
    const SQLite::Column hash = query.getColumn(0);
    // A NULL hash lands here as well, so callers get text or an exception, never a made-up empty
    // hash.
    if (!hash.isText()) throw DomainError::internal("Database error: file_hash is not text");
    return hash.getString();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

std::string read_image_filename(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement name(db, "SELECT filename FROM images WHERE id = ?1");
    name.bind(1, image_id);
    // A missing row is an internal error here, not NotFound as in read_image_hash, so a caller
    // that must report an absent image needs to establish its existence first.
    if (!name.executeStep()) throw DomainError::internal("Database error: Query returned no rows");
    if (!name.getColumn(0).isText()) throw DomainError::internal("Database error: filename is not text");
    return name.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

// The order by id matters to choose_current_file, which tries the paths in turn and falls back on
// the first.
std::vector<std::string> live_file_paths(SQLite::Database& db, std::int64_t image_id, LiveFiles which) {
  const char* sql = which == LiveFiles::All
                        ? "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 ORDER BY id"
                        : "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
                          "curation_discarded_at IS NULL ORDER BY id";
  std::vector<std::string> paths;
  try {
    SQLite::Statement query(db, sql);
    query.bind(1, image_id);
    while (query.executeStep()) paths.push_back(query.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return paths;
}

std::string active_image_hash(SQLite::Database& db, std::int64_t image_id) {
  // Read first so that an absent image is reported as such; the file check alone would call it an
  // image without a file.
  std::string hash = read_image_hash(db, image_id);
  try {
    SQLite::Statement query(db,
                            "SELECT EXISTS (SELECT 1 FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
                            "curation_discarded_at IS NULL)");
    query.bind(1, image_id);
    if (!query.executeStep() || query.getColumn(0).getInt64() == 0)
      throw DomainError::not_found("Image file not found");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return hash;
}

bool library_db_image_visible(SQLite::Database& library_db, std::int64_t image_id,
                              const visibility::Viewer& viewer) {
  // No value means no restriction, while an empty set means nothing may be seen. Mixing up the two
  // would show a restricted viewer everything.
  const auto visible = visibility::load_visible_directory_ids(library_db, viewer);
  if (!visible) return true;
  if (visible->empty()) return false;
  try {
    SQLite::Statement query(library_db,
                            "SELECT 1 FROM image_files WHERE image_id = ?1 AND watch_directory_id IN "
                            "(SELECT value FROM json_each(?2)) LIMIT 1");
    query.bind(1, image_id);
    // The ids travel as one JSON array, such as [3,7], which json_each unfolds into rows, so the
    // number of directories never meets SQLite's limit on bound parameters. A file whose directory
    // is NULL matches no id.
    query.bind(2, nlohmann::json(std::vector<std::int64_t>(visible->begin(), visible->end())).dump());
    return query.executeStep();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

ResolvedFile choose_current_file(std::string hash, const std::vector<std::string>& paths) {
  if (paths.empty()) throw DomainError::not_found("Image file not found");
  if (paths.size() == 1) return {paths.front(), std::move(hash)};

  bool any_exists = false;
  for (const auto& path : paths) {
    if (!regular_file_at(path)) continue;
    any_exists = true;
    // With A missing, B holding old content and C matching, A is skipped, B only sets any_exists,
    // and C is returned. If C were missing too, B's presence makes it NotFound; if all three were
    // missing, A is returned. The hash is moved only on a return, so later rounds still have it to
    // compare.
    if (importer::file_matches_image_hash(path, hash)) return {path, std::move(hash)};
  }
  if (any_exists) throw DomainError::not_found("No file matches the current image version");
  return {paths.front(), std::move(hash)};
}

fs::path upload_folder(const db::library::Library& library, std::int64_t directory_id,
                       const visibility::Viewer& viewer) {
  // One error for three cases, so the answer for a hidden directory doesn't differ from that for
  // an absent one.
  const auto not_found = [] { return DomainError::not_found("Directory not found"); };
  if (!db::directory_db::directory_db_exists(library.directory_dbs().base_dir(), directory_id) ||
      !visibility::is_directory_visible(library, directory_id, viewer))
    throw not_found();
  auto connection = catalog::connect(library.pool());
  try {
    SQLite::Statement query(*connection, "SELECT path, enabled FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (!query.executeStep() || !query.getColumn(0).isText()) throw not_found();
    // Comes after the visibility test, so only a viewer who may see the directory learns that it
    // is disabled. A NULL in `enabled` reads as 0 and so counts as disabled.
    if (query.getColumn(1).getInt64() == 0) throw DomainError::invalid("Directory is disabled");
    return query.getColumn(0).getString();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

}  // namespace quillmarsh::services::images
