/*
 * Ties the window shell's callbacks to the program's own functions by packing what each one needs
 * into a closure. The setup owns the whole input, the command and run-event hooks share the
 * runtime taken from it, and second starts go through one queue that lives as long as the hook.
 */
#include "app/hooks.h"

#include "app/second_instance.h"
#include "app/shutdown.h"
#include "app/window_events.h"
#include "commands/dispatcher.h"

#include <memory>
#include <utility>

namespace quillmarsh::lib {

shell::Hooks make_hooks(SetupInput input, bool single_instance) {
  // Copied out first, because the setup hook's capture moves `input` away while later hooks still
  // need the runtime.
  const auto runtime = input.runtime;
  shell::Hooks hooks;
  // The setup runs once; its input moves into it then.
  hooks.setup = [input = std::make_shared<SetupInput>(std::move(input))](shell::Shell& shell) {
    setup_app(shell, std::move(*input));
  };
  hooks.on_window_event = [](shell::Shell& shell, shell::Window& window, shell::WindowEvent& event) {
    handle_window_event(shell, window, event);
  };
  hooks.on_command = [runtime](shell::Shell& shell, shell::Invocation invocation) {
    return commands::dispatch_command(shell, std::move(invocation), runtime);
  };
  hooks.on_run_event = [runtime](shell::Shell& shell, shell::RunEvent& event) {
    handle_run_event(shell, event, runtime);
  };
  if (single_instance)
    hooks.on_second_instance = [queue = std::make_shared<SecondStartQueue>()](
                                   shell::Shell& shell, std::vector<std::string> argv, std::filesystem::path cwd) {
      queue->post(shell, std::move(argv), std::move(cwd));
    };
  return hooks;
}

}  // namespace quillmarsh::lib
