// Subtitles in the desktop window's own page player: with the test sidecar
// installed and started as the Whisper add-on, CC › Generate subtitles… on a
// library video makes the first cue active on the picture, read over the
// window's loopback server like every other request of the page.
#include "program/page_control.h"
#include "program/program_run.h"
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const std::string kVideo = "[data-testid=\"lightbox-video\"]";

// Repeats the click until the page answers true, for up to 60 s, so callers can name an element
// that has yet to appear. It stops at the first success, so a menu button is not pressed again and
// closed.
bool click(PageControl& page, const std::string& selector) {
  return eventually([&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; }, 60s);
}

}  // namespace

TEST(WindowSubtitlesSidecarPorts, AGeneratedCueBecomesActiveInTheWindowsPlayer) {
  TempDir media;
  const auto clip = media / "spoken.mp4";
  // Both generated inputs are endless, so "-t 6" is what ends the clip. Six seconds leaves room
  // for both cues, the last of which ends at 4.5 s, and the sine input gives the file an audio
  // stream.
  command_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi",
                  "-i", "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-movflags", "+faststart", clip.string()},
                 120s);
  ASSERT_TRUE(std::filesystem::exists(clip));
  ProgramHome home;
  // The cues meet at 2.5 s without overlapping. The position used below, 1.0 s, lies inside 0.5 to
  // 2.5 only, so exactly one cue can be active there.
  const Json cues = Json::array({{{"start", 0.5}, {"end", 2.5}, {"text", "First cue"}},
                                 {{"start", 2.5}, {"end", 4.5}, {"text", "Second cue"}}});
  make_fixture_addon(home.data_dir(), "whisper-subtitles", {{"whisper", {{"cues", cues}, {"language", "ja"}}}});

  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);

  ProgramApi api(program.port());
  const auto added = api.call("POST", "/api/directories", {{"path", media.path().string()}});
  ASSERT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added.dump();
  // The reply is kept for the failure message only; the polled status decides whether the add-on
  // is running.
  const auto started = api.call("POST", "/api/addons/whisper-subtitles/start");
  ASSERT_TRUE(eventually([&] { return api.call("GET", "/api/addons/whisper-subtitles").value("status", "") == "running"; },
                         60s))
      << started.dump() << "\n" << program.output();
  // Adding the directory only queues the scan, so the tile exists to be clicked once the gallery
  // counts the item.
  ASSERT_TRUE(eventually([&] { return page.text("[data-testid=\"gallery-count\"]") == "1 item"; }, 120s))
      << page.text("[data-testid=\"gallery-count\"]");

  ASSERT_TRUE(click(page, "[data-testid=\"gallery-tile\"][data-filename=\"spoken.mp4\"]"));
  // Held where the first cue is due, so it is active as soon as it arrives.
  ASSERT_TRUE(eventually([&] { return page.run({{"kind", "tracks"}, {"selector", kVideo}, {"at", 1.0}})["value"].is_array(); },
                         60s));
  ASSERT_TRUE(click(page, "[data-testid=\"subtitles-button\"]"));
  ASSERT_TRUE(click(page, "[data-testid=\"subtitles-generate\"]"));
  ASSERT_TRUE(click(page, "[data-testid=\"subtitles-submit\"]"));

  // Declared outside the wait so that the last answer is still there for the messages and the
  // checks on the track's label.
  Json tracks;
  const bool active = eventually(
      [&] {
        tracks = page.run({{"kind", "tracks"}, {"selector", kVideo}, {"at", 1.0}}).value("value", Json());
        if (!tracks.is_array()) return false;
        // The track must be showing and its active list must be exactly the first cue; a track
        // that is loaded but hidden keeps the wait going.
        for (const auto& track : tracks)
          if (track.value("mode", "") == "showing" && track["active"] == Json::array({"First cue"})) return true;
        return false;
      },
      60s);
  EXPECT_TRUE(active) << tracks.dump() << "\n" << program.output();
  // Stops the test before the first element is read when there is none, and also fails if
  // generating once left two tracks.
  ASSERT_EQ(tracks.size(), 1u) << tracks.dump();
  // The "ja" in the label is the language given to the fixture add-on above.
  EXPECT_EQ(tracks[0].value("label", ""), "Whisper · ja → English") << tracks.dump();
  EXPECT_TRUE(eventually([&] { return page.text("[data-testid=\"subtitles-status\"]") == "Subtitles ready"; }, 60s))
      << page.text("[data-testid=\"subtitles-status\"]").dump();

  page.run({{"kind", "click"}, {"selector", "[data-testid=\"lightbox-close\"]"}});
  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
