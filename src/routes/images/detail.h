// GET /api/images/{image_id}: the full record of one image for the viewer:
// its row, its files with their status, its tags with their categories and
// ready-made file and thumbnail URLs. Every call that finds the image counts
// one view (the answer shows the count from before this call).
//
// The image is looked for in the named directory, else in the first
// directory database of the library (primary by default) that holds the
// id, else in library.db itself (the older layout); only directories the
// caller may see are considered (routes/visibility.h).
#pragma once

#include "server/http.h"
#include "app/state.h"
#include "routes/images/single.h"

#include <SQLiteCpp/Database.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace quillmarsh::routes::images {

// GET /api/images/{image_id}; `file_hash` in the query is ignored.
boost::asio::awaitable<server::Response> get_image(server::RequestContext& context);

// The record (keys in byte order): 29 keys from a directory database, 27
// (no `directory_id`, no `library_id`, bare URLs, no files or tags) from
// library.db. NotFound "Library '{}' not found or not mounted", "Image {}
// not found in directory {}" (a named directory that does not exist, is
// hidden or lacks the id), "Image not found"; Internal "Database error: {}"
// and the pool errors. Blocking.
nlohmann::json get_image_blocking(const app::AppState& state, const visibility::Viewer& viewer,
                                  std::int64_t image_id, const ImageFileQuery& query);


}  // namespace quillmarsh::routes::images
