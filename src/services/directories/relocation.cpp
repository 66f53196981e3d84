#include "services/directories/relocation.h"

#include "db/directory_db.h"
#include "db/watched_roots.h"
#include "services/catalog/libraries.h"
#include "services/directories/checks.h"
#include "services/directories/rows.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <optional>

namespace quillmarsh::services::directories {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

std::string prefix_form(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

// Code points, the unit of SQLite's substr() on text.
std::int64_t characters(const std::string& text) {
  std::int64_t count = 0;
  for (const char byte : text)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  return count;
}

// Another directory of any open library at this folder answers as such;
// any other overlap with the add route's texts.
void refuse_taken_folder(const services::ServiceContext& state, const db::library::Library& library,
                         std::int64_t directory_id, const fs::path& canonical, const std::string& path, bool recursive,
                         const visibility::Viewer& viewer) {
  const db::WatchedFolderKey self{library.uuid(), directory_id};
  const auto watched = db::read_watched_folders(state.libraries);
  const auto overlap = db::find_overlap(watched, path, canonical.native(), recursive, self);
  if (!overlap) return;
  if (overlap->kind == db::OverlapKind::Same) throw DomainError::invalid("Another directory already uses this path");
  refuse_overlapping_folder(state, canonical, recursive, self, viewer);
}

// The connection of the directory's database; nothing when it has none (no
// file paths to rewrite, and none is created for the asking).
std::optional<db::DbPool::Connection> directory_database(const db::library::Library& library,
                                                         std::int64_t directory_id) {
  std::optional<db::DbPool> pool;
  try {
    pool = library.directory_dbs().get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());
  }
  try {
    return pool->get();
  } catch (const std::exception& e) {
    throw DomainError::from_pool(e);
  }
}

// Rewrites the stored file paths below `old_path` inside a transaction left
// open for the caller; the number of rows rewritten.
std::int64_t rewrite_file_paths(SQLite::Database& db, const std::string& old_path, const std::string& new_path) {
  const std::string old_prefix = prefix_form(old_path);
  const std::int64_t length = characters(old_prefix);
  SQLite::Statement rewrite(db,
                            "UPDATE image_files SET original_path = ?1 || substr(original_path, ?2)\n"
                            "             WHERE substr(original_path, 1, ?3) = ?4");
  rewrite.bind(1, prefix_form(new_path));
  rewrite.bind(2, length + 1);
  rewrite.bind(3, length);
  rewrite.bind(4, old_prefix);
  return rewrite.exec();
}

void set_row_path(SQLite::Database& db, std::int64_t directory_id, const std::string& path) {
  SQLite::Statement update(db, "UPDATE watch_directories SET path = ?1 WHERE id = ?2");
  update.bind(1, path);
  update.bind(2, directory_id);
  update.exec();
}

}  // namespace

PathChange change_directory_path(const services::ServiceContext& state, const db::library::Library& library,
                                 std::int64_t directory_id, const fs::path& canonical, const std::string& new_path,
                                 const visibility::Viewer& viewer) {
  const auto placing = hold_placement();
  auto connection = catalog::connect(library.pool());
  const auto stored = read_watch_state(*connection, directory_id);
  if (!stored) throw DomainError::not_found("Directory not found");
  PathChange change{.old_path = stored->path, .recursive = stored->recursive, .enabled = stored->enabled};
  if (stored->path == new_path) return change;
  refuse_taken_folder(state, library, directory_id, canonical, new_path, stored->recursive, viewer);

  auto directory = directory_database(library, directory_id);
  std::optional<SQLite::Transaction> rewrite;
  try {
    if (directory) {
      rewrite.emplace(**directory);
      change.files_updated = rewrite_file_paths(**directory, stored->path, new_path);
    }
    // A failure here rolls the rewrite back with the transaction.
    set_row_path(*connection, directory_id, new_path);
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  try {
    if (rewrite) rewrite->commit();
  } catch (const SQLite::Exception& e) {
    try {
      set_row_path(*connection, directory_id, stored->path);
    } catch (const SQLite::Exception&) {
      // The error below is answered either way.
    }
    throw DomainError::from_sqlite(e);
  }
  db::refresh_watched_roots(state.libraries);
  change.moved = true;
  return change;
}

}  // namespace quillmarsh::services::directories
