// The GTK 3 / WebKitGTK 4.1 window shell: builds the application from the
// start-up context (the embedded configuration, the main window's permission
// tables, the embedded page, the default window icon and the package
// information) and runs its main loop. Part of the `quillmarsh_shell` target;
// the rest of the program sees the shell only through shell.h.
#pragma once

#include "shell/shell.h"

#include <memory>
#include <optional>
#include <string>

namespace quillmarsh::shell {

// Everything the shell is configured with, built once before the shell.
struct StartupContext;
struct StartupContextDeleter {
  void operator()(StartupContext* context) const;
};
using StartupContextPtr = std::unique_ptr<StartupContext, StartupContextDeleter>;

// Builds the start-up context from the constants of the build and the
// embedded page table. Throws when a constant does not parse (a broken build).
StartupContextPtr build_startup_context();

// Why the window cannot open here, in words for the person who started the
// program (with how to start it without a desktop), or nothing when a
// display is set and opens. `try_open` false only looks at the environment
// (DISPLAY, WAYLAND_DISPLAY); true also opens the display, so call it once
// the process environment is final.
std::optional<std::string> desktop_session_problem(bool try_open);

// Builds the application from `context`, registers the hooks and runs the
// main loop until it ends; returns the loop's exit code. The configured
// windows are created when the loop is ready, then `hooks.setup` runs.
// Throws std::runtime_error with the shell's text when the application
// cannot be built.
int run_gtk_shell(StartupContextPtr context, Hooks hooks);

}  // namespace quillmarsh::shell
