/*
 * Checks how video metadata is read through ffprobe, and how the external tools are found, run and
 * reported on. Probe text is judged by parse_probe_output, first on literal strings and then at
 * the end of a whole probe_video call against a stub script. The tool directory is fixed by its
 * first setter and ffmpeg's availability by its first check, so the tests that touch them need a
 * process each: in a shared one the later values would be ignored. The last tests run real tools
 * on real files and strip the banner from their output.
 */
#include "services/video_preview.h"
#include "services/media_formats.h"

#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

using namespace quillmarsh;
using services::video_preview::parse_probe_output;

// A refusal is an empty result, not an exception. The two sizes must be JSON integers, while the
// duration must be JSON text holding a number.
TEST(MediaTools, ProbeOutputNeedsWidthHeightAndATextDuration) {
  auto good = parse_probe_output(R"({"streams":[{"width":1920,"height":1080}],"format":{"format_name":"matroska,webm","duration":"12.500000"}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->width, 1920u);
  EXPECT_EQ(good->height, 1080u);
  EXPECT_DOUBLE_EQ(good->duration, 12.5);

  // Up to the two entries that are not objects at all, each one departs from an acceptable
  // document in a single place, so a failure points straight at the rule that was lost.
  const char* refused[] = {
      R"({"streams":[],"format":{"format_name":"matroska,webm","duration":"3.0"}})",                                  // audio only
      R"({"streams":[{"width":1920,"height":1080}],"format":{"format_name":"matroska,webm"}})",  // no duration
      R"({"streams":[{"width":1920,"height":1080}],"format":{"format_name":"matroska,webm","duration":3.0}})",         // duration not text
      R"({"streams":[{"width":1920.0,"height":1080}],"format":{"format_name":"matroska,webm","duration":"3"}})",       // float width
      R"({"streams":[{"width":1920,"height":1080}],"format":{"format_name":"matroska,webm","duration":"3 s"}})",       // not a number
      R"({"streams":[{"width":1920}],"format":{"format_name":"matroska,webm","duration":"3"}})",                       // no height
      R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":"3"}})",                       // no container
      R"({"streams":[{"width":1920,"height":1080}],"format":{"format_name":"hls","duration":"3"}})",   // a playlist
      R"([1,2])",
      "not json",
      R"({"streams":[{"width":1,"height":1}],"format":{"format_name":"matroska,webm","duration":"1"}} trailing)",
  };
  for (const char* output : refused) EXPECT_FALSE(parse_probe_output(output)) << output;
  // Whitespace after the document is accepted, unlike the stray word in the last refused entry.
  // Command output normally ends in a newline, so a parser strict about this would refuse good
  // answers.
  EXPECT_TRUE(parse_probe_output("{\"streams\":[{\"width\":2,\"height\":2}],\"format\":{\"format_name\":\"matroska,webm\",\"duration\":\"1\"}}\n  "));
}

// The order shown here is the "bin" folder of the tool directory, then the directory itself, then
// the bare name.
TEST(MediaTools, ToolsAreFoundUnderTheResourceDirectoryFirst) {
  test::TempDir dir;
  // Before a resource directory is set, or when it holds nothing, the bare
  // name is looked up in PATH later.
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-test-tool"), "quillmarsh-test-tool");
  services::video_preview::set_tool_directory(dir.path());
  services::video_preview::set_tool_directory(dir / "ignored");  // the first value wins
  EXPECT_EQ(services::video_preview::tool_directory(), dir.path());

  std::filesystem::create_directories(dir / "quillmarsh-test-tool");  // a directory is not a tool
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-test-tool"), "quillmarsh-test-tool");
  // An empty file is enough to be chosen, so the lookup does not judge what the file contains.
  test::write_file(dir / "quillmarsh-other-tool", "");
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-other-tool"), dir / "quillmarsh-other-tool");
  // Both places now hold the tool and "bin" wins. The same name gave another path a moment ago, so
  // resolved paths must not be remembered between calls.
  std::filesystem::create_directories(dir / "bin");
  test::write_file(dir / "bin" / "quillmarsh-other-tool", "");
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-other-tool"), dir / "bin" / "quillmarsh-other-tool");
}

// Code that drops the plus and parses whatever follows would turn "+-1" into -1, so a second sign
// has to be refused as well.
TEST(MediaTools, ADurationMayCarryAPlusSign) {
  auto signed_duration = parse_probe_output(R"({"streams":[{"width":2,"height":2}],"format":{"format_name":"matroska,webm","duration":"+12.5"}})");
  ASSERT_TRUE(signed_duration);
  EXPECT_DOUBLE_EQ(signed_duration->duration, 12.5);
  EXPECT_FALSE(parse_probe_output(R"({"streams":[{"width":2,"height":2}],"format":{"format_name":"matroska,webm","duration":"+-1"}})"));
}

TEST(MediaTools, TheProbeAsksFfprobeForTheFirstVideoStreamAsJson) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  // A call with -version exits before anything is recorded. On other calls the stub writes each
  // argument on its own line to "$0.args", which is ffprobe.args beside the script, and then
  // prints the answer that the probe has to parse.
  test::write_file(dir / "bin" / "ffprobe",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = \"-version\" ]; then exit 0; fi\n"
                   "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                   "echo '{\"streams\":[{\"width\":1920,\"height\":1080}],\"format\":{\"format_name\":\"matroska,webm\",\"duration\":\"12.500000\"}}'\n");
  std::filesystem::permissions(dir / "bin" / "ffprobe", std::filesystem::perms::owner_all);
  services::video_preview::set_tool_directory(dir.path());
  // The stub does not open the video, so the path need not exist. Its space shows that the path
  // arrives as one argument and is not split by a shell.
  auto probe = services::video_preview::probe_video("/videos/a clip.mkv");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->width, 1920u);
  EXPECT_DOUBLE_EQ(probe->duration, 12.5);
  // The comparison is exact, order included. The two whitelists limit ffprobe to local files and
  // to the accepted demuxers. That list comes from allowed_demuxers() itself, so adding a format
  // there does not break this test.
  EXPECT_EQ(test::read_file(dir / "bin" / "ffprobe.args"),
            "-v\nerror\n-protocol_whitelist\nfile\n-format_whitelist\n" +
                services::media_formats::allowed_demuxers() +
                "\n-select_streams\nv:0\n-show_entries\nformat=format_name,duration:stream=width,height\n-of\n"
                "json\n/videos/a clip.mkv\n");
}

TEST(MediaTools, AvailabilityIsDecidedOnceAndKept) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  test::write_file(dir / "bin" / "ffmpeg", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(dir / "bin" / "ffmpeg", std::filesystem::perms::owner_all);
  services::video_preview::set_tool_directory(dir.path());
  EXPECT_FALSE(services::video_preview::ffmpeg_available());
  // The stub would now report success, yet the answer stays false because the first check settled
  // it.
  test::write_file(dir / "bin" / "ffmpeg", "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(services::video_preview::ffmpeg_available());
  // ffprobe is looked for in the same places: none there, so PATH's (Debian's) runs.
  EXPECT_TRUE(services::video_preview::ffprobe_available());
}

TEST(MediaTools, FfprobeJsonRunsAnswerOrSayWhyNot) {
  test::TempDir dir;
  // Makes a real one-second clip of 64x48 pixels, so this test needs an ffmpeg with libx264.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:duration=1:rate=25", "-c:v", "libx264",
                    (dir / "clip.mp4").string()});
  const auto answer = services::video_preview::run_ffprobe_json(
      dir / "clip.mp4", {"-show_entries", "stream=codec_type:format=duration"}, std::chrono::seconds(30));
  EXPECT_EQ(answer["streams"][0]["codec_type"], "video") << answer;
  // ffprobe writes the duration as JSON text even in a real answer, which is the form
  // parse_probe_output insists on.
  EXPECT_TRUE(answer["format"]["duration"].is_string()) << answer;

  test::write_file(dir / "notes.mp4", "not a video");
  // Opening a named pipe for reading blocks until a writer appears. None ever does, so ffprobe
  // hangs and the time limit has to end the run.
  ASSERT_EQ(::mkfifo((dir / "stuck.mp4").c_str(), 0600), 0);
  // A file ffprobe refuses gets all the time a loaded machine may need; only the stuck one meets its limit.
  const struct {
    std::string name;
    std::chrono::milliseconds limit;
    std::string message;  // its beginning
  } failures[] = {
      {"notes.mp4", std::chrono::seconds(60), "ffprobe error: "},
      {"stuck.mp4", std::chrono::milliseconds(300), "ffprobe took longer than 300 ms"},
  };
  for (const auto& failure : failures) {
    try {
      services::video_preview::run_ffprobe_json(dir / failure.name, {"-show_entries", "format=duration"},
                                                failure.limit);
      // Reached only if no ProbeError was thrown; without it a call that wrongly succeeds would
      // pass unnoticed.
      ADD_FAILURE() << failure.name;
    } catch (const services::video_preview::ProbeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(failure.message)) << e.what();
      // Tools end their messages with a line break, which must not remain in the error text.
      EXPECT_NE(std::string(e.what()).back(), '\n');
    }
  }
}

TEST(MediaTools, ToolOutputLosesItsBannerAndKeepsTheReason) {
  const std::string banner =
      "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
      "  built with gcc 12 (Debian 12.2.0-14+deb12u1)\n"
      "  configuration: --prefix=/usr --enable-gpl --enable-libx264 --enable-shared\n"
      "  libavutil      57. 28.100 / 57. 28.100\n"
      "  libavcodec     59. 37.100 / 59. 37.100\n"
      "  libpostproc    56.  6.100 / 56.  6.100\n";
  // Has no line break at its end, so the first case, which adds one, also shows that the result is
  // trimmed.
  const std::string reason =
      "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5596fb193880] moov atom not found\n"
      "/videos/bad.mp4: Invalid data found when processing input";
  // A first line followed by an indented one is not enough to mark a banner. "enable-libx264
  // --enable-shared" before library lines is the rest of a cut configuration line and goes, while
  // "Input #0, avi" before "  Duration: N/A" belongs to the reason and stays.
  const struct {
    std::string name;
    std::string output;
    std::string expected;
  } cases[] = {
      {"banner first", banner + reason + "\n", reason},
      {"no banner", reason, reason},
      {"ffprobe's banner", "ffprobe version 5.1.9 Copyright\n  libavformat    59. 27.100 / 59. 27.100\n" + reason,
       reason},
      // The end of a longer output, cut inside the configuration line.
      {"cut inside the banner", "enable-libx264 --enable-shared\n" + banner.substr(banner.find("  libavutil")) + reason,
       reason},
      {"cut at an indented line", banner.substr(banner.find("  libavcodec")) + reason, reason},
      {"windows line ends", "ffmpeg version 6\r\n  built with gcc\r\nbad input\r\n", "bad input"},
      // Indented lines of the reason itself stay.
      {"indented reason", "Input #0, avi, from 'x.avi':\n  Duration: N/A\n" + reason,
       "Input #0, avi, from 'x.avi':\n  Duration: N/A\n" + reason},
      {"only a banner", banner, ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::video_preview::without_banner(c.output), c.expected) << c.name;
}
