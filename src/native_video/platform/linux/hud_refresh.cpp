// The main-thread jobs that bring the on-screen controls up to date with the helper's events: playback
// values, interpolation choices, track lists, subtitle lines and status messages, and the one screenshot of
// the window a test run may ask for, taken once the window shows the video past its first half second.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "native_video/platform/linux/presentation.h"
#include "native_video/platform/linux/window_internal.h"
#include "util/log.h"

namespace quillmarsh::native_video::platform::linux {

namespace {

// Brings the controls in line with what the helper reports, without the writes echoing back as
// user input. Jobs whose event carries a generation go through presentation_for and do nothing
// when it is stale or no window is attached; the writes to interactive controls then happen under
// a Refreshing guard. refresh_track_selectors fills the audio and subtitle lists with the helper's
// track ids, and the playback and track-added jobs later select rows by those ids. Playback
// updates also fill the shared hud_ cells and may trigger the screenshot.
constexpr const char* SCREENSHOT_VARIABLE = "QUILLMARSH_NATIVE_HUD_SCREENSHOT";
constexpr const char* SUBTITLES_OFF_ID = "__off__";

// One screenshot per process run: set when one is being taken, cleared again when it could not be saved.
std::atomic<bool> screenshot_taken{false};

// The main thread's presentation when the job's generation is still the current one.
std::shared_ptr<NativePresentation> presentation_for(const AppHandle& app, std::uint64_t generation) {
  // Null means either a stale generation or no attached window, so callers must test the result
  // before touching a widget. The check keeps a late job for one video from altering the controls
  // of the next.
  if (!generation_is_current(app, generation)) return nullptr;
  return current_presentation();
}

// Sets hud_refreshing for its lifetime, so the controls' own handlers ignore what the writes raise.
class Refreshing {
 public:
  explicit Refreshing(const NativePresentation& presentation) : cell_(presentation.hud_refreshing) {
    *cell_ = true;
  }
  // Writes false instead of restoring the earlier value, so guards must not be nested: an inner
  // one would end the outer one's protection when it goes out of scope.
  ~Refreshing() { *cell_ = false; }
  Refreshing(const Refreshing&) = delete;
  Refreshing& operator=(const Refreshing&) = delete;

 private:
  // A shared copy of the cell, so clearing the flag stays valid even if the record is released
  // first.
  Cell<bool> cell_;
};

GtkComboBox* combo(const ObjectRef& ref) { return GTK_COMBO_BOX(ref.get()); }
GtkComboBoxText* combo_text(const ObjectRef& ref) { return GTK_COMBO_BOX_TEXT(ref.get()); }

bool near(double value, double target) { return std::fabs(value - target) < 0.001; }

// The result is a row number of the speed combo, so SPEEDS must keep the order of that combo's
// entries. 1.5 gives 2; 1.25 matches nothing and gives -1, which GTK takes as no active row.
int speed_index(double speed) {
  constexpr double SPEEDS[] = {0.5, 1.0, 1.5, 2.0};
  for (int index = 0; index < 4; ++index)
    if (near(speed, SPEEDS[index])) return index;
  return -1;
}

// The exchange claims the single shot before any work starts. Each failure path puts the flag back
// to false, so a later playback event can try again; after a successful save it stays set and
// further calls return at once.
void take_screenshot(const NativePresentation& presentation, const char* path) {
  if (screenshot_taken.exchange(true)) return;
  GtkWidget* widget = presentation.overlay_window.widget();
  // GTK gives no GdkWindow until the widget is realized, so this is a reason to retry later and
  // not an error to log.
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) {
    screenshot_taken.store(false);
    return;
  }
  GtkAllocation allocation{};
  gtk_widget_get_allocation(widget, &allocation);
  // Returns a new pixbuf that this function owns, or null; it is released at the end whether or
  // not the save worked.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, allocation.width, allocation.height);
  if (!pixbuf) {
    screenshot_taken.store(false);
    return;
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path, "png", &error, nullptr)) {
    screenshot_taken.store(false);
    util::log::get(LOG_TARGET)->warn("[NativeVideo] Failed to capture native HUD screenshot: {}",
                                     error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  g_object_unref(pixbuf);
}

}  // namespace

void refresh_hud_playback(const AppHandle& app, const helper_process::event::PlaybackState& playback) {
  auto presentation = presentation_for(app, playback.generation);
  if (!presentation) return;
  NativePresentation& p = *presentation;
  // GTK setters emit their change signals synchronously, so the guard has to exist before the
  // first write and last until the final one.
  Refreshing refreshing(p);

  // A negative position counts as 0 for the cell and the seek bar. The time label gets the raw
  // values because time_label_text does its own clamping.
  const double position = std::max(playback.position, 0.0);
  *p.hud_position = position;
  *p.hud_paused = playback.paused;
  *p.hud_muted = playback.muted;
  *p.hud_speed = playback.speed;

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p.mute_button.get()), playback.muted ? TRUE : FALSE);
  gtk_range_set_value(GTK_RANGE(p.volume_scale.get()), std::clamp(playback.volume, 0.0, 1.0));

  // A speed outside the four presets leaves the combo without a selection, while the badge still
  // shows it: 1.25 reads "1.25×".
  gtk_combo_box_set_active(combo(p.speed_combo), speed_index(playback.speed));
  GtkWidget* badge = p.speed_badge.widget();
  if (near(playback.speed, 1.0)) {
    gtk_widget_hide(badge);
  } else {
    gtk_label_set_text(GTK_LABEL(badge), speed_badge_text(playback.speed).c_str());
    gtk_widget_show(badge);
  }

  // A missing audio track leaves the current choice alone, whereas a missing subtitle track means
  // subtitles are off and selects that row.
  if (playback.selected_audio_track)
    gtk_combo_box_set_active_id(combo(p.audio_combo), playback.selected_audio_track->c_str());
  gtk_combo_box_set_active_id(combo(p.subtitle_combo), playback.selected_subtitle_track
                                                           ? playback.selected_subtitle_track->c_str()
                                                           : SUBTITLES_OFF_ID);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.get()), playback.subtitle_delay);
  gtk_combo_box_set_active_id(combo(p.interpolation_combo), playback.interpolation_engine.c_str());

  // Keeps the range from being empty when the duration is zero or negative: with duration 0 and
  // position 5 the bar runs from 0 to 1 and its handle sits at 1.
  const double end = std::max(playback.duration, 1.0);
  GtkRange* seek = GTK_RANGE(p.seek_scale.get());
  // The range goes first because GTK clamps a value to the range in force; a position beyond the
  // old end would otherwise be cut short.
  gtk_range_set_range(seek, 0.0, end);
  // While the user drags, the handle is left where it is, or each playback event would pull it
  // back to the playing position.
  if (!*p.seek_dragging) gtk_range_set_value(seek, std::min(position, end));

  gtk_label_set_text(GTK_LABEL(p.time_label.get()), time_label_text(playback.position, playback.duration).c_str());
  // The icon shows what a press will do, not the present state: play while paused, pause while
  // playing.
  set_hud_button_icon(p.play_button.widget(), hud_icons::svg(playback.paused ? hud_icons::PLAY : hud_icons::PAUSE));

  // The screenshot is of the video playing under its controls: a position past the mark alone does not mean
  // the window has drawn a picture yet (the helper's clock runs on while a loaded main loop is still to draw
  // the first frame), so it also waits for a frame of this video to have been drawn into the window.
  if (playback.position >= 0.5 && *p.frame_shown_generation == playback.generation) {
    if (const char* path = std::getenv(SCREENSHOT_VARIABLE)) take_screenshot(p, path);
  }
}

// Carries no generation, so it applies to whichever presentation is attached. The list is rebuilt
// from nothing, with "svp" offered only when the helper names that engine.
void refresh_interpolation_control(const std::vector<std::string>& engines,
                                   const std::optional<std::string>& svp_status) {
  auto presentation = current_presentation();
  if (!presentation) return;
  NativePresentation& p = *presentation;
  const bool supported = std::find(engines.begin(), engines.end(), "svp") != engines.end();
  Refreshing refreshing(p);

  GtkComboBoxText* box = combo_text(p.interpolation_combo);
  // Removing the rows also drops the active one, so a selection has to be made again below. The
  // ids "off" and "svp" are what refresh_hud_playback matches interpolation_engine against.
  gtk_combo_box_text_remove_all(box);
  gtk_combo_box_text_append(box, "off", "Interpolation off");
  if (supported) gtk_combo_box_text_append(box, "svp", "SVP 60 fps");
  const bool external = svp_status && (*svp_status == "active_external" || *svp_status == "selected_external");
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(box), external ? "svp" : "off");
  gtk_widget_set_sensitive(GTK_WIDGET(box), supported ? TRUE : FALSE);
  gtk_widget_set_tooltip_text(GTK_WIDGET(box), svp_status ? svp_status->c_str() : "SVP runtime unavailable");
}

void refresh_track_selectors(const AppHandle& app, const helper_process::event::TrackList& tracks) {
  auto presentation = presentation_for(app, tracks.generation);
  if (!presentation) return;
  NativePresentation& p = *presentation;
  Refreshing refreshing(p);

  GtkComboBoxText* audio = combo_text(p.audio_combo);
  gtk_combo_box_text_remove_all(audio);
  for (const auto& track : tracks.audio) gtk_combo_box_text_append(audio, track.id.c_str(), track.label.c_str());
  if (!tracks.audio.empty()) {
    // The first track marked default wins, else row 0. With no audio tracks the combo stays empty
    // and nothing is selected.
    auto preferred = std::find_if(tracks.audio.begin(), tracks.audio.end(), [](const auto& t) { return t.is_default; });
    gtk_combo_box_set_active(GTK_COMBO_BOX(audio),
                             preferred == tracks.audio.end() ? 0 : static_cast<int>(preferred - tracks.audio.begin()));
  }

  GtkComboBoxText* subtitles = combo_text(p.subtitle_combo);
  gtk_combo_box_text_remove_all(subtitles);
  gtk_combo_box_text_append(subtitles, SUBTITLES_OFF_ID, "Subtitles off");
  for (const auto& track : tracks.subtitles)
    gtk_combo_box_text_append(subtitles, track.id.c_str(), track.label.c_str());
  auto preferred = std::find_if(tracks.subtitles.begin(), tracks.subtitles.end(),
                                [](const auto& t) { return t.is_default || t.is_forced; });
  // Row 0 is "Subtitles off", so track n sits in row n + 1: if the second of three tracks is the
  // first one flagged default or forced, its offset 1 selects row 2. With none flagged, subtitles
  // start off.
  gtk_combo_box_set_active(GTK_COMBO_BOX(subtitles),
                           preferred == tracks.subtitles.end()
                               ? 0
                               : static_cast<int>(preferred - tracks.subtitles.begin()) + 1);

  const gboolean any = tracks.subtitles.empty() ? FALSE : TRUE;
  gtk_widget_set_sensitive(GTK_WIDGET(subtitles), any);
  gtk_widget_set_sensitive(p.subtitle_delay_spin.widget(), any);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.get()), 0.0);

  gtk_button_set_label(GTK_BUTTON(p.whisper_button.get()), "CC+");
  gtk_widget_set_sensitive(p.whisper_button.widget(), TRUE);
}

// Appends to the existing rows instead of rebuilding them, then selects the new track. Both
// controls are enabled here because refresh_track_selectors disables them for a video that came
// without subtitles.
void add_subtitle_track_choice(const AppHandle& app, const helper_process::event::SubtitleTrackAdded& added) {
  auto presentation = presentation_for(app, added.generation);
  if (!presentation) return;
  NativePresentation& p = *presentation;
  Refreshing refreshing(p);
  gtk_combo_box_text_append(combo_text(p.subtitle_combo), added.track.id.c_str(), added.track.label.c_str());
  gtk_widget_set_sensitive(p.subtitle_combo.widget(), TRUE);
  gtk_widget_set_sensitive(p.subtitle_delay_spin.widget(), TRUE);
  gtk_combo_box_set_active_id(combo(p.subtitle_combo), added.track.id.c_str());
}

// Lines are joined with newlines and none trailing: "a" and "b" become "a\nb". An empty list
// clears the label and hides it.
void show_subtitle_lines(const AppHandle& app, const helper_process::event::SubtitleText& text) {
  auto presentation = presentation_for(app, text.generation);
  if (!presentation) return;
  std::string joined;
  for (std::size_t index = 0; index < text.lines.size(); ++index) {
    if (index) joined += '\n';
    joined += text.lines[index];
  }
  GtkWidget* label = presentation->subtitle_label.widget();
  gtk_label_set_text(GTK_LABEL(label), joined.c_str());
  gtk_widget_set_visible(label, text.lines.empty() ? FALSE : TRUE);
}

// Without an attached window the failure is ignored and the message is lost; an empty message
// hides the label.
void show_status_text(const std::string& message) { (void)set_status_text(message, false); }

}  // namespace quillmarsh::native_video::platform::linux
