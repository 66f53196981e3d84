// The dialog plugin, modal to the calling window and answered when the user
// closes the dialog:
//   open {options:{directory?, multiple?, title?, defaultPath?, filters?:[{name, extensions}]}}
//     -> a path, an array of paths (multiple), or null when cancelled
//   save {options:{title?, defaultPath?, filters?}} -> a path or null
//   message {message, title?, kind?, okLabel?} -> null
//   ask / confirm {message, title?, kind?, okLabel?, cancelLabel?} -> boolean
// (the message options may also come inside `options`). `kind` is "info",
// "warning" or "error".
#pragma once

#include "shell/plugin_registry.h"

namespace quillmarsh::shell::plugins {

void register_dialog(PluginRegistry& registry);

}  // namespace quillmarsh::shell::plugins
