// Watch history, mounted under /api/watch-history: the saved playback
// position of a video (read, save, forget), the continue-watching list of
// unfinished videos, newest first, and clearing the whole history.
//
// Every library's positions live in the primary library's watch_history
// (locate.h). A position is part of its directory's content: a caller that
// may not see the directory (routes/visibility.h) gets the same not-found
// as for a missing image, and clearing forgets only what the caller may see.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::watch_history {

server::SubRouter router();

}  // namespace quillmarsh::routes::watch_history
