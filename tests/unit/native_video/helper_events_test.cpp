/*
 * Fixes what the event parser accepts, what it rejects and with which words, and how decoded
 * events are rendered and queried. The decoding tests are tables: a line goes through
 * parse_helper_event and the result is compared either with a whole expected event or with the
 * start of an error message. Expected events are built field by field from default values, so a
 * default that changes in the event types shows up as a mismatch here. Separate tests check the
 * position at the end of an error, the readable rendering, and the tag, variant name and
 * generation lookups.
 */
#include "native_video/helper_events.h"

#include <gtest/gtest.h>

#include <string>

namespace hp = quillmarsh::native_video::helper_process;
namespace ev = quillmarsh::native_video::helper_process::event;

namespace {

// The tail of the unknown variant message, compared literally, so adding, renaming or reordering a
// tag in the parser means changing this text too.
constexpr const char* ALL_TAGS =
    "one of `ready`, `capabilities_changed`, `media_opened`, `first_frame_ready`, `playback_state`, "
    "`playback_ended`, `track_list`, `subtitle_track_added`, `subtitle_text`, `navigate_previous`, "
    "`navigate_next`, `close_requested`, `hud_visibility_changed`, `diagnostics`, `recoverable_error`, "
    "`fatal_error`, `gpu_path_changed`";

// Sets only the id and label; the other members keep their defaults, which the rendering test
// spells out: embedded source, ready status, no delay and no style.
hp::TrackInfo track(std::string id, std::string label) {
  hp::TrackInfo t;
  t.id = std::move(id);
  t.label = std::move(label);
  return t;
}

// Builds a ready event whose unknown member x holds empty arrays nested so that the whole line is
// the given number of levels deep. For 3 it yields "x":[[]], two arrays inside the object. The two
// tables use it on both sides of the limit: 127 levels decode and 128 do not, even though the
// member itself would be ignored.
std::string nested(int levels) {
  // The event's own object is the first level; the rest are arrays inside one member.
  std::string line = R"({"type":"ready","protocol_version":1000,"x":)";
  for (int i = 1; i < levels; ++i) line += '[';
  for (int i = 1; i < levels; ++i) line += ']';
  return line + "}";
}

}  // namespace

TEST(HelperEvents, LinesThatDecode) {
  ev::PlaybackState defaults;
  defaults.generation = 3;
  defaults.position = 1.5;
  defaults.duration = 60.0;
  // An unchanged copy on purpose: the row that uses it has "selected_audio_track":null, which must
  // decode to the same event as leaving the member out.
  ev::PlaybackState no_audio = defaults;

  ev::TrackList tracks;
  tracks.generation = 4;
  tracks.audio.push_back(track("a1", "English"));
  tracks.audio[0].language = "en";
  tracks.audio[0].is_default = true;
  // Sets members away from their defaults so that losing one in decoding breaks the comparison.
  // The language stays unset because the matching line does not give one.
  hp::TrackInfo sub = track("s1", "Forced");
  sub.is_forced = true;
  sub.source_type = hp::TrackSourceType::Sidecar;
  sub.generation_status = hp::TrackGenerationStatus::Generating;
  sub.delay_seconds = 2.0;
  sub.cue_format = "srt";
  // The style has to exist before its font size can be set. Its other members keep their defaults,
  // and the unknown one in the line is dropped.
  sub.style = hp::SubtitleStyle{};
  sub.style->font_size = 24.0;
  tracks.subtitles.push_back(sub);

  ev::SubtitleTrackAdded added;
  added.generation = 5;
  added.track = track("w", "Whisper");
  added.track.source_type = hp::TrackSourceType::Whisper;
  // An empty style object is not the same as no style: "style":{} must give a present optional
  // holding defaults.
  added.track.style = hp::SubtitleStyle{};

  ev::Diagnostics diagnostics;
  diagnostics.generation = 2;
  diagnostics.produced_fps = 30.0;
  diagnostics.presented_fps = 29.5;
  diagnostics.dropped_frames = 1;
  // These five measurements and flags are the ones the shortest diagnostics line in the table
  // supplies; the copy made next adds optional members to them.
  diagnostics.zero_cpu_copy = false;
  ev::Diagnostics full = diagnostics;
  full.surface_mode = "shared_memory";
  full.width = 3840;
  full.queue_depth = 4;
  full.av_drift_ms = -1.5;

  // The largest value that fits 32 bits. The failing table has 4294967296, one more, which must be
  // refused rather than wrapped to 0.
  ev::PlaybackState fps_max = defaults;
  fps_max.interpolation_target_fps = 4294967295U;

  struct Case {
    std::string line;
    hp::NativeVideoEvent expected;
  };
  // Beyond one line for each kind, the rows fix how lenient the parser is. The type may come after
  // other members, whitespace may surround the object, and unknown members are ignored even when
  // repeated. Whole numbers and exponents are read as doubles, so 1e3 gives 1000.0. An enum value
  // may be a string or a map with one key, as in {"sidecar":null}. An event may also be an array,
  // with its tag first and its members by position.
  const Case cases[] = {
      {R"({"type":"ready","protocol_version":1000})", ev::Ready{1000}},
      {R"({"protocol_version":1000,"type":"ready"})", ev::Ready{1000}},
      {R"({"type":"ready","protocol_version":1000,"extra":{"deep":[1,2,{"x":null}]},"extra":1})", ev::Ready{1000}},
      {"{\"type\":\"ready\",\"protocol_version\":1999}  \r\t\n", ev::Ready{1999}},
      {R"(  {"type":"ready","protocol_version":0})", ev::Ready{0}},
      {R"({"type":"capabilities_changed","zero_cpu_copy":false,"copy_mode":"shared_memory"})",
       ev::CapabilitiesChanged{false, "shared_memory", {}, std::nullopt}},
      {R"({"type":"capabilities_changed","zero_cpu_copy":true,"copy_mode":"dmabuf","interpolation_engines":["svp"],"svp_status":"active_external"})",
       ev::CapabilitiesChanged{true, "dmabuf", {"svp"}, "active_external"}},
      {R"({"type":"media_opened","generation":7,"duration":2})", ev::MediaOpened{7, 2.0}},
      {R"({"type":"media_opened","generation":18446744073709551615,"duration":1e3})",
       ev::MediaOpened{18446744073709551615ULL, 1000.0}},
      {R"({"type":"first_frame_ready","generation":7})", ev::FirstFrameReady{7}},
      {R"({"type":"playback_state","generation":3,"position":1.5,"duration":60,"paused":false})", defaults},
      {R"({"type":"playback_state","generation":3,"position":1.5,"duration":60,"paused":false,"selected_audio_track":null})",
       no_audio},
      {R"({"type":"playback_state","generation":3,"position":1.5,"duration":60,"paused":false,"interpolation_target_fps":4294967295})",
       fps_max},
      {R"({"type":"playback_ended","generation":7,"position":2.0})", ev::PlaybackEnded{7, 2.0}},
      {R"({"type":"track_list","generation":4,"audio":[{"id":"a1","language":"en","label":"English","is_default":true,"is_forced":false,"codec":[1],"Label":"x","Label":"y"}],)"
       R"("subtitles":[{"id":"s1","label":"Forced","is_default":false,"is_forced":true,"source_type":{"sidecar":null},"generation_status":"generating","delay_seconds":2,"cue_format":"srt","style":{"font_size":24,"unknown":true}}]})",
       tracks},
      {R"({"type":"subtitle_track_added","generation":5,"track":{"id":"w","label":"Whisper","is_default":false,"is_forced":false,"source_type":{"whisper":{}},"style":{}}})",
       added},
      {R"({"type":"subtitle_text","generation":1,"lines":["a","b"]})", ev::SubtitleText{1, {"a", "b"}}},
      {R"({"type":"subtitle_text","generation":1,"lines":[]})", ev::SubtitleText{1, {}}},
      {R"({"type":"navigate_previous","generation":1})", ev::NavigatePrevious{1}},
      {R"({"type":"navigate_next","generation":1})", ev::NavigateNext{1}},
      {R"({"type":"close_requested","generation":1})", ev::CloseRequested{1}},
      {R"({"type":"hud_visibility_changed","generation":1,"visible":true})", ev::HudVisibilityChanged{1, true}},
      {R"({"type":"diagnostics","generation":2,"produced_fps":30,"presented_fps":29.5,"dropped_frames":1,"zero_cpu_copy":false})",
       diagnostics},
      {R"({"type":"diagnostics","generation":2,"produced_fps":30,"presented_fps":29.5,"dropped_frames":1,"zero_cpu_copy":false,"surface_mode":"shared_memory","width":3840,"height":null,"queue_depth":4,"av_drift_ms":-1.5})",
       full},
      {R"(["diagnostics",2,30,29.5,1,false,null])", diagnostics},
      {R"({"type":"recoverable_error","message":"no audio"})", ev::RecoverableError{std::nullopt, "no audio"}},
      {R"({"type":"recoverable_error","generation":null,"message":"m"})", ev::RecoverableError{std::nullopt, "m"}},
      {R"({"type":"fatal_error","generation":8,"message":"cannot decode"})", ev::FatalError{8, "cannot decode"}},
      {R"({"type":"gpu_path_changed","zero_cpu_copy":false,"copy_mode":"shared_memory","fallback_reason":"no GPU"})",
       ev::GpuPathChanged{std::nullopt, false, "shared_memory", "no GPU"}},
      {R"(["media_opened",7,2.5])", ev::MediaOpened{7, 2.5}},
      {nested(127), ev::Ready{1000}},
  };
  for (const Case& c : cases) {
    auto decoded = hp::parse_helper_event(c.line);
    // Stops at the first line that fails, since value() below needs a decoded event.
    ASSERT_TRUE(decoded.ok()) << c.line << ": " << decoded.error();
    EXPECT_EQ(decoded.value(), c.expected) << c.line;
  }
}

// Each line has a fault that must be named in an exact form of words. The rows separate a wrong
// type (3.0 for an integer), a value out of range (-1 for an unsigned one), a missing member and a
// repeated one.
TEST(HelperEvents, LinesThatFailNameWhatIsWrong) {
  struct Case {
    std::string line;
    std::string error;  // the message begins with this
  };
  // When several members are missing, the first is the one named: playback_state without
  // generation and position reports generation. Null is refused for a number such as volume,
  // though it is accepted for optional members. In array form the reported length leaves out the
  // tag, so ["ready"] has length 0. A diagnostics array with five values fails, while the same
  // array with a sixth, null, decodes in the table above.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"not json", "syntax error"},
      {"[1]", "invalid type: integer `1`, expected variant identifier"},
      {"5", "invalid type: integer `5`, expected internally tagged enum NativeVideoEvent"},
      {R"("ready")", "invalid type: string \"ready\", expected internally tagged enum NativeVideoEvent"},
      {"{}", "missing field `type`"},
      {R"({"protocol_version":1000})", "missing field `type`"},
      {R"({"type":"ready","type":"ready","protocol_version":1})", "duplicate field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"Ready","protocol_version":1000})", std::string("unknown variant `Ready`, expected ") + ALL_TAGS},
      {R"({"type":"frame_ready"})", std::string("unknown variant `frame_ready`, expected ") + ALL_TAGS},
      // The tag is judged before the broken rest of the line is read.
      {R"({"type":"bogus", ][)", std::string("unknown variant `bogus`, expected ") + ALL_TAGS},
      {R"({"type":"ready","protocol_version":1000} x)", "trailing characters"},
      {R"({"type":"ready","protocol_version":1000}{})", "trailing characters"},
      {R"({"type":"ready"})", "missing field `protocol_version`"},
      {R"({"type":"ready","protocol_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"ready","protocol_version":1000,"protocol_version":1000})", "duplicate field `protocol_version`"},
      {R"({"type":"navigate_next"})", "missing field `generation`"},
      {R"({"type":"playback_state","duration":60,"paused":false})", "missing field `generation`"},
      {R"({"type":"media_opened","generation":3.0,"duration":1})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"media_opened","generation":-1,"duration":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"media_opened","generation":"3","duration":1})",
       "invalid type: string \"3\", expected u64"},
      {R"({"type":"media_opened","generation":3,"duration":null})", "invalid type: null, expected f64"},
      {R"({"type":"playback_state","generation":3,"position":1.5,"duration":60,"paused":false,"volume":null})",
       "invalid type: null, expected f64"},
      {R"({"type":"playback_state","generation":3,"position":1.5,"duration":60,"paused":false,"interpolation_target_fps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"playback_state","generation":3,"position":1.5,"duration":60,"paused":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"capabilities_changed","zero_cpu_copy":false,"copy_mode":"x","interpolation_engines":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"capabilities_changed","zero_cpu_copy":false,"copy_mode":"x","interpolation_engines":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"subtitle_track_added","generation":1,"track":{"id":"a","label":"b","is_default":true,"is_forced":false,"source_type":null}})",
       "invalid type: null, expected string or map"},
      {R"({"type":"subtitle_track_added","generation":1,"track":{"id":"a","label":"b","is_default":true,"is_forced":false,"source_type":"Whisper"}})",
       "unknown variant `Whisper`, expected one of `embedded`, `sidecar`, `whisper`, `cast`"},
      {R"({"type":"track_list","generation":1,"audio":{},"subtitles":[]})", "invalid type: map, expected a sequence"},
      {R"({"type":"track_list","generation":1,"audio":[]})", "missing field `subtitles`"},
      {R"({"type":"ready","protocol_version":1000,"ready":1,"protocol_version":2})",
       "duplicate field `protocol_version`"},
      {R"({"type":"diagnostics"})", "missing field `generation`"},
      {R"(["diagnostics",2,30,29.5,1,false])",
       "invalid length 5, expected struct variant NativeVideoEvent::Diagnostics with 20 elements"},
      {R"(["ready"])", "invalid length 0, expected struct variant NativeVideoEvent::Ready with 1 element"},
      {R"(["ready",1000,1])", "invalid length 2, expected 1 elements in sequence"},
      {R"(["nope"])", std::string("unknown variant `nope`, expected ") + ALL_TAGS},
      {nested(128), "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto decoded = hp::parse_helper_event(c.line);
    ASSERT_FALSE(decoded.ok()) << c.line;
    // Only the start is compared, because the parser adds a position after the message. A shorter
    // message still fails, since substr then returns less than the expected text.
    EXPECT_EQ(decoded.error().substr(0, c.error.size()), c.error) << c.line << "\n  got: " << decoded.error();
  }
}

TEST(HelperEvents, DecodingErrorsCarryTheirPosition) {
  // The line is 24 characters long, so the column counts from 1 and points at the closing brace,
  // where the member is known to be missing.
  auto missing = hp::parse_helper_event(R"({"type":"navigate_next"})");
  EXPECT_EQ(missing.error(), "missing field `generation` at line 1 column 24");
  // The object takes 41 characters and the space is the 42nd, so column 43 is the stray x and not
  // the end of the object.
  auto trailing = hp::parse_helper_event(R"({"type":"close_requested","generation":1} x)");
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 43");
}

TEST(HelperEvents, TheReadableRenderingNamesTheVariantAndItsMembers) {
  EXPECT_EQ(hp::render_helper_event(ev::CloseRequested{1}), "CloseRequested { generation: 1 }");
  EXPECT_EQ(hp::render_helper_event(ev::MediaOpened{7, 2.0}), "MediaOpened { generation: 7, duration: 2.0 }");
  // Quotes inside a message are escaped again in the rendering. The C++ literal doubles that, so
  // \\\" here stands for a backslash and a quote in the output.
  EXPECT_EQ(hp::render_helper_event(ev::RecoverableError{std::nullopt, "a \"b\""}),
            "RecoverableError { generation: None, message: \"a \\\"b\\\"\" }");
  EXPECT_EQ(hp::render_helper_event(ev::FatalError{8, "x"}), "FatalError { generation: Some(8), message: \"x\" }");
  EXPECT_EQ(hp::render_helper_event(ev::SubtitleText{2, {"a", "b"}}),
            "SubtitleText { generation: 2, lines: [\"a\", \"b\"] }");
  // A track built with only an id and a label shows what the untouched members render as. Enum
  // members appear in their wire spelling, such as embedded, without quotes.
  const std::string tracks = hp::render_helper_event(ev::TrackList{1, {track("a1", "English")}, {}});
  EXPECT_EQ(tracks,
            "TrackList { generation: 1, audio: [TrackInfo { id: \"a1\", language: None, label: \"English\", "
            "is_default: false, is_forced: false, source_type: embedded, cue_format: None, cue_path: None, "
            "generation_status: ready, delay_seconds: 0.0, style: None }], subtitles: [] }");
}

// Checks the three lookups on samples: the wire tag, the variant name, and the generation as an
// optional.
TEST(HelperEvents, EveryKindHasItsTagVariantAndGeneration) {
  EXPECT_EQ(hp::helper_event_type(ev::HudVisibilityChanged{}), "hud_visibility_changed");
  EXPECT_EQ(hp::helper_event_variant_name(ev::GpuPathChanged{}), "GpuPathChanged");
  // A ready event has no generation to give, so the lookup returns an empty optional, not 0, which
  // a caller could take for a real generation.
  EXPECT_EQ(hp::event_generation(ev::Ready{1000}), std::nullopt);
  EXPECT_EQ(hp::event_generation(ev::CapabilitiesChanged{}), std::nullopt);
  // Here the kind does have a generation member, but it is itself optional and unset, and the
  // lookup passes that on.
  EXPECT_EQ(hp::event_generation(ev::RecoverableError{}), std::nullopt);
  // The same optional member, now set, comes out as a plain optional number and not as one nested
  // inside another.
  EXPECT_EQ(hp::event_generation(ev::FatalError{9, "m"}), 9u);
  EXPECT_EQ(hp::event_generation(ev::PlaybackEnded{7, 1.0}), 7u);
}
