/*
 * Sweeps one directory's file records against the disk: a record whose file is gone is deleted,
 * one whose drive is absent is marked offline, and one that is back is marked available. An image
 * goes with its last file record, and its thumbnail follows once no database of the library holds
 * the same content. The sweep opens no transaction of its own, so other writers may act between
 * its steps, and it checks a row again just before deleting it. Doubt favours keeping: an unknown
 * count, an unclear lookup or a database that cannot be asked leaves the record or thumbnail in
 * place.
 */
#include "services/importer/cleanup.h"

#include "services/file_tracker/other_directories.h"
#include "services/file_tracker/presence.h"
#include "services/file_tracker/record_changes.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/thumbnails.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace quillmarsh::services::importer {
namespace {

using util::DomainError;

// A copy of the record as first read, which may be out of date by the time it is judged. A NULL
// status is held as an empty string, equal to neither status the sweep compares with.
struct FileRow {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string original_path;
  std::string file_status;
};

// Reads everything into memory, so no query is open on image_files while the sweep updates and
// deletes its rows. Failing to prepare the query throws, whereas a failure while stepping only
// shortens the list.
std::vector<FileRow> read_file_rows(SQLite::Database& db) {
  std::vector<FileRow> rows;
  SQLite::Statement query(db, "SELECT id, image_id, original_path, file_status FROM image_files");
  try {
    while (query.executeStep()) {
      if (query.getColumn(2).isNull()) continue;
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getInt64(), query.getColumn(2).getString(),
                      query.getColumn(3).isNull() ? std::string() : query.getColumn(3).getString()});
    }
  } catch (const SQLite::Exception&) {
    // A failing step ends the list; the rows read so far are swept.
  }
  return rows;
}

// Whether file row `id` still names `path`: a move may have renamed it
// since the sweep read it, and its image must not go with the old name.
bool still_recorded_at(SQLite::Database& db, std::int64_t id, const std::string& path) {
  SQLite::Statement query(db, "SELECT 1 FROM image_files WHERE id = ?1 AND original_path = ?2");
  query.bind(1, id);
  query.bind(2, path);
  return query.executeStep();
}

// Any row of `images` whose file_hash starts with the thumbnail's 16-character stem.
bool has_image_with_stem(SQLite::Database& db, const std::string& stem,
                         std::optional<std::int64_t> excluded_image = std::nullopt) {
  SQLite::Statement query(db, excluded_image
                                  ? "SELECT 1 FROM images WHERE file_hash >= ?1 AND file_hash < ?2 AND id != ?3 LIMIT 1"
                                  : "SELECT 1 FROM images WHERE file_hash >= ?1 AND file_hash < ?2 LIMIT 1");
  query.bind(1, stem);
  // The byte 0xff does not occur in UTF-8 text, so every hash that begins with the stem sorts
  // below this bound. The pair of comparisons therefore selects a prefix without pattern matching.
  query.bind(2, stem + "\xff");
  // The third parameter exists only in the first form of the query, and binding it in the other
  // would throw.
  if (excluded_image) query.bind(3, *excluded_image);
  return query.executeStep();
}

}  // namespace

// Zero and unknown are different answers: an image without records gives 0, and a failed query
// gives nothing.
std::optional<std::int64_t> count_file_records(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement query(db, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1");
    query.bind(1, image_id);
    if (query.executeStep()) return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // Unknown: each caller decides what an unknown count means for the image.
  }
  return std::nullopt;
}

// Gives nothing alike for a missing image, a NULL hash and a failed query.
std::optional<std::string> stored_image_hash(SQLite::Database& db, std::int64_t image_id) {
  try {
    SQLite::Statement query(db, "SELECT file_hash FROM images WHERE id = ?1");
    query.bind(1, image_id);
    if (query.executeStep() && !query.getColumn(0).isNull()) return query.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
    // Without a hash the thumbnail is simply kept.
  }
  return std::nullopt;
}

namespace {

// `bind` runs inside the try as well, so a failure to bind also ends as an unknown count instead
// of an exception.
std::optional<std::int64_t> count_one(SQLite::Database& db, const char* sql,
                                      const std::function<void(SQLite::Statement&)>& bind) {
  try {
    SQLite::Statement query(db, sql);
    bind(query);
    if (query.executeStep()) return query.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    // Unknown, as for count_file_records.
  }
  return std::nullopt;
}

// Changes the status alone. The row and its image stay, so a later sweep that finds the file can
// make it available again.
void mark_offline(SQLite::Database& db, std::int64_t file_id) {
  SQLite::Statement mark(db, "UPDATE image_files SET file_status = 'drive_offline' WHERE id = ?1");
  mark.bind(1, file_id);
  mark.exec();
}

}  // namespace

// The record `file_id` itself is left out, so 0 means no other record names the path. Nothing
// means the count failed and must not be read as 0.
std::optional<std::int64_t> count_other_files_at_path(SQLite::Database& db, const std::string& path,
                                                      std::int64_t file_id) {
  return count_one(db, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2",
                   [&](SQLite::Statement& query) {
                     query.bind(1, path);
                     query.bind(2, file_id);
                   });
}

// Here 0 means that `file_id` is the image's last record or that the image has none, and nothing
// means the count failed.
std::optional<std::int64_t> count_other_files_of_image(SQLite::Database& db, std::int64_t image_id,
                                                       std::int64_t file_id) {
  return count_one(db, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2",
                   [&](SQLite::Statement& query) {
                     query.bind(1, image_id);
                     query.bind(2, file_id);
                   });
}

db::DbPool::Connection library_connection(const db::library::Library& library) {
  try {
    return library.pool().get();
  } catch (const std::exception& error) {
    throw util::DomainError::from_pool(error);
  }
}

// Opening the directory's database and waiting for a free connection are tried separately because
// their failures become different errors. The optional lets the pool outlive the first try block.
db::DbPool::Connection directory_connection(const db::library::Library& library, std::int64_t directory_id) {
  std::optional<db::DbPool> pool;
  try {
    pool = library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& error) {
    throw util::DomainError::internal(error.what());
  }
  try {
    return pool->get();
  } catch (const std::exception& error) {
    throw util::DomainError::from_pool(error);
  }
}

// Gives nothing when the directory is not listed or has no path. Database failures throw, so a
// caller can tell the two apart.
std::optional<std::string> watched_directory_path(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = library_connection(library);
  try {
    SQLite::Statement query(*connection, "SELECT path FROM watch_directories WHERE id = ?1");
    query.bind(1, directory_id);
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
    return query.getColumn(0).getString();
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

// Thumbnails are shared by content across the library, so its own database and then each
// directory's database are asked, stopping at the first match. `excluded` lets a caller ask
// whether anyone but one given image shows the content.
bool thumbnail_in_use(const db::library::Library& library, std::string_view file_hash,
                      std::optional<ExcludedImage> excluded) {
  const std::string stem(file_hash.substr(0, 16));
  // A database that cannot be asked might show the content: the thumbnail stays, and the log says why.
  const auto kept = [&](const std::exception& error) {
    util::log::get("quillmarsh_lib::services::importer")
        ->warn("[Media] Thumbnail {} kept: whether another image still shows it could not be checked: {}",
               util::clip_for_echo(stem), error.what());
    return true;
  };
  try {
    if (has_image_with_stem(*library.pool().get(), stem)) return true;
  } catch (const std::exception& error) {
    return kept(error);
  }
  for (const auto id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
    try {
      auto connection = library.directory_dbs().get_pool(id).get();
      // The excluded id applies in its own directory's database only. With directory 3 and image 7
      // excluded, an image 7 in directory 5 still counts as a use.
      const bool in_this = excluded && excluded->directory_id == id;
      if (has_image_with_stem(*connection, stem, in_this ? std::optional(excluded->image_id) : std::nullopt))
        return true;
    } catch (const std::exception& error) {
      return kept(error);
    }
  }
  return false;
}

// Call this after the image's row is deleted: no image is excluded from the check, so a row still
// present would keep its own thumbnail. Errors from removing the files are ignored, and a file
// that is already absent is no error.
void release_thumbnail(const db::library::Library& library, std::string_view file_hash) {
  if (!ThumbnailSpec::names_file(file_hash)) return;
  if (thumbnail_in_use(library, file_hash)) return;
  std::error_code ignored;
  std::filesystem::remove(ThumbnailSpec::path(library.root(), file_hash), ignored);
  std::filesystem::remove(ThumbnailSpec::failure_marker(library.root(), file_hash), ignored);
}

// Returns the number of file records judged gone. Records marked offline or available are not
// counted.
std::int64_t cleanup_missing_files(const events::EventSender& events, const db::library::Library& library,
                                   std::int64_t directory_id, const file_tracker::SuppressedPaths* suppressed) {
  // Declared before the connection so that it is destroyed after it, when the connection is back
  // in the pool.
  file_tracker::RecordChanges changes(events, library, directory_id);
  auto connection = directory_connection(library, directory_id);
  SQLite::Database& db = *connection;

  std::vector<FileRow> rows;
  try {
    rows = read_file_rows(db);
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
  if (rows.empty()) return 0;

  const auto root = watched_directory_path(library, directory_id);
  // Without a root path nothing can be judged missing, so nothing is deleted.
  if (!root) return 0;
  // Only records below the root make an emptied root look unplugged: a
  // directory whose files were all moved into another watched folder still
  // has its own folder, empty and online.
  const bool held_files = std::any_of(rows.begin(), rows.end(), [&](const FileRow& row) {
    return file_tracker::lies_under(*root, row.original_path);
  });
  const auto root_state = file_tracker::check_root(*root, held_files);
  try {
    std::int64_t deleted = 0;
    // Filled only when a missing file outside this root first turns up, then reused for the rest
    // of the sweep.
    std::optional<file_tracker::HoldingRoots> watched;
    for (const auto& row : rows) {
      // Comes before the lookup on disk, because under an absent root every file would look
      // missing. Records outside the root are still judged one by one.
      if (root_state != file_tracker::RootState::Online && file_tracker::lies_under(*root, row.original_path)) {
        // What lies below a root that is not there waits for it.
        if (row.file_status == "available") mark_offline(db, row.id);
        continue;
      }
      const auto lookup = file_tracker::look_up_file(row.original_path);
      if (lookup == file_tracker::FileLookup::Present) {
        if (row.file_status == "drive_offline") file_tracker::mark_file_available(db, row.id);
        continue;
      }
      // The root vouches for what lies below it; a record elsewhere (a file
      // moved into another watched directory, a moved folder) is vouched for
      // by the watched root that holds it, or else is gone only when a folder
      // above it is still there.
      if (file_tracker::lies_under(*root, row.original_path)) {
        if (!file_tracker::counts_as_deleted(root_state, lookup)) continue;
      } else if (lookup != file_tracker::FileLookup::Missing) {
        continue;
      } else {
        if (!watched) watched.emplace(library);
        const auto judged = watched->classify(row.original_path);
        // The status is written only if it changes. The line after it keeps the record for every
        // verdict but Missing, so an offline file is marked and never deleted here.
        if (judged == file_tracker::PathAvailability::DriveOffline && row.file_status != "drive_offline")
          mark_offline(db, row.id);
        if (judged != file_tracker::PathAvailability::Missing) continue;
      }
      // A null `suppressed` means no path is exempt.
      if (suppressed && suppressed->is_suppressed(row.original_path)) continue;

      if (!still_recorded_at(db, row.id, row.original_path)) continue;
      // An unknown count keeps the file rather than guess about its image.
      const auto rows_of_image = count_file_records(db, row.image_id);
      if (!rows_of_image) continue;
      // The count includes the row being judged, so 1 means it is the last. If both files of an
      // image are gone, the first pass counts 2 and deletes only its file record, and the second
      // counts 1 and takes the image too.
      if (*rows_of_image < 2) {
        // Read before the deletion, since the hash cannot be looked up once the images row is
        // gone.
        const auto hash = stored_image_hash(db, row.image_id);
        SQLite::Statement remove_image(db, "DELETE FROM images WHERE id = ?1");
        remove_image.bind(1, row.image_id);
        // Reports the image as removed only if this statement deleted it, not if another writer
        // got there first.
        if (remove_image.exec() > 0) changes.removed(row.image_id);
        if (hash) release_thumbnail(library, *hash);
      }
      // The path is part of the condition again, so a record renamed since the check above is not
      // deleted under its new name.
      SQLite::Statement remove_file(db, "DELETE FROM image_files WHERE id = ?1 AND original_path = ?2");
      remove_file.bind(1, row.id);
      remove_file.bind(2, row.original_path);
      remove_file.exec();
      ++deleted;
    }
    return deleted;
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

}  // namespace quillmarsh::services::importer
