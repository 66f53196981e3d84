// The Create panel in the real window: a hand-made Tarvo Create (Debian's
// Python in a virtual environment that sees the system's packages, and the
// installed marker) started from the panel, so the program runs the real
// controller on the add-on's fixed port 18009, then connected to the stand-in
// ComfyUI (tests/support/fake_comfy) on a free loopback port. The panel shows
// the backend Running and Ready by its own polling; then the studio opens in
// the panel, Generate reaches the backend, and its finished picture shows
// under the studio. The screens are saved to build/test-output.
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
#include <cstdlib>
#include <cstring>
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

// Pixels of a rectangle for which `wanted` holds of their red, green and blue.
template <typename Wanted>
int count_pixels(GdkPixbuf* picture, int x, int y, int width, int height, Wanted wanted) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  int count = 0;
  for (int row = y; row < y + height && row < gdk_pixbuf_get_height(picture); ++row)
    for (int column = x; column < x + width && column < gdk_pixbuf_get_width(picture); ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      if (wanted(p[0], p[1], p[2])) ++count;
    }
  return count;
}

// Pixels brighter than the page's dark surfaces: drawn text.
int bright_pixels(GdkPixbuf* picture, int x, int y, int width, int height) {
  return count_pixels(picture, x, y, width, height, [](int r, int g, int b) { return r + g + b > 3 * 120; });
}

// Pixels in the finished picture's blue (40, 150, 220), give or take.
int blue_pixels(GdkPixbuf* picture, int x, int y, int width, int height) {
  return count_pixels(picture, x, y, width, height, [](int r, int g, int b) {
    return std::abs(r - 40) < 24 && std::abs(g - 150) < 24 && std::abs(b - 220) < 24;
  });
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

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 320 x 200 picture of one colour, as PNG in base64.
std::string picture_base64() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 320, 200);
  gdk_pixbuf_fill(pixbuf, 0x2896dcff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
  std::string encoded(text);
  g_free(text);
  g_free(buffer);
  return encoded;
}

}  // namespace

TEST(CreatePanelSidecarPorts, TheWindowShowsTheBackendReadyAndTheStudioMakesAPicture) {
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

  // The studio: the backend's editor (a stand-in script) in the panel's frame, its socket through the program.
  Json editor = Json::object();
  editor["scripts/app.js"] = Json::array({"text/javascript", read_text(test_support_source() / "fake_comfy" / "studio_editor.js")});
  Json editor_script = Json::object();
  editor_script["static"] = editor;
  editor_script["ws_status_on_connect"] = false;
  backend.script(editor_script);
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("create-studio-open")); }, 30s))
      << page.text(testid("create-drawer")).dump();
  Json frame_box;
  ASSERT_TRUE(eventually(
      [&] {
        frame_box = page.run({{"kind", "rect"}, {"selector", testid("create-studio-frame")}}).value("value", Json());
        return frame_box.is_object();
      },
      30s))
      << page.text(testid("create-drawer")).dump();
  std::string client_id;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& entry : backend.log().value("ws_log", Json::array()))
          if (entry.value("event", "") == "connect") client_id = entry.value("client_id", "");
        return client_id.starts_with("tarvo-create-");
      },
      60s))
      << "the studio socket never reached the backend";

  ASSERT_TRUE(clicked(page, testid("create-studio-generate")));
  Json pending;
  ASSERT_TRUE(eventually(
      [&] {
        pending = backend.log().value("queue_pending", Json::array());
        return pending.size() == 1;
      },
      30s))
      << "the prompt never reached the backend";
  const std::string prompt_id = pending[0][1];
  const std::string subfolder = "tarvo-create/" + client_id.substr(std::strlen("tarvo-create-"), 16);
  Json image = Json::object();
  image["filename"] = "tarvo_00001_.png";
  image["subfolder"] = subfolder;
  image["type"] = "output";
  Json file = image;
  file["base64"] = picture_base64();
  Json outputs = Json::object();
  outputs["9"] = Json::object();
  outputs["9"]["images"] = Json::array({image});
  Json completion = Json::object();
  completion["prompt_id"] = prompt_id;
  completion["outputs"] = outputs;
  Json finish = Json::object();
  finish["files"] = Json::array({file});
  finish["complete"] = Json::array({completion});
  backend.script(finish);
  EXPECT_TRUE(eventually(
      [&] {
        const auto shown = page.run({{"kind", "image"}, {"selector", testid("create-studio-output") + " img"}}).value("value", Json());
        return shown.is_object() && shown.value("complete", false) && shown.value("width", 0) == 320;
      },
      30s))
      << page.text(testid("create-drawer")).dump();
  // The picture's tile under the frame, drawn in the picture's own blue.
  Json tile_box;
  ASSERT_TRUE(eventually(
      [&] {
        tile_box = page.run({{"kind", "rect"}, {"selector", testid("create-studio-output")}}).value("value", Json());
        return tile_box.is_object();
      },
      30s));
  const bool tile_drawn = eventually(
      [&] {
        if (picture) g_object_unref(picture);
        picture = screenshot("create-studio.png");
        const int x = left + static_cast<int>(tile_box.value("x", 0.0)) + 8;
        const int y = top + static_cast<int>(tile_box.value("y", 0.0)) + 8;
        return picture && blue_pixels(picture, x, y, 60, 40) > 2000;
      },
      30s);
  EXPECT_TRUE(tile_drawn) << "the finished picture is not on the screen";
  if (picture) g_object_unref(picture);

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_NE(program.output().find("[AddonManager] All addons stopped"), std::string::npos) << program.output();
}
