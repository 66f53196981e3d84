// The figures of the library overview, under /api/library:
//   GET /stats      images, favourites, missing files and ratings summed over
//                   every directory database of the primary library, with
//                   the tag, directory and queue counts of its library.db
//   GET /untagged   {"untagged_count"}: images without any tag
//
// The directory databases are the "<id>.db" files of the primary library's
// directories folder (a disabled directory counts like any other). A database
// that cannot be opened or asked is left out, a count that fails is 0, and
// nothing is logged: the overview always answers. No library id is taken and
// no visibility filter applies.
#pragma once

#include "db/library.h"
#include "server/router.h"
#include "server/state.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::routes::library {

// {"by_rating": {rating: count} ("unrated" for an empty rating), "favorites",
// "missing_files", "queue": {"pending", "processing"}, "total_images",
// "total_tags", "watch_directories"}. Throws server::AppError Internal
// "Connection pool error: {}" when library.db gives no connection. Blocking.
nlohmann::json get_library_stats_blocking(const server::AppState& state);

// The counts shown with a library in the list of libraries: {"directories",
// "tags", "total_images" (the directories' stored image counts)} of the
// library's own library.db (a count that fails is 0). Throws
// server::AppError Internal "Connection pool error: {}". Blocking.
nlohmann::json library_stats(const db::library::Library& library);

// {"untagged_count"}. Never fails. Blocking.
nlohmann::json get_untagged_count_blocking(const server::AppState& state);

// GET /stats and GET /untagged, relative to "/api/library".
server::SubRouter stats_router();

}  // namespace quillmarsh::routes::library
