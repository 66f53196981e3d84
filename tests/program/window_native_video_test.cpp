// The desktop player choice in the real window, as the user makes it: "Native
// player" chosen in Settings › Video is stored and reaches the window at once,
// and the section says that this version plays videos in the page. After a
// restart the page brings the stored choice to the window at load, opens a
// library video through the window's player, and the window answers that the
// page's player plays it: it does, from where the watch history left it, and
// no native player process starts. The page's calls are read from its bridge;
// screenshots of the section and the lightbox go to
// build/test-output/native-commands.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/processes.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const std::string kSafeModeNote =
    "The native player is not available in this version (safe mode); videos play in the page.";
const std::string kNote = "[data-testid=\"video-player-note\"]";
const std::string kVideo = "[data-testid=\"lightbox-video\"]";

// Whether the picture shows more than a blank window: a web view that is
// still being drawn shows one or two colours.
bool drawn(GdkPixbuf* picture) {
  const auto* pixels = gdk_pixbuf_read_pixels(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(picture); y += 7)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); x += 7) {
      const auto* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  return colours.size() >= 16;
}

// The whole screen once the window is drawn, saved under the build's
// test-output folder; with `settle`, once it has also stopped changing (two
// grabs 300 ms apart agree). A playing video never settles. Within 10 s.
void screenshot(const std::string& name, bool settle) {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(display_open) << "no display";
  const auto grab = [] {
    GdkWindow* root = gdk_get_default_root_window();
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  };
  std::string previous;
  GdkPixbuf* picture = nullptr;
  const bool ready = eventually(
      [&] {
        if (picture) g_object_unref(picture);
        std::this_thread::sleep_for(300ms);
        picture = grab();
        if (!picture || !drawn(picture)) return false;
        if (!settle) return true;
        std::string now(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(picture)), gdk_pixbuf_get_byte_length(picture));
        const bool same = now == previous;
        previous = std::move(now);
        return same;
      },
      10s);
  EXPECT_TRUE(ready) << name << ": the window was not drawn";
  ASSERT_NE(picture, nullptr);
  const auto folder = test_output_dir() / "native-commands";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(gdk_pixbuf_save(picture, (folder / name).c_str(), "png", nullptr, nullptr)) << name;
  g_object_unref(picture);
}

bool click(PageControl& page, const std::string& selector) {
  return eventually([&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; }, 60s);
}

// The processes below the program that run the native video helper.
std::vector<pid_t> helpers_of(const ProgramRun& program) {
  std::vector<pid_t> helpers;
  for (const pid_t pid : program.descendants())
    if (read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find("quillmarsh-native-video") != std::string::npos)
      helpers.push_back(pid);
  return helpers;
}

// The program's record with `mode` as the player choice: this version has no
// native renderer and runs in safe mode.
Json record(const std::string& mode) {
  return {{"desktop_shell", true}, {"native_renderer_available", false}, {"safe_mode", true}, {"desktop_player_mode", mode}};
}

}  // namespace

TEST(WindowNativeVideo, TheChosenNativePlayerReachesTheWindowAndVideosPlayInThePageFromTheirPlace) {
  TempDir media;
  const auto clip = media / "native.mp4";
  command_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=30",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip.string()},
                 120s);
  ASSERT_TRUE(std::filesystem::exists(clip));
  ProgramHome home;

  {
    SCOPED_TRACE("the choice made in Settings › Video");
    PageControl page;
    home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
    ProgramRun program(home);
    page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
    // Nothing is stored yet: the page brings the page player's choice.
    const auto at_load = page.wait_call("native_video_set_desktop_player_mode", [](const Json&) { return true; }, 60s);
    EXPECT_EQ(at_load["args"], Json({{"mode", "react"}})) << at_load.dump();
    EXPECT_EQ(at_load["reply"], Json({{"ok", true}, {"value", record("react")}})) << at_load.dump();

    ASSERT_TRUE(click(page, "a[href=\"/settings\"]"));
    ASSERT_TRUE(click(page, "a[href=\"/settings/video\"]"));
    ASSERT_TRUE(eventually([&] {
      return page.run({{"kind", "choose"}, {"selector", "[data-testid=\"video-player-mode\"]"}, {"value", "native"}})
                 .value("value", Json()) == true;
    }, 60s));
    const auto chosen = page.wait_call("native_video_set_desktop_player_mode",
                                       [](const Json& call) { return call["args"] == Json({{"mode", "native"}}); }, 60s);
    EXPECT_EQ(chosen["reply"], Json({{"ok", true}, {"value", record("native")}})) << chosen.dump();
    EXPECT_TRUE(eventually([&] { return page.text(kNote) == kSafeModeNote; }, 30s)) << page.text(kNote).dump();
    const auto stored = Json::parse(read_file(home.data_dir() / "settings.json"), nullptr, false);
    EXPECT_EQ(stored["video_playback"]["desktop_player_mode"], "native") << stored.dump();
    EXPECT_NO_FATAL_FAILURE(screenshot("settings-video.png", true));

    page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
  }

  {
    SCOPED_TRACE("the stored choice after a restart");
    PageControl page;
    home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
    ProgramRun program(home);
    page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
    const auto at_load = page.wait_call("native_video_set_desktop_player_mode", [](const Json&) { return true; }, 60s);
    EXPECT_EQ(at_load["args"], Json({{"mode", "native"}})) << at_load.dump();
    EXPECT_EQ(at_load["reply"], Json({{"ok", true}, {"value", record("native")}})) << at_load.dump();
    EXPECT_EQ(page.calls("native_video_capabilities").size(), 1u);
    EXPECT_EQ(page.invoke("native_video_capabilities"), Json({{"ok", true}, {"value", record("native")}}));

    ProgramApi api(program.port());
    const auto added = api.call("POST", "/api/directories", {{"path", media.path().string()}});
    ASSERT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added.dump();
    ASSERT_TRUE(eventually([&] { return page.text("[data-testid=\"gallery-count\"]") == "1 item"; }, 120s))
        << page.text("[data-testid=\"gallery-count\"]");
    const auto listed = api.call("GET", "/api/images?per_page=10");
    ASSERT_TRUE(listed.contains("images") && listed["images"].size() == 1) << listed.dump();
    const auto item = listed["images"][0];
    const auto locator = "?directory_id=" + std::to_string(item["directory_id"].get<long>()) +
                         "&library_id=" + item["library_id"].get<std::string>();
    const auto id = item["id"].get<long>();
    const auto saved = api.call("POST", "/api/watch-history/" + std::to_string(id) + locator,
                                {{"playback_position", 12.0}, {"duration", 30.0}});
    ASSERT_TRUE(saved.is_object()) << saved.dump();

    ASSERT_TRUE(click(page, "[data-testid=\"gallery-tile\"][data-filename=\"native.mp4\"]"));
    const auto opened = page.wait_call("native_video_open", [](const Json&) { return true; }, 60s);
    ASSERT_TRUE(opened.is_object()) << program.output();
    EXPECT_EQ(opened["args"], Json({{"itemId", id}, {"path", item["file_path"]}, {"resumePosition", 12.0}})) << opened.dump();
    const auto& answer = opened["reply"];
    EXPECT_EQ(answer.value("ok", false), true) << opened.dump();
    EXPECT_EQ(answer["value"].value("presentation", ""), "web_fallback") << opened.dump();
    EXPECT_EQ(answer["value"].value("position", -1.0), 12.0) << opened.dump();
    EXPECT_EQ(answer["value"].value("item_id", 0L), id) << opened.dump();

    // The page's player plays it from the watch history's place. Muted: a
    // click from a script is no user gesture, so the web view refuses sound.
    Json first, state;
    const bool advancing = eventually(
        [&] {
          state = page.run({{"kind", "media"}, {"selector", kVideo}, {"play", true}, {"muted", true}}).value("value", Json());
          if (!state.is_object() || !state["error"].is_null()) return false;
          if (!first.is_object() && state["readyState"].get<int>() >= 1 && state["currentTime"].get<double>() > 0) first = state;
          return first.is_object() && state["currentTime"].get<double>() > first["currentTime"].get<double>() + 0.5;
        },
        60s);
    EXPECT_TRUE(advancing) << "playback state: " << state.dump() << "\n" << program.output();
    ASSERT_TRUE(first.is_object()) << state.dump();
    EXPECT_GE(first["currentTime"].get<double>(), 11.5) << first.dump();
    EXPECT_EQ(helpers_of(program), std::vector<pid_t>{});
    EXPECT_NO_FATAL_FAILURE(screenshot("lightbox.png", false));

    page.run({{"kind", "click"}, {"selector", "[data-testid=\"lightbox-close\"]"}});
    page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
  }
}
