// The program's wiring of the Whisper job's port: the registered native video
// state's generation and media, the window shell's events and main loop, and
// the real runtime with a stand-in helper receiving the track.
#include "app/native_whisper.h"

#include "native_video/commands/runtime.h"
#include "native_video/commands/state.h"
#include "support/native_runtime_rig.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace quillmarsh {
namespace {

namespace nv = native_video::commands;
namespace rs = routes::settings;
using nlohmann::json;

// Fills both parts of the state under one generation, because the port reports media only while
// the selection's generation equals the current one. The two parts are changed through separate
// with calls, one after the other, not in a single step.
void open_media(nv::NativeVideoState& state, std::uint64_t generation, double position) {
  state.media.with([&](std::optional<nv::MediaSelection>& media) {
    media = nv::MediaSelection{.path = "/videos/clip.mp4", .generation = generation, .item_id = 42};
  });
  state.state.with([&](nv::PresentationState& s) {
    s.generation = generation;
    s.last_position = position;
  });
}

TEST(NativeWhisperPort, ReadsTheRegisteredStateAndReachesTheShell) {
  test::RuntimeRig rig;
  const auto port = lib::native_whisper_port(rig.shell);

  // Only the number is set here, with no selection stored, so the generation is readable while the
  // media is still empty.
  nv::set_generation_for_testing(*rig.state, 7);
  EXPECT_EQ(port->current_generation(), 7u);
  EXPECT_FALSE(port->current_whisper_media().has_value());

  open_media(*rig.state, 9, 12.5);
  // The record is put together from both parts: path and item id come from the selection, 12.5
  // from the presentation state's last position.
  const auto media = port->current_whisper_media();
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->path, "/videos/clip.mp4");
  EXPECT_EQ(media->generation, 9u);
  EXPECT_EQ(media->item_id, 42);
  EXPECT_EQ(media->position, 12.5);
  // Other media opened since: the record is no longer the current one's.
  nv::set_generation_for_testing(*rig.state, 10);
  EXPECT_EQ(port->current_generation(), 10u);
  EXPECT_FALSE(port->current_whisper_media().has_value());

  // No runtime runs: nothing takes the track.
  EXPECT_FALSE(port->send_helper_command(rs::NativeWhisperTrack{.generation = 10,
                                                                 .id = "whisper:10",
                                                                 .label = "Whisper subtitles",
                                                                 .language = {},
                                                                 .path = "/srv/a.vtt",
                                                                 .select = true}));

  // A status goes to every window as its own text, and its button refresh to
  // the main loop.
  std::atomic<bool> ran_on_main{false};
  // The flag is atomic because the posted function writes it on the shell's main thread while the
  // test reads it from its own. The wait for an idle main loop must come before that read.
  ASSERT_TRUE(port->post_to_event_loop([&] { ran_on_main = rig.shell.on_main_thread(); }));
  rs::emit_whisper_status(*port, 10, "pending", std::nullopt);
  rs::emit_whisper_status(*port, 10, "failed", "Whisper completed without a durable track");
  ASSERT_TRUE(rig.shell.wait_main_idle());
  EXPECT_TRUE(ran_on_main.load());
  const auto events = rig.shell.events_named("native-video-whisper-status");
  ASSERT_EQ(events.size(), 2u);
  // An empty label means the event is not aimed at one window. The texts are compared character by
  // character, so the key order counts, and an absent message must be written as null instead of
  // being left out.
  EXPECT_FALSE(events[0].label.has_value());
  EXPECT_EQ(events[0].text, R"({"generation":10,"message":null,"status":"pending"})");
  EXPECT_EQ(events[1].text,
            R"({"generation":10,"message":"Whisper completed without a durable track","status":"failed"})");
}

TEST(NativeWhisperPort, StartsTheRuntimeAndHandsItTheTrack) {
  test::TempDir dir;
  test::RuntimeRig rig;
  const auto port = lib::native_whisper_port(rig.shell);
  {
    // The block limits this setting to the failing start. A failure comes back as text and a
    // success as an empty optional, so the path in the message shows which setting was read.
    const auto absent = (dir.path() / "absent").string();
    test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", absent);
    EXPECT_EQ(port->start_runtime(), "configured native video helper is missing: " + absent);
  }

  test::FakeHelperProgram helper(json::object());
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper.starter().string());
  ASSERT_EQ(port->start_runtime(), std::nullopt);
  // Started once: a second start shares the running helper.
  ASSERT_EQ(port->start_runtime(), std::nullopt);
  // Three starts were asked for, yet the counter is 1: neither the one that failed nor the one
  // that found a running helper adds to it.
  EXPECT_EQ(rig.state->runtime_epoch_counter.load(), 1u);

  // Both tracks carry the same generation and id on purpose: the second is still sent, not dropped
  // as a repeat.
  const rs::NativeWhisperTrack tracks[] = {
      {.generation = 7, .id = "whisper:7", .label = "Whisper ja", .language = "ja", .path = "/srv/a.vtt",
       .select = true},
      {.generation = 7, .id = "whisper:7", .label = "Whisper subtitles", .language = {}, .path = "/srv/b.vtt",
       .select = true},
  };
  for (const auto& track : tracks) EXPECT_TRUE(port->send_helper_command(track));
  // Three lines for two tracks, because the runtime's own hello comes first; the tracks follow in
  // the order they were sent.
  const auto lines = helper.wait_commands(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], "hello");
  EXPECT_EQ(lines[1], json::parse(R"({"type":"register_subtitle_track","generation":7,"id":"whisper:7",)"
                                   R"("path":"/srv/a.vtt","label":"Whisper ja","language":"ja","select":true})"));
  // A track without a language keeps the key in its command, with null as the value.
  EXPECT_EQ(lines[2]["label"], "Whisper subtitles");
  EXPECT_TRUE(lines[2]["language"].is_null());
}

}  // namespace
}  // namespace quillmarsh
