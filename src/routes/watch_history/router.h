// Watch history, mounted under /api/watch-history: the saved playback
// position of a video (read, save, forget), the continue-watching list of
// unfinished videos, newest first, and clearing the whole history.
//
// The positions and their rules are the watch-history service's
// (services/watch_history/positions.h): every library's positions live in
// the primary library's watch_history, and a caller that may not see a
// position's directory gets the same not-found as for a missing image.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::watch_history {

server::SubRouter router();

}  // namespace quillmarsh::routes::watch_history
