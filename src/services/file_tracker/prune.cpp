/*
 * Clears a watched directory of its images that are not favourites: their files go into a dumpster
 * folder and their records are deleted. The root must be online before anything is touched. Then
 * each row read is sorted into gone, failed or, for files missing below the root, undecided until
 * the root has been checked once more. Database rows are deleted only after that sorting, file
 * rows before image rows, so that an image goes only when no file record is left. A row that fails
 * is counted and keeps its records, while the others carry on.
 */
#include "services/file_tracker/prune.h"

#include "db/directory_db.h"
#include "services/context.h"
#include "services/file_tracker/dumpster.h"
#include "services/file_tracker/file_move.h"
#include "services/file_tracker/other_directories.h"
#include "services/file_tracker/presence.h"
#include "services/file_tracker/record_changes.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/cleanup.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <vector>

namespace quillmarsh::services::file_tracker {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::routes::directories"); }

struct PruneRow {
  std::int64_t image_id = 0;
  std::optional<std::string> file_hash;
  std::int64_t file_id = 0;
  std::string original_path;
};

// Gives one row per file, so an image with two files appears twice and an image without file
// records not at all. Failing to prepare the query, or to read before a first row was kept,
// throws. Rows with unexpected column types are skipped and thus stay in the database.
std::vector<PruneRow> read_rows(SQLite::Database& db) {
  std::vector<PruneRow> rows;
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(db,
                  "SELECT i.id, i.file_hash, f.id, f.original_path\n"
                  "             FROM images i\n"
                  "             JOIN image_files f ON f.image_id = i.id\n"
                  "             WHERE i.is_favorite = 0");
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  try {
    while (query->executeStep()) {
      const auto image_id = query->getColumn(0);
      const auto hash = query->getColumn(1);
      const auto file_id = query->getColumn(2);
      const auto path = query->getColumn(3);
      if (!image_id.isInteger() || !file_id.isInteger() || !path.isText()) continue;
      if (!hash.isNull() && !hash.isText()) continue;
      rows.push_back({image_id.getInt64(), hash.isNull() ? std::nullopt : std::optional(hash.getString()),
                      file_id.getInt64(), path.getString()});
    }
  } catch (const SQLite::Exception& error) {
    if (rows.empty()) throw DomainError::from_sqlite(error);
    // A step that fails part-way prunes the rows read so far.
  }
  return rows;
}

// For figures that are merely logged: a failed count must not stop the prune.
std::int64_t count_or_zero(SQLite::Database& db, const char* sql) {
  try {
    return db.execAndGet(sql).getInt64();
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

// Follows symbolic links, so a link to a regular file passes while a folder does not.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The directory database, or nothing when the directory has none.
std::optional<db::DbPool> existing_database(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    return std::nullopt;
  } catch (const std::exception& error) {
    // Any other failure must not look like a missing database, since the prune would then end as a
    // success with nothing done.
    throw DomainError::internal(error.what());
  }
}

}  // namespace

// On success placed holds the path the file really got, which may differ from wanted. On failure
// placed is empty, and folder_failed lets the caller log a folder that could not be created
// differently from a failed move.
DumpsterMove move_into_dumpster(const WritePlaces& places, const fs::path& source, const fs::path& wanted) {
  auto move = move_file_inside(places, source, wanted, OnTaken::Parenthesis, true);
  if (move.moved()) return {move.destination, {}};
  return {std::nullopt, std::move(move.text), move.error == FileMoveError::CreateFolder};
}

PruneSummary prune_directory(const services::ServiceContext& state, const db::library::Library& library,
                             std::int64_t directory_id, const std::optional<std::string>& dumpster_path,
                             bool from_host_machine) {
  const auto directory_path = importer::watched_directory_path(library, directory_id);
  if (!directory_path) throw DomainError::not_found("Directory not found");
  logger()->info("[Prune] Directory path: {}", *directory_path);

  RecordChanges changes(state.events.library, library, directory_id);
  const auto pool = existing_database(library, directory_id);
  std::optional<db::DbPool::Connection> connection;
  if (pool) {
    try {
      connection.emplace(pool->get());
    } catch (const std::exception& error) {
      throw DomainError::from_pool(error);
    }
  }
  // Stays false without a database: no records are at stake then, so an empty root passes as
  // online.
  bool held_files = false;
  if (connection) {
    try {
      held_files = (*connection)->execAndGet("SELECT EXISTS (SELECT 1 FROM image_files)").getInt64() != 0;
    } catch (const SQLite::Exception&) {
      held_files = true;  // an empty root then counts as emptied, never as a reason to drop records
    }
  }
  if (check_root(*directory_path, held_files) != RootState::Online)
    throw DomainError::invalid("Directory path does not exist");

  PruneSummary summary;
  // Chosen before the return for a missing database, so the summary names the dumpster even when
  // there is nothing to prune.
  summary.dumpster = choose_dumpster(state.libraries, state.data_dir(), library, directory_id, *directory_path,
                                     dumpster_path, from_host_machine);
  if (!connection) return summary;
  SQLite::Database& db = **connection;
  // Files leave the watched folders only for the dumpster chosen, and a
  // `dumpster` that is a link leads nowhere else.
  auto places = WritePlaces::of_library(library);
  places.allow_dumpster(names_dumpster(dumpster_path) ? summary.dumpster.parent_path().parent_path()
                                                      : summary.dumpster);

  const std::int64_t total = count_or_zero(db, "SELECT COUNT(*) FROM images");
  const std::int64_t favourites = count_or_zero(db, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
  logger()->info("[Prune] DB stats: total_images={}, favorited={}, to_prune={}", total, favourites,
                 total - favourites);

  // The rows are read in full and the query is closed before files move, so no read is open on
  // this connection when the deletes below run.
  const auto rows = read_rows(db);
  std::vector<std::int64_t> gone_files;
  // Keyed by image id, so an image with several files is checked once, after all its file rows
  // were handled.
  std::map<std::int64_t, std::optional<std::string>> touched_images;
  // The guards outlive the loop, so they are still held while the records of the moved files are
  // deleted.
  std::vector<SuppressedPaths::Guard> moves;
  std::vector<PruneRow> missing_below;
  // Built when the first missing file outside the directory turns up, then reused so that a root
  // shared by many records is checked once.
  std::optional<HoldingRoots> watched;
  // Counts rows whose records may go, not just files moved here: files already in the dumpster and
  // files confirmed deleted add to moved as well.
  auto record_gone = [&](const PruneRow& row) {
    ++summary.moved;
    gone_files.push_back(row.file_id);
    touched_images.emplace(row.image_id, row.file_hash);
  };
  for (const auto& row : rows) {
    const auto lookup = look_up_file(row.original_path);
    bool gone = false;
    if (lookup == FileLookup::Missing) {
      if (lies_within(*directory_path, row.original_path)) {
        // Put off until the loop is over. If the drive is unplugged halfway, the remaining lookups
        // say "not found" too, and deciding here would drop the records of files that still exist.
        missing_below.push_back(row);
        continue;
      }
      // A record outside the directory: the watched root that holds it
      // vouches, if any (a file moved into another watched directory).
      if (!watched) watched.emplace(library);
      gone = watched->classify(row.original_path) == PathAvailability::Missing;
    } else if (lookup == FileLookup::Present) {
      const fs::path source(row.original_path);
      if (!is_regular_file(row.original_path)) {
        logger()->warn("[Prune] Failed to move {}: Not a file", util::clip_for_echo(row.original_path));
        ++summary.failed;
        continue;
      }
      // Without this test a file in the dumpster would be moved again, within the dumpster.
      if (lies_within(summary.dumpster, source)) {
        // Already in the dumpster (recorded before it was one): only its records go.
        record_gone(row);
        continue;
      }
      const fs::path wanted = dumpster_destination(summary.dumpster, *directory_path, source);
      // Both paths are suppressed before the file moves, since a change to either can be noticed
      // as soon as the move happens.
      moves.push_back(state.suppressed_paths->suppress({row.original_path, wanted.string()}));
      const auto move = move_into_dumpster(places, source, wanted);
      if (!move.placed) {
        if (move.folder_failed)
          logger()->warn("[Prune] Failed to create dumpster dir: {}", move.error);
        else
          logger()->warn("[Prune] Failed to move {}: {}", util::clip_for_echo(row.original_path), move.error);
        ++summary.failed;
        continue;
      }
      gone = true;
    }
    // Reached with gone still false by a lookup that could not tell, or by a missing file outside
    // the directory that its holding root did not confirm as deleted.
    if (!gone) {
      // Neither there nor confirmed deleted: the records wait until it can be told.
      if (lookup != FileLookup::Present)
        logger()->warn("[Prune] Failed to move {}: the file cannot be looked up",
                       util::clip_for_echo(row.original_path));
      ++summary.failed;
      continue;
    }
    record_gone(row);
  }
  // The root was online when the prune began; it must still be for an absence below it to mean deleted.
  if (!missing_below.empty()) {
    // Passing true makes an empty root count as Empty, not Online. The undecided rows are then
    // counted as failed and kept, as they are when the root is absent or unreadable.
    const bool deleted = counts_as_deleted(check_root(*directory_path, true), FileLookup::Missing);
    for (const auto& row : missing_below) {
      if (deleted)
        record_gone(row);
      else
        ++summary.failed;
    }
  }

  for (const auto file_id : gone_files) {
    // Each delete has its own try block, so one failure leaves the rest to go on. The row left
    // behind also keeps its image, through the count below.
    try {
      SQLite::Statement remove(db, "DELETE FROM image_files WHERE id = ?1");
      remove.bind(1, file_id);
      remove.exec();
    } catch (const SQLite::Exception& error) {
      logger()->warn("[Prune] Failed to remove the record of file {}: {}", file_id, error.what());
    }
  }
  for (const auto& [image_id, hash] : touched_images) {
    // An unknown count keeps the image: deleting it would take its other file rows along.
    const auto remaining = importer::count_file_records(db, image_id);
    // If an image has two files and only one could be moved, one record remains and the image
    // stays with its tags and rating.
    if (!remaining || *remaining != 0) continue;
    try {
      SQLite::Statement remove(db, "DELETE FROM images WHERE id = ?1");
      remove.bind(1, image_id);
      // No row changed means the image was already gone, so its removal is neither reported nor
      // followed by a thumbnail release here.
      if (remove.exec() == 0) continue;
    } catch (const SQLite::Exception& error) {
      logger()->warn("[Prune] Failed to remove image {}: {}", image_id, error.what());
      continue;
    }
    changes.removed(image_id);
    // Comes after the image row is deleted, so that this image no longer counts as showing the
    // content. An image without a hash has no thumbnail to name.
    if (hash) importer::release_thumbnail(library, *hash);
  }
  // Committed last, once the records match where the files now are. An exception before this point
  // destroys the guards uncommitted.
  for (auto& guard : moves) guard.committed();
  return summary;
}

}  // namespace quillmarsh::services::file_tracker
