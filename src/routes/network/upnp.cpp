#include "routes/network/upnp.h"

namespace quillmarsh::routes::network {

void add_upnp_routes(server::SubRouter&) {}

}  // namespace quillmarsh::routes::network
