// The /api/directories nest.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::directories {

// Relative to the mount prefix "/api/directories":
//   GET    /                               list_directories  (routes/directories/list.h)
//   POST   /                               create_directory  (routes/directories/add.h), host only
//   GET    /{directory_id}                 get_directory     (routes/directories/list.h)
//   PATCH  /{directory_id}                 update_directory  (routes/directories/update.h)
//   POST   /{directory_id}/scan            scan_directory    (routes/directories/update.h)
//   POST   /{directory_id}/clean-deleted   clean_deleted     (routes/directories/update.h)
//   POST   /{directory_id}/verify          verify_directory  (routes/directories/verify.h)
//   POST   /bulk-verify                    bulk_verify_directories (routes/directories/verify.h)
//   GET    /{directory_id}/comfyui-nodes   discover_comfyui_nodes (routes/directories/comfyui.h)
//   PATCH  /{directory_id}/comfyui-config  update_comfyui_config  (routes/directories/comfyui.h)
//   POST   /{directory_id}/reextract-metadata reextract_metadata (routes/directories/reextract.h)
// Which folders of this computer are read and served, and to whom, is the
// host machine's decision: adding a folder is refused (403) to every other
// peer whatever its token, and so is a PATCH that sends lan_visible,
// public_access or family_safe. The area's other routes (delete, path
// change, verify, repair, prune, parent folders, bulk operations,
// deduplication) join as they are built; those that add, move or remove folders join as host-only routes.
server::SubRouter router();

}  // namespace quillmarsh::routes::directories
