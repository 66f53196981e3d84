// The window shell as the rest of the program sees it: the application with
// its main loop, windows found by label, events to the page, the page's IPC
// commands, the asset protocol's scope, the tray, the window-state file and
// the process exit. The GTK 3 / WebKitGTK implementation lives beside this
// header (gtk_shell.h); this contract names no toolkit type, so the program's
// start-up, window-event and command logic is testable with a fake shell.
//
// Threads: the shell calls every hook on its main (GTK) thread. Every
// operation below may be called from any thread: off the main thread it is
// posted to the main loop (and a call that answers waits for the main loop).
// Operations never throw unless they say so; a failed window operation
// answers false or nothing.
#pragma once

#include "config/embedded_ui.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace quillmarsh::shell {

using Json = nlohmann::json;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  double x = 0;
  double y = 0;
};

// Window-state flags of the window-state file (".window-state.json").
namespace window_state_flags {
inline constexpr unsigned SIZE = 1;
inline constexpr unsigned POSITION = 2;
inline constexpr unsigned MAXIMIZED = 4;
inline constexpr unsigned VISIBLE = 8;
inline constexpr unsigned DECORATIONS = 16;
inline constexpr unsigned FULLSCREEN = 32;
inline constexpr unsigned ALL = 63;
}  // namespace window_state_flags

// A toolkit object handed across this contract without naming its type (main thread only; valid while the
// window lives).
struct WidgetHandle {
  void* pointer = nullptr;
};

// One window with its web view.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;
  virtual bool set_size(PhysicalSize size) = 0;
  // Runs a script in the window's page (main frame); fire and forget.
  virtual bool eval(const std::string& script) = 0;
  // The web view's hardware-acceleration policy "on demand".
  virtual bool set_hardware_acceleration_on_demand() = 0;
  // Hides the web view's tooltip, and one the toolkit is about to show, until
  // the pointer next moves: the page draws its own menus, and a tooltip asked
  // for just before the click would otherwise land on top of one.
  virtual bool dismiss_tooltip() = 0;
  // The web view's own widget (a GtkWidget in the GTK shell), for the native player's window laid over it.
  // Main thread only; empty where the shell has no toolkit widget.
  virtual WidgetHandle web_view_widget() { return {}; }
  // The model name of the monitor that shows the window, as the display
  // server reports it; nothing when the window is not shown, the shell has no
  // display or the monitor gives no name.
  virtual std::optional<std::string> monitor_name() { return std::nullopt; }
};

// A window event as the window-event hook receives it.
struct WindowEvent {
  enum class Kind { CloseRequested, DragDrop, Other };
  Kind kind = Kind::Other;
  // DragDrop: the dropped paths in drop order and the drop position in
  // physical pixels of the window.
  std::vector<std::string> paths;
  PhysicalPosition position;
  // CloseRequested: keeps the window open when called before the hook returns.
  std::function<void()> prevent_close;
};

// A run event of the main loop as the run-event hook receives it.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Other };
  Kind kind = Kind::Other;
  // ExitRequested: the code the exit was asked with (the program's own exit
  // asks with one; the shell's own exit requests carry none). Exit: the code
  // the loop ends with; the windows and the tray are gone by then.
  std::optional<int> exit_code;
  // ExitRequested: keeps the loop running when called before the hook returns.
  std::function<void()> prevent_exit;
};

// Answers one IPC call of the page. Exactly one of resolve/reject takes
// effect (later calls are ignored); callable from any thread. A responder
// dropped without an answer rejects the call with "command was not answered".
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string message) = 0;
  // Resolves with a value already written as JSON text (valid JSON, the
  // caller's promise), for answers too large to build as a Json first. The
  // page receives the same answer as from resolve().
  virtual void resolve_json_text(std::string text) { resolve(Json::parse(text)); }
};

// One desktop command invoked by the page. The shell has already checked the
// caller: the program's own commands come only from the main frame of a page
// of the app's own origin in a window the shell manages.
struct Invocation {
  std::string command;
  Json args = Json::object();  // the page's argument object (camelCase keys)
  std::string window_label;
  std::shared_ptr<Responder> responder;
};

// Type-keyed registry of the program's shared objects ("managed state").
class StateRegistry {
 public:
  // Registers `value` under its type; false (and nothing changes) when that
  // type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered object of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::type_index(typeid(T)));
    return found == entries_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

// The directories the `asset` scheme may read. Empty at start; the program
// widens it one watched directory at a time. Thread-safe.
class AssetScope {
 public:
  // Allows the files directly in `dir` (and, when `recursive`, everything
  // below it), under its lexically normal spelling and, where that differs,
  // under its canonical one (symbolic links resolved), so a file reached
  // through a linked directory is found by its resolved path.
  void allow_directory(const std::filesystem::path& dir, bool recursive) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(dir, error);
    std::lock_guard lock(mutex_);
    allowed_.emplace_back(dir.lexically_normal(), recursive);
    if (!error && canonical != dir.lexically_normal()) allowed_.emplace_back(std::move(canonical), recursive);
  }
  // Whether `path` (absolute, lexically normal) lies in an allowed
  // directory. The asset scheme asks with the canonical path of the file, so
  // a link inside an allowed directory cannot reach a file outside the scope.
  bool is_allowed(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [dir, recursive] : allowed_)
      if (contains(dir, recursive, path)) return true;
    return false;
  }

 private:
  static bool contains(const std::filesystem::path& dir, bool recursive, const std::filesystem::path& path) {
    auto relative = path.lexically_relative(dir);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return false;
    if (relative == ".") return false;
    return recursive || std::distance(relative.begin(), relative.end()) == 1;
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, bool>> allowed_;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave, Other };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Other;
  Button button = Button::Left;
  ButtonState button_state = ButtonState::Up;
};

struct TrayIcon {
  std::vector<std::uint8_t> png;  // the icon picture, decoded by the shell
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// One filter of a file dialog: its name and the extensions it shows
// (without dots).
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The location chosen in an open-file dialog.
struct PickedFile {
  // The chosen file as a local path; absent when the dialog answered a
  // location that is not a local file (another URI scheme).
  std::optional<std::filesystem::path> path;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual StateRegistry& state() = 0;
  virtual std::shared_ptr<AssetScope> asset_scope() = 0;

  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Emits a named event with a JSON payload to the pages of every window, or
  // of the windows labelled `label`.
  virtual bool emit(std::string_view event, const Json& payload) = 0;
  virtual bool emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Emits to every window a payload already written as JSON text (valid JSON,
  // the caller's promise), so that its keys reach the page in the order they
  // were written.
  virtual bool emit_json_text(std::string_view event, const std::string& text) {
    return emit(event, Json::parse(text));
  }

  // Hands `task` to the main loop: runs it at once when called on the main
  // thread, otherwise queues it and wakes the loop. False (the task is
  // dropped with what it holds) once the loop has ended.
  virtual bool dispatch_to_main(std::function<void()> task) = 0;
  // Whether the caller runs on the main (GTK) thread.
  virtual bool on_main_thread() const = 0;

  // Saves ".window-state.json" now with these flags.
  virtual bool save_window_state(unsigned flags) = 0;

  // Creates the tray icon; throws std::runtime_error with the shell's text
  // when the icon cannot be decoded or the tray cannot be made.
  virtual void create_tray(TrayIcon icon) = 0;

  // Shows the native open-file dialog for one existing file (no title, no
  // starting folder) with these filters, and waits until the user answers;
  // nothing when cancelled. The dialog runs on the main thread: call this
  // from another thread only (it blocks the calling thread meanwhile).
  virtual std::optional<PickedFile> pick_file(const std::vector<FileDialogFilter>& filters) = 0;

  // The application's resource directory, when one can be named.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  // The application's log directory (the logging plugin's default place).
  virtual std::filesystem::path log_dir() = 0;

  // Asks the main loop to end with `code`: posts the request and wakes the
  // main context. The run-event hook sees it as an exit request carrying
  // `code`. When it cannot be posted, the process ends with `code` at once.
  virtual void exit(int code) = 0;
};

// What the program hands the shell before its loop starts.
struct Hooks {
  // Called once on the main thread after the configured windows exist; an
  // exception stops the program with "Failed to setup app: " + what().
  std::function<void(Shell&)> setup;
  std::function<void(Shell&, Window&, WindowEvent&)> on_window_event;
  // Returns whether the command is one of the program's; a false answer makes
  // the shell reject the call with its own not-found error. The invocation's
  // responder may be answered later, from any thread.
  std::function<bool(Shell&, Invocation)> on_command;
  std::function<void(Shell&, RunEvent&)> on_run_event;
  // A second start's argument vector (program path first) and working
  // directory. Empty: no single-instance guard, every start runs alone.
  std::function<void(Shell&, std::vector<std::string> argv, std::filesystem::path cwd)> on_second_instance;
};

}  // namespace quillmarsh::shell
