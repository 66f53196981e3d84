// Removing what the library recorded for files that are gone: the sweep over
// one directory database (`cleanup_missing_files`) and the release of a
// thumbnail once no image of the library shows it any more.
//
// The sweep removes a file row only when the file counts as deleted by the
// shared missing-versus-offline check (services/file_tracker/presence.h):
// with the watched directory's root absent, unreadable or emptied, nothing
// is removed and the rows are marked 'drive_offline' instead; rows marked so
// return to 'available' when their file is seen again. A row outside the
// directory's root is judged by the root of the watched directory that holds
// it (file_tracker/other_directories.h): with that root gone it is marked
// 'drive_offline', never removed. An image goes with its
// last file row (its tags with it, by cascade); its thumbnail goes only when
// no other image of the library has the same content. Paths the program is
// moving itself are left alone. Every image that goes is announced with
// `image_removed` and the directory's counters are recounted once the sweep
// ends (services/file_tracker/record_changes.h).
//
// No transaction: every statement commits on its own. Blocking.
#pragma once

#include "db/library.h"
#include "util/domain_error.h"
#include "services/events.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::file_tracker {
class SuppressedPaths;
}

namespace quillmarsh::services::importer {

// Sweeps directory `directory_id` of `library` and returns the number of
// file rows it deleted. A directory without a `watch_directories` row has no
// root to vouch for absent files: nothing is deleted. Throws util::DomainError
// (Internal): the directory database's own error text, "Connection pool
// error: {}" or "Database error: {}".
std::int64_t cleanup_missing_files(const events::EventSender& events, const db::library::Library& library,
                                   std::int64_t directory_id,
                                   const file_tracker::SuppressedPaths* suppressed = nullptr);

// One image of one directory database, left out of thumbnail_in_use: the
// image that is giving the content up (it is being changed or removed).
struct ExcludedImage {
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// Whether an image of `library` (any directory database, or the library
// database's own images table) has content whose thumbnail is named like
// `file_hash`'s, `excluded` not counted. A database that cannot be asked
// counts as using it, so a shared thumbnail is never removed on a guess.
bool thumbnail_in_use(const db::library::Library& library, std::string_view file_hash,
                      std::optional<ExcludedImage> excluded = std::nullopt);

// Deletes the thumbnail of `file_hash`, or the memory that it could not be
// made, unless thumbnail_in_use; a failed removal is ignored (the file may
// already be gone). A hash that cannot name a thumbnail
// (ThumbnailSpec::names_file) removes nothing.
void release_thumbnail(const db::library::Library& library, std::string_view file_hash);

// The number of file rows of image `image_id`, and its stored file_hash, in
// a directory database; nothing when the database cannot tell (or, for the
// hash, holds none).
std::optional<std::int64_t> count_file_records(SQLite::Database& db, std::int64_t image_id);
std::optional<std::string> stored_image_hash(SQLite::Database& db, std::int64_t image_id);
// The file rows other than `file_id` that record `path`, and those of image
// `image_id`; nothing when the database cannot tell.
std::optional<std::int64_t> count_other_files_at_path(SQLite::Database& db, const std::string& path,
                                                      std::int64_t file_id);
std::optional<std::int64_t> count_other_files_of_image(SQLite::Database& db, std::int64_t image_id,
                                                       std::int64_t file_id);

// A connection of `library`'s own database, or of directory `directory_id`'s
// database. Throw util::DomainError (Internal): "Connection pool error: {}", or
// the directory database's own error text when it cannot be opened.
db::DbPool::Connection library_connection(const db::library::Library& library);
db::DbPool::Connection directory_connection(const db::library::Library& library, std::int64_t directory_id);

// The `path` of directory `directory_id` in the library database; nothing
// when it has no row. Throws util::DomainError ("Connection pool error: {}",
// "Database error: {}").
std::optional<std::string> watched_directory_path(const db::library::Library& library, std::int64_t directory_id);

}  // namespace quillmarsh::services::importer
