/*
 * Decodes one JSON line from the helper into a NativeVideoEvent and renders such an event back as
 * readable text. A line may be an object with a "type" member or an array that starts with the
 * tag; both forms resolve the tag to an index, and decode_by_index uses that index to run the
 * decoder for the matching variant alternative. Most kinds describe their members as a field table
 * that the record reader fills, while Diagnostics has its own decoder. The tag table, the
 * variant-name table and the variant must therefore keep the same order. Failures come back as
 * messages in the Outcome.
 */
#include "native_video/helper_events.h"

#include <array>
#include <type_traits>

#include "native_video/json_value.h"
#include "native_video/record_reader.h"

namespace quillmarsh::native_video::helper_process {

namespace {

using records::Error;
using records::Field;
using records::into;
using records::Presence;
using records::Shape;

// The wire names, where the position of a name is the variant index it decodes to. Swapping two
// entries would still compile but would decode lines into the wrong kind.
constexpr std::array<std::string_view, 17> TAGS = {
    "ready",          "capabilities_changed", "media_opened",     "first_frame_ready",    "playback_state",
    "playback_ended", "track_list",           "subtitle_track_added", "subtitle_text",    "navigate_previous",
    "navigate_next",  "close_requested",      "hud_visibility_changed", "diagnostics",    "recoverable_error",
    "fatal_error",    "gpu_path_changed"};
// Names used in error texts and in rendered events, in the same order as TAGS. Listing fewer than
// 17 would compile and leave empty names at the end, so extend both tables together.
constexpr std::array<std::string_view, 17> VARIANTS = {
    "Ready",         "CapabilitiesChanged", "MediaOpened",      "FirstFrameReady",      "PlaybackState",
    "PlaybackEnded", "TrackList",           "SubtitleTrackAdded", "SubtitleText",       "NavigatePrevious",
    "NavigateNext",  "CloseRequested",      "HudVisibilityChanged", "Diagnostics",      "RecoverableError",
    "FatalError",    "GpuPathChanged"};
// Ties the table size to the variant, so that a new event kind does not compile until the tables
// are resized.
static_assert(TAGS.size() == std::variant_size_v<NativeVideoEvent>);

// An exact, case-sensitive match. A result is always below TAGS.size(), which decode_by_index
// relies on.
std::optional<std::size_t> tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < TAGS.size(); ++i)
    if (TAGS[i] == tag) return i;
  return std::nullopt;
}

std::string unknown_tag(std::string_view tag) {
  // Passes the complete tag list along with the unknown tag, for the error text.
  return unknown_variant(tag, std::vector<std::string_view>(TAGS.begin(), TAGS.end()));
}

// This and read_track adapt decoders that return an Outcome to the reader form used in field
// tables, where an empty Error means success. `out` is assigned only after a good decode, so a
// failed one leaves it as it was.
Error read_track_list(const JsonValue& value, std::vector<TrackInfo>& out) {
  auto parsed = decode_track_info_list(value);
  if (!parsed) return parsed.error();
  out = std::move(parsed.value());
  return std::nullopt;
}
Error read_track(const JsonValue& value, TrackInfo& out) {
  auto parsed = decode_track_info(value);
  if (!parsed) return parsed.error();
  out = std::move(parsed.value());
  return std::nullopt;
}

// The members of each kind, in member order, read into `e`.
template <class E>
std::vector<Field> fields_of(E& e) {
  using namespace event;
  using records::read_bool;
  using records::read_f64;
  using records::read_string;
  using records::read_string_list;
  using records::read_u32;
  using records::read_u64;
  // The table's entries write into `e`, so the caller must keep `e` alive and in place until the
  // record has been read. Their order matters as well as their names: in the positional form the
  // first value belongs to the first entry, and required_positions counts from the front. Insert a
  // member in the middle and the meaning of existing arrays shifts.
  constexpr auto R = Presence::Required;
  constexpr auto O = Presence::Optional;
  constexpr auto D = Presence::Default;
  if constexpr (std::is_same_v<E, Ready>) {
    return {{"protocol_version", R, into(e.protocol_version, read_u32)}};
  } else if constexpr (std::is_same_v<E, CapabilitiesChanged>) {
    return {{"zero_cpu_copy", R, into(e.zero_cpu_copy, read_bool)},
            {"copy_mode", R, into(e.copy_mode, read_string)},
            {"interpolation_engines", D, into(e.interpolation_engines, read_string_list)},
            {"svp_status", O, into(e.svp_status, read_string)}};
  } else if constexpr (std::is_same_v<E, MediaOpened>) {
    return {{"generation", R, into(e.generation, read_u64)}, {"duration", R, into(e.duration, read_f64)}};
  } else if constexpr (std::is_same_v<E, FirstFrameReady> || std::is_same_v<E, NavigatePrevious> ||
                       std::is_same_v<E, NavigateNext> || std::is_same_v<E, CloseRequested>) {
    return {{"generation", R, into(e.generation, read_u64)}};
  } else if constexpr (std::is_same_v<E, PlaybackState>) {
    // The first four members have no default, so a positional playback_state needs at least those
    // four values.
    return {{"generation", R, into(e.generation, read_u64)},
            {"position", R, into(e.position, read_f64)},
            {"duration", R, into(e.duration, read_f64)},
            {"paused", R, into(e.paused, read_bool)},
            {"volume", D, into(e.volume, read_f64)},
            {"muted", D, into(e.muted, read_bool)},
            {"speed", D, into(e.speed, read_f64)},
            {"selected_audio_track", O, into(e.selected_audio_track, read_string)},
            {"selected_subtitle_track", O, into(e.selected_subtitle_track, read_string)},
            {"subtitle_delay", D, into(e.subtitle_delay, read_f64)},
            {"interpolation_engine", D, into(e.interpolation_engine, read_string)},
            {"interpolation_preset", O, into(e.interpolation_preset, read_string)},
            {"interpolation_target_fps", D, into(e.interpolation_target_fps, read_u32)}};
  } else if constexpr (std::is_same_v<E, PlaybackEnded>) {
    return {{"generation", R, into(e.generation, read_u64)}, {"position", R, into(e.position, read_f64)}};
  } else if constexpr (std::is_same_v<E, TrackList>) {
    return {{"generation", R, into(e.generation, read_u64)},
            {"audio", R, into(e.audio, read_track_list)},
            {"subtitles", R, into(e.subtitles, read_track_list)}};
  } else if constexpr (std::is_same_v<E, SubtitleTrackAdded>) {
    return {{"generation", R, into(e.generation, read_u64)}, {"track", R, into(e.track, read_track)}};
  } else if constexpr (std::is_same_v<E, SubtitleText>) {
    return {{"generation", R, into(e.generation, read_u64)}, {"lines", R, into(e.lines, read_string_list)}};
  } else if constexpr (std::is_same_v<E, HudVisibilityChanged>) {
    return {{"generation", R, into(e.generation, read_u64)}, {"visible", R, into(e.visible, read_bool)}};
  } else if constexpr (std::is_same_v<E, RecoverableError> || std::is_same_v<E, FatalError>) {
    // The generation may be absent here, so an error need not belong to a particular opened media.
    return {{"generation", O, into(e.generation, read_u64)}, {"message", R, into(e.message, read_string)}};
  } else {
    // Also rejects Diagnostics at compile time, which is why decode_kind has to branch off for
    // that kind before it calls this function.
    static_assert(std::is_same_v<E, GpuPathChanged>);
    return {{"generation", O, into(e.generation, read_u64)},
            {"zero_cpu_copy", R, into(e.zero_cpu_copy, read_bool)},
            {"copy_mode", R, into(e.copy_mode, read_string)},
            {"fallback_reason", O, into(e.fallback_reason, read_string)}};
  }
}

// Positions a positional form must fill: the members up to the first one with a default.
std::size_t required_positions(const std::vector<Field>& fields) {
  // Optional members count here as well as required ones, but only while they stand before the
  // first default. CapabilitiesChanged gives 2, because interpolation_engines ends the count and
  // the optional svp_status after it is not reached. RecoverableError gives 2 although its
  // generation is optional.
  std::size_t n = 0;
  while (n < fields.size() && fields[n].presence != Presence::Default) ++n;
  return n;
}

template <std::size_t I>
Outcome<NativeVideoEvent> decode_kind(const JsonValue& content) {
  using E = std::variant_alternative_t<I, NativeVideoEvent>;
  const std::string text = "struct variant NativeVideoEvent::" + std::string(VARIANTS[I]);
  if constexpr (std::is_same_v<E, event::Diagnostics>) {
    auto fields = decode_diagnostics_event(content);
    if (!fields) return Outcome<NativeVideoEvent>::failure(fields.error());
    event::Diagnostics d;
    // Diagnostics inherits its members from DiagnosticsFields, so the decoded base is moved into
    // that part of the event in one step.
    static_cast<DiagnosticsFields&>(d) = std::move(fields.value());
    return NativeVideoEvent(std::in_place_index<I>, std::move(d));
  } else {
    E e;
    // `fields` refers to `e`, so `e` is filled through it first and moved into the result only
    // after the read has succeeded.
    const std::vector<Field> fields = fields_of(e);
    if (Error error = records::read_record(content, fields, Shape{text, required_positions(fields)}))
      return Outcome<NativeVideoEvent>::failure(std::move(*error));
    return NativeVideoEvent(std::in_place_index<I>, std::move(e));
  }
}

// Turns a run-time index into a compile-time one: the pack expands to a table with one decode_kind
// instance per index, and the call picks from it. There is no bounds check, so `index` must come
// from tag_index.
template <std::size_t... I>
Outcome<NativeVideoEvent> decode_by_index(std::size_t index, const JsonValue& content, std::index_sequence<I...>) {
  using Decoder = Outcome<NativeVideoEvent> (*)(const JsonValue&);
  static constexpr Decoder decoders[] = {&decode_kind<I>...};
  return decoders[index](content);
}

// Rendering.
void render_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void render_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void render_value(std::string& out, double v) { out += shortest_double(v); }
void render_value(std::string& out, bool v) { out += v ? "true" : "false"; }
// Text is quoted and escaped, so a string that reads None stays distinct from a missing value,
// which is rendered as a bare None.
void render_value(std::string& out, const std::string& v) { append_json_string(out, v); }
void render_value(std::string& out, TrackSourceType v) { out += track_source_type_name(v); }
void render_value(std::string& out, TrackGenerationStatus v) { out += track_generation_status_name(v); }
// Declared ahead of the templates below so that they can find these two overloads for optional and
// list elements. The bodies have to wait until Renderer is defined, since they are built on it.
void render_value(std::string& out, const SubtitleStyle& v);
void render_value(std::string& out, const TrackInfo& v);
template <class T>
void render_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  // A present value keeps its wrapper: an optional holding 7 gives Some(7).
  out += "Some(";
  render_value(out, *v);
  out += ')';
}
template <class T>
void render_value(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    render_value(out, v[i]);
  }
  out += ']';
}

// Writes one record as a name and braces around its members, for example NavigateNext {
// generation: 3 }. It appends straight to the caller's string, so a nested record such as a
// track's style lands in the middle of its parent's text. Call done() last: there is no destructor
// to close the brace.
class Renderer {
 public:
  Renderer(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  template <class T>
  Renderer& field(std::string_view name, const T& value) {
    // The first member follows the opening brace after a space, later ones after a comma.
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    render_value(out_, value);
    return *this;
  }
  // With no members the braces close up as "{}"; otherwise a space comes before the closing one.
  void done() { out_ += first_ ? "}" : " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void render_value(std::string& out, const SubtitleStyle& v) {
  Renderer(out, "SubtitleStyle")
      .field("font_family", v.font_family)
      .field("font_size", v.font_size)
      .field("text_color", v.text_color)
      .field("outline_color", v.outline_color)
      .field("background_color", v.background_color)
      .field("safe_area_percent", v.safe_area_percent)
      .done();
}

void render_value(std::string& out, const TrackInfo& v) {
  Renderer(out, "TrackInfo")
      .field("id", v.id)
      .field("language", v.language)
      .field("label", v.label)
      .field("is_default", v.is_default)
      .field("is_forced", v.is_forced)
      .field("source_type", v.source_type)
      .field("cue_format", v.cue_format)
      .field("cue_path", v.cue_path)
      .field("generation_status", v.generation_status)
      .field("delay_seconds", v.delay_seconds)
      .field("style", v.style)
      .done();
}

}  // namespace

// The returned view points into a constant table, so it stays valid after the event is gone.
std::string_view helper_event_type(const NativeVideoEvent& event) { return TAGS[event.index()]; }
std::string_view helper_event_variant_name(const NativeVideoEvent& event) { return VARIANTS[event.index()]; }

std::optional<std::uint64_t> event_generation(const NativeVideoEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        using E = std::decay_t<decltype(e)>;
        // These two kinds have no generation member and must be singled out for the lambda to
        // compile. For the others the return type accepts a plain number as well as an optional
        // one, so a single branch serves both.
        if constexpr (std::is_same_v<E, event::Ready> || std::is_same_v<E, event::CapabilitiesChanged>)
          return std::nullopt;
        else
          return e.generation;
      },
      event);
}

Outcome<NativeVideoEvent> parse_helper_event(std::string_view line) {
  using Result = Outcome<NativeVideoEvent>;
  std::optional<std::size_t> resolved;
  // The rule hands the tag's text to this callback during parsing. The index is kept in `resolved`
  // for the decode step below, and an unknown tag is turned into an error message at that point.
  const TagRule rule{"type", [&](std::string_view tag) -> std::optional<std::string> {
                       resolved = tag_index(tag);
                       if (!resolved) return unknown_tag(tag);
                       return std::nullopt;
                     }};
  auto parsed = parse_json_document(line, &rule);
  // The parser's own message is passed on unchanged; only failures found after the parse get the
  // `at` suffix.
  if (!parsed) return Result::failure(parsed.error());
  ParsedJson& document = parsed.value();
  // Worked out once from document.end, so the later errors all name that same position rather than
  // the place of the member at fault.
  const std::string at = position_suffix(line, document.end);
  JsonValue& root = document.value;

  if (root.kind == JsonValue::Kind::Object) {
    // The document parsed, but the rule never saw a usable tag, so there is no index to decode
    // with.
    if (!resolved) return Result::failure(missing_field("type") + at);
    auto decoded = decode_by_index(*resolved, root, std::make_index_sequence<TAGS.size()>());
    if (!decoded) return Result::failure(decoded.error() + at);
    return decoded;
  }
  if (root.kind == JsonValue::Kind::Array) {
    // The positional form: the tag, then the members in member order.
    if (root.items.empty())
      return Result::failure(invalid_length(0, "tuple of 2 elements") + at);
    // A reference into root.items. It stays valid below because the move starts at the second
    // element and leaves this one alone.
    const JsonValue& tag = root.items.front();
    if (tag.kind != JsonValue::Kind::String) return Result::failure(invalid_type(tag, "variant identifier") + at);
    const auto index = tag_index(tag.text);
    if (!index) return Result::failure(unknown_tag(tag.text) + at);
    // The members are moved into an array of their own so that position 0 is the first member
    // again. For ["playback_ended", 3, 12.5] the rest is [3, 12.5], which fills generation with 3
    // and position with 12.5. With the tag left in, each value would be one place off.
    JsonValue rest;
    rest.kind = JsonValue::Kind::Array;
    rest.items.assign(std::make_move_iterator(root.items.begin() + 1), std::make_move_iterator(root.items.end()));
    auto decoded = decode_by_index(*index, rest, std::make_index_sequence<TAGS.size()>());
    if (!decoded) return Result::failure(decoded.error() + at);
    return decoded;
  }
  // A bare string, number, boolean or null cannot carry an event, even if the string is a known
  // tag.
  return Result::failure(invalid_type(root, "internally tagged enum NativeVideoEvent") + at);
}

// A plain forward, so both entry points accept the same lines and give the same error texts.
Outcome<NativeVideoEvent> decode_native_video_event(std::string_view line) { return parse_helper_event(line); }

std::string render_helper_event(const NativeVideoEvent& event) {
  using namespace event;
  std::string out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The heading is the variant name, not the wire tag: media_opened is shown as MediaOpened.
        // Members are listed by hand in each branch, so a new one has to be added here as well as
        // in fields_of to show up in the text.
        Renderer r(out, VARIANTS[event.index()]);
        if constexpr (std::is_same_v<E, Ready>) {
          r.field("protocol_version", e.protocol_version);
        } else if constexpr (std::is_same_v<E, CapabilitiesChanged>) {
          r.field("zero_cpu_copy", e.zero_cpu_copy)
              .field("copy_mode", e.copy_mode)
              .field("interpolation_engines", e.interpolation_engines)
              .field("svp_status", e.svp_status);
        } else if constexpr (std::is_same_v<E, MediaOpened>) {
          r.field("generation", e.generation).field("duration", e.duration);
        } else if constexpr (std::is_same_v<E, FirstFrameReady> || std::is_same_v<E, NavigatePrevious> ||
                             std::is_same_v<E, NavigateNext> || std::is_same_v<E, CloseRequested>) {
          r.field("generation", e.generation);
        } else if constexpr (std::is_same_v<E, PlaybackState>) {
          r.field("generation", e.generation)
              .field("position", e.position)
              .field("duration", e.duration)
              .field("paused", e.paused)
              .field("volume", e.volume)
              .field("muted", e.muted)
              .field("speed", e.speed)
              .field("selected_audio_track", e.selected_audio_track)
              .field("selected_subtitle_track", e.selected_subtitle_track)
              .field("subtitle_delay", e.subtitle_delay)
              .field("interpolation_engine", e.interpolation_engine)
              .field("interpolation_preset", e.interpolation_preset)
              .field("interpolation_target_fps", e.interpolation_target_fps);
        } else if constexpr (std::is_same_v<E, PlaybackEnded>) {
          r.field("generation", e.generation).field("position", e.position);
        } else if constexpr (std::is_same_v<E, TrackList>) {
          r.field("generation", e.generation).field("audio", e.audio).field("subtitles", e.subtitles);
        } else if constexpr (std::is_same_v<E, SubtitleTrackAdded>) {
          r.field("generation", e.generation).field("track", e.track);
        } else if constexpr (std::is_same_v<E, SubtitleText>) {
          r.field("generation", e.generation).field("lines", e.lines);
        } else if constexpr (std::is_same_v<E, HudVisibilityChanged>) {
          r.field("generation", e.generation).field("visible", e.visible);
        } else if constexpr (std::is_same_v<E, Diagnostics>) {
          // These members come from the DiagnosticsFields base; their order here sets only the
          // order of the text and has no effect on decoding.
          r.field("generation", e.generation)
              .field("produced_fps", e.produced_fps)
              .field("presented_fps", e.presented_fps)
              .field("dropped_frames", e.dropped_frames)
              .field("zero_cpu_copy", e.zero_cpu_copy)
              .field("fallback_reason", e.fallback_reason)
              .field("decoder", e.decoder)
              .field("hardware_device", e.hardware_device)
              .field("source_fps", e.source_fps)
              .field("queue_depth", e.queue_depth)
              .field("queue_latency_ms", e.queue_latency_ms)
              .field("accepted_frames", e.accepted_frames)
              .field("draw_completed_frames", e.draw_completed_frames)
              .field("av_drift_ms", e.av_drift_ms)
              .field("interpolation_engine", e.interpolation_engine)
              .field("surface_mode", e.surface_mode)
              .field("width", e.width)
              .field("height", e.height)
              .field("first_frame_latency_ms", e.first_frame_latency_ms)
              .field("seek_latency_ms", e.seek_latency_ms);
        } else if constexpr (std::is_same_v<E, RecoverableError> || std::is_same_v<E, FatalError>) {
          r.field("generation", e.generation).field("message", e.message);
        } else {
          r.field("generation", e.generation)
              .field("zero_cpu_copy", e.zero_cpu_copy)
              .field("copy_mode", e.copy_mode)
              .field("fallback_reason", e.fallback_reason);
        }
        // Shared by all the branches, so each one adds its members and leaves the closing brace to
        // this call.
        r.done();
      },
      event);
  return out;
}

}  // namespace quillmarsh::native_video::helper_process
