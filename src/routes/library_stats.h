// The figures of the library overview, under /api/library:
//   GET /stats      images, favourites, missing files and ratings summed over
//                   every directory database of the primary library, with
//                   the tag, directory and queue counts of its library.db
//   GET /untagged   {"untagged_count"}: images without any tag
//
// The directory databases are the "<id>.db" files of the primary library's
// directories folder (a disabled directory counts like any other). A database
// that cannot be opened or asked is left out, a count that fails is 0, and
// nothing is logged: the overview always answers. No library id is taken.
// A caller other than the unrestricted viewer (routes/visibility.h) is given
// the figures of the directories it may see only: their databases, their
// number and the queue's tasks within its scope (routes/library_queue.h);
// the tag count is the library's.
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/router.h"
#include "app/state.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::routes::library {

// {"by_rating": {rating: count} ("unrated" for an empty rating), "favorites",
// "missing_files", "queue": {"pending", "processing"}, "total_images",
// "total_tags", "watch_directories"}. Throws server::AppError Internal
// "Connection pool error: {}" when library.db gives no connection, and the
// errors of the visible set. Blocking.
nlohmann::json get_library_stats_blocking(const app::AppState& state, const visibility::Viewer& viewer);

// The counts shown with a library in the list of libraries: {"directories",
// "tags", "total_images" (the directories' stored image counts)} of the
// library's own library.db (a count that fails is 0), over the directories
// the viewer may see. Throws server::AppError Internal "Connection pool
// error: {}" and the errors of the visible set. Blocking.
nlohmann::json library_stats(const db::library::Library& library, const visibility::Viewer& viewer);

// {"untagged_count"} over the directories the viewer may see. Throws only
// the errors of the visible set. Blocking.
nlohmann::json get_untagged_count_blocking(const app::AppState& state, const visibility::Viewer& viewer);

// GET /stats and GET /untagged, relative to "/api/library".
server::SubRouter stats_router();

}  // namespace quillmarsh::routes::library
