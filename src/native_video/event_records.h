// The records the helper's events carry: audio and subtitle tracks, a subtitle track's style and the fields
// of the "diagnostics" event, each decoded from the generic JSON value of its member, in object form (named
// members, unknown ones skipped) or positional form (an array of the values in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_video/json_value.h"
#include "native_video/outcome.h"

namespace quillmarsh::native_video::helper_process {

enum class TrackSourceType { Embedded, Sidecar, Whisper, Cast };
enum class TrackGenerationStatus { Ready, Pending, Generating, Failed };

std::string_view track_source_type_name(TrackSourceType value);            // "embedded"
std::string_view track_generation_status_name(TrackGenerationStatus value);  // "ready"

struct SubtitleStyle {
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<std::string> text_color;
  std::optional<std::string> outline_color;
  std::optional<std::string> background_color;
  std::optional<double> safe_area_percent;

  bool operator==(const SubtitleStyle&) const = default;
};

struct TrackInfo {
  std::string id;
  std::optional<std::string> language;
  std::string label;
  bool is_default = false;
  bool is_forced = false;
  TrackSourceType source_type = TrackSourceType::Embedded;
  std::optional<std::string> cue_format;
  std::optional<std::string> cue_path;
  TrackGenerationStatus generation_status = TrackGenerationStatus::Ready;
  double delay_seconds = 0.0;
  std::optional<SubtitleStyle> style;

  bool operator==(const TrackInfo&) const = default;
};

// The 20 fields of the "diagnostics" event.
struct DiagnosticsFields {
  std::uint64_t generation = 0;
  double produced_fps = 0.0;
  double presented_fps = 0.0;
  std::uint64_t dropped_frames = 0;
  bool zero_cpu_copy = false;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> decoder;
  std::optional<std::string> hardware_device;
  std::optional<double> source_fps;
  std::optional<std::uint64_t> queue_depth;
  std::optional<double> queue_latency_ms;
  std::optional<std::uint64_t> accepted_frames;
  std::optional<std::uint64_t> draw_completed_frames;
  std::optional<double> av_drift_ms;
  std::optional<std::string> interpolation_engine;
  std::optional<std::string> surface_mode;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> first_frame_latency_ms;
  std::optional<double> seek_latency_ms;

  bool operator==(const DiagnosticsFields&) const = default;
};

Outcome<TrackInfo> decode_track_info(const JsonValue& value);
// An array of tracks; the first failing element fails the list.
Outcome<std::vector<TrackInfo>> decode_track_info_list(const JsonValue& value);
// The value of `style` when it is not null.
Outcome<SubtitleStyle> decode_subtitle_style(const JsonValue& value);
// The event object without its `type` member, or the array of the elements after the tag.
Outcome<DiagnosticsFields> decode_diagnostics_event(const JsonValue& value);
// A name as a string, or an object whose single member is the name holding null or an empty object.
Outcome<TrackSourceType> parse_track_source_type(const JsonValue& value);
Outcome<TrackGenerationStatus> parse_track_generation_status(const JsonValue& value);

}  // namespace quillmarsh::native_video::helper_process
