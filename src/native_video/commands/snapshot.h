// The presentation snapshot as the page receives it (as a command's answer
// and as the `native-video-snapshot` event), and the main-thread jobs that
// bring the on-screen controls up to date with the helper's events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/json_text.h"
#include "native_video/commands/state.h"
#include "native_video/helper_events.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::commands {

inline constexpr std::string_view SNAPSHOT_EVENT = "native-video-snapshot";

// {"generation":…,"presentation":"…","position":…,"item_id":…,"playback":{…}}
std::string write_snapshot_json(const PresentationSnapshot& snapshot);
// The playback object alone, keys in the snapshot's order.
void write_playback_json(JsonText& json, const NativePlayback& playback);

// A command's answer: the snapshot's JSON text, or the failure passed on.
Outcome<std::string> snapshot_response(const Outcome<PresentationSnapshot>& snapshot);
// The snapshot's JSON text, or "null".
std::string optional_snapshot_response(const std::optional<PresentationSnapshot>& snapshot);

// Sends `native-video-snapshot` to every window; false when a delivery
// failed (callers drop it).
bool emit_presentation_snapshot(const AppHandle& app, const PresentationSnapshot& snapshot);

// The jobs posted to the main thread for the helper's events. Those that
// carry a generation act only while it is still current; without an attached
// presentation they do nothing. The result is the hand-over's, which callers
// drop.
Status post_refresh_hud_playback(const AppHandle& app, helper_process::event::PlaybackState playback);
Status post_refresh_interpolation_control(const AppHandle& app, std::vector<std::string> engines,
                                          std::optional<std::string> svp_status);
Status post_refresh_track_selectors(const AppHandle& app, helper_process::event::TrackList tracks);
Status post_add_subtitle_track_choice(const AppHandle& app, helper_process::event::SubtitleTrackAdded added);
Status post_show_subtitle_lines(const AppHandle& app, helper_process::event::SubtitleText text);
Status post_show_status_text(const AppHandle& app, std::string message);

}  // namespace quillmarsh::native_video::commands
