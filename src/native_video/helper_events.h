// The events the native video helper writes on its standard output, one JSON object per line, tagged by
// `type`. The reader is strict about tags and value types and drops members it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native_video/event_records.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::helper_process {

namespace event {

struct Ready {
  std::uint32_t protocol_version = 0;
  bool operator==(const Ready&) const = default;
};
struct CapabilitiesChanged {
  bool zero_cpu_copy = false;
  std::string copy_mode;
  std::vector<std::string> interpolation_engines;
  std::optional<std::string> svp_status;
  bool operator==(const CapabilitiesChanged&) const = default;
};
struct MediaOpened {
  std::uint64_t generation = 0;
  double duration = 0.0;
  bool operator==(const MediaOpened&) const = default;
};
struct FirstFrameReady {
  std::uint64_t generation = 0;
  bool operator==(const FirstFrameReady&) const = default;
};
struct PlaybackState {
  std::uint64_t generation = 0;
  double position = 0.0;
  double duration = 0.0;
  bool paused = false;
  double volume = 1.0;
  bool muted = false;
  double speed = 1.0;
  std::optional<std::string> selected_audio_track;
  std::optional<std::string> selected_subtitle_track;
  double subtitle_delay = 0.0;
  std::string interpolation_engine = "off";
  std::optional<std::string> interpolation_preset;
  std::uint32_t interpolation_target_fps = 60;
  bool operator==(const PlaybackState&) const = default;
};
struct PlaybackEnded {
  std::uint64_t generation = 0;
  double position = 0.0;
  bool operator==(const PlaybackEnded&) const = default;
};
struct TrackList {
  std::uint64_t generation = 0;
  std::vector<TrackInfo> audio;
  std::vector<TrackInfo> subtitles;
  bool operator==(const TrackList&) const = default;
};
struct SubtitleTrackAdded {
  std::uint64_t generation = 0;
  TrackInfo track;
  bool operator==(const SubtitleTrackAdded&) const = default;
};
struct SubtitleText {
  std::uint64_t generation = 0;
  std::vector<std::string> lines;
  bool operator==(const SubtitleText&) const = default;
};
struct NavigatePrevious {
  std::uint64_t generation = 0;
  bool operator==(const NavigatePrevious&) const = default;
};
struct NavigateNext {
  std::uint64_t generation = 0;
  bool operator==(const NavigateNext&) const = default;
};
struct CloseRequested {
  std::uint64_t generation = 0;
  bool operator==(const CloseRequested&) const = default;
};
struct HudVisibilityChanged {
  std::uint64_t generation = 0;
  bool visible = false;
  bool operator==(const HudVisibilityChanged&) const = default;
};
struct Diagnostics : DiagnosticsFields {
  bool operator==(const Diagnostics&) const = default;
};
struct RecoverableError {
  std::optional<std::uint64_t> generation;
  std::string message;
  bool operator==(const RecoverableError&) const = default;
};
struct FatalError {
  std::optional<std::uint64_t> generation;
  std::string message;
  bool operator==(const FatalError&) const = default;
};
struct GpuPathChanged {
  std::optional<std::uint64_t> generation;
  bool zero_cpu_copy = false;
  std::string copy_mode;
  std::optional<std::string> fallback_reason;
  bool operator==(const GpuPathChanged&) const = default;
};

}  // namespace event

// The 17 kinds, in their fixed order.
using NativeVideoEvent =
    std::variant<event::Ready, event::CapabilitiesChanged, event::MediaOpened, event::FirstFrameReady,
                 event::PlaybackState, event::PlaybackEnded, event::TrackList, event::SubtitleTrackAdded,
                 event::SubtitleText, event::NavigatePrevious, event::NavigateNext, event::CloseRequested,
                 event::HudVisibilityChanged, event::Diagnostics, event::RecoverableError, event::FatalError,
                 event::GpuPathChanged>;

// The event's `type` ("media_opened") and its variant's name ("MediaOpened").
std::string_view helper_event_type(const NativeVideoEvent& event);
std::string_view helper_event_variant_name(const NativeVideoEvent& event);

// The media generation the event belongs to; none for "ready", "capabilities_changed" and the events that
// omit theirs.
std::optional<std::uint64_t> event_generation(const NativeVideoEvent& event);

// One line of the helper's standard output (without its line feed) as an event, or the decoding error's
// message.
Outcome<NativeVideoEvent> parse_helper_event(std::string_view line);
// The same decoder under its record-level name.
Outcome<NativeVideoEvent> decode_native_video_event(std::string_view line);

// The event for log and error texts: its variant name and its members with their values,
// `MediaOpened { generation: 7, duration: 2.0 }`.
std::string render_helper_event(const NativeVideoEvent& event);

}  // namespace quillmarsh::native_video::helper_process
