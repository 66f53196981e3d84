// Placeholder until the HUD lands: plain controls without icons or handlers.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

namespace hud_icons {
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

Status build_hud_controls(NativePresentation& p) {
  p.hud_box = ObjectRef(gtk_box_new(GTK_ORIENTATION_VERTICAL, 6));
  p.previous_button = ObjectRef(gtk_button_new());
  p.play_button = ObjectRef(gtk_button_new());
  p.next_button = ObjectRef(gtk_button_new());
  p.seek_scale = ObjectRef(gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.1));
  p.time_label = ObjectRef(gtk_label_new("0:00 / 0:00"));
  p.status_label = ObjectRef(gtk_label_new(""));
  p.mute_button = ObjectRef(gtk_toggle_button_new());
  p.volume_scale = ObjectRef(gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.05));
  p.speed_combo = ObjectRef(gtk_combo_box_text_new());
  p.audio_combo = ObjectRef(gtk_combo_box_text_new());
  p.subtitle_combo = ObjectRef(gtk_combo_box_text_new());
  p.subtitle_delay_spin = ObjectRef(gtk_spin_button_new_with_range(-10.0, 10.0, 0.25));
  p.whisper_button = ObjectRef(gtk_button_new_with_label("CC+"));
  p.display_mode_button = ObjectRef(gtk_button_new());
  p.fullscreen_button = ObjectRef(gtk_button_new());
  p.close_button = ObjectRef(gtk_button_new());
  p.diagnostics_label = ObjectRef(gtk_label_new("GPU -- fps"));
  p.speed_badge = ObjectRef(gtk_label_new(""));
  p.quality_badge = ObjectRef(gtk_label_new("Original"));
  p.interpolation_combo = ObjectRef(gtk_combo_box_text_new());
  return Status::success();
}
void connect_hud_handlers(const std::shared_ptr<NativePresentation>&) {}
void start_hud_autohide(const std::shared_ptr<NativePresentation>&) {}
Outcome<GtkWidget*> load_hud_icon(std::string_view) { return Outcome<GtkWidget*>::failure("no icons yet"); }
void set_hud_button_icon(GtkWidget*, std::string_view) {}
void show_seek_indicator(NativePresentation&, const std::string&) {}
void apply_whisper_status(const std::string&, std::uint64_t) {}

}  // namespace quillmarsh::native_video::platform::linux
