/*
 * Checks what a running program does with the command line of a second start. The fixture
 * registers an AppState and a QuitFlag in a fake shell; the tests then pass arguments and a
 * working directory to handle_second_instance and read back the page events, the direct-file table
 * and what the main window recorded. A media file gives an event with a token, other input only
 * brings the window back, and a set quit flag stops both. SecondStartQueue is tested for order,
 * and the last test runs with nothing registered.
 */
#include "app/second_instance.h"
#include "app/shutdown.h"
#include "app/tray.h"

#include "direct_file/media_file.h"
#include "app/state.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillmarsh;

namespace {

struct SecondInstance : ::testing::Test {
  void SetUp() override {
    main = shell.add_window("main");
    state = app::AppState::create(data.path(), 8790, 1);
    shell.state().manage(state);
    shell.state().manage(quit);
    std::filesystem::create_directories(media / "m");
    test::make_test_video(media / "m" / "clip.mp4");
    test::write_file(media / "notes.txt", "x");
  }

  // Holds after exactly one restore: a second hand-over in the same test adds another script and
  // makes this false, so it has to be asked before that.
  bool window_shown() const {
    auto scripts = main->scripts();
    return !main->operations().empty() && main->operations().front() == "show" && scripts.size() == 1 &&
           scripts[0] == lib::RESTORE_SCRIPT;
  }

  test::TempDir data;
  test::TempDir media;
  test::FakeShell shell;
  std::shared_ptr<test::FakeWindow> main;
  std::shared_ptr<app::AppState> state;
  // Shared with the shell's registry, so a test can set the flag after SetUp and the handler sees
  // the change.
  std::shared_ptr<lib::QuitFlag> quit = std::make_shared<lib::QuitFlag>();
};

TEST_F(SecondInstance, AMediaFileIsRegisteredSentToThePageAndTheWindowShown) {
  test::LogCapture log;
  // The first entry is the program's own name and is not considered as a file. The flag counts
  // although it stands after the path.
  lib::handle_second_instance(shell, {"quillmarsh", (media / "m" / "clip.mp4").string(), "--svp"}, "/");

  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].label);
  EXPECT_EQ(events[0].name, "direct-file-open-requested");
  const auto& record = events[0].payload;
  EXPECT_EQ(record["svp"], true);
  EXPECT_EQ(record["muted"], false);
  EXPECT_EQ(record["direct_file"], true);
  EXPECT_EQ(record["filename"], "clip.mp4");
  EXPECT_EQ(record["video_width"], 64);
  const std::string token = record["direct_file_token"];
  EXPECT_EQ(record["url"], "/api/direct-files/" + token);
  EXPECT_EQ(direct_file::find_direct_file(*state, token), std::filesystem::canonical(media / "m" / "clip.mp4"));
  ASSERT_EQ(log.matching("[DirectFile] opening media from second instance clip.mp4").size(), 1u);
  EXPECT_EQ(log.matching("[DirectFile] opening media")[0].target, "quillmarsh_lib");
  EXPECT_TRUE(window_shown());

  // Handing the same file over again withdraws the first token.
  lib::handle_second_instance(shell, {"quillmarsh", "--mute", (media / "m" / "clip.mp4").string()}, "/");
  auto again = shell.events().back().payload;
  EXPECT_EQ(again["muted"], true);
  EXPECT_NE(again["direct_file_token"], token);
  EXPECT_FALSE(direct_file::find_direct_file(*state, token));
}

TEST_F(SecondInstance, ARelativePathIsTakenFromTheSecondStartsDirectory) {
  // The relative path exists only under the directory passed as the last argument, so the
  // canonical result proves that this directory was used.
  lib::handle_second_instance(shell, {"quillmarsh", "m/clip.mp4"}, media.path());
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload["file_path"], std::filesystem::canonical(media / "m" / "clip.mp4").string());
}

TEST_F(SecondInstance, NothingOpensForANonMediaFirstArgumentButTheWindowComesBack) {
  // The first file argument decides alone: the text file is not media, and the valid clip after it
  // is not tried instead.
  lib::handle_second_instance(shell, {"quillmarsh", (media / "notes.txt").string(), (media / "m" / "clip.mp4").string()},
                              "/");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(window_shown());

  lib::handle_second_instance(shell, {"quillmarsh"}, "/");
  EXPECT_TRUE(shell.events().empty());
  // One script from each of the two calls: a start without any file restores the window as well.
  EXPECT_EQ(main->scripts().size(), 2u);
}

TEST_F(SecondInstance, NothingAtAllWhileQuitting) {
  // Set before the call; the clip itself would open, so the flag is the only reason for the
  // silence.
  quit->quitting = true;
  lib::handle_second_instance(shell, {"quillmarsh", (media / "m" / "clip.mp4").string()}, "/");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(main->operations().empty());
}

TEST_F(SecondInstance, TheQueueHandsOffInArrivalOrderOffTheCallingThread) {
  test::make_test_video(media / "m" / "second.webm");
  lib::SecondStartQueue queue;
  queue.post(shell, {"quillmarsh", (media / "m" / "clip.mp4").string()}, "/");
  // Each entry keeps its own directory: this relative path resolves against the media folder,
  // while the entry before it was posted with the root.
  queue.post(shell, {"quillmarsh", "--svp", "m/second.webm"}, media.path());
  // Each start ends by focusing the window: once both have, nothing of theirs still uses the shell.
  ASSERT_TRUE(test::eventually([&] {
    const auto operations = main->operations();
    return std::count(operations.begin(), operations.end(), "focus") == 2;
  }));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["filename"], "clip.mp4");
  EXPECT_EQ(events[1].payload["filename"], "second.webm");
  EXPECT_EQ(events[1].payload["svp"], true);
  // The later file is the one the table holds.
  EXPECT_FALSE(direct_file::find_direct_file(*state, events[0].payload["direct_file_token"].get<std::string>()));
  EXPECT_TRUE(direct_file::find_direct_file(*state, events[1].payload["direct_file_token"].get<std::string>()));
}

TEST(SecondInstanceWithoutState, StillShowsTheWindow) {
  test::FakeShell shell;
  auto main = shell.add_window("main");
  test::TempDir media;
  test::write_file(media / "a.png", "png");
  // Without a registered AppState no event goes out for the file, but the window is still brought
  // up.
  lib::handle_second_instance(shell, {"quillmarsh", (media / "a.png").string()}, "/");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(main->operations().empty());
}

}  // namespace
