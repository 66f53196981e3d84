/*
 * Drives the command dispatcher through a fake shell: a test invokes a command by name with JSON
 * arguments, and a recording responder keeps the value or the rejection text. Commands find what
 * they need in the shell's managed state, so a test has to put the state there before the call, or
 * leave it out to see the error that names it. Answers may come from the runtime's threads, so the
 * helpers wait for them before anything is compared. The tests cover the set of names, the exact
 * error texts, and the effects on the log, the window, the dialogs and the file tokens.
 */
#include "commands/dispatcher.h"

#include "app/runtime.h"
#include "app/shutdown.h"
#include "direct_file/media_file.h"
#include "app/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace quillmarsh;

namespace {

// Written out by hand and not taken from the dispatcher, so that a command added or dropped there
// shows up as a difference. A new command needs its name here and a new total in the count test.
const std::vector<std::string> LANDED{
    "quit_app",
    "backend_status",
    "backend_health_check",
    "backend_start",
    "backend_stop",
    "backend_restart",
    "backend_get_port",
    "backend_get_local_ip",
    "backend_get_network_settings",
    "get_app_version",
    "show_in_folder",
    "read_create_drop_file",
    "show_image_context_menu",
    "pick_direct_media_file",
    "take_startup_media_file",
    "release_direct_media_file",
    "report_direct_file_stage",
    "load_paired_server_credentials",
    "store_paired_server_credentials",
    "acquire_svp_video_host_epoch",
    "update_svp_manager_playback",
    "configure_local_video_resolution",
    "verify_local_video_resolution",
    "set_remote_proxy",
    "test_remote_server",
    "verify_remote_handshake",
    "copy_image_to_clipboard",
    "native_video_capabilities",
    "native_video_open",
    "native_video_show_image",
    "native_video_first_frame",
    "native_video_renderer_failed",
    "native_video_release_viewport",
    "native_video_set_viewport",
    "native_video_set_display_mode",
    "native_video_set_desktop_player_mode",
    "native_video_set_paused",
    "native_video_set_muted",
    "native_video_set_volume",
    "native_video_set_speed",
    "native_video_set_interpolation",
};

struct Dispatcher : ::testing::Test {
  // Returns at once with the responder, which may not have an answer yet. `handled`, when given,
  // receives whether the dispatcher took the name.
  std::shared_ptr<test::RecordingResponder> call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                                                 bool* handled = nullptr) {
    auto responder = shell.invoke(
        [this](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        command, std::move(args), handled);
    return responder;
  }
  // Calls and waits for the answer; the rejection text, or "" when resolved.
  std::string error_of(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // Success is shown by the empty string, so tables of cases can use "" for the expected error
    // of a call that resolves.
    auto responder = call(command, std::move(args));
    EXPECT_TRUE(responder->wait()) << command;
    return responder->resolved() ? "" : responder->error();
  }
  // For commands that are expected to resolve: the value is handed on without a look at whether
  // the call was rejected.
  nlohmann::json value_of(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto responder = call(command, std::move(args));
    EXPECT_TRUE(responder->wait()) << command;
    return responder->value();
  }
  // Hands back the same object the commands work on, so a test can register tokens in it or look
  // them up. Not part of the set-up, because some tests need the state to be absent.
  std::shared_ptr<app::AppState> manage_state() {
    auto state = app::AppState::create(data.path(), 8790, 2);
    shell.state().manage(state);
    return state;
  }

  // The runtime stops while the shell and the data directory still exist; the shell, declared
  // last, would otherwise be destroyed before it.
  void TearDown() override { runtime.stop(); }

  test::TempDir data;
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
};

TEST_F(Dispatcher, KnowsExactlyTheFortyOneNames) {
  const auto names = commands::command_names();
  ASSERT_EQ(names.size(), 41u);
  std::set<std::string_view> unique(names.begin(), names.end());
  // With the size already checked, an equal count in the set means that no name appears twice.
  EXPECT_EQ(unique.size(), 41u);
  for (auto name : names) {
    // The bounds are the lengths of real names: quit_app has 8 characters and
    // native_video_set_desktop_player_mode has 36. A shorter or longer command would need new
    // bounds.
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 36u) << name;
  }
  EXPECT_TRUE(unique.count("native_video_set_desktop_player_mode"));
  EXPECT_TRUE(unique.count("quit_app"));
}

TEST_F(Dispatcher, OtherNamesAreNotHandledAndNotAnswered) {
  // Near misses: 0, 7 and 37 characters lie just outside or well below the range of 8 to 36, and
  // the others fit the range but differ by a capital, a trailing space or a plugin prefix.
  // Matching must therefore be exact.
  const std::vector<std::string> names{"",         "abcdefg",        "quit_ap",
                                       std::string(37, 'a'), "Quit_app", "backend_Status",
                                       "plugin:window|minimize", "backend_status "};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Starts as true, so the false expected below must have been set by the call.
    bool handled = true;
    auto responder = call(name, nlohmann::json::object(), &handled);
    EXPECT_FALSE(handled);
    // An unknown name must be left without even a rejection; the false in `handled` is the sole
    // sign of it.
    EXPECT_FALSE(responder->answered());
  }
}

TEST_F(Dispatcher, EveryNameHasItsService) {
  for (auto name : commands::command_names())
    EXPECT_NE(std::find(LANDED.begin(), LANDED.end(), std::string(name)), LANDED.end()) << name;
  // Together with the loop this makes the two lists equal: the dispatcher's names are distinct,
  // all of them are found here, and there are as many here as there.
  EXPECT_EQ(LANDED.size(), commands::command_names().size());
}

TEST_F(Dispatcher, ArgumentDecodingErrors) {
  // The state is in place so that the arguments are the one thing that can fail.
  manage_state();
  EXPECT_EQ(error_of("release_direct_media_file"),
            "invalid args `token` for command `release_direct_media_file`: command release_direct_media_file missing "
            "required key token");
  EXPECT_EQ(error_of("release_direct_media_file", {{"token", 5}}),
            "invalid args `token` for command `release_direct_media_file`: invalid type: integer `5`, expected a string");
  // A null that is present is a wrong type; it is not treated as a missing key.
  EXPECT_EQ(error_of("release_direct_media_file", {{"token", nullptr}}),
            "invalid args `token` for command `release_direct_media_file`: invalid type: null, expected a string");
  EXPECT_EQ(error_of("report_direct_file_stage", {{"stage", true}}),
            "invalid args `stage` for command `report_direct_file_stage`: invalid type: boolean `true`, expected a "
            "string");
  // The braces hold two numbers, so the JSON library builds an array, which the message calls a
  // sequence.
  EXPECT_EQ(error_of("show_in_folder", {{"path", {1, 2}}}),
            "invalid args `path` for command `show_in_folder`: invalid type: sequence, expected a string");
  EXPECT_EQ(error_of("show_in_folder"),
            "invalid args `path` for command `show_in_folder`: command show_in_folder missing required key path");
}

TEST_F(Dispatcher, StateThatIsNotManagedIsNamed) {
  const auto not_managed = [](const std::string& field, const std::string& command) {
    return "state not managed for field `" + field + "` on command `" + command +
           "`. You must call `.manage()` before using this command";
  };
  EXPECT_EQ(error_of("backend_status"), not_managed("state", "backend_status"));
  EXPECT_EQ(error_of("backend_get_port"), not_managed("state", "backend_get_port"));
  EXPECT_EQ(error_of("pick_direct_media_file"), not_managed("state", "pick_direct_media_file"));
  // A well-formed token is passed, so the missing state is the one reason left to fail.
  EXPECT_EQ(error_of("release_direct_media_file", {{"token", "t"}}), not_managed("state", "release_direct_media_file"));
  EXPECT_EQ(error_of("take_startup_media_file"), not_managed("state", "take_startup_media_file"));
  // This command needs two states. Once the first is managed, the error moves on to the second,
  // which goes by the field name appState.
  shell.state().manage(std::make_shared<direct_file::StartupMediaState>());
  EXPECT_EQ(error_of("take_startup_media_file"), not_managed("appState", "take_startup_media_file"));
}

TEST_F(Dispatcher, SmallInlineCommands) {
  auto state = manage_state();
  // The version is spelled out, so this line has to change along with the program's version.
  EXPECT_EQ(value_of("get_app_version"), "2.1.0");

  test::LogCapture log;
  // The command takes just the stage; the extra key must be ignored, not rejected.
  EXPECT_TRUE(value_of("report_direct_file_stage", {{"stage", "probing"}, {"token", "ignored"}}).is_null());
  auto lines = log.matching("[DirectFile] frontend probing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quillmarsh_lib::direct_file");

  // Releasing a token that was never issued resolves with null like any other release.
  EXPECT_TRUE(value_of("release_direct_media_file", {{"token", "never-issued"}}).is_null());
  auto token = direct_file::register_direct_file(*state, "/v/a.mp4");
  EXPECT_TRUE(value_of("release_direct_media_file", {{"token", token}}).is_null());
  EXPECT_FALSE(direct_file::find_direct_file(*state, token));
}

TEST_F(Dispatcher, TheStartupMediaFileIsHandedOverOnce) {
  auto state = manage_state();
  auto slot = std::make_shared<direct_file::StartupMediaState>();
  shell.state().manage(slot);
  // With no check begun and nothing in the slot, the command answers null at once and does not
  // wait.
  EXPECT_TRUE(value_of("take_startup_media_file").is_null());

  direct_file::DirectMediaFile record;
  record.id = -7;
  record.filename = record.original_filename = "a.mkv";
  record.file_path = "/videos/a.mkv";
  record.svp = true;
  // While the start-up check still runs, the page's question waits for it.
  slot->begin_check();
  auto pending = call("take_startup_media_file");
  // The wait has to run out: an answer within these 200 milliseconds would mean the command did
  // not wait for the check.
  EXPECT_FALSE(pending->wait(std::chrono::milliseconds(200)));
  // Set up before the slot is settled, because settling lets the pending command go on and log its
  // line.
  test::LogCapture log;
  slot->settle(record);
  ASSERT_TRUE(pending->wait());
  auto taken = pending->value();
  EXPECT_EQ(taken["filename"], "a.mkv");
  EXPECT_EQ(taken["svp"], true);
  const std::string token = taken["direct_file_token"];
  EXPECT_EQ(taken["url"], "/api/direct-files/" + token);
  // Taking the file also registers it: the token in the answer leads to the path in the program's
  // state.
  EXPECT_EQ(direct_file::find_direct_file(*state, token), std::filesystem::path("/videos/a.mkv"));
  auto lines = log.matching("[DirectFile] opening startup media a.mkv");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quillmarsh_lib::direct_file");
  // The first taker emptied the slot, so a second question gets null although the check did find a
  // file.
  EXPECT_TRUE(value_of("take_startup_media_file").is_null());
}

TEST_F(Dispatcher, PickingAFileRegistersIt) {
  auto state = manage_state();
  test::TempDir media;
  // A real video, because the answer below carries its width as read from the file.
  test::make_test_video(media / "clip.mp4");
  test::write_file(media / "notes.txt", "x");

  // No pick at all, as when the user cancels the dialog: the command resolves with null and
  // reports no error.
  shell.queue_pick(std::nullopt);
  EXPECT_TRUE(value_of("pick_direct_media_file").is_null());
  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  ASSERT_EQ(dialogs[0].size(), 1u);
  EXPECT_EQ(dialogs[0][0].name, "Media files");
  // Compared in order: the video extensions come first and the image ones after them, each group
  // sorted by name.
  EXPECT_EQ(dialogs[0][0].extensions,
            (std::vector<std::string>{"3gp", "avi", "flv", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "mts",
                                      "ogv", "ts", "webm", "wmv", "bmp", "gif", "jpeg", "jpg", "png", "tif", "tiff",
                                      "webp"}));

  // Something was picked but it has no local path, which is an error, unlike the cancelled dialog
  // above.
  shell.queue_pick(shell::PickedFile{std::nullopt});
  EXPECT_EQ(error_of("pick_direct_media_file"), "selected media is not a local filesystem path");
  // The extension is checked again after the pick, so the dialog's filter is not the only check.
  shell.queue_pick(shell::PickedFile{media / "notes.txt"});
  EXPECT_EQ(error_of("pick_direct_media_file"), "unsupported media extension: txt");

  shell.queue_pick(shell::PickedFile{media / "clip.mp4"});
  auto record = value_of("pick_direct_media_file");
  EXPECT_EQ(record["filename"], "clip.mp4");
  EXPECT_EQ(record["video_width"], 64);
  EXPECT_EQ(record["svp"], false);
  EXPECT_TRUE(direct_file::find_direct_file(*state, record["direct_file_token"].get<std::string>()));
}

TEST_F(Dispatcher, QuitAnswersNullAfterTheStop) {
  manage_state();
  // The flag is managed here so that the test can see the command set it.
  auto quit = std::make_shared<lib::QuitFlag>();
  shell.state().manage(quit);
  EXPECT_TRUE(value_of("quit_app").is_null());
  EXPECT_TRUE(quit->quitting.load());
  // Exactly one exit, with code 0: a second request to exit would add another element and fail the
  // comparison.
  EXPECT_EQ(shell.exit_codes(), std::vector<int>{0});
}

TEST_F(Dispatcher, TheContextMenuRequestIsLoggedAndDropsTheWindowsPendingTooltip) {
  auto window = shell.add_window("main");
  const std::string line = "Context menu requested - frontend should handle this";
  const auto invalid = [](const std::string& reason) {
    return "invalid args `options` for command `show_image_context_menu`: " + reason;
  };
  struct Case {
    nlohmann::json args;
    std::string error;  // "" when answered null with the one log line
  };
  // Options may come as an object, with unknown keys ignored and each field allowed to be null, or
  // as an array of exactly three values in field order. An array of two is refused for its length,
  // and null in place of the whole options is refused as well.
  const std::vector<Case> cases{
      {{{"options", nlohmann::json::object()}}, ""},
      {{{"options", {{"imageUrl", "http://x/a.png"}, {"filePath", "/p/a.png"}, {"isVideo", false}, {"other", 5}}}}, ""},
      {{{"options", {{"imageUrl", nullptr}, {"filePath", nullptr}, {"isVideo", nullptr}}}}, ""},
      {{{"options", {"http://x/a.png", nullptr, true}}}, ""},
      {nlohmann::json::object(),
       invalid("command show_image_context_menu missing required key options")},
      {{{"options", {{"isVideo", "true"}}}}, invalid(R"(invalid type: string "true", expected a boolean)")},
      {{{"options", {{"imageUrl", 5}}}}, invalid("invalid type: integer `5`, expected a string")},
      {{{"options", {"a", nullptr}}},
       invalid("invalid length 2, expected struct ImageContextMenuOptions with 3 elements")},
      {{{"options", nullptr}}, invalid("invalid type: null, expected struct ImageContextMenuOptions")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Made anew for each case, so a line logged by an earlier case cannot satisfy a later one.
    test::LogCapture log;
    // The window and its list of operations last through all the cases, so the difference is what
    // counts.
    const auto dismissed_before = std::ranges::count(window->operations(), std::string("dismiss_tooltip"));
    EXPECT_EQ(error_of("show_image_context_menu", c.args), c.error);
    // A refused request must leave the tooltip alone, so the options have to be decoded before
    // anything is done to the window.
    EXPECT_EQ(std::ranges::count(window->operations(), std::string("dismiss_tooltip")) - dismissed_before,
              c.error.empty() ? 1 : 0);
    const auto lines = log.matching(line);
    if (c.error.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, line);
      EXPECT_EQ(lines[0].target, "quillmarsh_lib::commands");
      EXPECT_EQ(lines[0].level, spdlog::level::info);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

}  // namespace
