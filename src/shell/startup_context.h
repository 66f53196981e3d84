// What the shell is configured with: the configuration of the build, the
// embedded page table and the default window icon. Tests build one around a
// fixture page table; the program builds it with build_startup_context().
#pragma once

#include "config/embedded_ui.h"
#include "config/shell_config.h"
#include "shell/gtk_shell.h"

namespace quillmarsh::shell {

struct StartupContext {
  config::ShellConfig config;
  const config::embedded_ui::Table* ui = nullptr;  // never null
  config::RgbaIcon default_window_icon;
};

}  // namespace quillmarsh::shell
