// The Create panel in the real window: a hand-made Tarvo Create (Debian's
// Python in a virtual environment that sees the system's packages, and the
// installed marker) started from the panel, so the program runs the real
// controller on the add-on's fixed port 18009, then connected to the stand-in
// ComfyUI (tests/support/fake_comfy) on a free loopback port. The panel shows
// the backend Running and Ready by its own polling; the screen is saved to
// build/test-output/create-panel.png.
#include "program/page_control.h"
#include "program/program_run.h"
#include "support/create_addon.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

namespace fs = std::filesystem;

// The whole screen, saved under the build's test-output folder.
GdkPixbuf* screenshot(const std::string& name) {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  fs::create_directories(test_output_dir());
  if (picture) gdk_pixbuf_save(picture, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
  return picture;
}

// Pixels of a rectangle brighter than the page's dark surfaces: drawn text.
int bright_pixels(GdkPixbuf* picture, int x, int y, int width, int height) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  int count = 0;
  for (int row = y; row < y + height && row < gdk_pixbuf_get_height(picture); ++row)
    for (int column = x; column < x + width && column < gdk_pixbuf_get_width(picture); ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      if (p[0] + p[1] + p[2] > 3 * 120) ++count;
    }
  return count;
}

// Where the window manager put the window of `pid` (its left and top), if it manages one.
std::optional<std::pair<int, int>> window_origin(pid_t pid) {
  const auto listed = util::process::run({.argv = {"wmctrl", "-lpG"}, .timeout = std::chrono::seconds(30)});
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id;
    long desktop = 0, owner = 0;
    int x = 0, y = 0;
    if (fields >> id >> desktop >> owner >> x >> y && owner == pid) return std::pair{x, y};
  }
  return std::nullopt;
}

bool clicked(PageControl& page, const std::string& selector) {
  return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true;
}

std::string testid(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

}  // namespace

TEST(CreatePanelSidecarPorts, TheWindowShowsTheBackendRunningAndReadyInTheCreateDrawer) {
  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  // Outside the data directory, where the controller refuses its state.
  home.set("QUILLMARSH_CREATE_STATE_DIR", (home.root() / "create-state").string());
  home.set("PYTHONDONTWRITEBYTECODE", "1");
  make_create_addon(home.data_dir());
  FakeComfyProcess backend;

  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("nav-create")); }, 60s)) << "no Create in the navigation";
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("create-addon-start")); }, 60s))
      << page.text(testid("create-drawer")).dump();
  // The controller answers once the program has started it.
  ASSERT_TRUE(eventually([&] { return page.text(testid("create-backend-badge")).is_string(); }, 90s))
      << page.text(testid("create-drawer")).dump() << program.output();

  // The connection as another client of the program sets it; the open panel reads it by its own polling.
  const auto port = std::to_string(program.port());
  const auto saved = util::process::run(
      {.argv = {"curl", "-s", "--max-time", "60", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                Json{{"mode", "existing"}, {"backend_url", backend.origin()}}.dump(),
                "http://127.0.0.1:" + port + "/api/addons/tarvo-create/api/create/config"},
       .timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(saved.success()) << saved.err;
  const auto answer = Json::parse(saved.out, nullptr, false);
  ASSERT_EQ(answer.value("mode", Json()), "existing") << saved.out;

  EXPECT_TRUE(eventually([&] { return page.text(testid("create-readiness")) == Json("Ready"); }, 60s))
      << page.text(testid("create-drawer")).dump();
  EXPECT_EQ(page.text(testid("create-backend-badge")), Json("Running"));
  EXPECT_EQ(page.text(testid("create-backend-note")), Json("This URL-only backend is controlled by its host application."));

  // The drawer is drawn at the right of the 1280 px window, below its title bar: its texts over its dark surface.
  std::optional<std::pair<int, int>> origin;
  ASSERT_TRUE(eventually([&] { return (origin = window_origin(program.pid())).has_value(); }, 30s));
  const auto [left, top] = *origin;
  GdkPixbuf* picture = nullptr;
  const bool drawn = eventually(
      [&] {
        if (picture) g_object_unref(picture);
        picture = screenshot("create-panel.png");
        return picture && bright_pixels(picture, left + 1280 - 420, top + 40, 420, 400) > 200;
      },
      30s);
  EXPECT_TRUE(drawn) << "the drawer's texts are not on the screen";
  if (picture) g_object_unref(picture);

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_NE(program.output().find("[AddonManager] All addons stopped"), std::string::npos) << program.output();
}
