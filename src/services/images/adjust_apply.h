// Writing brightness, contrast and gamma into an image's file on disk, in
// the file's own format, so that the image keeps its id, path, tags, rating
// and favourite while its content, hash, name, size, dimensions and
// thumbnail change.
//
// The new content is encoded into a sibling, flushed and hashed before the
// directory database's write transaction opens; inside it the row is
// updated (guarded by the hash the client saw), the thumbnail made, a
// verified backup of the previous content written, and the sibling swapped
// in (services/images/file_exchange.h). The folder is flushed before COMMIT,
// so a committed row never describes content the folder does not hold.
// While the exchange runs, the image path, the sibling and the backup are
// registered as the program's own moves, so the watcher and scans leave the
// image alone. The image's lock (image_lock.h) is held throughout, so edits
// of one image run one after the other.
//
// Never lose the original: the backup goes only after COMMIT, or once the
// image path is known to hold the previous content again; in every other
// failure it stays beside the image, a "[Media] Previous content of image
// #{} kept at {}" warning is logged and the error ends with " (previous
// content kept at {path})". EXIF, ICC and XMP of the source are carried
// over, so the picture keeps its orientation and colours.
//
// Failures are util::DomainError with the texts of the file exchange and
// those listed below. Blocking.
#pragma once

#include "db/library.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/images/adjust_pixels.h"
#include "services/images/file_exchange.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::services::images {

struct ApplyAdjustmentRequest {
  ImageAdjustmentRequest values;
  std::string expected_file_hash;
};

// The lower-case text after the file name's last dot; empty without one (or
// when the only dot starts the name).
std::string adjustment_extension(const std::filesystem::path& path);

// The file's modification time as "2025-03-04T05:06:07.250+00:00"; nothing
// when it cannot be read or lies before 1970.
std::optional<std::string> modified_time_rfc3339(const std::filesystem::path& path);

// Loads the image through load_adjustment_source, and with the image's lock
// held: Invalid "Image changed since the adjustment operation started" when
// `expected_file_hash` is not the row's or the file's; {"adjusted": false,
// "message": "No adjustments needed"} when all values are 0; otherwise the
// write path, answering {"adjusted": true, "brightness", "contrast",
// "file_hash", "file_modified_at", "file_size", "filename", "gamma",
// "height", "thumbnail_url", "url", "width"} (the URLs carry the library's
// uuid). Other refusals: Invalid "Cannot adjust .{} files" (jpg, jpeg, png,
// bmp, tif, tiff and webp are written; JPEG at quality 75, WebP lossless),
// Invalid "Adjusted image duplicates another image in this directory",
// Invalid "Image changed while adjustments were being prepared", Invalid
// "Image changed before adjusted metadata could be committed"; Internal
// "Failed to open image: {}", "Failed to save adjusted image: {}", "IO
// error: {}", "Hash error: {}", "Database error: {}", "Failed to generate
// adjusted image thumbnail", "Failed to publish adjusted thumbnail: {}",
// "Failed to commit adjusted metadata: {}". `steps` replaces the exchange's
// moves, removals, hashes and folder flush (tests).
nlohmann::json apply_adjustments(const db::library::LibraryRegistry& libraries,
                                 file_tracker::SuppressedPaths& suppressed, const std::string& library_id,
                                 std::int64_t directory_id, std::int64_t image_id,
                                 const ApplyAdjustmentRequest& request, const visibility::Viewer& viewer,
                                 const ExchangeSteps& steps = ExchangeSteps::system());

}  // namespace quillmarsh::services::images
