// One image of a watched directory, addressed by its id, its directory and
// its library: the resolution every single-image route shares, the choice
// of the file on disk that holds the image's current content, and the two
// ways files leave the server (the original with byte ranges, thumbnails
// and preview frames as immutable answers).
//
// Every route resolves the library ("primary" or a uuid), then the
// directory: its database file must exist and the caller must be allowed to
// see it (routes/visibility.h); a hidden directory gets the same 404 as one
// that does not exist, so hidden images cannot be found by trying ids.
// Content versions: a URL's `file_hash` names the content it was made for;
// a route that serves content refuses a hash that is no longer current.
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"
#include "services/images/image_files.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::routes::images {

// The query of the single-image routes; each route decides which keys it needs.
struct ImageFileQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::optional<std::string> file_hash;
};
QUILLMARSH_RECORD(ImageFileQuery, OPTIONAL(directory_id), OPTIONAL(library_id), OPTIONAL(file_hash));

// The pool of a directory's database once its file exists and `viewer` may
// see the directory; NotFound "Directory not found" otherwise, Internal with
// the failure's own text when it cannot be opened. Blocking.
db::DbPool visible_directory_pool(const db::library::Library& library, std::int64_t directory_id,
                                  const visibility::Viewer& viewer);

// The `images.file_hash` of an image on a connection of its directory's
// database: NotFound "Image not found", Internal "Database error: {}" (a
// NULL hash too). The service's (services/images/image_files.h). Blocking.
std::string read_image_hash(SQLite::Database& directory_db, std::int64_t image_id);

// The image's current `images.file_hash`. NotFound "Directory not found" /
// "Image not found"; Internal "Database error: {}" (a NULL hash too) and the
// pool errors above. Blocking.
std::string current_image_hash(const db::library::Library& library, std::int64_t directory_id, std::int64_t image_id,
                               const visibility::Viewer& viewer);

// For routes that may be given an image id without its directory (detail,
// rating): the first directory database of the library, among those the
// viewer may see, that holds the id. Blocking.
std::optional<std::int64_t> find_visible_image_directory(const db::library::Library& library, std::int64_t image_id,
                                                         const visibility::Viewer& viewer);

// Whether the viewer may see an image that library.db itself keeps (the
// older single-database layout): always for the unrestricted viewer,
// otherwise when one of its files lies in a directory the viewer may see.
// The errors of visibility::load_visible_directory_ids. The service's
// (services/images/image_files.h). Blocking.
bool legacy_image_visible(SQLite::Database& library_db, std::int64_t image_id, const visibility::Viewer& viewer);

using services::images::ResolvedFile;

// The recorded path that holds the image's current content, chosen by
// services::images::choose_current_file among the live rows (`file_exists`
// = 1, curation-discarded ones included) in recording order: none is
// NotFound "Image file not found"; a single one is returned without looking
// at the disk; among several, the first regular file whose content still
// matches the hash; when none matches but one still exists, NotFound "No
// file matches the current image version"; when none exists any more, the
// first path (the caller checks availability before opening it). Blocking
// (hashing among several rows).
ResolvedFile resolve_current_image_file(const db::library::Library& library, std::int64_t directory_id,
                                        std::int64_t image_id, const visibility::Viewer& viewer);

// The same choice for an image that library.db itself keeps, `library_pool`
// being the pool of that library.db: NotFound "Image not found" when the
// image is missing or the viewer may not see it (legacy_image_visible),
// then the errors above. Blocking.
ResolvedFile resolve_current_image_file(const db::DbPool& library_pool, std::int64_t image_id,
                                        const visibility::Viewer& viewer);

// Whether the library keeps its images only in library.db (the older
// single-database layout, or one whose per-directory databases were
// deleted): no directory database is left in its `directories` folder.
// Blocking (lists the folder).
bool keeps_images_in_library_db(const db::library::Library& library);

// The pool of the library's own library.db for an image it keeps there,
// once the viewer may see the image; NotFound "Image not found" otherwise.
// Blocking.
db::DbPool visible_library_image_pool(const db::library::Library& library, std::int64_t image_id,
                                      const visibility::Viewer& viewer);

// Serves the image's current file. Without `directory_id` a library that
// keeps its images only in library.db (`library_id` absent: the primary
// one) serves them from there; any other library answers 400
// "directory_id is required". With it, 400 "library_id is required"
// (no default library then). Then the resolution's 404s; 404 "Media
// version is no longer current" for a stale `file_hash`; 503 "Drive is offline" when nothing above the recorded path
// exists, 404 "File not found on disk" when only the file is gone. The
// file is streamed with single byte ranges (206, 416), HEAD gets headers
// only. Media types (images other than SVG, video, audio) are answered
// inline, everything else as an attachment, always with
// X-Content-Type-Options: nosniff. Failures and answers outside 2xx are
// logged as "[Media] " warnings.
boost::asio::awaitable<server::Response> serve_media_file(const std::shared_ptr<app::AppState>& state,
                                                          const visibility::Viewer& viewer, std::int64_t image_id,
                                                          std::optional<std::int64_t> directory_id,
                                                          std::optional<std::string> library_id,
                                                          std::optional<std::string> file_hash,
                                                          const server::Request& request);

// GET /api/images/{image_id}/file
boost::asio::awaitable<server::Response> get_image_file(server::RequestContext& context);

// A file whose URL names one content version: 200 with `content_type`, its
// length, Accept-Ranges "bytes", Cache-Control "public, max-age=31536000,
// immutable" and X-Content-Type-Options "nosniff", the whole file streamed
// (a Range header is not honoured). NotFound "File not found" when the path
// cannot be found, Internal "IO error: {}" when it cannot be opened or
// measured. Blocking (opens the file).
server::Response serve_immutable_file(const std::filesystem::path& path, std::string_view content_type);

}  // namespace quillmarsh::routes::images
