/*
 * Makes a folder a watched directory in ordered steps. Under the placement lock, watch_directory
 * has insert_row write the row, rereads the watched roots, and has prepare_directory open the
 * directory's database and queue its first scan; the live watch and page access follow once the
 * lock is released. The row comes first because its id names the database, the task and the watch.
 * When preparation fails, remove_addition can take the addition back before the error is rethrown.
 */
#include "services/directories/watch.h"

#include "db/directory_db.h"
#include "db/watched_roots.h"
#include "util/domain_error.h"
#include "services/directories/checks.h"
#include "services/directories/scan.h"
#include "services/directory_watcher/watcher.h"
#include "services/events.h"
#include "services/task_queue.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <exception>
#include <system_error>

namespace quillmarsh::services::directories {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

struct Visibility {
  std::int64_t family_safe = 0;
  std::int64_t lan_visible = 0;
  std::int64_t public_access = 0;
};

// The narrowest visibility among the parent's children; all off without any.
Visibility inherited_visibility(SQLite::Database& db, const std::string& parent_path) {
  SQLite::Statement query(db,
                          "SELECT MIN(family_safe), MIN(lan_visible), MIN(public_access) FROM watch_directories "
                          "WHERE parent_path = ?1");
  query.bind(1, parent_path);
  Visibility visibility;
  // MIN without GROUP BY yields one row even when no child matches, with NULL columns, so the null
  // test is what detects a parent without children. Children with family_safe 1, 1 and 0 give 0.
  if (query.executeStep() && !query.getColumn(0).isNull()) {
    visibility.family_safe = query.getColumn(0).getInt64();
    visibility.lan_visible = query.getColumn(1).getInt64();
    visibility.public_access = query.getColumn(2).getInt64();
  }
  return visibility;
}

db::DbPool::Connection connect(const db::library::Library& library, bool answer_errors) {
  try {
    return library.pool().get();
  } catch (const std::exception& e) {
    if (answer_errors) throw util::DomainError::from_pool(e);
    throw;
  }
}

std::int64_t insert_row(const db::library::Library& library, const NewDirectory& directory,
                        const WatchOptions& options) {
  // Taken outside the try below, so that a pool failure gets connect's translation and not
  // from_sqlite's.
  auto connection = connect(library, options.answer_errors);
  try {
    // Without a parent the table's own defaults decide the visibility.
    std::string columns =
        "path, name, enabled, recursive, auto_tag, auto_age_detect, show_images, show_videos, show_music, created_at";
    std::string values = "?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9";
    std::optional<Visibility> visibility;
    if (options.parent_path && options.inherit_visibility) {
      // Read before the insert, so the new row does not count among the children.
      visibility = inherited_visibility(*connection, *options.parent_path);
      columns += ", parent_path, family_safe, lan_visible, public_access";
      values += ", ?10, ?11, ?12, ?13";
    } else if (options.parent_path) {
      columns += ", parent_path";
      values += ", ?10";
    }
    if (directory.added_under_family_lock) {
      // With inherited visibility the column is already listed, so only its value is lowered. The
      // other branch writes a literal 0, which needs no placeholder and leaves the bind numbers
      // unchanged.
      if (visibility) {
        visibility->family_safe = 0;
      } else {
        columns += ", family_safe";
        values += ", 0";
      }
    }
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (" + columns + ") VALUES (" + values + ")");
    insert.bind(1, directory.path);
    insert.bind(2, directory.name);
    insert.bind(3, directory.recursive ? 1 : 0);
    insert.bind(4, directory.auto_tag ? 1 : 0);
    insert.bind(5, directory.auto_age_detect ? 1 : 0);
    insert.bind(6, directory.show_images ? 1 : 0);
    insert.bind(7, directory.show_videos ? 1 : 0);
    insert.bind(8, directory.show_music ? 1 : 0);
    insert.bind(9, events::format_timestamp(std::chrono::system_clock::now()));
    // ?10 exists only with a parent and ?11 to ?13 only with inherited visibility, so these
    // conditions must match the ones that built the column list; binding a number the statement
    // lacks raises an error.
    if (options.parent_path) insert.bind(10, *options.parent_path);
    if (visibility) {
      insert.bind(11, visibility->family_safe);
      insert.bind(12, visibility->lan_visible);
      insert.bind(13, visibility->public_access);
    }
    insert.exec();
    // The last rowid belongs to the connection, so it is read before the connection is given up.
    return connection->getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    if (options.answer_errors) throw util::DomainError::from_sqlite(e);
    throw;
  }
}

// Undoes a half-made addition: the row, and the database file when this
// addition made it. Failures are logged; the caller raises its own error.
void remove_addition(const db::library::Library& library, std::int64_t id, bool database_made) {
  try {
    auto connection = library.pool().get();
    SQLite::Statement remove(*connection, "DELETE FROM watch_directories WHERE id = ?1");
    remove.bind(1, id);
    remove.exec();
  } catch (const std::exception& e) {
    log()->error("[Directories] Failed to remove directory {} after a failed addition: {}", id, e.what());
  }
  // Reached even when deleting the row failed. A database file that was there before the addition
  // is kept.
  if (!database_made) return;
  try {
    library.directory_dbs().delete_database(id);
  } catch (const std::exception& e) {
    log()->warn("[Directories] Failed to delete the database of directory {}: {}", id, e.what());
  }
}

// The directory's database and its first scan, for the row just written.
void prepare_directory(const services::ServiceContext& state, const db::library::Library& library, std::int64_t id,
                       const NewDirectory& directory, bool answer_errors) {
  try {
    // Opened before the scan is queued, so a failure here leaves no task behind.
    library.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  } catch (const std::exception& e) {
    if (answer_errors) throw util::DomainError::internal(e.what());
    throw;
  }
  task_queue::enqueue_task(state, task_queue::kTypeScanDirectory,
                           scan_payload(library, id, directory.path, directory.recursive));
}

}  // namespace

std::int64_t watch_directory(const services::ServiceContext& state, const db::library::LibraryHandle& library,
                             const NewDirectory& directory, const WatchOptions& options) {
  std::int64_t id = 0;
  {
    const auto placing = hold_placement();
    if (options.refuse_overlap) refuse_overlapping_folder(state, directory.canonical, directory.recursive);
    id = insert_row(*library, directory, options);
    // Before the first scan can start: links from the other watched trees
    // into this one are no longer followed, nor links of its own into itself.
    db::refresh_watched_roots(state.libraries);
    if (options.signal_change) state.events.directories_changed();
    // Must be asked before prepare_directory, which creates a missing file; afterwards a new file
    // could not be told from an older one. Without undo the answer is not used, so the lookup is
    // skipped.
    const bool database_existed =
        options.undo_on_failure &&
        db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), id);
    try {
      prepare_directory(state, *library, id, directory, options.answer_errors);
    } catch (...) {
      // The undo still runs under the placement lock, so no other addition holding that lock meets
      // the half-made row. The roots are reread because the earlier refresh had counted it.
      if (options.undo_on_failure) {
        remove_addition(*library, id, !database_existed);
        db::refresh_watched_roots(state.libraries);
      }
      throw;
    }
  }

  if (options.watch_and_allow) {
    if (auto watcher = state.directory_watcher.get())
      directory_watcher::add_watch(*watcher, id, directory.path, directory.recursive, library);
    state.allow_asset_directory(directory.path);
  }
  return id;
}

std::int64_t watch_created_images(const services::ServiceContext& state, const db::library::LibraryHandle& library,
                                  const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root = fs::canonical(library->root(), error);
  const auto status = fs::symlink_status(folder, error);
  // Both calls above share `error` and the second overwrites it, so a failed canonical shows only
  // as an empty root. symlink_status does not follow links, so a link to a folder is refused. The
  // paths are compared as written: a trailing slash on `folder` makes them differ.
  if (root.empty() || folder != root / db::CREATED_IMAGES_FOLDER || error || !fs::is_directory(status))
    throw util::DomainError::invalid("Created Images must be a real directory");
  const NewDirectory directory{.canonical = folder,
                               .path = util::utf8_lossy(folder.native()),
                               .name = std::string(db::CREATED_IMAGES_FOLDER),
                               .recursive = true,
                               .auto_tag = false,
                               .auto_age_detect = false,
                               .show_images = true,
                               .show_videos = false,
                               .show_music = false};
  return watch_directory(state, library, directory);
}

}  // namespace quillmarsh::services::directories
