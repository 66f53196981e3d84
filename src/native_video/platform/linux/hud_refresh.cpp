// Placeholder until the HUD refresh lands.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

void refresh_hud_playback(const AppHandle&, const helper_process::event::PlaybackState&) {}
void refresh_interpolation_control(const std::vector<std::string>&, const std::optional<std::string>&) {}
void refresh_track_selectors(const AppHandle&, const helper_process::event::TrackList&) {}
void add_subtitle_track_choice(const AppHandle&, const helper_process::event::SubtitleTrackAdded&) {}
void show_subtitle_lines(const AppHandle&, const helper_process::event::SubtitleText&) {}
void show_status_text(const std::string&) {}

}  // namespace quillmarsh::native_video::platform::linux
