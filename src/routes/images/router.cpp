#include "routes/images/router.h"

#include "routes/images/folders.h"
#include "routes/images/list.h"

namespace quillmarsh::routes::images {

server::SubRouter router() {
  server::SubRouter routes;
  routes.route("GET", "/", list_images);
  routes.route("GET", "/folders", list_folders);
  return routes;
}

}  // namespace quillmarsh::routes::images
