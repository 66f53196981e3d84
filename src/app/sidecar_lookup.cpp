/*
 * Builds a callable that answers an add-on id with either its running sidecar's access data or a
 * status text. The endpoint is tried first; the status is asked for only when there is none, and
 * status_debug_name() puts it into words.
 */
#include "app/sidecar_lookup.h"

#include "addons/sidecar.h"

namespace quillmarsh::lib {

std::string status_debug_name(const addons::manager::AddonStatus& status) {
  using Kind = addons::manager::AddonStatus::Kind;
  switch (status.kind) {
    case Kind::NotInstalled: return "NotInstalled";
    case Kind::Installed: return "Installed";
    case Kind::Starting: return "Starting";
    case Kind::Stopping: return "Stopping";
    case Kind::Repairing: return "Repairing";
    case Kind::Running: return "Running";
    case Kind::Stopped: return "Stopped";
    case Kind::Error: return "Error(" + addons::sidecar::debug_string(status.message) + ")";
  }
  // Reached only when kind holds a value that no case above names.
  return "Stopped";
}

services::SidecarLookup make_sidecar_lookup(const std::shared_ptr<addons::manager::AddonManager>& manager) {
  std::weak_ptr<addons::manager::AddonManager> weak = manager;
  return [weak](std::string_view addon_id) -> std::variant<services::SidecarAccess, std::string> {
    // The locked pointer keeps the manager alive until this call returns; between calls the lookup
    // does not prolong its life.
    const auto owner = weak.lock();
    if (!owner) return std::string("Stopped");
    if (auto endpoint = addons::manager::running_sidecar_endpoint(*owner, addon_id)) {
      return services::SidecarAccess{std::move(endpoint->base_url), std::move(endpoint->token),
                                     std::move(endpoint->connections)};
    }
    const auto status = owner->status(addon_id);
    // Running without an endpoint is a start that has not published its port yet.
    if (status.is(addons::manager::AddonStatus::Kind::Running)) return std::string("Starting");
    return status_debug_name(status);
  };
}

}  // namespace quillmarsh::lib
