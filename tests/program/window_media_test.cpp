// Media in the desktop window: the web view decodes through the system's
// media framework, so a clip a browser plays must also play in the window's
// lightbox. The clips are made with ffmpeg in the two families a library
// holds most: H.264/AAC in MP4 and VP9/Opus in WebM.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/addon_fixture.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

struct Clip {
  const char* name;
  std::vector<std::string> codecs;
};

// Adds `folder` as a watched folder through the API and waits until the
// window's gallery counts `count` ("2 items").
void watch_folder(ProgramRun& program, PageControl& page, const std::filesystem::path& folder,
                  const std::string& count) {
  const auto base = "http://127.0.0.1:" + std::to_string(program.port());
  const auto added = command_output({"curl", "-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                                     "-d", Json{{"path", folder.string()}}.dump(), base + "/api/directories"});
  ASSERT_EQ(Json::parse(added, nullptr, false).value("message", ""), "Directory added, initial scan queued") << added;
  ASSERT_TRUE(eventually([&] { return page.text("[data-testid=\"gallery-count\"]") == count; }, 120s))
      << page.text("[data-testid=\"gallery-count\"]");
}

}  // namespace

TEST(WindowMedia, TheLightboxPlaysH264AacAndVp9OpusClips) {
  const std::vector<Clip> clips = {
      {"h264-aac.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"}},
      {"vp9-opus.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"}},
  };
  TempDir media;
  for (const auto& clip : clips) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8",
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=8"};
    argv.insert(argv.end(), clip.codecs.begin(), clip.codecs.end());
    argv.push_back((media / clip.name).string());
    command_output(argv, 120s);
    ASSERT_TRUE(std::filesystem::exists(media / clip.name)) << clip.name;
  }

  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);

  ASSERT_NO_FATAL_FAILURE(watch_folder(program, page, media.path(), "2 items"));

  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i].name);
    // Its tile, found by name (the order of the two is the import's).
    const auto tile = std::string("[data-testid=\"gallery-tile\"][data-filename=\"") + clips[i].name + "\"]";
    Json opened;
    ASSERT_TRUE(eventually([&] {
      opened = page.run({{"kind", "click"}, {"selector", tile}}).value("value", Json());
      return opened == true;
    }, 60s)) << "no tile for " << clips[i].name;

    // It plays: time moves on and the picture has the clip's size. A click
    // from a script is no user gesture, so the web view would refuse to start
    // sound; muted playback goes through the same demuxers and decoders.
    Json first, state;
    const bool advancing = eventually(
        [&] {
          state = page.run({{"kind", "media"}, {"selector", "[data-testid=\"lightbox-video\"]"}, {"play", true}, {"muted", true}})
                      .value("value", Json());
          if (!state.is_object()) return false;
          if (!first.is_object() && state["currentTime"].get<double>() > 0) first = state;
          return first.is_object() && state["currentTime"].get<double>() > first["currentTime"].get<double>() + 0.5;
        },
        60s);
    EXPECT_TRUE(advancing) << "playback state: " << state.dump() << "\n" << program.output();
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["error"], Json());
    EXPECT_EQ(state["videoWidth"], 320);
    EXPECT_EQ(state["videoHeight"], 240);

    // Closed before the next clip.
    page.run({{"kind", "click"}, {"selector", "[data-testid=\"lightbox-close\"]"}});
    ASSERT_TRUE(eventually([&] {
      return page.run({{"kind", "media"}, {"selector", "[data-testid=\"lightbox-video\"]"}}).value("value", Json(0)) ==
             Json();
    }, 30s));
  }

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// A clip the window's media framework has no demuxer for plays in the
// lightbox all the same: its direct play fails, and the page asks for a
// transcoded HLS stream (H.264/AAC) and plays that. Windows Media (ASF) is
// such a clip: the ASF demuxer is in GStreamer's "ugly" set, which the
// window does without. The library takes it in under an .avi name, as
// downloads sometimes carry it; a real MPEG-4 part 2 AVI the window plays
// directly. Closing the lightbox ends the stream and leaves no stream folder.
TEST(WindowMedia, TheLightboxPlaysWindowsMediaThroughATranscodedStream) {
  TempDir media;
  command_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20",
                  "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "wmv2", "-c:a", "wmav2",
                  "-f", "asf", (media / "windows-media.avi").string()},
                 120s);
  ASSERT_TRUE(std::filesystem::exists(media / "windows-media.avi"));

  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);

  ASSERT_NO_FATAL_FAILURE(watch_folder(program, page, media.path(), "1 item"));

  const auto tile = std::string("[data-testid=\"gallery-tile\"][data-filename=\"windows-media.avi\"]");
  ASSERT_TRUE(eventually([&] {
    return page.run({{"kind", "click"}, {"selector", tile}}).value("value", Json()) == true;
  }, 60s)) << "no tile for windows-media.avi";

  const auto streams = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator entry(home.data_dir() / "cache" / "transcode", ec), end;
         !ec && entry != end; entry.increment(ec))
      if (entry->path().filename().string().starts_with("transcode_")) names.push_back(entry->path().filename());
    return names;
  };
  // Muted, as in the test above: a click from a script is no user gesture.
  const std::string hls_video = "[data-testid=\"lightbox-video\"][data-playback=\"hls\"]";
  // play() only once hls.js has attached its source: a play before that
  // is aborted by the attachment.
  Json first, state;
  const bool advancing = eventually(
      [&] {
        const bool attached = state.is_object() && state["readyState"].get<int>() >= 1;
        state = page.run({{"kind", "media"}, {"selector", hls_video}, {"play", attached}, {"muted", true}})
                    .value("value", Json());
        if (!state.is_object()) return false;
        if (!first.is_object() && state["currentTime"].get<double>() > 0) first = state;
        return first.is_object() && state["currentTime"].get<double>() > first["currentTime"].get<double>() + 1.0;
      },
      90s);
  EXPECT_TRUE(advancing) << "playback state: " << state.dump() << "; the direct player: "
                         << page.run({{"kind", "media"}, {"selector", "[data-testid=\"lightbox-video\"]"}}).dump()
                         << "; preparing: " << page.text("[data-testid=\"transcode-preparing-text\"]")
                         << "; failed: " << page.text("[data-testid=\"transcode-failed-reason\"]") << "\n"
                         << program.output();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["error"], Json());
  EXPECT_EQ(state["videoWidth"], 320);
  EXPECT_EQ(state["videoHeight"], 240);
  // It is the stream that plays, not the file.
  EXPECT_EQ(streams().size(), 1u);
  EXPECT_FALSE(page.text("[data-testid=\"transcoded-badge\"]").is_null());

  page.run({{"kind", "click"}, {"selector", "[data-testid=\"lightbox-close\"]"}});
  EXPECT_TRUE(eventually_is(streams, [](const std::vector<std::string>& left) { return left.empty(); }, 30s));

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// The music player in the window plays each audio format a library holds:
// MP3, FLAC, Ogg Vorbis, Opus and AAC in MP4 (m4a). Its one audio element
// lives in the layout, and the file route answers its range requests.
TEST(WindowMedia, TheMusicPlayerPlaysEveryAudioFormat) {
  const std::vector<std::string> formats = {"mp3", "flac", "ogg", "opus", "m4a"};
  TempDir media;
  for (const auto& format : formats)
    write_tagged_audio(media / ("window." + format), 20,
                       {{"title", "Window " + format}, {"artist", "Window"}, {"album", "Formats"}});

  ProgramHome home;
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);

  const auto base = "http://127.0.0.1:" + std::to_string(program.port());
  const auto added = command_output({"curl", "-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                                     "-d", Json{{"path", media.path().string()}}.dump(), base + "/api/directories"});
  ASSERT_EQ(Json::parse(added, nullptr, false).value("message", ""), "Directory added, initial scan queued") << added;
  Json listed;
  ASSERT_TRUE(eventually([&] {
    listed = Json::parse(command_output({"curl", "-s", "--max-time", "10", base + "/api/music/tracks"}), nullptr, false);
    return listed.is_object() && listed.value("total", 0) == static_cast<int>(formats.size());
  }, 120s)) << listed.dump();

  ASSERT_TRUE(eventually([&] {
    return page.run({{"kind", "click"}, {"selector", "a[href=\"/music\"]"}}).value("value", Json()) == true;
  }, 60s));

  const std::string audio = "[data-testid=\"music-audio\"]";
  for (const auto& format : formats) {
    SCOPED_TRACE(format);
    const auto title = "Window " + format;
    const auto play = "button[aria-label=\"Play " + title + "\"]";
    ASSERT_TRUE(eventually([&] { return page.run({{"kind", "click"}, {"selector", play}}).value("value", Json()) == true; },
                           60s))
        << "no row for " << title;
    ASSERT_TRUE(eventually([&] { return page.text("[data-testid=\"player-title\"]") == title; }, 30s))
        << page.text("[data-testid=\"player-title\"]");
    // Muted, as for the clips above: a click from a script is no user
    // gesture, and muted playback runs the same demuxer and decoder.
    Json first, state;
    const bool advancing = eventually(
        [&] {
          state = page.run({{"kind", "media"}, {"selector", audio}, {"play", true}, {"muted", true}}).value("value", Json());
          if (!state.is_object() || !state["error"].is_null()) return false;
          if (!first.is_object() && state["currentTime"].get<double>() > 0) first = state;
          return first.is_object() && state["currentTime"].get<double>() > first["currentTime"].get<double>() + 0.5;
        },
        60s);
    EXPECT_TRUE(advancing) << "playback state: " << state.dump() << "\n" << program.output();
  }

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// Smooth motion in the window: with the SVP add-on installed (the test
// sidecar, stopped), the lightbox's switch starts it, plays its 60 fps HLS
// stream through hls.js in the web view with the badge, and off ends the
// stream and plays the file again. Pictures arriving and leaving on disk
// meanwhile reach the library without disturbing the stream.
TEST(WindowMediaSidecarPorts, SmoothMotionPlaysTheInterpolatedStreamAndOffReturnsToTheFile) {
  TempDir media;
  command_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=30",
                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                  (media / "smooth.mp4").string()},
                 120s);
  ASSERT_TRUE(std::filesystem::exists(media / "smooth.mp4"));

  ProgramHome home;
  make_fixture_addon(home.data_dir(), "svp", {{"svp_wire", {{"hls_source", (media / "smooth.mp4").string()}}}});
  PageControl page;
  home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
  ProgramRun program(home);
  page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  ASSERT_NO_FATAL_FAILURE(watch_folder(program, page, media.path(), "1 item"));
  ProgramApi api(program.port());

  ASSERT_TRUE(eventually([&] {
    return page.run({{"kind", "click"}, {"selector", "[data-testid=\"gallery-tile\"][data-filename=\"smooth.mp4\"]"}})
               .value("value", Json()) == true;
  }, 60s));
  const std::string switch_selector = "[data-testid=\"smooth-motion-switch\"]";
  ASSERT_TRUE(eventually([&] { return page.run({{"kind", "click"}, {"selector", switch_selector}}).value("value", Json()) == true; },
                         60s))
      << "no smooth-motion switch\n" << program.output();

  // The first play starts the add-on, which makes the stream with ffmpeg.
  EXPECT_TRUE(eventually([&] { return page.text("[data-testid=\"smooth-badge\"]") == Json("Smooth · 60 fps"); }, 120s))
      << page.text("[data-testid=\"smooth-badge\"]").dump() << "\n" << program.output();
  // Muted: a click from a script is no user gesture (see above).
  const auto advances = [&](const std::string& selector, double by) {
    Json first, state;
    const bool moved = eventually(
        [&] {
          const bool attached = state.is_object() && state["readyState"].get<int>() >= 1;
          state = page.run({{"kind", "media"}, {"selector", selector}, {"play", attached}, {"muted", true}})
                      .value("value", Json());
          if (!state.is_object() || !state["error"].is_null()) return false;
          if (!first.is_object() && state["currentTime"].get<double>() > 0) first = state;
          return first.is_object() && state["currentTime"].get<double>() > first["currentTime"].get<double>() + by;
        },
        90s);
    return ::testing::AssertionResult(moved) << selector << ": " << state.dump();
  };
  const std::string smooth = "[data-testid=\"smooth-video\"]";
  EXPECT_TRUE(advances(smooth, 1.0)) << program.output();

  // A burst on disk while the stream plays: twelve pictures in, one of them
  // gone again, one renamed.
  for (int i = 0; i < 12; ++i)
    write_picture(media / ("burst-" + std::to_string(i) + ".png"), 32, 24, {20.0 * i, 90, 200}, ".png");
  std::filesystem::remove(media / "burst-3.png");
  std::filesystem::rename(media / "burst-4.png", media / "burst-renamed.png");
  Json listed;
  EXPECT_TRUE(eventually([&] {
    listed = api.call("GET", "/api/images?limit=100");
    return listed.value("total", -1) == 12;
  }, 120s)) << listed.dump();
  EXPECT_TRUE(advances(smooth, 1.0)) << "the stream stalled after the burst\n" << program.output();
  EXPECT_EQ(page.text("[data-testid=\"smooth-badge\"]"), Json("Smooth · 60 fps"));

  // Off: the smooth player goes and the file plays again.
  ASSERT_EQ(page.run({{"kind", "click"}, {"selector", switch_selector}}).value("value", Json()), true);
  EXPECT_TRUE(eventually([&] { return page.text(smooth).is_null(); }, 60s));
  EXPECT_TRUE(advances("[data-testid=\"lightbox-video\"]", 0.5)) << program.output();
  // The remembered switch reads off.
  EXPECT_EQ(api.call("GET", "/api/settings/svp").value("enabled", true), false);

  page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
