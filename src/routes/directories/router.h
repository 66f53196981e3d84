// The /api/directories nest.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::directories {

// Relative to the mount prefix "/api/directories":
//   GET    /                               list_directories  (routes/directories/list.h)
//   POST   /                               create_directory  (routes/directories/add.h)
//   GET    /{directory_id}                 get_directory     (routes/directories/list.h)
//   PATCH  /{directory_id}                 update_directory  (routes/directories/update.h)
//   POST   /{directory_id}/scan            scan_directory    (routes/directories/update.h)
//   POST   /{directory_id}/clean-deleted   clean_deleted     (routes/directories/update.h)
// The area's other routes (delete, path change, verify, repair, prune,
// parent folders, bulk operations, deduplication, ComfyUI settings, metadata
// re-extraction) join as they are built.
server::SubRouter router();

}  // namespace quillmarsh::routes::directories
