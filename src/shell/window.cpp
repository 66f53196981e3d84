/*
 * Drives one GTK top-level window holding a WebKit view, from construction to destruction.
 * create() makes the object, then build() creates the widgets, injects the page scripts, connects
 * the signals, applies saved state and starts the page load. From then on GTK calls the static
 * on_* handlers, which cache state such as the last press, the window state and the dragged paths,
 * and pass changes to the Application and, for size and focus, to the page through eval().
 * on_destroy() nulls window_ and view_ together while the object may live on, so methods test them
 * before use. Methods that go through on_main(), or post to main_, can be called from another
 * thread; those that touch GTK directly belong on the main thread.
 */
#include "shell/window.h"

#include "config/shell_origins.h"
#include "shell/application.h"
#include "shell/ipc.h"
#include "shell/page_events.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace quillmarsh::shell {

namespace {

// Converts GTK's application pixels to device pixels, rounding halves up: 801 at scale 1.5 is
// 1201.5 and gives 1202. Negative input is raised to 0 first, since a cast of -1 to unsigned would
// give 4294967295.
PhysicalSize physical(int width, int height, double scale) {
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(std::max(0, width) * scale)),
                      static_cast<std::uint32_t>(std::lround(std::max(0, height) * scale))};
}

// Whether a saved rectangle still shows on one of the current monitors (a
// monitor may have gone since it was saved).
bool on_some_monitor(GdkDisplay* display, const WindowGeometry& saved) {
  // A saved size of 0 is raised to 1, because an empty rectangle intersects nothing and the
  // position would be rejected on a valid monitor.
  GdkRectangle window{saved.x, saved.y, std::max(saved.width, 1), std::max(saved.height, 1)};
  for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, index), &area);
    // One shared pixel is enough. With a single monitor 1920 wide at 0,0, a window saved at x 1900
    // still counts, while one at x 1920 does not.
    if (gdk_rectangle_intersect(&window, &area, nullptr)) return true;
  }
  return false;
}

}  // namespace

// GDK reports monitor rectangles in application pixels, so both are multiplied by the monitor's
// own scale: 1920x1080 at scale 2 is described as 3840x2160. The work area is the part left over
// by panels and docks.
MonitorInfo describe_monitor(GdkMonitor* monitor) {
  MonitorInfo info;
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  // GDK may know no model for a monitor; the name is then empty, since building a std::string from
  // null is undefined.
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model ? model : "";
  info.scale_factor = scale;
  info.position = PhysicalPosition{area.x * scale, area.y * scale};
  info.size = physical(area.width, area.height, scale);
  info.work_position = PhysicalPosition{work.x * scale, work.y * scale};
  info.work_size = physical(work.width, work.height, scale);
  return info;
}

// Hands the work to the main thread and returns its result wrapped. Callers unwrap it with
// value_or(), so a call that brings back no result reads as a failure.
template <class F>
auto ShellWindow::on_main(F&& work) const {
  return main_->call(std::forward<F>(work));
}

ShellWindow::ShellWindow(Application& app, config::WindowConfig config)
    : app_(app), main_(app.main_thread()), config_(std::move(config)) {}

// build() runs after the shared_ptr exists because eval(), dismiss_tooltip() and some signal
// handlers call shared_from_this(), which throws std::bad_weak_ptr on an object that no shared_ptr
// owns yet.
std::shared_ptr<ShellWindow> ShellWindow::create(Application& app, const config::WindowConfig& config) {
  std::shared_ptr<ShellWindow> window(new ShellWindow(app, config));
  window->build();
  return window;
}

ShellWindow::~ShellWindow() {
  // on_destroy() has already cleared window_ when the window was closed in the usual way, and GTK
  // then needs nothing more from here.
  if (!window_) return;
  // Only reached when the shell is torn down with the window still open.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  // The content manager is reached through view_, so this has to come before the widgets are
  // destroyed.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  // Destroying emits "destroy". Were on_destroy() still connected, it would call
  // shared_from_this() on an object whose last shared_ptr is already gone, so the handlers are
  // disconnected first.
  gtk_widget_destroy(window_);
}

// The order matters: the content manager gets its handler and scripts before the view is made from
// it, the visual is set before the window is realized, signals are connected before saved state is
// applied, and loading starts near the end so the first page finds everything in place.
void ShellWindow::build() {
  const auto& c = config_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(c.width), static_cast<int>(c.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(c.min_width);
  hints.min_height = static_cast<int>(c.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (c.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, c.decorations);
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_deletable(window, c.closable);
  gtk_window_set_keep_above(window, c.always_on_top);
  gtk_window_set_keep_below(window, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  gtk_window_set_accept_focus(window, c.focusable);
  gtk_window_set_focus_on_map(window, c.focus);
  if (c.visible_on_all_workspaces) gtk_window_stick(window);
  // The shadow setting has no GTK counterpart for an undecorated window: the
  // window manager or compositor draws shadows on X11 and Wayland.

  const auto& icon = app_.context().default_window_icon;
  // The pixels are RGBA with 8 bits a channel and no row padding, so a row takes width * 4 bytes,
  // 256 for a 64 pixel icon. The picture keeps its own reference to the bytes and the window its
  // own to the picture, which is why both local references are dropped.
  if (!icon.rgba.empty()) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                   static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, picture);
    g_object_unref(picture);
    g_bytes_unref(pixels);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(ipc::HANDLER_NAME);
  // The part after "::" is a signal detail, so messages posted under another handler name do not
  // arrive here. The connection is made before the name is registered, so no message can come in
  // with nobody listening.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&ShellWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // This pattern limits both scripts below to pages of the shell's own origin. If the view shows a
  // document from elsewhere, neither the bridge nor its token is injected. The array must end with
  // a null pointer.
  const std::string app_pages = std::string(config::SHELL_SCHEME_ORIGIN) + "/*";
  const gchar* allow_list[] = {app_pages.c_str(), nullptr};
  // Injection at document start puts the bridge in place before the page's own scripts run;
  // top-frame injection keeps it out of embedded frames.
  WebKitUserScript* bridge =
      webkit_user_script_new(ipc::bridge_script(app_.bridge_token()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (const auto& test_script = app_.test_page_script()) {
    WebKitUserScript* script = webkit_user_script_new(test_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       content, nullptr));
  // The view holds its own reference to the manager, so the one from its creation is released
  // here.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  if (c.transparent) {
    // Transparency needs a visual with an alpha channel. Where the screen offers none, the window
    // simply stays opaque. App-paintable keeps GTK from painting the theme's background, and the
    // clear colour does the same for the view.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
      gtk_widget_set_app_paintable(window_, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&ShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&ShellWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&ShellWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&ShellWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&ShellWindow::on_focus), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&ShellWindow::on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&ShellWindow::on_button_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&ShellWindow::on_motion), this);
  g_signal_connect(view_, "query-tooltip", G_CALLBACK(&ShellWindow::on_query_tooltip), this);
  // Without these two handlers, dropped files are left to the web view's own handling.
  if (c.drag_drop_enabled) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&ShellWindow::on_drag_data), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&ShellWindow::on_drag_drop), this);
  }

  bool visible = c.visible;
  // Saved state can hide a window but not reveal one: saved as hidden overrides a visible
  // configuration, while saved as visible leaves a window configured as hidden alone.
  if (auto saved = app_.window_states().saved(c.label)) {
    restore(*saved, WINDOW_STATE_FLAGS);
    if (!saved->visible) visible = false;
  }
  // These come after restore(), so a configuration that asks for a maximized or fullscreen window
  // wins over a saved state without it.
  if (c.maximized) gtk_window_maximize(window);
  if (c.fullscreen) gtk_window_fullscreen(window);

  webkit_web_view_load_uri(view_, (std::string(config::SHELL_SCHEME_ORIGIN) + "/" + c.url).c_str());
  // The view is shown even when the window stays hidden, because show() later shows the window
  // alone and would otherwise reveal it empty.
  gtk_widget_show(GTK_WIDGET(view_));
  if (visible) gtk_widget_show(window_);
}

// The flags choose which parts of the saved state are applied. Maximized and fullscreen can be
// switched on here but not off, whereas decorations are set to the saved value either way. Sizes
// and positions are in application pixels, as geometry() records them.
void ShellWindow::restore(const WindowGeometry& saved, unsigned flags) {
  if (!window_) return;
  GtkWindow* window = GTK_WINDOW(window_);
  if ((flags & window_state_flags::SIZE) && saved.width > 0 && saved.height > 0) {
    // A saved size below the configured minimum is raised to it: a width of 300 with a minimum of
    // 480 gives 480.
    const int width = std::max(saved.width, static_cast<int>(config_.min_width));
    const int height = std::max(saved.height, static_cast<int>(config_.min_height));
    gtk_window_set_default_size(window, width, height);
    // The default size counts only until the window is first shown, so one that is already
    // realized needs a real resize as well.
    if (gtk_widget_get_realized(window_)) gtk_window_resize(window, width, height);
  }
  if ((flags & window_state_flags::POSITION) && on_some_monitor(gtk_widget_get_display(window_), saved)) {
    // Drops the centring that build() may have asked for, leaving the saved position as the one
    // placement in force.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, saved.x, saved.y);
  }
  if ((flags & window_state_flags::MAXIMIZED) && saved.maximized) gtk_window_maximize(window);
  if ((flags & window_state_flags::FULLSCREEN) && saved.fullscreen) gtk_window_fullscreen(window);
  if (flags & window_state_flags::DECORATIONS) gtk_window_set_decorated(window, saved.decorated);
}

GtkWindow* ShellWindow::gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

// The view has no address before its first load and none after the window is destroyed; both give
// an empty string.
std::string ShellWindow::uri() const {
  const char* current = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return current ? current : "";
}

double ShellWindow::scale_factor() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

// Values stay in application pixels, unlike the Physical* results elsewhere, so that restore() can
// give them back to GTK unchanged. A destroyed window yields a default geometry.
WindowGeometry ShellWindow::geometry() const {
  WindowGeometry geometry;
  if (!window_) return geometry;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_get_size(window, &geometry.width, &geometry.height);
  gtk_window_get_position(window, &geometry.x, &geometry.y);
  geometry.maximized = is_maximized();
  geometry.fullscreen = is_fullscreen();
  geometry.visible = gtk_widget_get_visible(window_);
  geometry.decorated = gtk_window_get_decorated(window);
  return geometry;
}

// Gives the corner of the content, without the window manager's frame, which outer_position()
// includes. With the frame at y 100, a title bar 30 high and scale 2, this returns y 260 and
// outer_position() returns 200. There is no surface, and so no result, until the window is
// realized.
std::optional<PhysicalPosition> ShellWindow::inner_position() const {
  GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!surface) return std::nullopt;
  int x = 0, y = 0;
  gdk_window_get_origin(surface, &x, &y);
  return PhysicalPosition{x * scale_factor(), y * scale_factor()};
}

std::optional<PhysicalPosition> ShellWindow::outer_position() const {
  GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!surface) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(surface, &frame);
  return PhysicalPosition{frame.x * scale_factor(), frame.y * scale_factor()};
}

std::optional<PhysicalSize> ShellWindow::outer_size() const {
  GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!surface) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(surface, &frame);
  return physical(frame.width, frame.height, scale_factor());
}

bool ShellWindow::is_maximized() const { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }
// Minimized and fullscreen are read from the state that on_window_state() last stored, so a query
// straight after minimize() can still return the old answer.
bool ShellWindow::is_minimized() const { return window_ && (window_state_ & GDK_WINDOW_STATE_ICONIFIED); }
bool ShellWindow::is_fullscreen() const { return window_ && (window_state_ & GDK_WINDOW_STATE_FULLSCREEN); }
bool ShellWindow::is_visible() const { return window_ && gtk_widget_get_visible(window_); }
bool ShellWindow::is_focused() const { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }

// As in the methods beside it, true means the request was made; the window manager decides whether
// and when it happens.
bool ShellWindow::maximize() {
  if (!window_) return false;
  gtk_window_maximize(GTK_WINDOW(window_));
  return true;
}

bool ShellWindow::unmaximize() {
  if (!window_) return false;
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return true;
}

bool ShellWindow::minimize() {
  if (!window_) return false;
  gtk_window_iconify(GTK_WINDOW(window_));
  return true;
}

bool ShellWindow::toggle_maximize() { return is_maximized() ? unmaximize() : maximize(); }

namespace {

struct Pointer {
  int x = 0;
  int y = 0;
};

// Returns the pointer in root coordinates, which GTK's move and resize drags expect, or nothing
// when the display has no seat or the seat has no pointer.
std::optional<Pointer> pointer_position(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!device) return std::nullopt;
  Pointer pointer;
  gdk_device_get_position(device, nullptr, &pointer.x, &pointer.y);
  return pointer;
}

}  // namespace

// The page asks for the drag in answer to its mousedown, a moment after GTK
// saw the press; the pointer is still down, so the drag starts from where it
// is now with the press's button and time.
bool ShellWindow::start_move_drag() {
  if (!window_) return false;
  auto pointer = pointer_position(window_);
  if (!pointer) return false;
  // If no press has been recorded, the drag is started as if by button 1 at the current time. The
  // press's own coordinates are not used.
  const auto press = last_press_.value_or(Press{1, 0, 0, GDK_CURRENT_TIME});
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(press.button), pointer->x, pointer->y, press.time);
  return true;
}

// The edge must match a name in the table exactly, including case: "NorthEast" is accepted,
// "north" throws. The lookup comes before the window test, so a wrong name throws even after the
// window is gone; false means there is no window or no pointer.
bool ShellWindow::start_resize_drag(const std::string& edge) {
  static constexpr std::array<std::pair<std::string_view, GdkWindowEdge>, 8> edges = {{
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  }};
  auto found = std::find_if(edges.begin(), edges.end(), [&](const auto& entry) { return entry.first == edge; });
  if (found == edges.end()) throw std::invalid_argument("unknown resize direction: " + edge);
  if (!window_) return false;
  auto pointer = pointer_position(window_);
  if (!pointer) return false;
  const auto press = last_press_.value_or(Press{1, 0, 0, GDK_CURRENT_TIME});
  gtk_window_begin_resize_drag(GTK_WINDOW(window_), found->second, static_cast<int>(press.button), pointer->x,
                               pointer->y, press.time);
  return true;
}

// GTK sends the delete event later, from the main loop, so true is returned before on_delete() has
// run and the close may still be prevented.
bool ShellWindow::request_close() {
  if (!window_) return false;
  gtk_window_close(GTK_WINDOW(window_));
  return true;
}

std::optional<MonitorInfo> ShellWindow::current_monitor() const {
  GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!surface) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), surface);
  if (!monitor) return std::nullopt;
  return describe_monitor(monitor);
}

// Asks GDK first and takes the lock just to store the result, so threads in monitor_name() do not
// wait on GDK. A missing surface, monitor or model also overwrites the cached name with nothing.
std::optional<std::string> ShellWindow::refresh_monitor_name() {
  std::optional<std::string> name;
  GdkWindow* surface = window_ ? gtk_widget_get_window(window_) : nullptr;
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), surface) : nullptr;
  if (const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr) name = std::string(model);
  std::lock_guard lock(monitor_mutex_);
  monitor_model_ = name;
  return name;
}

// Off the main thread this returns the name cached by the last refresh, such as the one in
// on_configure(), instead of waiting for the main thread. Before the first refresh it is empty.
std::optional<std::string> ShellWindow::monitor_name() {
  if (main_->is_current()) return refresh_monitor_name();
  std::lock_guard lock(monitor_mutex_);
  return monitor_model_;
}

// window_ is tested inside the work, on the thread where on_destroy() clears it; a test made
// before the switch could be out of date by the time the work runs.
bool ShellWindow::show() {
  return on_main([this] {
    if (!window_) return false;
    gtk_widget_show(window_);
    return true;
  }).value_or(false);
}

bool ShellWindow::hide() {
  return on_main([this] {
    if (!window_) return false;
    gtk_widget_hide(window_);
    return true;
  }).value_or(false);
}

bool ShellWindow::unminimize() {
  return on_main([this] {
    if (!window_) return false;
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }).value_or(false);
}

bool ShellWindow::set_focus() {
  return on_main([this] {
    if (!window_) return false;
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }).value_or(false);
}

std::optional<PhysicalSize> ShellWindow::inner_size() {
  // Two optionals are nested here, one from the call and one from the work; value_or() folds them,
  // so a failed call and a destroyed window look the same to the caller.
  return on_main([this]() -> std::optional<PhysicalSize> {
    if (!window_) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return physical(width, height, scale_factor());
  }).value_or(std::nullopt);
}

// Takes device pixels, while GTK resizes in application pixels. At scale 2 a width of 1500 becomes
// 750, and 1501 becomes 751, which is 1502 on screen. A zero side is refused.
bool ShellWindow::set_size(PhysicalSize size) {
  return on_main([this, size] {
    if (!window_ || size.width == 0 || size.height == 0) return false;
    const double scale = scale_factor();
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(size.width / scale)),
                      static_cast<int>(std::lround(size.height / scale)));
    return true;
  }).value_or(false);
}

// Runs at once on the main thread and is queued from others. The queued work owns a shared_ptr, so
// the object outlives the wait, and tests view_ again because the window may close meanwhile. True
// therefore means started or queued; the script's result and errors are not collected.
bool ShellWindow::eval(const std::string& script) {
  auto run = [self = shared_from_this(), script] {
    if (self->view_)
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  };
  if (main_->is_current()) {
    if (!view_) return false;
    run();
    return true;
  }
  return main_->post(std::move(run));
}

bool ShellWindow::set_hardware_acceleration_on_demand() {
  return on_main([this] {
    if (!view_) return false;
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (!settings) return false;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    return true;
  }).value_or(false);
}

// The web view hands its tooltip text to the toolkit asynchronously, so a
// pointer that arrives and clicks at once can have the text come in after the
// click, and the toolkit then shows it over whatever the click opened. With
// the view's tooltip switched off until the pointer moves, the pending one
// finds nothing to show; the next move gives the view its tooltips back (and
// the view updates the text for wherever the pointer then is). Text that
// arrives meanwhile switches the view's tooltip on again, so the toolkit's
// question is also refused until that move (on_query_tooltip).
bool ShellWindow::dismiss_tooltip() {
  auto run = [self = shared_from_this()] {
    if (!self->view_) return;
    GtkWidget* view = GTK_WIDGET(self->view_);
    // Set before the early return below, so that text arriving later is refused even if the view
    // has no tooltip at this moment.
    self->tooltip_dismissed_ = true;
    if (!gtk_widget_get_has_tooltip(view)) return;
    gtk_widget_set_has_tooltip(view, FALSE);
    // Makes GTK ask again now that the view has no tooltip, which takes down one already on
    // screen.
    gtk_widget_trigger_tooltip_query(view);
  };
  if (main_->is_current()) {
    if (!view_) return false;
    run();
    return true;
  }
  return main_->post(std::move(run));
}

void ShellWindow::emit_to_page(std::string_view event, const Json& payload) {
  eval(page_events::dispatch_script(event, payload));
}

// The program answers during the dispatch: prevent_close refers to a local variable and must not
// be called after dispatch_window_event() returns. TRUE stops GTK's default handling, which would
// destroy the window; FALSE lets it go on.
int ShellWindow::on_delete(GtkWidget*, void*, ShellWindow* self) {
  bool prevented = false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.prevent_close = [&prevented] { prevented = true; };
  self->app_.dispatch_window_event(*self, event);
  return prevented ? TRUE : FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, ShellWindow* self) {
  // Keeps the object alive to the end of this function even if window_destroyed() leads to the
  // last other reference being dropped. The pointers are cleared first, so code called from there
  // already sees the window as gone.
  auto keep = self->shared_from_this();
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->app_.window_destroyed(*self);
}

int ShellWindow::on_configure(GtkWidget*, void* event, ShellWindow* self) {
  const auto* configure = static_cast<GdkEventConfigure*>(event);
  // A move may have taken the window to another monitor.
  self->refresh_monitor_name();
  const auto size = physical(configure->width, configure->height, self->scale_factor());
  // GTK sends this event for moves too, so only a changed size is reported. The comparison is in
  // device pixels: 800x600 going from scale 1 to 2 counts as a change to 1600x1200. The new size
  // is stored before reporting, so a nested event with the same size is not reported again.
  if (size.width != self->reported_size_.width || size.height != self->reported_size_.height) {
    self->reported_size_ = size;
    self->emit_to_page(page_events::WINDOW_RESIZED, Json{{"width", size.width}, {"height", size.height}});
    WindowEvent resized;
    self->app_.dispatch_window_event(*self, resized);
  }
  return FALSE;
}

int ShellWindow::on_focus(GtkWidget*, void* event, ShellWindow* self) {
  const bool focused = static_cast<GdkEventFocus*>(event)->in != 0;
  // Both focus signals lead here; a repeat of the state last reported is dropped.
  if (self->reported_focus_ != focused) {
    self->reported_focus_ = focused;
    self->emit_to_page(page_events::WINDOW_FOCUS_CHANGED, Json{{"focused", focused}});
    WindowEvent changed;
    self->app_.dispatch_window_event(*self, changed);
  }
  return FALSE;
}

int ShellWindow::on_window_state(GtkWidget*, void* event, ShellWindow* self) {
  self->window_state_ = static_cast<GdkEventWindowState*>(event)->new_window_state;
  return FALSE;
}

// A click usually opens something (a picture, a menu, a panel) where the
// pointer stands: the tooltip of what was clicked would cover it until the
// pointer moves, so it goes with the press, the pending one included.
int ShellWindow::on_button_press(GtkWidget*, void* event, ShellWindow* self) {
  const auto* press = static_cast<GdkEventButton*>(event);
  // A double click also delivers a separate double-press event, which is skipped because its
  // ordinary presses have been handled already.
  if (press->type == GDK_BUTTON_PRESS) {
    self->last_press_ = Press{press->button, press->x_root, press->y_root, press->time};
    self->dismiss_tooltip();
  }
  return FALSE;
}

int ShellWindow::on_query_tooltip(GtkWidget* widget, int, int, int, void*, ShellWindow* self) {
  if (!self->tooltip_dismissed_) return FALSE;
  // The view's own answer would show the text it was last given.
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  // With the emission stopped, this FALSE is the final answer to GTK: no tooltip.
  return FALSE;
}

int ShellWindow::on_motion(GtkWidget* widget, void*, ShellWindow* self) {
  // Only the first move after a dismissal does any work here; later ones leave the view's tooltip
  // setting as the view has it.
  if (self->tooltip_dismissed_) {
    self->tooltip_dismissed_ = false;
    gtk_widget_set_has_tooltip(widget, TRUE);
  }
  return FALSE;
}

// The web view asks for the dragged data while the drag moves over it; the
// file list is kept for the drop.
void ShellWindow::on_drag_data(GtkWidget*, void* context, int, int, void* data, unsigned, unsigned,
                               ShellWindow* self) {
  auto* selection = static_cast<GtkSelectionData*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  // Data that carries no URIs, such as plain text, leaves the stored list as it was.
  if (!uris) return;
  // The data can be requested more than once in a drag, so the list is replaced and not extended.
  // The context stored with it lets on_drag_drop() recognise a list left from another drag.
  self->dragged_paths_.clear();
  self->dragged_by_ = context;
  for (gchar** uri = uris; *uri; ++uri) {
    // Yields a path for file URIs, with escapes decoded, so %20 becomes a space. Other URIs, such
    // as web addresses, give null and are skipped.
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      self->dragged_paths_.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
}

namespace {

// Where the drop happened in the view. GTK 3 on X11 gives the drop's root position less the toplevel's position as
// GDK last learned it, and a reparenting window manager can leave that at 0,0, so the view would get a point on the
// screen instead; the root position of the drop itself and the toplevel's origin asked of the X server are exact.
void drop_point_in(GtkWidget* widget, int& x, int& y) {
  // GTK returns a copy of the current event, which is freed at the end. Where the exact point
  // cannot be worked out, x and y keep the values GTK gave.
  GdkEvent* event = gtk_get_current_event();
  if (!event) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (event->type == GDK_DROP_START && window && gtk_widget_is_toplevel(toplevel) &&
      GDK_IS_X11_DISPLAY(gdk_window_get_display(window))) {
    int origin_x = 0, origin_y = 0, view_x = 0, view_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    // A drop at root 900,500 with the toplevel's origin at 600,300 is at 300,200 in the toplevel;
    // this call then allows for where the view lies inside it.
    if (gtk_widget_translate_coordinates(toplevel, widget, event->dnd.x_root - origin_x, event->dnd.y_root - origin_y,
                                         &view_x, &view_y)) {
      x = view_x;
      y = view_y;
    }
  }
  gdk_event_free(event);
}

}  // namespace

// A completed drop of files goes to the program, not to the page's DOM.
int ShellWindow::on_drag_drop(GtkWidget* widget, void* context, int x, int y, unsigned time, ShellWindow* self) {
  // Without paths from this same drag the drop is declined and left to the web view.
  if (self->dragged_paths_.empty() || self->dragged_by_ != context) return FALSE;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragDrop;
  event.paths = std::move(self->dragged_paths_);
  // A moved-from vector has unspecified contents, so it is cleared explicitly; with the context
  // reset too, the next drop cannot reuse these files.
  self->dragged_paths_.clear();
  self->dragged_by_ = nullptr;
  drop_point_in(widget, x, y);
  const double scale = self->scale_factor();
  event.position = PhysicalPosition{x * scale, y * scale};
  // Keeps handlers that have not yet run, the view's default one included, from handling the same
  // drop.
  g_signal_stop_emission_by_name(widget, "drag-drop");
  // Reports success without asking the source to delete its data, as a move would. It precedes the
  // dispatch, so the source need not wait for the program to deal with the files.
  gtk_drag_finish(static_cast<GdkDragContext*>(context), TRUE, FALSE, time);
  self->app_.dispatch_window_event(*self, event);
  return TRUE;
}

int ShellWindow::on_script_message(void*, void* value, void* reply, ShellWindow* self) {
  ipc::handle_script_message(self->app_, self->shared_from_this(), static_cast<JSCValue*>(value),
                             static_cast<WebKitScriptMessageReply*>(reply));
  // TRUE tells WebKit that the message is taken and will be answered through the reply object,
  // which may happen after this handler returns.
  return TRUE;
}

}  // namespace quillmarsh::shell
