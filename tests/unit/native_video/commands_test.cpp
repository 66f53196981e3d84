#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "native_video/commands/commands.h"
#include "native_video/commands/presentation.h"
#include "native_video/commands/snapshot.h"
#include "native_video/commands/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/presentation_standin.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

using namespace quillmarsh;
namespace nv = native_video::commands;

namespace {

// The ceiling of the generation counter, at which it stays.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The playback object of a snapshot right after a selection.
std::string reset_playback_json(const std::string& item, std::uint64_t generation, const std::string& position,
                                const std::string& display_mode = "fit") {
  // The item and the position are inserted as ready JSON text, so a caller can ask for null or for
  // 0.0 exactly. The tests compare whole strings, which makes the key order and the ".0" of whole
  // numbers part of the expectation.
  return R"({"item_id":)" + item + R"(,"generation":)" + std::to_string(generation) + R"(,"position":)" + position +
         R"(,"duration":0.0,"paused":false,"volume":1.0,"muted":false,"speed":1.0,"selected_audio_track":null,)"
         R"("selected_subtitle_track":null,"subtitle_delay":0.0,"svp_enabled":false,"svp_preset":null,)"
         R"("svp_target_fps":60,"display_mode":")" +
         display_mode + R"("})";
}

// The kind is put in quotes here, while position, item and playback have to be valid JSON already.
// The item is passed separately from the one inside playback because the two can differ: a fresh
// state has 0 outside and null inside.
std::string snapshot_json(std::uint64_t generation, const std::string& kind, const std::string& position,
                          const std::string& item, const std::string& playback) {
  return R"({"generation":)" + std::to_string(generation) + R"(,"presentation":")" + kind + R"(","position":)" +
         position + R"(,"item_id":)" + item + R"(,"playback":)" + playback + "}";
}

// Reads under the state's lock and hands out a copy, so the checks that follow do not hold the
// lock.
nv::PresentationSnapshot current_snapshot(nv::NativeVideoState& state) {
  return state.state.with([](nv::PresentationState& s) { return nv::presentation_snapshot(s); });
}

// The dispatcher with a registered state on the fake shell.
struct NativeVideoCommands : ::testing::Test {
  // The state is registered as it is at this moment. A derived fixture that wants another one has
  // to replace it before calling this.
  void SetUp() override {
    shell.state().manage(state);
    main = shell.add_window("main");
  }
  // The executor stops while the main loop is still running, because some commands wait for the
  // main thread.
  void TearDown() override {
    runtime.stop();
    shell.close_main_loop();
  }

  // Returns the responder without waiting for the answer, so a caller has to wait on it before
  // reading the result. The dispatcher is given the executor for commands that must not run on the
  // calling thread.
  std::shared_ptr<test::RecordingResponder> call(const std::string& command,
                                                 nlohmann::json args = nlohmann::json::object()) {
    return shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args));
  }
  // The answer: its JSON text when resolved, else "error: " and the text.
  std::string answer(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // The four outcomes become distinct strings, so a timeout or an answer of the wrong type shows
    // up as a readable mismatch.
    auto responder = call(command, std::move(args));
    if (!responder->wait()) return "no answer";
    if (!responder->resolved()) return "error: " + responder->error();
    auto text = responder->json_text();
    return text ? *text : "not a text answer: " + responder->value().dump();
  }

  // Opens the native path: the tests' record, and a mode other than react.
  void open_native_path() {
    // The mode alone does not make an open eligible; the state also has to have been created with
    // the renderer available.
    nv::set_desktop_player_mode(*state, nv::DesktopPlayerMode::Native);
  }

  // Declared first: it outlives the shell that its commands use.
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
  // The default state has no renderer, safe mode on and generation 0. It is shared because the
  // shell keeps it too.
  std::shared_ptr<nv::NativeVideoState> state = std::make_shared<nv::NativeVideoState>();
  std::shared_ptr<test::FakeWindow> main;
};

TEST_F(NativeVideoCommands, DecodingErrorsAndBodyAnswers) {
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string answer;
  };
  // Builds the fixed frame around a decoding error, so that a row only spells out the key, the
  // command and the reason.
  const auto invalid = [](const std::string& key, const std::string& command, const std::string& reason) {
    return "error: invalid args `" + key + "` for command `" + command + "`: " + reason;
  };
  const std::string open = "native_video_open";
  const std::string viewport = "native_video_set_viewport";
  // A valid request with a width of 0, which decoding accepts; it fails only later, because
  // nothing is attached.
  const nlohmann::json rect = {{"x", 1}, {"y", 2}, {"width", 0}, {"height", 4}, {"visible", true}};
  // Changes one key of a copy, so the named field is the only thing wrong with the request.
  const auto rect_with = [&](const std::string& key, nlohmann::json value) {
    auto changed = rect;
    changed[key] = std::move(value);
    return nlohmann::json{{"request", changed}};
  };
  // The integers sit just outside their types: 9223372036854775808 is one above the i64 maximum,
  // 2147483648 one above that of i32, and 4294967296 one above that of u32. An integer is accepted
  // where f64 is expected, but 1.0 is not accepted as a generation. A viewport may also come as an
  // array of exactly five elements. The engine is checked before the rate, so "SVP" with 241
  // reports the engine, and 24 and 240 themselves pass and fail only for want of a runtime.
  const std::vector<Case> cases{
      // Decoding.
      {open, {{"itemId", 1}, {"resumePosition", 0}},
       invalid("path", open, "command native_video_open missing required key path")},
      {open, {{"itemId", 1.5}, {"path", "/x"}, {"resumePosition", 0}},
       invalid("itemId", open, "invalid type: floating point `1.5`, expected i64")},
      {open, {{"itemId", 9223372036854775808ull}, {"path", "/x"}, {"resumePosition", 0}},
       invalid("itemId", open, "invalid value: integer `9223372036854775808`, expected i64")},
      {open, {{"itemId", "1"}, {"path", "/x"}, {"resumePosition", 0}},
       invalid("itemId", open, "invalid type: string \"1\", expected i64")},
      {open, {{"itemId", 1}, {"path", "/x"}, {"resumePosition", "0"}},
       invalid("resumePosition", open, "invalid type: string \"0\", expected f64")},
      {open, {{"itemId", 1}, {"path", "/x"}},
       invalid("resumePosition", open, "command native_video_open missing required key resumePosition")},
      {"native_video_show_image", {{"itemId", nullptr}},
       invalid("itemId", "native_video_show_image", "invalid type: null, expected i64")},
      {viewport, {{"request", {{"x", 1}, {"y", 2}, {"width", 3}}}},
       invalid("request", viewport, "missing field `height`")},
      {viewport, rect_with("x", 2147483648ll), invalid("request", viewport, "invalid value: integer `2147483648`, expected i32")},
      {viewport, rect_with("y", -2147483649ll), invalid("request", viewport, "invalid value: integer `-2147483649`, expected i32")},
      {viewport, rect_with("x", 1.5), invalid("request", viewport, "invalid type: floating point `1.5`, expected i32")},
      {viewport, rect_with("visible", 1), invalid("request", viewport, "invalid type: integer `1`, expected a boolean")},
      {viewport, {{"request", {1, 2, 3, 4}}},
       invalid("request", viewport, "invalid length 4, expected struct NativeViewportRequest with 5 elements")},
      {viewport, {{"request", {1, 2, 3, 4, true, 6}}},
       invalid("request", viewport, "invalid length 6, expected fewer elements in array")},
      {viewport, {{"request", "x"}},
       invalid("request", viewport, "invalid type: string \"x\", expected struct NativeViewportRequest")},
      {viewport, nlohmann::json::object(), invalid("request", viewport, "command native_video_set_viewport missing required key request")},
      {"native_video_set_display_mode", {{"mode", "stretch"}},
       invalid("mode", "native_video_set_display_mode",
               "unknown variant `stretch`, expected one of `fit`, `fill`, `original`")},
      {"native_video_set_display_mode", {{"mode", 1}},
       invalid("mode", "native_video_set_display_mode", "invalid type: integer `1`, expected string or map")},
      {"native_video_set_desktop_player_mode", {{"mode", "Native"}},
       invalid("mode", "native_video_set_desktop_player_mode",
               "unknown variant `Native`, expected one of `react`, `native`, `native_svp`")},
      {"native_video_first_frame", {{"generation", -1}},
       invalid("generation", "native_video_first_frame", "invalid value: integer `-1`, expected u64")},
      {"native_video_renderer_failed", {{"generation", 1.0}},
       invalid("generation", "native_video_renderer_failed", "invalid type: floating point `1.0`, expected u64")},
      {"native_video_release_viewport", {{"generation", -1}},
       invalid("generation", "native_video_release_viewport", "invalid value: integer `-1`, expected u64")},
      {"native_video_set_interpolation", {{"engine", "svp"}, {"targetFps", 4294967296ll}},
       invalid("targetFps", "native_video_set_interpolation", "invalid value: integer `4294967296`, expected u32")},
      {"native_video_set_interpolation", {{"engine", "svp"}, {"preset", 3}, {"targetFps", 60}},
       invalid("preset", "native_video_set_interpolation", "invalid type: integer `3`, expected a string")},
      {"native_video_set_paused", {{"paused", "true"}},
       invalid("paused", "native_video_set_paused", "invalid type: string \"true\", expected a boolean")},
      {"native_video_set_muted", nlohmann::json::object(),
       invalid("muted", "native_video_set_muted", "command native_video_set_muted missing required key muted")},
      {"native_video_set_volume", {{"volume", true}},
       invalid("volume", "native_video_set_volume", "invalid type: boolean `true`, expected f64")},
      // Bodies.
      {"native_video_set_interpolation", {{"engine", "SVP"}, {"targetFps", 241}},
       "error: unsupported native interpolation engine: SVP"},
      {"native_video_set_interpolation", {{"engine", "svp"}, {"targetFps", 241}},
       "error: native interpolation target FPS must be between 24 and 240"},
      {"native_video_set_interpolation", {{"engine", "off"}, {"targetFps", 23}},
       "error: native interpolation target FPS must be between 24 and 240"},
      {"native_video_set_interpolation", {{"engine", "svp"}, {"targetFps", 24}},
       "error: native video runtime is not running"},
      {"native_video_set_interpolation", {{"engine", "off"}, {"preset", nullptr}, {"targetFps", 240}},
       "error: native video runtime is not running"},
      {"native_video_set_paused", {{"paused", true}}, "error: native video runtime is not running"},
      {"native_video_set_muted", {{"muted", false}}, "error: native video runtime is not running"},
      {"native_video_set_volume", {{"volume", 0.5}}, "error: native video runtime is not running"},
      {"native_video_set_speed", {{"speed", 4}}, "error: native video runtime is not running"},
      {"native_video_release_viewport", {{"generation", 5}}, "false"},
      {"native_video_release_viewport", {{"generation", 0}}, "error: native viewport is not attached"},
      {viewport, {{"request", rect}}, "error: native viewport is not attached"},
      {viewport, {{"request", {1, 2, 0, 4, false}}}, "error: native viewport is not attached"},
      {"native_video_set_display_mode", {{"mode", "original"}}, "null"},
      {"native_video_first_frame", {{"generation", 0}}, "null"},
      {"native_video_capabilities", nlohmann::json::object(),
       R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":true,"desktop_player_mode":"react"})"},
      {"native_video_set_desktop_player_mode", {{"mode", "native_svp"}},
       R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":true,"desktop_player_mode":"native_svp"})"},
  };
  // The rows share one state and run in order, so the row that changes the player mode has to stay
  // behind the one that expects "react". The state is still at generation 0, which is why
  // releasing generation 5 answers false while 0 gets as far as the presentation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(answer(c.command, c.args), c.answer);
  }
  // None of them made a selection.
  EXPECT_EQ(nv::current_generation(*state), 0u);
}

TEST_F(NativeVideoCommands, WithoutTheStateEveryCommandButTheViewportSaysSo) {
  // A second shell with a window but no managed state; the fixture's own shell has one and cannot
  // show this error.
  test::FakeShell bare;
  bare.add_window("main");
  // The arguments are all valid, so the missing state is the first thing that can go wrong. The
  // viewport command is left out because it answers differently.
  const std::vector<std::pair<std::string, nlohmann::json>> commands{
      {"native_video_capabilities", nlohmann::json::object()},
      {"native_video_open", {{"itemId", 1}, {"path", "/x"}, {"resumePosition", 0}}},
      {"native_video_show_image", {{"itemId", 1}}},
      {"native_video_first_frame", {{"generation", 1}}},
      {"native_video_renderer_failed", {{"generation", 1}}},
      {"native_video_release_viewport", {{"generation", 1}}},
      {"native_video_set_display_mode", {{"mode", "fit"}}},
      {"native_video_set_desktop_player_mode", {{"mode", "native"}}},
      {"native_video_set_interpolation", {{"engine", "off"}, {"targetFps", 60}}},
      {"native_video_set_paused", {{"paused", true}}},
      {"native_video_set_muted", {{"muted", true}}},
      {"native_video_set_volume", {{"volume", 1}}},
      {"native_video_set_speed", {{"speed", 1}}},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    // Invoked on the bare shell directly, because call() would go through the fixture's shell.
    auto responder = bare.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, args);
    ASSERT_TRUE(responder->wait());
    EXPECT_EQ(responder->error(), "state not managed for field `state` on command `" + command +
                                      "`. You must call `.manage()` before using this command");
  }
  // The player mode is read before the state.
  auto bad_mode = bare.invoke(
      [this](shell::Shell& s, shell::Invocation invocation) {
        return commands::dispatch_command(s, std::move(invocation), runtime.executor());
      },
      "native_video_set_desktop_player_mode", {{"mode", "x"}});
  ASSERT_TRUE(bad_mode->wait());
  EXPECT_NE(bad_mode->error().find("unknown variant `x`"), std::string::npos);
  // TearDown only ends the main loop of the fixture's shell, so this one is ended here.
  bare.close_main_loop();
}

TEST_F(NativeVideoCommands, TheProductPathFallsBackToThePageWithGenerationsInOrder) {
  // Created before the first command, so that the line logged by the capabilities call is
  // captured.
  test::LogCapture log;
  const auto capabilities =
      R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":true,"desktop_player_mode":"react"})";
  EXPECT_EQ(answer("native_video_capabilities"), capabilities);
  EXPECT_EQ(log.matching("[NativeVideo] capabilities desktop=true available=false safe_mode=true").size(), 1u);
  // The mode is accepted although no renderer is available, so the opens below still end in the
  // page's player.
  EXPECT_EQ(answer("native_video_set_desktop_player_mode", {{"mode", "native"}}),
            R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":true,"desktop_player_mode":"native"})");

  // Even a missing file answers the page's player, at a sanitised position, and starts nothing.
  EXPECT_EQ(answer("native_video_open", {{"itemId", 42}, {"path", "/does/not/exist"}, {"resumePosition", -3}}),
            snapshot_json(1, "web_fallback", "0.0", "42", reset_playback_json("42", 1, "0.0")));
  // A fallback leaves no sender behind, which shows that no runtime was created.
  EXPECT_FALSE(nv::runtime_command_sender(*state));
  // A valid resume position appears both in the snapshot and in its playback object, while the -3
  // above became 0.0.
  EXPECT_EQ(answer("native_video_open", {{"itemId", 7}, {"path", "/does/not/exist"}, {"resumePosition", 12.5}}),
            snapshot_json(2, "web_fallback", "12.5", "7", reset_playback_json("7", 2, "12.5")));

  // Negative item ids are ordinary input here; direct files get theirs from that range.
  const auto image = nlohmann::json::parse(R"({"itemId":-1869040321})");
  EXPECT_EQ(answer("native_video_show_image", image),
            snapshot_json(3, "react_image", "0.0", "-1869040321", reset_playback_json("-1869040321", 3, "0.0")));
  // Showing the same image again is a new selection, so it takes generation 4 and does not reuse
  // 3.
  EXPECT_EQ(answer("native_video_show_image", image),
            snapshot_json(4, "react_image", "0.0", "-1869040321", reset_playback_json("-1869040321", 4, "0.0")));
  // Both reports answer null for different reasons: 3 is no longer current, and 4 is an image,
  // which has no first frame to wait for.
  EXPECT_EQ(answer("native_video_first_frame", {{"generation", 3}}), "null");
  EXPECT_EQ(answer("native_video_first_frame", {{"generation", 4}}), "null");
  // The outdated generation is ignored. The current one falls back on the next line even though it
  // shows an image.
  EXPECT_EQ(answer("native_video_renderer_failed", {{"generation", 3}}), "null");
  EXPECT_EQ(answer("native_video_renderer_failed", {{"generation", 4}}),
            snapshot_json(4, "web_fallback", "0.0", "-1869040321", reset_playback_json("-1869040321", 4, "0.0")));
  // Generation 1 is outdated and answers false without touching the presentation. Generation 4 is
  // current, so the request goes through and meets the empty slot.
  EXPECT_EQ(answer("native_video_release_viewport", {{"generation", 1}}), "false");
  EXPECT_EQ(answer("native_video_release_viewport", {{"generation", 4}}), "error: native viewport is not attached");

  // The mode is remembered in the playback record even with nothing attached. The failure reported
  // next makes it visible, because a repeated fallback of the current generation answers with a
  // snapshot again.
  EXPECT_EQ(answer("native_video_set_display_mode", {{"mode", "fill"}}), "null");
  EXPECT_EQ(answer("native_video_renderer_failed", {{"generation", 4}}),
            snapshot_json(4, "web_fallback", "0.0", "-1869040321",
                          reset_playback_json("-1869040321", 4, "0.0", "fill")));
  // A new selection starts from "fit" again.
  EXPECT_EQ(answer("native_video_show_image", {{"itemId", 9}}),
            snapshot_json(5, "react_image", "0.0", "9", reset_playback_json("9", 5, "0.0")));
  // Nothing went to the page as an event, and no job reached a presentation.
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(NativeVideoCommands, SettersReachTheRuntimeClampedAndLifecycleCommandsAreRefused) {
  // The channel takes the place of the helper session: what the commands would send to the helper
  // is read back from the receiver.
  auto [sender, receiver] = native_video::make_channel<native_video::helper_process::HelperSessionMessage>();
  // Only the sender is filled in, so the commands see a running runtime although no thread or
  // process stands behind it.
  state->runtime.with([&](std::optional<nv::NativeVideoRuntime>& runtime) {
    runtime.emplace();
    runtime->command_sender = sender;
  });
  // From here on the runtime's copy is the only sender left.
  sender.reset();
  // Volume is limited to 0 to 1 and speed to 0.5 to 2: 1.5 is sent as 1.0, -1 as 0.0, 4.0 as 2.0
  // and 0.1 as 0.5.
  EXPECT_EQ(answer("native_video_set_volume", {{"volume", 1.5}}), "null");
  EXPECT_EQ(answer("native_video_set_volume", {{"volume", -1}}), "null");
  EXPECT_EQ(answer("native_video_set_speed", {{"speed", 4.0}}), "null");
  EXPECT_EQ(answer("native_video_set_speed", {{"speed", 0.1}}), "null");
  EXPECT_EQ(answer("native_video_set_paused", {{"paused", true}}), "null");
  EXPECT_EQ(answer("native_video_set_muted", {{"muted", true}}), "null");
  EXPECT_EQ(answer("native_video_set_interpolation", {{"engine", "svp"}, {"preset", "fast"}, {"targetFps", 60}}),
            "null");
  // Called directly because JSON cannot carry NaN or infinity. Such values are refused and not
  // clamped, and nothing is sent for them.
  EXPECT_EQ(nv::native_video_set_volume(*state, std::nan("")).error(), "native video volume must be finite");
  EXPECT_EQ(nv::native_video_set_speed(*state, INFINITY).error(), "native video speed must be finite");
  namespace hc = native_video::helper_process::command;
  // Opening and closing media are tied to the generation, so this general way of sending refuses
  // both.
  EXPECT_EQ(nv::send_runtime_command(*state, hc::OpenMedia{}).error(),
            "media lifecycle commands must use the coordinator");
  EXPECT_EQ(nv::send_runtime_command(*state, hc::CloseMedia{}).error(),
            "media lifecycle commands must use the coordinator");

  // Each answer was awaited, so every message is already queued and the first error from try_recv
  // means that the queue is empty.
  std::vector<std::string> lines;
  while (true) {
    auto got = receiver.try_recv();
    if (!std::holds_alternative<native_video::helper_process::HelperSessionMessage>(got)) break;
    auto& message = std::get<native_video::helper_process::HelperSessionMessage>(got);
    // std::get throws if the message is something other than a command, which would fail the test.
    lines.push_back(native_video::helper_process::encode_helper_command(
        std::get<native_video::helper_process::session_message::Command>(message).command));
  }
  // Seven lines for the seven accepted setters; the refused calls left no trace. Each command is
  // one JSON object ended by a line break, with its type first.
  const std::vector<std::string> expected{
      "{\"type\":\"set_volume\",\"volume\":1.0}\n",
      "{\"type\":\"set_volume\",\"volume\":0.0}\n",
      "{\"type\":\"set_speed\",\"speed\":2.0}\n",
      "{\"type\":\"set_speed\",\"speed\":0.5}\n",
      "{\"type\":\"set_paused\",\"paused\":true}\n",
      "{\"type\":\"set_muted\",\"muted\":true}\n",
      "{\"type\":\"set_interpolation\",\"engine\":\"svp\",\"preset\":\"fast\",\"target_fps\":60}\n",
  };
  EXPECT_EQ(lines, expected);

  // A show-image closes the media of the generation before it.
  EXPECT_NE(answer("native_video_show_image", {{"itemId", 1}}).find("react_image"), std::string::npos);
  EXPECT_NE(answer("native_video_show_image", {{"itemId", 2}}).find("react_image"), std::string::npos);
  // Collected anew, since the loop above has already emptied the channel of the setters.
  std::vector<std::string> closes;
  while (true) {
    auto got = receiver.try_recv();
    if (!std::holds_alternative<native_video::helper_process::HelperSessionMessage>(got)) break;
    closes.push_back(native_video::helper_process::encode_helper_command(
        std::get<native_video::helper_process::session_message::Command>(
            std::get<native_video::helper_process::HelperSessionMessage>(got))
            .command));
  }
  // The first image moves the state from generation 0 to 1 and closes 0, and the second closes 1.
  // The close is sent although no media was ever opened.
  EXPECT_EQ(closes, (std::vector<std::string>{"{\"type\":\"close_media\",\"generation\":0}\n",
                                              "{\"type\":\"close_media\",\"generation\":1}\n"}));

  // A closed channel is a runtime that is not running.
  receiver.reset();
  EXPECT_EQ(answer("native_video_set_paused", {{"paused", false}}), "error: native video runtime is not running");
  // The sender is still stored after the receiver has gone, so having one does not prove that the
  // runtime is alive; only the send finds out.
  auto closed = nv::runtime_command_sender(*state);
  ASSERT_TRUE(closed);
  // This lower call does not refuse lifecycle commands, so OpenMedia gets as far as the closed
  // channel.
  EXPECT_EQ(nv::send_on_runtime(*closed, hc::OpenMedia{}).error(), "native video runtime is not running");
  // The runtime record goes without a session thread to stop.
  state->runtime.with([](std::optional<nv::NativeVideoRuntime>& runtime) { runtime.reset(); });
}

TEST_F(NativeVideoCommands, TheInterpolationRequestIsLogged) {
  test::LogCapture log;
  // The request is logged although the command fails for want of a runtime. The quote inside the
  // preset has to be escaped in the log line.
  EXPECT_EQ(answer("native_video_set_interpolation", {{"engine", "svp"}, {"preset", "a\"b"}, {"targetFps", 60}}),
            "error: native video runtime is not running");
  EXPECT_EQ(answer("native_video_set_interpolation", {{"engine", "off"}, {"targetFps", 48}}),
            "error: native video runtime is not running");
  EXPECT_TRUE(log.contains("[NativeVideo] interpolation request engine=svp preset=Some(\"a\\\"b\") target_fps=60"));
  EXPECT_TRUE(log.contains("[NativeVideo] interpolation request engine=off preset=None target_fps=48"));
}

// The tests' record (renderer available, safe mode off) with the native mode.
struct NativeVideoCommandsEligible : NativeVideoCommands {
  // The state is replaced before the base SetUp registers it. In the other order the shell would
  // keep the default state, and the opens would fall back early.
  void SetUp() override {
    state = std::make_shared<nv::NativeVideoState>(nv::registration_capabilities(true));
    NativeVideoCommands::SetUp();
    open_native_path();
  }

  // The item id is always 42, which is the value that expect_web_fallback looks for.
  std::string open(const std::string& path, double resume = 5.0) {
    return answer("native_video_open", {{"itemId", 42}, {"path", path}, {"resumePosition", resume}});
  }
  // The state after a failed open: the page's player for that generation.
  void expect_web_fallback(std::uint64_t generation, double position) {
    // An open that fails still counts as a selection: it keeps its generation, item and position,
    // but leaves no sender and no media behind.
    const auto snapshot = current_snapshot(*state);
    EXPECT_EQ(snapshot.presentation, nv::PresentationKind::WebFallback);
    EXPECT_EQ(snapshot.generation, generation);
    EXPECT_EQ(snapshot.position, position);
    EXPECT_EQ(snapshot.item_id, 42);
    EXPECT_FALSE(nv::runtime_command_sender(*state));
    EXPECT_FALSE(nv::media_selection_for_generation(*state, generation));
    // The first frame is awaited, from a latency of 0.
    EXPECT_TRUE(state->pending_first_frame.with([&](std::optional<nv::PendingFirstFrame>& pending) {
      return pending && pending->generation == generation;
    }));
    EXPECT_EQ(nv::first_frame_latency_ms(*state), 0.0);
  }

  test::TempDir files;
  // It only takes effect once a test installs it in the shell; until then the program's empty slot
  // answers.
  std::shared_ptr<test::PresentationStandIn> standin = std::make_shared<test::PresentationStandIn>();
};

TEST_F(NativeVideoCommandsEligible, EachFailureOfTheOpenLeavesThePagesPlayer) {
  const auto video = files / "clip.mp4";
  // The content does not matter, because these opens fail before anything would decode the file.
  std::ofstream(video) << "not really a video";

  // The program's own empty slot answers the attach.
  EXPECT_EQ(open(video.string()), "error: native viewport attach failed: native viewport is not attached");
  expect_web_fallback(1, 5.0);
  // The empty path is found before the attach, since there is still nothing to attach to and the
  // error does not say so. The position of -1 is stored as 0.0.
  EXPECT_EQ(open("", -1), "error: native video path is empty");
  expect_web_fallback(2, 0.0);

  test::PresentationStandIn::install(shell, standin);
  // The text given by the presentation has to appear in the command's error.
  standin->answer_attach(test::PresentationStandIn::Answer::Fail, "no GL context");
  EXPECT_EQ(open(video.string()), "error: native viewport attach failed: no GL context");
  expect_web_fallback(3, 5.0);

  // With the attach working, the next failures come from the checks of the path, which follow it.
  standin->answer_attach(test::PresentationStandIn::Answer::Succeed);
  EXPECT_EQ(open((files / "missing.mp4").string()),
            "error: native video path is unavailable: No such file or directory");
  expect_web_fallback(4, 5.0);
  EXPECT_EQ(open(files.path().string()), "error: native video path is not a regular file");
  expect_web_fallback(5, 5.0);
  // The three opens after the installation each attached once, also those whose path was then
  // refused.
  EXPECT_EQ(standin->calls(), (std::vector<std::string>{"attach", "attach", "attach"}));

  // Without a main loop the attach cannot be handed over at all. TearDown ends the loop once more,
  // so ending it twice has to be harmless.
  shell.close_main_loop();
  EXPECT_EQ(open(video.string()),
            "error: native viewport attach failed: failed to access native WebView: the main loop has ended");
  expect_web_fallback(6, 5.0);
}

TEST_F(NativeVideoCommandsEligible, TheOpenDoesNotRunOnTheMainThread) {
  test::PresentationStandIn::install(shell, standin);
  std::shared_ptr<test::RecordingResponder> responder;
  // Starts as true, so the check below fails unless the job really ran and found the command
  // unanswered.
  bool answered_inside = true;
  // Its attach needs the main thread: answered only once that thread is free.
  ASSERT_TRUE(shell.run_on_main([&] {
    responder = call("native_video_open", {{"itemId", 42}, {"path", "/does/not/exist"}, {"resumePosition", 5}});
    answered_inside = responder->answered();
  }));
  EXPECT_FALSE(answered_inside);
  // The main thread is free again now, so the attach can run and the open can finish.
  ASSERT_TRUE(responder->wait());
  EXPECT_EQ(responder->error(), "native video path is unavailable: No such file or directory");
  // The attach took place although the path does not exist, which confirms that it comes before
  // the path check.
  EXPECT_EQ(standin->calls(), std::vector<std::string>{"attach"});
}

TEST_F(NativeVideoCommandsEligible, WithoutTheMainWindowTheOpenFails) {
  test::FakeShell other;
  auto other_state = std::make_shared<nv::NativeVideoState>(nv::registration_capabilities(true));
  // NativeSvp makes an open eligible just as Native does.
  nv::set_desktop_player_mode(*other_state, nv::DesktopPlayerMode::NativeSvp);
  other.state().manage(other_state);
  // The shell has a window, but not one named "main", which is the one the attach needs.
  other.add_window("settings");
  auto responder = other.invoke(
      [this](shell::Shell& s, shell::Invocation invocation) {
        return commands::dispatch_command(s, std::move(invocation), runtime.executor());
      },
      "native_video_open", {{"itemId", 42}, {"path", "/x"}, {"resumePosition", 1}});
  ASSERT_TRUE(responder->wait());
  // The missing window is reported and not the path "/x", so the window is looked up first.
  EXPECT_EQ(responder->error(), "main WebView window is unavailable");
  EXPECT_EQ(current_snapshot(*other_state).presentation, nv::PresentationKind::WebFallback);
  other.close_main_loop();
}

TEST_F(NativeVideoCommandsEligible, AnAttachThatNeverAnswersTimesOutAfterTwoSeconds) {
  test::PresentationStandIn::install(shell, standin);
  standin->answer_attach(test::PresentationStandIn::Answer::Never);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open("/any"),
            "error: native viewport attach failed: native viewport attachment timed out: timed out waiting on channel");
  // The bound is 100 ms below the two seconds, which leaves room for the granularity of timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  expect_web_fallback(1, 5.0);
  standin->release_kept();
}

TEST_F(NativeVideoCommandsEligible, AJobDroppedUnrunIsAClosedChannel) {
  // An attach that drops its reply sender without an answer.
  struct Dropping : test::PresentationStandIn {
    // The sender is a parameter by value, so it is destroyed when the call returns and the channel
    // closes without an answer.
    void attach(const nv::AppHandle&, std::shared_ptr<shell::Window>, native_video::ReplySender) override {}
  };
  auto dropping = std::make_shared<Dropping>();
  test::PresentationStandIn::install(shell, dropping);
  // The error starts like that of a real timeout, and only its last part tells a dropped reply
  // from a late one.
  EXPECT_EQ(open("/any"),
            "error: native viewport attach failed: native viewport attachment timed out: channel is empty and "
            "sending half is closed");
  expect_web_fallback(1, 5.0);
}

TEST_F(NativeVideoCommandsEligible, TheViewportCommandsReachTheAttachedPresentationOnTheMainThread) {
  test::PresentationStandIn::install(shell, standin);
  EXPECT_EQ(answer("native_video_set_viewport", {{"request", {-5, 2, 0, 4, true}}}),
            "error: native viewport is not attached");
  standin->set_attached(true);
  // An unknown key in the request is ignored.
  EXPECT_EQ(answer("native_video_set_viewport", {{"request", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4},
                                                              {"visible", false}, {"extra", "ignored"}}}}),
            "null");
  // No selection has been made, so 0 is the current generation. Releasing the viewport hides the
  // presentation, as the entry "visible false" shows.
  EXPECT_EQ(answer("native_video_release_viewport", {{"generation", 0}}), "true");
  EXPECT_EQ(answer("native_video_set_display_mode", {{"mode", "original"}}), "null");
  EXPECT_EQ(standin->calls(), (std::vector<std::string>{"viewport -5,2,0,4,1", "viewport 1,2,3,4,0", "visible false",
                                                        "display_mode original"}));
  // The mode goes to the presentation and into the state, so later snapshots report it as well.
  EXPECT_EQ(current_snapshot(*state).playback.display_mode, "original");
}

TEST_F(NativeVideoCommands, TheEmptySlotRemembersTheDisplayModeAndDropsItsJobs) {
  EXPECT_EQ(answer("native_video_set_display_mode", {{"mode", "fill"}}), "null");
  // A shell in which no presentation was installed gets the program's empty slot. The cast proves
  // that, and it gives access to the slot itself.
  auto slot = std::dynamic_pointer_cast<nv::EmptyPresentationSlot>(nv::presentation_slot(nv::app_handle(shell)));
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->presentation_attached());
  const auto app = nv::app_handle(shell);
  // Success only says that the job was handed to the main thread; the empty slot then has nothing
  // to show it on.
  EXPECT_TRUE(nv::post_show_status_text(app, "status").ok());
  EXPECT_TRUE(nv::post_refresh_hud_playback(app, {}).ok());
  // Lets the posted jobs run before the slot is used directly.
  EXPECT_TRUE(shell.wait_main_idle());
  EXPECT_EQ(slot->set_presentation_visible(true).error(), "native viewport is not attached");
  // The program's slot is shared by every shell without one; put back what this test set.
  slot->apply_display_mode(nv::NativeDisplayMode::Fit);
}

TEST_F(NativeVideoCommands, CommandsThatWaitForTheMainThreadDoNotRunOnIt) {
  test::PresentationStandIn::install(shell, std::make_shared<test::PresentationStandIn>());
  // These three commands use the presentation, which belongs to the main thread. If one of them
  // waited for that thread while running on it, it would block itself.
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"native_video_set_display_mode", {{"mode", "fill"}}},
           {"native_video_set_viewport", {{"request", {0, 0, 1, 1, true}}}},
           {"native_video_release_viewport", {{"generation", 0}}}}) {
    SCOPED_TRACE(command);
    std::shared_ptr<test::RecordingResponder> responder;
    bool answered_inside = true;
    // Dispatched from the main thread, the command cannot be answered before
    // that thread is free again unless it ran right there.
    ASSERT_TRUE(shell.run_on_main([&] {
      responder = call(command, args);
      answered_inside = responder->answered();
    }));
    EXPECT_FALSE(answered_inside);
    // Only the arrival of an answer matters here, not its content.
    ASSERT_TRUE(responder->wait());
  }
}

TEST_F(NativeVideoCommands, SelectionsFromSeveralThreadsEachGetAGenerationOfTheirOwn) {
  // Four threads with 40 selections each make 160, the number that every check at the end relies
  // on.
  constexpr int THREADS = 4;
  constexpr int EACH = 40;
  std::vector<std::thread> threads;
  // Guards the set only; the failure counter is atomic and needs no lock.
  std::mutex mutex;
  std::set<std::uint64_t> generations;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        // Images and opens alternate, shifted by the thread number, so both kinds of selection
        // compete for the same counter.
        const bool image = (i + t) % 2 == 0;
        auto responder = image ? call("native_video_show_image", {{"itemId", t * 1000 + i}})
                               : call("native_video_open", {{"itemId", t * 1000 + i}, {"path", "/x"},
                                                            {"resumePosition", i}});
        if (!responder->wait() || !responder->resolved()) {
          ++failures;
          continue;
        }
        auto value = responder->value();
        // Held until the end of the loop body, so the three extra commands are issued under it.
        // Their answers are not awaited; they only add traffic alongside the selections.
        std::lock_guard lock(mutex);
        generations.insert(value["generation"].get<std::uint64_t>());
        (void)call("native_video_set_volume", {{"volume", 0.5}});
        (void)call("native_video_first_frame", {{"generation", value["generation"]}});
        (void)call("native_video_capabilities");
      }
    });
  }
  // After the joins no other thread touches the set, so it is read without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 160 different values with a smallest of 1 and a largest of 160 leave no gap, so each number
  // was given out exactly once.
  EXPECT_EQ(generations.size(), static_cast<std::size_t>(THREADS * EACH));
  EXPECT_EQ(*generations.begin(), 1u);
  EXPECT_EQ(*generations.rbegin(), static_cast<std::uint64_t>(THREADS * EACH));
  EXPECT_EQ(nv::current_generation(*state), static_cast<std::uint64_t>(THREADS * EACH));
}

TEST_F(NativeVideoCommands, ABrokenLockFailsLaterCallersWithItsText) {
  // An exception that leaves the callback marks the lock as broken and still reaches the caller.
  EXPECT_THROW(state->capabilities.with([](nv::NativeVideoCapabilities&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Later commands that need this lock answer with an error naming it; they do not work on a
  // record that may be half changed.
  EXPECT_EQ(answer("native_video_capabilities"), "error: native video capabilities poisoned");
  EXPECT_EQ(answer("native_video_set_desktop_player_mode", {{"mode", "native"}}),
            "error: native video capabilities poisoned");
  // The other locks are unaffected.
  EXPECT_NE(answer("native_video_show_image", {{"itemId", 1}}).find("react_image"), std::string::npos);

  try {
    // This lock is held through a guard and not a callback. Leaving the block by an exception has
    // to break it in the same way.
    auto held = state->transition.hold();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed while holding");
  }
  // Both kinds of selection take the transition lock, so both are refused from now on.
  EXPECT_EQ(answer("native_video_show_image", {{"itemId", 1}}), "error: native video transition poisoned");
  EXPECT_EQ(answer("native_video_open", {{"itemId", 1}, {"path", "/x"}, {"resumePosition", 0}}),
            "error: native video transition poisoned");

  // The type of the exception does not matter: a thrown int breaks the lock too.
  EXPECT_THROW(state->state.with([](nv::PresentationState&) { throw 1; }), int);
  EXPECT_EQ(answer("native_video_first_frame", {{"generation", 1}}), "error: native video state poisoned");
  // This function has no way to return an error, so it throws. try_with on the next line delivers
  // the same condition as a value.
  EXPECT_THROW(nv::current_generation(*state), nv::LockBroken);
  EXPECT_EQ(state->state.try_with([](nv::PresentationState& s) { return s.generation; }).error(),
            "native video state poisoned");
}

// --- the record itself ---------------------------------------------------------

TEST(NativeVideoState, TheRegistrationValues) {
  nv::NativeVideoState state;
  EXPECT_EQ(nv::current_generation(state), 0u);
  const auto snapshot = current_snapshot(state);
  // Before the first selection the snapshot has item 0, while its playback object has no item and
  // writes null.
  EXPECT_EQ(nv::write_snapshot_json(snapshot),
            snapshot_json(0, "react_image", "0.0", "0", reset_playback_json("null", 0, "0.0")));
  // The values are the desktop shell, the available renderer, safe mode and the player mode, in
  // that order.
  EXPECT_EQ(nv::capabilities(state), (nv::NativeVideoCapabilities{true, false, true, nv::DesktopPlayerMode::React}));
  EXPECT_FALSE(state.runtime_owner.with([](auto& owner) { return owner.has_value(); }));
  EXPECT_FALSE(state.media.with([](auto& media) { return media.has_value(); }));
  EXPECT_FALSE(state.recovery_generation.with([](auto& recovery) { return recovery.has_value(); }));
  // The counter starts at 0, so the first runtime gets epoch 1.
  EXPECT_EQ(state.runtime_epoch_counter.load(), 0u);
  EXPECT_FALSE(state.helper_paused.load());
  EXPECT_FALSE(state.force_copy);
  EXPECT_FALSE(state.diagnostics);
  // The one argument changes two values together: the renderer becomes available and safe mode
  // goes off.
  EXPECT_EQ(nv::capabilities_json(nv::registration_capabilities(true)),
            R"({"desktop_shell":true,"native_renderer_available":true,"safe_mode":false,"desktop_player_mode":"react"})");
}

TEST(NativeVideoState, TheLifecycle) {
  nv::NativeVideoState state(nv::registration_capabilities(true));
  test::FakeShell shell;
  const auto app = nv::app_handle(shell);
  // Reads the state anew on each call, so it shows the effect of the step just before it.
  auto kind = [&] { return current_snapshot(state).presentation; };

  // Not eligible while the mode is react.
  EXPECT_EQ(nv::native_video_open(app, state, 5, "/x", 3.0).value().presentation, nv::PresentationKind::WebFallback);
  nv::set_desktop_player_mode(state, nv::DesktopPlayerMode::Native);
  // The player mode is also copied into the presentation state, and the two copies have to agree.
  EXPECT_EQ(state.state.with([](nv::PresentationState& s) { return s.capabilities.desktop_player_mode; }),
            nv::DesktopPlayerMode::Native);

  // Eligible: PreparingNative, then the first frame makes it NativeVideo once.
  state.state.with([](nv::PresentationState& s) {
    s.generation = 1;
    s.presentation = nv::presentation::PreparingNative{2};
  });
  EXPECT_FALSE(nv::mark_first_frame_presented(state, 2));  // the variant's generation is not current
  state.state.with([](nv::PresentationState& s) {
    s.generation = 2;
    s.presentation_item = 5;
    s.last_position = 3.0;
  });
  // The record and the variant are both at 2 now, but the report is for 1, so it is ignored.
  EXPECT_FALSE(nv::mark_first_frame_presented(state, 1));
  // All three generations agree here: the report's, the record's and the variant's. Only then does
  // the presentation move on.
  auto presented = nv::mark_first_frame_presented(state, 2);
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->presentation, nv::PresentationKind::NativeVideo);
  EXPECT_EQ(presented->position, 3.0);
  EXPECT_EQ(presented->item_id, 5);
  // The step out of PreparingNative happens once; a repeated report finds NativeVideo and returns
  // nothing.
  EXPECT_FALSE(nv::mark_first_frame_presented(state, 2));

  // Any presentation of the current generation falls back, at last_position.
  EXPECT_FALSE(nv::fall_back_to_web(state, 1));
  auto fallen = nv::fall_back_to_web(state, 2);
  ASSERT_TRUE(fallen);
  EXPECT_EQ(fallen->presentation, nv::PresentationKind::WebFallback);
  EXPECT_EQ(fallen->position, 3.0);
  // A first frame that arrives after the fallback must not bring the native player back.
  EXPECT_FALSE(nv::mark_first_frame_presented(state, 2));
  EXPECT_EQ(kind(), nv::PresentationKind::WebFallback);

  // Show-image: ReactImage, and the first frame does nothing to it; a fallback still applies.
  const auto image = nv::native_video_show_image(app, state, -7);
  EXPECT_EQ(image.presentation, nv::PresentationKind::ReactImage);
  // The opening part set the generation to 2 by hand, so the image takes 3.
  EXPECT_EQ(image.generation, 3u);
  EXPECT_EQ(image.item_id, -7);
  EXPECT_FALSE(nv::mark_first_frame_presented(state, 3));
  EXPECT_EQ(kind(), nv::PresentationKind::ReactImage);
  auto image_fallback = nv::fall_back_to_web(state, 3);
  ASSERT_TRUE(image_fallback);
  // Showing the image reset the stored position, so the 3.0 of the video does not carry over.
  EXPECT_EQ(image_fallback->position, 0.0);
  EXPECT_EQ(image_fallback->item_id, -7);

  // A cast receiver snapshot takes the variant's position and the selection's item.
  state.state.with([](nv::PresentationState& s) { s.presentation = nv::presentation::CastReceiver{3, 8.5}; });
  // The stored position is still 0.0 from the image, so 8.5 can only come from the variant.
  EXPECT_EQ(current_snapshot(state).position, 8.5);
  EXPECT_EQ(current_snapshot(state).presentation, nv::PresentationKind::CastReceiver);
  shell.close_main_loop();
}

TEST(NativeVideoState, GenerationsSaturate) {
  nv::NativeVideoState state;
  test::FakeShell shell;
  const auto app = nv::app_handle(shell);
  EXPECT_EQ(nv::native_video_show_image(app, state, 1).generation, 1u);
  EXPECT_EQ(nv::native_video_open(app, state, 1, "/x", 0).value().generation, 2u);
  // One below the ceiling, so the next selection reaches it. The selections after that stay there
  // and do not wrap to 0, the value of a state without a selection.
  nv::set_generation_for_testing(state, U64_MAX - 1);
  EXPECT_EQ(nv::native_video_show_image(app, state, 1).generation, U64_MAX);
  EXPECT_EQ(nv::native_video_show_image(app, state, 1).generation, U64_MAX);
  // An open uses the same saturating step as an image.
  EXPECT_EQ(nv::native_video_open(app, state, 1, "/x", 0).value().generation, U64_MAX);
  EXPECT_EQ(nv::current_generation(state), U64_MAX);
  EXPECT_EQ(nv::next_generation(0), 1u);
  EXPECT_EQ(nv::next_generation(U64_MAX), U64_MAX);
  // The largest generation is written in full.
  EXPECT_EQ(nv::write_snapshot_json(current_snapshot(state)).substr(0, 35), R"({"generation":18446744073709551615,)");
  shell.close_main_loop();
}

TEST(NativeVideoState, FirstFrameLatencyIsTakenOncePerPendingGeneration) {
  nv::NativeVideoState state;
  // Placing the start 250 ms in the past gives a known lower bound without having to sleep.
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(250);
  state.pending_first_frame.with([&](auto& pending) { pending = nv::PendingFirstFrame{4, started}; });
  // Generation 3 is not the pending one, so nothing is measured and the entry for 4 stays.
  nv::record_first_frame_latency(state, 3);
  EXPECT_EQ(nv::first_frame_latency_ms(state), 0.0);
  EXPECT_TRUE(state.pending_first_frame.with([](auto& pending) { return pending.has_value(); }));
  nv::record_first_frame_latency(state, 4);
  const auto latency = nv::first_frame_latency_ms(state);
  EXPECT_GE(latency, 250.0);
  // The loose upper bound still catches a wrong unit: 250 ms expressed in microseconds would be
  // 250000.
  EXPECT_LT(latency, 60'000.0);
  EXPECT_FALSE(state.pending_first_frame.with([](auto& pending) { return pending.has_value(); }));
  // The entry was used up by the first call, so the measured value stays as it is.
  nv::record_first_frame_latency(state, 4);
  EXPECT_EQ(nv::first_frame_latency_ms(state), latency);
  // A start read later than now (the clock cannot go back, but the record may say so) is 0.
  state.pending_first_frame.with([](auto& pending) {
    pending = nv::PendingFirstFrame{5, std::chrono::steady_clock::now() + std::chrono::hours(1)};
  });
  nv::record_first_frame_latency(state, 5);
  // The negative difference becomes 0 and replaces the earlier value of at least 250.
  EXPECT_EQ(nv::first_frame_latency_ms(state), 0.0);
}

TEST(NativeVideoState, TheMediaSelectionBelongsToItsGenerationWhileItIsCurrent) {
  nv::NativeVideoState state;
  test::FakeShell shell;
  // The requested generation matches the current one, 0, but there is no selection to return.
  EXPECT_FALSE(nv::media_selection_for_generation(state, 0));
  state.state.with([](nv::PresentationState& s) {
    s.generation = 6;
    s.last_position = 12.25;
  });
  state.media.with([](auto& media) { media = nv::MediaSelection{"/videos/a.mkv", 6, -3}; });
  // The position comes from the presentation state; the selection itself holds only the path, the
  // generation and the item.
  EXPECT_EQ(nv::media_selection_for_generation(state, 6), (nv::MediaForGeneration{"/videos/a.mkv", 6, -3, 12.25}));
  EXPECT_FALSE(nv::media_selection_for_generation(state, 5));
  // The selection now belongs to 5 while the state is at 6. Asking for 5 matches the selection but
  // not the current generation, and both have to match.
  state.media.with([](auto& media) { media = nv::MediaSelection{"/videos/a.mkv", 5, -3}; });
  EXPECT_FALSE(nv::media_selection_for_generation(state, 5));
  // Makes the selection valid again, so that the next check shows the effect of the image and not
  // of the mismatch before it.
  state.media.with([](auto& media) { media = nv::MediaSelection{"/videos/a.mkv", 6, -3}; });
  (void)nv::native_video_show_image(nv::app_handle(shell), state, 1);
  // The image moved the state to generation 7: 6 is outdated, and 7 has no media of its own.
  EXPECT_FALSE(nv::media_selection_for_generation(state, 6));
  EXPECT_FALSE(nv::media_selection_for_generation(state, 7));
  shell.close_main_loop();
}

TEST(NativeVideoState, TheOwnerIsCleared) {
  nv::NativeVideoState state;
  // The values are the epoch and the generation that owns the runtime.
  state.runtime_owner.with([](auto& owner) { owner = nv::RuntimeOwner{2, 9}; });
  nv::clear_runtime_owner(state);
  EXPECT_FALSE(state.runtime_owner.with([](auto& owner) { return owner.has_value(); }));
  EXPECT_FALSE(nv::runtime_command_sender(state));
}

TEST(NativeVideoState, SnapshotTextsKeepTheirKeyOrder) {
  nv::PresentationSnapshot snapshot;
  snapshot.presentation = nv::PresentationKind::PreparingNative;
  snapshot.generation = 12;
  // JSON has no NaN and no infinity, so this position and the duration below have to be written as
  // null.
  snapshot.position = std::nan("");
  snapshot.item_id = std::nullopt;
  // The smallest i64 is written as a subtraction because its digits without the sign do not fit
  // the type.
  snapshot.playback.item_id = -9223372036854775807 - 1;
  snapshot.playback.generation = 12;
  snapshot.playback.position = 1.25;
  snapshot.playback.duration = INFINITY;
  snapshot.playback.paused = true;
  snapshot.playback.volume = 0.3;
  snapshot.playback.muted = true;
  snapshot.playback.speed = 0.25;
  // The two track names together cover a quote, a backslash, a line break and a control character,
  // each with its own form of escape.
  snapshot.playback.selected_audio_track = "a\"1\\";
  snapshot.playback.selected_subtitle_track = "line\nbreak\x01";
  // The integer becomes a double and is written as -30.0, so whole numbers keep a decimal part.
  snapshot.playback.subtitle_delay = -30;
  snapshot.playback.svp_enabled = true;
  snapshot.playback.svp_preset = "fast";
  snapshot.playback.svp_target_fps = 240;
  snapshot.playback.display_mode = "original";
  // Compared as text and not as parsed JSON, because parsing would hide a change in the order of
  // the keys.
  EXPECT_EQ(nv::write_snapshot_json(snapshot),
            R"({"generation":12,"presentation":"preparing_native","position":null,"item_id":null,"playback":{)"
            R"("item_id":-9223372036854775808,"generation":12,"position":1.25,"duration":null,"paused":true,)"
            R"("volume":0.3,"muted":true,"speed":0.25,"selected_audio_track":"a\"1\\",)"
            R"("selected_subtitle_track":"line\nbreak\u0001","subtitle_delay":-30.0,"svp_enabled":true,)"
            R"("svp_preset":"fast","svp_target_fps":240,"display_mode":"original"}})");
  const std::vector<std::pair<nv::PresentationKind, std::string>> kinds{
      {nv::PresentationKind::ReactImage, "react_image"},       {nv::PresentationKind::PreparingNative, "preparing_native"},
      {nv::PresentationKind::NativeVideo, "native_video"},     {nv::PresentationKind::WebFallback, "web_fallback"},
      {nv::PresentationKind::CastReceiver, "cast_receiver"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(nv::presentation_kind_name(kind), name);

  // A command that has nothing to report answers the text null, not an empty string.
  EXPECT_EQ(nv::optional_snapshot_response(std::nullopt), "null");
  // A failure passes through with its message unchanged; a success becomes the JSON text.
  EXPECT_EQ(nv::snapshot_response(native_video::Outcome<nv::PresentationSnapshot>::failure("broken")).error(), "broken");
  EXPECT_EQ(nv::snapshot_response(snapshot).value(), nv::write_snapshot_json(snapshot));
}

TEST(NativeVideoState, SnapshotsGoToThePageAsTextsInOrderAndJobsActOnlyForTheCurrentGeneration) {
  test::FakeShell shell;
  auto state = std::make_shared<nv::NativeVideoState>();
  shell.state().manage(state);
  auto standin = std::make_shared<test::PresentationStandIn>();
  test::PresentationStandIn::install(shell, standin);
  const auto app = nv::app_handle(shell);

  // The image takes generation 1, the current one for the posts below. It also hides the
  // presentation, which is the first entry in the list of calls.
  const auto image = nv::native_video_show_image(app, *state, 3);
  ASSERT_TRUE(nv::emit_presentation_snapshot(app, image));
  const auto events = shell.events_named("native-video-snapshot");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the finished text, so the page gets the same key order as in a command's
  // answer.
  EXPECT_EQ(events[0].text, nv::write_snapshot_json(image));

  namespace ev = native_video::helper_process::event;
  ev::PlaybackState playback;
  // 1 is the current generation and 0 an old one. Both posts succeed, because the generation is
  // only checked when the job runs.
  playback.generation = 1;
  ASSERT_TRUE(nv::post_refresh_hud_playback(app, playback).ok());
  playback.generation = 0;
  ASSERT_TRUE(nv::post_refresh_hud_playback(app, playback).ok());
  ASSERT_TRUE(nv::post_refresh_track_selectors(app, ev::TrackList{1, {}, {}}).ok());
  // A generation ahead of the current one is dropped like an old one; the comparison is for
  // equality.
  ASSERT_TRUE(nv::post_refresh_track_selectors(app, ev::TrackList{2, {}, {}}).ok());
  ASSERT_TRUE(nv::post_add_subtitle_track_choice(app, ev::SubtitleTrackAdded{1, {}}).ok());
  ASSERT_TRUE(nv::post_show_subtitle_lines(app, ev::SubtitleText{1, {"hello"}}).ok());
  ASSERT_TRUE(nv::post_show_subtitle_lines(app, ev::SubtitleText{7, {"late"}}).ok());
  // This job and the status text carry no generation, so they are not filtered.
  ASSERT_TRUE(nv::post_refresh_interpolation_control(app, {"off", "svp"}, std::nullopt).ok());
  ASSERT_TRUE(nv::post_show_status_text(app, "buffering").ok());
  // The jobs run on the main thread, so their effects can only be read once it is idle.
  ASSERT_TRUE(shell.wait_main_idle());
  // The posts for generations 0, 2 and 7 are missing, and the others appear in the order in which
  // they were posted.
  EXPECT_EQ(standin->calls(), (std::vector<std::string>{"visible false", "hud_playback 1", "tracks 1",
                                                        "subtitle_track 1", "subtitle_lines 1", "interpolation",
                                                        "status buffering"}));

  // Once the main loop has ended a job cannot be handed over.
  shell.close_main_loop();
  EXPECT_EQ(nv::post_show_status_text(app, "gone").error(), "the main loop has ended");
}

TEST(NativeVideoState, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  nv::PresentationSnapshot snapshot;
  // The literal is split because "\xffb" would be read as one hexadecimal escape that includes the
  // b.
  snapshot.playback.selected_audio_track = std::string("a\xff") + "b";
  const auto text = nv::write_snapshot_json(snapshot);
  // The bad byte becomes the three bytes of the replacement character, and the b after it
  // survives. This literal is split for the same reason.
  EXPECT_NE(text.find("\"selected_audio_track\":\"a\xEF\xBF\xBD" "b\""), std::string::npos) << text;
  // The result includes the surrounding quotes, so it can be put into JSON text as it is.
  EXPECT_EQ(nv::json_string_text("quote \" and \\ and\nline"), "\"quote \\\" and \\\\ and\\nline\"");
}

TEST(NativeVideoState, CodeThatNeedsTheStateFailsLoudlyWithoutIt) {
  test::FakeShell shell;
  const auto app = nv::app_handle(shell);
  // This call reports a missing state by an empty result, while require_native_video_state throws.
  EXPECT_FALSE(app.native_video_state());
  try {
    (void)app.require_native_video_state();
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "state() called before manage() for quillmarsh_lib::native_video::commands::NativeVideoState");
  }
  auto state = std::make_shared<nv::NativeVideoState>();
  shell.state().manage(state);
  // The handle was made before the state was registered and still finds it, so the lookup happens
  // on each call.
  EXPECT_EQ(app.require_native_video_state(), state);
}

TEST(NativeVideoState, NamesOfTheModes) {
  // Names are matched with their exact case, so "Fill" is refused.
  EXPECT_EQ(nv::parse_display_mode("fill"), nv::NativeDisplayMode::Fill);
  EXPECT_FALSE(nv::parse_display_mode("Fill"));
  // The debug name starts with a capital, unlike the name used in JSON, so the two are not
  // interchangeable.
  EXPECT_EQ(nv::display_mode_debug_name(nv::NativeDisplayMode::Original), "Original");
  EXPECT_EQ(nv::display_mode_name(nv::NativeDisplayMode::Fit), "fit");
  // The parser takes the spelling with the underscore; "Native" fails here just as it does in the
  // command.
  EXPECT_EQ(nv::parse_desktop_player_mode("native_svp"), nv::DesktopPlayerMode::NativeSvp);
  EXPECT_FALSE(nv::parse_desktop_player_mode("Native"));
  EXPECT_EQ(nv::desktop_player_mode_name(nv::DesktopPlayerMode::React), "react");
}

}  // namespace
