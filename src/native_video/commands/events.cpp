/*
 * Builds the JSON payloads for the page and sends them under their event names. A helper event
 * becomes one flat object: native_video_event_json opens it and writes the type, write_fields adds
 * the fields of that kind, and the track and style writers fill in nested objects. The emitters
 * all end in emit_json_event, which hands finished JSON text to the app handle and returns its
 * result. The writers share one JsonText, which places the commas, so fields come out in the order
 * of the calls and a key must be followed directly by its value.
 */
#include "native_video/commands/events.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/state.h"

namespace quillmarsh::native_video::commands {

namespace hp = helper_process;

namespace {

// Tracks keep the order of the vector, and an empty list is written as an empty array rather than
// left out.
void write_tracks(JsonText& json, std::string_view key, const std::vector<hp::TrackInfo>& tracks) {
  json.key(key).begin_array();
  for (const auto& track : tracks) write_track_json(json, track);
  json.end_array();
}

// Writes into the object the caller has already opened. The set of keys is the same for each
// report: an optional field without a value comes out as null, as does a number that is not
// finite.
void write_diagnostics(JsonText& json, const hp::DiagnosticsFields& d) {
  json.member("generation", d.generation)
      .member("produced_fps", d.produced_fps)
      .member("presented_fps", d.presented_fps)
      .member("dropped_frames", d.dropped_frames)
      .member("zero_cpu_copy", d.zero_cpu_copy)
      .member("fallback_reason", d.fallback_reason)
      .member("decoder", d.decoder)
      .member("hardware_device", d.hardware_device)
      .member("source_fps", d.source_fps)
      .member("queue_depth", d.queue_depth)
      .member("queue_latency_ms", d.queue_latency_ms)
      .member("accepted_frames", d.accepted_frames)
      .member("draw_completed_frames", d.draw_completed_frames)
      .member("av_drift_ms", d.av_drift_ms)
      .member("interpolation_engine", d.interpolation_engine)
      .member("surface_mode", d.surface_mode)
      .member("width", d.width)
      .member("height", d.height)
      .member("first_frame_latency_ms", d.first_frame_latency_ms)
      .member("seek_latency_ms", d.seek_latency_ms);
}

// Adds the members of one event kind to an object that is already open, and neither opens nor
// closes it. The branches are picked at compile time, so each names only fields its own type has.
// A kind without a branch adds nothing, which leaves an object with just its type.
void write_fields(JsonText& json, const hp::NativeVideoEvent& event) {
  using namespace hp::event;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Ready>) {
          json.member("protocol_version", e.protocol_version);
        } else if constexpr (std::is_same_v<T, CapabilitiesChanged>) {
          json.member("zero_cpu_copy", e.zero_cpu_copy)
              .member("copy_mode", e.copy_mode)
              .member("interpolation_engines", e.interpolation_engines)
              .member("svp_status", e.svp_status);
        } else if constexpr (std::is_same_v<T, MediaOpened>) {
          json.member("generation", e.generation).member("duration", e.duration);
        } else if constexpr (std::is_same_v<T, FirstFrameReady> || std::is_same_v<T, NavigatePrevious> ||
                             std::is_same_v<T, NavigateNext> || std::is_same_v<T, CloseRequested>) {
          // These kinds carry nothing but their generation, so one branch serves them all; a field
          // added to one of them needs a branch of its own to reach the page.
          json.member("generation", e.generation);
        } else if constexpr (std::is_same_v<T, PlaybackState>) {
          json.member("generation", e.generation)
              .member("position", e.position)
              .member("duration", e.duration)
              .member("paused", e.paused)
              .member("volume", e.volume)
              .member("muted", e.muted)
              .member("speed", e.speed)
              .member("selected_audio_track", e.selected_audio_track)
              .member("selected_subtitle_track", e.selected_subtitle_track)
              .member("subtitle_delay", e.subtitle_delay)
              .member("interpolation_engine", e.interpolation_engine)
              .member("interpolation_preset", e.interpolation_preset)
              .member("interpolation_target_fps", e.interpolation_target_fps);
        } else if constexpr (std::is_same_v<T, PlaybackEnded>) {
          json.member("generation", e.generation).member("position", e.position);
        } else if constexpr (std::is_same_v<T, TrackList>) {
          json.member("generation", e.generation);
          // The two lists go under separate keys, so the page can tell audio from subtitle tracks
          // without looking at the entries.
          write_tracks(json, "audio", e.audio);
          write_tracks(json, "subtitles", e.subtitles);
        } else if constexpr (std::is_same_v<T, SubtitleTrackAdded>) {
          // The key is left waiting for its value, and the object that write_track_json opens
          // becomes that value; nothing may be written between the two calls.
          json.member("generation", e.generation).key("track");
          write_track_json(json, e.track);
        } else if constexpr (std::is_same_v<T, SubtitleText>) {
          json.member("generation", e.generation).member("lines", e.lines);
        } else if constexpr (std::is_same_v<T, HudVisibilityChanged>) {
          json.member("generation", e.generation).member("visible", e.visible);
        } else if constexpr (std::is_same_v<T, Diagnostics>) {
          write_diagnostics(json, e);
        } else if constexpr (std::is_same_v<T, RecoverableError> || std::is_same_v<T, FatalError>) {
          // Both error kinds have the same fields, so the page tells a recoverable error from a
          // fatal one by the type member alone.
          json.member("generation", e.generation).member("message", e.message);
        } else if constexpr (std::is_same_v<T, GpuPathChanged>) {
          json.member("generation", e.generation)
              .member("zero_cpu_copy", e.zero_cpu_copy)
              .member("copy_mode", e.copy_mode)
              .member("fallback_reason", e.fallback_reason);
        }
      },
      event);
}

}  // namespace

// Writes a complete object, so it can serve as the value after a key, as in write_track_json, or
// as an array element.
void write_subtitle_style_json(JsonText& json, const hp::SubtitleStyle& style) {
  json.begin_object()
      .member("font_family", style.font_family)
      .member("font_size", style.font_size)
      .member("text_color", style.text_color)
      .member("outline_color", style.outline_color)
      .member("background_color", style.background_color)
      .member("safe_area_percent", style.safe_area_percent)
      .end_object();
}

// Writes a complete object for one track, used both for the elements of a track list and for a
// single added track. The two enum fields are written as names, not as numbers.
void write_track_json(JsonText& json, const hp::TrackInfo& track) {
  json.begin_object()
      .member("id", track.id)
      .member("language", track.language)
      .member("label", track.label)
      .member("is_default", track.is_default)
      .member("is_forced", track.is_forced)
      .member("source_type", hp::track_source_type_name(track.source_type))
      .member("cue_format", track.cue_format)
      .member("cue_path", track.cue_path)
      .member("generation_status", hp::track_generation_status_name(track.generation_status))
      .member("delay_seconds", track.delay_seconds)
      .key("style");
  // The style key has just been written and needs exactly one value, so a track without a style
  // gets an explicit null; skipping it would leave a key with nothing after the colon.
  if (track.style)
    write_subtitle_style_json(json, *track.style);
  else
    json.null();
  json.end_object();
}

// For a PlaybackEnded of generation 7 at position 12.5, the type member is followed by
// "generation":7,"position":12.5 and the closing brace.
std::string native_video_event_json(const hp::NativeVideoEvent& event) {
  std::string out;
  out.reserve(128);
  // The writer keeps a reference to out and appends straight to it, so out must outlive the writer
  // and is complete once the object is closed.
  JsonText json(out);
  json.begin_object().member("type", hp::helper_event_type(event));
  write_fields(json, event);
  json.end_object();
  return out;
}

// The text is passed on as it stands, so callers must give a complete JSON value; plain text has
// to be turned into a string literal first.
bool emit_json_event(const AppHandle& app, std::string_view event, const std::string& json_text) {
  return app.emit_json_text(event, json_text);
}

bool emit_native_video_event(const AppHandle& app, hp::NativeVideoEvent event) {
  return emit_json_event(app, NATIVE_VIDEO_EVENT, native_video_event_json(event));
}

// The payload is a bare JSON string, not an object, so the message is quoted and escaped before it
// is sent.
bool emit_runtime_error(const AppHandle& app, std::string text) {
  return emit_json_event(app, RUNTIME_ERROR_EVENT, json_string_text(text));
}

// The generation is the one that owned the ended session, as end_of_session passes it, along with
// the reason its caller chose.
bool emit_runtime_recovered(const AppHandle& app, std::uint64_t generation, std::string_view reason) {
  std::string out;
  JsonText json(out);
  json.begin_object().member("generation", generation).member("reason", reason).end_object();
  return emit_json_event(app, RUNTIME_RECOVERED_EVENT, out);
}

// The words true and false are complete JSON values by themselves, so no writer is needed.
bool emit_runtime_exited(const AppHandle& app, bool success) {
  return emit_json_event(app, RUNTIME_EXITED_EVENT, success ? "true" : "false");
}

bool emit_hud_action(const AppHandle& app, NativeVideoState& state, HudAction action) {
  // Read once, before the choice of action, and sent with the event so that the page can tell
  // which media the press was meant for.
  const std::uint64_t generation = current_generation(state);
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when an action is added.
  switch (action) {
    case HudAction::NavigatePrevious:
      return emit_native_video_event(app, hp::event::NavigatePrevious{generation});
    case HudAction::NavigateNext:
      return emit_native_video_event(app, hp::event::NavigateNext{generation});
    case HudAction::CloseRequested:
      return emit_native_video_event(app, hp::event::CloseRequested{generation});
  }
  // Reached only with a value outside the enumeration; nothing is sent and the result reads as a
  // failed delivery.
  return false;
}

}  // namespace quillmarsh::native_video::commands
