/*
 * Takes watched directories out of a library in a fixed order: all watches end first, then each id
 * has its contents read, its tag counts lowered, its music withdrawn, its database deleted and its
 * row removed. The contents must be read before the database goes, because the hashes and tag uses
 * are taken from there. An exception ends the loop but is held back until the watched roots, the
 * change signal and the thumbnails of the finished ids have been dealt with.
 */
#include "services/directories/removal.h"

#include "db/directory_db.h"
#include "db/watched_roots.h"
#include "services/directory_watcher/watcher.h"
#include "services/importer/cleanup.h"
#include "services/importer/music.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quillmarsh::services::directories {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

struct DirectoryContents {
  std::int64_t images = 0;
  bool readable = false;
  std::vector<std::string> hashes;
  std::vector<std::pair<std::int64_t, std::int64_t>> tag_uses;  // (tag id, images of the directory carrying it)
};

// What the directory's own database holds, when it exists and can be read.
DirectoryContents read_contents(const db::library::Library& library, std::int64_t directory_id, bool keep_images) {
  DirectoryContents contents;
  try {
    auto pool = library.directory_dbs().get_pool(directory_id);
    auto connection = pool.get();
    contents.images = connection->execAndGet("SELECT COUNT(*) FROM images").getInt64();
    // Set as soon as the count has worked. If a later query fails, the flag stays true and the
    // caller works with the hashes and tag uses gathered up to then.
    contents.readable = true;
    // With images kept only the count is needed. The empty hash list also means that no thumbnail
    // is released for this directory later.
    if (keep_images) return contents;
    SQLite::Statement hashes(*connection, "SELECT file_hash FROM images WHERE file_hash IS NOT NULL");
    while (hashes.executeStep())
      if (hashes.getColumn(0).isText()) contents.hashes.push_back(hashes.getColumn(0).getString());
    // One row per tag: three images carrying tag 7 give the pair (7, 3), so each tag needs a
    // single update afterwards.
    SQLite::Statement uses(*connection, "SELECT tag_id, COUNT(image_id) FROM image_tags GROUP BY tag_id");
    while (uses.executeStep())
      if (uses.getColumn(0).isInteger())
        contents.tag_uses.emplace_back(uses.getColumn(0).getInt64(), uses.getColumn(1).getInt64());
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    // Nothing recorded, and nothing is created just to be deleted again.
  } catch (const std::exception& e) {
    log()->warn("[Directories] Could not read the database of directory {}: {}", directory_id, e.what());
  }
  return contents;
}

// Every tag has its own try block, so one failing update is logged and the remaining tags are
// still lowered. A stored count that is too small stops at zero: 2 less 5 uses gives 0, not -3.
void lower_tag_counts(SQLite::Database& library_db, const DirectoryContents& contents) {
  for (const auto& [tag_id, uses] : contents.tag_uses) {
    try {
      SQLite::Statement update(library_db, "UPDATE tags SET post_count = MAX(0, post_count - ?1) WHERE id = ?2");
      update.bind(1, uses);
      update.bind(2, tag_id);
      update.exec();
    } catch (const std::exception& e) {
      log()->warn("[Directories] Could not lower the count of tag {}: {}", tag_id, e.what());
    }
  }
}

}  // namespace

RemovalSummary delete_directories(const services::ServiceContext& state, const db::library::LibraryHandle& library,
                                  const std::vector<std::int64_t>& directory_ids, bool keep_images) {
  RemovalSummary summary;
  if (directory_ids.empty()) return summary;

  // The watcher stops reporting a directory's files before its records go.
  if (auto watcher = state.directory_watcher.get())
    for (const auto id : directory_ids) directory_watcher::remove_watch(*watcher->watches, library->uuid(), id);

  // Released only once the databases that held them are gone, so that the
  // removed directories' own images no longer count as users.
  std::set<std::string> released;
  // Holds the error that ended the loop, so that the steps after it still run for the ids already
  // removed.
  std::exception_ptr failure;
  try {
    auto connection = importer::library_connection(*library);
    for (const auto id : directory_ids) {
      auto contents = read_contents(*library, id, keep_images);
      summary.image_count += contents.images;
      if (contents.readable && !keep_images) {
        lower_tag_counts(*connection, contents);
        summary.images_removed = true;
      }
      // The change is announced only when the call reports true, not for every directory.
      if (importer::mark_directory_music_unavailable(*library, id)) state.music_updates->changed(library->uuid());
      try {
        library->directory_dbs().delete_database(id);
      } catch (const std::exception& e) {
        // A database that cannot be deleted does not stop the removal: the row below still goes,
        // so the directory is no longer listed.
        log()->warn("[Directories] Failed to delete the database of directory {}: {}", id, e.what());
      }
      try {
        SQLite::Statement remove(*connection, "DELETE FROM watch_directories WHERE id = ?1");
        remove.bind(1, id);
        remove.exec();
      } catch (const std::exception& e) {
        throw util::DomainError::from_sqlite(e);
      }
      // Reached only when the row is gone, so an id whose row could not be deleted releases no
      // thumbnails. The set merges repeats: a hash held by two of the removed directories is
      // released once.
      released.insert(std::make_move_iterator(contents.hashes.begin()), std::make_move_iterator(contents.hashes.end()));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Runs after a failure too, because rows of earlier ids may already be gone and the roots must
  // match the table.
  db::refresh_watched_roots(state.libraries);
  state.events.directories_changed();
  for (const auto& hash : released) importer::release_thumbnail(*library, hash);
  if (failure) std::rethrow_exception(failure);
  // Set only when no id failed, since the rethrow above leaves the function first.
  summary.deleted = static_cast<std::int64_t>(directory_ids.size());
  return summary;
}

}  // namespace quillmarsh::services::directories
