// The native player's popup window over the web view's video area: its build, its stylesheet, where it is
// placed, how it is shown and hidden (and what it lets go of when hidden), and how it follows the toplevel
// window it lies over.
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "native_video/commands/frame_counters.h"
#include "native_video/commands/guarded.h"
#include "native_video/platform/linux/presentation.h"
#include "native_video/platform/linux/window_internal.h"
#include "native_video/platform/linux/x11_focus.h"
#include "util/log.h"

namespace quillmarsh::native_video::platform::linux {

namespace {

constexpr std::string_view DMABUF_HIDDEN = "DMA-BUF frame discarded because the native viewport was hidden";
// Both margins apply when the window lies fully inside the work area. hud_margins_for adds the
// same overhang to each, which keeps the subtitles 80 pixels above the HUD's lower edge.
constexpr std::int32_t HUD_BOTTOM_MARGIN = 12;
constexpr std::int32_t SUBTITLE_BOTTOM_MARGIN = 92;

// The names after # have to match the widget names, such as native-video-hud and
// native-video-subtitle set in build. A name that matches nothing raises no error; the widget just
// stays unstyled.
constexpr std::string_view STYLESHEET = R"css(eventbox {
  background-color: #050505;
}
#native-video-hud {
  background: linear-gradient(to bottom, rgba(8, 8, 10, 0.15), rgba(8, 8, 10, 0.92));
  padding: 14px 18px 12px;
  border-radius: 10px;
}
#native-video-hud button {
  color: #f6f6f7;
  background: transparent;
  border: 0;
  border-radius: 19px;
  min-width: 34px;
  min-height: 34px;
  padding: 2px 7px;
  box-shadow: none;
}
#native-video-hud button:hover, #native-video-hud button:focus {
  background: rgba(255, 255, 255, 0.16);
  outline: 2px solid rgba(69, 163, 255, 0.92);
  outline-offset: -2px;
}
#native-video-hud button:active, #native-video-hud button:checked {
  background: rgba(69, 163, 255, 0.28);
}
#native-video-hud scale trough {
  min-height: 4px;
  border-radius: 2px;
  background: rgba(255, 255, 255, 0.32);
}
#native-video-hud scale highlight {
  min-height: 4px;
  border-radius: 2px;
  background: #45a3ff;
}
#native-video-hud scale slider {
  min-width: 12px;
  min-height: 12px;
  border-radius: 6px;
  background: #f6f6f7;
  border: 0;
}
#native-video-hud combobox button, #native-video-hud spinbutton {
  color: #f6f6f7;
  background: rgba(28, 28, 32, 0.78);
  border-radius: 6px;
}
#native-video-hud label {
  color: #f6f6f7;
}
#native-video-speed-badge, #native-video-quality-badge {
  color: #f6f6f7;
  background: rgba(28, 28, 32, 0.84);
  border-radius: 5px;
  padding: 3px 7px;
  font-weight: 600;
}
#native-video-diagnostics {
  color: rgba(246, 246, 247, 0.72);
  font-size: 11px;
}
#native-video-status {
  color: #f6f6f7;
  background: rgba(28, 28, 32, 0.84);
  border-radius: 5px;
  padding: 3px 7px;
}
#native-video-seek-indicator {
  color: #ffffff;
  background: rgba(8, 8, 10, 0.82);
  border-radius: 24px;
  padding: 10px 16px;
  font-size: 18px;
  font-weight: 700;
}
#native-video-error {
  color: #ffd9d9;
  background: rgba(150, 28, 40, 0.88);
  border-radius: 5px;
  padding: 3px 7px;
}
#native-video-subtitle {
  color: #ffffff;
  background-color: rgba(0, 0, 0, 0.72);
  padding: 6px 10px;
  border-radius: 4px;
  font-size: 18px;
}
)css";

std::shared_ptr<spdlog::logger> logger() { return util::log::get(LOG_TARGET); }

Status not_attached() { return Status::failure(std::string(commands::NOT_ATTACHED)); }

// Brings a 64-bit sum back to 32 bits by clamping instead of wrapping: 2147483647 + 12 becomes
// 2147483647.
std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

GtkWindow* window_of(const NativePresentation& presentation) { return GTK_WINDOW(presentation.overlay_window.get()); }

void set_expand(GtkWidget* widget) {
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_widget_set_vexpand(widget, TRUE);
}

// With auto_render on, GTK runs the render handler at each redraw of the area; with it off, only
// after gtk_gl_area_queue_render, and other redraws reuse the last image. build turns it on for
// the shared-memory area and off for the DMA-BUF one.
GtkWidget* new_gl_area(bool auto_render) {
  GtkWidget* area = gtk_gl_area_new();
  GtkGLArea* gl = GTK_GL_AREA(area);
  gtk_gl_area_set_auto_render(gl, auto_render ? TRUE : FALSE);
  gtk_gl_area_set_has_alpha(gl, FALSE);
  gtk_gl_area_set_use_es(gl, TRUE);
  gtk_gl_area_set_required_version(gl, 2, 0);
  set_expand(area);
  return area;
}

// The provider is given to viewport_box and to every widget below it (internal children included, such as a
// combo box's button): GTK 3 applies a provider added to a style context to that widget alone, and the rules
// name the HUD's widgets and labels.
void add_provider_below(GtkWidget* widget, GtkStyleProvider* provider) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), provider,
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { add_provider_below(child, static_cast<GtkStyleProvider*>(data)); },
        provider);
  }
}

Status apply_stylesheet(GtkWidget* viewport_box, std::string_view stylesheet) {
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  gtk_css_provider_load_from_data(provider, stylesheet.data(), static_cast<gssize>(stylesheet.size()), &error);
  if (error) {
    // The message belongs to the GError, so it is copied into the text before the error is freed.
    std::string text = std::string("failed to style native viewport: ") + error->message;
    g_error_free(error);
    g_object_unref(provider);
    return Status::failure(std::move(text));
  }
  add_provider_below(viewport_box, GTK_STYLE_PROVIDER(provider));
  // The style contexts hold their own references to the provider, so the local one can go.
  g_object_unref(provider);
  return Status::success();
}

// The toplevel's handlers hold the presentation weakly: the record lives in the slot, not in the toplevel.
using WeakPresentation = std::weak_ptr<NativePresentation>;

// GLib calls this when a handler's closure goes away, on disconnect or with the toplevel, so the
// heap copy lives exactly as long as its handler.
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakPresentation*>(data); }

// Gives null once the record is gone; otherwise the returned pointer keeps the record alive until
// the handler returns.
std::shared_ptr<NativePresentation> lock(gpointer data) { return static_cast<WeakPresentation*>(data)->lock(); }

// Runs when the toplevel is moved or resized. Returning FALSE lets the event go on to its other
// handlers.
gboolean on_toplevel_configure(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto presentation = lock(data)) move_overlay_window(*presentation);
  return FALSE;
}

// Leaves viewport_visible as it is, so that on_toplevel_show can tell a player hidden along with
// its toplevel from one that was hidden by request.
void on_toplevel_hide(GtkWidget*, gpointer data) {
  if (auto presentation = lock(data)) gtk_widget_hide(presentation->overlay_window.widget());
}

void on_toplevel_show(GtkWidget*, gpointer data) {
  auto presentation = lock(data);
  if (!presentation || !*presentation->viewport_visible) return;
  move_overlay_window(*presentation);
  gtk_widget_show(presentation->overlay_window.widget());
  move_overlay_window(*presentation);
}

void on_toplevel_destroy(GtkWidget*, gpointer data) {
  // This pointer keeps the record alive to the end of the handler, even after clear_presentation
  // has emptied the slot.
  auto presentation = lock(data);
  if (!presentation) return;
  presentation_attached().store(false);
  // Destroying the window also disposes its widgets, which lets go of every handler connected on them.
  gtk_widget_destroy(presentation->overlay_window.widget());
  // The slot is emptied so that the next attach builds over the new web view instead of answering success
  // with no window.
  if (current_presentation() == presentation) clear_presentation();
}

void connect_toplevel(GtkWidget* toplevel, const std::shared_ptr<NativePresentation>& presentation) {
  // Makes a new heap copy at each call, because free_weak deletes one per handler; a copy shared
  // by the four handlers would be deleted four times.
  auto weak = [&] { return static_cast<gpointer>(new WeakPresentation(presentation)); };
  g_signal_connect_data(toplevel, "configure-event", G_CALLBACK(on_toplevel_configure), weak(), free_weak,
                        GConnectFlags(0));
  g_signal_connect_data(toplevel, "hide", G_CALLBACK(on_toplevel_hide), weak(), free_weak, GConnectFlags(0));
  g_signal_connect_data(toplevel, "show", G_CALLBACK(on_toplevel_show), weak(), free_weak, GConnectFlags(0));
  g_signal_connect_data(toplevel, "destroy", G_CALLBACK(on_toplevel_destroy), weak(), free_weak,
                        GConnectFlags(0));
}

// Moves, shows and moves again: a window that had no GdkWindow before it was shown gets its place as soon as
// it has one.
void place_and_show(NativePresentation& presentation) {
  move_overlay_window(presentation);
  gtk_widget_show(presentation.overlay_window.widget());
  move_overlay_window(presentation);
}

// Controls the builder left empty are skipped, so a row closes up without a gap. An expanding
// child also fills the space it is given.
void pack(GtkWidget* row, const ObjectRef& child, bool expand) {
  if (!child.get()) return;
  gtk_box_pack_start(GTK_BOX(row), child.widget(), expand ? TRUE : FALSE, expand ? TRUE : FALSE, 0);
}

// Nests popup, fixed, viewport_box and overlay; the overlay holds the event box with the surface
// stack, and above it the subtitles, the seek indicator and the HUD. On success the popup and
// viewport_box are left hidden. A failure returns midway with the record partly filled, and the
// caller destroys the popup.
Status build(const std::shared_ptr<NativePresentation>& presentation, GtkWidget* web_view, GtkWidget* toplevel,
             std::string_view stylesheet) {
  NativePresentation& p = *presentation;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  // Stored at once, so that a build failing further down leaves the caller a window to destroy.
  p.overlay_window = ObjectRef(window);
  GtkWindow* overlay_window = GTK_WINDOW(window);
  // The transient parent is also what move_overlay_window's coordinates are relative to.
  gtk_window_set_transient_for(overlay_window, GTK_WINDOW(toplevel));
  gtk_window_set_attached_to(overlay_window, web_view);
  gtk_window_set_decorated(overlay_window, FALSE);
  gtk_window_set_resizable(overlay_window, FALSE);
  gtk_window_set_skip_taskbar_hint(overlay_window, TRUE);
  gtk_window_set_skip_pager_hint(overlay_window, TRUE);
  // The popup starts out refusing focus, since reveal_presentation maps it while it is still
  // transparent. show_presentation turns both settings on and hide_presentation turns them off
  // again.
  gtk_window_set_accept_focus(overlay_window, FALSE);
  gtk_window_set_focus_on_map(overlay_window, FALSE);
  p.web_view = ObjectRef(web_view);

  // A one-pixel placeholder at the origin until apply_viewport stores the real area.
  p.viewport_rect = make_cell<GdkRectangle>(GdkRectangle{0, 0, 1, 1});
  p.viewport_visible = make_cell<bool>(false);
  // The window manager gives no focus to a popup: once it is mapped while shown, it takes the keyboard itself
  // so the controls' keys reach it.
  g_signal_connect_data(window, "map-event", G_CALLBACK(+[](GtkWidget* mapped, GdkEvent*, gpointer visible) -> gboolean {
                          // The handler owns its own copy of the cell and reads the value at the
                          // time of mapping. When reveal_presentation maps the window transparent
                          // the value is false, so the keyboard stays where it was.
                          if (*static_cast<Cell<bool>*>(visible)->get()) take_keyboard(mapped);
                          return FALSE;
                        }),
                        new Cell<bool>(p.viewport_visible),
                        +[](gpointer visible, GClosure*) { delete static_cast<Cell<bool>*>(visible); },
                        GConnectFlags(0));
  // Starts from the mode chosen last, which may have been set before any window existed. Both GL
  // renderers are given this same cell, so apply_display_mode reaches them by changing its value.
  p.display_mode_cell = make_cell<NativeDisplayMode>(last_display_mode());

  GtkWidget* fixed = gtk_fixed_new();
  set_expand(fixed);
  gtk_container_add(GTK_CONTAINER(window), fixed);

  GtkWidget* viewport_box = gtk_event_box_new();
  p.viewport_box = ObjectRef(viewport_box);
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(viewport_box), TRUE);
  gtk_event_box_set_above_child(GTK_EVENT_BOX(viewport_box), TRUE);
  gtk_widget_set_size_request(viewport_box, 1, 1);
  // The HUD's keys arrive through the box, so it must be able to hold the focus.
  gtk_widget_set_can_focus(viewport_box, TRUE);
  gtk_fixed_put(GTK_FIXED(fixed), viewport_box, 0, 0);

  GtkWidget* cairo_area = gtk_drawing_area_new();
  p.cairo_area = ObjectRef(cairo_area);
  set_expand(cairo_area);
  connect_cairo_drawing(cairo_area, presentation);

  GtkWidget* shm_gl_area = new_gl_area(true);
  p.shm_gl_area = ObjectRef(shm_gl_area);
  connect_shm_renderer(shm_gl_area, p.shm_gl_state, p.display_mode_cell);

  GtkWidget* dmabuf_gl_area = new_gl_area(false);
  p.dmabuf_gl_area = ObjectRef(dmabuf_gl_area);
  connect_dmabuf_renderer(dmabuf_gl_area, p.dmabuf_gl_state, p.dmabuf_frame_state, p.display_mode_cell,
                          p.gl_suspended);

  GtkWidget* stack = gtk_stack_new();
  p.surface_stack = ObjectRef(stack);
  set_expand(stack);
  // The three surfaces share one place and only one page shows at a time. These strings are the
  // keys for switching pages, so the call choosing the first page below must use one of them.
  gtk_stack_add_named(GTK_STACK(stack), cairo_area, "shared-memory-cairo");
  gtk_stack_add_named(GTK_STACK(stack), shm_gl_area, "shared-memory");
  gtk_stack_add_named(GTK_STACK(stack), dmabuf_gl_area, "dma-buf");

  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* surface_event_box = gtk_event_box_new();
  p.surface_event_box = ObjectRef(surface_event_box);
  gtk_container_add(GTK_CONTAINER(surface_event_box), stack);
  gtk_container_add(GTK_CONTAINER(overlay), surface_event_box);

  GtkWidget* subtitle_label = gtk_label_new("");
  p.subtitle_label = ObjectRef(subtitle_label);
  gtk_widget_set_name(subtitle_label, "native-video-subtitle");
  gtk_widget_set_halign(subtitle_label, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(subtitle_label, GTK_ALIGN_END);
  gtk_widget_set_margin_start(subtitle_label, 40);
  gtk_widget_set_margin_end(subtitle_label, 40);
  gtk_widget_set_margin_bottom(subtitle_label, SUBTITLE_BOTTOM_MARGIN);
  gtk_label_set_line_wrap(GTK_LABEL(subtitle_label), TRUE);
  gtk_label_set_justify(GTK_LABEL(subtitle_label), GTK_JUSTIFY_CENTER);

  GtkWidget* seek_indicator = gtk_label_new("");
  p.seek_indicator = ObjectRef(seek_indicator);
  gtk_widget_set_name(seek_indicator, "native-video-seek-indicator");
  gtk_widget_set_halign(seek_indicator, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(seek_indicator, GTK_ALIGN_CENTER);
  gtk_widget_hide(seek_indicator);

  // Fills the record's control fields, so it comes before the rows are packed. A failure here
  // returns before anything is connected on the toplevel.
  if (Status controls = build_hud_controls(p); !controls) return controls;

  // The container of the controls' two rows belongs to the window, whatever the controls' builder left here.
  GtkWidget* hud_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  p.hud_box = ObjectRef(hud_box);
  gtk_widget_set_name(hud_box, "native-video-hud");
  gtk_widget_set_halign(hud_box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(hud_box, GTK_ALIGN_END);
  gtk_widget_set_margin_start(hud_box, 22);
  gtk_widget_set_margin_end(hud_box, 22);
  // Only the starting value: fit_hud_to_workarea replaces it once the window has a place on the
  // screen.
  gtk_widget_set_margin_bottom(hud_box, HUD_BOTTOM_MARGIN);

  GtkWidget* row1 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  // Only the seek scale expands, so it takes the width the labels leave over.
  pack(row1, p.seek_scale, true);
  pack(row1, p.time_label, false);
  pack(row1, p.status_label, false);
  pack(row1, p.diagnostics_label, false);
  // A long status text is cut short rather than widening the controls past the video area.
  if (p.status_label.get()) {
    gtk_label_set_ellipsize(GTK_LABEL(p.status_label.widget()), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(p.status_label.widget()), 48);
  }
  // The subtitle delay needs four characters, not the entry's default width.
  if (p.subtitle_delay_spin.get()) gtk_entry_set_width_chars(GTK_ENTRY(p.subtitle_delay_spin.widget()), 4);
  GtkWidget* row2 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // The list order is the order on screen from left to right. The address comparison lets the
  // volume scale alone take the spare width.
  for (const ObjectRef* control :
       {&p.previous_button, &p.play_button, &p.next_button, &p.mute_button, &p.volume_scale, &p.speed_combo,
        &p.interpolation_combo, &p.audio_combo, &p.subtitle_combo, &p.subtitle_delay_spin, &p.whisper_button,
        &p.quality_badge, &p.speed_badge, &p.display_mode_button, &p.fullscreen_button, &p.close_button}) {
    pack(row2, *control, control == &p.volume_scale);
  }
  gtk_box_pack_start(GTK_BOX(hud_box), row1, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hud_box), row2, FALSE, FALSE, 0);

  connect_hud_handlers(presentation);

  // Overlay children stack in the order they are added, so the HUD, added last, lies over the
  // subtitles where they meet.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), subtitle_label);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), seek_indicator);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hud_box);
  gtk_container_add(GTK_CONTAINER(viewport_box), overlay);
  gtk_widget_show(cairo_area);
  gtk_widget_show(shm_gl_area);
  gtk_widget_show(dmabuf_gl_area);
  gtk_widget_show(stack);
  gtk_widget_show(surface_event_box);
  // A stack only makes a shown child visible, so the page is chosen once its children are shown.
  gtk_stack_set_visible_child_name(GTK_STACK(stack), "shared-memory");
  // Showing the whole HUD also shows the status label and the speed badge, so their hiding has to
  // follow it. The seek indicator is outside hud_box and stays hidden.
  gtk_widget_show_all(hud_box);
  if (p.status_label.get()) gtk_widget_hide(p.status_label.widget());
  if (p.speed_badge.get()) gtk_widget_hide(p.speed_badge.widget());
  gtk_widget_show(subtitle_label);
  gtk_widget_show(overlay);

  // GTK delivers pointer motion to a widget only when its event mask asks for it.
  gtk_widget_add_events(viewport_box, GDK_POINTER_MOTION_MASK);
  start_hud_autohide(presentation);

  // Runs after the whole tree is put together, because only widgets already below viewport_box are
  // given the provider; one added later would stay unstyled.
  if (Status styled = apply_stylesheet(viewport_box, stylesheet); !styled) return styled;

  gtk_widget_show(fixed);
  gtk_widget_show(web_view);
  gtk_widget_hide(viewport_box);
  gtk_widget_hide(window);

  // Comes after the last step that can fail. The toplevel outlives a failed build, so handlers
  // connected earlier would stay on it after the popup was destroyed.
  connect_toplevel(toplevel, presentation);
  return Status::success();
}

}  // namespace

// A null or empty name becomes "<invalid>", so the text never starts with a blank; GtkBox gives
// "GtkBox is not a GtkWindow".
std::string not_a_window_text(const char* type_name) {
  return std::string(type_name && *type_name ? type_name : "<invalid>") + " is not a GtkWindow";
}

std::string_view presentation_stylesheet() { return STYLESHEET; }

// Answers false when there is no player state or its lock is broken, so a caller that cannot check
// the generation treats its work as outdated.
bool generation_is_current(const AppHandle& app, std::uint64_t generation) {
  auto state = app.native_video_state();
  if (!state) return false;
  try {
    return commands::current_generation(*state) == generation;
  } catch (const commands::LockBroken&) {
    return false;
  }
}

// Raises the bottom margins by as much of the window as lies below the work area. With origin_y
// 600 and height 500 the bottom is 1100; a work area from 0 to 1040 leaves an overhang of 60, so
// the margins are 72 and 152. A window ending above 1040 has its negative overhang raised to 0 and
// gets 12 and 92.
HudMargins hud_margins_for(std::int32_t origin_y, std::int32_t height, std::int32_t work_y,
                           std::int32_t work_height) {
  // The sums are made in 64 bits, since overflow of a signed 32-bit sum is undefined.
  const std::int32_t bottom = saturate(std::int64_t{origin_y} + height);
  const std::int32_t work_bottom = saturate(std::int64_t{work_y} + work_height);
  const std::int32_t overhang = std::max<std::int32_t>(saturate(std::int64_t{bottom} - work_bottom), 0);
  return HudMargins{saturate(std::int64_t{overhang} + HUD_BOTTOM_MARGIN),
                    saturate(std::int64_t{overhang} + SUBTITLE_BOTTOM_MARGIN)};
}

Status attach_presentation_with_stylesheet(GtkWidget* web_view, const AppHandle& app, std::string_view stylesheet) {
  // A repeated attach succeeds and keeps the existing window, even if another web view is passed.
  if (current_presentation()) return Status::success();
  GtkWidget* toplevel = web_view ? gtk_widget_get_toplevel(web_view) : nullptr;
  if (!toplevel) return Status::failure(std::string(NO_TOPLEVEL));
  // For a widget not placed in any window, GTK returns its topmost ancestor, or the widget itself,
  // so a non-null result still has to be checked.
  if (!GTK_IS_WINDOW(toplevel)) return Status::failure(not_a_window_text(G_OBJECT_TYPE_NAME(toplevel)));

  auto presentation = std::make_shared<NativePresentation>();
  presentation->app = app;
  Status built = build(presentation, web_view, toplevel, stylesheet);
  if (!built) {
    // A toplevel window is kept by GTK until destroyed; destroying it also disposes the widgets below it and
    // the handlers connected on them, so nothing of the failed build stays.
    if (presentation->overlay_window.get()) gtk_widget_destroy(presentation->overlay_window.widget());
    return built;
  }
  // Stored only after the build succeeded, so current_presentation never hands out a half-built
  // record made here; the flag follows once the record can be found.
  store_presentation(presentation);
  presentation_attached().store(true);
  return Status::success();
}

Status attach_presentation(GtkWidget* web_view, const AppHandle& app) {
  return attach_presentation_with_stylesheet(web_view, app, STYLESHEET);
}

void move_overlay_window(NativePresentation& presentation) {
  GdkWindow* window = gtk_widget_get_window(presentation.overlay_window.widget());
  // Before the popup is first realized it has no GdkWindow to move, which is why place_and_show
  // calls this again after showing it.
  if (!window) return;
  const GdkRectangle& rect = *presentation.viewport_rect;
  // Matching north-west corners put the popup's top left on the anchor, so a rect at 40, 80 places
  // it 40 right and 80 down in the toplevel. No anchor hints are given, so GDK neither flips nor
  // slides the popup at a screen edge, and it may reach past the work area.
  GdkRectangle anchor{rect.x, rect.y, 1, 1};
  gdk_window_move_to_rect(window, &anchor, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, GdkAnchorHints(0), 0, 0);
}

void fit_hud_to_workarea() {
  auto presentation = current_presentation();
  if (!presentation) return;
  GdkWindow* window = gtk_widget_get_window(presentation->overlay_window.widget());
  if (!window) return;
  gint origin_x = 0;
  gint origin_y = 0;
  // The origin is in root window coordinates, as the work area is, so the two can be compared
  // directly.
  gdk_window_get_origin(window, &origin_x, &origin_y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(window), window);
  if (!monitor) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  // Takes the requested height rather than the window's own, which may not have caught up with a
  // resize yet.
  const HudMargins margins = hud_margins_for(origin_y, presentation->viewport_rect->height, work.y, work.height);
  if (presentation->hud_box.get()) gtk_widget_set_margin_bottom(presentation->hud_box.widget(), margins.hud);
  gtk_widget_set_margin_bottom(presentation->subtitle_label.widget(), margins.subtitle);
}

Status apply_viewport(const commands::NativeViewportRequest& request) {
  // Negative positions become 0 and sizes are at least 1, as GTK needs a positive window size: x
  // -5, y 10, width 0, height 300 becomes 0, 10, 1, 300.
  const GdkRectangle rect{std::max(request.x, 0), std::max(request.y, 0), std::max(request.width, 1),
                          std::max(request.height, 1)};
  auto presentation = current_presentation();
  if (!presentation) return not_attached();
  // This refers to the live cell, so the comparison has to come before the new rect is stored.
  const GdkRectangle& old = *presentation->viewport_rect;
  if (rect.x != old.x || rect.y != old.y || rect.width != old.width || rect.height != old.height) {
    logger()->info("[NativeVideo] viewport x={} y={} width={} height={}", rect.x, rect.y, rect.width, rect.height);
  }
  *presentation->viewport_rect = rect;
  // The popup is not resizable, and GTK sizes such a window from its content, so the box's size
  // request has to change along with the resize.
  gtk_widget_set_size_request(presentation->viewport_box.widget(), rect.width, rect.height);
  gtk_window_resize(window_of(*presentation), rect.width, rect.height);
  if (gtk_widget_get_visible(presentation->overlay_window.widget())) {
    move_overlay_window(*presentation);
    fit_hud_to_workarea();
  }
  // Goes through showing or hiding on each call, even when the visibility has not changed, so both
  // paths have to stand being repeated.
  return set_presentation_visible(request.visible);
}

namespace {

// viewport_visible is set before the window is mapped because the map-event handler reads it to
// decide whether to take the keyboard.
Status show_presentation(NativePresentation& presentation) {
  *presentation.viewport_visible = true;
  GtkWindow* window = window_of(presentation);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, TRUE);
  // Undoes the zero opacity that reveal_presentation may have left on the window.
  gtk_widget_set_opacity(presentation.overlay_window.widget(), 1.0);
  gtk_widget_show(presentation.viewport_box.widget());
  place_and_show(presentation);
  gtk_window_present(window);
  // Needs the window's place on the screen, so it follows the showing and moving.
  fit_hud_to_workarea();
  gtk_widget_grab_focus(presentation.viewport_box.widget());
  // A window already mapped by reveal_presentation gets no new map event here, so the handler from
  // build would not run; the keyboard is taken directly.
  take_keyboard(presentation.overlay_window.widget());
  return Status::success();
}

// Lets the DMA-BUF renderer delete its GL objects while nothing of it is on the GPU; with a frame in flight
// the release waits for that frame's completion.
void suspend_dmabuf_gl(NativePresentation& presentation) {
  *presentation.gl_suspended = true;
  if (presentation.dmabuf_gl_state->completion) return;
  GtkWidget* area = presentation.dmabuf_gl_area.widget();
  if (!gtk_widget_get_realized(area)) {
    // Never realized: it made no GL objects to release.
    *presentation.gl_suspended = false;
    return;
  }
  // GL objects can only be deleted while their context is current. If the context cannot be used,
  // the function returns with gl_suspended still set.
  gtk_gl_area_make_current(GTK_GL_AREA(area));
  if (gtk_gl_area_get_error(GTK_GL_AREA(area)) || !gtk_gl_area_get_context(GTK_GL_AREA(area))) return;
  release_dmabuf_gl_objects();
  *presentation.gl_suspended = false;
}

Status hide_presentation(NativePresentation& presentation) {
  *presentation.viewport_visible = false;
  suspend_dmabuf_gl(presentation);

  GtkWindow* window = window_of(presentation);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  // Asked before the window is hidden, since a hidden popup can no longer be holding the keyboard.
  const bool had_keyboard = holds_keyboard(presentation.overlay_window.widget());
  gtk_widget_hide(presentation.overlay_window.widget());
  gtk_widget_hide(presentation.viewport_box.widget());
  if (presentation.web_view.get()) {
    gtk_widget_grab_focus(presentation.web_view.widget());
    // The keyboard the popup took goes back to the window it lies over.
    if (had_keyboard)
      if (GtkWidget* toplevel = gtk_widget_get_toplevel(presentation.web_view.widget()); GTK_IS_WINDOW(toplevel))
        gtk_window_present(GTK_WINDOW(toplevel));
  }

  // Each held frame is taken out before its action runs, so an action that reaches the record finds it empty.
  if (auto picture = std::exchange(presentation.cairo_frame_state->picture, std::nullopt)) {
    // The completion action is emptied first, so the dropped picture is reported as discarded and
    // not as completed too.
    picture->completion_action = OnceAction();
    picture->discard_action.run();
  }
  if (auto pending = std::exchange(presentation.dmabuf_frame_state->frame, std::nullopt)) {
    (void)send_reply(pending->reply, Status::failure(std::string(DMABUF_HIDDEN)));
    drop_reply_sender(pending->reply);
  }
  // The queue is emptied before its frames are discarded below, and the last picture is dropped so
  // that the next showing does not start with an old image.
  auto queued = std::exchange(presentation.shm_gl_state->queue, {});
  presentation.shm_gl_state->last_picture.reset();
  presentation.frame_shown_generation->reset();
  // Matches the queue just emptied and is set before the discard actions run.
  commands::frame_counters().shm_queue_depth.store(0);
  for (ShmFrame& frame : queued) frame.discard();

  gtk_label_set_text(GTK_LABEL(presentation.subtitle_label.widget()), "");
  gtk_widget_hide(presentation.subtitle_label.widget());
  return Status::success();
}

}  // namespace

Status set_presentation_visible(bool visible) {
  auto presentation = current_presentation();
  if (!presentation) return not_attached();
  return visible ? show_presentation(*presentation) : hide_presentation(*presentation);
}

bool awaiting_first_frame(const AppHandle& app) {
  auto state = app.native_video_state();
  if (!state) return false;
  // A failed try_with gives no value, which counts as not waiting.
  auto preparing = state->state.try_with([](const commands::PresentationState& current) {
    const auto* waiting = std::get_if<commands::presentation::PreparingNative>(&current.presentation);
    // The generation must match as well: a preparation for 4 while the state is already at 5 does
    // not count.
    return waiting != nullptr && waiting->generation == current.generation;
  });
  return preparing && preparing.value();
}

// Records which generation has had a frame drawn. A window revealed with zero opacity still counts
// as visible to GTK, so frames drawn before the real showing are recorded too.
void note_frame_shown(std::uint64_t generation) {
  auto presentation = current_presentation();
  if (!presentation) return;
  // A draw that completes after the window was hidden shows nothing: hiding dropped the areas' pictures.
  if (!gtk_widget_get_visible(presentation->overlay_window.widget())) return;
  *presentation->frame_shown_generation = generation;
}

// Maps the window without setting viewport_visible, so neither the map-event handler nor
// on_toplevel_show treats it as shown; show_presentation completes the step.
void reveal_presentation() {
  auto presentation = current_presentation();
  if (!presentation) return;
  GtkWidget* window = presentation->overlay_window.widget();
  // Without this return, a window already on view would be made transparent.
  if (gtk_widget_get_visible(window)) return;
  if (!awaiting_first_frame(presentation->app)) return;
  // Shown transparent so that the GL areas realize and draw before the first frame is revealed. The hidden
  // labels (status, speed badge, seek indicator) keep their state: the build showed everything else.
  gtk_widget_set_opacity(window, 0.0);
  place_and_show(*presentation);
  gtk_widget_show(presentation->viewport_box.widget());
}

void apply_display_mode(NativeDisplayMode mode) {
  // Kept even with no window attached, because build reads it for the next one.
  last_display_mode() = mode;
  auto presentation = current_presentation();
  if (!presentation) return;
  const NativeDisplayMode old = std::exchange(*presentation->display_mode_cell, mode);
  if (old == mode) return;
  const char* name = mode == NativeDisplayMode::Fill ? "Fill" : mode == NativeDisplayMode::Original ? "Original" : "Fit";
  logger()->info("[NativeVideo] display mode changed to {}", name);
  // The DMA-BUF area does not render by itself, so without a queued render a paused picture would
  // keep its old layout until the next frame.
  gtk_gl_area_queue_render(GTK_GL_AREA(presentation->shm_gl_area.get()));
  gtk_gl_area_queue_render(GTK_GL_AREA(presentation->dmabuf_gl_area.get()));
  if (presentation->cairo_area.get()) gtk_widget_queue_draw(presentation->cairo_area.widget());
  // The box has no GdkWindow before it is realized. TRUE includes child windows, so the area
  // around the picture is redrawn as well.
  if (GdkWindow* box_window = gtk_widget_get_window(presentation->viewport_box.widget())) {
    gdk_window_invalidate_rect(box_window, nullptr, TRUE);
  }
}

}  // namespace quillmarsh::native_video::platform::linux
