// Removing watched directories from a library, for everything in the program
// that does: the delete routes (one directory, or several at once) and the
// removal of a parent folder together with its subfolders.
//
// A removed directory loses its live watch, its `watch_directories` row and
// its own database (directories/<id>.db with its -wal and -shm files); its
// music tracks stay in the library database, flagged unavailable. The media
// files on disk are never touched. Unless the images are kept, the
// directory's share of every tag's `post_count` is taken off (never below
// 0) and the thumbnails of its images are released: a thumbnail goes only
// when no image left in the library has the same content
// (services/importer/cleanup.h), so a picture that another directory also
// holds keeps its thumbnail.
//
// Only databases that exist are opened: an id without one (or without a
// row) counts 0 images, is still counted as deleted, and leaves no file
// behind. A database that cannot be opened or read (a damaged file) counts 0
// images too, and its file is deleted with the directory.
//
// No transaction spans the ids: the directories removed before a failure
// stay removed, and their thumbnails are still released.
//
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "db/library.h"
#include "services/context.h"

#include <cstdint>
#include <vector>

namespace quillmarsh::services::directories {

struct RemovalSummary {
  std::int64_t deleted = 0;      // the number of ids given, repeats and ids without a row included
  std::int64_t image_count = 0;  // images held by the databases that could be read
  bool images_removed = false;   // images not kept, and at least one database could be read
};

// Removes the directories `directory_ids` of `library`, in order: the watch
// of every id ends first (when the watcher runs), then for each id its tag
// counts (unless `keep_images`), its music, its database and its row. The
// thumbnails are released after the last id, and the watched roots and the
// directory change signal follow the table. An empty list does nothing.
// Throws util::DomainError (Internal): "Connection pool error: {}", the
// music withdrawal's error, "Database error: {}" (the row could not be
// deleted); the ids before the failing one stay removed. Blocking.
RemovalSummary delete_directories(const services::ServiceContext& state, const db::library::LibraryHandle& library,
                                  const std::vector<std::int64_t>& directory_ids, bool keep_images);

}  // namespace quillmarsh::services::directories
