#include "routes/network/router.h"

#include "routes/network/upnp.h"

namespace quillmarsh::routes::network {

server::SubRouter router() {
  server::SubRouter sub;
  add_upnp_routes(sub);
  return sub;
}

}  // namespace quillmarsh::routes::network
