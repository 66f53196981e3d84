#include "routes/images/router.h"

#include "routes/images/adjust_apply.h"
#include "routes/images/adjust_preview.h"
#include "routes/images/batch.h"
#include "routes/images/curation.h"
#include "routes/images/delete.h"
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
  // Below the list, a GET may bring a media token instead of a bearer token
  // (image URLs in the page); the other methods on these paths want a token.
  const server::RouteOptions media{.access = server::Access::MediaGet};
  // The marks are set from the query; their bodies are empty.
  const server::RouteOptions small{.access = server::Access::MediaGet, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // Curation reads small JSON bodies; the unfavourite list may name 400 images of mounted libraries.
  const server::RouteOptions small_json{
      .access = server::Access::MediaGet, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  const server::RouteOptions list_json{.access = server::Access::MediaGet, .body_limit = 1 << 20, .json_body = true};
  server::SubRouter routes;
  routes.route("GET", "/", list_images, {.access = server::Access::Token});
  routes.route("GET", "/folders", list_folders, media);
  routes.route("GET", "/media/file-info", get_media_file_info, media);
  routes.route("POST", "/upload", upload_image,
               {.access = server::Access::MediaGet, .body_limit = UPLOAD_BODY_LIMIT, .spool_body = true});
  // Batch bodies have no length limit of their own beyond the default body limit.
  const server::RouteOptions batch_body{.access = server::Access::Token, .json_body = true};
  routes.route("POST", "/batch/delete", batch::batch_delete, batch_body);
  routes.route("POST", "/batch/retag", batch::batch_retag, batch_body);
  routes.route("POST", "/batch/age-detect", batch::batch_age_detect, batch_body);
  routes.route("POST", "/batch/extract-metadata", batch::batch_extract_metadata, batch_body);
  routes.route("POST", "/batch/move", batch::batch_move, batch_body);
  routes.route("POST", "/curation/unfavorite", curation::bulk_unfavorite, list_json);
  routes.route("GET", "/{image_id}", get_image, media);
  routes.route("GET", "/{image_id}/file", get_image_file, media);
  routes.route("GET", "/{image_id}/thumbnail", get_image_thumbnail, media);
  routes.route("POST", "/{image_id}/favorite", toggle_favorite, small);
  routes.route("PATCH", "/{image_id}/favorite", curation::set_favorite, small_json);
  routes.route("POST", "/{image_id}/curation-discard", curation::discard_image, small_json);
  routes.route("POST", "/{image_id}/curation-restore", curation::restore_image, small_json);
  routes.route("PATCH", "/{image_id}/rating", update_rating, small);
  routes.route("GET", "/{image_id}/preview-frames", get_preview_frames, media);
  routes.route("GET", "/{image_id}/preview-frame/{frame_index}", get_preview_frame, media);
  // Adjustment previews: rendered by POST, fetched by the page's <img> (a media token will do), removed by DELETE.
  routes.route("POST", "/{image_id}/preview-adjust", preview_adjust, small);
  routes.route("GET", "/{image_id}/preview", get_adjustment_preview, media);
  routes.route("DELETE", "/{image_id}/preview", delete_adjustment_preview, small);
  // Writing and deleting one image.
  routes.route("DELETE", "/{image_id}", delete_image, small);
  routes.route("POST", "/{image_id}/adjust", apply_adjustments, small);
  return routes;
}

}  // namespace quillmarsh::routes::images
