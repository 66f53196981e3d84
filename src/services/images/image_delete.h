// Deleting one image of a directory database: its tag links, file records
// and row in one write transaction, then (on request) its files on disk,
// then its thumbnail and preview frames once no image of the library shows
// the same content any more.
//
// Rows go before files, so a failure leaves at worst a file without a record
// (the next scan finds it again), never a record without its file. A file is
// removed only when it lies inside its watched directory (the recorded path
// made absolute and normalised, and its parent folder with links resolved,
// both inside the root, component by component) and still holds the image's
// content; what is removed is the directory entry (a symbolic link's target
// is never touched). Anything else stays on disk with a "[Media] " warning.
// Thumbnails and preview frames are removed only for hash-shaped names.
//
// Holds the image's lock (services/images/image_lock.h) throughout. The
// caller has checked that the directory's database exists and may be seen.
// Blocking.
#pragma once

#include "db/library.h"

#include <cstdint>

namespace quillmarsh::services::images {

// Throws util::DomainError: NotFound "Image not found" (nothing changed);
// Internal "Database error: {}", "Connection pool error: {}" or the
// database's own opening failure (nothing changed unless the COMMIT itself
// failed). Everything after the commit (the count, files, thumbnail, frames)
// is done as far as it goes and never turns the delete into a failure.
void delete_image(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                  bool delete_file);

// The same for an image of the legacy tables of the library's own library.db
// (the older single-database layout). Each file's root is that of the
// watched directory its file row names (`watch_directory_id`); a file that
// names none stays on disk with a warning. No directory counter changes.
// Locked as directory kLegacyImages. The same failures.
inline constexpr std::int64_t kLegacyImages = 0;
void delete_legacy_image(const db::library::Library& library, std::int64_t image_id, bool delete_file);

// Whether `recorded` may be removed as a file of the watched directory
// `root`: see above. Reads the disk (resolves the parent's links).
bool path_inside_watched_root(const std::filesystem::path& root, const std::filesystem::path& recorded);

}  // namespace quillmarsh::services::images
