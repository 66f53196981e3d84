// Small desktop plugins:
//   autostart is_enabled / enable / disable -> boolean / null / null
//     (an XDG autostart entry named after the product that runs this executable)
//   clipboard-manager write_image {image: encoded picture as byte values or base64} -> null
//   shell open {path}: opens an http, https, mailto or tel link with xdg-open -> null
//   window-state filename -> ".window-state.json";
//     restore_state {label, flags} and save_window_state {flags} -> null
#pragma once

#include "shell/plugin_registry.h"

#include <string_view>

namespace quillmarsh::shell::plugins {

// Whether the shell plugin's `open` may hand `link` to the desktop.
bool may_open(std::string_view link);

void register_desktop(PluginRegistry& registry);

}  // namespace quillmarsh::shell::plugins
