// Library upkeep on request, under /api/library, always on the primary
// library:
//   POST /import-file             import_single_file
//   POST /regenerate-thumbnails   regenerate_thumbnails
//   POST /tag-untagged            tag_untagged
//   POST /detect-ages             detect_ages
//
// Import-file imports one named file into one watched directory, completely
// (hashes, sizes, probe and thumbnail within the request), and answers the
// import's outcome {"directory_id", "filename", "image_id", "message",
// "status"} with 200, also when it is a duplicate or an error ("File not
// found", "Not a file"). The directory must be a `watch_directories` row of
// the primary library that the caller may see (routes/visibility.h; a
// switched-off directory counts), else 404 "Directory not found", and nothing
// is created for the asking. The path is made absolute and normalised as
// text (. and .. folded), which is the form recorded; it must lie inside the
// directory's path by whole components, both as text and with the links of
// both resolved, and belong to that directory by the path rule of
// routes/visibility.h (no other watched folder nested in it owns the file),
// else 400 "Path is not within the watched directory"; and its
// name must be of a supported image or video, else 400 "Unsupported media
// type". A missing `watch_directory_id` (or null) is 400 "watch_directory_id
// required".
//
// Regenerate-thumbnails remakes the thumbnails missing from the library's
// `thumbnails` folder, of every directory database or of the one named by
// the `directory_id` query (an id without a database adds nothing), on the
// thumbnail threads of the import completion
// (services/task_queue_completion.h), at low priority. A thumbnail that is
// there is never redone. Content shown by several files or directories is
// tried once per file until one file makes it. Answers {"failed", "missing",
// "regenerated"}: the attempts made for absent thumbnails, and how they ended.
// A caller who may not see every directory reaches only those it may see:
// a hidden directory named in the query adds nothing, as a missing one.
//
// Tag-untagged queues a tag task for every image without a tag, of every
// directory database or of the one the `directory_id` query names;
// detect-ages an age-detection task for every image of every directory
// database (its query and body are not read). Both answer {"queued": n},
// the tasks this request added; the work is services/enrichment/bulk_queue.h,
// which a caller other than this machine with the family-mode lock off
// reaches only for the directories it may see.
#pragma once

#include "server/extract.h"
#include "server/http.h"
#include "server/router.h"
#include "app/state.h"
#include "routes/visibility.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::library {

struct ImportFileRequest {
  std::string file_path;
  std::optional<std::int64_t> watch_directory_id;
};
QUILLMARSH_RECORD(ImportFileRequest, REQUIRED(file_path), OPTIONAL(watch_directory_id));

struct DirectoryIdQuery {
  std::optional<std::int64_t> directory_id;
};
QUILLMARSH_RECORD(DirectoryIdQuery, OPTIONAL(directory_id));

// The work of each route. Blocking.
nlohmann::json import_single_file_blocking(const app::AppState& state, const std::string& file_path,
                                           std::int64_t directory_id, const visibility::Viewer& viewer);
nlohmann::json regenerate_thumbnails_blocking(const app::AppState& state, std::optional<std::int64_t> directory_id,
                                              const visibility::Viewer& viewer);
nlohmann::json tag_untagged_blocking(const app::AppState& state, std::optional<std::int64_t> directory_id,
                                     const visibility::Viewer& viewer);
nlohmann::json detect_ages_blocking(const app::AppState& state, const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> import_single_file(server::RequestContext& context);
boost::asio::awaitable<server::Response> regenerate_thumbnails(server::RequestContext& context);
boost::asio::awaitable<server::Response> tag_untagged(server::RequestContext& context);
boost::asio::awaitable<server::Response> detect_ages(server::RequestContext& context);

// The routes above, relative to "/api/library".
server::SubRouter maintenance_router();

}  // namespace quillmarsh::routes::library
