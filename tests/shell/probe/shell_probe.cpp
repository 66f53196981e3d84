// A small program around the real shell for the single-instance tests. It
// opens no window.
//   shell_probe single <dir> [args...]  hands a second start's argv and cwd
//       over: the first writes <dir>/handed-over.json and exits 0
//   shell_probe alone <dir> [args...]   every start runs on its own until
//       <dir>/stop exists
// Each start that runs its own loop writes <dir>/ready-<pid> from its setup.
#include "shell/gtk_shell.h"
#include "shell/startup_context.h"

#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

using namespace quillmarsh;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: shell_probe single|alone <dir> [args...]\n";
    return 2;
  }
  const bool single = std::strcmp(argv[1], "single") == 0;
  const std::filesystem::path dir = argv[2];
  static const config::embedded_ui::Table no_page{};
  auto config = config::shell_config();
  config.windows.clear();
  shell::StartupContextPtr context(new shell::StartupContext{config, &no_page, config::default_window_icon()});

  shell::Hooks hooks;
  hooks.setup = [dir, single](shell::Shell& shell) {
    std::ofstream(dir / ("ready-" + std::to_string(getpid()))) << "ready\n";
    if (single) return;
    g_timeout_add(50, [](gpointer data) -> gboolean {
      auto& pair = *static_cast<std::pair<shell::Shell*, std::filesystem::path>*>(data);
      if (!std::filesystem::exists(pair.second / "stop")) return G_SOURCE_CONTINUE;
      pair.first->exit(0);
      return G_SOURCE_REMOVE;
    }, new std::pair<shell::Shell*, std::filesystem::path>(&shell, dir));
  };
  if (single)
    hooks.on_second_instance = [dir](shell::Shell& shell, std::vector<std::string> args, std::filesystem::path cwd) {
      std::ofstream(dir / "handed-over.json") << shell::Json{{"argv", args}, {"cwd", cwd.string()}}.dump();
      shell.exit(0);
    };
  return shell::run_gtk_shell(std::move(context), std::move(hooks));
}
