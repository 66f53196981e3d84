// Removing the record of one path that vanished from a watched directory: the
// work behind the watcher's removals and moves-away, and behind the
// library's "file missing" route.
//
// `remove_file_record` deletes the `image_files` row of a path; when no other
// file of its image remains, the image goes too (its tags by cascade) and its
// thumbnail unless another image of the library shows the same content.
// Every image that goes is announced with `image_removed`, and the
// directory's counters are recounted once per call (record_changes.h).
//
// `remove_vanished_path` is what the watcher calls: it first makes sure the
// path is really gone (a regular file there again is handed back to the
// import, so a program-made rename never deletes a record), that the
// directory's root vouches for the absence (services/file_tracker/presence.h)
// and that the program is not moving the path itself; for a vanished folder
// it removes the records of the files that were below it.
//
// No transaction; every statement commits on its own. Blocking.
#pragma once

#include "db/library.h"
#include "util/domain_error.h"
#include "services/events.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmarsh::services::file_tracker {

class SuppressedPaths;

// Throws util::DomainError (Internal): the directory database's own error
// text, "Connection pool error: {}" or "Database error: {}". A path without a
// row (never imported, a folder, a failed lookup) changes nothing.
void remove_file_record(const events::EventSender& events, const db::library::Library& library,
                        const std::string& path, std::int64_t directory_id);

enum class VanishedOutcome {
  Removed,     // the records of the path (or of the files below it) are gone, or there were none
  Reappeared,  // a regular file is at the path: it should be imported, not removed
  Kept,        // the absence could not be confirmed (offline root, lookup error, program move)
};

// The records of `from` (a file, or every file below a folder) now name
// `to`: the file was renamed inside the watched tree and keeps its image,
// tags, ratings and favourite. An image whose names were taken from the
// moved file (its only file, or the one its names describe) takes the new
// file name as `original_filename`, the new folder as `import_source` and
// the new extension in `filename`; when the name it shows changed, it is
// announced with `image_renamed`. A record already at a destination belongs
// to a file the rename replaced, and goes first. Returns the file rows
// renamed. Throws as remove_file_record.
// With `released_thumbnails`, the hashes of images that went are added there
// for the caller to release (follow_ups.h) instead of being released here.
std::int64_t rename_file_records(const events::EventSender& events, const db::library::Library& library,
                                 std::int64_t directory_id, const std::string& from, const std::string& to,
                                 std::vector<std::string>* released_thumbnails = nullptr);

// `root`: the watched directory's own path. `released_thumbnails` as for
// rename_file_records; `recorded_here` tells whether this directory's
// database recorded the path (or files below it). Throws as
// remove_file_record.
VanishedOutcome remove_vanished_path(const events::EventSender& events, const db::library::Library& library,
                                     std::int64_t directory_id, const std::filesystem::path& root,
                                     const std::string& path, const SuppressedPaths* suppressed,
                                     std::vector<std::string>* released_thumbnails = nullptr,
                                     bool* recorded_here = nullptr);

}  // namespace quillmarsh::services::file_tracker
