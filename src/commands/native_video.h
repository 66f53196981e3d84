// The page's native video commands: each one's arguments read under their
// camelCase keys (the registered NativeVideoState under `state`), its body
// run, and its answer written as JSON text with the keys in the order the
// page receives them. Failures throw CommandError with the page's text.
#pragma once

#include "shell/shell.h"

#include <string>
#include <string_view>

namespace quillmarsh::commands {

// Whether `name` is one of the 14 native video commands.
bool is_native_video_command(std::string_view name);
// Whether it waits for the main thread (open, release-viewport,
// set-viewport, set-display-mode): those run on the blocking pool.
bool native_video_command_waits(std::string_view name);

// Runs one of the 14; the answer's JSON text.
std::string run_native_video_command(shell::Shell& shell, const shell::Invocation& invocation);

}  // namespace quillmarsh::commands
