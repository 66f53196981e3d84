// The shell itself: a GtkApplication with its main loop, the windows of the
// configuration by label, the web context with the app and asset schemes,
// run events and the process exit, SIGTERM/SIGINT, the single-instance
// hand-off over D-Bus, the tray, the window-state file and the plugins'
// shared state. Implements the Shell of shell.h; the rest of the shell
// reaches its parts through the accessors below (main thread unless noted).
#pragma once

#include "shell/main_thread.h"
#include "shell/plugin_registry.h"
#include "shell/shell.h"
#include "shell/startup_context.h"
#include "shell/window_state.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GApplicationCommandLine GApplicationCommandLine;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quillmarsh::shell {

class HttpFetches;
class ShellWindow;
class Tray;

// Test hook: when this variable names a file, its script is added to every
// page of the app's origin (top frame, at document start, after the
// bridge), so end-to-end tests can watch and drive the page through the
// real bridge. Never set outside tests.
inline constexpr const char* TEST_PAGE_SCRIPT_VARIABLE = "QUILLMARSH_TEST_PAGE_SCRIPT";

class Application final : public Shell {
 public:
  Application(StartupContextPtr context, Hooks hooks);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the loop (or hands this start to the running instance) and answers
  // the exit code.
  int run();

  // Shell (any thread)
  StateRegistry& state() override { return state_; }
  std::shared_ptr<AssetScope> asset_scope() override { return asset_scope_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  bool emit(std::string_view event, const Json& payload) override;
  bool emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  bool emit_json_text(std::string_view event, const std::string& text) override;
  bool dispatch_to_main(std::function<void()> task) override;
  bool on_main_thread() const override { return main_->is_current(); }
  bool save_window_state(unsigned flags) override;
  void create_tray(TrayIcon icon) override;
  std::optional<PickedFile> pick_file(const std::vector<FileDialogFilter>& filters) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::filesystem::path log_dir() override;
  void exit(int code) override;

  // For the shell's own modules.
  const StartupContext& context() const { return *context_; }
  const Hooks& hooks() const { return hooks_; }
  const std::shared_ptr<MainThread>& main_thread() const { return main_; }  // any thread
  const std::string& bridge_token() const { return bridge_token_; }         // any thread
  const PluginRegistry& plugins() const { return plugins_; }
  HttpFetches& http() { return *http_; }  // any thread
  WindowStateStore& window_states() { return window_states_; }  // any thread
  const std::optional<std::string>& test_page_script() const { return test_page_script_; }
  WebKitWebContext* web_context() const { return web_context_; }

  std::vector<std::shared_ptr<ShellWindow>> windows() const;  // any thread
  std::shared_ptr<ShellWindow> find_window(std::string_view label) const;  // any thread

  // Window events from a window (main thread).
  void dispatch_window_event(ShellWindow& window, WindowEvent& event);
  void window_destroyed(const ShellWindow& window);

  // Raises an exit request on the main thread: the run-event hook may keep
  // the loop running; otherwise the loop ends with the code (0 without one).
  void request_exit(std::optional<int> code);

  // Ids for the page's event listeners (any thread).
  long next_listener_id() { return ++listener_ids_; }

 private:
  static int on_command_line(GtkApplication* gtk_app, GApplicationCommandLine* command_line, Application* self);
  static int on_stop_signal(void* self);
  void start_primary();
  void finish(int code);
  std::map<std::string, WindowGeometry> current_geometries() const;

  StartupContextPtr context_;
  Hooks hooks_;
  std::shared_ptr<MainThread> main_;
  StateRegistry state_;
  std::shared_ptr<AssetScope> asset_scope_ = std::make_shared<AssetScope>();
  const std::string bridge_token_;
  PluginRegistry plugins_;
  std::unique_ptr<HttpFetches> http_;
  WindowStateStore window_states_;
  const std::optional<std::string> test_page_script_;

  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<ShellWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  bool started_ = false;
  bool finishing_ = false;
  int exit_code_ = 0;
  std::atomic<long> listener_ids_ = 0;
  std::vector<unsigned> signal_sources_;
};

}  // namespace quillmarsh::shell
