#include "routes/images/router.h"

#include "routes/images/folders.h"
#include "routes/images/list.h"
#include "routes/images/upload.h"

namespace quillmarsh::routes::images {

server::SubRouter router() {
  server::SubRouter routes;
  routes.route("GET", "/", list_images);
  routes.route("GET", "/folders", list_folders);
  routes.route("POST", "/upload", upload_image, {.body_limit = UPLOAD_BODY_LIMIT, .spool_body = true});
  return routes;
}

}  // namespace quillmarsh::routes::images
