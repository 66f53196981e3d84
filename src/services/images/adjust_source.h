// What an adjustment of one image may read, and the checks that applying,
// previewing and deleting share: the range check of the adjustment values,
// the resolution of the image's one live file (the adjustment source) and
// whether any image of a library still has a given content.
//
// The source is resolved through the same library, directory and
// visibility rules as every single-image route, with the adjustment routes'
// own answers: a directory the viewer may not see is answered exactly like
// one without a database. An image known under several live paths (a
// duplicate recorded as one image) is never rewritten or previewed, and a
// symbolic link is never followed: the file that is read must be the one
// the directory entry names.
//
// Failures are util::DomainError with the texts below. None of the
// operations writes anything or takes a lock. Blocking.
#pragma once

#include "db/library.h"
#include "services/images/adjust_pixels.h"
#include "services/visibility.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::images {

// Brightness -200 .. +200, then contrast -100 .. +100, then gamma
// -100 .. +100, bounds included; the first value out of range decides:
// Invalid "Brightness must be between -200 and +200", "Contrast must be
// between -100 and +100" or "Gamma must be between -100 and +100".
void validate_adjustments(const ImageAdjustmentRequest& values);

// The one file an adjustment or a preview reads.
struct AdjustmentSource {
  std::filesystem::path path;      // the image's only live file path, as recorded
  std::string file_hash;           // `images.file_hash` as read in this call
  db::library::LibraryHandle library;
};

// Resolves library `library_id` ("primary" exactly, or a uuid), directory
// `directory_id` and image `image_id`:
//   NotFound "Library '{}' not found or not mounted" (the id as sent);
//   NotFound "Directory {} not found in library '{}'" (the library's uuid,
//     also for "primary") when the directory has no database or `viewer`
//     may not see it;
//   Internal: the directory database's own error text, "Connection pool
//     error: {}";
//   NotFound "Image {} not found in library '{}' directory {}";
//   Internal "Database error: {}" (a NULL file_hash too);
//   NotFound "Image file not found" without a live file row (`file_exists` = 1);
//   Invalid "Image adjustment is ambiguous because multiple existing file
//     paths share this image" with two or more;
//   NotFound "Image file not found on disk" when the one path is gone or is
//     no regular file; Invalid "Image adjustments do not follow symbolic
//     links" when it is a link (whatever it points to).
// When it returns, the path was a regular file (not a link) at the moment of
// the check.
AdjustmentSource load_adjustment_source(const db::library::LibraryRegistry& libraries, const std::string& library_id,
                                        std::int64_t directory_id, std::int64_t image_id,
                                        const visibility::Viewer& viewer);

// Where an image lives in a library: its directory database and its id.
struct ImageLocation {
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// Whether any image of `library` still has content `file_hash` (by the
// thumbnail name it gives), `excluded` not counted: the thumbnail check of
// services/importer/cleanup.h. A database that cannot be asked counts as
// holding the hash, so a shared thumbnail is never removed on a guess; it
// never throws.
bool file_hash_in_use(const db::library::Library& library, std::string_view file_hash,
                      std::optional<ImageLocation> excluded = std::nullopt);

}  // namespace quillmarsh::services::images
