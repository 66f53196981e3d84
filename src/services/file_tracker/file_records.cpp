#include "services/file_tracker/file_records.h"

#include "services/file_tracker/presence.h"
#include "services/file_tracker/record_changes.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/cleanup.h"
#include "services/importer/import.h"
#include "services/importer/media_kinds.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

namespace quillmarsh::services::file_tracker {
namespace {

// The recorded paths strictly below `folder`, found through the unique
// index on original_path.
std::vector<std::string> recorded_paths_below(SQLite::Database& db, const std::string& folder) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  std::string upper = prefix;
  upper.back() = '/' + 1;
  std::vector<std::string> paths;
  SQLite::Statement query(db, "SELECT original_path FROM image_files WHERE original_path >= ?1 AND original_path < ?2");
  query.bind(1, prefix);
  query.bind(2, upper);
  while (query.executeStep()) paths.push_back(query.getColumn(0).getString());
  return paths;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string file_name_of(const std::string& path) {
  return std::string(importer::last_component(path).value_or(path));
}

// What became of an image's thumbnail when the image went: released at once
// (`later` unset), or handed over for a release made for many at once.
struct ThumbnailRelease {
  const db::library::Library& library;
  std::vector<std::string>* later = nullptr;

  void operator()(const std::string& hash) const {
    if (later)
      later->push_back(hash);
    else
      importer::release_thumbnail(library, hash);
  }
};

struct DeletedRow {
  std::optional<std::int64_t> image;  // the image that went with its last file
  std::optional<std::string> hash;    // its content hash, whose thumbnail may go
};

// Deletes the file row of `path`, and its image when no other file of the
// image remains. The connection is given back before the caller releases the
// thumbnail: that check asks every database of the library, this one too.
DeletedRow delete_file_row_only(const db::library::Library& library, const std::string& path,
                                std::int64_t directory_id) {
  auto connection = importer::directory_connection(library, directory_id);
  SQLite::Database& db = *connection;

  std::int64_t file_id = 0;
  std::int64_t image_id = 0;
  try {
    SQLite::Statement query(db, "SELECT id, image_id FROM image_files WHERE original_path = ?1");
    query.bind(1, path);
    if (!query.executeStep()) return {};
    file_id = query.getColumn(0).getInt64();
    image_id = query.getColumn(1).getInt64();
  } catch (const SQLite::Exception&) {
    // An unreadable record is left for the next rescan's sweep.
    return {};
  }

  try {
    // The file row and, with its last file, the image go together: no reader
    // sees an image without files, and a crash leaves neither half behind.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    std::int64_t other_files = 0;
    {
      SQLite::Statement count(db, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2");
      count.bind(1, image_id);
      count.bind(2, file_id);
      if (count.executeStep()) other_files = count.getColumn(0).getInt64();
    }
    {
      SQLite::Statement remove_file(db, "DELETE FROM image_files WHERE id = ?1");
      remove_file.bind(1, file_id);
      remove_file.exec();
    }
    if (other_files != 0) {
      transaction.commit();
      return {};
    }

    std::optional<std::string> hash;
    {
      SQLite::Statement query(db, "SELECT file_hash FROM images WHERE id = ?1");
      query.bind(1, image_id);
      if (query.executeStep() && !query.getColumn(0).isNull()) hash = query.getColumn(0).getString();
    }
    SQLite::Statement remove_image(db, "DELETE FROM images WHERE id = ?1");
    remove_image.bind(1, image_id);
    const bool removed = remove_image.exec() > 0;
    transaction.commit();
    return DeletedRow{removed ? std::optional(image_id) : std::nullopt, std::move(hash)};
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

// delete_file_row_only, then the thumbnail: once committed, so that the check
// for other users no longer counts this image. Returns the image that went.
std::optional<std::int64_t> delete_file_row(const db::library::Library& library, const std::string& path,
                                            std::int64_t directory_id, const ThumbnailRelease& release) {
  auto deleted = delete_file_row_only(library, path, directory_id);
  if (deleted.hash) release(*deleted.hash);
  return deleted.image;
}

// An image's names (original_filename, import_source and the extension of
// its stored filename) describe the path they were taken from: its only
// file, or among several the one they name. When that file has moved from
// `old_path` to `new_path` they follow it, so that the name shown, the
// folder view and the name sort see the file where it is now. Returns the
// image when the name it shows changed.
std::optional<std::int64_t> follow_image_names(SQLite::Database& db, const std::string& old_path,
                                               const std::string& new_path) {
  SQLite::Statement query(db,
                          "SELECT f.image_id, i.original_filename, i.import_source, i.filename, "
                          "(SELECT COUNT(*) FROM image_files o WHERE o.image_id = f.image_id AND o.id != f.id) "
                          "FROM image_files f JOIN images i ON i.id = f.image_id WHERE f.original_path = ?1");
  query.bind(1, new_path);
  if (!query.executeStep()) return std::nullopt;
  const std::int64_t image_id = query.getColumn(0).getInt64();
  const auto text = [&](int index) {
    return query.getColumn(index).isNull() ? std::optional<std::string>() : query.getColumn(index).getString();
  };
  const auto shown_name = text(1);
  const auto source = text(2);
  std::string stored_name = query.getColumn(3).getString();
  const bool only_file = query.getColumn(4).getInt64() == 0;
  if (!only_file && (shown_name != file_name_of(old_path) || source != importer::parent_text(old_path)))
    return std::nullopt;

  // The stored name is the content's hash stem and the extension.
  const auto old_extension = importer::lowered_extension(old_path).value_or("");
  const auto new_extension = importer::lowered_extension(new_path).value_or("");
  if (old_extension != new_extension) stored_name = stored_name.substr(0, stored_name.rfind('.')) + "." + new_extension;
  const std::string new_name = file_name_of(new_path);
  SQLite::Statement update(db,
                           "UPDATE images SET original_filename = ?1, import_source = ?2, filename = ?3 WHERE id = ?4");
  update.bind(1, new_name);
  update.bind(2, importer::parent_text(new_path));
  update.bind(3, stored_name);
  update.bind(4, image_id);
  update.exec();
  if (shown_name == new_name) return std::nullopt;
  return image_id;
}

}  // namespace

void remove_file_record(const events::EventSender& events, const db::library::Library& library,
                        const std::string& path, std::int64_t directory_id) {
  RecordChanges changes(events, library, directory_id);
  if (const auto gone = delete_file_row(library, path, directory_id, {library})) changes.removed(*gone);
}

std::int64_t rename_file_records(const events::EventSender& events, const db::library::Library& library,
                                 std::int64_t directory_id, const std::string& from, const std::string& to,
                                 std::vector<std::string>* released_thumbnails) {
  const ThumbnailRelease release{library, released_thumbnails};
  RecordChanges changes(events, library, directory_id);
  std::vector<std::pair<std::string, std::string>> moves;
  {
    auto connection = importer::directory_connection(library, directory_id);
    try {
      SQLite::Statement query(*connection, "SELECT 1 FROM image_files WHERE original_path = ?1");
      query.bind(1, from);
      if (query.executeStep()) {
        moves.emplace_back(from, to);
      } else {
        const std::string folder = from.size() > 1 && from.back() == '/' ? from.substr(0, from.size() - 1) : from;
        for (const auto& path : recorded_paths_below(*connection, from))
          moves.emplace_back(path, to + path.substr(folder.size()));
      }
    } catch (const SQLite::Exception& error) {
      throw util::DomainError::from_sqlite(error);
    }
  }
  std::int64_t renamed = 0;
  // An import of the new name (the watcher sees the renamed folder's files
  // as new ones) may record it between clearing the destination and moving
  // the row there; the destination is then cleared again, a few times at most.
  constexpr int MOVE_ATTEMPTS = 5;
  for (const auto& [old_path, new_path] : moves) {
    for (int attempt = 1;; ++attempt) {
      if (const auto replaced = delete_file_row(library, new_path, directory_id, release)) changes.removed(*replaced);
      auto connection = importer::directory_connection(library, directory_id);
      try {
        SQLite::Statement update(
            *connection, "UPDATE image_files SET original_path = ?1, file_extension = ?2 WHERE original_path = ?3");
        update.bind(1, new_path);
        update.bind(2, importer::lowered_extension(new_path).value_or(""));
        update.bind(3, old_path);
        const int moved = update.exec();
        renamed += moved;
        if (moved != 0)
          if (const auto image = follow_image_names(*connection, old_path, new_path))
            changes.renamed(*image, file_name_of(new_path));
        break;
      } catch (const SQLite::Exception& error) {
        if (error.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE && attempt < MOVE_ATTEMPTS) continue;
        throw util::DomainError::from_sqlite(error);
      }
    }
  }
  return renamed;
}

VanishedOutcome remove_vanished_path(const events::EventSender& events, const db::library::Library& library,
                                     std::int64_t directory_id, const std::filesystem::path& root,
                                     const std::string& path, const SuppressedPaths* suppressed,
                                     std::vector<std::string>* released_thumbnails, bool* recorded_here) {
  const ThumbnailRelease release{library, released_thumbnails};
  if (recorded_here) *recorded_here = false;
  if (suppressed && suppressed->is_suppressed(path)) return VanishedOutcome::Kept;
  switch (look_up_file(path)) {
    case FileLookup::Present:
      return is_regular_file(path) ? VanishedOutcome::Reappeared : VanishedOutcome::Kept;
    case FileLookup::Unknown:
      return VanishedOutcome::Kept;
    case FileLookup::Missing:
      break;
  }
  // A delete event is a real deletion, so an emptied root is no reason for
  // doubt here; an absent or unreadable one is (the drive went away).
  if (check_root(root, false) != RootState::Online) return VanishedOutcome::Kept;

  RecordChanges changes(events, library, directory_id);
  std::vector<std::string> below;
  {
    auto connection = importer::directory_connection(library, directory_id);
    try {
      SQLite::Statement query(*connection, "SELECT 1 FROM image_files WHERE original_path = ?1");
      query.bind(1, path);
      if (query.executeStep()) {
        if (recorded_here) *recorded_here = true;
      } else {
        below = recorded_paths_below(*connection, path);
      }
    } catch (const SQLite::Exception& error) {
      throw util::DomainError::from_sqlite(error);
    }
  }
  if (below.empty()) {
    if (const auto gone = delete_file_row(library, path, directory_id, release)) changes.removed(*gone);
    return VanishedOutcome::Removed;
  }
  if (recorded_here) *recorded_here = true;
  // A folder went away (deleted, or moved out of the tree): the events of the
  // files inside it are never reported, so their records go here.
  for (const auto& file : below) {
    if (look_up_file(file) != FileLookup::Missing) continue;
    if (suppressed && suppressed->is_suppressed(file)) continue;
    if (const auto gone = delete_file_row(library, file, directory_id, release)) changes.removed(*gone);
  }
  return VanishedOutcome::Removed;
}

}  // namespace quillmarsh::services::file_tracker
