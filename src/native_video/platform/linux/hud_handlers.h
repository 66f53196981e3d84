// The HUD's handlers as plain functions, so the keyboard, the clicks and swipes on the picture and the seek
// bar can be driven with synthesized events where real input cannot be produced (touch on an X server
// without touch devices), and the pure texts and decisions behind them.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "native_video/helper_commands.h"
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

// ---- Texts and decisions ------------------------------------------------------------------------------------

// The seek bar's tooltip for a value in seconds: the value truncated towards zero (negative as 0), as a clock.
std::string seek_tooltip_text(double value);
// Where the pointer at `x` of a bar `width` wide points, from `lower` to `upper`.
double seek_tooltip_value(double x, int width, double lower, double upper);
// The seek of a touch swipe of (dx, dy) pixels on the picture: none for a short or mostly vertical one.
std::optional<double> swipe_seek_delta(double dx, double dy);
// "+20s", "-7s": the delta with its sign, in the shortest decimal form that reads back as the same value.
std::string swipe_delta_text(double delta);
// The arrow keys' step in seconds for the modifier state.
double arrow_seek_step(GdkModifierType state);
// The display mode a press of the display-mode button goes to, and its tooltip.
NativeDisplayMode next_display_mode(NativeDisplayMode mode);
std::string display_mode_tooltip(NativeDisplayMode mode);

// ---- Icons -----------------------------------------------------------------------------------------------------------

// A button showing the decoded icon (always) with `tooltip`, or the icon's error.
Outcome<GtkWidget*> make_icon_button(std::string_view svg, const char* tooltip);

// ---- Handlers -----------------------------------------------------------------------------------------------

// One helper command from the HUD, through the running runtime; a refusal is logged and dropped.
void send_hud_command(const AppHandle& app, helper_process::HelperCommand command);

// viewport_box's "key-press-event": whether the key was one of the HUD's.
bool handle_hud_key(NativePresentation& presentation, const GdkEventKey& event);
// surface_event_box's "button-press-event".
bool handle_surface_click(NativePresentation& presentation, const GdkEventButton& event);
// The end of a touch swipe of (dx, dy) pixels on the picture.
void handle_surface_swipe(NativePresentation& presentation, double dx, double dy);
// The fullscreen button, F and a double click.
void toggle_fullscreen(NativePresentation& presentation);
// The "CC+" button.
void start_whisper_subtitles(NativePresentation& presentation);

// ---- Observers ----------------------------------------------------------------------------------------------

// Called each time a seek indicator's timer fires, with the text it was started with and whether it hid the
// label. Empty unless set.
std::function<void(const std::string& text, bool hid)>& seek_indicator_timer_observer();
// Called after each run of the auto-hide timer. Empty unless set.
std::function<void()>& hud_autohide_tick_observer();

}  // namespace quillmarsh::native_video::platform::linux
