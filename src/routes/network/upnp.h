// Port mapping on the home router (UPnP IGD), under /api/network/upnp:
// discover, external-ip, mappings, open-port, close-port/{external_port}.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::network {

void add_upnp_routes(server::SubRouter& router);

}  // namespace quillmarsh::routes::network
