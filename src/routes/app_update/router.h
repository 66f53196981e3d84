// The companion app's package, under /api/app-update: GET /check and GET
// /download (a token from any network).
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::app_update {

server::SubRouter router();

}  // namespace quillmarsh::routes::app_update
