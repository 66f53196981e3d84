// The music library's routes, mounted under /api/music: tracks, albums,
// facets, favourites, audio files, artwork, related tracks and music
// collections of one library (library_id, the primary by default).
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::music {

server::SubRouter router();

}  // namespace quillmarsh::routes::music
