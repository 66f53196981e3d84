// The online sources, under /api/online (relative to that prefix):
//
//   GET, POST    /sources
//   PATCH, DELETE /sources/{source_id}
//   POST         /sources/{source_id}/probe
//   GET, POST    /sources/{source_id}/connections
//   DELETE       /sources/{source_id}/connections/{connection_id}
//   GET          /sources/{source_id}/browse?q=&page=&per_page=
//   GET          /sources/{source_id}/items/{post_id}/asset/{kind}
//
// Every route is Token (not a host area). The rules live in src/online.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::online {

server::SubRouter router();

}  // namespace quillmarsh::routes::online
