#include "services/images/image_delete.h"

#include "services/file_tracker/contained_ops.h"

#include "services/images/image_lock.h"
#include "services/importer/cleanup.h"
#include "services/importer/hashing.h"
#include "services/importer/thumbnails.h"
#include "services/video_preview.h"
#include "util/domain_error.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::images {
namespace {

using util::DomainError;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> media_log() { return util::log::get("quillmarsh_lib::services::images"); }

// Every component of `root` starts `path`, and `path` has at least one more.
bool strictly_inside(const fs::path& root, const fs::path& path) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer, ++inner) {
    if (outer->empty() && std::next(outer) == root.end()) break;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return inner != path.end() && !inner->empty();
}

struct RecordedFile {
  std::string path;
  // The watched directory whose root vouches for the file; library.db's own
  // rows name it per file, a directory database's rows are all its own.
  std::optional<std::int64_t> watch_directory_id;
};

struct Removed {
  std::string file_hash;
  std::vector<RecordedFile> files;
  bool image_row = false;
};

// The rows, in one write transaction; nothing is changed when the image is unknown.
// `files_sql` reads (original_path, watch directory id) of the image's file rows.
Removed delete_rows(SQLite::Database& db, std::int64_t image_id, const char* files_sql) {
  Removed removed;
  try {
    db.exec("BEGIN IMMEDIATE");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  try {
    {
      SQLite::Statement query(db, "SELECT file_hash FROM images WHERE id = ?1");
      query.bind(1, image_id);
      if (!query.executeStep()) throw DomainError::not_found("Image not found");
      if (!query.getColumn(0).isText()) throw DomainError::internal("Database error: file_hash is not text");
      removed.file_hash = query.getColumn(0).getString();
    }
    if (files_sql != nullptr) {
      SQLite::Statement query(db, files_sql);
      query.bind(1, image_id);
      while (query.executeStep()) {
        RecordedFile file{query.getColumn(0).getString(), std::nullopt};
        if (query.getColumn(1).isInteger()) file.watch_directory_id = query.getColumn(1).getInt64();
        removed.files.push_back(std::move(file));
      }
    }
    for (const char* sql : {"DELETE FROM image_tags WHERE image_id = ?1", "DELETE FROM image_files WHERE image_id = ?1"}) {
      SQLite::Statement statement(db, sql);
      statement.bind(1, image_id);
      statement.exec();
    }
    SQLite::Statement remove_image(db, "DELETE FROM images WHERE id = ?1");
    remove_image.bind(1, image_id);
    removed.image_row = remove_image.exec() > 0;
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // No transaction left to roll back (a failed COMMIT may have ended it).
    }
    try {
      throw;
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  return removed;
}

void lower_image_count(const db::library::Library& library, std::int64_t directory_id) {
  try {
    auto connection = library.pool().get();
    SQLite::Statement update(*connection,
                             "UPDATE watch_directories SET image_count = MAX(0, image_count - 1) WHERE id = ?1");
    update.bind(1, directory_id);
    update.exec();
  } catch (const std::exception& e) {
    // The next scan recounts; the delete itself has happened.
    media_log()->warn("[Media] Image count of directory {} not lowered: {}", directory_id, e.what());
  }
}

// Removes the recorded files that qualify (see the header); the root of each
// file is that of its watched directory, read once per directory.
void remove_files(const db::library::Library& library, std::int64_t image_id, const Removed& removed) {
  std::map<std::int64_t, std::optional<std::string>> roots;
  std::optional<file_tracker::WritePlaces> places;
  for (const auto& file : removed.files) {
    const std::string& text = file.path;
    if (!file.watch_directory_id) {
      media_log()->warn("[Media] File of image #{} kept: {} belongs to no watched directory", image_id,
                        util::clip_for_echo(text));
      continue;
    }
    auto known = roots.find(*file.watch_directory_id);
    if (known == roots.end()) {
      std::optional<std::string> root;
      try {
        root = importer::watched_directory_path(library, *file.watch_directory_id);
      } catch (const std::exception& e) {
        media_log()->warn("[Media] Files of image #{} kept: the watched directory {} cannot be read: {}", image_id,
                          *file.watch_directory_id, e.what());
      }
      known = roots.emplace(*file.watch_directory_id, std::move(root)).first;
    }
    const auto& root = known->second;
    const fs::path path(text);
    if (!root || !path_inside_watched_root(*root, path)) {
      media_log()->warn("[Media] File of image #{} kept: {} lies outside its watched directory", image_id,
                        util::clip_for_echo(text));
      continue;
    }
    // The folder is held from here on: what is checked is what goes.
    if (!places) places = file_tracker::WritePlaces::of_library(library);
    const auto held = file_tracker::hold_file(*places, path);
    if (held.state == file_tracker::HeldFileState::Missing) continue;  // already gone
    // A link whose folder is inside goes as an entry (unlinkat never follows
    // it), whatever it names; a file whose folder really lies elsewhere stays.
    if (held.state == file_tracker::HeldFileState::Outside && !held.folder) {
      media_log()->warn("[Media] File of image #{} kept: {} lies outside the watched folders", image_id,
                        util::clip_for_echo(text));
      continue;
    }
    if (!importer::file_matches_image_hash(held.via(), removed.file_hash)) {
      media_log()->warn("[Media] File of image #{} kept: {} holds other content now", image_id,
                        util::clip_for_echo(text));
      continue;
    }
    if (const int error = file_tracker::remove_held_file(held); error != 0)
      media_log()->warn("[Media] File of image #{} not removed: {}: {}", image_id, util::clip_for_echo(text),
                        std::strerror(error));
  }
}

void release_content(const db::library::Library& library, std::int64_t image_id, const std::string& file_hash) {
  const std::string stem = file_hash.substr(0, 16);
  if (!importer::ThumbnailSpec::names_file(stem)) {
    media_log()->warn("[Media] Thumbnail and preview frames of image #{} kept: its hash '{}' names no file", image_id,
                      util::clip_for_echo(file_hash));
    return;
  }
  // A database that cannot be asked counts as still showing the content.
  if (importer::thumbnail_in_use(library, file_hash)) return;
  std::error_code ignored;
  fs::remove(importer::ThumbnailSpec::path(library.root(), stem), ignored);
  fs::remove(importer::ThumbnailSpec::failure_marker(library.root(), stem), ignored);
  video_preview::remove_preview_frames(library.root(), file_hash);
}

}  // namespace

bool path_inside_watched_root(const fs::path& root, const fs::path& recorded) {
  std::error_code error;
  const auto absolute_root = fs::absolute(root, error).lexically_normal();
  if (error) return false;
  const auto absolute_path = fs::absolute(recorded, error).lexically_normal();
  if (error || !strictly_inside(absolute_root, absolute_path)) return false;
  const auto resolved_root = fs::canonical(absolute_root, error);
  if (error) return false;
  const auto resolved_parent = fs::canonical(absolute_path.parent_path(), error);
  if (error) return false;
  return resolved_parent == resolved_root || strictly_inside(resolved_root, resolved_parent);
}

void delete_image(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                  bool delete_file) {
  const auto guard = lock_image(library.uuid(), directory_id, image_id);
  Removed removed;
  {
    std::optional<db::DbPool> pool;
    try {
      pool = library.directory_dbs().get_pool(directory_id);
    } catch (const std::exception& e) {
      throw DomainError::internal(e.what());
    }
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(pool->get());
    } catch (const std::exception& e) {
      throw DomainError::from_pool(e);
    }
    removed = delete_rows(
        **connection, image_id,
        delete_file ? "SELECT original_path, NULL FROM image_files WHERE image_id = ?1 ORDER BY id" : nullptr);
  }
  // Every file of a directory database lies under that directory's root.
  for (auto& file : removed.files) file.watch_directory_id = directory_id;
  if (removed.image_row) lower_image_count(library, directory_id);
  if (delete_file) remove_files(library, image_id, removed);
  release_content(library, image_id, removed.file_hash);
}

void delete_legacy_image(const db::library::Library& library, std::int64_t image_id, bool delete_file) {
  const auto guard = lock_image(library.uuid(), kLegacyImages, image_id);
  Removed removed;
  {
    std::optional<db::DbPool::Connection> connection;
    try {
      connection.emplace(library.pool().get());
    } catch (const std::exception& e) {
      throw DomainError::from_pool(e);
    }
    removed = delete_rows(
        **connection, image_id,
        delete_file ? "SELECT original_path, watch_directory_id FROM image_files WHERE image_id = ?1 ORDER BY id"
                    : nullptr);
  }
  // No directory counts these images: no counter to lower.
  if (delete_file) remove_files(library, image_id, removed);
  release_content(library, image_id, removed.file_hash);
}

}  // namespace quillmarsh::services::images
