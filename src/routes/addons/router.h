// The add-on routes, under /api/addons: the catalogue's add-ons with their
// live state, and the actions on them.
//
//   GET   /                          {"addons":[record, ...]} in catalogue order
//   GET   /{addon_id}                {"addon": record, "status": status}
//   POST  /{addon_id}/probe          {"readiness": ...} (lada only: one verification)
//   POST  /{addon_id}/start          {"status":"started","addon_id": id}
//   POST  /{addon_id}/stop           {"status":"stopped","addon_id": id}
//   POST  /{addon_id}/uninstall      {"status":"uninstalled","addon_id": id} (a maintenance run)
//   POST  /{addon_id}/install/cancel {"status":"cancelling","addon_id":"lada"}
//   ANY   /{addon_id}/api/{*rest}    the running sidecar's answer (proxy.h)
//
// Who may call: reading the records takes a token; every action is the host
// machine's (a local-network device only when the user allowed settings
// changes from the local network): an add-on's sidecar reaches files and
// addresses of this computer. The proxy is the host machine's alone, except
// for the creation add-on, whose credential decides (proxy.h).
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::addons {

server::SubRouter router();

}  // namespace quillmarsh::routes::addons
