// One window of the shell: an undecorated-capable GtkWindow holding a
// WebKitWebView that shows a page of the app's origin. It reports close
// requests (which the program may prevent) and completed file drops (paths
// and physical position) to the application, tells its page about size and
// focus changes (`window-resized`, `window-focus-changed`), and starts the
// window manager's move and resize drags for the page's own title bar.
//
// The Window operations may be called from any thread (they run on the main
// thread); everything else here is main-thread only. Once the GTK window is
// gone every operation answers false / nothing.
#pragma once

#include "config/shell_config.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/window_state.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkMonitor GdkMonitor;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmarsh::shell {

class Application;

struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1;
};

MonitorInfo describe_monitor(GdkMonitor* monitor);

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  // Builds the window and its web view, puts back the saved state (size,
  // position, maximized, visible, full screen) and loads the page.
  static std::shared_ptr<ShellWindow> create(Application& app, const config::WindowConfig& config);
  ~ShellWindow() override;

  // Window
  std::string label() const override { return config_.label; }
  bool show() override;
  bool hide() override;
  bool unminimize() override;
  bool set_focus() override;
  std::optional<PhysicalSize> inner_size() override;
  bool set_size(PhysicalSize size) override;
  bool eval(const std::string& script) override;
  bool set_hardware_acceleration_on_demand() override;
  bool dismiss_tooltip() override;
  // Any thread, without waiting for the main loop: off it, the name as the
  // window's last configure event left it (a caller may hold locks that a
  // command on the main thread waits for).
  std::optional<std::string> monitor_name() override;

  // Main thread only.
  const std::string& label_text() const { return config_.label; }
  const config::WindowConfig& config() const { return config_; }
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }
  WidgetHandle web_view_widget() override { return {static_cast<void*>(view_)}; }
  std::string uri() const;
  double scale_factor() const;
  WindowGeometry geometry() const;
  std::optional<PhysicalPosition> inner_position() const;
  std::optional<PhysicalPosition> outer_position() const;
  std::optional<PhysicalSize> outer_size() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_visible() const;
  bool is_focused() const;
  bool maximize();
  bool unmaximize();
  bool minimize();
  bool toggle_maximize();
  // Starts the window manager's move / resize with the pointer; `edge` is
  // one of "North", "South", "East", "West", "NorthEast", "NorthWest",
  // "SouthEast", "SouthWest". Throws std::invalid_argument for another edge.
  bool start_move_drag();
  bool start_resize_drag(const std::string& edge);
  // As if the user asked to close it: the program may prevent it.
  bool request_close();
  std::optional<MonitorInfo> current_monitor() const;
  // Puts back the parts of a saved state that `flags` name; a position that
  // no current monitor shows is left alone.
  void restore(const WindowGeometry& saved, unsigned flags);

 private:
  ShellWindow(Application& app, config::WindowConfig config);
  void build();
  void emit_to_page(std::string_view event, const Json& payload);
  template <class F>
  auto on_main(F&& work) const;

  static int on_delete(GtkWidget*, void*, ShellWindow* self);
  static void on_destroy(GtkWidget*, ShellWindow* self);
  static int on_configure(GtkWidget*, void* event, ShellWindow* self);
  static int on_focus(GtkWidget*, void* event, ShellWindow* self);
  static int on_window_state(GtkWidget*, void* event, ShellWindow* self);
  static int on_button_press(GtkWidget*, void* event, ShellWindow* self);
  static int on_motion(GtkWidget*, void* event, ShellWindow* self);
  static int on_query_tooltip(GtkWidget*, int, int, int, void*, ShellWindow* self);
  static void on_drag_data(GtkWidget*, void* context, int x, int y, void* data, unsigned info, unsigned time,
                           ShellWindow* self);
  static int on_drag_drop(GtkWidget*, void* context, int x, int y, unsigned time, ShellWindow* self);
  static int on_script_message(void* manager, void* value, void* reply, ShellWindow* self);

  Application& app_;
  std::shared_ptr<MainThread> main_;
  const config::WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  struct Press {
    unsigned button = 1;
    double x_root = 0;
    double y_root = 0;
    unsigned time = 0;
  };
  std::optional<Press> last_press_;
  bool tooltip_dismissed_ = false;
  std::vector<std::string> dragged_paths_;
  const void* dragged_by_ = nullptr;  // the drag the paths belong to
  PhysicalSize reported_size_;
  std::optional<bool> reported_focus_;
  unsigned window_state_ = 0;  // the last GdkWindowState
  // Main thread only: reads the monitor's model now and keeps it.
  std::optional<std::string> refresh_monitor_name();
  mutable std::mutex monitor_mutex_;
  std::optional<std::string> monitor_model_;
};

}  // namespace quillmarsh::shell
