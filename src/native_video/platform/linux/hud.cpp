// The player's on-screen controls: the widgets of the HUD with their icons, tooltips and first states, their
// handlers (helper commands, page events, the Whisper button), the keyboard, clicks and touch swipes on the
// picture, the seek bar, the transient seek indicator and the auto-hide timer.
//
// The handlers never change playback state themselves: they ask the helper, and the HUD refresh writes back
// what the helper confirms, setting hud_refreshing meanwhile so the handlers ignore the signals its writes
// cause. Every handler holds a weak reference to the record; the record owns the widgets, so a strong one
// would keep both alive for ever.
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "native_video/commands/commands.h"
#include "native_video/commands/events.h"
#include "native_video/commands/hud_whisper.h"
#include "native_video/platform/linux/hud_handlers.h"
#include "native_video/platform/linux/presentation.h"
#include "util/log.h"

namespace quillmarsh::native_video::platform::linux {

namespace hc = helper_process::command;

namespace hud_icons {
// Wraps bare path data in a 24 by 24 SVG document with a white fill. The data goes between double
// quotes without escaping, so it must not contain a double quote. With `even_odd` set, an area
// inside two nested outlines stays empty and an area inside three is filled again, whichever way
// the outlines run; the DISPLAY icon, three nested rectangles, is built that way to get a frame, a
// gap and a solid centre.
std::string svg(std::string_view path_data, bool even_odd) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"white\"") +
         (even_odd ? " fill-rule=\"evenodd\"" : "") + " d=\"" + std::string(path_data) + "\"/></svg>";
}
const std::string_view PREVIOUS = "M6 5h2v14H6V5zm3 7 9-7v14l-9-7z";
const std::string_view PAUSE = "M8 5h3v14H8V5zm5 0h3v14h-3V5z";
const std::string_view PLAY = "m8 5 11 7-11 7V5z";
const std::string_view NEXT = "M16 5h2v14h-2V5zM6 5l9 7-9 7V5z";
const std::string_view VOLUME =
    "M4 9h4l5-4v14l-5-4H4V9zm11.5.1a4 4 0 0 1 0 5.8l-1.4-1.4a2 2 0 0 0 0-3l1.4-1.4zm2.8-2.8a8 8 0 0 1 0 "
    "11.4l-1.4-1.4a6 6 0 0 0 0-8.6l1.4-1.4z";
const std::string_view DISPLAY = "M4 5h16v14H4V5zm2 2v10h12V7H6zm1 1h10v8H7V8z";
const std::string_view FULLSCREEN = "M4 4h6v2H6v4H4V4zm10 0h6v6h-2V6h-4V4zM4 14h2v4h4v2H4v-6zm14 0h2v6h-6v-2h4v-4z";
const std::string_view CLOSE =
    "m6.7 5.3 5.3 5.3 5.3-5.3 1.4 1.4-5.3 5.3 5.3 5.3-1.4 1.4-5.3-5.3-5.3 5.3-1.4-1.4 5.3-5.3-5.3-5.3 1.4-1.4z";
}  // namespace hud_icons

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get(LOG_TARGET); }

constexpr int ICON_SIZE = 18;
// The combo entry id that means no subtitles. on_subtitle_changed turns it into an empty track and
// the C key compares against it, so a real track may not use this id.
constexpr const char* SUBTITLES_OFF_ID = "__off__";
constexpr const char* WHISPER_IDLE = "CC+";
constexpr const char* WHISPER_RUNNING = "CC\u2026";
constexpr const char* WHISPER_DONE = "CC\u2713";
constexpr std::string_view STALE_WHISPER = "Whisper request belongs to a stale native generation";

// Takes ownership of `error`: the message is copied out before the error is freed, so the caller
// must not touch the pointer afterwards. A null error or one without a message yields "unknown
// error".
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// ---- Small widget helpers -------------------------------------------------------------------------------------

GtkWidget* widget_of(const ObjectRef& ref) { return ref.get() ? ref.widget() : nullptr; }

void show_widget(const ObjectRef& ref) {
  if (ref.get()) gtk_widget_show(ref.widget());
}

void hide_widget(const ObjectRef& ref) {
  if (ref.get()) gtk_widget_hide(ref.widget());
}

// Restarts the quiet period that on_autohide_tick measures and brings the controls back if that
// timer has hidden them. The time is written before the box is shown, so a shown box starts with
// its full three seconds.
void mark_activity(NativePresentation& presentation) {
  *presentation.last_activity = Clock::now();
  show_widget(presentation.hud_box);
}

void show_speed_badge(NativePresentation& presentation, double speed) {
  if (!presentation.speed_badge.get()) return;
  gtk_label_set_text(GTK_LABEL(presentation.speed_badge.widget()), speed_badge_text(speed).c_str());
  gtk_widget_show(presentation.speed_badge.widget());
}

// Label and sensitivity change together because they form one state: the running face is
// insensitive, so a second click cannot start another job, while the idle and done faces can be
// clicked.
void set_whisper_face(NativePresentation& presentation, const char* label, bool sensitive) {
  GtkWidget* button = widget_of(presentation.whisper_button);
  if (!button) return;
  gtk_button_set_label(GTK_BUTTON(button), label);
  gtk_widget_set_sensitive(button, sensitive);
}

// The page decides what previous, next and close mean; a failed delivery is dropped.
void emit_page_event(const AppHandle& app, commands::HudAction action) {
  auto state = app.native_video_state();
  if (state) (void)commands::emit_hud_action(app, *state, action);
}

void send(NativePresentation& presentation, helper_process::HelperCommand command) {
  send_hud_command(presentation.app, std::move(command));
}

void send_seek(NativePresentation& presentation, double position) { send(presentation, hc::Seek{position}); }

// Steps from the HUD's own speed and writes the result back at once, without waiting for the
// helper, so quick key presses add up: two steps of 0.25 from 1.0 give 1.5. The result stays
// within 0.25 and 4.0; at 4.0 another step up sends 4.0 again. This range is wider than the speed
// combo's four entries.
void change_speed_by(NativePresentation& presentation, double step) {
  double& speed = *presentation.hud_speed;
  speed = step > 0 ? std::min(speed + step, 4.0) : std::max(speed + step, 0.25);
  show_speed_badge(presentation, speed);
  send(presentation, hc::SetSpeed{speed});
}

// ---- Signal plumbing ------------------------------------------------------------------------------------------

using WeakPresentation = std::weak_ptr<NativePresentation>;

// Runs when GLib drops the closure, on disconnect or when the object is destroyed, and frees the
// weak pointer that connect() allocated for that one handler.
void free_weak_presentation(gpointer data, GClosure*) { delete static_cast<WeakPresentation*>(data); }

// Gives each handler its own heap copy of a weak pointer as user data, so the callbacks must read
// `data` through presentation_of. A null object is skipped silently: a control that was not built
// simply gets no handler.
void connect(gpointer object, const char* signal, GCallback callback,
             const std::shared_ptr<NativePresentation>& presentation) {
  if (!object) return;
  g_signal_connect_data(object, signal, callback, new WeakPresentation(presentation), free_weak_presentation,
                        GConnectFlags(0));
}

// Returns a strong reference for as long as the caller keeps it, so the record cannot go away in
// the middle of a handler. It is empty once the record is gone, and every caller has to test it.
std::shared_ptr<NativePresentation> presentation_of(gpointer data) {
  return static_cast<WeakPresentation*>(data)->lock();
}

// ---- Control actions ------------------------------------------------------------------------------------------

void on_previous_clicked(GtkButton*, gpointer data) {
  if (auto p = presentation_of(data)) emit_page_event(p->app, commands::HudAction::NavigatePrevious);
}

void on_next_clicked(GtkButton*, gpointer data) {
  if (auto p = presentation_of(data)) emit_page_event(p->app, commands::HudAction::NavigateNext);
}

void on_close_clicked(GtkButton*, gpointer data) {
  if (auto p = presentation_of(data)) emit_page_event(p->app, commands::HudAction::CloseRequested);
}

// Asks for the opposite of the last known pause state and leaves hud_paused alone. A second click
// that comes before hud_paused is updated therefore asks for the same state again.
void on_play_clicked(GtkButton*, gpointer data) {
  if (auto p = presentation_of(data)) send(*p, hc::SetPaused{!*p->hud_paused});
}

void on_mute_toggled(GtkToggleButton* button, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  // GTK has already flipped the button when "toggled" arrives, so the wish is read first and the
  // button is then put back. With hud_muted false, a click makes the button active, `muted`
  // becomes true, the button returns to inactive and SetMuted{true} is sent. Putting it back emits
  // "toggled" again, and hud_refreshing makes that nested call return early instead of sending a
  // second command.
  const bool muted = gtk_toggle_button_get_active(button);
  // The button shows only what the helper later confirms.
  *p->hud_refreshing = true;
  gtk_toggle_button_set_active(button, *p->hud_muted);
  *p->hud_refreshing = false;
  send(*p, hc::SetMuted{muted});
}

void on_volume_changed(GtkRange* range, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  send(*p, hc::SetVolume{gtk_range_get_value(range)});
}

void on_speed_changed(GtkComboBox* combo, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  // The order must match the entries build_hud_controls appends to the speed combo, as only the
  // index links them: index 2 is the "1.5×" entry and gives 1.5. No active entry, index -1, falls
  // back to 1.0.
  static constexpr double speeds[] = {0.5, 1.0, 1.5, 2.0};
  const int index = gtk_combo_box_get_active(combo);
  const double speed = index >= 0 && index < 4 ? speeds[index] : 1.0;
  *p->hud_speed = speed;
  // Normal speed has no badge, so choosing 1.0 hides it and any other choice shows it.
  if (std::abs(speed - 1.0) < DBL_EPSILON)
    hide_widget(p->speed_badge);
  else
    show_speed_badge(*p, speed);
  send(*p, hc::SetSpeed{speed});
}

void on_interpolation_changed(GtkComboBox* combo, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  const char* id = gtk_combo_box_get_active_id(combo);
  // With no active entry there is no engine to ask for, so nothing is sent.
  if (!id) return;
  std::string engine = id;
  std::optional<std::string> preset;
  // Only the "svp" engine is sent with a preset; any other id goes out with the preset empty.
  if (engine == "svp") preset = "balanced";
  send(*p, hc::SetInterpolation{std::move(engine), std::move(preset), 60});
}

void on_audio_changed(GtkComboBox* combo, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  const char* id = gtk_combo_box_get_active_id(combo);
  if (!id) return;
  send(*p, hc::SelectAudioTrack{id});
}

void on_subtitle_changed(GtkComboBox* combo, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  const char* id = gtk_combo_box_get_active_id(combo);
  std::optional<std::string> track;
  // The off entry and a combo without an active entry both leave `track` empty, and the command is
  // still sent. This differs from the audio combo, where a missing id sends nothing.
  if (id && std::strcmp(id, SUBTITLES_OFF_ID) != 0) track = id;
  send(*p, hc::SelectSubtitleTrack{std::move(track)});
}

void on_subtitle_delay_changed(GtkSpinButton* spin, gpointer data) {
  auto p = presentation_of(data);
  if (!p || *p->hud_refreshing) return;
  send(*p, hc::SetSubtitleDelay{gtk_spin_button_get_value(spin)});
}

void on_display_mode_clicked(GtkButton* button, gpointer data) {
  auto p = presentation_of(data);
  if (!p) return;
  // The next mode is worked out from the current cell before apply_display_mode runs. The tooltip
  // and the picture change even without a video state; only storing the choice needs one.
  const NativeDisplayMode mode = next_display_mode(*p->display_mode_cell);
  gtk_widget_set_tooltip_text(GTK_WIDGET(button), display_mode_tooltip(mode).c_str());
  apply_display_mode(mode);
  if (auto state = p->app.native_video_state()) commands::store_display_mode(*state, mode);
}

void on_fullscreen_clicked(GtkButton*, gpointer data) {
  if (auto p = presentation_of(data)) toggle_fullscreen(*p);
}

void on_whisper_clicked(GtkButton*, gpointer data) {
  if (auto p = presentation_of(data)) start_whisper_subtitles(*p);
}

// ---- The picture and the keyboard -----------------------------------------------------------------------------

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  // A true result stops the event here, while false lets GTK carry on with it, for example to move
  // the focus. A dead record or a null event counts as not handled.
  auto p = presentation_of(data);
  return p && event && handle_hud_key(*p, *event);
}

gboolean on_surface_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto p = presentation_of(data);
  return p && event && handle_surface_click(*p, *event);
}

void on_surface_drag_end(GtkGestureDrag*, double dx, double dy, gpointer data) {
  if (auto p = presentation_of(data)) handle_surface_swipe(*p, dx, dy);
}

// Returns FALSE because the motion is only observed; the widgets that need the event must still
// get it.
gboolean on_viewport_motion(GtkWidget*, GdkEventMotion*, gpointer data) {
  if (auto p = presentation_of(data)) mark_activity(*p);
  return FALSE;
}

// ---- The seek bar ---------------------------------------------------------------------------------------------

double scale_value(const NativePresentation& p) { return gtk_range_get_value(GTK_RANGE(p.seek_scale.widget())); }

// Sets the flag before GTK's own press handling, which returning FALSE lets run next. While it is
// set, on_seek_change_value sends nothing and the auto-hide timer keeps the controls up.
gboolean on_seek_press(GtkWidget*, GdkEventButton*, gpointer data) {
  if (auto p = presentation_of(data)) *p->seek_dragging = true;
  return FALSE;
}

// Ends the drag and sends the one seek it stands for, using the value the slider has reached.
// FALSE lets the scale finish its own release handling, without which its grab would not end.
gboolean on_seek_release(GtkWidget*, GdkEventButton*, gpointer data) {
  if (auto p = presentation_of(data)) {
    *p->seek_dragging = false;
    send_seek(*p, scale_value(*p));
  }
  return FALSE;
}

// A pointer drag seeks once, at its release; keyboard and scroll changes seek at once. GTK moves the slider
// either way.
gboolean on_seek_change_value(GtkRange*, GtkScrollType, double value, gpointer data) {
  // "change-value" arrives before the range has moved, so the wanted position is the `value`
  // argument; reading the scale here would give the old one.
  auto p = presentation_of(data);
  if (p && !*p->hud_refreshing && !*p->seek_dragging) send_seek(*p, value);
  return FALSE;
}

// Remembers the slider's value at the first touch. GTK reports later offsets relative to that
// point, so on_seek_drag_update needs this fixed start and must not add to the current value.
void on_seek_drag_begin(GtkGestureDrag*, double, double, gpointer data) {
  auto p = presentation_of(data);
  if (!p) return;
  *p->seek_drag_start = scale_value(*p);
  *p->seek_dragging = true;
}

void on_seek_drag_update(GtkGestureDrag*, double offset_x, double, gpointer data) {
  auto p = presentation_of(data);
  if (!p) return;
  GtkWidget* scale = p->seek_scale.widget();
  GtkAdjustment* adjustment = gtk_range_get_adjustment(GTK_RANGE(scale));
  const double upper = gtk_adjustment_get_upper(adjustment);
  const double width = std::max(gtk_widget_get_allocated_width(scale), 1);
  // Turns the finger's travel into seconds as a share of the bar's width. On a bar 500 pixels wide
  // with an upper end of 100, moving 50 pixels from a start of 20 gives 50 / 500 * 100 + 20 = 30.
  // The width is at least 1 to avoid dividing by zero, and the inner max keeps the upper bound
  // from falling below 0, which std::clamp does not allow.
  const double value = std::clamp(offset_x / width * upper + *p->seek_drag_start, 0.0, std::max(upper, 0.0));
  // Setting the value from code emits "value-changed" but not "change-value", so the slider
  // follows the finger without sending a seek; on_seek_drag_end sends the only one.
  gtk_range_set_value(GTK_RANGE(scale), value);
}

void on_seek_drag_end(GtkGestureDrag*, double, double, gpointer data) {
  auto p = presentation_of(data);
  if (!p) return;
  *p->seek_dragging = false;
  send_seek(*p, scale_value(*p));
}

gboolean on_seek_query_tooltip(GtkWidget* scale, gint x, gint, gboolean keyboard, GtkTooltip* tooltip, gpointer) {
  GtkAdjustment* adjustment = gtk_range_get_adjustment(GTK_RANGE(scale));
  // A tooltip raised from the keyboard has no useful pointer position, so it shows the slider's
  // current value; otherwise the text is for the time under the pointer.
  const double value = keyboard ? gtk_range_get_value(GTK_RANGE(scale))
                                : seek_tooltip_value(x, gtk_widget_get_allocated_width(scale),
                                                     gtk_adjustment_get_lower(adjustment),
                                                     gtk_adjustment_get_upper(adjustment));
  gtk_tooltip_set_text(tooltip, seek_tooltip_text(value).c_str());
  return TRUE;
}

// A touch-only drag in the capture phase, held by the record (GTK 3 widgets do not own their gestures).
ObjectRef touch_drag_gesture(GtkWidget* widget) {
  // A new gesture comes with a reference that belongs to the caller. ObjectRef takes its own, so
  // the first one is dropped below and the returned ObjectRef alone keeps the gesture alive. The
  // capture phase lets it see a touch before the widget's own handling does.
  GtkGesture* gesture = gtk_gesture_drag_new(widget);
  gtk_gesture_single_set_touch_only(GTK_GESTURE_SINGLE(gesture), TRUE);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  ObjectRef held(gesture);
  g_object_unref(gesture);
  return held;
}

// ---- Timers ---------------------------------------------------------------------------------------------------

struct IndicatorTimer {
  GWeakRef label;
  std::string text;
};

// Suppose "+10s" is shown and "Pause" replaces it 300 ms later. The first timer fires at 600 ms,
// finds "Pause" and leaves the label alone; the second fires at 900 ms and hides it. The observer
// is called in both cases, and also when the label is already gone, with `hid` false.
gboolean on_indicator_timeout(gpointer data) {
  auto* timer = static_cast<IndicatorTimer*>(data);
  bool hid = false;
  // g_weak_ref_get returns a strong reference or null, so the label cannot vanish during the
  // comparison, and the unref below has to match it.
  if (auto* label = static_cast<GtkWidget*>(g_weak_ref_get(&timer->label))) {
    // A newer text keeps the label up for its own time.
    if (timer->text == gtk_label_get_text(GTK_LABEL(label))) {
      gtk_widget_hide(label);
      hid = true;
    }
    g_object_unref(label);
  }
  if (auto& observer = seek_indicator_timer_observer()) observer(timer->text, hid);
  return G_SOURCE_REMOVE;
}

// The source's destroy notify, and the only place that frees the timer. The weak reference must be
// cleared before the memory goes, because GLib keeps track of its address.
void free_indicator_timer(gpointer data) {
  auto* timer = static_cast<IndicatorTimer*>(data);
  g_weak_ref_clear(&timer->label);
  delete timer;
}

// The tick works from these cells and a weak box instead of the record, so a running timer does
// not keep the record or its widgets alive. The cells have to refer to the same values as the
// record's own, or the tick would miss later activity and drags.
struct AutohideTimer {
  GWeakRef hud_box;
  Cell<bool> seek_dragging;
  Cell<Clock::time_point> last_activity;
};

gboolean on_autohide_tick(gpointer data) {
  auto* timer = static_cast<AutohideTimer*>(data);
  auto* hud_box = static_cast<GtkWidget*>(g_weak_ref_get(&timer->hud_box));
  // The timer ends itself once the box is destroyed. A box that is only hidden keeps it running,
  // since mark_activity can show the controls again at any time.
  if (!hud_box) return G_SOURCE_REMOVE;
  // A control holding keyboard focus or a running seek drag keeps the controls up however long the pointer rests.
  const bool held = *timer->seek_dragging || gtk_container_get_focus_child(GTK_CONTAINER(hud_box)) != nullptr;
  // The check runs every 500 ms, so the controls go between 3 and about 3.5 seconds after the last
  // activity. Hiding a box that is already hidden changes nothing.
  if (!held && Clock::now() - *timer->last_activity >= std::chrono::seconds(3)) gtk_widget_hide(hud_box);
  g_object_unref(hud_box);
  if (auto& observer = hud_autohide_tick_observer()) observer();
  return G_SOURCE_CONTINUE;
}

void free_autohide_timer(gpointer data) {
  auto* timer = static_cast<AutohideTimer*>(data);
  g_weak_ref_clear(&timer->hud_box);
  delete timer;
}

// ---- Building -------------------------------------------------------------------------------------------------

Status decorate_icon_button(GtkWidget* button, std::string_view svg, const char* tooltip) {
  auto image = load_hud_icon(svg);
  if (!image) return Status::failure(image.error());
  gtk_button_set_image(GTK_BUTTON(button), image.value());
  gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
  gtk_widget_set_tooltip_text(button, tooltip);
  return Status::success();
}

// The widget name is what a GTK style sheet matches with a "#name" selector, so renaming one here
// also drops any style written for it.
GtkWidget* named_label(const char* text, const char* name) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_name(label, name);
  return label;
}

}  // namespace

// ---- Texts and decisions ----------------------------------------------------------------------------------------

double seek_tooltip_value(double x, int width, double lower, double upper) {
  const double value = x / std::max(width, 1) * upper;
  return std::clamp(value, lower, std::max(lower, upper));
}

// Ten seconds for every 50 pixels, with the sign of dx: 100 pixels right and 30 down gives +20.
// Shorter than 20 pixels is no swipe, and the movement must be more than 1.5 times as wide as it
// is high, so 60 across and 40 down is refused because 60 is not above 60. The shortest accepted
// swipe, 20 pixels, moves 4 seconds.
std::optional<double> swipe_seek_delta(double dx, double dy) {
  if (std::abs(dx) < 20.0 || std::abs(dx) <= 1.5 * std::abs(dy)) return std::nullopt;
  return dx / 50.0 * 10.0;
}

// Control is tested first, so Control and Shift together give 30 seconds.
double arrow_seek_step(GdkModifierType state) {
  if (state & GDK_CONTROL_MASK) return 30.0;
  if (state & GDK_SHIFT_MASK) return 1.0;
  return 5.0;
}

// The cycle is Fit, Fill, Original and back to Fit. The return after the switch covers a value
// outside the three enumerators, so the function gives a usable mode in that case too.
NativeDisplayMode next_display_mode(NativeDisplayMode mode) {
  switch (mode) {
    case NativeDisplayMode::Fit:
      return NativeDisplayMode::Fill;
    case NativeDisplayMode::Fill:
      return NativeDisplayMode::Original;
    case NativeDisplayMode::Original:
      return NativeDisplayMode::Fit;
  }
  return NativeDisplayMode::Fit;
}

// Fit shares the final return with any unknown value. build_hud_controls writes the Fit text by
// hand for the button's first tooltip, so the two strings have to be kept the same.
std::string display_mode_tooltip(NativeDisplayMode mode) {
  switch (mode) {
    case NativeDisplayMode::Fill:
      return "Display mode: Fill";
    case NativeDisplayMode::Original:
      return "Display mode: Original";
    case NativeDisplayMode::Fit:
      break;
  }
  return "Display mode: Fit";
}

// Hands out a reference to one function shared by the whole process; assigning through it installs
// an observer. It starts empty, and on_indicator_timeout tests it before calling.
std::function<void(const std::string&, bool)>& seek_indicator_timer_observer() {
  static std::function<void(const std::string&, bool)> observer;
  return observer;
}

std::function<void()>& hud_autohide_tick_observer() {
  static std::function<void()> observer;
  return observer;
}

// ---- Commands -----------------------------------------------------------------------------------------------------

void send_hud_command(const AppHandle& app, helper_process::HelperCommand command) {
  std::shared_ptr<commands::NativeVideoState> state;
  try {
    state = app.require_native_video_state();
  } catch (const std::logic_error& error) {
    logger()->warn("[NativeVideo] HUD control ignored: {}", error.what());
    return;
  }
  Status sent = commands::send_runtime_command(*state, std::move(command));
  if (!sent) logger()->warn("[NativeVideo] HUD control ignored: {}", sent.error());
}

// ---- Handlers -----------------------------------------------------------------------------------------------------

bool handle_hud_key(NativePresentation& p, const GdkEventKey& event) {
  mark_activity(p);
  const auto state = static_cast<GdkModifierType>(event.state);
  switch (event.keyval) {
    case GDK_KEY_space:
      send(p, hc::SetPaused{!*p.hud_paused});
      return true;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_bracketright:
      change_speed_by(p, 0.25);
      return true;
    case GDK_KEY_minus:
    case GDK_KEY_bracketleft:
      change_speed_by(p, -0.25);
      return true;
    case GDK_KEY_BackSpace:
      *p.hud_speed = 1.0;
      hide_widget(p.speed_badge);
      send(p, hc::SetSpeed{1.0});
      return true;
    case GDK_KEY_C:
    case GDK_KEY_c: {
      // The combo's own handler sends the command.
      if (GtkWidget* combo = widget_of(p.subtitle_combo)) {
        // Switches between off and a track. As built, the off entry sits at index 0, so index 1 is
        // the first entry after it. With any track active the combo goes back to off, so a later
        // press picks index 1 again and not the track used before.
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
        if (id && std::strcmp(id, SUBTITLES_OFF_ID) == 0)
          gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 1);
        else
          gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), SUBTITLES_OFF_ID);
      }
      return true;
    }
    case GDK_KEY_E:
    case GDK_KEY_e:
      // One sixtieth of a second forward, which is a single frame at 60 frames per second.
      send_seek(p, *p.hud_position + 1.0 / 60.0);
      return true;
    case GDK_KEY_F:
    case GDK_KEY_f:
      toggle_fullscreen(p);
      return true;
    case GDK_KEY_I:
    case GDK_KEY_i:
      if (GtkWidget* label = widget_of(p.diagnostics_label)) gtk_widget_set_visible(label, !gtk_widget_get_visible(label));
      return true;
    case GDK_KEY_M:
    case GDK_KEY_m:
      send(p, hc::SetMuted{!*p.hud_muted});
      return true;
    case GDK_KEY_Escape:
      emit_page_event(p.app, commands::HudAction::CloseRequested);
      return true;
    case GDK_KEY_Left:
      // Going back stops at zero: 3 seconds in, a plain Left asks for 0 and not -2. Going forward
      // has no upper limit here.
      send_seek(p, std::max(*p.hud_position - arrow_seek_step(state), 0.0));
      return true;
    case GDK_KEY_Right:
      send_seek(p, *p.hud_position + arrow_seek_step(state));
      return true;
    case GDK_KEY_Up:
    case GDK_KEY_Down: {
      // The scale's own handler sends the command.
      if (GtkWidget* scale = widget_of(p.volume_scale)) {
        // Steps by 0.05 within 0 and 1. hud_refreshing is not set, so on_volume_changed treats the
        // change like a pointer move and sends it. At either end the value stays the same, GTK
        // emits no signal and no command goes out.
        const double value = gtk_range_get_value(GTK_RANGE(scale));
        gtk_range_set_value(GTK_RANGE(scale), event.keyval == GDK_KEY_Up ? std::min(value + 0.05, 1.0)
                                                                         : std::max(value - 0.05, 0.0));
      }
      return true;
    }
    default:
      return false;
  }
}

bool handle_surface_click(NativePresentation& p, const GdkEventButton& event) {
  if (event.button != 1) return false;
  if (event.type == GDK_2BUTTON_PRESS) {
    toggle_fullscreen(p);
    return true;
  }
  GtkWidget* surface = widget_of(p.surface_event_box);
  const int width = surface ? gtk_widget_get_allocated_width(surface) : 1;
  // The picture is split by width into back, pause and forward. At 900 pixels wide, x = 200 gives
  // 0.22 and seeks back, 450 gives 0.5 and toggles pause, and 700 gives 0.78 and seeks forward.
  // The divisor is at least 1, so a surface not yet laid out causes no division by zero.
  const double r = event.x / std::max(width, 1);
  if (r < 0.33) {
    show_seek_indicator(p, "\u221210s");
    send_seek(p, std::max(*p.hud_position - 10.0, 0.0));
  } else if (r > 0.67) {
    show_seek_indicator(p, "+10s");
    send_seek(p, *p.hud_position + 10.0);
  } else {
    const bool paused = *p.hud_paused;
    show_seek_indicator(p, paused ? "Play" : "Pause");
    send(p, hc::SetPaused{!paused});
  }
  return true;
}

// Too short or too steep a swipe still counts as activity but seeks nowhere. The indicator shows
// the full swipe while the target stops at zero: 5 seconds in, a swipe of 100 pixels to the left
// shows the text for -20 and asks for position 0.
void handle_surface_swipe(NativePresentation& p, double dx, double dy) {
  mark_activity(p);
  const auto delta = swipe_seek_delta(dx, dy);
  if (!delta) return;
  show_seek_indicator(p, swipe_delta_text(*delta));
  send_seek(p, std::max(*p.hud_position + *delta, 0.0));
}

// What the HUD asked for, not what the window manager did: a change made elsewhere is not seen.
void toggle_fullscreen(NativePresentation& p) {
  const bool was_fullscreen = *p.hud_fullscreen;
  *p.hud_fullscreen = !was_fullscreen;
  GtkWidget* web_view = widget_of(p.web_view);
  GtkWidget* toplevel = web_view ? gtk_widget_get_toplevel(web_view) : nullptr;
  // For a widget that is not inside a window, GTK returns its topmost ancestor, which need not be
  // a window, so the type is checked before the casts below.
  if (!toplevel || !GTK_IS_WINDOW(toplevel)) return;
  if (was_fullscreen)
    gtk_window_unfullscreen(GTK_WINDOW(toplevel));
  else
    gtk_window_fullscreen(GTK_WINDOW(toplevel));
}

// The button takes its running face first, and every early return has to put the idle face back,
// or it would stay insensitive. Once the job is started this function is done with it;
// apply_whisper_status is what changes the face afterwards.
void start_whisper_subtitles(NativePresentation& p) {
  auto state = p.app.native_video_state();
  const std::uint64_t generation = state ? commands::current_generation(*state) : 0;
  set_whisper_face(p, WHISPER_RUNNING, false);
  // The media is looked up for the generation read above, so a video that has been replaced in
  // between gives no selection and no job starts. Without a state the lookup is skipped and takes
  // the same path.
  auto media = state ? commands::media_selection_for_generation(*state, generation) : std::nullopt;
  if (!media) {
    logger()->warn("[NativeVideo] Whisper generation ignored: {}", STALE_WHISPER);
    set_whisper_face(p, WHISPER_IDLE, true);
    return;
  }
  auto starter = p.app.shell ? p.app.shell->state().get<commands::HudWhisperStarter>() : nullptr;
  if (!starter || !starter->start) {
    // Nothing can run the job: the same face as a job that failed, so the user may retry.
    logger()->warn("[NativeVideo] Whisper subtitles could not start: no Whisper job is registered");
    set_whisper_face(p, WHISPER_IDLE, true);
    return;
  }
  starter->start(*media);
}

// ---- Icons ----------------------------------------------------------------------------------------------------------

Outcome<GtkWidget*> load_hud_icon(std::string_view svg) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  if (!loader) return Outcome<GtkWidget*>::failure("failed to create SVG loader: " + gerror_text(error));
  auto fail = [&](std::string text) {
    g_object_unref(loader);
    return Outcome<GtkWidget*>::failure(std::move(text));
  };
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error)) {
    std::string text = "failed to decode native HUD icon: " + gerror_text(error);
    // A loader must be closed before it goes; its own complaint about the broken data adds nothing.
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    return fail(std::move(text));
  }
  // Closing tells the decoder that the data is complete, and only then is the picture final. Data
  // cut short can pass the write and fail here.
  if (!gdk_pixbuf_loader_close(loader, &error)) return fail("failed to finish native HUD icon: " + gerror_text(error));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) return fail("native HUD SVG produced no pixels");
  // The loader owns `pixbuf`, so the loader may only be released after the scaled copy exists. The
  // copy is a separate object, and the image keeps its own reference to it.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, ICON_SIZE, ICON_SIZE, GDK_INTERP_BILINEAR);
  g_object_unref(loader);
  if (!scaled) return Outcome<GtkWidget*>::failure("failed to scale native HUD icon");
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return image;
}

Outcome<GtkWidget*> make_icon_button(std::string_view svg, const char* tooltip) {
  GtkWidget* button = gtk_button_new();
  Status decorated = decorate_icon_button(button, svg, tooltip);
  if (!decorated) {
    // The new button still has only its floating reference. Sinking it makes that a normal one,
    // and the unref then destroys the button.
    g_object_ref_sink(button);
    g_object_unref(button);
    return Outcome<GtkWidget*>::failure(decorated.error());
  }
  return button;
}

// If the new icon cannot be loaded, the button keeps its old one and a warning is logged. The
// tooltip is not touched.
void set_hud_button_icon(GtkWidget* button, std::string_view svg) {
  if (!button || !GTK_IS_BUTTON(button)) return;
  auto image = load_hud_icon(svg);
  if (!image) {
    logger()->warn("[NativeVideo] Failed to update HUD icon: {}", image.error());
    return;
  }
  gtk_button_set_image(GTK_BUTTON(button), image.value());
  gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
}

// ---- Building -------------------------------------------------------------------------------------------------------

Status build_hud_controls(NativePresentation& p) {
  auto icon_button = [](ObjectRef& slot, std::string_view path, bool even_odd, const char* tooltip) -> Status {
    auto button = make_icon_button(hud_icons::svg(path, even_odd), tooltip);
    if (!button) return Status::failure(button.error());
    slot = ObjectRef(button.value());
    return Status::success();
  };

  if (Status s = icon_button(p.previous_button, hud_icons::PREVIOUS, false, "Previous"); !s) return s;
  if (Status s = icon_button(p.play_button, hud_icons::PAUSE, false, "Pause / Play (Space)"); !s) return s;
  if (Status s = icon_button(p.next_button, hud_icons::NEXT, false, "Next"); !s) return s;

  // The range of 0 to 1 is only a start value. The drag and tooltip code reads the upper end from
  // the adjustment each time, so the range can change later without touching them.
  GtkWidget* seek = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.1);
  gtk_scale_set_draw_value(GTK_SCALE(seek), FALSE);
  gtk_widget_set_size_request(seek, 240, -1);
  gtk_range_set_value(GTK_RANGE(seek), 0.0);
  gtk_widget_set_has_tooltip(seek, TRUE);
  p.seek_scale = ObjectRef(seek);

  p.time_label = ObjectRef(gtk_label_new("0:00 / 0:00"));

  // Hidden until there is a status; a show-all of the HUD must not reveal it.
  GtkWidget* status = named_label("", "native-video-status");
  gtk_widget_set_no_show_all(status, TRUE);
  gtk_widget_hide(status);
  p.status_label = ObjectRef(status);

  GtkWidget* mute = gtk_toggle_button_new();
  // Stored before its icon is loaded, so if the icon fails the record already holds the button and
  // no floating widget is left behind.
  p.mute_button = ObjectRef(mute);
  if (Status s = decorate_icon_button(mute, hud_icons::svg(hud_icons::VOLUME), "Mute / Unmute (M)"); !s) return s;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(mute), FALSE);

  GtkWidget* volume = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.05);
  gtk_widget_set_size_request(volume, 110, -1);
  gtk_range_set_value(GTK_RANGE(volume), 1.0);
  p.volume_scale = ObjectRef(volume);

  GtkWidget* speed = gtk_combo_box_text_new();
  // These entries have no ids; on_speed_changed maps them by position, so a change here needs the
  // same change in its table. Index 1, normal speed, is the one selected below.
  for (const char* text : {"0.5\u00d7", "1\u00d7", "1.5\u00d7", "2\u00d7"})
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(speed), text);
  gtk_combo_box_set_active(GTK_COMBO_BOX(speed), 1);
  p.speed_combo = ObjectRef(speed);

  GtkWidget* audio = gtk_combo_box_text_new();
  gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(audio), "default", "Audio");
  gtk_combo_box_set_active(GTK_COMBO_BOX(audio), 0);
  gtk_widget_set_tooltip_text(audio, "Native audio track switching is not available yet");
  gtk_widget_set_sensitive(audio, FALSE);
  p.audio_combo = ObjectRef(audio);

  GtkWidget* subtitles = gtk_combo_box_text_new();
  gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(subtitles), SUBTITLES_OFF_ID, "Subtitles off");
  gtk_combo_box_set_active(GTK_COMBO_BOX(subtitles), 0);
  gtk_widget_set_tooltip_text(subtitles, "Subtitle track");
  gtk_widget_set_sensitive(subtitles, FALSE);
  p.subtitle_combo = ObjectRef(subtitles);

  GtkWidget* delay = gtk_spin_button_new_with_range(-10.0, 10.0, 0.25);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(delay), 0.0);
  gtk_widget_set_tooltip_text(delay, "Subtitle delay in seconds");
  gtk_widget_set_sensitive(delay, FALSE);
  p.subtitle_delay_spin = ObjectRef(delay);

  GtkWidget* whisper = gtk_button_new_with_label(WHISPER_IDLE);
  gtk_widget_set_tooltip_text(whisper, "Generate durable Whisper subtitles");
  gtk_widget_set_sensitive(whisper, TRUE);
  p.whisper_button = ObjectRef(whisper);

  if (Status s = icon_button(p.display_mode_button, hud_icons::DISPLAY, true, "Display mode: Fit"); !s) return s;
  if (Status s = icon_button(p.fullscreen_button, hud_icons::FULLSCREEN, false, "Fullscreen (F)"); !s) return s;
  if (Status s = icon_button(p.close_button, hud_icons::CLOSE, false, "Close (Esc)"); !s) return s;

  GtkWidget* diagnostics = named_label("GPU -- fps", "native-video-diagnostics");
  gtk_widget_show(diagnostics);
  p.diagnostics_label = ObjectRef(diagnostics);

  // Hidden at 1.0; a show-all of the HUD must not reveal it either.
  GtkWidget* badge = named_label("", "native-video-speed-badge");
  gtk_widget_set_no_show_all(badge, TRUE);
  gtk_widget_hide(badge);
  p.speed_badge = ObjectRef(badge);

  GtkWidget* quality = named_label("Original", "native-video-quality-badge");
  gtk_widget_show(quality);
  p.quality_badge = ObjectRef(quality);

  GtkWidget* interpolation = gtk_combo_box_text_new();
  gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interpolation), "off", "Interpolation off");
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(interpolation), "off");
  gtk_widget_set_sensitive(interpolation, FALSE);
  p.interpolation_combo = ObjectRef(interpolation);

  return Status::success();
}

// Call it once for each set of built controls: a second call would connect every handler again and
// each click would send its command twice.
void connect_hud_handlers(const std::shared_ptr<NativePresentation>& presentation) {
  NativePresentation& p = *presentation;
  connect(p.previous_button.get(), "clicked", G_CALLBACK(on_previous_clicked), presentation);
  connect(p.next_button.get(), "clicked", G_CALLBACK(on_next_clicked), presentation);
  connect(p.close_button.get(), "clicked", G_CALLBACK(on_close_clicked), presentation);
  connect(p.play_button.get(), "clicked", G_CALLBACK(on_play_clicked), presentation);
  connect(p.mute_button.get(), "toggled", G_CALLBACK(on_mute_toggled), presentation);
  connect(p.volume_scale.get(), "value-changed", G_CALLBACK(on_volume_changed), presentation);
  connect(p.speed_combo.get(), "changed", G_CALLBACK(on_speed_changed), presentation);
  connect(p.interpolation_combo.get(), "changed", G_CALLBACK(on_interpolation_changed), presentation);
  connect(p.audio_combo.get(), "changed", G_CALLBACK(on_audio_changed), presentation);
  connect(p.subtitle_combo.get(), "changed", G_CALLBACK(on_subtitle_changed), presentation);
  connect(p.subtitle_delay_spin.get(), "value-changed", G_CALLBACK(on_subtitle_delay_changed), presentation);
  connect(p.display_mode_button.get(), "clicked", G_CALLBACK(on_display_mode_clicked), presentation);
  connect(p.fullscreen_button.get(), "clicked", G_CALLBACK(on_fullscreen_clicked), presentation);
  connect(p.whisper_button.get(), "clicked", G_CALLBACK(on_whisper_clicked), presentation);

  if (GtkWidget* viewport = widget_of(p.viewport_box)) {
    // GTK sends key events to the focused widget and then up through its parents, so the viewport
    // must be able to take the focus for the keys to work when no control has it.
    gtk_widget_set_can_focus(viewport, TRUE);
    connect(viewport, "key-press-event", G_CALLBACK(on_key_press), presentation);
  }

  if (GtkWidget* surface = widget_of(p.surface_event_box)) {
    // GDK delivers only the event types a widget has asked for; without these masks neither the
    // clicks nor the touch gesture would get anything.
    gtk_widget_add_events(surface, GDK_BUTTON_PRESS_MASK | GDK_TOUCH_MASK);
    connect(surface, "button-press-event", G_CALLBACK(on_surface_press), presentation);
    p.surface_drag_gesture = touch_drag_gesture(surface);
    connect(p.surface_drag_gesture.get(), "drag-end", G_CALLBACK(on_surface_drag_end), presentation);
  }

  if (GtkWidget* seek = widget_of(p.seek_scale)) {
    connect(seek, "button-press-event", G_CALLBACK(on_seek_press), presentation);
    connect(seek, "button-release-event", G_CALLBACK(on_seek_release), presentation);
    connect(seek, "change-value", G_CALLBACK(on_seek_change_value), presentation);
    gtk_widget_set_has_tooltip(seek, TRUE);
    // Connected without the record because the handler needs nothing but the scale it is called
    // on.
    g_signal_connect(seek, "query-tooltip", G_CALLBACK(on_seek_query_tooltip), nullptr);
    // The gesture must be stored in the record before this block ends, as nothing else keeps it
    // alive and its three handlers would go with it.
    p.seek_drag_gesture = touch_drag_gesture(seek);
    connect(p.seek_drag_gesture.get(), "drag-begin", G_CALLBACK(on_seek_drag_begin), presentation);
    connect(p.seek_drag_gesture.get(), "drag-update", G_CALLBACK(on_seek_drag_update), presentation);
    connect(p.seek_drag_gesture.get(), "drag-end", G_CALLBACK(on_seek_drag_end), presentation);
  }
}

void start_hud_autohide(const std::shared_ptr<NativePresentation>& presentation) {
  NativePresentation& p = *presentation;
  if (GtkWidget* viewport = widget_of(p.viewport_box)) {
    gtk_widget_add_events(viewport, GDK_POINTER_MOTION_MASK);
    connect(viewport, "motion-notify-event", G_CALLBACK(on_viewport_motion), presentation);
  }
  GtkWidget* hud_box = widget_of(p.hud_box);
  if (!hud_box) return;
  auto* timer = new AutohideTimer{{}, p.seek_dragging, p.last_activity};
  // The weak reference is set up in place once the timer has its final heap address, because GLib
  // registers that address; the struct must not be copied or moved from here on. The timeout
  // source then owns it and frees it through free_autohide_timer.
  g_weak_ref_init(&timer->hud_box, hud_box);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 500, on_autohide_tick, timer, free_autohide_timer);
}

// Each call starts its own 600 ms timer and cancels none. The text copied into the timer lets
// on_indicator_timeout see whether a different message has taken over the label.
void show_seek_indicator(NativePresentation& p, const std::string& text) {
  GtkWidget* label = widget_of(p.seek_indicator);
  if (!label) return;
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_widget_show(label);
  auto* timer = new IndicatorTimer{{}, text};
  g_weak_ref_init(&timer->label, label);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 600, on_indicator_timeout, timer, free_indicator_timer);
}

void apply_whisper_status(const std::string& status, std::uint64_t generation) {
  auto p = current_presentation();
  if (!p) return;
  auto state = p->app.native_video_state();
  // A report for another generation belongs to a video no longer playing and must not change the
  // current one's button.
  if (!state || commands::current_generation(*state) != generation) return;
  // Any status other than "failed" and "completed" counts as still running and keeps the button
  // insensitive, so one of these two has to arrive before the user can click again.
  if (status == "failed")
    set_whisper_face(*p, WHISPER_IDLE, true);
  else if (status == "completed")
    set_whisper_face(*p, WHISPER_DONE, true);
  else
    set_whisper_face(*p, WHISPER_RUNNING, false);
}

}  // namespace quillmarsh::native_video::platform::linux
