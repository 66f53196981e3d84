#include "routes/directories/router.h"

#include "routes/directories/add.h"
#include "routes/directories/list.h"
#include "routes/directories/update.h"

namespace quillmarsh::routes::directories {

server::SubRouter router() {
  server::SubRouter routes;
  routes.route("GET", "/", list_directories);
  routes.route("POST", "/", create_directory, {.host_only = true});
  routes.route("GET", "/{directory_id}", get_directory);
  routes.route("PATCH", "/{directory_id}", update_directory);
  routes.route("POST", "/{directory_id}/scan", scan_directory);
  routes.route("POST", "/{directory_id}/clean-deleted", clean_deleted);
  return routes;
}

}  // namespace quillmarsh::routes::directories
