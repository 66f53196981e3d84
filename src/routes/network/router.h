// This computer's network side, under /api/network (relative to it):
//
//   GET, POST  /                 the network settings
//   GET        /addresses        the addresses other devices use (a token from anywhere)
//   POST       /test-port        whether a port could be listened on now
//   GET        /qr-data          a QR pairing code for a phone (this computer only)
//   POST       /verify-handshake the phone's side of the QR pairing (no token)
//   ...        /upnp/...         port mapping on the home router (upnp.h)
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::network {

server::SubRouter router();

}  // namespace quillmarsh::routes::network
