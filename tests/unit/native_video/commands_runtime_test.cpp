// The native video commands through the dispatcher with a helper behind them: the eligible open's start
// failures (each leaving the page's player for its generation), its open_media, and the commands that follow.
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "native_video/commands/runtime.h"
#include "native_video/commands/snapshot.h"
#include "native_video/commands/state.h"
#include "support/eventually.h"
#include "support/native_runtime_rig.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillmarsh;
namespace nv = native_video::commands;
using nlohmann::json;

namespace {

// Dispatches commands on the rig's shell with a native player mode set, so that an open goes as
// far as starting a helper. The clip is an existing regular file, which gets an open past the path
// checks.
struct NativeVideoCommandsRuntime : ::testing::Test {
  void SetUp() override {
    nv::set_desktop_player_mode(*rig.state, nv::DesktopPlayerMode::Native);
    test::write_file(clip, "the stand-in helper does not decode it");
  }
  // The executor stops here, before the members are destroyed, while the rig that its commands use
  // still exists.
  void TearDown() override { runtime.stop(); }

  // Waits for one command and folds its outcome into a single string. The limit of 20 seconds
  // leaves room for starting a helper process.
  std::string answer(const std::string& command, json args) {
    auto responder = rig.shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
    if (!responder->wait(std::chrono::seconds(20))) return "no answer";
    if (!responder->resolved()) return "error: " + responder->error();
    return responder->json_text().value_or("not a text answer");
  }
  std::string open(double resume = 5.0) {
    return answer("native_video_open", {{"itemId", 42}, {"path", clip.string()}, {"resumePosition", resume}});
  }
  // Takes the snapshot under the state's lock and returns a copy that can be compared after the
  // lock is free.
  nv::PresentationSnapshot snapshot() {
    return rig.state->state.with([](nv::PresentationState& s) { return nv::presentation_snapshot(s); });
  }

  // Declared first: it outlives the rig's shell, which its commands use.
  lib::AsyncRuntime runtime{2};
  test::TempDir dir;
  // Built from dir, so it has to stay declared after it.
  std::filesystem::path clip = dir / "clip.mp4";
  test::RuntimeRig rig;
};

TEST_F(NativeVideoCommandsRuntime, AHelperThatDoesNotStartLeavesThePagesPlayer) {
  // One helper announces protocol 2000 where 1000 is expected, and the other exits during the
  // handshake, so both fail after their process has started.
  test::FakeHelperProgram wrong_version(json{{"ready_version", 2000}});
  test::FakeHelperProgram gone(json{{"handshake", "exit"}});
  struct Case {
    std::string helper;
    std::string error;
  };
  // An empty setting still counts as a configured helper, whose path is then printed as nothing.
  // The directory exists but is not a program file, and it is reported as missing too.
  const std::vector<Case> cases{
      {"", "configured native video helper is missing: "},
      {dir.path().string(), "configured native video helper is missing: " + dir.path().string()},
      {wrong_version.starter().string(), "incompatible native-video protocol: local 1000, peer 2000"},
      {gone.starter().string(), "native video helper exited before handshake"},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", c.helper);
    EXPECT_EQ(open(), "error: " + c.error);
    // A failed open still uses up a generation, so the four cases end at generations 1 to 4.
    ++generation;
    const auto now = snapshot();
    EXPECT_EQ(now.presentation, nv::PresentationKind::WebFallback);
    EXPECT_EQ(now.generation, generation);
    EXPECT_EQ(now.position, 5.0);
    // Nothing of the failed start may remain: no sender, no media selection and no owner, or later
    // commands would address a helper that is gone.
    EXPECT_FALSE(nv::runtime_command_sender(*rig.state));
    EXPECT_FALSE(nv::media_selection_for_generation(*rig.state, generation));
    EXPECT_FALSE(rig.state->runtime_owner.with([](auto& owner) { return owner.has_value(); }));
  }
  // The two helpers that did start have to be collected as well. That can finish after the answer,
  // so the check is repeated.
  EXPECT_TRUE(test::eventually([] { return test::child_processes().empty(); }));
}

TEST_F(NativeVideoCommandsRuntime, WithNoHelperAnywhereTheOpenSaysSo) {
  // Here the variable has no value at all, which is different from the empty value that counts as
  // configured.
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", std::nullopt);
  const auto lookup = nv::helper_lookup_for(rig.app);
  // A development build also looks in its build tree, where the helper is.
  if (lookup.build_tree_helper) GTEST_SKIP() << "the build tree's helper is a candidate here";
  // With no resource directory either, no place is left in which a helper could be found.
  ASSERT_FALSE(lookup.resource_dir);
  EXPECT_EQ(open(), "error: native video helper executable was not found");
  EXPECT_EQ(snapshot().presentation, nv::PresentationKind::WebFallback);
  EXPECT_EQ(snapshot().generation, 1u);
}

TEST_F(NativeVideoCommandsRuntime, TheEligibleOpenSendsOpenMediaAndTheNextCommandsFollowIt) {
  // A file name that is not UTF-8 reaches the helper with a replacement character.
  const auto odd = dir / "odd\xff.mp4";
  test::write_file(odd, "x");
  test::FakeHelperProgram helper(json::object());
  test::ScopedEnv env("QUILLMARSH_NATIVE_VIDEO_HELPER", helper.starter().string());
  // Starting from 6 makes the open take generation 7. The recovery generation of 3 is there to
  // show that the open clears it.
  nv::set_generation_for_testing(*rig.state, 6);
  rig.state->recovery_generation.with([](auto& recovery) { recovery = 3; });

  const auto opened = answer("native_video_open", {{"itemId", -5}, {"path", odd.string()}, {"resumePosition", 2.5}});
  // The expected answer is built as a snapshot and written by the same function, so this compares
  // the values and leaves the JSON format to other tests.
  nv::PresentationSnapshot expected;
  expected.presentation = nv::PresentationKind::PreparingNative;
  expected.generation = 7;
  expected.position = 2.5;
  expected.item_id = -5;
  expected.playback = nv::reset_playback(-5, 7, 2.5);
  EXPECT_EQ(opened, nv::write_snapshot_json(expected));

  // The helper gets the canonical directory, and the byte 0xFF arrives as EF BF BD, the UTF-8 form
  // of the replacement character.
  const auto sent_path = (std::filesystem::canonical(dir.path()) / "odd\xEF\xBF\xBD.mp4").string();
  auto lines = helper.wait_commands(2);
  ASSERT_EQ(lines.size(), 2u);
  // The greeting comes first on the line to the helper, and open_media may only follow it.
  EXPECT_EQ(lines[0]["type"], "hello");
  EXPECT_EQ(lines[1], (json{{"type", "open_media"}, {"generation", 7}, {"item_id", -5}, {"path", sent_path},
                            {"resume_position", 2.5}, {"autoplay", true}}));
  // The selection stores the path as it was sent, with the replacement character, and not the
  // original bytes.
  EXPECT_EQ(nv::media_selection_for_generation(*rig.state, 7), (nv::MediaForGeneration{sent_path, 7, -5, 2.5}));
  // The counter goes from 0 to 1 with the first runtime. The owner ties that epoch to generation
  // 7.
  const auto epoch = rig.state->runtime_epoch_counter.load();
  EXPECT_EQ(epoch, 1u);
  EXPECT_EQ(rig.state->runtime_owner.with([](auto& owner) { return owner; }), (nv::RuntimeOwner{epoch, 7}));
  EXPECT_FALSE(rig.state->recovery_generation.with([](auto& recovery) { return recovery.has_value(); }));
  EXPECT_TRUE(rig.state->pending_first_frame.with([](auto& pending) { return pending && pending->generation == 7; }));
  // The presentation is attached, then hidden until the first frame.
  EXPECT_TRUE(rig.standin->wait_for_call("visible false"));
  EXPECT_EQ(rig.standin->calls(), (std::vector<std::string>{"attach", "visible false"}));

  // Setters go to the running helper.
  EXPECT_EQ(answer("native_video_set_volume", {{"volume", 1.5}}), "null");
  EXPECT_EQ(answer("native_video_set_muted", {{"muted", true}}), "null");
  // The page's first frame moves the presentation on, once.
  EXPECT_NE(answer("native_video_first_frame", {{"generation", 7}}).find(R"("presentation":"native_video")"),
            std::string::npos);
  // The presentation is already native_video, so a second report for the same generation changes
  // nothing and answers null.
  EXPECT_EQ(answer("native_video_first_frame", {{"generation", 7}}), "null");
  // An image closes the video's media, and the runtime keeps running for the next one.
  EXPECT_NE(answer("native_video_show_image", {{"itemId", 9}}).find(R"("generation":8,"presentation":"react_image")"),
            std::string::npos);
  // The count runs from the start of the session: hello and open_media, then the two setters and
  // the close. The volume of 1.5 arrives as 1.0.
  lines = helper.wait_commands(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], (json{{"type", "set_volume"}, {"volume", 1.0}}));
  EXPECT_EQ(lines[3], (json{{"type", "set_muted"}, {"muted", true}}));
  // The close names generation 7, the one being left, although the image has already taken 8.
  EXPECT_EQ(lines[4], (json{{"type", "close_media"}, {"generation", 7}}));
  EXPECT_FALSE(nv::media_selection_for_generation(*rig.state, 7));
  EXPECT_FALSE(rig.state->runtime_owner.with([](auto& owner) { return owner.has_value(); }));
  // Owner and selection go with the media, but the sender stays, which is what lets the next open
  // skip the start.
  EXPECT_TRUE(nv::runtime_command_sender(*rig.state));

  // A second video reuses the runtime.
  EXPECT_NE(open(0).find(R"("generation":9,"presentation":"preparing_native")"), std::string::npos);
  // Only one line is added, so there was no second greeting. The epoch of 1 and the single child
  // process confirm that the helper was reused.
  lines = helper.wait_commands(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5]["type"], "open_media");
  EXPECT_EQ(lines[5]["generation"], 9);
  EXPECT_EQ(rig.state->runtime_epoch_counter.load(), 1u);
  EXPECT_EQ(test::child_processes().size(), 1u);
}

}  // namespace
