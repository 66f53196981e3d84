/*
 * Checks adjustment values, resolves an image id to the one regular file behind it, and answers
 * whether a library still uses a content hash. The resolution narrows step by step: library,
 * directory and its visibility, then the recorded hash and live paths over one pooled connection,
 * and last the entry on disk. The hash is passed on as recorded and is not compared with the
 * file's content here.
 */
#include "services/images/adjust_source.h"

#include "db/directory_db.h"
#include "services/catalog/libraries.h"
#include "services/importer/cleanup.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <vector>

namespace quillmarsh::services::images {
namespace {

using util::DomainError;

std::string read_source_hash(SQLite::Database& db, const db::library::Library& library, std::int64_t directory_id,
                             std::int64_t image_id) {
  try {
    SQLite::Statement query(db, "SELECT file_hash FROM images WHERE id = ?1");
    query.bind(1, image_id);
    // The handler below takes SQLite exceptions only, so this NotFound leaves the function
    // unchanged.
    if (!query.executeStep())
      throw DomainError::not_found(
          fmt::format("Image {} not found in library '{}' directory {}", image_id, library.uuid(), directory_id));
    const SQLite::Column hash = query.getColumn(0);
    // getString would turn a NULL into an empty string, which would then pass for a recorded hash.
    if (!hash.isText()) throw DomainError::internal("Database error: file_hash is not text");
    return hash.getString();
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
}

// Returns all live paths instead of the first, so that the caller can tell none, one and several
// apart.
std::vector<std::string> read_live_paths(SQLite::Database& db, std::int64_t image_id) {
  std::vector<std::string> paths;
  try {
    SQLite::Statement query(db,
                            "SELECT original_path FROM image_files\n"
                            "         WHERE image_id = ?1 AND file_exists = 1 ORDER BY id");
    query.bind(1, image_id);
    while (query.executeStep()) paths.push_back(query.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  return paths;
}

}  // namespace

void validate_adjustments(const ImageAdjustmentRequest& values) {
  if (values.brightness < -200 || values.brightness > 200)
    throw DomainError::invalid("Brightness must be between -200 and +200");
  if (values.contrast < -100 || values.contrast > 100)
    throw DomainError::invalid("Contrast must be between -100 and +100");
  if (values.gamma < -100 || values.gamma > 100) throw DomainError::invalid("Gamma must be between -100 and +100");
}

AdjustmentSource load_adjustment_source(const db::library::LibraryRegistry& libraries, const std::string& library_id,
                                        std::int64_t directory_id, std::int64_t image_id,
                                        const visibility::Viewer& viewer) {
  auto library = catalog::resolve_library(libraries, library_id);
  const auto directory_missing = [&] {
    return DomainError::not_found(fmt::format("Directory {} not found in library '{}'", directory_id, library->uuid()));
  };
  // Visibility is asked only once the database is known to exist; both failures give the same
  // answer.
  if (!db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), directory_id) ||
      !visibility::is_directory_visible(*library, directory_id, viewer))
    throw directory_missing();

  std::string hash;
  std::vector<std::string> paths;
  {
    // The specific exception has to be caught before std::exception: a database that disappears
    // after the check above is then still NotFound, not Internal. The enclosing block gives pool
    // and connection back before the disk is touched.
    db::DbPool pool = [&] {
      try {
        return library->directory_dbs().get_pool(directory_id);
      } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
        throw directory_missing();
      } catch (const std::exception& e) {
        throw DomainError::internal(e.what());
      }
    }();
    auto connection = catalog::connect(pool);
    hash = read_source_hash(*connection, *library, directory_id, image_id);
    paths = read_live_paths(*connection, image_id);
  }

  if (paths.empty()) throw DomainError::not_found("Image file not found");
  // Counts rows, not files: two live rows stop here even if only one of the paths is still on
  // disk.
  if (paths.size() > 1)
    throw DomainError::invalid("Image adjustment is ambiguous because multiple existing file paths share this image");
  struct stat info {};
  // lstat describes the entry itself. With stat a link would be followed and the S_ISLNK test
  // below could never match.
  if (::lstat(paths.front().c_str(), &info) != 0) throw DomainError::not_found("Image file not found on disk");
  if (S_ISLNK(info.st_mode)) throw DomainError::invalid("Image adjustments do not follow symbolic links");
  if (!S_ISREG(info.st_mode)) throw DomainError::not_found("Image file not found on disk");
  // directory_missing reads the handle by reference, so it is moved out only here, after its last
  // use.
  return {paths.front(), std::move(hash), std::move(library)};
}

bool file_hash_in_use(const db::library::Library& library, std::string_view file_hash,
                      std::optional<ImageLocation> excluded) {
  std::optional<importer::ExcludedImage> left_out;
  // Without `excluded`, left_out stays empty and no image is left out of the count.
  if (excluded) left_out = importer::ExcludedImage{excluded->directory_id, excluded->image_id};
  return importer::thumbnail_in_use(library, file_hash, left_out);
}

}  // namespace quillmarsh::services::images
