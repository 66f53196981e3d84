// The sidecar lookup the task bodies and guardians are given: the add-on
// manager's running sidecars, and the status debug names its error texts
// quote when one is not running.
#pragma once

#include "addons/manager.h"
#include "addons/status.h"
#include "services/sidecar_access.h"

#include <memory>
#include <string>

namespace quillmarsh::lib {

// "NotInstalled", "Installed", ..., "Stopped"; an error is `Error("text")`
// with the text's quotes, backslashes and line breaks escaped.
std::string status_debug_name(const addons::manager::AddonStatus& status);

// A lookup over `manager` that holds it weakly: once it is gone every add-on
// answers "Stopped".
services::SidecarLookup make_sidecar_lookup(const std::shared_ptr<addons::manager::AddonManager>& manager);

}  // namespace quillmarsh::lib
