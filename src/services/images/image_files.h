// The rows that say which file on disk holds an image and which content
// version it is: the image's hash, its live files, the choice among them of
// the one whose content is still current, and the watched folder an upload
// goes to. The single-image routes (the original file, thumbnails, preview
// frames, uploads) all read them here, so every route picks the same file
// and refuses the same stale versions.
//
// Failures are DomainError: a statement that fails is Internal "Database
// error: {}".
#pragma once

#include "db/library.h"
#include "services/visibility.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace quillmarsh::services::images {

// The `images.file_hash` of an image on a connection of its directory's
// database (or of library.db in the older layout): NotFound "Image not
// found", Internal "Database error: file_hash is not text" for a NULL hash.
// Blocking.
std::string read_image_hash(SQLite::Database& db, std::int64_t image_id);

// The `images.filename` of an image: Internal "Database error: Query
// returned no rows" without its row, "Database error: filename is not text"
// for a NULL name. Blocking.
std::string read_image_filename(SQLite::Database& db, std::int64_t image_id);

enum class LiveFiles {
  All,          // every file still present (`file_exists` = 1)
  Undiscarded,  // those of them curation has not discarded
};

// The recorded paths of the image's live files, in recording order. Blocking.
std::vector<std::string> live_file_paths(SQLite::Database& db, std::int64_t image_id, LiveFiles which);

// The current hash of an image with a live file curation has not
// discarded: read_image_hash's errors, then NotFound "Image file not found".
// Blocking.
std::string active_image_hash(SQLite::Database& db, std::int64_t image_id);

// Whether the viewer may see an image that library.db itself keeps (the
// older single-database layout): always for the unrestricted viewer,
// otherwise when one of its files lies in a directory the viewer may see.
// The errors of visibility::load_visible_directory_ids. Blocking.
bool library_db_image_visible(SQLite::Database& library_db, std::int64_t image_id,
                              const visibility::Viewer& viewer);

struct ResolvedFile {
  std::filesystem::path path;
  std::string file_hash;  // the current hash, read in the same call
};

// Among the live `paths` of an image (recording order) whose current hash is
// `hash`, the one that holds its content: none is NotFound "Image file not
// found"; a single one is returned without looking at the disk; among
// several, the first regular file whose content still matches the hash;
// when none matches but one still exists, NotFound "No file matches the
// current image version"; when none exists any more, the first path (the
// caller checks availability before opening it). Blocking (hashing among
// several paths).
ResolvedFile choose_current_file(std::string hash, const std::vector<std::string>& paths);

// The folder of the watched directory an upload goes to. A directory without
// its database or row, or one hidden from the viewer, is NotFound "Directory
// not found" as if absent; a disabled one takes no files: Invalid "Directory
// is disabled". Also Internal "Connection pool error: {}". Blocking.
std::filesystem::path upload_folder(const db::library::Library& library, std::int64_t directory_id,
                                    const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::images
