// /api/settings/migration: the page's database migration panel.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::migration {

// Every migration route, the event stream among them. Reading routes are
// HostArea; what starts, stops or removes is StrictlyHostOnly.
server::SubRouter router();

}  // namespace quillmarsh::routes::migration
