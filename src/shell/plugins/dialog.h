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

#include <functional>
#include <optional>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace quillmarsh::shell::plugins {

void register_dialog(PluginRegistry& registry);

// The open-file dialog for one existing file, without a title or a starting
// folder, showing `filters`; modal to `parent` when there is one. `done`
// gets the chosen location, or nothing when the user cancels. Main thread.
void open_one_file(GtkWindow* parent, const std::vector<FileDialogFilter>& filters,
                   std::function<void(std::optional<PickedFile>)> done);

}  // namespace quillmarsh::shell::plugins
