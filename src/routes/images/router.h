// The /api/images nest: every route that acts on images is registered here,
// in the order of the image route table. The table's fixed segments
// (folders, media, upload, batch, curation) win over {image_id} in matching,
// so GET /api/images/folders never reaches a single-image route.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::images {

// Relative to the mount prefix "/api/images":
//   GET    /                                     list_images          (routes/images/list.h)
//   GET    /folders                              list_folders         (routes/images/folders.h)
//   GET    /media/file-info                      get_media_file_info  (routes/images/file_info.h)
//   POST   /upload                               upload_image         (routes/images/upload.h)
//   POST   /batch/delete                         batch::batch_delete  (routes/images/batch.h)
//   POST   /batch/retag                          batch::batch_retag
//   POST   /batch/age-detect                     batch::batch_age_detect
//   POST   /batch/extract-metadata               batch::batch_extract_metadata
//   POST   /batch/move                           batch::batch_move
//   GET    /{image_id}                           get_image            (routes/images/detail.h)
//   GET    /{image_id}/file                      get_image_file       (routes/images/single.h)
//   GET    /{image_id}/thumbnail                 get_image_thumbnail  (routes/images/thumbnail.h)
//   POST   /curation/unfavorite                  bulk_unfavorite      (routes/images/curation.h)
//   POST   /{image_id}/favorite                  toggle_favorite      (routes/images/marks.h)
//   PATCH  /{image_id}/favorite                  set_favorite         (routes/images/curation.h)
//   POST   /{image_id}/curation-discard          discard_image        (routes/images/curation.h)
//   POST   /{image_id}/curation-restore          restore_image        (routes/images/curation.h)
//   PATCH  /{image_id}/rating                    update_rating        (routes/images/marks.h)
//   GET    /{image_id}/preview-frames            get_preview_frames   (routes/images/preview_frames.h)
//   GET    /{image_id}/preview-frame/{frame_index}  get_preview_frame (routes/images/preview_frames.h)
// The table's other routes (batch operations) join as they are built; until
// then their paths get the API's "Not Found" answer (405 where the path is
// known).
server::SubRouter router();

}  // namespace quillmarsh::routes::images
