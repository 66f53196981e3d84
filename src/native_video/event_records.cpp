/*
 * Turns parsed JSON values into typed track, style and diagnostics records. Each record decoder
 * ties member names to the fields of a local record in a table and gives that table to
 * read_record; the local is returned only when no error comes back. Enum members and the nested
 * style pass through small adapters, which give their decoders the form the table expects. Errors
 * travel up as texts, from the innermost decoder to the caller.
 */
#include "native_video/event_records.h"

#include <array>

#include "native_video/record_reader.h"

namespace quillmarsh::native_video::helper_process {

namespace {

using records::Error;
using records::Field;
using records::into;
using records::Presence;
using records::Shape;

// Finds the name, looks up its position in `names` and casts that position to the enum, so the
// array must list the names in the enumerators' order. "whisper" is at index 2 and becomes
// TrackSourceType::Whisper.
template <class Enum, std::size_t N>
Outcome<Enum> parse_named(const JsonValue& value, const std::array<std::string_view, N>& names) {
  // Points into the value itself, so the string form and the object form share one lookup without
  // a copy.
  const std::string* name = nullptr;
  if (value.kind == JsonValue::Kind::String) {
    name = &value.text;
  } else if (value.kind == JsonValue::Kind::Object) {
    // An empty object has no name and two members would leave the choice open. The count also
    // guards the reads of members[0] here and below.
    if (value.members.size() != 1) return Outcome<Enum>::failure(invalid_value(value, "map with a single key"));
    name = &value.members[0].key;
  } else {
    return Outcome<Enum>::failure(invalid_type(value, "string or map"));
  }
  std::size_t index = 0;
  while (index < N && names[index] != *name) ++index;
  // An unknown name is reported before its content is looked at: {"other": 5} fails for the name,
  // not for the 5.
  if (index == N)
    return Outcome<Enum>::failure(unknown_variant(*name, std::vector<std::string_view>(names.begin(), names.end())));
  if (value.kind == JsonValue::Kind::Object) {
    // These variants carry no data, so {"cast": 1} is refused while {"cast": {}} gives Cast.
    const JsonValue& unit = value.members[0].value;
    const bool is_unit = unit.kind == JsonValue::Kind::Null ||
                         (unit.kind == JsonValue::Kind::Object && unit.members.empty());
    if (!is_unit) return Outcome<Enum>::failure(invalid_type(unit, "unit"));
  }
  return static_cast<Enum>(index);
}

// Both arrays must keep the order of their enumerators in the header, because parsing and the name
// functions work by position. A new enumerator needs its name at the same place and a larger array
// size.
constexpr std::array<std::string_view, 4> SOURCE_TYPES = {"embedded", "sidecar", "whisper", "cast"};
constexpr std::array<std::string_view, 4> GENERATION_STATUSES = {"ready", "pending", "generating", "failed"};

// Adapts the parser's Outcome to the form used in the field tables: the result goes to `out`, and
// the return value is the error, with nullopt for none. `out` is written only on success.
Error read_source_type(const JsonValue& value, TrackSourceType& out) {
  auto parsed = parse_track_source_type(value);
  if (!parsed) return parsed.error();
  out = parsed.value();
  return std::nullopt;
}
Error read_generation_status(const JsonValue& value, TrackGenerationStatus& out) {
  auto parsed = parse_track_generation_status(value);
  if (!parsed) return parsed.error();
  out = parsed.value();
  return std::nullopt;
}
// The style is decoded into a record of its own and moved over whole, so a bad member inside it
// leaves `out` as it was.
Error read_style(const JsonValue& value, SubtitleStyle& out) {
  auto parsed = decode_subtitle_style(value);
  if (!parsed) return parsed.error();
  out = std::move(parsed.value());
  return std::nullopt;
}

}  // namespace

// The index is not checked, so the value must be one of the declared enumerators; a number cast to
// the enum from elsewhere could read past the array.
std::string_view track_source_type_name(TrackSourceType value) {
  return SOURCE_TYPES[static_cast<std::size_t>(value)];
}
std::string_view track_generation_status_name(TrackGenerationStatus value) {
  return GENERATION_STATUSES[static_cast<std::size_t>(value)];
}

Outcome<TrackSourceType> parse_track_source_type(const JsonValue& value) {
  return parse_named<TrackSourceType>(value, SOURCE_TYPES);
}
Outcome<TrackGenerationStatus> parse_track_generation_status(const JsonValue& value) {
  return parse_named<TrackGenerationStatus>(value, GENERATION_STATUSES);
}

Outcome<SubtitleStyle> decode_subtitle_style(const JsonValue& value) {
  SubtitleStyle style;
  // The rows refer to the fields of the local `style`, so it has to be declared before the table
  // and stay in place until read_record returns.
  const Field fields[] = {
      {"font_family", Presence::Optional, into(style.font_family, records::read_string)},
      {"font_size", Presence::Optional, into(style.font_size, records::read_f64)},
      {"text_color", Presence::Optional, into(style.text_color, records::read_string)},
      {"outline_color", Presence::Optional, into(style.outline_color, records::read_string)},
      {"background_color", Presence::Optional, into(style.background_color, records::read_string)},
      {"safe_area_percent", Presence::Optional, into(style.safe_area_percent, records::read_f64)},
  };
  if (Error error = records::read_record(value, fields, Shape{"struct SubtitleStyle", 6}))
    return Outcome<SubtitleStyle>::failure(std::move(*error));
  return style;
}

Outcome<TrackInfo> decode_track_info(const JsonValue& value) {
  TrackInfo track;
  // Row order is also the order of the positional form, so moving a row changes which array
  // element fills which field. Optional rows fill std::optional fields, while the Default rows
  // fill plain fields that start from the header's initialisers: Embedded, Ready and 0.0.
  const Field fields[] = {
      {"id", Presence::Required, into(track.id, records::read_string)},
      {"language", Presence::Optional, into(track.language, records::read_string)},
      {"label", Presence::Required, into(track.label, records::read_string)},
      {"is_default", Presence::Required, into(track.is_default, records::read_bool)},
      {"is_forced", Presence::Required, into(track.is_forced, records::read_bool)},
      {"source_type", Presence::Default, into(track.source_type, read_source_type)},
      {"cue_format", Presence::Optional, into(track.cue_format, records::read_string)},
      {"cue_path", Presence::Optional, into(track.cue_path, records::read_string)},
      {"generation_status", Presence::Default, into(track.generation_status, read_generation_status)},
      {"delay_seconds", Presence::Default, into(track.delay_seconds, records::read_f64)},
      {"style", Presence::Optional, into(track.style, read_style)},
  };
  // On failure the partly filled local is dropped, and only the error text leaves the function.
  if (Error error = records::read_record(value, fields, Shape{"struct TrackInfo", 5}))
    return Outcome<TrackInfo>::failure(std::move(*error));
  return track;
}

Outcome<std::vector<TrackInfo>> decode_track_info_list(const JsonValue& value) {
  using Result = Outcome<std::vector<TrackInfo>>;
  // An empty array passes and gives an empty list; null is refused like every other kind that is
  // not an array.
  if (value.kind != JsonValue::Kind::Array) return Result::failure(invalid_type(value, "a sequence"));
  std::vector<TrackInfo> tracks;
  // One slot per element, so the pushes below do not reallocate.
  tracks.reserve(value.items.size());
  for (const JsonValue& item : value.items) {
    // A bad element's error is passed on unchanged, without its index, and the tracks decoded
    // before it are discarded with the vector.
    auto track = decode_track_info(item);
    if (!track) return Result::failure(track.error());
    tracks.push_back(std::move(track.value()));
  }
  return tracks;
}

Outcome<DiagnosticsFields> decode_diagnostics_event(const JsonValue& value) {
  DiagnosticsFields d;
  // The rows follow the declaration order of DiagnosticsFields, which the positional form depends
  // on. The five Required rows fill plain fields; the other fifteen fill optionals, so a
  // measurement that was not given stays distinct from a measured zero.
  const Field fields[] = {
      {"generation", Presence::Required, into(d.generation, records::read_u64)},
      {"produced_fps", Presence::Required, into(d.produced_fps, records::read_f64)},
      {"presented_fps", Presence::Required, into(d.presented_fps, records::read_f64)},
      {"dropped_frames", Presence::Required, into(d.dropped_frames, records::read_u64)},
      {"zero_cpu_copy", Presence::Required, into(d.zero_cpu_copy, records::read_bool)},
      {"fallback_reason", Presence::Optional, into(d.fallback_reason, records::read_string)},
      {"decoder", Presence::Optional, into(d.decoder, records::read_string)},
      {"hardware_device", Presence::Optional, into(d.hardware_device, records::read_string)},
      {"source_fps", Presence::Optional, into(d.source_fps, records::read_f64)},
      {"queue_depth", Presence::Optional, into(d.queue_depth, records::read_u64)},
      {"queue_latency_ms", Presence::Optional, into(d.queue_latency_ms, records::read_f64)},
      {"accepted_frames", Presence::Optional, into(d.accepted_frames, records::read_u64)},
      {"draw_completed_frames", Presence::Optional, into(d.draw_completed_frames, records::read_u64)},
      {"av_drift_ms", Presence::Optional, into(d.av_drift_ms, records::read_f64)},
      {"interpolation_engine", Presence::Optional, into(d.interpolation_engine, records::read_string)},
      {"surface_mode", Presence::Optional, into(d.surface_mode, records::read_string)},
      {"width", Presence::Optional, into(d.width, records::read_u32)},
      {"height", Presence::Optional, into(d.height, records::read_u32)},
      {"first_frame_latency_ms", Presence::Optional, into(d.first_frame_latency_ms, records::read_f64)},
      {"seek_latency_ms", Presence::Optional, into(d.seek_latency_ms, records::read_f64)},
  };
  if (Error error =
          records::read_record(value, fields, Shape{"struct variant NativeVideoEvent::Diagnostics", 6}))
    return Outcome<DiagnosticsFields>::failure(std::move(*error));
  return d;
}

}  // namespace quillmarsh::native_video::helper_process
