/*
 * Answers the page's window and webview calls. The window commands share one wrapper, which picks
 * the window with target and then runs a small function on it; the webview commands are registered
 * directly. Helpers turn sizes, positions and monitors into JSON. GDK and GTK work in logical
 * pixels while the page works in physical ones, so coordinates read directly from the toolkit here
 * are multiplied by the window's scale factor, and points from the page are divided by it.
 */
#include "shell/plugins/window_commands.h"

#include "shell/application.h"
#include "shell/window.h"
#include "util/text.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillmarsh::shell::plugins {

namespace {

// A label that is missing or not a text selects the calling window; a text that matches no live
// window is an error, not a fallback to the caller. The returned reference owns nothing, so use it
// only during the call.
ShellWindow& target(PluginCall& call) {
  auto label = call.args.find("label");
  if (label == call.args.end() || !label->is_string()) {
    if (!call.caller->alive()) throw std::runtime_error("the window is closed");
    return *call.caller;
  }
  auto window = call.app.find_window(label->get<std::string>());
  if (!window || !window->alive()) throw std::runtime_error("window not found: " + label->get<std::string>());
  return *window;
}

// Missing geometry becomes an error here and in position_json, whereas monitor_json answers null:
// having no monitor is a valid result for the page.
Json size_json(const std::optional<PhysicalSize>& size) {
  if (!size) throw std::runtime_error("the window is not shown");
  return Json{{"width", size->width}, {"height", size->height}};
}

Json position_json(const std::optional<PhysicalPosition>& position) {
  if (!position) throw std::runtime_error("the window is not shown");
  return Json{{"x", position->x}, {"y", position->y}};
}

Json monitor_json(const std::optional<MonitorInfo>& monitor) {
  if (!monitor) return nullptr;
  return Json{{"name", monitor->name},
              {"position", {{"x", monitor->position.x}, {"y", monitor->position.y}}},
              {"size", {{"width", monitor->size.width}, {"height", monitor->size.height}}},
              {"scaleFactor", monitor->scale_factor},
              {"workArea",
               {{"position", {{"x", monitor->work_position.x}, {"y", monitor->work_position.y}}},
                {"size", {{"width", monitor->work_size.width}, {"height", monitor->work_size.height}}}}}};
}

// Throws so that callers need not test for null before passing the display to GDK.
GdkDisplay* display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) throw std::runtime_error("no display");
  return display;
}

// Whole numbers and fractions are both accepted; numeric text such as "12" is refused.
double number_arg(const Json& args, const char* name) {
  const auto& value = required_arg(args, name);
  if (!value.is_number()) throw std::invalid_argument(std::string("argument ") + name + " must be a number");
  return value.get<double>();
}

// "dark" when the desktop prefers dark themes or the GTK theme is a dark one.
std::string theme() {
  GtkSettings* settings = gtk_settings_get_default();
  // Without default settings there is nothing to ask, so the answer falls back to light.
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands over a newly allocated name, which is why it is freed once copied. It may
  // be null, in which case only the preference decides.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const std::string theme_name = util::ascii_lower(name ? name : "");
  g_free(name);
  // The name is compared in lower case, so a theme ending in "-Dark" counts as dark even when the
  // preference is off.
  return prefer_dark || theme_name.find("dark") != std::string::npos ? "dark" : "light";
}

using Query = Json (*)(PluginCall&, ShellWindow&);

}  // namespace

void register_window_commands(PluginRegistry& registry) {
  // The functions below capture nothing, so they convert to the plain pointer Query and get their
  // data through the parameters. The registered lambda copies that pointer; the registry reference
  // is used only while registering.
  auto window_command = [&registry](const char* name, Query query) {
    // The window is resolved before the query runs, so even commands that ignore it, such as
    // theme, fail when the window is closed or the label unknown.
    registry.add_sync(std::string("plugin:window|") + name, [query](PluginCall& call) { return query(call, target(call)); });
  };

  window_command("available_monitors", [](PluginCall&, ShellWindow&) {
    Json monitors = Json::array();
    for (int index = 0; index < gdk_display_get_n_monitors(display()); ++index)
      monitors.push_back(monitor_json(describe_monitor(gdk_display_get_monitor(display(), index))));
    return monitors;
  });
  window_command("close", [](PluginCall&, ShellWindow& window) {
    window.request_close();
    return Json(nullptr);
  });
  window_command("current_monitor", [](PluginCall&, ShellWindow& window) { return monitor_json(window.current_monitor()); });
  window_command("cursor_position", [](PluginCall&, ShellWindow& window) {
    GdkSeat* seat = gdk_display_get_default_seat(display());
    // A display can lack a seat, and a seat can lack a pointer; both end in the error below.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) throw std::runtime_error("no pointer device");
    int x = 0, y = 0;
    // The position is relative to the whole screen, not to the window, and in logical pixels: 100,
    // 50 at a scale factor of 2 is answered as 200, 100.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Json{{"x", x * window.scale_factor()}, {"y", y * window.scale_factor()}};
  });
  window_command("get_all_windows", [](PluginCall& call, ShellWindow&) {
    Json labels = Json::array();
    for (const auto& window : call.app.windows()) labels.push_back(window->label_text());
    return labels;
  });
  window_command("inner_position", [](PluginCall&, ShellWindow& window) { return position_json(window.inner_position()); });
  window_command("inner_size", [](PluginCall&, ShellWindow& window) { return size_json(window.inner_size()); });
  window_command("internal_toggle_maximize", [](PluginCall&, ShellWindow& window) {
    // Does nothing, yet still answers null, unless the window is both resizable and configured as
    // maximizable. The plain maximize command makes no such test here.
    if (gtk_window_get_resizable(window.gtk_window()) && window.config().maximizable) window.toggle_maximize();
    return Json(nullptr);
  });
  // Answers from the window's configuration; the window manager is not asked. The same holds for
  // is_minimizable.
  window_command("is_always_on_top", [](PluginCall&, ShellWindow& window) { return Json(window.config().always_on_top); });
  // GTK's gboolean is an int, so without the conversion to bool the page would receive 1 or 0
  // instead of true or false.
  window_command("is_closable",
                 [](PluginCall&, ShellWindow& window) { return Json(bool(gtk_window_get_deletable(window.gtk_window()))); });
  window_command("is_decorated",
                 [](PluginCall&, ShellWindow& window) { return Json(bool(gtk_window_get_decorated(window.gtk_window()))); });
  window_command("is_enabled", [](PluginCall&, ShellWindow& window) {
    return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(window.gtk_window()))));
  });
  window_command("is_focused", [](PluginCall&, ShellWindow& window) { return Json(window.is_focused()); });
  window_command("is_fullscreen", [](PluginCall&, ShellWindow& window) { return Json(window.is_fullscreen()); });
  // Uses the same two conditions as internal_toggle_maximize; keep them in step, or the page would
  // be told something the toggle does not follow.
  window_command("is_maximizable", [](PluginCall&, ShellWindow& window) {
    return Json(window.config().maximizable && gtk_window_get_resizable(window.gtk_window()));
  });
  window_command("is_maximized", [](PluginCall&, ShellWindow& window) { return Json(window.is_maximized()); });
  window_command("is_minimizable", [](PluginCall&, ShellWindow& window) { return Json(window.config().minimizable); });
  window_command("is_minimized", [](PluginCall&, ShellWindow& window) { return Json(window.is_minimized()); });
  window_command("is_resizable",
                 [](PluginCall&, ShellWindow& window) { return Json(bool(gtk_window_get_resizable(window.gtk_window()))); });
  window_command("is_visible", [](PluginCall&, ShellWindow& window) { return Json(window.is_visible()); });
  window_command("maximize", [](PluginCall&, ShellWindow& window) {
    window.maximize();
    return Json(nullptr);
  });
  window_command("minimize", [](PluginCall&, ShellWindow& window) {
    window.minimize();
    return Json(nullptr);
  });
  // Converts the physical point to logical pixels and looks for the monitor whose rectangle holds
  // it. The scale is that of the target window, not of the monitor being tested.
  window_command("monitor_from_point", [](PluginCall& call, ShellWindow& window) {
    const double scale = window.scale_factor();
    // The cast drops the fraction: 3841 at a scale of 2 gives 1920.5, which becomes 1920.
    const int x = static_cast<int>(number_arg(call.args, "x") / scale);
    const int y = static_cast<int>(number_arg(call.args, "y") / scale);
    for (int index = 0; index < gdk_display_get_n_monitors(display()); ++index) {
      GdkMonitor* monitor = gdk_display_get_monitor(display(), index);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      // Left and top edges belong to the monitor, right and bottom edges do not, so neighbours do
      // not both claim a shared edge. With x 0 and width 1920, 1919 is inside and 1920 is not.
      // Where monitors overlap, the first match wins.
      if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height)
        return monitor_json(describe_monitor(monitor));
    }
    // A point in a gap between monitors or beyond them is not an error.
    return Json(nullptr);
  });
  window_command("outer_position", [](PluginCall&, ShellWindow& window) { return position_json(window.outer_position()); });
  window_command("outer_size", [](PluginCall&, ShellWindow& window) { return size_json(window.outer_size()); });
  window_command("primary_monitor", [](PluginCall&, ShellWindow&) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display());
    // GDK may know no primary monitor; the first one then stands in, and null is left for a
    // display without monitors.
    if (!monitor && gdk_display_get_n_monitors(display()) > 0) monitor = gdk_display_get_monitor(display(), 0);
    return monitor ? monitor_json(describe_monitor(monitor)) : Json(nullptr);
  });
  window_command("scale_factor", [](PluginCall&, ShellWindow& window) { return Json(window.scale_factor()); });
  window_command("start_dragging", [](PluginCall&, ShellWindow& window) {
    window.start_move_drag();
    return Json(nullptr);
  });
  window_command("start_resize_dragging", [](PluginCall& call, ShellWindow& window) {
    window.start_resize_drag(string_arg(call.args, "value"));
    return Json(nullptr);
  });
  window_command("theme", [](PluginCall&, ShellWindow&) { return Json(theme()); });
  window_command("title", [](PluginCall&, ShellWindow& window) {
    // GTK returns null for a window without a title, which must not reach the JSON text
    // constructor.
    const char* title = gtk_window_get_title(window.gtk_window());
    return Json(title ? title : "");
  });
  window_command("unmaximize", [](PluginCall&, ShellWindow& window) {
    window.unmaximize();
    return Json(nullptr);
  });

  // Registered without the wrapper, so it does not depend on the calling window being alive. Each
  // window is listed with one web view that shares its label.
  registry.add_sync("plugin:webview|get_all_webviews", [](PluginCall& call) {
    Json webviews = Json::array();
    for (const auto& window : call.app.windows())
      webviews.push_back(Json{{"label", window->label_text()}, {"windowLabel", window->label_text()}});
    return webviews;
  });
  // Developer tools are off in this build; the toggle has nothing to show.
  registry.add_sync("plugin:webview|internal_toggle_devtools", [](PluginCall&) { return Json(nullptr); });
  registry.add_sync("plugin:webview|webview_position", [](PluginCall& call) {
    // Called only for its check: without it, a closed or unknown window would be answered with 0,
    // 0.
    target(call);
    // The web view fills its window.
    return Json{{"x", 0}, {"y", 0}};
  });
  // The allocated size is in logical pixels: 800 by 600 at a scale of 2 gives 1600 by 1200.
  // Converting to an unsigned integer drops any fraction and makes the JSON carry whole numbers.
  registry.add_sync("plugin:webview|webview_size", [](PluginCall& call) {
    auto& window = target(call);
    GtkWidget* view = GTK_WIDGET(window.web_view());
    const double scale = window.scale_factor();
    return Json{{"width", static_cast<std::uint32_t>(gtk_widget_get_allocated_width(view) * scale)},
                {"height", static_cast<std::uint32_t>(gtk_widget_get_allocated_height(view) * scale)}};
  });
}

}  // namespace quillmarsh::shell::plugins
