// The JSON forms the page receives for every helper event and for the runtime's own events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/events.h"
#include "native_video/commands/state.h"
#include "support/fake_shell.h"

namespace quillmarsh::native_video::commands {
namespace {

namespace hp = helper_process;
using namespace hp::event;

// Sets some of the optional fields and leaves cue_path, font_size and two of the colours at their
// defaults, so that the expected JSON covers written values and nulls in one track. The plain
// track in the test below covers the opposite case, where even style is null.
hp::TrackInfo styled_track() {
  hp::TrackInfo track;
  track.id = "s1";
  track.language = "en";
  track.label = "English";
  track.is_default = true;
  track.source_type = hp::TrackSourceType::Whisper;
  track.cue_format = "vtt";
  track.generation_status = hp::TrackGenerationStatus::Generating;
  track.delay_seconds = -0.5;
  hp::SubtitleStyle style;
  style.font_family = "Sans";
  style.text_color = "#fff";
  style.safe_area_percent = 5.0;
  track.style = style;
  return track;
}

struct EventCase {
  const char* name;
  hp::NativeVideoEvent event;
  const char* json;
};

TEST(NativeVideoRuntimeEvents, EveryKindHasItsFieldsInOrder) {
  // JSON has no NaN or infinity, so the playback case expects null for both position and duration
  // instead of text that a parser would refuse.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  hp::TrackInfo plain;
  plain.id = "a1";
  plain.label = "Main";
  Diagnostics diagnostics;
  // Width is set and height is not, and other members are left alone in the same way: a field
  // without a value still has to appear in the JSON, as null, or as false for zero_cpu_copy, and
  // is not left out.
  diagnostics.generation = 3;
  diagnostics.produced_fps = 24.5;
  diagnostics.presented_fps = 24.0;
  diagnostics.dropped_frames = 2;
  diagnostics.surface_mode = "dma_buf";
  diagnostics.width = 1920;
  diagnostics.queue_depth = 3;
  // The expected strings are compared character by character, so key order, the absence of spaces
  // and the form of numbers all count: a double of 3 is written 3.0 while an integer stays 3. The
  // fatal case uses 18446744073709551615, the largest unsigned 64-bit value, which would come out
  // wrong if the generation passed through a signed integer or a double. The gpu and recoverable
  // cases show a missing generation written as null.
  const std::vector<EventCase> cases = {
      {"ready", Ready{1000}, R"({"type":"ready","protocol_version":1000})"},
      {"capabilities", CapabilitiesChanged{true, "dmabuf", {"off", "svp"}, std::nullopt},
       R"({"type":"capabilities_changed","zero_cpu_copy":true,"copy_mode":"dmabuf","interpolation_engines":["off","svp"],"svp_status":null})"},
      {"media_opened", MediaOpened{7, 12.5}, R"({"type":"media_opened","generation":7,"duration":12.5})"},
      {"first_frame", FirstFrameReady{7}, R"({"type":"first_frame_ready","generation":7})"},
      {"playback_nan",
       PlaybackState{7, nan, inf, true, 0.5, false, 1.25, "a1", std::nullopt, -0.25, "svp", "fast", 120},
       R"({"type":"playback_state","generation":7,"position":null,"duration":null,"paused":true,"volume":0.5,"muted":false,"speed":1.25,"selected_audio_track":"a1","selected_subtitle_track":null,"subtitle_delay":-0.25,"interpolation_engine":"svp","interpolation_preset":"fast","interpolation_target_fps":120})"},
      {"ended", PlaybackEnded{7, 3.0}, R"({"type":"playback_ended","generation":7,"position":3.0})"},
      {"tracks_empty", TrackList{7, {}, {}}, R"({"type":"track_list","generation":7,"audio":[],"subtitles":[]})"},
      {"tracks", TrackList{7, {plain}, {styled_track()}},
       R"({"type":"track_list","generation":7,"audio":[{"id":"a1","language":null,"label":"Main","is_default":false,"is_forced":false,"source_type":"embedded","cue_format":null,"cue_path":null,"generation_status":"ready","delay_seconds":0.0,"style":null}],"subtitles":[{"id":"s1","language":"en","label":"English","is_default":true,"is_forced":false,"source_type":"whisper","cue_format":"vtt","cue_path":null,"generation_status":"generating","delay_seconds":-0.5,"style":{"font_family":"Sans","font_size":null,"text_color":"#fff","outline_color":null,"background_color":null,"safe_area_percent":5.0}}]})"},
      {"track_added", SubtitleTrackAdded{7, plain},
       R"({"type":"subtitle_track_added","generation":7,"track":{"id":"a1","language":null,"label":"Main","is_default":false,"is_forced":false,"source_type":"embedded","cue_format":null,"cue_path":null,"generation_status":"ready","delay_seconds":0.0,"style":null}})"},
      {"lines_empty", SubtitleText{7, {}}, R"({"type":"subtitle_text","generation":7,"lines":[]})"},
      {"lines", SubtitleText{7, {"one", "t\"wo"}}, R"({"type":"subtitle_text","generation":7,"lines":["one","t\"wo"]})"},
      {"previous", NavigatePrevious{7}, R"({"type":"navigate_previous","generation":7})"},
      {"next", NavigateNext{7}, R"({"type":"navigate_next","generation":7})"},
      {"close", CloseRequested{7}, R"({"type":"close_requested","generation":7})"},
      {"hud", HudVisibilityChanged{7, true}, R"({"type":"hud_visibility_changed","generation":7,"visible":true})"},
      {"diagnostics", diagnostics,
       R"({"type":"diagnostics","generation":3,"produced_fps":24.5,"presented_fps":24.0,"dropped_frames":2,"zero_cpu_copy":false,"fallback_reason":null,"decoder":null,"hardware_device":null,"source_fps":null,"queue_depth":3,"queue_latency_ms":null,"accepted_frames":null,"draw_completed_frames":null,"av_drift_ms":null,"interpolation_engine":null,"surface_mode":"dma_buf","width":1920,"height":null,"first_frame_latency_ms":null,"seek_latency_ms":null})"},
      {"recoverable", RecoverableError{std::nullopt, "slow"},
       R"({"type":"recoverable_error","generation":null,"message":"slow"})"},
      {"fatal", FatalError{18446744073709551615ULL, "gone"},
       R"({"type":"fatal_error","generation":18446744073709551615,"message":"gone"})"},
      {"gpu", GpuPathChanged{std::nullopt, false, "copy", "no device"},
       R"({"type":"gpu_path_changed","generation":null,"zero_cpu_copy":false,"copy_mode":"copy","fallback_reason":"no device"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(native_video_event_json(c.event), c.json);
    // Parsing with exceptions off returns a discarded value on bad input, so a malformed string
    // fails this check under the case's name rather than ending the test by a throw.
    EXPECT_FALSE(nlohmann::json::parse(native_video_event_json(c.event), nullptr, false).is_discarded());
  }
}

TEST(NativeVideoRuntimeEvents, RuntimeEventsReachEveryWindowWithTheirTexts) {
  test::FakeShell shell;
  const AppHandle app = app_handle(shell);
  const std::string text = "bad \"surface\"\\\n\x01";
  EXPECT_TRUE(emit_runtime_error(app, text));
  EXPECT_TRUE(emit_runtime_recovered(app, 5, "helper_exit"));
  EXPECT_TRUE(emit_runtime_exited(app, false));
  EXPECT_TRUE(emit_native_video_event(app, MediaOpened{5, 1.0}));

  const auto events = shell.events();
  // ASSERT stops the test here if an event is missing, because the lines below index the list.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "native-video-runtime-error");
  EXPECT_EQ(events[0].text, R"("bad \"surface\"\\\n\u0001")");
  // Decoding the payload has to give the unescaped text back, which shows that it was escaped once
  // and not twice.
  EXPECT_EQ(events[0].payload.get<std::string>(), text);
  EXPECT_EQ(events[1].name, "native-video-runtime-recovered");
  EXPECT_EQ(events[1].text, R"({"generation":5,"reason":"helper_exit"})");
  EXPECT_EQ(events[2].name, "native-video-runtime-exited");
  // The payload is a bare JSON value, not an object: false here, and a quoted string for the error
  // above.
  EXPECT_EQ(events[2].text, "false");
  EXPECT_EQ(events[3].name, "native-video-event");
  EXPECT_EQ(events[3].text, R"({"type":"media_opened","generation":5,"duration":1.0})");
  for (const auto& event : events) EXPECT_FALSE(event.label.has_value());
}

TEST(NativeVideoRuntimeEvents, OnScreenActionsCarryTheCurrentGeneration) {
  test::FakeShell shell;
  const AppHandle app = app_handle(shell);
  NativeVideoState state;
  // Before anything was opened the counter's value goes out as it is.
  EXPECT_TRUE(emit_hud_action(app, state, HudAction::CloseRequested));
  // The generation is read from the state at each emit, so the close request above carries 0 and
  // the two actions below carry 9.
  set_generation_for_testing(state, 9);
  EXPECT_TRUE(emit_hud_action(app, state, HudAction::NavigatePrevious));
  EXPECT_TRUE(emit_hud_action(app, state, HudAction::NavigateNext));
  const auto events = shell.events_named("native-video-event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, R"({"type":"close_requested","generation":0})");
  EXPECT_EQ(events[1].text, R"({"type":"navigate_previous","generation":9})");
  EXPECT_EQ(events[2].text, R"({"type":"navigate_next","generation":9})");
}

}  // namespace
}  // namespace quillmarsh::native_video::commands
