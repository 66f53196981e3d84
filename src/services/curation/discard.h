// Discarding an image into its directory's dumpster and restoring it.
//
// Every file row of the image that is not discarded yet moves into the
// dumpster (file_tracker/dumpster.h decides which folder; the file keeps its
// path below the watched directory there) and is marked: `original_path`
// becomes the dumpster path, `curation_original_path` the old one,
// `curation_discarded_at` the time. A restore moves every discarded file of
// the image back and clears the marks.
//
// Both hold the image's lock (services/images/image_lock.h) from the first
// read to the commit, register every path they move in the program-made-move
// set before the first rename (so the watcher neither drops the record nor
// imports the file again), move every file before the database changes, and
// move the files back (last first) when a move or the transaction fails. No
// file is ever overwritten or left at two places (file_tracker/file_move.h).
// The image's row, tags, rating, favourite, thumbnail and counters stay.
//
// A viewer that may not see the directory gets the ordinary not-found
// answer. Nothing here creates a database. Failures are util::DomainError.
#pragma once

#include "services/context.h"
#include "services/file_tracker/contained_ops.h"
#include "services/visibility.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::services::curation {

// Moves `source` to `destination`, creating the destination's folders, never
// over an existing file, and only between folders that really lie in
// `places` (file_tracker/contained_ops.h). DomainError:
//   Invalid  "Refusing to overwrite existing file: {destination}"
//   Invalid  "File lies outside the watched folders"
//   Internal "Failed to create dumpster directory: {}"
//   Internal "Failed to copy media to dumpster: {}"   (also a source that is gone)
//   Internal "Failed to remove original media: {}"    (the copy was removed again)
// the braces holding the system's words. Blocking.
void move_media_file(const file_tracker::WritePlaces& places, const std::filesystem::path& source,
                     const std::filesystem::path& destination);

// Where `file` of the watched directory `directory` goes in `dumpster` (the
// folder file_tracker::choose_dumpster gives): its path below the directory,
// or its name alone when it lies elsewhere. Invalid "Invalid source path"
// when the path does not end in a plain name.
std::filesystem::path dumpster_destination(const std::filesystem::path& file, const std::filesystem::path& directory,
                                           const std::filesystem::path& dumpster);

struct DiscardRequest {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::optional<std::string> dumpster_path;
  std::optional<std::string> library_id;
  bool from_host_machine = false;
};

// Discards the image; the number of files moved. NotFound "Library '{}' not
// found or not mounted", "Watch directory not found", "Image file not found
// or already discarded"; the dumpster rules of file_tracker/dumpster.h; the
// errors of move_media_file; Internal "Database error: {}". Blocking.
std::size_t discard_image(const ServiceContext& context, const visibility::Viewer& viewer,
                          const DiscardRequest& request);

// Restores the image's discarded files; the number restored. NotFound
// "Library '{}' not found or not mounted", "Discarded image file not found";
// Invalid "Cannot restore because the original path already exists: {}";
// the errors of move_media_file; Internal "Database error: {}". Blocking.
std::size_t restore_image(const ServiceContext& context, const visibility::Viewer& viewer, std::int64_t image_id,
                          std::int64_t directory_id, const std::optional<std::string>& library_id);

}  // namespace quillmarsh::services::curation
