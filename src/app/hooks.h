// What the program hands the window shell before its loop starts: the setup
// step, the window-event handler, the command dispatcher, the run-event
// handler and, unless single-instance mode is off, the second-start handler.
#pragma once

#include "app/setup.h"
#include "shell/shell.h"

namespace quillmarsh::lib {

// The hooks around `input` (whose runtime also runs spawned commands, the
// tray's quit and the orderly stop). Without `single_instance` there is no
// second-start handler, so every start runs as its own instance.
shell::Hooks make_hooks(SetupInput input, bool single_instance);

}  // namespace quillmarsh::lib
