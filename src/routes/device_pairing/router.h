// Pairing other devices with this library, under /api/device-pairing
// (relative to it):
//
//   GET     /devices               the paired devices (this computer only)
//   DELETE  /devices/{device_id}   revokes one (this computer only)
//   POST    /grants                a grant for a desktop's keys (a writing token)
//   POST    /exchange              the desktop trades its grant for a token (no token)
//   ...     /desktop-sessions/...  this desktop's own pairing sessions (desktop_sessions.h)
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::device_pairing {

server::SubRouter router();

}  // namespace quillmarsh::routes::device_pairing
