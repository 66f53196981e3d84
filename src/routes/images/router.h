// The /api/images nest: every route that acts on images is registered here,
// in the order of the image route table. The table's fixed segments
// (folders, media, upload, batch, curation) win over {image_id} in matching,
// so GET /api/images/folders never reaches a single-image route.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::images {

// Relative to the mount prefix "/api/images":
//   GET /          list_images   (routes/images/list.h)
//   GET /folders   list_folders  (routes/images/folders.h)
// The table's other routes (file information, upload, batch and curation
// operations, and the single-image routes under /{image_id}) join as they
// are built; until then their paths get the API's "Not Found" answer.
server::SubRouter router();

}  // namespace quillmarsh::routes::images
