/*
 * Writes presentation snapshots as JSON, both for command answers and for the event sent to the
 * page, and forwards helper events to the presentation slot. The post_ functions move their data
 * into a job for the main thread, and the job looks up the slot when it runs, not when it is
 * posted. Jobs whose event carries a generation compare it with the current one first, so events
 * of media already replaced are dropped.
 */
#include "native_video/commands/snapshot.h"

#include <memory>
#include <utility>

#include "native_video/commands/presentation.h"

namespace quillmarsh::native_video::commands {

// Writes one complete object, so it can stand wherever the writer expects a value, such as right
// after a key.
void write_playback_json(JsonText& json, const NativePlayback& playback) {
  json.begin_object()
      .member("item_id", playback.item_id)
      .member("generation", playback.generation)
      .member("position", playback.position)
      .member("duration", playback.duration)
      .member("paused", playback.paused)
      .member("volume", playback.volume)
      .member("muted", playback.muted)
      .member("speed", playback.speed)
      .member("selected_audio_track", playback.selected_audio_track)
      .member("selected_subtitle_track", playback.selected_subtitle_track)
      .member("subtitle_delay", playback.subtitle_delay)
      .member("svp_enabled", playback.svp_enabled)
      .member("svp_preset", playback.svp_preset)
      .member("svp_target_fps", playback.svp_target_fps)
      .member("display_mode", playback.display_mode)
      .end_object();
}

std::string write_snapshot_json(const PresentationSnapshot& snapshot) {
  std::string out;
  // Room set aside up front to spare regrowth; longer text still fits, as the string grows.
  out.reserve(512);
  JsonText json(out);
  json.begin_object()
      .member("generation", snapshot.generation)
      .member("presentation", presentation_kind_name(snapshot.presentation))
      .member("position", snapshot.position)
      .member("item_id", snapshot.item_id)
      .key("playback");
  // Fills in the value of the "playback" key left open above; the outer object may be closed only
  // after it.
  write_playback_json(json, snapshot.playback);
  json.end_object();
  return out;
}

// A failure passes its error text through unchanged and no JSON is written.
Outcome<std::string> snapshot_response(const Outcome<PresentationSnapshot>& snapshot) {
  if (!snapshot) return Outcome<std::string>::failure(snapshot.error());
  return write_snapshot_json(snapshot.value());
}

// No snapshot becomes the JSON literal null, so the answer is valid JSON either way.
std::string optional_snapshot_response(const std::optional<PresentationSnapshot>& snapshot) {
  return snapshot ? write_snapshot_json(*snapshot) : std::string("null");
}

bool emit_presentation_snapshot(const AppHandle& app, const PresentationSnapshot& snapshot) {
  return app.emit_json_text(SNAPSHOT_EVENT, write_snapshot_json(snapshot));
}

namespace {

// Whether `generation` is still the current one; a broken state lock counts
// as not current, since the job cannot know what the page shows.
bool still_current(const AppHandle& app, std::uint64_t generation) {
  // The app may have no native video state; the job is then treated as out of date.
  auto state = app.native_video_state();
  if (!state) return false;
  try {
    return current_generation(*state) == generation;
  } catch (const LockBroken&) {
    return false;
  }
}

// Moves `value` into a job that runs once on the main thread.
template <class T, class F>
Status post_with(const AppHandle& app, T value, F body) {
  // The job captures a shared pointer, so copying the job does not copy the value. The body
  // receives the value by move, which is why a second run would find it emptied.
  auto held = std::make_shared<T>(std::move(value));
  return app.post_main([app, held, body]() mutable { body(app, std::move(*held)); });
}

}  // namespace

Status post_refresh_hud_playback(const AppHandle& app, helper_process::event::PlaybackState playback) {
  return post_with(app, std::move(playback), [](const AppHandle& a, helper_process::event::PlaybackState p) {
    // Checked on the main thread at run time: if an event of generation 7 is posted and generation
    // 8 becomes current before the job runs, the event is dropped. Checking at posting time would
    // miss that change.
    if (!still_current(a, p.generation)) return;
    presentation_slot(a)->refresh_hud_playback(a, std::move(p));
  });
}

Status post_refresh_interpolation_control(const AppHandle& app, std::vector<std::string> engines,
                                          std::optional<std::string> svp_status) {
  // The two values travel as one pair because post_with carries a single value. They have no
  // generation, so the job reaches the slot without a check.
  return post_with(app, std::make_pair(std::move(engines), std::move(svp_status)),
                   [](const AppHandle& a, std::pair<std::vector<std::string>, std::optional<std::string>> c) {
                     presentation_slot(a)->refresh_interpolation_control(std::move(c.first), std::move(c.second));
                   });
}

Status post_refresh_track_selectors(const AppHandle& app, helper_process::event::TrackList tracks) {
  return post_with(app, std::move(tracks), [](const AppHandle& a, helper_process::event::TrackList t) {
    if (!still_current(a, t.generation)) return;
    presentation_slot(a)->refresh_track_selectors(a, std::move(t));
  });
}

Status post_add_subtitle_track_choice(const AppHandle& app, helper_process::event::SubtitleTrackAdded added) {
  return post_with(app, std::move(added), [](const AppHandle& a, helper_process::event::SubtitleTrackAdded t) {
    if (!still_current(a, t.generation)) return;
    presentation_slot(a)->add_subtitle_track_choice(a, std::move(t));
  });
}

Status post_show_subtitle_lines(const AppHandle& app, helper_process::event::SubtitleText text) {
  return post_with(app, std::move(text), [](const AppHandle& a, helper_process::event::SubtitleText t) {
    // Keeps a late line of the previous media from being shown over the new one.
    if (!still_current(a, t.generation)) return;
    presentation_slot(a)->show_subtitle_lines(a, std::move(t));
  });
}

// The message carries no generation, so it is handed to the slot whatever media is current by
// then.
Status post_show_status_text(const AppHandle& app, std::string message) {
  return post_with(app, std::move(message), [](const AppHandle& a, std::string m) {
    presentation_slot(a)->show_status_text(std::move(m));
  });
}

}  // namespace quillmarsh::native_video::commands
