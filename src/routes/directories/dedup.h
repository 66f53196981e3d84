// Removing watched directories registered more than once (the work:
// services/directories/dedup.h): the same stored
// path in several libraries (the registration of the library that comes first
// in the registry's order, the primary library first, stays), then the same
// path twice in one library (the lowest id stays). A removed registration
// loses its row and its directory database, and its music tracks become
// unavailable; the files in the folder are never touched. Paths are compared
// byte for byte, so "/a" and "/a/" are different paths.
//
// A removal is counted, and logged "[Dedup] Removed cross-library duplicate:
// {} (id {} from lib {})", only once its row is gone; one that fails is logged
// as a warning and left out.
#pragma once

#include "db/library.h"
#include "server/http.h"
#include "services/music_updates.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace quillmarsh::routes::directories {

// POST /api/directories/dedup: {"message": "Removed {} duplicate directories", "removed"}.
boost::asio::awaitable<server::Response> dedup_directories(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
