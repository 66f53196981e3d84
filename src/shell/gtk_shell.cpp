/*
 * Checks whether a window can be opened and runs the application. The check comes in a cheap form
 * that reads only the environment and a full one that also initialises GTK.
 */
#include "shell/gtk_shell.h"

#include "shell/application.h"
#include "shell/startup_context.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <stdexcept>

namespace quillmarsh::shell {

// Defined here because the header only declares StartupContext, and delete needs the complete
// type.
void StartupContextDeleter::operator()(StartupContext* context) const { delete context; }

namespace {

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

constexpr const char* HOW_TO_RUN_WITHOUT_DESKTOP =
    "Start it from a terminal of your desktop, or, on a machine without one, on a virtual X server:\n"
    "  xvfb-run -a quillmarsh";

}  // namespace

std::optional<std::string> desktop_session_problem(bool try_open) {
  // One of the two variables is enough, and one set to an empty string counts as unset.
  if (!set_and_not_empty("DISPLAY") && !set_and_not_empty("WAYLAND_DISPLAY"))
    return std::string("Hollowmere needs a desktop session to show its window, and this one has none "
                       "(neither DISPLAY nor WAYLAND_DISPLAY is set).\n") +
           HOW_TO_RUN_WITHOUT_DESKTOP;
  // gtk_init_check() reports failure by its result, where gtk_init() would end the process, so the
  // caller can still print the explanation.
  if (try_open && !gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Null is replaced by an empty string because fmt cannot format a null C string.
    return fmt::format("Hollowmere could not open the desktop session's display (DISPLAY={}, WAYLAND_DISPLAY={}).\n{}",
                       display ? display : "", wayland ? wayland : "", HOW_TO_RUN_WITHOUT_DESKTOP);
  }
  return std::nullopt;
}

int run_gtk_shell(StartupContextPtr context, Hooks hooks) {
  if (!context || !context->ui) throw std::runtime_error("the shell has no start-up context");
  Application application(std::move(context), std::move(hooks));
  return application.run();
}

}  // namespace quillmarsh::shell
