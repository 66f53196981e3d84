// This desktop's pairing sessions, under /api/device-pairing/desktop-sessions:
// create, poll and cancel (this computer only), deliver and verify (any peer,
// no token: the session id and the callback key are their proof).
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::device_pairing {

void add_desktop_session_routes(server::SubRouter& router);

}  // namespace quillmarsh::routes::device_pairing
