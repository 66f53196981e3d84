// Share sessions, mounted under /api/share: the host makes a link to one
// item (create), follows it with its playback (sync) and ends it (delete);
// the recipient's device reads the session (info), follows the host
// (events) and plays the file as a one-segment HLS stream (playlist, media).
//
// The recipient's four routes are public: the token in the path is their
// proof. Creating, syncing, deleting and the host's address need the host
// or a valid token, and the changes need write access. Media is served with
// the creator's viewer, never the recipient's.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::share {

server::SubRouter router();

}  // namespace quillmarsh::routes::share
