/*
 * Sends window events to handle_window_event and checks what it does to two fake windows, the
 * shell and the log. A close request becomes a hide unless the quit flag, found in the shell's
 * managed state, is set. A drop on the main window is recorded for later lookup and announced to
 * the page.
 */
#include "app/shutdown.h"
#include "app/window_events.h"
#include "commands/file_drops.h"

#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmarsh;

namespace {

struct WindowEvents : ::testing::Test {
  void SetUp() override {
    main = shell.add_window("main");
    other = shell.add_window("studio");
    // The test and the handler share this flag, so setting it here changes how the next close
    // request is treated.
    shell.state().manage(quit);
  }

  shell::WindowEvent close_request(bool& prevented) {
    shell::WindowEvent event;
    event.kind = shell::WindowEvent::Kind::CloseRequested;
    // Refers to the caller's bool, which must outlive the event.
    event.prevent_close = [&prevented] { prevented = true; };
    return event;
  }

  test::FakeShell shell;
  std::shared_ptr<test::FakeWindow> main;
  std::shared_ptr<test::FakeWindow> other;
  std::shared_ptr<lib::QuitFlag> quit = std::make_shared<lib::QuitFlag>();
};

TEST_F(WindowEvents, ClosingHidesToTheTrayAndQuietsThePage) {
  EXPECT_EQ(lib::HIDE_SCRIPT.size(), 196u);
  test::LogCapture log;
  bool prevented = false;
  auto event = close_request(prevented);
  lib::handle_window_event(shell, *main, event);

  EXPECT_TRUE(prevented);
  EXPECT_EQ(main->scripts(), std::vector<std::string>{std::string(lib::HIDE_SCRIPT)});
  // The page gets its script while the window is still shown; hiding comes second.
  EXPECT_EQ(main->operations(), (std::vector<std::string>{"eval", "hide"}));
  EXPECT_EQ(shell.saved_window_states(), std::vector<unsigned>{63});
  ASSERT_EQ(log.matching("Window close requested, hiding to tray...").size(), 1u);
  EXPECT_EQ(log.matching("Window close requested")[0].target, "quillmarsh_lib");
}

TEST_F(WindowEvents, AnotherWindowIsHiddenWhileTheMainPageGetsTheScript) {
  bool prevented = false;
  auto event = close_request(prevented);
  lib::handle_window_event(shell, *other, event);
  EXPECT_TRUE(prevented);
  // The script goes to the main window even when another one is closed, and only the window that
  // was closed is hidden.
  EXPECT_EQ(main->operations(), std::vector<std::string>{"eval"});
  EXPECT_EQ(other->operations(), std::vector<std::string>{"hide"});
}

TEST_F(WindowEvents, AfterQuitWindowsReallyClose) {
  quit->quitting = true;
  test::LogCapture log;
  bool prevented = false;
  auto event = close_request(prevented);
  lib::handle_window_event(shell, *main, event);
  EXPECT_FALSE(prevented);
  EXPECT_TRUE(main->operations().empty());
  // After a quit the close goes through: nothing is prevented, scripted, hidden or saved here.
  EXPECT_TRUE(shell.saved_window_states().empty());
  EXPECT_TRUE(log.contains("Quit requested, closing window..."));
}

TEST_F(WindowEvents, DropsOntoTheMainWindowAreRecordedAndAnnounced) {
  test::TempDir dir;
  test::write_file(dir / "a.png", "png");
  // notes.txt is never written, yet the announcement must list both paths.
  const std::vector<std::string> paths{(dir / "a.png").string(), (dir / "notes.txt").string()};

  shell::WindowEvent drop;
  drop.kind = shell::WindowEvent::Kind::DragDrop;
  drop.paths = paths;
  drop.position = {12.5, std::numeric_limits<double>::quiet_NaN()};
  lib::handle_window_event(shell, *main, drop);

  EXPECT_TRUE(commands::find_create_file_drop(paths[0]));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].name, "tarvo-create-file-drop");
  // JSON has no NaN, so y must arrive as null while the finite 12.5 is passed on.
  EXPECT_EQ(events[0].payload, nlohmann::json({{"paths", paths}, {"position", {{"x", 12.5}, {"y", nullptr}}}}));

  // Nothing for another window, for drag movements or any other event.
  lib::handle_window_event(shell, *other, drop);
  shell::WindowEvent other_event;
  lib::handle_window_event(shell, *main, other_event);
  // The count is still one: neither the other window's drop nor the default event added an
  // announcement.
  EXPECT_EQ(shell.events().size(), 1u);
  EXPECT_TRUE(main->operations().empty());
}

}  // namespace
