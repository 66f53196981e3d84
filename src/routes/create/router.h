// The nest /api/create: the studio proxy (with its socket) and the
// generation output fetch, whose capability is the session id in their
// path, so they ask for no token; and the answers to paths below them that
// name no studio or output.
#pragma once

#include "routes/create/websocket_upstream.h"
#include "server/router.h"

namespace quillmarsh::routes::create {

// Mounts the nest's entries on `router` under /api/create (before its
// layers are added). `socket` sets the studio socket's limits.
void mount(server::Router& router, WebSocketProxyOptions socket = {});

}  // namespace quillmarsh::routes::create
