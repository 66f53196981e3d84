// The runtime with real helper processes on its own two threads: one helper for concurrent starts, starts
// that fail, the stop, and the one restart a generation gets when its helper is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "native_video/commands/event_loop.h"
#include "native_video/commands/runtime.h"
#include "native_video/commands/state.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/native_helper_session.h"
#include "support/native_runtime_rig.h"
#include "support/scoped_env.h"

namespace quillmarsh::native_video::commands {
namespace {

namespace hp = helper_process;
using nlohmann::json;

// A complete report in which generation, position and pause vary. A position such as 2.5 lies
// inside the 10 second duration and reaches the snapshot unchanged.
json playback_event(std::uint64_t generation, double position, bool paused = false) {
  return {{"type", "playback_state"},
          {"generation", generation},
          {"position", position},
          {"duration", 10.0},
          {"paused", paused},
          {"volume", 1.0},
          {"muted", false},
          {"speed", 1.0},
          {"selected_audio_track", nullptr},
          {"selected_subtitle_track", nullptr},
          {"subtitle_delay", 0.0},
          {"interpolation_engine", "off"},
          {"interpolation_preset", nullptr},
          {"interpolation_target_fps", 60}};
}

// The channel's send gives back something that tests true when the message could not be delivered,
// so a true result is the failure here. Success means the message was queued, not that the helper
// has read it.
Status send_command(Sender<RuntimeMessage>& sender, hp::HelperCommand command) {
  if (sender.send(hp::session_message::Command{std::move(command)})) return Status::failure("closed");
  return Status::success();
}

TEST(NativeVideoRuntimeProcess, ConcurrentStartsShareOneHelperOnTwoThreads) {
  // An empty scenario still completes the handshake and records commands, but reports nothing of
  // its own.
  test::FakeHelperProgram helper(json::object());
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper.starter().string());
  test::RuntimeRig rig;

  // Each thread fills its own optional and the test reads them after both joins, so no lock is
  // needed.
  std::optional<Outcome<StartedRuntime>> first, second;
  std::thread a([&] { first.emplace(start_runtime(*rig.state, rig.app)); });
  std::thread b([&] { second.emplace(start_runtime(*rig.state, rig.app)); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  // Both callers get epoch 1 and the counter stands at 1, so the later call was handed the running
  // runtime. A second helper would have shown up as epoch 2.
  EXPECT_EQ((*first)->epoch, 1u);
  EXPECT_EQ((*second)->epoch, 1u);
  EXPECT_EQ(rig.state->runtime_epoch_counter.load(), 1u);

  // Both senders reach the one helper.
  ASSERT_TRUE(send_command((*first)->sender, hp::command::SetVolume{0.25}));
  ASSERT_TRUE(send_command((*second)->sender, hp::command::SetMuted{true}));
  // Three lines are the greeting plus one command from each sender.
  const auto lines = helper.wait_commands(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], "hello");
  // Sorting the two kinds makes the check independent of the order in which the commands arrived.
  std::vector<std::string> kinds = {lines[1]["type"], lines[2]["type"]};
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"set_muted", "set_volume"}));
  EXPECT_EQ(test::child_processes().size(), 1u);

  // Linux keeps 15 characters of a thread name, so the names appear cut off: "native-video-ru" is
  // exactly 15 long. Two threads whose names differ only after that point would look the same
  // here.
  const auto names = test::thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "native-video-ru"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "native-video-no"), 1);

  // A stop for another epoch changes nothing; the runtime's own stop ends the helper, and the loop says so.
  stop_runtime_if_current(*rig.state, 2);
  // The epoch guards the stop: a late stop meant for one runtime must not end another, so epoch 2
  // leaves the runtime with epoch 1 running.
  EXPECT_TRUE(runtime_command_sender(*rig.state).has_value());
  stop_runtime_if_current(*rig.state, 1);
  EXPECT_FALSE(runtime_command_sender(*rig.state).has_value());
  // Checked without a wait, so the stop must not return before the helper process is gone. The
  // exited event is waited for because it comes from the loop's thread.
  EXPECT_TRUE(test::child_processes().empty());
  ASSERT_TRUE(rig.shell.wait_for_events("native-video-runtime-exited", 1));
  // "true" stands for an end that was asked for. A killed helper that is not restarted gives
  // "false".
  EXPECT_EQ(rig.shell.events_named("native-video-runtime-exited")[0].text, "true");
  // The loop may still be finishing after its last event, and it has to be gone before the rig and
  // the variable are destroyed.
  EXPECT_TRUE(wait_for_event_loops(0, std::chrono::seconds(10)));
  // The handed-out senders now lead nowhere.
  EXPECT_FALSE(send_command((*first)->sender, hp::command::SetPaused{true}));
}

// Covers a helper that starts but fails the handshake as well as one that cannot be started at
// all. Either way the caller gets the error, and no epoch, sender, child process or loop is left
// behind.
TEST(NativeVideoRuntimeProcess, FailedStartsLeaveNoRuntimeAndKeepTheEpoch) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::optional<json> scenario;  // the fake helper, else `path`
    std::string path;
    std::string error;
  };
  // Error texts are compared whole. In the protocol case the helper answers with version 2000
  // while this side speaks 1000, and both numbers appear in the message.
  const std::vector<Case> cases = {
      {"exits before the handshake", json{{"handshake", "exit"}}, "", "native video helper exited before handshake"},
      {"speaks another protocol", json{{"ready_version", 2000}}, "",
       "incompatible native-video protocol: local 1000, peer 2000"},
      {"configured path missing", std::nullopt, (dir / "absent").string(),
       "configured native video helper is missing: " + (dir / "absent").string()},
      {"configured file not executable", std::nullopt, (dir / "not-executable").string(),
       "failed to spawn native video helper: Permission denied"},
  };
  // One rig serves all the cases, so anything a failed start left in the state would still be
  // there for the next one.
  test::RuntimeRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the variable, so at the end of a round the variable is put back first and
    // the fake helper goes after it.
    std::optional<test::FakeHelperProgram> helper;
    if (c.scenario) helper.emplace(*c.scenario);
    test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper ? helper->starter().string() : c.path);
    auto started = start_runtime(*rig.state, rig.app);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // A failed start uses up no epoch: the counter is still 0 after the fourth case, and the good
    // start further down gets 1.
    EXPECT_EQ(rig.state->runtime_epoch_counter.load(), 0u);
    EXPECT_FALSE(runtime_command_sender(*rig.state).has_value());
    // This matters most for the helper with the wrong version, which is alive when it is refused
    // and has to be ended by the failing start.
    EXPECT_TRUE(test::child_processes().empty());
    EXPECT_EQ(running_event_loops(), 0u);
  }
  test::FakeHelperProgram helper(json::object());
  // Here the variable is declared after the rig and is therefore destroyed before it, which is why
  // the runtime is stopped by hand at the end.
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper.starter().string());
  auto started = start_runtime(*rig.state, rig.app);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->epoch, 1u);
  // Stopped while the variable is still set: no runtime thread outlives it.
  stop_runtime_if_current(*rig.state, 1);
  EXPECT_TRUE(wait_for_event_loops(0, std::chrono::seconds(10)));
}

// Follows one generation through two deaths. The first gives a new helper with a new epoch, the
// second the page's player, and the generation number stays 5 throughout.
TEST(NativeVideoRuntimeProcess, AKilledHelperIsRestartedOnceForItsGeneration) {
  constexpr std::uint64_t G = 5;
  // The helper reports a position once it has the media.
  const json scenario = {{"steps", json::array({json{{"wait_commands", 2}}, json{{"event", playback_event(G, 2.5)}}})}};
  // The two commands the script waits for are the greeting and the open, so the position report
  // comes after the helper has been given the media.
  test::FakeHelperProgram helper(scenario);
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper.starter().string());
  test::RuntimeRig rig;
  test::LogCapture log;
  // These steps put in place by hand the generation, the media selection and the presentation. All
  // of them must name generation 5, because recovery refuses a generation that does not match.
  set_generation_for_testing(*rig.state, G);
  rig.state->media.with([](std::optional<MediaSelection>& media) { media = MediaSelection{"/clips/a.mp4", G, 42}; });
  rig.state->state.with([](PresentationState& s) {
    s.presentation = presentation::PreparingNative{G};
    s.presentation_item = 42;
  });

  auto started = start_runtime(*rig.state, rig.app);
  ASSERT_TRUE(started) << started.error();
  // Ties epoch 1 to generation 5, so that the end of this helper can be traced to the generation
  // it was playing. The restart makes the same link for epoch 2, which is checked below.
  set_runtime_owner(*rig.state, started->epoch, G);
  ASSERT_TRUE(send_command(started->sender, hp::command::OpenMedia{G, 42, "/clips/a.mp4", 0.0, true}));
  // The snapshot shows that the report of 2.5 has reached the state. Killing the helper earlier
  // could make it restart from 0.0.
  ASSERT_TRUE(rig.shell.wait_for_events("native-video-snapshot", 1));
  const int first_pid = helper.wait_pid();
  // kill() treats 0 and negative numbers as process groups, so a failed wait must stop the test
  // before the signal is sent.
  ASSERT_GT(first_pid, 0);

  // The second helper reports nothing, so the last position stays 2.5.
  helper.set_scenario(json::object());
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(rig.shell.wait_for_events("native-video-runtime-recovered", 1));
  EXPECT_EQ(rig.shell.events_named("native-video-runtime-recovered")[0].text, R"({"generation":5,"reason":"helper_exit"})");
  // The recorded commands run on across both helpers: greeting and open from the first, then
  // greeting and open from the second, four in all.
  const auto lines = helper.wait_commands(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["type"], "hello");
  // The whole command is compared. Item, path and generation come back as they were, while the
  // position is now 2.5 and not the 0.0 of the first open.
  EXPECT_EQ(lines[3], (json{{"type", "open_media"}, {"generation", G}, {"item_id", 42}, {"path", "/clips/a.mp4"},
                            {"resume_position", 2.5}, {"autoplay", true}}));
  EXPECT_TRUE(log.contains("[NativeVideo] restarting generation 5 at position=2.500 autoplay=true"));
  // The restart is a new runtime and raises the epoch from 1 to 2, while the generation that owns
  // it is still 5.
  EXPECT_EQ(rig.state->runtime_epoch_counter.load(), 2u);
  EXPECT_EQ(runtime_owner_generation(*rig.state, 2), G);
  // A recovered death is not reported as an exit, so the page sees one event or the other for it.
  EXPECT_TRUE(rig.shell.events_named("native-video-runtime-exited").empty());

  // The second death of the same generation hands the video to the page's player.
  const int second_pid = helper.wait_pid(first_pid);
  ASSERT_GT(second_pid, 0);
  ASSERT_EQ(::kill(second_pid, SIGKILL), 0);
  ASSERT_TRUE(rig.shell.wait_for_events("native-video-runtime-exited", 1));
  const auto events = rig.shell.events();
  ASSERT_GE(events.size(), 2u);
  // The snapshot is the last event but one, directly before the exit. Without the size check
  // above, a list of one would make 1 - 2 wrap to a huge index.
  const auto& last_snapshot = events[events.size() - 2];
  EXPECT_EQ(last_snapshot.name, "native-video-snapshot");
  EXPECT_EQ(last_snapshot.payload["presentation"], "web_fallback");
  EXPECT_EQ(last_snapshot.payload["generation"], G);
  EXPECT_EQ(last_snapshot.payload["position"], 2.5);
  EXPECT_EQ(events.back().name, "native-video-runtime-exited");
  EXPECT_EQ(events.back().text, "false");
  // The second death goes through the same recovery call, which refuses it. The reason in the log
  // is the error text that recover_generation returns.
  EXPECT_TRUE(log.contains("[NativeVideo] one-shot helper recovery failed for generation 5: native helper restart was "
                           "already attempted"));
  EXPECT_TRUE(wait_for_event_loops(0, std::chrono::seconds(10)));
  EXPECT_TRUE(test::child_processes().empty());
  EXPECT_FALSE(runtime_command_sender(*rig.state).has_value());
}

// Calls recover_generation directly, without a running helper, to separate a refusal, which costs
// nothing, from an attempt that fails, which counts.
TEST(NativeVideoRuntimeProcess, RecoveryRefusesOldGenerationsAndSecondAttempts) {
  test::RuntimeRig rig;
  test::LogCapture log;
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", "");
  set_generation_for_testing(*rig.state, 8);
  // Generation 8 is current, but no media is selected yet, so there is nothing to reopen and the
  // call is refused.
  EXPECT_EQ(recover_generation(*rig.state, rig.app, 8).error(), "native recovery generation is no longer active");
  rig.state->media.with([](std::optional<MediaSelection>& media) { media = MediaSelection{"/clips/b.mp4", 8, -3}; });
  EXPECT_EQ(recover_generation(*rig.state, rig.app, 7).error(), "native recovery generation is no longer active");
  // Neither refusal has set the mark, so generation 8 still has its one attempt.
  EXPECT_FALSE(rig.state->recovery_generation.with([](auto& mark) { return mark.has_value(); }));

  // The log prints three decimals, so 12.3456 appears as 12.346. The paused flag turns into
  // autoplay=false, which keeps a paused video paused after a restart.
  rig.state->state.with([](PresentationState& s) { s.last_position = 12.3456; });
  rig.state->helper_paused.store(true);
  // A restart that fails to start still uses up the generation's one attempt.
  EXPECT_EQ(recover_generation(*rig.state, rig.app, 8).error(), "configured native video helper is missing: ");
  // The line is there although the start failed, so it is written before the helper is launched
  // and does not prove that a restart worked.
  EXPECT_TRUE(log.contains("[NativeVideo] restarting generation 8 at position=12.346 autoplay=false"));
  // The same call now gets another error: the mark stops it before it tries to start a helper.
  EXPECT_EQ(recover_generation(*rig.state, rig.app, 8).error(), "native helper restart was already attempted");
  // The mark stores the generation number and not just a flag, so it says which generation has
  // used its attempt.
  EXPECT_EQ(rig.state->recovery_generation.with([](auto& mark) { return mark; }), std::optional<std::uint64_t>(8));
}

TEST(NativeVideoRuntimeProcess, OwnersMatchOnlyTheirEpoch) {
  test::RuntimeRig rig;
  set_generation_for_testing(*rig.state, 3);
  set_runtime_owner(*rig.state, 1, 3);
  EXPECT_EQ(runtime_owner_generation(*rig.state, 1), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(runtime_owner_generation(*rig.state, 2).has_value());
  // A release with the wrong epoch takes nothing, and the next line shows that the owner of epoch
  // 1 is still in place.
  EXPECT_FALSE(release_runtime_owner(*rig.state, 2).has_value());
  EXPECT_EQ(runtime_owner_generation(*rig.state, 1), std::optional<std::uint64_t>(3));
  auto snapshot = release_runtime_owner(*rig.state, 1);
  ASSERT_TRUE(snapshot.has_value());
  // Generation 3 is the current one, so giving up its owner moves the presentation to the page's
  // player and returns that new state.
  EXPECT_EQ(snapshot->presentation, PresentationKind::WebFallback);
  EXPECT_FALSE(runtime_owner_generation(*rig.state, 1).has_value());
  // An owner whose generation is no longer current is taken without a snapshot.
  set_runtime_owner(*rig.state, 1, 2);
  // An empty result has two meanings: no owner for this epoch, or an owner of an old generation,
  // here 2 while 3 is current. In the second case the owner is removed all the same.
  EXPECT_FALSE(release_runtime_owner(*rig.state, 1).has_value());
  EXPECT_FALSE(runtime_owner_generation(*rig.state, 1).has_value());
}

}  // namespace
}  // namespace quillmarsh::native_video::commands
