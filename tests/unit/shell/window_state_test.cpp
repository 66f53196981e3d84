/*
 * Checks how a window's current geometry is merged into its saved one under a set of flags, and
 * how the store keeps the result as JSON under the window's label.
 */
#include "shell/window_state.h"

#include "shell/shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using shell::WindowGeometry;
namespace flags = shell::window_state_flags;

TEST(WindowState, FlagsChooseWhatIsTakenAndMaximizedWindowsKeepTheirNormalSize) {
  // The values run width, height, x, y, maximized, visible, decorated, fullscreen. The two differ
  // in nearly all of them, so each result shows where it came from.
  const WindowGeometry saved{1000, 700, 10, 20, false, true, false, false};
  WindowGeometry current{1280, 800, 30, 40, false, false, true, true};

  const WindowGeometry normal{1280, 800, 30, 40, false, false, true, false};
  // SIZE takes 1280 from the current window, while x stays at the saved 10.
  auto sized = shell::merge_window_state(saved, normal, flags::SIZE);
  EXPECT_EQ(sized.width, 1280);
  EXPECT_EQ(sized.x, 10);
  EXPECT_TRUE(sized.visible);

  auto all = shell::merge_window_state(saved, current, flags::ALL);
  EXPECT_EQ(all.x, 10);  // full screen: the normal geometry stays
  EXPECT_FALSE(all.visible);
  EXPECT_TRUE(all.decorated);
  EXPECT_TRUE(all.fullscreen);

  current.fullscreen = false;
  current.maximized = true;
  auto maximized = shell::merge_window_state(saved, current, shell::WINDOW_STATE_FLAGS);
  // The maximized 1280 is not the normal size, so the saved 1000 stays.
  EXPECT_EQ(maximized.width, 1000);
  EXPECT_TRUE(maximized.maximized);
  EXPECT_FALSE(maximized.decorated);  // 47 leaves the decorations alone

  // With nothing saved there is no normal size to keep, so even a maximized window gives its own.
  auto first = shell::merge_window_state(std::nullopt, current, flags::SIZE);
  EXPECT_EQ(first.width, 1280);
}

TEST(WindowState, TheFileRoundTripsAndSurvivesDamage) {
  test::TempDir dir;
  const auto file = dir / "app" / ".window-state.json";
  {
    // This store is gone before the file is reopened, so the later values must come from disk.
    shell::WindowStateStore store(file);
    EXPECT_EQ(store.saved("main"), std::nullopt);
    EXPECT_TRUE(store.save({{"main", WindowGeometry{1280, 800, 5, 6, true, true, false, false}}}, flags::ALL));
  }
  auto text = test::read_file(file);
  auto document = shell::Json::parse(text);
  EXPECT_EQ(document["main"]["width"], 1280);
  EXPECT_EQ(document["main"]["maximized"], true);

  shell::WindowStateStore reopened(file);
  auto saved = reopened.saved("main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->height, 800);
  EXPECT_EQ(saved->y, 6);

  // Damaged text must not throw: the window is either left out or keeps a width of 0.
  for (const char* damaged : {"", "not json", "[]", "{\"main\": 3}", "{\"main\": {\"width\": \"wide\"}}"}) {
    auto windows = shell::parse_window_state(damaged);
    if (auto found = windows.find("main"); found != windows.end()) {
      EXPECT_EQ(found->second.width, 0);
    }
  }
}
