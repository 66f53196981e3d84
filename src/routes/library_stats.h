// The figures of the library overview, under /api/library:
//   GET /stats      images, favourites, missing files and ratings of the
//                   primary library's directories, with the tag, directory
//                   and queue counts of its library.db
//   GET /untagged   {"untagged_count"}: images without any tag
//
// The figures and who sees which are services/libraries/stats.h's; these
// routes take no library id, call it with the caller's viewer and encode.
#pragma once

#include "db/library.h"
#include "routes/visibility.h"
#include "server/router.h"
#include "app/state.h"

#include <nlohmann/json.hpp>

namespace quillmarsh::routes::library {

// The counts shown with a library in the list of libraries, as
// services::libraries::counts gives them: {"directories", "tags",
// "total_images"}. Throws server::AppError of the service's failures
// (Internal "Connection pool error: {}" and the errors of the visible set).
// Blocking.
nlohmann::json library_stats(const db::library::Library& library, const visibility::Viewer& viewer);

// GET /stats and GET /untagged, relative to "/api/library".
server::SubRouter stats_router();

}  // namespace quillmarsh::routes::library
