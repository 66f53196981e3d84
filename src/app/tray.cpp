/*
 * Builds the tray icon and turns its menu choices and clicks into window, browser and shutdown
 * actions. create_tray gives the shell two callbacks that forward to the event handlers; these
 * look up the main window afresh for each event and do nothing when there is none. Menu and icon
 * share show_main_window for bringing it back.
 */
#include "app/tray.h"

#include "app/shutdown.h"
#include "config/shell_config.h"
#include "app/state.h"
#include "util/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>

namespace quillmarsh::lib {

void load_status_notifier_watcher() {
  util::process::Options options;
  // With --print-reply dbus-send waits for the answer instead of exiting once the message is sent.
  options.argv = {"dbus-send",
                  "--session",
                  "--dest=org.kde.kded6",
                  "--type=method_call",
                  "--print-reply",
                  "/kded",
                  "org.kde.kded6.loadModule",
                  "string:statusnotifierwatcher"};
  options.timeout = STATUS_NOTIFIER_TIMEOUT;
  // Desktops without kded6 answer with an error; the tray works without it.
  util::process::run(options);
}

void show_main_window(shell::Window& window) {
  window.show();
  window.unminimize();
  // A window 1280 wide goes to 1281 and back to 1280; without a readable size the nudge is
  // skipped.
  if (auto size = window.inner_size()) {
    window.set_size({size->width + 1, size->height});
    window.set_size(*size);
  }
  window.eval(std::string(RESTORE_SCRIPT));
  window.set_focus();
}

void handle_tray_menu_event(shell::Shell& shell, std::uint16_t port, std::string_view item_id,
                            const boost::asio::any_io_executor& runtime) {
  if (item_id == "open") {
    if (auto main = shell.window("main")) show_main_window(*main);
  } else if (item_id == "browser") {
    // backend_restart may have moved the server since the tray was made.
    if (auto state = shell.state().get<app::AppState>()) port = state->port.load();
    util::process::Options options;
    options.argv = {"xdg-open", "http://127.0.0.1:" + std::to_string(port)};
    options.stdin_mode = util::process::Input::Inherit;
    options.stdout_mode = util::process::Output::Inherit;
    options.stderr_mode = util::process::Output::Inherit;
    try {
      util::process::spawn_and_forget(options);
    } catch (const std::system_error&) {
      // No browser opener on this system: the menu item simply does nothing.
    }
  } else if (item_id == "quit") {
    // The callback does not wait for the stop, and its result is dropped.
    boost::asio::co_spawn(runtime, shutdown_services(shell), boost::asio::detached);
  }
}

void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event) {
  // Acting on the release alone brings the window up once per click, not again for the press.
  if (event.kind != shell::TrayIconEvent::Kind::Click || event.button != shell::TrayIconEvent::Button::Left ||
      event.button_state != shell::TrayIconEvent::ButtonState::Up)
    return;
  if (auto main = shell.window("main")) show_main_window(*main);
}

void create_tray(shell::Shell& shell, std::uint16_t port, const boost::asio::any_io_executor& runtime) {
  shell::TrayIcon icon;
  const auto picture = config::icon_png_32();
  icon.png.assign(picture.begin(), picture.end());
  icon.tooltip = std::string(TRAY_TOOLTIP);
  // The ids must match the strings compared in handle_tray_menu_event.
  icon.menu = {{"open", "Open Hollowmere"}, {"browser", "Open in Browser"}, {"", ""}, {"quit", "Quit"}};
  // The shell is held by reference and must outlive the callback; the port is a copy, used only
  // when no AppState is registered.
  icon.on_menu = [&shell, port, runtime](const std::string& item_id) {
    handle_tray_menu_event(shell, port, item_id, runtime);
  };
  icon.on_icon = [&shell](const shell::TrayIconEvent& event) { handle_tray_icon_event(shell, event); };
  shell.create_tray(std::move(icon));
}

}  // namespace quillmarsh::lib
