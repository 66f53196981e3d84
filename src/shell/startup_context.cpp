// Kept apart from the rest of the shell: only the program links the embedded
// page table, so only the program pulls this in.
#include "shell/startup_context.h"

namespace quillmarsh::shell {

StartupContextPtr build_startup_context() {
  return StartupContextPtr(
      new StartupContext{config::shell_config(), &config::embedded_ui::table(), config::default_window_icon()});
}

}  // namespace quillmarsh::shell
