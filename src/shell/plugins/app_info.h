// The app, path and event plugins.
//   app: version, name, identifier (the configuration's), bundle_type (null:
//     not run from a bundle), shell_version (the toolkit versions),
//     register_listener / remove_listener (accepted; the desktop sends no
//     application events)
//   path: basename {path, ext?}, dirname {path}, extname {path},
//     is_absolute {path}, join {paths}, normalize {path}, resolve {paths},
//     resolve_directory {directory, path?} where directory is a number:
//     1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 documents,
//     7 downloads, 8 pictures, 9 public, 10 videos, 11 resources, 12 temp,
//     13 app config, 14 app data, 15 app local data, 16 app cache, 17 app log,
//     18 desktop, 19 executable, 20 fonts, 21 home, 22 runtime, 23 templates
//   event: emit {event, payload} to every window; emit_to {target, event,
//     payload} with target a label or {label}; listen -> a listener id and
//     unlisten -> null (listening itself happens in the page)
#pragma once

#include "shell/plugin_registry.h"

#include <filesystem>
#include <optional>

namespace quillmarsh::shell::plugins {

// The directory a resolve_directory number names, or nullopt.
std::optional<std::filesystem::path> base_directory(int directory, const std::string& identifier);

void register_app_info(PluginRegistry& registry);

}  // namespace quillmarsh::shell::plugins
