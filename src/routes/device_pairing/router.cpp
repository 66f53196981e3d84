#include "routes/device_pairing/router.h"

#include "routes/device_pairing/desktop_sessions.h"

namespace quillmarsh::routes::device_pairing {

server::SubRouter router() {
  server::SubRouter sub;
  add_desktop_session_routes(sub);
  return sub;
}

}  // namespace quillmarsh::routes::device_pairing
