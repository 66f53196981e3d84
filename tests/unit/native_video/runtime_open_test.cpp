// An eligible open of a clip through the whole native path, with the tests' capability record, the stand-in
// presentation and a real helper process: the answer, the events the page receives for the generation, the
// restart after the helper is killed and the hand-over to the page's player after the second kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "native_video/commands/commands.h"
#include "native_video/commands/event_loop.h"
#include "native_video/commands/runtime.h"
#include "native_video/commands/state.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/native_helper_session.h"
#include "support/native_runtime_rig.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmarsh::native_video::commands {
namespace {

using nlohmann::json;

// Builds the clip by running ffmpeg through the shell, so a 20 second clip at 25 frames a second
// has 500 frames. The path stands between single quotes and must not contain one. A failed ASSERT
// here leaves only this helper, not the test that called it, which then goes on without a usable
// clip.
void make_clip(const std::filesystem::path& clip, int seconds) {
  const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=0x3366cc:s=320x240:r=25:d=" +
                              std::to_string(seconds) + " -pix_fmt yuv420p -c:v libx264 '" + clip.string() +
                              "' </dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The helper events the page received for `generation`, by type.
std::size_t events_of(const test::FakeShell& shell, const std::string& type, std::uint64_t generation) {
  std::size_t count = 0;
  // Both the type and the generation have to match, so an event left from an earlier open does not
  // count towards this one.
  for (const auto& event : shell.events_named("native-video-event"))
    if (event.payload["type"] == type && event.payload["generation"] == generation) ++count;
  return count;
}

// The generation stays the same across the restart, so the event counts add up over both helper
// processes. That is why one media_opened is enough before the first kill and two are needed after
// it.
TEST(NativeVideoRuntimeOpen, AClipPlaysThroughTheHelperAndSurvivesOneKill) {
  test::TempDir dir;
  const auto clip = dir / "clip.mp4";
  make_clip(clip, 20);
  // Declared before the rig, so it is destroyed after it. The path is looked up again when the
  // helper is restarted and has to be set until the runtime is gone.
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", test::native_video_helper_path().string());
  test::RuntimeRig rig;
  test::LogCapture log;
  set_desktop_player_mode(*rig.state, DesktopPlayerMode::Native);

  // Position 0.0 starts the clip at its beginning, and 42 is the item the clip is opened for.
  auto opened = native_video_open(rig.app, *rig.state, 42, clip.string(), 0.0);
  ASSERT_TRUE(opened) << opened.error();
  // The answer comes back before a frame has been shown, so the presentation is still the
  // preparing one.
  EXPECT_EQ(opened->presentation, PresentationKind::PreparingNative);
  const std::uint64_t g = opened->generation;
  // A playing helper can report its state many times, so both counts are lower bounds. The wait is
  // long because a real process has to start and open the file first.
  ASSERT_TRUE(test::eventually([&] {
    return events_of(rig.shell, "media_opened", g) >= 1 && events_of(rig.shell, "playback_state", g) >= 1;
  }, std::chrono::seconds(20)));
  // Exactly one child has to exist before its pid is used, otherwise the signal below could hit
  // another process or the index could be out of range.
  const auto helpers = test::child_processes();
  ASSERT_EQ(helpers.size(), 1u);

  // SIGKILL cannot be caught, so the helper has no chance to send a last message and the runtime
  // has to notice the death by itself.
  ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
  ASSERT_TRUE(rig.shell.wait_for_events("native-video-runtime-recovered", 1, std::chrono::seconds(20)));
  // The payload is compared as text, so the key order counts too. For generation 1 it is
  // {"generation":1,"reason":"helper_exit"}. When it differs, the epoch lines from the log are
  // added to the failure message.
  EXPECT_EQ(rig.shell.events_named("native-video-runtime-recovered")[0].text,
            R"({"generation":)" + std::to_string(g) + R"(,"reason":"helper_exit"})")
      << [&] {
           std::string seen;
           for (const auto& line : log.matching("[NativeVideo] helper runtime epoch")) seen += line.message + "\n";
           return seen;
         }();
  // The check stops at "position=" because the number depends on how far the real clip had played
  // when the helper died.
  EXPECT_TRUE(log.contains("[NativeVideo] restarting generation " + std::to_string(g) + " at position="));
  // The new helper opens the same generation.
  ASSERT_TRUE(test::eventually([&] { return events_of(rig.shell, "media_opened", g) >= 2; }, std::chrono::seconds(20)));
  std::vector<int> restarted;
  // Waits until one child is left and its pid is a new one, which rules out the moments when the
  // list is empty, holds two processes or still shows the old helper.
  ASSERT_TRUE(test::eventually([&] {
    restarted = test::child_processes();
    return restarted.size() == 1 && restarted[0] != helpers[0];
  }));
  // Read before the kill, this is a lower bound: the helper may report a later position before the
  // signal reaches it. The check further down is therefore "at least" and not "equal".
  const auto before_kill = rig.state->state.with([](PresentationState& s) { return s.last_position; });

  ASSERT_EQ(::kill(restarted[0], SIGKILL), 0);
  // The generation has used up its one restart, so this death ends in the exited event and not in
  // a second recovered event.
  ASSERT_TRUE(rig.shell.wait_for_events("native-video-runtime-exited", 1, std::chrono::seconds(20)));
  const auto events = rig.shell.events();
  ASSERT_GE(events.size(), 2u);
  // The fallback snapshot has to come directly before the exited event. With ten events in the
  // list, that is index 8 before index 9. The size check above keeps the unsigned subtraction from
  // wrapping.
  const auto& fallback = events[events.size() - 2];
  EXPECT_EQ(fallback.name, "native-video-snapshot");
  EXPECT_EQ(fallback.payload["presentation"], "web_fallback");
  EXPECT_EQ(fallback.payload["generation"], g);
  EXPECT_GE(fallback.payload["position"].get<double>(), before_kill);
  // Nothing reports a position any more, so the state and the snapshot must agree exactly.
  EXPECT_EQ(fallback.payload["position"], rig.state->state.with([](PresentationState& s) { return s.last_position; }));
  // "false" marks an end that nobody asked for. A requested stop sends "true".
  EXPECT_EQ(events.back().text, "false");
  // The exited event is sent before the loop has ended, so the loop needs its own wait before the
  // children are counted.
  EXPECT_TRUE(wait_for_event_loops(0, std::chrono::seconds(10)));
  EXPECT_TRUE(test::child_processes().empty());
}

TEST(NativeVideoRuntimeOpen, AnOutOfRangeReportReachesThePageClampedFirstThenAsSent) {
  test::TempDir dir;
  const auto clip = dir / "clip.mp4";
  test::write_file(clip, "not decoded by the stand-in helper");
  // Position -1.0 and speed 10.0 are the values that come back changed in the snapshot below.
  const json report = {{"type", "playback_state"},  {"generation", 11},         {"position", -1.0},
                       {"duration", 30.0},           {"paused", false},         {"volume", 1.0},
                       {"muted", false},             {"speed", 10.0},           {"selected_audio_track", nullptr},
                       {"selected_subtitle_track", nullptr}, {"subtitle_delay", 0.0},
                       {"interpolation_engine", "off"}, {"interpolation_preset", nullptr},
                       {"interpolation_target_fps", 60}};
  // The first step waits for two commands, the greeting and open_media, so the events cannot be
  // sent before the runtime has asked for the clip.
  test::FakeHelperProgram helper(json{{"steps", json::array({json{{"wait_commands", 2}},
                                                             json{{"event", {{"type", "media_opened"},
                                                                             {"generation", 11},
                                                                             {"duration", 30.0}}}},
                                                             json{{"event", report}}})}});
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper.starter().string());
  // The rig goes before the variable is put back, so no thread of the runtime is left when it is.
  test::RuntimeRig rig;
  set_desktop_player_mode(*rig.state, DesktopPlayerMode::Native);
  // The open takes the next number, 10 + 1 = 11, which is the generation written into the helper's
  // script above. With another start value the scripted events would belong to a different
  // generation.
  set_generation_for_testing(*rig.state, 10);

  auto opened = native_video_open(rig.app, *rig.state, 7, clip.string(), 3.0);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->presentation, PresentationKind::PreparingNative);
  EXPECT_EQ(opened->generation, 11u);
  // The playback event is the last of the three expected ones, so once it has arrived the list
  // below is complete.
  ASSERT_TRUE(test::eventually([&] { return events_of(rig.shell, "playback_state", 11) == 1; }));
  const auto lines = helper.commands();
  ASSERT_GE(lines.size(), 2u);
  // Index 0 is the greeting, so the open is the second command.
  EXPECT_EQ(lines[1]["type"], "open_media");
  EXPECT_EQ(lines[1]["generation"], 11);
  EXPECT_EQ(lines[1]["resume_position"], 3.0);

  const auto events = rig.shell.events();
  std::vector<std::string> order;
  // Helper events are listed with their type and events without one by name alone, which lets a
  // single comparison cover both the kind and the order.
  for (const auto& event : events) order.push_back(event.name + (event.payload.contains("type")
                                                                     ? std::string(" ") + event.payload["type"].get<std::string>()
                                                                     : std::string()));
  // The snapshot made from a report goes out before the report itself, while media_opened brings
  // no snapshot of its own.
  EXPECT_EQ(order, (std::vector<std::string>{"native-video-event media_opened", "native-video-snapshot",
                                             "native-video-event playback_state"}));
  const auto& snapshot = events[1].payload;
  EXPECT_EQ(snapshot["generation"], 11);
  EXPECT_EQ(snapshot["presentation"], "preparing_native");
  // Position -1.0 is raised to 0.0 in both places that carry it, and speed 10.0 is lowered to 4.0.
  // The resume position 3.0 does not show here, because the report has replaced it.
  EXPECT_EQ(snapshot["position"], 0.0);
  EXPECT_EQ(snapshot["playback"]["position"], 0.0);
  EXPECT_EQ(snapshot["playback"]["speed"], 4.0);
  // The forwarded event keeps the helper's own numbers, so a reader of these events sees values
  // the snapshot would not hold.
  EXPECT_EQ(events[2].payload["position"], -1.0);
  EXPECT_EQ(events[2].payload["speed"], 10.0);
}

}  // namespace
}  // namespace quillmarsh::native_video::commands
