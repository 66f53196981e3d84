// The Create panel in the real window: a hand-made Tarvo Create (Debian's
// Python in a virtual environment that sees the system's packages, and the
// installed marker) started from the panel, so the program runs the real
// controller on the add-on's fixed port 18009, then connected to the stand-in
// ComfyUI (tests/support/fake_comfy) on a free loopback port. The panel shows
// the backend Running and Ready by its own polling; then the studio opens in
// the panel, Generate reaches the backend, and its finished picture shows
// under the studio. Files dragged from another application onto the studio's
// frame reach its editor (one outside the frame does not; one over the size
// rule is refused in the panel). With a second program selected as the
// window's server, the studio is that program's, seen through the window's
// relay. The screens are saved to build/test-output.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/drag_source.h"
#include "shell/gtk_loop.h"
#include "shell/reports.h"
#include "support/create_addon.h"
#include "support/eventually.h"
#include "support/secret_service.h"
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
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

namespace fs = std::filesystem;

constexpr const char* DROP_RULE = "Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.";

// The whole screen, saved under the build's test-output folder; taken on the GTK loop's thread.
GdkPixbuf* screenshot(const std::string& name) {
  return on_main_loop([&]() -> GdkPixbuf* {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    fs::create_directories(test_output_dir());
    if (picture) gdk_pixbuf_save(picture, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
    return picture;
  });
}

// Pixels of a rectangle for which `wanted` holds of their red, green and blue.
template <typename Wanted>
int count_pixels(GdkPixbuf* picture, int x, int y, int width, int height, Wanted wanted) {
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  int count = 0;
  for (int row = std::max(y, 0); row < y + height && row < gdk_pixbuf_get_height(picture); ++row)
    for (int column = std::max(x, 0); column < x + width && column < gdk_pixbuf_get_width(picture); ++column) {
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

// The program's window as the window manager lists it: its X id and where its content starts.
struct ManagedWindow {
  unsigned long id = 0;
  int x = 0, y = 0;
};

std::optional<ManagedWindow> window_of(pid_t pid) {
  const auto listed = util::process::run({.argv = {"wmctrl", "-lpG"}, .timeout = std::chrono::seconds(30)});
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id;
    long desktop = 0, owner = 0;
    ManagedWindow window;
    if (fields >> id >> desktop >> owner >> window.x >> window.y && owner == pid) {
      window.id = std::stoul(id, nullptr, 16);
      return window;
    }
  }
  return std::nullopt;
}

bool clicked(PageControl& page, const std::string& selector) {
  return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true;
}

std::string testid(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

const std::string STUDIO_FRAME = "[data-testid=\"create-studio-frame\"]";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A width x height picture of one colour (0xRRGGBBAA), as PNG bytes.
std::string picture_png(int width, int height, guint32 colour) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, colour);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// A 320 x 200 picture of the finished blue, as PNG in base64.
std::string picture_base64() {
  const auto bytes = picture_png(320, 200, 0x2896dcff);
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string encoded(text);
  g_free(text);
  return encoded;
}

std::string base64_decoded(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  std::string decoded(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return decoded;
}

// POSTs `body` (JSON) to `url` with curl; its answer as JSON (discarded when it is not JSON).
Json post_json(const std::string& url, const Json& body) {
  const auto answer = util::process::run({.argv = {"curl", "-s", "--max-time", "60", "-X", "POST", "-H",
                                                   "Content-Type: application/json", "--data", body.dump(), url},
                                          .timeout = std::chrono::seconds(90)});
  return Json::parse(answer.out, nullptr, false);
}

// A program with the hand-made Tarvo Create installed, and the stand-in ComfyUI it is connected to.
struct CreateHome {
  CreateHome() {
    // Outside the data directory, where the controller refuses its state.
    home.set("QUILLMARSH_CREATE_STATE_DIR", (home.root() / "create-state").string());
    home.set("PYTHONDONTWRITEBYTECODE", "1");
    make_create_addon(home.data_dir());
  }

  // The stand-in editor the studio's frame shows, its socket's status sent only when the test says so.
  void script_editor() const {
    Json editor = Json::object();
    editor["scripts/app.js"] =
        Json::array({"text/javascript", read_text(test_support_source() / "fake_comfy" / "studio_editor.js")});
    Json editor_script = Json::object();
    editor_script["static"] = editor;
    editor_script["ws_status_on_connect"] = false;
    backend.script(editor_script);
  }

  // The connection as another client of the program sets it (`port`: the program whose add-on it is), once its
  // controller answers.
  void connect_backend(std::uint16_t port) const {
    Json answer;
    ASSERT_TRUE(eventually(
        [&] {
          answer = post_json("http://127.0.0.1:" + std::to_string(port) + "/api/addons/tarvo-create/api/create/config",
                             Json{{"mode", "existing"}, {"backend_url", backend.origin()}});
          return answer.is_object() && answer.value("mode", Json()) == "existing";
        },
        90s))
        << answer.dump();
  }

  ProgramHome home;
  FakeComfyProcess backend;
};

// The program as "the server": the add-on started and connected through its own API, its window out of the way.
class CreateServer {
 public:
  CreateServer() {
    run_ = std::make_unique<ProgramRun>(create_.home);
    port_ = run_->port();
    command_output({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(run_->pid()),
                    "windowminimize", "%@"},
                   60s);
    const auto started = post_json(base() + "/api/addons/tarvo-create/start", Json::object());
    EXPECT_TRUE(started.is_object()) << started.dump();
    create_.connect_backend(port_);
  }
  ~CreateServer() {
    // Its window is not under the test's control: ended by its signal, then by its process group if it must.
    if (!run_ || !run_->running()) return;
    ::kill(run_->pid(), SIGTERM);
    if (!eventually([&] { return !run_->running(); }, 60s)) ::kill(-run_->pid(), SIGKILL);
    eventually([&] { return !run_->running(); }, 30s);
  }
  CreateServer(const CreateServer&) = delete;
  CreateServer& operator=(const CreateServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const FakeComfyProcess& backend() const { return create_.backend; }
  void script_editor() const { create_.script_editor(); }
  std::string output() const { return run_->output(); }

 private:
  CreateHome create_;
  std::unique_ptr<ProgramRun> run_;
  std::uint16_t port_ = 0;
};

// The id the studio's socket has at the backend, once the editor's socket reached it.
std::string studio_client(const FakeComfyProcess& backend) {
  std::string client_id;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& entry : backend.log().value("ws_log", Json::array()))
          if (entry.value("event", "") == "connect") client_id = entry.value("client_id", "");
        return client_id.starts_with("tarvo-create-");
      },
      60s))
      << "the studio socket never reached the backend";
  return client_id;
}

// Opens the studio in the open panel and waits for its frame.
void open_studio(PageControl& page) {
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("create-studio-open")); }, 30s))
      << page.text(testid("create-drawer")).dump();
  ASSERT_TRUE(eventually(
      [&] { return page.run({{"kind", "rect"}, {"selector", STUDIO_FRAME}}).value("value", Json()).is_object(); }, 30s))
      << page.text(testid("create-drawer")).dump();
}

// The text of an element of the stand-in editor, read through the panel's frame.
Json editor_text(PageControl& page, const std::string& selector) {
  return page.run({{"kind", "frameText"}, {"frame", STUDIO_FRAME}, {"selector", selector}}).value("value", Json());
}

// Generate in the panel; the backend finishes the prompt with the blue picture, whose tile then shows under the
// studio, drawn on the screen (saved as `shot`). `more_outputs` are other nodes' outputs of the same run.
void generate_and_see_the_picture(PageControl& page, const FakeComfyProcess& backend, const std::string& client_id,
                                  const ManagedWindow& window, const std::string& shot,
                                  const Json& more_outputs = Json::object()) {
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("create-studio-generate") + ":not([disabled])"); }, 30s));
  Json pending;
  ASSERT_TRUE(eventually(
      [&] {
        pending = backend.log().value("queue_pending", Json::array());
        return pending.size() == 1;
      },
      30s))
      << "the prompt never reached the backend; toasts: " << page.text(testid("toast-area")).dump()
      << "; the drawer: " << page.text(testid("create-drawer")).dump() << "; the backend: " << backend.log().dump();
  const std::string prompt_id = pending[0][1];
  const std::string subfolder = "tarvo-create/" + client_id.substr(std::strlen("tarvo-create-"), 16);
  Json image = Json::object();
  image["filename"] = "tarvo_00001_.png";
  image["subfolder"] = subfolder;
  image["type"] = "output";
  Json file = image;
  file["base64"] = picture_base64();
  Json outputs = more_outputs;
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
      60s))
      << page.text(testid("create-drawer")).dump();
  // The picture's tile under the frame, drawn in the picture's own blue.
  Json tile_box;
  ASSERT_TRUE(eventually(
      [&] {
        tile_box = page.run({{"kind", "rect"}, {"selector", testid("create-studio-output")}}).value("value", Json());
        return tile_box.is_object();
      },
      30s));
  GdkPixbuf* picture = nullptr;
  const bool tile_drawn = eventually(
      [&] {
        if (picture) g_object_unref(picture);
        picture = screenshot(shot);
        const int x = window.x + static_cast<int>(tile_box.value("x", 0.0)) + 8;
        const int y = window.y + static_cast<int>(tile_box.value("y", 0.0)) + 8;
        return picture && blue_pixels(picture, x, y, 60, 40) > 2000;
      },
      30s);
  EXPECT_TRUE(tile_drawn) << "the finished picture is not on the screen";
  if (picture) g_object_unref(picture);
}

// Drags `files` from another application's window and drops them at (x, y) on the screen, over `target`.
// True once dropped; false when the window never took the drag.
bool drag_and_drop(const std::vector<fs::path>& files, const ManagedWindow& target, int x, int y) {
  GtkWidget* source = on_main_loop([&] { return make_drag_source(files); });
  std::string source_id;
  const bool shown = eventually_is(
      [] { return command_output({"xdotool", "search", "--onlyvisible", "--name", "^Drag source$"}); },
      [](const std::string& ids) { return !ids.empty() && ids.find('\n') == ids.rfind('\n'); }, 30s, &source_id);
  EXPECT_TRUE(shown) << "no drag source on the screen";
  bool accepted = false;
  if (shown) {
    source_id = source_id.substr(0, source_id.find('\n'));
    // Pressed in the source, moved out of it (GTK starts dragging past a threshold) and over the target point.
    command_output({"xdotool", "mousemove", "--window", source_id, "--sync", "60", "60", "mousedown", "1", "sleep",
                    "0.2", "mousemove", "--sync", "90", "90", "sleep", "0.2", "mousemove", "--sync",
                    std::to_string((90 + x) / 2), std::to_string((90 + y) / 2), "sleep", "0.2", "mousemove", "--sync",
                    std::to_string(x), std::to_string(y)});
    // The button is let go only once the window has said it takes the drop: a release before that cancels the
    // drag. A machine under load may lose the first moves, so the pointer keeps moving a pixel until then.
    int nudge = 0;
    accepted = eventually(
        [&] {
          if (on_main_loop([&] { return drag_accepted_by(source, target.id); })) return true;
          command_output({"xdotool", "mousemove", "--sync", std::to_string(x + (++nudge % 2)), std::to_string(y)});
          return false;
        },
        30s);
    command_output({"xdotool", "mouseup", "1"});
  }
  // Gone before the next drag makes its own, so that the search above finds one window only.
  on_main_loop([&] { gtk_widget_destroy(source); });
  EXPECT_TRUE(eventually(
      [] { return command_output({"xdotool", "search", "--onlyvisible", "--name", "^Drag source$"}).empty(); }, 30s));
  return accepted;
}

// Starts the add-on from the window's own panel and waits until its controller answers.
void start_addon_from_the_panel(PageControl& page, ProgramRun& program) {
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("nav-create")); }, 60s)) << "no Create in the navigation";
  ASSERT_TRUE(eventually([&] { return clicked(page, testid("create-addon-start")); }, 60s))
      << page.text(testid("create-drawer")).dump();
  ASSERT_TRUE(eventually([&] { return page.text(testid("create-backend-badge")).is_string(); }, 90s))
      << page.text(testid("create-drawer")).dump() << program.output();
}

// The window's program with its own add-on and backend, the panel open, the backend connected and Ready.
class CreateWindow {
 public:
  void start() {
    ASSERT_TRUE(gtk_.open()) << "no display";
    create_.home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
    program = std::make_unique<ProgramRun>(create_.home);
    page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
    ASSERT_TRUE(eventually([&] { return (window = window_of(program->pid())).has_value(); }, 60s))
        << "the window manager shows no window of the program";
    ASSERT_NO_FATAL_FAILURE(start_addon_from_the_panel(page, *program));
    ASSERT_NO_FATAL_FAILURE(create_.connect_backend(program->port()));
    EXPECT_TRUE(eventually([&] { return page.text(testid("create-readiness")) == Json("Ready"); }, 60s))
        << page.text(testid("create-drawer")).dump();
  }

  ~CreateWindow() {
    if (!program || !program->running()) return;
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(), 0) << program->output();
  }

  const FakeComfyProcess& backend() const { return create_.backend; }
  void script_editor() const { create_.script_editor(); }

  PageControl page;
  std::unique_ptr<ProgramRun> program;
  std::optional<ManagedWindow> window;

 private:
  GtkLoop gtk_;
  CreateHome create_;
};

}  // namespace

TEST(CreatePanelSidecarPorts, TheWindowShowsTheBackendReadyAndTheStudioMakesAPicture) {
  CreateWindow window;
  ASSERT_NO_FATAL_FAILURE(window.start());
  PageControl& page = window.page;
  EXPECT_EQ(page.text(testid("create-backend-badge")), Json("Running"));
  EXPECT_EQ(page.text(testid("create-backend-note")), Json("This URL-only backend is controlled by its host application."));

  // The drawer is drawn at the right of the 1280 px window, below its title bar: its texts over its dark surface.
  const auto [id, left, top] = *window.window;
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
  window.script_editor();
  ASSERT_NO_FATAL_FAILURE(open_studio(page));
  const auto client_id = studio_client(window.backend());
  ASSERT_FALSE(client_id.empty());
  generate_and_see_the_picture(page, window.backend(), client_id, *window.window, "create-studio.png");

  ::kill(window.program->pid(), SIGTERM);
  EXPECT_EQ(window.program->wait_exit(), 0) << window.program->output();
  EXPECT_NE(window.program->output().find("[AddonManager] All addons stopped"), std::string::npos)
      << window.program->output();
}

// Save under the studio: the finished picture goes to Created Images (the stand-in editor's run: seed 42, 20
// steps at CFG 7 with euler, and the executed prompt text), the gallery shows it, and its Info panel shows what
// the run executed, with Open in studio. The screen is saved with the panel open.
TEST(CreatePanelSidecarPorts, APictureSavedFromTheStudioShowsInTheGalleryWithItsInfo) {
  CreateWindow window;
  ASSERT_NO_FATAL_FAILURE(window.start());
  PageControl& page = window.page;
  window.script_editor();
  ASSERT_NO_FATAL_FAILURE(open_studio(page));
  const auto client_id = studio_client(window.backend());
  ASSERT_FALSE(client_id.empty());
  Json executed = Json::object();
  executed["6"]["text"] = Json::array({"a lighthouse, coast"});
  generate_and_see_the_picture(page, window.backend(), client_id, *window.window, "create-save-studio.png", executed);

  ASSERT_TRUE(eventually([&] { return clicked(page, testid("create-save") + ":not([disabled])"); }, 60s))
      << page.text(testid("create-drawer")).dump();
  Json saved;
  EXPECT_TRUE(eventually([&] { return (saved = page.text(testid("create-saved"))).is_string(); }, 90s))
      << "toasts: " << page.text(testid("toast-area")).dump() << "\n" << window.program->output();
  EXPECT_NE(page.text(testid("toast-area")).get<std::string>().find("Saved to Created Images"), std::string::npos)
      << page.text(testid("toast-area")).dump();

  // The gallery shows it; its Info panel has the run's values.
  ASSERT_TRUE(clicked(page, testid("create-close")));
  const std::string tile = "[data-testid=\"gallery-tile\"][data-filename^=\"tarvo-\"]";
  ASSERT_TRUE(eventually([&] { return clicked(page, tile); }, 60s)) << "no saved picture in the gallery";
  ASSERT_TRUE(eventually([&] { return page.text(testid("media-lightbox")).is_string(); }, 30s));
  ASSERT_TRUE(eventually(
      [&] {
        page.run({{"kind", "key"}, {"key", "i"}});
        return page.text(testid("info-panel")).is_string();
      },
      30s));
  Json seed;
  EXPECT_TRUE(eventually([&] { return (seed = page.text(testid("info-value-seed"))) == "42"; }, 60s)) << seed;
  EXPECT_EQ(page.text(testid("info-value-prompt")), Json("a lighthouse, coast"));
  EXPECT_EQ(page.text(testid("info-value-steps")), Json("20"));
  EXPECT_EQ(page.text(testid("info-value-cfg_scale")), Json("7.0"));
  EXPECT_EQ(page.text(testid("info-value-sampler")), Json("euler"));
  EXPECT_TRUE(eventually([&] { return page.text(testid("info-open-in-studio")) == "Open in studio"; }, 30s));

  // The panel is drawn: its texts over its dark surface at the window's right.
  Json box;
  ASSERT_TRUE(eventually(
      [&] { return (box = page.run({{"kind", "rect"}, {"selector", testid("info-panel")}}).value("value", Json())).is_object(); },
      30s));
  std::optional<ManagedWindow> placed;
  ASSERT_TRUE(eventually([&] { return (placed = window_of(window.program->pid())).has_value(); }, 60s));
  GdkPixbuf* picture = nullptr;
  const bool drawn = eventually(
      [&] {
        if (picture) g_object_unref(picture);
        picture = screenshot("create-saved-info.png");
        return picture && bright_pixels(picture, placed->x + static_cast<int>(box.value("x", 0.0)),
                                        placed->y + static_cast<int>(box.value("y", 0.0)),
                                        static_cast<int>(box.value("width", 0.0)), 300) > 200;
      },
      30s);
  EXPECT_TRUE(drawn) << "the Info panel's texts are not on the screen";
  if (picture) g_object_unref(picture);
}

// Dragged from another application: a picture dropped beside the frame goes nowhere, one dropped on it reaches the
// editor (and through it the backend's upload), and a workflow JSON over 4 MiB is refused in the panel by the rule.
TEST(CreatePanelSidecarPorts, FilesDroppedOnTheStudioFrameReachItsEditor) {
  CreateWindow window;
  ASSERT_NO_FATAL_FAILURE(window.start());
  PageControl& page = window.page;
  window.script_editor();
  ASSERT_NO_FATAL_FAILURE(open_studio(page));
  ASSERT_FALSE(studio_client(window.backend()).empty());
  // The editor's script runs and answers through the frame.
  Json seen;
  ASSERT_TRUE(eventually([&] { return (seen = editor_text(page, "#dropped-files")) == "no drops"; }, 60s)) << seen;

  TempDir files;
  const auto beside = fs::canonical(files.path()) / "beside.png";
  const auto onto = fs::canonical(files.path()) / "onto.png";
  const auto large = fs::canonical(files.path()) / "large.json";
  const auto beside_bytes = picture_png(40, 30, 0xdc2828ff);
  const auto onto_bytes = picture_png(64, 48, 0x28dc50ff);
  std::ofstream(beside, std::ios::binary) << beside_bytes;
  std::ofstream(onto, std::ios::binary) << onto_bytes;
  // Sparse: its size is what the rule looks at.
  std::ofstream(large, std::ios::binary) << "{}";
  fs::resize_file(large, 4 * 1024 * 1024 + 1);

  const auto frame = page.run({{"kind", "rect"}, {"selector", STUDIO_FRAME}}).value("value", Json());
  ASSERT_TRUE(frame.is_object());
  // Where the window is now: the window manager may have placed it again since it first showed.
  std::optional<ManagedWindow> placed;
  ASSERT_TRUE(eventually([&] { return (placed = window_of(window.program->pid())).has_value(); }, 60s));
  const auto& at = *placed;
  const int frame_x = at.x + static_cast<int>(frame["x"].get<double>() + frame["width"].get<double>() / 2);
  const int frame_y = at.y + static_cast<int>(frame["y"].get<double>() + frame["height"].get<double>() / 2);
  // Halfway between the window's left edge and the frame's, over what the window shows beside the frame.
  ASSERT_GT(frame["x"].get<double>(), 40.0) << frame;
  const int beside_x = at.x + static_cast<int>(frame["x"].get<double>() / 2);

  ASSERT_TRUE(drag_and_drop({beside}, at, beside_x, frame_y)) << "the window never took the drag";
  const auto first = page.wait_event("tarvo-create-file-drop", [](const Json&) { return true; });
  EXPECT_EQ(first["payload"]["paths"], Json::array({beside.string()})) << first;
  const auto& position = first["payload"]["position"];
  ASSERT_TRUE(position["x"].is_number() && position["y"].is_number()) << first;
  EXPECT_LT(position["x"].get<double>(), frame["x"].get<double>())
      << "dropped at " << position << " in the window, the frame at " << frame
      << " now at " << page.run({{"kind", "rect"}, {"selector", STUDIO_FRAME}}).value("value", Json())
      << ", the window at " << at.x << "," << at.y << " now at " << window_of(window.program->pid())->x;

  ASSERT_TRUE(drag_and_drop({onto}, at, frame_x, frame_y)) << "the window never took the second drag";
  const std::string expected = "onto.png " + std::to_string(onto_bytes.size());
  EXPECT_TRUE(eventually([&] { return (seen = editor_text(page, "#dropped-files")).is_string() &&
                                      seen.get<std::string>().find("onto.png") != std::string::npos; },
                         60s))
      << seen;
  EXPECT_EQ(seen, expected);
  // The studio's adapter uploads the picture's bytes to the backend through the program.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& entry : window.backend().requests())
          if (entry.value("route", "") == "upload/image" &&
              base64_decoded(entry.value("body_b64", "")).find(onto_bytes) != std::string::npos)
            return true;
        return false;
      },
      60s))
      << "the dropped picture never reached the backend; toasts: " << page.text(testid("toast-region-error")).dump()
      << "; routes: " << [&] {
           std::string routes;
           for (const auto& entry : window.backend().requests()) routes += entry.value("method", "") + " " + entry.value("path", "") + ", ";
           return routes;
         }();

  ASSERT_TRUE(drag_and_drop({large}, at, frame_x, frame_y)) << "the window never took the third drag";
  Json toast;
  EXPECT_TRUE(eventually([&] { return (toast = page.text(testid("toast-region-error"))) == DROP_RULE; }, 60s)) << toast;
  EXPECT_EQ(editor_text(page, "#dropped-files"), expected);

  GdkPixbuf* picture = screenshot("create-studio-drop.png");
  if (picture) g_object_unref(picture);
}

// The window's program has a second program added and selected as its server (Settings › Servers, as a user adds
// one); only the server runs the add-on. The panel shows the server's backend, the studio's frame loads through the
// window's /remote relay, the editor's socket goes through both programs both ways, and Generate's picture shows.
TEST(CreatePanelSidecarPorts, TheStudioOfASelectedServerWorksThroughTheRelay) {
  GtkLoop gtk;
  ASSERT_TRUE(gtk.open()) << "no display";
  CreateServer server;
  ASSERT_NE(server.port(), 0);
  ASSERT_FALSE(HasFatalFailure());

  ProgramHome home;
  TempDir buses;
  SessionBus bus(buses / "bus");
  Keyring keyring(bus, KeyringHome::below(home.root() / "keyring"));
  ASSERT_TRUE(keyring.ready());
  home.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  std::optional<ManagedWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = window_of(program.pid())).has_value(); }, 60s))
      << "the window manager shows no window of the program";
  const auto click = [&](const std::string& selector) {
    EXPECT_TRUE(eventually([&] { return clicked(page, selector); }, 60s)) << "nothing to click at " << selector;
  };
  const auto shows = [&](const std::string& selector, const Json& text) {
    Json seen;
    const bool shown = eventually([&] { return (seen = page.text(selector)) == text; }, 60s);
    EXPECT_TRUE(shown) << selector << " shows " << seen.dump() << ", not " << text.dump() << "\n" << program.output();
    return shown;
  };

  // Added by its address, with no way in (a server on this computer trusts loopback callers), and connected.
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string saved_entry = "[data-testid=\"server-entry\"]:not([data-server-id=\"\"])";
  click("a[href=\"/settings\"]");
  click("a[href=\"/settings/servers\"]");
  click(testid("server-add"));
  ASSERT_TRUE(eventually(
      [&] {
        return page.run({{"kind", "fill"}, {"selector", testid("server-address")}, {"value", address}})
                   .value("value", Json()) == true;
      },
      30s));
  click(testid("server-way-none"));
  click(testid("server-save"));
  ASSERT_TRUE(shows(testid("server-form"), Json()));
  click(saved_entry + " " + testid("server-connect"));
  ASSERT_TRUE(shows(saved_entry + " " + testid("server-connected"), "Connected"));
  ASSERT_TRUE(shows(testid("title-bar-server"), "http://" + address));

  // The panel shows the server's backend, which only the server runs.
  click(testid("nav-create"));
  EXPECT_TRUE(eventually([&] { return page.text(testid("create-readiness")) == Json("Ready"); }, 90s))
      << page.text(testid("create-drawer")).dump() << program.output();
  EXPECT_EQ(page.text(testid("create-backend-badge")), Json("Running"));

  server.script_editor();
  ASSERT_NO_FATAL_FAILURE(open_studio(page));
  const auto source = page.run({{"kind", "attribute"}, {"selector", STUDIO_FRAME}, {"name", "src"}}).value("value", Json());
  const std::string remote_studio = "http://127.0.0.1:" + std::to_string(program.port()) + "/remote/api/create/studio/";
  ASSERT_TRUE(source.is_string() && source.get<std::string>().starts_with(remote_studio)) << source;
  const auto client_id = studio_client(server.backend());
  ASSERT_FALSE(client_id.empty());
  // The backend's status event reaches the editor back through both programs.
  Json status_event = Json::object();
  status_event["type"] = "status";
  status_event["data"]["status"]["exec_info"]["queue_remaining"] = 0;
  Json send = Json::object();
  send["send_event"] = Json::array({Json{{"event", status_event}, {"client_id", client_id}}});
  Json seen;
  EXPECT_TRUE(eventually(
      [&] {
        server.backend().script(send);
        return eventually([&] { return (seen = editor_text(page, "#socket-events")) == "queue_remaining 0"; }, 5s);
      },
      60s))
      << seen;

  generate_and_see_the_picture(page, server.backend(), client_id, *window, "create-studio-remote.png");

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
