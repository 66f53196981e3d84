#include "routes/directories/router.h"

#include "routes/directories/add.h"
#include "routes/directories/comfyui.h"
#include "routes/directories/dedup.h"
#include "routes/directories/list.h"
#include "routes/directories/parents.h"
#include "routes/directories/path.h"
#include "routes/directories/prune.h"
#include "routes/directories/reextract.h"
#include "routes/directories/remove.h"
#include "routes/directories/repair.h"
#include "routes/directories/update.h"
#include "routes/directories/verify.h"

namespace quillmarsh::routes::directories {

server::SubRouter router() {
  // Bodies here are small JSON objects, or nothing.
  const server::RouteOptions small_json{
      .access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  // Which folders of this computer are read and served is the host machine's decision.
  server::RouteOptions host_only_json = small_json;
  host_only_json.access = server::Access::HostMachine;
  server::SubRouter routes;
  routes.route("GET", "/", list_directories, {.access = server::Access::Token});
  routes.route("POST", "/", create_directory, host_only_json);
  routes.route("POST", "/add-parent", add_parent_directory, host_only_json);
  routes.route("GET", "/parents", list_parent_directories, {.access = server::Access::Token});
  // Stopping a parent's watch may remove its subfolders with it (`remove_children`).
  routes.route("DELETE", "/parents", remove_parent_directory, host_only_json);
  routes.route("POST", "/dedup", dedup_directories, small_json);
  routes.route("GET", "/{directory_id}", get_directory, {.access = server::Access::Token});
  // Open to a writing token for names and switches; turning a folder's watch
  // on or off (`enabled`) is the host machine's, refused once the body is read.
  routes.route("PATCH", "/{directory_id}", update_directory, small_json);
  routes.route("POST", "/{directory_id}/scan", scan_directory, small_json);
  routes.route("POST", "/{directory_id}/clean-deleted", clean_deleted, small_json);
  // Following a moved folder, and removing directories.
  routes.route("PATCH", "/{directory_id}/path", update_directory_path, host_only_json);
  routes.route("DELETE", "/{directory_id}", delete_directory, {.access = server::Access::HostMachine});
  routes.route("POST", "/bulk-delete", bulk_delete_directories, host_only_json);
  // Checking directories against the disk, within the request.
  routes.route("POST", "/{directory_id}/verify", verify_directory, small_json);
  routes.route("POST", "/bulk-verify", bulk_verify_directories, small_json);
  // Pruning to a dumpster; only the host machine may name another dumpster folder (checked inside).
  routes.route("POST", "/{directory_id}/prune", prune_directory, small_json);
  // How generation parameters are read, and reading them again.
  routes.route("GET", "/{directory_id}/comfyui-nodes", discover_comfyui_nodes, {.access = server::Access::Token});
  routes.route("PATCH", "/{directory_id}/comfyui-config", update_comfyui_config, small_json);
  routes.route("POST", "/{directory_id}/reextract-metadata", reextract_metadata, small_json);
  // Repairing directories after files moved within them.
  routes.route("POST", "/{directory_id}/repair", repair_directory, small_json);
  routes.route("POST", "/bulk-repair", bulk_repair_directories, small_json);
  return routes;
}

}  // namespace quillmarsh::routes::directories
