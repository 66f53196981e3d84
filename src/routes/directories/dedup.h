// Removing watched directories registered more than once: the same stored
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

// The registrations of `library` whose path an earlier row (lower id) of the
// same library holds: removed, and their number. Throws server::AppError
// Internal "Connection pool error: {}" / "Database error: {}", or the music
// update's error; the removals before a failure stay. A withdrawn music
// index is announced through `music_updates`. Blocking.
std::int64_t remove_duplicates_in_library(const db::library::Library& library, services::MusicUpdates& music_updates);

// POST /api/directories/dedup: {"message": "Removed {} duplicate directories", "removed"}.
boost::asio::awaitable<server::Response> dedup_directories(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
