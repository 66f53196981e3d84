// The native player in the real window, with the tests' switch that opens the native path and the real decoding
// helper built beside the program. The page's bridge opens clips made here with ffmpeg, the helper decodes them,
// and the program draws its frames with OpenGL in a borderless window over the rectangle the page asked for, with
// its own controls. The screen is read back from the root window and checked at named points; keys and clicks
// reach the native window through xdotool, and the controls' texts are read through the accessibility bus.
// Screenshots go to build/test-output/native-video.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

void PrintTo(const Rgb& c, std::ostream* out) { *out << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

constexpr Rgb kRed{200, 40, 40};
constexpr Rgb kBlue{40, 40, 200};
constexpr Rgb kGreen{40, 200, 40};
constexpr int kTolerance = 16;

bool near(Rgb a, Rgb b, int tolerance = kTolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string hex(Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// ---- Clips -----------------------------------------------------------------------------------------------------

// A lavfi source of one colour, in RGB so that the conversion below is the only one.
std::string colour_source(Rgb c, int width, int height, int seconds) {
  return "color=c=" + hex(c) + ":s=" + std::to_string(width) + "x" + std::to_string(height) +
         ":r=30:d=" + std::to_string(seconds) + ",format=rgb24";
}

// Left half `left`, right half `right`.
std::string two_colour_source(Rgb left, Rgb right, int width, int height, int seconds) {
  const auto half = [&](Rgb c) {
    return "color=c=" + hex(c) + ":s=" + std::to_string(width / 2) + "x" + std::to_string(height) +
           ":r=30:d=" + std::to_string(seconds);
  };
  return half(left) + "[l];" + half(right) + "[r];[l][r]hstack,format=rgb24[out0]";
}

// An H.264 clip of the lavfi graph `source`, converted to BT.709 narrow range and tagged so.
void make_clip(const std::filesystem::path& out, const std::string& source) {
  command_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-vf",
                  "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                  "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
                  "-movflags", "+faststart", out.string()},
                 180s);
  ASSERT_TRUE(std::filesystem::exists(out)) << out;
}

// The same clip with a display matrix of `degrees` (the muxer writes it from the stream's rotate tag on a copy).
void make_rotated_clip(const std::filesystem::path& out, const std::string& source, int degrees) {
  const auto plain = out.parent_path() / ("plain-" + out.filename().string());
  ASSERT_NO_FATAL_FAILURE(make_clip(plain, source));
  command_output({"ffmpeg", "-v", "error", "-y", "-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
                  "rotate=" + std::to_string(degrees), out.string()},
                 120s);
  ASSERT_TRUE(std::filesystem::exists(out)) << out;
}

// The first frame as ffmpeg shows it (rotation applied): width, height and RGB bytes.
struct Frame {
  int width = 0, height = 0;
  std::string rgb;
  Rgb at(int x, int y) const {
    const auto i = static_cast<std::size_t>((y * width + x) * 3);
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

Frame first_frame(const std::filesystem::path& clip, int width, int height) {
  Frame frame{width, height, {}};
  const auto raw = clip.parent_path() / (clip.stem().string() + ".rgb");
  command_output({"ffmpeg", "-v", "error", "-y", "-i", clip.string(), "-frames:v", "1", "-vf",
                  "scale=in_color_matrix=bt709:in_range=tv,format=rgb24", "-f", "rawvideo", raw.string()},
                 60s);
  frame.rgb = read_file(raw);
  return frame;
}

// ---- The screen ------------------------------------------------------------------------------------------------

using Picture = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

Picture grab_screen() {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return {nullptr, &g_object_unref};
  GdkWindow* root = gdk_get_default_root_window();
  return Picture(gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)),
                 &g_object_unref);
}

Rgb pixel_at(GdkPixbuf* picture, int x, int y) {
  if (!picture || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(picture) || y >= gdk_pixbuf_get_height(picture))
    return {-1000, -1000, -1000};
  const guchar* p = gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return {p[0], p[1], p[2]};
}

std::filesystem::path output_folder() {
  auto folder = test_output_dir() / "native-video";
  std::filesystem::create_directories(folder);
  return folder;
}

void save(GdkPixbuf* picture, const std::string& name) {
  ASSERT_NE(picture, nullptr) << name;
  EXPECT_TRUE(gdk_pixbuf_save(picture, (output_folder() / name).c_str(), "png", nullptr, nullptr)) << name;
}

// Grabs the screen until `accept` holds for it (or the deadline passes), and saves the last grab as `name`.
::testing::AssertionResult screen_shows(const std::string& name, const std::function<bool(GdkPixbuf*)>& accept,
                                        std::chrono::milliseconds limit = 10s) {
  Picture last(nullptr, &g_object_unref);
  const bool shown = eventually(
      [&] {
        last = grab_screen();
        return last && accept(last.get());
      },
      limit);
  if (last) gdk_pixbuf_save(last.get(), (output_folder() / name).c_str(), "png", nullptr, nullptr);
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << ": the screen did not show it within " << limit.count()
                                       << " ms (last grab saved)";
}

// Whether the picture shows more than a blank window: a web view that is still being drawn shows one or two
// colours.
bool drawn(GdkPixbuf* picture) {
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(picture); y += 7)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); x += 7) {
      const auto p = pixel_at(picture, x, y);
      colours.insert(std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | std::uint32_t(p.b));
    }
  return colours.size() >= 16;
}

// An acceptance for screen_shows: the screen is drawn and stopped changing (two grabs 300 ms apart agree).
std::function<bool(GdkPixbuf*)> settled() {
  auto previous = std::make_shared<std::string>();
  return [previous](GdkPixbuf* picture) {
    if (!drawn(picture)) return false;
    std::this_thread::sleep_for(300ms);
    std::string now(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(picture)), gdk_pixbuf_get_byte_length(picture));
    const bool same = now == *previous;
    *previous = std::move(now);
    return same;
  };
}

// ---- X windows -------------------------------------------------------------------------------------------------

struct XWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;  // absolute
};

void PrintTo(const XWindow& w, std::ostream* out) {
  *out << (w.id.empty() ? "(none)" : w.id) << " " << w.width << "x" << w.height << "+" << w.x << "+" << w.y;
}

int field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  if (at == std::string::npos) return -100000;
  return std::atoi(text.c_str() + at + name.size());
}

std::optional<XWindow> window_info(const std::string& id) {
  const auto info = command_output({"xwininfo", "-id", id}, 10s);
  if (info.empty()) return std::nullopt;
  return XWindow{id, field(info, "Absolute upper-left X:"), field(info, "Absolute upper-left Y:"),
                 field(info, "Width:"), field(info, "Height:")};
}

// The program's main window (its client window, undecorated).
std::optional<XWindow> main_window() {
  std::istringstream ids(command_output({"xdotool", "search", "--onlyvisible", "--name", "^Hollowmere$"}, 10s));
  std::string id;
  if (!std::getline(ids, id) || id.empty()) return std::nullopt;
  return window_info(id);
}

// Mapped override-redirect windows that are children of the root window.
std::vector<XWindow> override_redirect_windows() {
  std::vector<XWindow> found;
  std::istringstream lines(command_output({"xwininfo", "-root", "-children"}, 10s));
  const std::regex row(R"(^\s*(0x[0-9a-f]+)\s.*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const auto info = command_output({"xwininfo", "-id", m[1]}, 10s);
    if (info.find("Override Redirect State: yes") == std::string::npos) continue;
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    found.push_back({m[1], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])});
  }
  return found;
}

// The native window: a mapped override-redirect window of `width` × `height` (the tooltips and menus GTK maps
// the same way have other sizes).
std::optional<XWindow> native_window(int width, int height) {
  for (const auto& w : override_redirect_windows())
    if (w.width == width && w.height == height) return w;
  return std::nullopt;
}

bool mapped(const std::string& id) {
  return command_output({"xwininfo", "-id", id}, 10s).find("Map State: IsViewable") != std::string::npos;
}

// ---- The controls, through the accessibility bus ----------------------------------------------------------------

// Lists the program's own widgets (not the page's) with role, name, description (GTK gives a widget's tooltip
// there), whether they show, and where on the screen.
constexpr const char* kAccessibleTree = R"PY(
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
pid = int(sys.argv[1])
found = []
def walk(node, depth):
    if node is None or depth > 60:
        return
    try:
        role = node.get_role_name()
        if role.startswith("document"):
            return
        states = node.get_state_set()
        box = node.get_extents(Atspi.CoordType.SCREEN)
        found.append({"role": role, "name": node.get_name() or "", "description": node.get_description() or "",
                      "showing": states.contains(Atspi.StateType.SHOWING),
                      "visible": states.contains(Atspi.StateType.VISIBLE),
                      "x": box.x, "y": box.y, "width": box.width, "height": box.height})
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1)
    except Exception:
        pass
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
    except Exception:
        pass
print(json.dumps(found))
)PY";

class Accessibles {
 public:
  explicit Accessibles(pid_t pid) : pid_(pid) { std::ofstream(dir_ / "tree.py") << kAccessibleTree; }
  Json all() const {
    const auto text = command_output({"/usr/bin/python3", (dir_ / "tree.py").string(), std::to_string(pid_)}, 60s);
    auto tree = Json::parse(text, nullptr, false);
    return tree.is_array() ? tree : Json::array();
  }
  // The first accessible for which `accept` holds that shows on the screen (or, with `hidden_parent`, that is
  // visible itself while the controls around it may be hidden), or null.
  Json find(const std::function<bool(const Json&)>& accept, bool hidden_parent = false) const {
    for (const auto& node : all())
      if (node.value(hidden_parent ? "visible" : "showing", false) && accept(node)) return node;
    return nullptr;
  }

 private:
  pid_t pid_;
  TempDir dir_;
};

// ---- The program -----------------------------------------------------------------------------------------------

Json payload_of(const Json& report) {
  const auto& payload = report["payload"];
  if (payload.is_string()) return Json::parse(payload.get<std::string>(), nullptr, false);
  return payload;
}

std::filesystem::path helper_binary() { return program_binary().parent_path() / "quillmarsh-native-video"; }

std::vector<pid_t> helpers_of(const ProgramRun& program) {
  std::vector<pid_t> helpers;
  for (const pid_t pid : program.descendants())
    if (read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find("quillmarsh-native-video") != std::string::npos &&
        process_running(pid))
      helpers.push_back(pid);
  return helpers;
}

struct Viewport {
  int x, y, width, height;
};

// One program with the native path open, its page driven through PageControl.
class NativePlayer {
 public:
  explicit NativePlayer(std::vector<std::pair<std::string, std::string>> env = {}, bool accessible = false) {
    home_.set("QUILLMARSH_TEST_NATIVE_RENDERER", "1");
    home_.set("QUILLMARSH_TEST_PAGE_SCRIPT", page_.script().string());
    if (accessible) home_.set("NO_AT_BRIDGE", std::nullopt);
    for (auto& [name, value] : env) home_.set(name, value);
    program_ = std::make_unique<ProgramRun>(home_);
    page_.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
    // The page brings the stored choice at load; the native choice comes after it.
    page_.wait_call("native_video_set_desktop_player_mode", [](const Json&) { return true; }, 60s);
  }

  PageControl& page() { return page_; }
  ProgramRun& program() { return *program_; }
  ProgramHome& home() { return home_; }

  void choose_native() {
    const auto record = page_.invoke("native_video_set_desktop_player_mode", {{"mode", "native"}});
    ASSERT_EQ(record.value("ok", false), true) << record.dump();
    EXPECT_EQ(record["value"], Json({{"desktop_shell", true},
                                     {"native_renderer_available", true},
                                     {"safe_mode", false},
                                     {"desktop_player_mode", "native"}}))
        << record.dump();
  }

  // Opens `clip` natively and places it; the generation, once the native snapshot came.
  std::uint64_t open(const std::filesystem::path& clip, Viewport at = {200, 150, 640, 360}, std::int64_t item = 1) {
    const auto opened =
        page_.invoke("native_video_open", {{"itemId", item}, {"path", clip.string()}, {"resumePosition", 0}}, 60s);
    EXPECT_EQ(opened.value("ok", false), true) << opened.dump() << "\n" << program_->output();
    EXPECT_EQ(opened["value"].value("presentation", ""), "preparing_native") << opened.dump();
    const auto generation = opened["value"].value("generation", std::uint64_t{0});
    EXPECT_GT(generation, 0u) << opened.dump();
    const auto placed = place(at);
    EXPECT_EQ(placed, Json({{"ok", true}, {"value", nullptr}})) << placed.dump();
    const auto shown = wait_snapshot(generation, "native_video", 10s);
    EXPECT_TRUE(shown.is_object()) << "no native_video snapshot within 10 s\n" << program_->output();
    return generation;
  }

  Json place(Viewport at, bool visible = true) {
    return page_.invoke("native_video_set_viewport",
                        {{"request", {{"x", at.x}, {"y", at.y}, {"width", at.width}, {"height", at.height},
                                      {"visible", visible}}}});
  }

  // The first `native-video-snapshot` of `generation` saying `presentation` for which `accept` holds.
  // With `after`, only snapshots the page received after that page time count.
  Json wait_snapshot(std::uint64_t generation, const std::string& presentation, std::chrono::milliseconds limit,
                     const std::function<bool(const Json&)>& accept = {}, double after = -1) {
    const auto report = page_.wait_event(
        "native-video-snapshot",
        [&](const Json& r) {
          const auto s = payload_of(r);
          return s.is_object() && r.value("at", 0.0) > after && s.value("generation", std::uint64_t{0}) == generation &&
                 s.value("presentation", "") == presentation && (!accept || accept(s));
        },
        limit);
    return report.is_null() ? report : payload_of(report);
  }

  Json wait_native_event(const std::string& type, std::uint64_t generation, std::chrono::milliseconds limit = 10s) {
    const auto report = page_.wait_event(
        "native-video-event",
        [&](const Json& r) {
          const auto e = payload_of(r);
          return e.is_object() && e.value("type", "") == type && e.value("generation", std::uint64_t{0}) == generation;
        },
        limit);
    return report.is_null() ? report : payload_of(report);
  }

  // The main window, and the native window at its origin plus the viewport's corner.
  XWindow main() {
    std::optional<XWindow> found;
    EXPECT_TRUE(eventually([&] { return (found = main_window()).has_value(); }, 30s)) << "no main window";
    return found.value_or(XWindow{});
  }
  XWindow native(Viewport at) {
    std::optional<XWindow> found;
    const auto origin = main();
    const bool there = eventually(
        [&] {
          found = native_window(at.width, at.height);
          return found && found->x == origin.x + at.x && found->y == origin.y + at.y;
        },
        10s);
    EXPECT_TRUE(there) << "native window " << ::testing::PrintToString(found.value_or(XWindow{})) << ", main window "
                       << ::testing::PrintToString(origin) << ", viewport " << at.x << "," << at.y << " " << at.width
                       << "x" << at.height;
    return found.value_or(XWindow{});
  }

  // Keyboard focus on the native window (an override-redirect window takes it only when given), then `keys`.
  void keys(const XWindow& window, std::vector<std::string> keys) {
    command_output({"xdotool", "windowfocus", window.id}, 10s);
    const bool focused = eventually([&] {
      const auto focus = command_output({"xdotool", "getwindowfocus"}, 10s);
      return std::stoul("0" + focus.substr(0, focus.find('\n'))) == std::stoul(window.id, nullptr, 16);
    }, 10s);
    EXPECT_TRUE(focused) << "the native window does not hold the keyboard focus";
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "50"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    command_output(argv, 20s);
  }

  // The pointer over the native window's point, so that its controls show.
  // Each call moves the pointer a pixel from where the last one left it: an idle pointer hides the controls.
  void hover(const XWindow& window, int x, int y) {
    nudge_ = !nudge_;
    command_output({"xdotool", "mousemove", std::to_string(window.x + x + (nudge_ ? 1 : 0)), std::to_string(window.y + y)},
                   10s);
  }

  void quit() {
    page_.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
    EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  }

 private:
  ProgramHome home_;
  PageControl page_;
  std::unique_ptr<ProgramRun> program_;
  bool nudge_ = false;
};

// A pointer that keeps moving a pixel to and fro over a point of the screen, as a hand on a mouse does, until
// it is dropped: the controls show while it moves over the native window.
class MovingPointer {
 public:
  MovingPointer(int x, int y) : thread_([this, x, y] {
      for (int step = 0; !stop_.load(); ++step) {
        command_output({"xdotool", "mousemove", std::to_string(x + step % 2), std::to_string(y)}, 5s);
        std::this_thread::sleep_for(100ms);  // the pace of the hand, not a wait for anything
      }
    }) {}
  ~MovingPointer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The pixel of the native window's point (x, y), on the screen.
Rgb native_pixel(GdkPixbuf* screen, const XWindow& window, int x, int y) {
  return pixel_at(screen, window.x + x, window.y + y);
}

// Pixels of a rectangle that are near white: the controls' icons and texts.
int white_pixels(GdkPixbuf* picture, int x, int y, int width, int height) {
  int count = 0;
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column) {
      const auto p = pixel_at(picture, column, row);
      if (p.r > 200 && p.g > 200 && p.b > 200) ++count;
    }
  return count;
}

bool hud_showing(GdkPixbuf* screen, const XWindow& window) {
  return white_pixels(screen, window.x, window.y + window.height - 70, window.width, 70) > 80;
}

class Clips {
 public:
  std::filesystem::path red() { return made("red.mp4", colour_source(kRed, 640, 360, 8)); }
  std::filesystem::path halves() { return made("halves.mp4", two_colour_source(kRed, kBlue, 640, 360, 8)); }
  // Long enough for the checks that read the controls through the accessibility bus.
  std::filesystem::path four_by_three() { return made("green-4x3.mp4", colour_source(kGreen, 480, 360, 90)); }
  std::filesystem::path rotated() {
    const auto out = dir_ / "rotated.mp4";
    if (!std::filesystem::exists(out)) make_rotated_clip(out, two_colour_source(kRed, kBlue, 640, 360, 8), 90);
    return out;
  }
  std::filesystem::path long_red(int seconds) {
    return made("red-" + std::to_string(seconds) + "s.mp4", colour_source(kRed, 640, 360, seconds));
  }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  std::filesystem::path made(const std::string& name, const std::string& source) {
    const auto out = dir_ / name;
    if (!std::filesystem::exists(out)) make_clip(out, source);
    return out;
  }
  TempDir dir_;
};

void require_helper() { ASSERT_TRUE(std::filesystem::exists(helper_binary())) << helper_binary() << " is not built"; }

constexpr Viewport kArea{200, 150, 640, 360};

}  // namespace

// A red clip: frames on the screen in an override-redirect window at the main window's origin plus the
// viewport's corner, and the controls' own screenshot written once when playback passes half a second.
TEST(WindowNativePlayer, FramesOfARedClipStandOverTheViewportAndTheHudScreenshotIsWrittenOnce) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.red();
  TempDir shots;
  const auto hud_file = shots / "hud.png";
  NativePlayer player({{"QUILLMARSH_NATIVE_HUD_SCREENSHOT", hud_file.string()}});
  ASSERT_NO_FATAL_FAILURE(player.choose_native());
  // The pointer rests where the window comes, moving: the controls show from its first frame on, so the
  // controls' screenshot at half a second has them.
  const auto main = player.main();
  auto pointer = std::make_unique<MovingPointer>(main.x + kArea.x + 320, main.y + kArea.y + 200);
  const auto generation = player.open(clip, kArea);
  ASSERT_GT(generation, 0u);
  const auto window = player.native(kArea);
  ASSERT_FALSE(window.id.empty());

  Rgb seen;
  EXPECT_TRUE(screen_shows("playing-with-hud.png", [&](GdkPixbuf* screen) {
    seen = native_pixel(screen, window, 320, 100);
    return near(seen, kRed) && hud_showing(screen, window);
  })) << "at (320, 100): " << ::testing::PrintToString(seen);

  // The controls' screenshot: once, after the position passed 0.5 s.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(hud_file) && std::filesystem::file_size(hud_file) > 0; },
                         20s))
      << player.program().output();
  Picture hud(nullptr, &g_object_unref);
  ASSERT_TRUE(eventually([&] {
    hud = Picture(gdk_pixbuf_new_from_file(hud_file.c_str(), nullptr), &g_object_unref);
    return hud != nullptr;
  }, 10s));
  EXPECT_EQ(gdk_pixbuf_get_width(hud.get()), 640);
  EXPECT_EQ(gdk_pixbuf_get_height(hud.get()), 360);
  const auto centre = pixel_at(hud.get(), 320, 180);
  EXPECT_TRUE(near(centre, kRed)) << ::testing::PrintToString(centre);
  EXPECT_GT(white_pixels(hud.get(), 0, 290, 640, 70), 80) << "no white icons in the controls' row";
  // The row's backdrop is the dark gradient: in the row's padding, beside and below its controls, the picture
  // is darkened.
  const auto under = pixel_at(hud.get(), 30, 342);
  EXPECT_LT(under.r, kRed.r - 60) << ::testing::PrintToString(under);
  save(hud.get(), "hud-screenshot.png");
  pointer.reset();
  struct stat first{};
  ASSERT_EQ(::stat(hud_file.c_str(), &first), 0);
  // Playback goes on (more playback states come) and the file stays as it was.
  const auto later = player.wait_snapshot(generation, "native_video", 20s,
                                          [](const Json& s) { return s["playback"].value("position", 0.0) >= 3.0; });
  EXPECT_TRUE(later.is_object()) << "playback did not reach 3 s";
  struct stat after{};
  ASSERT_EQ(::stat(hud_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  player.quit();
}

// The player's keys on the native window: pause, speed up and back, close; the speed badge read through the
// accessibility bus.
TEST(WindowNativePlayer, KeysOnTheNativeWindowPauseChangeTheSpeedAndAskToClose) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.red();
  NativePlayer player({}, true);
  ASSERT_NO_FATAL_FAILURE(player.choose_native());
  const auto generation = player.open(clip, kArea);
  ASSERT_GT(generation, 0u);
  const auto window = player.native(kArea);
  ASSERT_FALSE(window.id.empty());
  Accessibles widgets(player.program().pid());

  player.keys(window, {"space"});
  EXPECT_TRUE(player.wait_snapshot(generation, "native_video", 10s, [](const Json& s) {
    return s["playback"].value("paused", false);
  }).is_object()) << "no paused snapshot after space";

  player.keys(window, {"plus", "plus"});
  EXPECT_TRUE(player.wait_snapshot(generation, "native_video", 10s, [](const Json& s) {
    return std::abs(s["playback"].value("speed", 0.0) - 1.5) < 1e-9;
  }).is_object()) << "no snapshot at speed 1.5 after plus twice";
  Json badge;
  EXPECT_TRUE(eventually([&] {
    badge = widgets.find([](const Json& n) { return n.value("role", "") == "label" && n.value("name", "") == "1.50×"; }, true);
    return badge.is_object();
  }, 20s)) << "no speed badge reading 1.50× among " << widgets.all().dump();

  player.keys(window, {"BackSpace"});
  EXPECT_TRUE(player.wait_snapshot(generation, "native_video", 10s, [](const Json& s) {
    return std::abs(s["playback"].value("speed", 0.0) - 1.0) < 1e-9 && s["playback"].value("paused", false);
  }).is_object()) << "no snapshot back at speed 1.0";
  EXPECT_TRUE(eventually([&] {
    return widgets.find([](const Json& n) { return n.value("name", "") == "1.50×"; }, true).is_null();
  }, 20s)) << "the speed badge still shows after BackSpace";

  player.keys(window, {"Escape"});
  EXPECT_EQ(player.wait_native_event("close_requested", generation),
            Json({{"type", "close_requested"}, {"generation", generation}}));
  player.quit();
}

// The display-mode button, clicked where the accessibility bus says it is: its tooltip reads "Display mode: Fill"
// and a 4:3 clip in the 16:9 area then covers all of it.
// The area is wide enough for the whole row of controls (a 640-pixel window cuts its right end off).
TEST(WindowNativePlayer, TheDisplayModeButtonFillsTheAreaWithAFourByThreeClip) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.four_by_three();
  NativePlayer player({}, true);
  ASSERT_NO_FATAL_FAILURE(player.choose_native());
  const Viewport wide{40, 60, 1200, 675};
  const auto generation = player.open(clip, wide);
  ASSERT_GT(generation, 0u);
  const auto window = player.native(wide);
  ASSERT_FALSE(window.id.empty());

  // Fit: black bars left and right of a 480-wide picture.
  Rgb left, centre;
  EXPECT_TRUE(screen_shows("fit-mode.png", [&](GdkPixbuf* screen) {
    player.hover(window, 600, 300);
    centre = native_pixel(screen, window, 600, 100);
    left = native_pixel(screen, window, 60, 100);
    return near(centre, kGreen) && !near(left, kGreen, 60);
  })) << "centre " << ::testing::PrintToString(centre) << ", left edge " << ::testing::PrintToString(left);

  Accessibles widgets(player.program().pid());
  Json button;
  {
    // The pointer keeps moving over the picture while the controls are read, so that they stay shown.
    MovingPointer pointer(window.x + 600, window.y + 300);
    ASSERT_TRUE(eventually([&] {
      button = widgets.find([](const Json& n) { return n.value("description", "") == "Display mode: Fit"; });
      return button.is_object();
    }, 90s)) << "no control with the tooltip \"Display mode: Fit\" among " << widgets.all().dump();
  }
  const int x = button.value("x", 0) + button.value("width", 0) / 2, y = button.value("y", 0) + button.value("height", 0) / 2;
  command_output({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}, 10s);
  Json filled;
  EXPECT_TRUE(eventually([&] {
    filled = widgets.find([](const Json& n) { return n.value("description", "") == "Display mode: Fill"; }, true);
    return filled.is_object();
  }, 20s)) << "the button's tooltip does not read \"Display mode: Fill\": " << widgets.all().dump();

  EXPECT_TRUE(screen_shows("fill-mode.png", [&](GdkPixbuf* screen) {
    player.hover(window, 600, 300);
    for (const auto& [px, py] : std::vector<std::pair<int, int>>{{3, 3}, {1196, 3}, {3, 400}, {1196, 400}, {600, 100}})
      if (!near(native_pixel(screen, window, px, py), kGreen)) return false;
    return true;
  })) << "the 4:3 picture does not cover the area in fill mode";
  (void)generation;
  player.quit();
}

// The native window follows the main window, takes a new rectangle, and goes with the video.
TEST(WindowNativePlayer, TheNativeWindowFollowsTheMainWindowAndLeavesWithTheVideo) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.halves();
  NativePlayer player;
  ASSERT_NO_FATAL_FAILURE(player.choose_native());
  const auto generation = player.open(clip, kArea);
  ASSERT_GT(generation, 0u);
  const auto window = player.native(kArea);
  ASSERT_FALSE(window.id.empty());
  Rgb left, right;
  EXPECT_TRUE(screen_shows("halves.png", [&](GdkPixbuf* screen) {
    left = native_pixel(screen, window, 160, 100);
    right = native_pixel(screen, window, 480, 100);
    return near(left, kRed) && near(right, kBlue);
  })) << "left " << ::testing::PrintToString(left) << ", right " << ::testing::PrintToString(right);

  // The main window moves by 100 px both ways: the native window moves the same.
  const auto before = player.main();
  command_output({"xdotool", "windowmove", "--sync", before.id, std::to_string(before.x + 100),
                  std::to_string(before.y + 100)},
                 20s);
  std::optional<XWindow> moved;
  EXPECT_TRUE(eventually([&] {
    moved = native_window(kArea.width, kArea.height);
    const auto now = main_window();
    return moved && now && now->x == before.x + 100 && now->y == before.y + 100 && moved->x == window.x + 100 &&
           moved->y == window.y + 100;
  }, 10s)) << "native window " << ::testing::PrintToString(moved.value_or(XWindow{})) << " was "
           << ::testing::PrintToString(window) << "; main window was " << ::testing::PrintToString(before);

  // A new rectangle, larger: the window takes it, at the moved origin.
  const Viewport larger{120, 90, 800, 450};
  EXPECT_EQ(player.place(larger), Json({{"ok", true}, {"value", nullptr}}));
  const auto resized = player.native(larger);
  ASSERT_FALSE(resized.id.empty());
  EXPECT_TRUE(screen_shows("moved-and-resized.png", [&](GdkPixbuf* screen) {
    left = native_pixel(screen, resized, 200, 120);
    right = native_pixel(screen, resized, 600, 120);
    return near(left, kRed) && near(right, kBlue);
  })) << "left " << ::testing::PrintToString(left) << ", right " << ::testing::PrintToString(right);

  // Leaving the video as the page does: paused (no more frames to reveal the window), then released, which
  // unmaps the window.
  EXPECT_EQ(player.page().invoke("native_video_set_paused", {{"paused", true}}), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(player.wait_snapshot(generation, "native_video", 10s, [](const Json& s) {
    return s["playback"].value("paused", false);
  }).is_object());
  EXPECT_EQ(player.page().invoke("native_video_release_viewport", {{"generation", generation}}),
            Json({{"ok", true}, {"value", true}}));
  EXPECT_TRUE(eventually([&] { return !mapped(resized.id); }, 10s)) << "the native window is still mapped";

  // Shown again, then an image: the native window goes and the snapshot is the page's image.
  EXPECT_EQ(player.place(larger), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(eventually([&] { return mapped(resized.id); }, 10s)) << "the native window did not come back";
  const auto image = player.page().invoke("native_video_show_image", {{"itemId", 2}});
  EXPECT_EQ(image.value("ok", false), true) << image.dump();
  EXPECT_EQ(image["value"].value("presentation", ""), "react_image") << image.dump();
  EXPECT_GT(image["value"].value("generation", std::uint64_t{0}), generation) << image.dump();
  EXPECT_TRUE(eventually([&] { return !mapped(resized.id); }, 10s)) << "the native window is still mapped";
  player.quit();
}

// A clip with a 90° display matrix stands as ffmpeg shows it: upright, in a narrow picture with bars beside it.
TEST(WindowNativePlayer, ARotatedClipIsShownTurnedAsItsDisplayMatrixSays) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.rotated();
  const auto shown = first_frame(clip, 360, 640);
  ASSERT_EQ(shown.rgb.size(), 360u * 640u * 3u) << "ffmpeg did not turn the clip upright";
  const auto top = shown.at(180, 40), bottom = shown.at(180, 600);
  ASSERT_FALSE(near(top, bottom)) << "the turned frame has one colour";
  NativePlayer player;
  ASSERT_NO_FATAL_FAILURE(player.choose_native());
  const auto generation = player.open(clip, kArea);
  ASSERT_GT(generation, 0u);
  const auto window = player.native(kArea);
  ASSERT_FALSE(window.id.empty());
  // Fit: 360 × 640 in 640 × 360 is about 202 wide, centred.
  Rgb up, down, side;
  EXPECT_TRUE(screen_shows("rotated.png", [&](GdkPixbuf* screen) {
    up = native_pixel(screen, window, 320, 30);
    down = native_pixel(screen, window, 320, 250);
    side = native_pixel(screen, window, 60, 100);
    return near(up, top) && near(down, bottom) && !near(side, top, 60) && !near(side, bottom, 60);
  })) << "top " << ::testing::PrintToString(up) << " (want " << ::testing::PrintToString(top) << "), lower "
      << ::testing::PrintToString(down) << " (want " << ::testing::PrintToString(bottom) << "), side "
      << ::testing::PrintToString(side);
  player.quit();
}

// The helper killed during playback: restarted once from where it was, with frames again; killed again: the
// page's player takes over and no helper is left.
TEST(WindowNativePlayer, AKilledHelperIsRestartedOnceAndASecondKillHandsTheVideoToThePage) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.long_red(20);
  NativePlayer player;
  ASSERT_NO_FATAL_FAILURE(player.choose_native());
  const auto generation = player.open(clip, kArea);
  ASSERT_GT(generation, 0u);
  const auto window = player.native(kArea);
  ASSERT_FALSE(window.id.empty());
  ASSERT_TRUE(player.wait_snapshot(generation, "native_video", 20s, [](const Json& s) {
    return s["playback"].value("position", 0.0) >= 2.0;
  }).is_object()) << "playback did not reach 2 s";

  auto helpers = helpers_of(player.program());
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
  double before_kill = 0, drawn_before = 0;
  for (const auto& r : player.page().events("native-video-snapshot")) {
    const auto s = payload_of(r);
    if (s.value("generation", std::uint64_t{0}) == generation) before_kill = s["playback"].value("position", before_kill);
  }
  for (const auto& r : player.page().events("native-video-event")) {
    const auto e = payload_of(r);
    if (e.value("type", "") == "diagnostics" && e["draw_completed_frames"].is_number())
      drawn_before = e["draw_completed_frames"].get<double>();
  }
  const auto recovered = player.page().wait_event("native-video-runtime-recovered", [](const Json&) { return true; }, 10s);
  ASSERT_TRUE(recovered.is_object()) << player.program().output();
  EXPECT_EQ(payload_of(recovered), Json({{"generation", generation}, {"reason", "helper_exit"}})) << recovered.dump();
  const double recovered_at = recovered.value("at", 0.0);
  std::vector<pid_t> second;
  ASSERT_TRUE(eventually([&] {
    second = helpers_of(player.program());
    return second.size() == 1 && second[0] != helpers[0];
  }, 10s)) << "no new helper";
  // Frames again within 5 s, played on from where it was (not from the start).
  const auto resumed = player.wait_snapshot(generation, "native_video", 5s, [&](const Json& s) {
    return s["playback"].value("position", 0.0) >= before_kill + 0.5;
  }, recovered_at);
  EXPECT_TRUE(resumed.is_object()) << "no native snapshot past " << before_kill + 0.5 << " s within 5 s of the restart";
  const auto drawn = player.page().wait_event("native-video-event", [&](const Json& r) {
    const auto e = payload_of(r);
    return r.value("at", 0.0) > recovered_at && e.value("type", "") == "diagnostics" &&
           e["draw_completed_frames"].is_number() && e["draw_completed_frames"].get<double>() > drawn_before;
  }, 5s);
  EXPECT_TRUE(drawn.is_object()) << "no frames drawn after the restart (" << drawn_before << " before it)";
  const auto again = player.native(kArea);
  EXPECT_TRUE(screen_shows("after-recovery.png", [&](GdkPixbuf* screen) {
    return near(native_pixel(screen, again, 320, 100), kRed);
  }, 5s));

  double position = 0;
  for (const auto& r : player.page().events("native-video-snapshot")) {
    const auto s = payload_of(r);
    if (s.value("generation", std::uint64_t{0}) == generation) position = s["playback"].value("position", position);
  }
  ASSERT_EQ(::kill(second[0], SIGKILL), 0);
  const auto fallback = player.wait_snapshot(generation, "web_fallback", 10s);
  ASSERT_TRUE(fallback.is_object()) << player.program().output();
  EXPECT_NEAR(fallback.value("position", -1.0), position, 1.5) << fallback.dump();
  const auto exited = player.page().wait_event("native-video-runtime-exited", [](const Json&) { return true; }, 10s);
  EXPECT_EQ(payload_of(exited), Json(false)) << exited.dump();
  EXPECT_TRUE(all_ended({second[0]}, 15s));
  EXPECT_TRUE(eventually([&] { return helpers_of(player.program()).empty(); }, 15s));
  player.quit();
}

namespace {

const std::string kLightbox = "[data-testid=\"media-lightbox\"]";
const std::string kNativeArea = "[data-testid=\"native-video-area\"]";
const std::string kPageVideo = "[data-testid=\"lightbox-video\"]";
const std::string kSafeModeNote =
    "The native player is not available in this version (safe mode); videos play in the page.";

bool click(PageControl& page, const std::string& selector) {
  return eventually([&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; },
                    60s);
}

// The native player chosen as a user chooses it, in Settings › Video; the section's note saved as a screenshot.
void choose_native_in_settings(NativePlayer& player) {
  auto& page = player.page();
  ASSERT_TRUE(click(page, "a[href=\"/settings\"]"));
  ASSERT_TRUE(click(page, "a[href=\"/settings/video\"]"));
  ASSERT_TRUE(eventually([&] {
    return page.run({{"kind", "choose"}, {"selector", "[data-testid=\"video-player-mode\"]"}, {"value", "native"}})
               .value("value", Json()) == true;
  }, 60s));
  const auto chosen = page.wait_call("native_video_set_desktop_player_mode",
                                     [](const Json& call) { return call["args"] == Json({{"mode", "native"}}); }, 60s);
  EXPECT_EQ(chosen["reply"]["value"].value("native_renderer_available", false), true) << chosen.dump();
  EXPECT_EQ(chosen["reply"]["value"].value("safe_mode", true), false) << chosen.dump();
  Json note;
  EXPECT_TRUE(eventually([&] {
    note = page.text("[data-testid=\"video-player-note\"]");
    return note.is_string() && !note.get<std::string>().empty() && note != kSafeModeNote;
  }, 30s)) << "the note reads " << note.dump();
  // The section drawn: the content beside the sidebar shows text, and stopped changing.
  const auto origin = player.main();
  auto settle = settled();
  EXPECT_TRUE(screen_shows("settings-video-native.png", [&](GdkPixbuf* screen) {
    Picture content(gdk_pixbuf_new_subpixbuf(screen, origin.x + 220, origin.y + 40, std::max(origin.width - 240, 1),
                                             std::max(origin.height - 60, 1)),
                    &g_object_unref);
    return content && settle(content.get());
  }, 30s));
}

// The clip in the library, its tile clicked: the page's own native_video_open call.
Json open_from_library(NativePlayer& player, const std::filesystem::path& folder, const std::string& file) {
  EXPECT_TRUE(click(player.page(), "a[href=\"/\"]"));
  ProgramApi api(player.program().port());
  const auto added = api.call("POST", "/api/directories", {{"path", folder.string()}});
  EXPECT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added.dump();
  EXPECT_TRUE(eventually([&] {
    return player.page().run({{"kind", "rect"}, {"selector", "[data-testid=\"gallery-tile\"][data-filename=\"" + file + "\"]"}})
        .value("value", Json()).is_object();
  }, 120s)) << "no tile for " << file << "; the gallery counts "
             << player.page().text("[data-testid=\"gallery-count\"]").dump();
  EXPECT_TRUE(click(player.page(), "[data-testid=\"gallery-tile\"][data-filename=\"" + file + "\"]"));
  return player.page().wait_call("native_video_open", [](const Json&) { return true; }, 60s);
}

// The page's rectangle of its native area as it sent it, once it sent one for a shown area.
Json sent_viewport(NativePlayer& player) {
  const auto call = player.page().wait_call("native_video_set_viewport", [](const Json& c) {
    return c["args"]["request"].value("visible", false) && c["args"]["request"].value("width", 0) > 1;
  }, 30s);
  return call.is_null() ? call : call["args"]["request"];
}

}  // namespace

// A library video in the lightbox with the native player chosen: the page keeps a black area where the native
// window stands, and Escape in the native window closes the lightbox.
TEST(WindowNativePlayer, TheLightboxKeepsAnAreaForTheNativeWindowAndItsEscapeClosesTheLightbox) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.red();
  NativePlayer player;
  ASSERT_NO_FATAL_FAILURE(choose_native_in_settings(player));

  const auto opened = open_from_library(player, clips.folder(), "red.mp4");
  ASSERT_TRUE(opened.is_object()) << player.program().output();
  EXPECT_EQ(opened["reply"]["value"].value("presentation", ""), "preparing_native") << opened.dump();
  const auto generation = opened["reply"]["value"].value("generation", std::uint64_t{0});
  EXPECT_TRUE(eventually([&] {
    return player.page().run({{"kind", "rect"}, {"selector", kNativeArea}}).value("value", Json()).is_object();
  }, 30s)) << "no native video area in the lightbox";
  EXPECT_TRUE(player.page().run({{"kind", "rect"}, {"selector", kPageVideo}}).value("value", Json()).is_null())
      << "the page loaded its own video element";
  const auto area = sent_viewport(player);
  ASSERT_TRUE(area.is_object()) << "the page sent no rectangle";
  ASSERT_TRUE(player.wait_snapshot(generation, "native_video", 10s).is_object()) << player.program().output();
  // The page sends its rectangle again as its layout settles: the window stands where the last one says.
  Viewport at{};
  std::optional<XWindow> found;
  const auto origin = player.main();
  EXPECT_TRUE(eventually([&] {
    const auto calls = player.page().calls("native_video_set_viewport");
    if (calls.empty()) return false;
    const auto& last = calls.back()["args"]["request"];
    at = {last.value("x", 0), last.value("y", 0), last.value("width", 0), last.value("height", 0)};
    found = native_window(at.width, at.height);
    return found && found->x == origin.x + at.x && found->y == origin.y + at.y;
  }, 10s)) << "native window " << ::testing::PrintToString(found.value_or(XWindow{})) << ", main window "
           << ::testing::PrintToString(origin) << ", last rectangle " << at.x << "," << at.y << " " << at.width << "x"
           << at.height;
  ASSERT_TRUE(found.has_value());
  const auto window = *found;
  EXPECT_TRUE(screen_shows("library-video-native.png", [&](GdkPixbuf* screen) {
    player.hover(window, at.width / 2, at.height / 2);
    return near(native_pixel(screen, window, at.width / 2, at.height / 4), kRed) && hud_showing(screen, window);
  }));

  player.keys(window, {"Escape"});
  EXPECT_EQ(player.wait_native_event("close_requested", generation),
            Json({{"type", "close_requested"}, {"generation", generation}}));
  EXPECT_TRUE(eventually([&] {
    return player.page().run({{"kind", "rect"}, {"selector", kLightbox}}).value("value", Json()).is_null();
  }, 20s)) << "the lightbox is still open";
  // Leaving the video: paused and released, and the native window goes.
  EXPECT_TRUE(player.page().wait_call("native_video_release_viewport", [&](const Json& c) {
    return c["args"].value("generation", std::uint64_t{0}) == generation;
  }, 20s).is_object());
  EXPECT_TRUE(eventually([&] { return !mapped(window.id); }, 10s)) << "the native window is still mapped";
  player.quit();
}

// The lightbox's native video after two helper deaths: the page's own player plays it from where it was.
TEST(WindowNativePlayer, AfterTheSecondHelperDeathTheLightboxPlaysTheVideoInThePagesPlayer) {
  ASSERT_NO_FATAL_FAILURE(require_helper());
  Clips clips;
  const auto clip = clips.long_red(20);
  NativePlayer player;
  ASSERT_NO_FATAL_FAILURE(choose_native_in_settings(player));
  const auto opened = open_from_library(player, clips.folder(), clip.filename().string());
  ASSERT_TRUE(opened.is_object()) << player.program().output();
  const auto generation = opened["reply"]["value"].value("generation", std::uint64_t{0});
  ASSERT_TRUE(player.wait_snapshot(generation, "native_video", 20s, [](const Json& s) {
    return s["playback"].value("position", 0.0) >= 2.0;
  }).is_object()) << player.program().output();

  for (int kill = 0; kill < 2; ++kill) {
    std::vector<pid_t> helpers;
    ASSERT_TRUE(eventually([&] { return (helpers = helpers_of(player.program())).size() == 1; }, 10s));
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    if (kill == 0) {
      EXPECT_TRUE(player.page().wait_event("native-video-runtime-recovered", [](const Json&) { return true; }, 10s)
                      .is_object());
      EXPECT_TRUE(player.wait_snapshot(generation, "native_video", 10s, [](const Json& s) {
        return s["playback"].value("position", 0.0) >= 2.5;
      }).is_object());
    }
    EXPECT_TRUE(all_ended({helpers[0]}, 15s));
  }
  const auto fallback = player.wait_snapshot(generation, "web_fallback", 10s);
  ASSERT_TRUE(fallback.is_object()) << player.program().output();
  const double from = fallback.value("position", 0.0);
  EXPECT_GE(from, 2.0) << fallback.dump();
  Json state;
  EXPECT_TRUE(eventually([&] {
    state = player.page().run({{"kind", "media"}, {"selector", kPageVideo}, {"play", true}, {"muted", true}})
                .value("value", Json());
    return state.is_object() && state["error"].is_null() && state.value("currentTime", 0.0) >= from - 1.0 &&
           !state.value("paused", true);
  }, 60s)) << "the page's player: " << state.dump();
  // The page's player shows the clip's red at the middle of its video element.
  const auto origin = player.main();
  Rgb middle;
  EXPECT_TRUE(screen_shows("after-fallback.png", [&](GdkPixbuf* screen) {
    const auto box = player.page().run({{"kind", "rect"}, {"selector", kPageVideo}}).value("value", Json());
    if (!box.is_object()) return false;
    middle = pixel_at(screen, origin.x + static_cast<int>(box.value("x", 0.0) + box.value("width", 0.0) / 2),
                      origin.y + static_cast<int>(box.value("y", 0.0) + box.value("height", 0.0) / 3));
    return near(middle, kRed);
  }, 20s)) << "the page's player shows " << ::testing::PrintToString(middle);
  EXPECT_TRUE(eventually([&] { return helpers_of(player.program()).empty(); }, 15s));
  player.quit();
}
