// The real program on an X server of its own (tests/shell/with-display): its
// window and page, the tray, second starts, the app scheme with the embedded
// page, the orderly stop and what it leaves behind. Starts of the program
// are slow, so each test covers a whole story with one or two of them.
#include "db/library.h"
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/page_fixture.h"
#include "shell/status_notifier.h"
#include "support/eventually.h"
#include "support/media.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <regex>
#include <sstream>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The visible windows titled "Hollowmere".
std::vector<std::string> visible_windows() {
  return lines_of(command_output({"xdotool", "search", "--onlyvisible", "--name", "^Hollowmere$"}));
}

struct ManagedWindow {
  std::string id;
  int x, y, width, height;
  std::string title;
};

void PrintTo(const ManagedWindow& w, std::ostream* out) {
  *out << w.id << " " << w.width << "x" << w.height << "+" << w.x << "+" << w.y << " \"" << w.title << "\"";
}

// The windows the window manager manages for `pid`.
std::vector<ManagedWindow> windows_of(pid_t pid) {
  std::vector<ManagedWindow> found;
  const std::regex row(R"((\S+)\s+-?\d+\s+(\d+)\s+(-?\d+)\s+(-?\d+)\s+(\d+)\s+(\d+)\s+\S+\s+(.*))");
  for (const auto& line : lines_of(command_output({"wmctrl", "-lpG"}))) {
    std::smatch match;
    if (std::regex_match(line, match, row) && std::stoi(match[2]) == pid)
      found.push_back({match[1], std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[5]), std::stoi(match[6]),
                       match[7]});
  }
  return found;
}

// Waits until the window manager manages exactly `count` windows of `pid`
// (a mapped window can be managed a moment later); `found` gets the last list seen.
::testing::AssertionResult managed_windows(pid_t pid, std::size_t count, std::vector<ManagedWindow>& found) {
  return eventually_is([pid] { return windows_of(pid); }, [count](const auto& w) { return w.size() == count; }, 30s,
                       &found);
}

// Waits until exactly `count` windows titled "Hollowmere" are visible.
::testing::AssertionResult visible(std::size_t count, std::chrono::milliseconds limit = 30s) {
  return eventually_is(visible_windows, [count](const auto& w) { return w.size() == count; }, limit);
}

std::string xprop(const std::string& window, const std::string& property) {
  return command_output({"xprop", "-id", window, property});
}

struct Pixel {
  int r, g, b;
};

Pixel pixel_at(GdkPixbuf* picture, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return {p[0], p[1], p[2]};
}

bool near(Pixel pixel, Pixel wanted, int tolerance = 4) {
  return std::abs(pixel.r - wanted.r) <= tolerance && std::abs(pixel.g - wanted.g) <= tolerance &&
         std::abs(pixel.b - wanted.b) <= tolerance;
}

// Pixels of a rectangle brighter than the page's dark surfaces: drawn text or pictures.
int bright_pixels(GdkPixbuf* picture, int x, int y, int width, int height) {
  int count = 0;
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column) {
      const auto pixel = pixel_at(picture, column, row);
      if (pixel.r + pixel.g + pixel.b > 3 * 120) ++count;
    }
  return count;
}

// The whole screen, also saved under the build's test-output folder.
GdkPixbuf* screenshot(const std::string& name) {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  std::filesystem::create_directories(test_output_dir());
  const auto file = test_output_dir() / name;
  if (picture) gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
  return picture;
}

// The program's tray, driven as a desktop drives it.
class TrayMenu {
 public:
  explicit TrayMenu(StubWatcher& watcher) : item_(watcher.wait_item()) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    menu_ = menu_path(bus_, item_);
    entries_ = wait_menu_entries(bus_, item_, menu_, 4);
  }
  ~TrayMenu() { g_object_unref(bus_); }
  const std::vector<MenuEntry>& entries() const { return entries_; }
  void choose(const std::string& label) {
    for (const auto& entry : entries_)
      if (entry.label == label) return click(bus_, item_, menu_, entry);
    ADD_FAILURE() << "no tray menu entry " << label;
  }

 private:
  Item item_;
  GDBusConnection* bus_ = nullptr;
  std::string menu_;
  std::vector<MenuEntry> entries_;
};

std::string file_text(const std::filesystem::path& path) { return read_file(path); }

bool shown_text(const Json& report, const std::string& text) { return report.value("text", Json()) == text; }

}  // namespace

TEST(Program, OneStartShowsItsPageHidesToTheTrayTakesSecondStartsAndQuitsInOrder) {
  StubWatcher watcher;
  PageControl page;
  ProgramHome home;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  TempDir media;
  std::filesystem::create_directories(media / "m");
  make_test_video(media / "m" / "clip.mp4");
  make_test_video(media / "m" / "other.mkv");
  write_file(media / "notes.txt", "not media");

  ProgramRun program(home);

  // One window, 1280 x 800, without decorations, showing the page.
  ASSERT_TRUE(visible(1, 60s)) << program.output();
  std::vector<ManagedWindow> windows;
  ASSERT_TRUE(managed_windows(program.pid(), 1, windows));
  const auto& window = windows.front();
  EXPECT_EQ(window.title, "Hollowmere");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 800);
  EXPECT_NE(xprop(window.id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos);
  EXPECT_NE(xprop(window.id, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);

  // The loading screen first, until the server answers; the title bar's version.
  page.wait_shown("version", [](const Json& r) { return shown_text(r, "v2.1.0"); });
  const auto loading = page.wait_shown("loading", [](const Json& r) { return r["text"].is_string(); });
  const double loading_at = loading["at"];
  const auto loaded = page.wait_shown("loading", [&](const Json& r) { return r["text"].is_null() && r["at"] > loading_at; });
  EXPECT_LT(loading["at"].get<double>(), loaded["at"].get<double>());
  EXPECT_NE(loading["text"].get<std::string>().find("Starting backend..."), std::string::npos);

  // What the screen shows is the rendered page: the title bar with its text
  // over the dark page, not a bare surface.
  const int left = window.x, top = window.y;
  // The page paints a moment after its elements exist.
  GdkPixbuf* picture = nullptr;
  eventually([&] {
    if (picture) g_object_unref(picture);
    picture = screenshot("program-window.png");
    // The bar's colour can show a frame before its text is drawn.
    return picture && near(pixel_at(picture, left + 700, top + 16), {0x1d, 0x1d, 0x1f}) &&
           bright_pixels(picture, left + 8, top + 4, 200, 24) > 20;
  }, 30s);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(near(pixel_at(picture, left + 640, top + 420), {0x14, 0x14, 0x14}));
  EXPECT_TRUE(near(pixel_at(picture, left + 700, top + 16), {0x1d, 0x1d, 0x1f}));
  EXPECT_GT(bright_pixels(picture, left + 8, top + 4, 200, 24), 20) << "no title text in the title bar";
  EXPECT_GT(bright_pixels(picture, left, top + 40, 1280, 760), 100) << "nothing drawn below the title bar";
  EXPECT_TRUE(near(pixel_at(picture, 5, 5), {0, 0, 0})) << "the screen outside the window is bare";
  g_object_unref(picture);

  // The page reaches the program's commands through the bridge; the shell's
  // permission table still holds.
  EXPECT_EQ(page.invoke("backend_health_check"), (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(page.invoke("backend_get_port"), (Json{{"ok", true}, {"value", program.port()}}));
  EXPECT_EQ(page.invoke("get_app_version"), (Json{{"ok", true}, {"value", "2.1.0"}}));
  EXPECT_EQ(page.invoke("plugin:window|set_size", {{"value", {{"width", 10}, {"height", 10}}}})["ok"], false);

  // The app scheme answers every route with the page shell and its policy
  // (one hash per embedded script module), and binary files intact.
  const std::filesystem::path dist = frontend_dist();
  std::vector<std::string> script_hashes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist))
    if (entry.path().extension() == ".js") script_hashes.push_back(policy_hash(file_text(entry.path())));
  ASSERT_FALSE(script_hashes.empty());
  const auto fetched =
      page.run({{"kind", "fetch"}, {"paths", {"/", "/settings/network", "/logo.png", "/icon.png"}}})["value"];
  for (const char* path : {"/", "/settings/network"}) {
    SCOPED_TRACE(path);
    const auto& answer = fetched[path];
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["type"], "text/html");
    EXPECT_EQ(answer["sha"], sha256_hex(file_text(dist / "index.html")));
    const auto policy = answer.value("policy", "");
    const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
    EXPECT_EQ(static_cast<std::size_t>(std::distance(std::sregex_iterator(policy.begin(), policy.end(), hash), {})),
              script_hashes.size())
        << policy;
    for (const auto& expected : script_hashes) EXPECT_NE(policy.find(expected), std::string::npos) << expected;
  }
  for (const char* file : {"logo.png", "icon.png"}) {
    const auto& answer = fetched["/" + std::string(file)];
    EXPECT_EQ(answer["type"], "image/png") << file;
    EXPECT_EQ(answer["sha"], sha256_hex(file_text(dist / file))) << file;
  }

  // Browsers get the same page from the HTTP server, out of the frontend directory.
  const auto base = "http://127.0.0.1:" + std::to_string(program.port());
  for (const char* path : {"/", "/settings/network"})
    EXPECT_EQ(command_output({"curl", "-s", "--max-time", "10", base + path}), file_text(dist / "index.html")) << path;

  // Closing the window hides it; the program lives on in the tray.
  EXPECT_EQ(page.invoke("plugin:window|close"), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(program.wait_output("Window close requested, hiding to tray..."));
  EXPECT_TRUE(visible(0));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(page.run({{"kind", "hidden"}}), (Json{{"value", true}}));

  // The tray's first item brings it back, with the page's images restored.
  TrayMenu tray(watcher);
  ASSERT_EQ(tray.entries().size(), 4u);
  EXPECT_EQ(tray.entries()[0].label, "Open Hollowmere");
  EXPECT_EQ(tray.entries()[1].label, "Open in Browser");
  EXPECT_EQ(tray.entries()[2].type, "separator");
  EXPECT_EQ(tray.entries()[3].label, "Quit");
  tray.choose("Open Hollowmere");
  EXPECT_TRUE(visible(1));
  EXPECT_TRUE(eventually_is([&] { return page.run({{"kind", "hidden"}}); },
                            [](const Json& hidden) { return hidden == Json{{"value", false}}; }, 30s));

  // So does a second start, which hands over and ends at once.
  page.invoke("plugin:window|close");
  ASSERT_TRUE(visible(0));
  auto again = start_again(home, {}, media.path());
  EXPECT_TRUE(again.success()) << again.err;
  EXPECT_TRUE(visible(1));

  // A second start naming a video (relative to its own directory) with
  // --svp: the first instance registers it and the page gets it.
  page.invoke("plugin:window|close");
  ASSERT_TRUE(visible(0));
  again = start_again(home, {"m/clip.mp4", "--svp"}, media.path());
  EXPECT_TRUE(again.success()) << again.err;
  ASSERT_TRUE(program.wait_output("[DirectFile] opening media from second instance clip.mp4"));
  const auto opened = page.wait_event("direct-file-open-requested", [](const Json&) { return true; })["payload"];
  EXPECT_EQ(opened["svp"], true);
  EXPECT_EQ(opened["muted"], false);
  EXPECT_EQ(opened["filename"], "clip.mp4");
  EXPECT_EQ(opened["file_path"], std::filesystem::canonical(media / "m" / "clip.mp4").string());
  EXPECT_EQ(opened["video_width"], 64);
  EXPECT_EQ(opened["url"], "/api/direct-files/" + opened["direct_file_token"].get<std::string>());
  page.wait_shown("lightbox", [](const Json& r) { return shown_text(r, "clip.mp4"); });
  EXPECT_TRUE(visible(1));
  // The page plays it from the program's server and reports how it goes.
  EXPECT_TRUE(program.wait_output("[DirectFile] frontend "));

  // A first argument that is no media file opens nothing, even with a video
  // after it; the window still comes back. The next file is the only one sent.
  page.invoke("plugin:window|close");
  ASSERT_TRUE(visible(0));
  again = start_again(home, {(media / "notes.txt").string(), (media / "m" / "clip.mp4").string()}, media.path());
  EXPECT_TRUE(again.success()) << again.err;
  EXPECT_TRUE(visible(1));
  again = start_again(home, {(media / "m" / "other.mkv").string(), "--mute"}, "/");
  EXPECT_TRUE(again.success()) << again.err;
  const auto next = page.wait_event("direct-file-open-requested",
                                    [](const Json& e) { return e["payload"]["filename"] == "other.mkv"; })["payload"];
  EXPECT_EQ(next["muted"], true);
  EXPECT_EQ(page.events("direct-file-open-requested").size(), 2u);
  EXPECT_EQ(program.count_output("[DirectFile] opening media from second instance"), 2u);

  // The tray's quit: the orderly stop once, status 0, no process left behind.
  const auto children = program.descendants();
  EXPECT_FALSE(children.empty()) << "the web view runs in processes of its own";
  tray.choose("Quit");
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(all_ended(children)) << "a child of the program outlived it";
}

// A real pointer click in the middle of the page element `selector` of the
// window `window`.
void click_element(PageControl& page, const ManagedWindow& window, const std::string& selector) {
  const auto box = page.run({{"kind", "rect"}, {"selector", selector}})["value"];
  ASSERT_TRUE(box.is_object()) << selector << " is not on the page";
  const int x = window.x + static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2);
  const int y = window.y + static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
  command_output({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

TEST(Program, TheWindowAnswersRealClicksAfterCollectionsMinimizingAndFocusChanges) {
  PageControl page;
  ProgramHome home;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  ASSERT_TRUE(visible(1, 60s)) << program.output();
  std::vector<ManagedWindow> windows;
  ASSERT_TRUE(managed_windows(program.pid(), 1, windows));
  const auto id = windows.front().id;
  const auto loading = page.wait_shown("loading", [](const Json& r) { return r["text"].is_string(); });
  page.wait_shown("loading", [&](const Json& r) { return r["text"].is_null() && r["at"] > loading["at"]; });

  // The engine may drop and re-make the script objects the page reaches the
  // program through; the page's calls must keep their right to call anyway.
  ASSERT_EQ(page.run({{"kind", "collect"}}, 180s), (Json{{"value", true}}));
  EXPECT_EQ(page.invoke("backend_health_check"), (Json{{"ok", true}, {"value", true}}));

  // Minimized and brought back (which moves the focus away and back, and lets
  // the engine release memory while nothing shows): the page checks the
  // server again on focus and stays on its views.
  command_output({"xdotool", "windowminimize", "--sync", id});
  ASSERT_TRUE(visible(0));
  const auto focused_before = page.events("window-focus-changed").size();
  command_output({"xdotool", "windowactivate", "--sync", id});
  ASSERT_TRUE(visible(1));
  page.wait_event("window-focus-changed", [](const Json& e) { return e["payload"].value("focused", false); });
  EXPECT_GT(page.events("window-focus-changed").size(), focused_before);
  ASSERT_EQ(page.run({{"kind", "collect"}}, 180s), (Json{{"value", true}}));
  EXPECT_EQ(page.invoke("get_app_version"), (Json{{"ok", true}, {"value", "2.1.0"}}));
  EXPECT_EQ(page.invoke("backend_health_check"), (Json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(page.text("[data-testid=\"loading-screen\"]"), Json());

  // Real clicks on the title bar. Maximize fills the screen.
  ASSERT_TRUE(managed_windows(program.pid(), 1, windows));
  click_element(page, windows.front(), "[data-testid=\"title-bar-maximize\"]");
  GdkPixbuf* screen = screenshot("window-clicks-maximized.png");
  ASSERT_NE(screen, nullptr);
  const int screen_width = gdk_pixbuf_get_width(screen), screen_height = gdk_pixbuf_get_height(screen);
  g_object_unref(screen);
  EXPECT_TRUE(eventually_is([&] { return windows_of(program.pid()); },
                            [&](const auto& w) {
                              return w.size() == 1 && w.front().width == screen_width &&
                                     w.front().height == screen_height;
                            },
                            30s, &windows));
  screenshot("window-clicks-maximized.png");
  // The page lays itself out again at the new size: until it has, a click aimed at a button's new place misses.
  Json bar;
  EXPECT_TRUE(eventually(
      [&] {
        bar = page.run({{"kind", "rect"}, {"selector", "[data-testid=\"title-bar\"]"}})["value"];
        return bar.is_object() && static_cast<int>(bar["width"].get<double>() + 0.5) == screen_width;
      },
      30s))
      << bar.dump();

  // "Open video file" opens the desktop's file dialog, a second window of the
  // program; Escape cancels it.
  click_element(page, windows.front(), "[data-testid=\"title-bar-open-file\"]");
  std::vector<ManagedWindow> with_dialog;
  ASSERT_TRUE(managed_windows(program.pid(), 2, with_dialog)) << program.output();
  screenshot("window-clicks-file-dialog.png");
  for (const auto& w : with_dialog)
    if (w.id != windows.front().id) command_output({"xdotool", "windowactivate", "--sync", w.id, "key", "Escape"});
  ASSERT_TRUE(managed_windows(program.pid(), 1, windows));

  // Close hides the window; the program keeps answering.
  click_element(page, windows.front(), "[data-testid=\"title-bar-close\"]");
  ASSERT_TRUE(program.wait_output("Window close requested, hiding to tray..."));
  EXPECT_TRUE(visible(0));
  EXPECT_EQ(command_output({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                            "http://127.0.0.1:" + std::to_string(program.port()) + "/health"}),
            "200");

  // Brought back by a second start, Quit ends the program in order.
  TempDir elsewhere;
  auto again = start_again(home, {}, elsewhere.path());
  EXPECT_TRUE(again.success()) << again.err;
  ASSERT_TRUE(visible(1));
  ASSERT_TRUE(managed_windows(program.pid(), 1, windows));
  click_element(page, windows.front(), "[data-testid=\"title-bar-quit\"]");
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

TEST(Program, WithoutTheSingleInstanceGuardStartsRunSideBySideAndSignalsStopThemInOrder) {
  ProgramHome first_home;
  ProgramHome second_home;
  PageControl page;
  first_home.set("QUILLMARSH_DISABLE_SINGLE_INSTANCE", "1");
  first_home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  second_home.set("QUILLMARSH_DISABLE_SINGLE_INSTANCE", "1");
  TempDir media;
  make_test_video(media / "clip.mp4");

  // A library marked for auto-mounting whose root has no library.db.
  const auto elsewhere = media / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  {
    auto library = db::library::Library::open(first_home.data_dir(), "Local Library");
    SQLite::Database database((first_home.data_dir() / "library.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(database,
                             "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) "
                             "VALUES ('0b5f0c8e-0000-4000-8000-000000000001', 'Elsewhere', ?1, 1, 0)");
    insert.bind(1, elsewhere.string());
    insert.exec();
  }

  ProgramRun first(first_home, {(media / "clip.mp4").string(), "--mute"});
  ProgramRun second(second_home);
  ASSERT_TRUE(visible(2, 60s)) << first.output() << "\n---\n" << second.output();
  std::vector<ManagedWindow> windows;
  EXPECT_TRUE(managed_windows(first.pid(), 1, windows));
  EXPECT_TRUE(managed_windows(second.pid(), 1, windows));

  EXPECT_TRUE(first.wait_output("[Libraries] Skipping auto-mount for 'Elsewhere' at " + elsewhere.string() +
                                ": library.db is unavailable"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // The file named at the first start opens once the page asks for it.
  EXPECT_TRUE(first.wait_output("[DirectFile] captured startup video clip.mp4"));
  page.wait_shown("lightbox", [](const Json& r) { return shown_text(r, "clip.mp4"); });
  EXPECT_TRUE(first.wait_output("[DirectFile] opening startup media clip.mp4"));

  const auto first_children = first.descendants();
  const auto second_children = second.descendants();
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
  EXPECT_TRUE(all_ended(first_children));
  EXPECT_TRUE(second.running()) << "the other instance runs on";
  ::kill(second.pid(), SIGINT);
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_TRUE(all_ended(second_children));
}

TEST(Program, WithItsPortTakenTheWindowOpensAndThePageWaitsUntilARestartBinds) {
  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  boost::asio::io_context io;
  auto occupant = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = occupant->local_endpoint().port();
  home.set("QUILLMARSH_TEST_ANY_PORT", std::nullopt);
  home.set("QUILLMARSH_PORT", std::to_string(port));

  ProgramRun program(home);
  ASSERT_TRUE(visible(1, 60s)) << program.output();
  ASSERT_TRUE(program.wait_output("[Server] HTTP server failed"));
  page.wait_shown("version", [](const Json& r) { return shown_text(r, "v2.1.0"); });
  EXPECT_EQ(page.invoke("backend_health_check"), (Json{{"ok", true}, {"value", false}}));

  // A restart says why it cannot bind, and binds once the port is free.
  const auto refused = page.invoke("backend_restart");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("Failed to bind 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << refused;
  // Until then the page waits behind its loading screen: once shown, it never left.
  EXPECT_TRUE(eventually_is([&] { return page.text("[data-testid=\"loading-status\"]"); },
                            [](const Json& status) { return status == "Starting backend..."; }, 30s));
  bool loading = false;
  for (const auto& report : page.shown("loading")) {
    if (report["text"].is_string()) loading = true;
    EXPECT_TRUE(report["text"].is_string() || !loading) << "the page left its loading screen: " << report;
  }
  occupant.reset();
  EXPECT_EQ(page.invoke("backend_restart"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(page.invoke("backend_health_check"), (Json{{"ok", true}, {"value", true}}));
  // The page kept retrying: it leaves the loading screen by itself.
  const double restarted_at = page.shown("loading").back()["at"];
  page.wait_shown("loading", [&](const Json& r) { return r["text"].is_null() && r["at"] >= restarted_at; });

  // quit_app runs the orderly stop; the program ends with status 0.
  const auto children = program.descendants();
  // The program may end before its answer reaches the page.
  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(all_ended(children));
}

TEST(Program, TheWindowShowsTheLibraryGalleryAsABrowserDoes) {
  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  TempDir media;
  constexpr int PICTURES = 8;
  for (int i = 0; i < PICTURES; ++i) {
    const auto file = media / ("pic-" + std::to_string(i) + ".jpg");
    command_output({"vips", "gaussnoise", file.string(), "320", "240", "--mean", std::to_string(190 + i * 5), "--sigma",
                    "25"});
    ASSERT_TRUE(std::filesystem::exists(file));
  }

  ProgramRun program(home);
  ASSERT_TRUE(visible(1, 60s)) << program.output();
  std::vector<ManagedWindow> windows;
  ASSERT_TRUE(managed_windows(program.pid(), 1, windows));
  const int left = windows.front().x, top = windows.front().y;
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); });
  EXPECT_TRUE(eventually_is([&] { return page.text("[data-testid=\"view-heading\"]"); },
                            [](const Json& heading) { return heading == "Images"; }, 30s));

  // A folder added to the program fills the window's gallery without a reload.
  const auto base = "http://127.0.0.1:" + std::to_string(program.port());
  const auto added = command_output({"curl", "-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                                     "-d", Json{{"path", media.path().string()}}.dump(), base + "/api/directories"});
  ASSERT_EQ(Json::parse(added, nullptr, false).value("message", ""), "Directory added, initial scan queued") << added;
  const auto items = std::to_string(PICTURES) + " items";
  ASSERT_TRUE(eventually_is([&] { return page.text("[data-testid=\"gallery-count\"]"); },
                            [&](const Json& count) { return count == items; }, 60s));

  // The tiles show the thumbnails (bright noise) the program's server made,
  // on the dark page below the title bar and the filters.
  GdkPixbuf* picture = nullptr;
  const bool drawn = eventually([&] {
    if (picture) g_object_unref(picture);
    picture = screenshot("program-gallery.png");
    return picture && bright_pixels(picture, left + 220, top + 230, 1040, 160) > 100'000;
  }, 30s);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(drawn) << "no thumbnails in the window's gallery";
  EXPECT_TRUE(near(pixel_at(picture, left + 100, top + 700), {0x1d, 0x1d, 0x1f})) << "the navigation is not drawn";
  g_object_unref(picture);

  // A second folder scanned to its end while Settings shows: back in Images, its pictures are there, although
  // the gallery's list was read only moments before and nothing is announced after the return.
  TempDir more;
  constexpr int MORE = 2;
  for (int i = 0; i < MORE; ++i) {
    const auto file = more / ("more-" + std::to_string(i) + ".jpg");
    command_output({"vips", "gaussnoise", file.string(), "320", "240", "--mean", std::to_string(60 + i * 5), "--sigma",
                    "25"});
    ASSERT_TRUE(std::filesystem::exists(file));
  }
  const auto click = [&](const std::string& selector) {
    return eventually(
        [&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; }, 30s);
  };
  ASSERT_TRUE(click("a[href=\"/settings\"]"));
  ASSERT_TRUE(eventually([&] { return page.text("[data-testid=\"gallery\"]").is_null(); }, 30s))
      << "the gallery still shows under Settings";
  ProgramApi api(program.port());
  const auto second = api.call("POST", "/api/directories", {{"path", more.path().string()}});
  ASSERT_EQ(second.value("message", ""), "Directory added, initial scan queued") << second.dump();
  const auto directory = second.value("id", std::int64_t{-1});
  Json tasks;
  ASSERT_TRUE(eventually([&] {
    tasks = api.call("GET", "/api/library/queue/tasks?task_type=scan_directory&status=completed");
    for (const auto& task : tasks.value("tasks", Json::array()))
      if (task["payload"].value("directory_id", std::int64_t{-2}) == directory) return true;
    return false;
  }, 60s)) << "the second folder's scan did not complete: " << tasks.dump();
  ASSERT_TRUE(click("a[href=\"/\"]"));
  const auto all = std::to_string(PICTURES + MORE) + " items";
  Json count;
  EXPECT_TRUE(eventually([&] { return (count = page.text("[data-testid=\"gallery-count\"]")) == all; }, 30s))
      << "the gallery counts " << count.dump() << " after the return";
  EXPECT_TRUE(eventually([&] {
    return page.text("[data-testid=\"gallery-tile\"][data-filename=\"more-0.jpg\"]").is_string();
  }, 30s)) << "no tile for more-0.jpg";

  const auto children = program.descendants();
  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(all_ended(children));
}

// A copy of the program alone in a folder of its own (no page folder beside
// or above it, as when it is installed) answers browsers with the page it
// carries, as it would from the page folder.
TEST(Program, ACopiedProgramAnswersBrowsersWithThePageItCarries) {
  ProgramHome home;
  TempDir place;
  const auto program_file = place / "bin" / "quillmarsh";
  std::filesystem::create_directories(program_file.parent_path());
  std::filesystem::copy_file(program_binary(), program_file);
  home.use_program(program_file);
  const std::filesystem::path dist = frontend_dist();

  ProgramRun program(home);
  const auto base = "http://127.0.0.1:" + std::to_string(program.port());
  ASSERT_TRUE(program.wait_output("[Startup] Frontend dir: None"));
  const auto get = [&](const std::string& path) {
    return command_output({"curl", "-s", "--max-time", "10", "-w", "\n%{http_code} %{content_type}", base + path});
  };
  // The answer's head, field names in lower case.
  const auto head = [&](const std::string& path) {
    auto fields = command_output({"curl", "-s", "--max-time", "10", "-I", base + path});
    std::transform(fields.begin(), fields.end(), fields.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fields;
  };
  const std::string page = file_text(dist / "index.html");
  for (const char* path : {"/", "/settings/network"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path), page + "\n200 text/html; charset=utf-8");
    // As from the folder: no policy or caching fields of its own, the file's date.
    const auto fields = head(path);
    EXPECT_EQ(fields.find("http/1.1 200"), 0u) << fields;
    EXPECT_EQ(fields.find("cache-control"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("content-security-policy"), std::string::npos) << fields;
    EXPECT_NE(fields.find("last-modified: "), std::string::npos) << fields;
  }
  // The page's script and icon come along.
  const std::regex script(R"re(src="(/assets/[^"]+\.js)")re");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(page, found, script)) << page;
  EXPECT_EQ(get(found[1].str()), file_text(dist / found[1].str().substr(1)) + "\n200 text/javascript; charset=utf-8");
  EXPECT_EQ(get("/icon.png"), file_text(dist / "icon.png") + "\n200 image/png");
  EXPECT_EQ(get("/assets/none.js"), "\n404 ");

  const auto children = program.descendants();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(all_ended(children));
}

TEST(Program, WithoutADesktopSessionItSaysSoInPlainWordsAndEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no display variables", std::nullopt, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"a display that does not open", ":9999", "could not open the desktop session's display (DISPLAY=:9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome home;
    home.set("DISPLAY", c.display);
    home.set("WAYLAND_DISPLAY", std::nullopt);
    ProgramRun program(home);
    const auto status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(program.output().find(c.says), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("xvfb-run -a quillmarsh"), std::string::npos) << program.output();
    // Nothing else was started: no library was opened.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "library.db")) << program.output();
  }
}
