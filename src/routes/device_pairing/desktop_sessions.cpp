#include "routes/device_pairing/desktop_sessions.h"

namespace quillmarsh::routes::device_pairing {

void add_desktop_session_routes(server::SubRouter&) {}

}  // namespace quillmarsh::routes::device_pairing
