// Importing one media file into the database of one watched directory: the
// single way files enter the library (uploads, the directory watcher,
// rescans, the import-file route, online sources, generation outputs).
//
// import_file recognises a path already recorded (and notices changed
// content there), recognises content already present under another path
// (and only records the new path), and otherwise records a new image or
// video with its hashes, sizes, dates and derived names, makes its
// thumbnail, announces it with `image_added` and has the directory's
// counters recounted (file_tracker/record_changes.h). Changed content at a
// recorded path replaces that path's image, and an image that goes so is
// announced with `image_removed`. A fast import leaves out the video probe,
// the sampled hash and the thumbnail, which the import-completion task fills
// in later.
//
// Concurrent imports of new files into one directory share transactions:
// each caller reads its own file, the rows of every file queued meanwhile
// are written in one transaction with one recount of the directory
// (bulk_import.h), and each caller then makes its own thumbnail and event.
// A caller waits only for a write another caller is doing, never for a pool
// task. What each caller gets back, its errors included, is what it would
// get importing alone; within a batch, and against writers outside this
// process, the uniqueness of `images.file_hash` and
// `image_files.original_path` settles which one imports and which end as
// duplicates. Blocking (file reads, ffprobe, thumbnail encoding, SQLite):
// run it on the blocking pool.
#pragma once

#include "db/library.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::file_tracker {
class RecordChanges;
}

namespace quillmarsh::services::importer {

enum class ImportStatus { Imported, Duplicate, Error };

// "imported", "duplicate", "error".
std::string_view import_status_text(ImportStatus status);

struct ImportResult {
  ImportStatus status = ImportStatus::Error;
  std::optional<std::int64_t> image_id;      // absent for status Error
  std::optional<std::int64_t> directory_id;  // the id the call was given
  std::optional<std::string> filename;       // the content's file name (imported, race-resolved duplicate)
  // Absent for Imported; else "File not found", "Not a file", "Path already
  // imported", "Duplicate file (added new path reference)" or "Duplicate
  // file (race condition resolved)".
  std::optional<std::string> message;
};

// Imports the file at `path` (used exactly as given and stored unchanged;
// metadata follows symbolic links) into directory `directory_id` of
// `library`. Throws util::DomainError (Internal) with "Connection pool
// error: {}", "Hash error: {}", "Database error: {}", "Stat error: {}",
// "Hash lookup after conflict: {}" or the directory database's own error
// text. Only the state's event channel is used.
ImportResult import_file(const services::ServiceContext& state, const db::library::Library& library, const std::string& path,
                         std::int64_t directory_id, bool fast_import);
// The same as one change of a larger batch of directory `directory_id`
// (changes.directory_id()), which recounts once when it ends; the file is
// written alone, in autocommit, not in a shared transaction.
ImportResult import_file(const services::ServiceContext& state, const db::library::Library& library, const std::string& path,
                         file_tracker::RecordChanges& changes, bool fast_import);

// What concurrent single imports (the first overload) did so far: their
// shared transactions, the files written in them, and the files waiting for
// one now.
struct SharedWriteCounters {
  std::uint64_t batches = 0;
  std::uint64_t files = 0;
  std::uint64_t waiting = 0;
};
SharedWriteCounters shared_write_counters();

// The event announcing a new image: its `thumbnail` URL in the form the
// thumbnail route takes ("/api/images/{id}/thumbnail?directory_id=..&library_id=..&file_hash=..").
std::string thumbnail_url(std::int64_t image_id, std::int64_t directory_id, std::string_view library_id,
                          std::string_view file_hash);

// Which media kinds a watched directory admits.
struct DirectoryMediaSettings {
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
};

// Reads the directory's three flags from the library database. Throws
// util::DomainError: "Connection pool error: {}", or "Database error: {}"
// (also for an id without a row or a NULL flag).
DirectoryMediaSettings directory_media_settings(const db::library::Library& library, std::int64_t directory_id);

// The path without its last component, as imports store it in
// `import_source`: "a/b" for "a/b/c.jpg", "/" for "/c.jpg", "" for "c.jpg".
std::string parent_text(std::string_view path);

// Writes the one byte "2" to `path` (created or truncated; the folder must
// exist). Throws std::system_error.
void write_artwork_marker(const std::filesystem::path& path);

// What an import records of new content, worked out from the file alone (no
// database), so that bulk imports (bulk_import.h) record exactly what
// import_file does; a normal (not fast) import adds the sampled hash of a
// picture, and a video's probed size and duration. Throws util::DomainError
// ("Hash error: {}", "Stat error: {}").
struct NewFileFacts {
  std::string file_hash;
  std::string filename;           // the first 16 hash digits, ".", the extension
  std::string original_filename;  // the path's last component
  std::string extension;          // lower-cased
  std::string import_source;      // the parent folder as text
  std::int64_t file_size = 0;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::string> file_created_at;
  std::optional<std::string> file_modified_at;
  std::optional<std::string> perceptual_hash;
  std::optional<double> duration;
};
NewFileFacts describe_new_file(const std::string& path, bool fast_import = true);

// The thumbnail of new content, unless the library has one for this hash
// already; a failure is logged where it happened and otherwise ignored.
void make_thumbnail(const db::library::Library& library, const std::string& path, const std::string& hash);

// The turn that this process's writes into directory `directory_id`'s
// database take before SQLite's own write lock (see import.cpp). Take a
// connection first and the turn after: never wait for a pooled connection
// while holding it.
std::mutex& directory_write_turn(const db::library::Library& library, std::int64_t directory_id);

// Binds the value an optional holds at `index`, or NULL when it is empty.
void bind_optional(SQLite::Statement& statement, int index, const auto& value) {
  if (value)
    statement.bind(index, *value);
  else
    statement.bind(index);
}

}  // namespace quillmarsh::services::importer
