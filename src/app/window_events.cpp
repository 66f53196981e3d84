/*
 * Sorts window events into two reactions: a drop on the main window is passed to the page, and a
 * close request of any window becomes a hide unless quitting has begun. Other events are ignored.
 */
#include "app/window_events.h"

#include "app/shutdown.h"
#include "commands/file_drops.h"
#include "util/log.h"
#include "util/text.h"

#include <cmath>
#include <string>

namespace quillmarsh::lib {
namespace {

// JSON has no NaN or infinity, so such a coordinate becomes null; 12.5 stays a number.
nlohmann::json coordinate(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void handle_close_request(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event) {
  auto log = util::log::get("quillmarsh_lib");
  // A missing flag counts as not quitting, so the window is hidden.
  auto quit = shell.state().get<QuitFlag>();
  if (quit && quit->quitting.load()) {
    log->info("Quit requested, closing window...");
    return;
  }
  log->info("Window close requested, hiding to tray...");
  if (auto main = shell.window("main")) main->eval(std::string(HIDE_SCRIPT));
  // Saved before the hide, while the window is still shown.
  shell.save_window_state(shell::window_state_flags::ALL);
  if (event.prevent_close) event.prevent_close();
  window.hide();
}

void handle_drop(shell::Shell& shell, const shell::WindowEvent& event) {
  // Recorded before the event goes out, so a page reacting to it finds the drop already there.
  commands::record_create_file_drops(event.paths);
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& path : event.paths) paths.push_back(util::utf8_lossy(path));
  shell.emit_to("main", FILE_DROP_EVENT,
                {{"paths", std::move(paths)},
                 {"position", {{"x", coordinate(event.position.x)}, {"y", coordinate(event.position.y)}}}});
}

}  // namespace

void handle_window_event(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEvent::Kind::DragDrop && window.label() == "main")
    handle_drop(shell, event);
  else if (event.kind == shell::WindowEvent::Kind::CloseRequested)
    handle_close_request(shell, window, event);
}

}  // namespace quillmarsh::lib
