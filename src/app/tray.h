// The tray icon with its menu (bring the window back, open the web UI in the
// browser, quit), and the one routine that brings the main window back, used
// by the tray and by a second start.
#pragma once

#include "shell/shell.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quillmarsh::lib {

// Undoes the hide script of the window-event handler: only a page marked
// hidden gets its images back.
inline constexpr std::string_view RESTORE_SCRIPT =
    "if (window.__quillmarsh_hidden) {document.querySelectorAll('img[data-lazy-src]').forEach(el => { el.src = "
    "el.dataset.lazySrc; delete el.dataset.lazySrc; });window.__quillmarsh_hidden = false;}";

inline constexpr std::string_view TRAY_TOOLTIP = "Hollowmere";
inline constexpr std::chrono::seconds STATUS_NOTIFIER_TIMEOUT{5};

// Asks KDE's kded6 over the session bus to load its status-notifier watcher
// (where tray icons register) with dbus-send, waiting at most 5 seconds; the
// outcome is ignored. Blocking: call it off the main thread.
void load_status_notifier_watcher();

// Shows, un-minimises, nudges the size by one pixel and back (so the web
// view repaints), evaluates RESTORE_SCRIPT and focuses; each failed step is
// ignored.
void show_main_window(shell::Window& window);

// "open": show the main window; "browser": xdg-open http://127.0.0.1:<port>
// (the server's current port); "quit": the orderly stop as a task on
// `runtime`; anything else: nothing.
void handle_tray_menu_event(shell::Shell& shell, std::uint16_t port, std::string_view item_id,
                            const boost::asio::any_io_executor& runtime);

// A left click released on the icon does what "open" does; nothing else acts.
void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event);

// Builds the tray with the program's 32 x 32 icon and the menu "Open Hollowmere", "Open in Browser", a
// separator and "Quit". Throws the shell's error when it cannot be made.
void create_tray(shell::Shell& shell, std::uint16_t port, const boost::asio::any_io_executor& runtime);

}  // namespace quillmarsh::lib
