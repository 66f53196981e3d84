// The window and webview plugins: queries and operations on a window of the
// shell. A command acts on the calling window unless `label` names another.
// Sizes and positions are physical pixels ({width, height}, {x, y}); monitors
// are {name, position, size, scaleFactor, workArea:{position, size}}.
#pragma once

#include "shell/plugin_registry.h"

namespace quillmarsh::shell::plugins {

void register_window_commands(PluginRegistry& registry);

}  // namespace quillmarsh::shell::plugins
