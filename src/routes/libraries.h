// Libraries beside the primary one (/api/libraries): the registrations and
// mounts of services/libraries/manage.h (which holds the rules) as HTTP
// routes. The primary library (the data directory) is always mounted and
// cannot be changed, removed or unmounted here; routes know it as "primary"
// or by its uuid. A library mounted or unmounted here is served or let go
// as services/libraries/manage.h describes; these routes then bring the
// directory watcher's watches in line, so that nothing keeps an unmounted
// library's databases open.
#pragma once

#include "db/library.h"
#include "server/extract.h"
#include "server/http.h"
#include "server/router.h"
#include "app/state.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quillmarsh::routes::libraries {

struct AddLibraryRequest {
  std::string path;
  std::string name;
  bool auto_mount = true;
  bool create_new = false;  // true: make the folder (and its parents) and lay out a new library there
};
QUILLMARSH_RECORD(AddLibraryRequest, REQUIRED(path), REQUIRED(name), DEFAULTED(auto_mount), DEFAULTED(create_new));

struct UpdateLibraryRequest {
  std::optional<std::string> name;
  std::optional<bool> auto_mount;
};
QUILLMARSH_RECORD(UpdateLibraryRequest, OPTIONAL(name), OPTIONAL(auto_mount));

// Each record carries the library's counts (routes/library_stats.h) over the
// directories the caller may see, or null while it is not mounted; callers
// other than the unrestricted viewer (routes/visibility.h) get "path": null,
// as no folder of this computer is named to them. Every route that changes
// the registrations or what is mounted is host-only: any other peer gets 403
// whatever its token. Relative to the mount prefix "/api/libraries":
//   GET    /                 list_libraries   {"libraries": [primary record, registered records...]}
//   POST   /                 add_library      {"message", "mounted": true, "name", "path", "uuid"}  host only
//   GET    /{uuid}           get_library      one record
//   PATCH  /{uuid}           update_library   {"updated": true, "uuid"}                             host only
//   DELETE /{uuid}           delete_library   {"message", "removed": true, "uuid"}                  host only
//   POST   /{uuid}/mount     mount_library    {"message", "mounted": true}                          host only
//   POST   /{uuid}/unmount   unmount_library  {"message", "mounted": false, "was_mounted"}          host only
server::SubRouter router();

}  // namespace quillmarsh::routes::libraries
