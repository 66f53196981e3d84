#include "routes/images/router.h"

#include "routes/images/detail.h"
#include "routes/images/file_info.h"
#include "routes/images/folders.h"
#include "routes/images/list.h"
#include "routes/images/marks.h"
#include "routes/images/preview_frames.h"
#include "routes/images/single.h"
#include "routes/images/thumbnail.h"
#include "routes/images/upload.h"

namespace quillmarsh::routes::images {

server::SubRouter router() {
  // The marks are set from the query; their bodies are empty.
  const server::RouteOptions small{.body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("GET", "/", list_images);
  routes.route("GET", "/folders", list_folders);
  routes.route("GET", "/media/file-info", get_media_file_info);
  routes.route("POST", "/upload", upload_image, {.body_limit = UPLOAD_BODY_LIMIT, .spool_body = true});
  routes.route("GET", "/{image_id}", get_image);
  routes.route("GET", "/{image_id}/file", get_image_file);
  routes.route("GET", "/{image_id}/thumbnail", get_image_thumbnail);
  routes.route("POST", "/{image_id}/favorite", toggle_favorite, small);
  routes.route("PATCH", "/{image_id}/rating", update_rating, small);
  routes.route("GET", "/{image_id}/preview-frames", get_preview_frames);
  routes.route("GET", "/{image_id}/preview-frame/{frame_index}", get_preview_frame);
  return routes;
}

}  // namespace quillmarsh::routes::images
