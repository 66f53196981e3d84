// The desktop commands as the window uses them, with real input on the X
// server: the tile menu opened by a right-click copies the picture to the
// clipboard (read back with xclip) and shows its folder (through a recording
// xdg-open first on the program's PATH); files dragged from another
// application and dropped on the window are read back once through the
// page's bridge, and not at all once touched after the drop. The open menu
// is saved to build/test-output/tile-menu.png.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/drag_source.h"
#include "shell/gtk_loop.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, mode);
}

// The bytes as the bridge answers them: one number a byte.
Json byte_array(const std::string& bytes) {
  Json array = Json::array();
  for (unsigned char byte : bytes) array.push_back(byte);
  return array;
}

struct Rgb {
  int r, g, b;
};

// Pixels of the screen's rectangle for which `counts` holds, and the whole screen saved under the build's
// test-output folder as `name`.
int pixels_saved(int x, int y, int width, int height, const std::string& name,
                 const std::function<bool(Rgb)>& counts) {
  return on_main_loop([&] {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!picture) return -1;
    fs::create_directories(test_output_dir());
    gdk_pixbuf_save(picture, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_get_pixels(picture);
    int count = 0;
    for (int row = std::max(y, 0); row < y + height && row < gdk_pixbuf_get_height(picture); ++row)
      for (int column = std::max(x, 0); column < x + width && column < gdk_pixbuf_get_width(picture); ++column) {
        const guchar* p = pixels + row * stride + column * channels;
        if (counts({p[0], p[1], p[2]})) ++count;
      }
    g_object_unref(picture);
    return count;
  });
}

// Brighter than the page's dark surfaces: drawn text, a thumbnail.
bool bright(Rgb p) { return p.r + p.g + p.b > 3 * 150; }
// The page's accent, which marks the menu's entry under the pointer.
bool accent(Rgb p) { return std::abs(p.r - 0x5f) <= 12 && std::abs(p.g - 0xb3) <= 12 && std::abs(p.b - 0xb3) <= 12; }

// The program's window as the window manager lists it.
struct ManagedWindow {
  unsigned long id = 0;
  int x = 0, y = 0;
};

std::optional<ManagedWindow> window_of(pid_t pid) {
  std::istringstream in(command_output({"wmctrl", "-lpG"}));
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

std::string testid(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

std::string tile(const std::string& filename) {
  return testid("gallery-tile") + "[data-filename=\"" + filename + "\"]";
}

// A recording xdg-open: each start leaves its arguments and what its input is.
constexpr const char* RECORDING_XDG_OPEN = R"SH(#!/bin/sh
{
  for argument in "$@"; do printf 'argument %s\n' "$argument"; done
  printf 'input %s\n' "$(readlink /proc/self/fd/0)"
} >"$0.record.tmp" && mv "$0.record.tmp" "$0.record"
)SH";

// One program with one small PNG in a watched folder, shown in the window's
// gallery, and the recording xdg-open first on its PATH.
class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_.open()) << "no display";
    picture_ = fs::canonical(media_.path()) / "pic.png";
    command_output({"vips", "gaussnoise", picture_.string(), "48", "32", "--mean", "160", "--sigma", "40"});
    ASSERT_TRUE(fs::exists(picture_));
    fs::create_directories(tools_ / "bin");
    write_file(tools_ / "bin" / "xdg-open", RECORDING_XDG_OPEN, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    home_.set("PATH", (tools_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    home_.set("QUILLMARSH_TEST_PAGE_SCRIPT", page_.script().string());
    // The program's own input is a file rather than /dev/null, as from a terminal, so that a child handed that
    // input would show it.
    const auto starter = tools_ / "program";
    write_file(starter, "#!/bin/sh\nexec '" + program_binary().string() + "' \"$@\" <\"$0\"\n", fs::perms::owner_all);
    home_.use_program(starter);

    program_ = std::make_unique<ProgramRun>(home_);
    page_.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
    ASSERT_TRUE(eventually([&] { return (window_ = window_of(program_->pid())).has_value(); }, 60s))
        << "the window manager shows no window of the program";
    const auto base = "http://127.0.0.1:" + std::to_string(program_->port());
    const auto added = command_output({"curl", "-s", "--max-time", "10", "-X", "POST", "-H",
                                       "Content-Type: application/json", "-d",
                                       Json{{"path", media_.path().string()}}.dump(), base + "/api/directories"});
    ASSERT_EQ(Json::parse(added, nullptr, false).value("message", ""), "Directory added, initial scan queued") << added;
    ASSERT_TRUE(eventually([&] { return page_.text(tile("pic.png")).is_string(); }, 120s))
        << page_.text(testid("gallery-count"));
    // Its thumbnail (bright noise) is drawn, so that the screen saved with the menu shows the tile as a user sees it.
    const auto at = on_screen(tile("pic.png"));
    ASSERT_TRUE(at);
    const auto [left, top, width, height] = *at;
    EXPECT_TRUE(eventually(
        [&] {
          const int drawn = pixels_saved(left, top, width, height, "desktop-window-gallery.png", bright);
          return drawn > width * height / 4;
        },
        60s))
        << "no thumbnail on the tile";
  }

  void TearDown() override {
    if (!program_) return;
    page_.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
    EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  }

  // Where the element is on the screen (left, top, width, height), from the window's place and the page's layout.
  std::optional<std::array<int, 4>> on_screen(const std::string& selector) {
    const auto box = page_.run({{"kind", "rect"}, {"selector", selector}}).value("value", Json());
    if (!box.is_object()) return std::nullopt;
    return std::array{window_->x + static_cast<int>(box["x"].get<double>()),
                      window_->y + static_cast<int>(box["y"].get<double>()),
                      static_cast<int>(box["width"].get<double>()),
                      static_cast<int>(box["height"].get<double>())};
  }

  // Off the element's middle, where click() goes: a move to where the pointer already is never ends its --sync.
  void hover(const std::string& selector) {
    const auto at = on_screen(selector);
    ASSERT_TRUE(at) << "nothing on the page matches " << selector;
    const auto [left, top, width, height] = *at;
    command_output(
        {"xdotool", "mousemove", "--sync", std::to_string(left + width / 3), std::to_string(top + height / 3)});
  }

  // A real click of `button` on the element, at the fractions of its width and height given.
  void click(const std::string& selector, const std::string& button, double across = 0.5, double down = 0.5) {
    const auto at = on_screen(selector);
    ASSERT_TRUE(at) << "nothing on the page matches " << selector;
    const auto [left, top, width, height] = *at;
    command_output({"xdotool", "mousemove", "--sync", std::to_string(left + static_cast<int>(width * across)),
                    std::to_string(top + static_cast<int>(height * down)), "click", button});
  }

  // Right-clicks near the tile's lower right corner and waits for the page's menu, then saves the screen with it.
  void open_tile_menu(const std::string& filename, const std::string& hovered) {
    const auto tile_box = on_screen(tile(filename));
    ASSERT_TRUE(tile_box);
    ASSERT_NO_FATAL_FAILURE(click(tile(filename), "3", 0.9, 0.9));
    // "Share…" joins once the page knows the item is of the main library (it asks when a menu first opens).
    Json entries;
    ASSERT_TRUE(eventually_is([&] { return page_.text(testid("tile-context-menu")); },
                              [](const Json& text) { return text == "OpenCopy imageShow in folderShare…"; }, 30s,
                              &entries))
        << entries;
    // The web view paints a moment after the page changed: the screen is saved once the menu is drawn, with the
    // pointer on `hovered` (the tile's tooltip goes, and the entry shows the accent). Only the menu's part below the
    // tile counts, where nothing was drawn before.
    ASSERT_NO_FATAL_FAILURE(hover(testid(hovered)));
    const auto menu = on_screen(testid("tile-context-menu"));
    ASSERT_TRUE(menu);
    const auto [left, top, width, height] = *menu;
    const int below = (*tile_box)[1] + (*tile_box)[3] + 1;
    ASSERT_GT(top + height, below + 40) << "the menu opened over the tile";
    EXPECT_TRUE(eventually(
        [&] {
          const int highlighted = pixels_saved(left, below, width, top + height - below, "tile-menu.png", accent);
          return highlighted > 20 * width / 2;
        },
        30s))
        << "the menu is not on the screen";
  }

  GtkLoop gtk_;
  TempDir media_;
  TempDir tools_;
  fs::path picture_;
  ProgramHome home_;
  PageControl page_;
  std::unique_ptr<ProgramRun> program_;
  std::optional<ManagedWindow> window_;
};

TEST_F(DesktopWindow, CopyImageFromTheTileMenuPutsThePngOnTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(open_tile_menu("pic.png", "tile-menu-copy"));
  ASSERT_NO_FATAL_FAILURE(click(testid("tile-menu-copy"), "1"));

  EXPECT_TRUE(eventually_is([&] { return page_.text(testid("toast-region-info")); },
                            [](const Json& text) { return text == "Copied to clipboard!"; }, 60s));
  // xclip keeps serving the selection from a process of its own, which takes it a moment after the answer.
  const auto expected = read_bytes(picture_);
  ASSERT_FALSE(expected.empty());
  std::string pasted;
  EXPECT_TRUE(eventually(
      [&] {
        const auto read = util::process::run(
            {.argv = {"xclip", "-o", "-selection", "clipboard", "-t", "image/png"},
             .timeout = std::chrono::seconds(10)});
        pasted = read.out;
        return read.success() && pasted == expected;
      },
      30s))
      << "the clipboard holds " << pasted.size() << " bytes, the file " << expected.size();
}

TEST_F(DesktopWindow, ShowInFolderFromTheTileMenuOpensTheCanonicalFolder) {
  ASSERT_NO_FATAL_FAILURE(open_tile_menu("pic.png", "tile-menu-show-in-folder"));
  ASSERT_NO_FATAL_FAILURE(click(testid("tile-menu-show-in-folder"), "1"));

  const auto record = tools_ / "bin" / "xdg-open.record";
  const auto expected = "argument " + picture_.parent_path().string() + "\ninput /dev/null\n";
  EXPECT_TRUE(eventually_is([&] { return read_bytes(record); },
                            [&](const std::string& text) { return text == expected; }, 60s));
}

TEST_F(DesktopWindow, FilesDroppedOnTheWindowAreReadBackOnce) {
  TempDir files;
  const auto image = fs::canonical(files.path()) / "a.png";
  const auto workflow = fs::canonical(files.path()) / "workflow.json";
  command_output({"vips", "gaussnoise", image.string(), "24", "16"});
  write_file(workflow, R"({"3":{"class_type":"KSampler","inputs":{"seed":5}}})");
  ASSERT_TRUE(fs::exists(image));

  GtkWidget* source = on_main_loop([&] { return make_drag_source({image, workflow}); });
  std::string source_id;
  ASSERT_TRUE(eventually_is(
      [] { return command_output({"xdotool", "search", "--onlyvisible", "--name", "^Drag source$"}); },
      [](const std::string& ids) { return !ids.empty(); }, 30s, &source_id));
  source_id = source_id.substr(0, source_id.find('\n'));

  // Pressed in the source, moved out of it (GTK starts dragging past a threshold) and over the window's middle.
  const int x = window_->x + 640, y = window_->y + 400;
  const auto drag_onto_window = [&] {
    command_output({"xdotool", "mousemove", "--window", source_id, "--sync", "60", "60", "mousedown", "1", "sleep",
                    "0.2", "mousemove", "--sync", "90", "90", "sleep", "0.2", "mousemove", "--sync",
                    std::to_string((90 + x) / 2), std::to_string((90 + y) / 2), "sleep", "0.2", "mousemove", "--sync",
                    std::to_string(x), std::to_string(y)});
    // The button is let go only once the window has said it takes the drop: a release before that cancels the
    // drag. A machine under load may lose the first moves, so the pointer keeps moving a pixel until then.
    int nudge = 0;
    const bool accepted = eventually(
        [&] {
          if (on_main_loop([&] { return drag_accepted_by(source, window_->id); })) return true;
          command_output({"xdotool", "mousemove", "--sync", std::to_string(x + (++nudge % 2)), std::to_string(y)});
          return false;
        },
        30s);
    command_output({"xdotool", "mouseup", "1"});
    return accepted;
  };
  ASSERT_TRUE(drag_onto_window()) << "the window never took the drag";
  const auto drop = page_.wait_event("tarvo-create-file-drop", [](const Json&) { return true; });
  EXPECT_EQ(drop["payload"]["paths"], (Json{image.string(), workflow.string()})) << drop;

  // Each file reads back once with its bytes; the image a second time finds no drop.
  struct Read {
    fs::path file;
    const char* mime;
  };
  for (const auto& [file, mime] : {Read{image, "image/png"}, Read{workflow, "application/json"}}) {
    SCOPED_TRACE(file.filename().string());
    const auto answer = page_.invoke("read_create_drop_file", {{"path", file.string()}});
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump().substr(0, 400);
    EXPECT_EQ(answer["value"]["name"], file.filename().string());
    EXPECT_EQ(answer["value"]["mime"], mime);
    EXPECT_EQ(answer["value"]["bytes"], byte_array(read_bytes(file)));
  }
  EXPECT_EQ(page_.invoke("read_create_drop_file", {{"path", image.string()}}),
            (Json{{"ok", false}, {"error", "Drop this file into the studio before reading it."}}));

  // Dropped again, then touched before the read: the file is no longer the one dropped.
  ASSERT_TRUE(drag_onto_window()) << "the window never took the second drag";
  page_.wait_event("tarvo-create-file-drop", [&](const Json& report) { return report["at"] > drop["at"]; });
  fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(2));
  EXPECT_EQ(page_.invoke("read_create_drop_file", {{"path", image.string()}}),
            (Json{{"ok", false}, {"error", "The dropped file changed. Drop it again."}}));

  on_main_loop([&] { gtk_widget_destroy(source); });
}

}  // namespace
