// The direct-play check over real media: clips that ffmpeg makes at test
// time, read by the real ffprobe. A fake ffprobe in the tool directory (it
// hands every run to the real one unless told otherwise) records the
// arguments and plays a probe that hangs, fails or crashes.
#include "services/cast/direct_play.h"
#include "services/media_formats.h"
#include "services/video_preview.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

using namespace quillmarsh;
using services::cast::CAST_LOG_TARGET;
using services::cast::probe_direct_play;

namespace fs = std::filesystem;

namespace {

const std::string LOG_PREFIX = "[Cast] Transcoding for Chromecast direct-play compatibility: ";

// H.264 as a Chromecast takes it; the cases change one thing at a time.
const std::vector<std::string> SAFE_H264 = {"-c:v",    "libx264", "-preset", "superfast", "-profile:v",
                                            "high",    "-pix_fmt", "yuv420p", "-level",    "4.1"};

struct Clip {
  std::string size = "64x48";
  std::string rate = "25";
  // Long enough for three frames; both sources end together, so every
  // audio encoder writes a packet before the muxer closes.
  std::string seconds = "0.12";
  std::vector<std::string> video = SAFE_H264;
  std::string audio = "aac";  // empty: no audio stream
};

std::vector<std::string> ffmpeg_arguments(const Clip& clip, const fs::path& out) {
  std::vector<std::string> words = {"-f", "lavfi", "-i",
                                    "color=size=" + clip.size + ":rate=" + clip.rate + ":duration=" + clip.seconds};
  if (!clip.audio.empty()) words.insert(words.end(), {"-f", "lavfi", "-i", "sine=duration=" + clip.seconds});
  words.insert(words.end(), clip.video.begin(), clip.video.end());
  if (!clip.audio.empty()) words.insert(words.end(), {"-c:a", clip.audio});
  words.push_back(out.string());
  return words;
}

// The log lines of the check, as they stand.
std::vector<std::string> reasons_logged(const test::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.matching(LOG_PREFIX)) {
    EXPECT_EQ(line.target, CAST_LOG_TARGET);
    EXPECT_EQ(line.level, spdlog::level::info);
    lines.push_back(line.message);
  }
  return lines;
}

void expect_verdict(const fs::path& file, const std::string& reason, std::chrono::milliseconds limit =
                                                                          services::cast::PROBE_TIME_LIMIT) {
  test::LogCapture logs;
  const auto verdict = probe_direct_play(file, limit);
  EXPECT_EQ(verdict.compatible, reason.empty());
  EXPECT_EQ(verdict.reason, reason);
  if (reason.empty())
    EXPECT_TRUE(reasons_logged(logs).empty());
  else
    EXPECT_EQ(reasons_logged(logs), std::vector<std::string>{LOG_PREFIX + file.string() + " (" + reason + ")"});
}

}  // namespace

TEST(CastDirectPlayMedia, RealClipsGetTheirVerdicts) {
  struct Case {
    std::string file;
    Clip clip;
    std::string reason;  // empty: compatible
  };
  const std::string RATE_1080 = "1080p frame rate is above 30 fps";
  const std::string PROFILE = "H.264 profile is not broadly Chromecast-safe";
  const std::string AUDIO = "audio codec is not AAC/MP3";
  const std::vector<Case> cases = {
      {"hd_ntsc.mp4", {.size = "1920x1080", .rate = "30000/1001", .seconds = "0.1"}, ""},
      {"hd_60.mp4", {.size = "1920x1080", .rate = "60", .seconds = "0.05"}, RATE_1080},
      {"hd_30.mp4", {.size = "1920x1080", .rate = "30", .seconds = "0.1"}, ""},
      {"hd_30_5.mp4", {.size = "1920x1080", .rate = "61/2", .seconds = "0.1"}, ""},
      {"hd_31.mp4", {.size = "1920x1080", .rate = "31", .seconds = "0.1"}, RATE_1080},
      {"hd_ready_60.mp4", {.size = "1280x720", .rate = "60", .seconds = "0.05"}, ""},
      {"hd_ready_61.mp4", {.size = "1280x720", .rate = "61", .seconds = "0.05"}, "720p frame rate is above 60 fps"},
      // H.264 in 4:2:0 cannot code an odd height (crops come in pairs of
      // lines): 722 is the nearest above 720.
      {"tall_722.mp4", {.size = "1280x722", .rate = "60", .seconds = "0.05"}, RATE_1080},
      {"coded_1088.mp4", {.size = "1920x1088", .seconds = "0.08"}, "resolution is above 1080p"},
      {"portrait.mp4", {.size = "1080x1920", .seconds = "0.08"}, "resolution is above 1080p"},
      {"high10.mp4",
       {.video = {"-c:v", "libx264", "-preset", "superfast", "-profile:v", "high10", "-pix_fmt", "yuv420p10le"}},
       PROFILE},
      // x264 codes 4:2:2 and 4:4:4 only in the profiles named after them,
      // which the profile rule meets first.
      {"yuv422.mp4", {.video = {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv422p"}}, PROFILE},
      {"yuv444.mp4", {.video = {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv444p"}}, PROFILE},
      {"full_range.mp4", {.video = {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuvj420p"}}, ""},
      {"level_42.mp4",
       {.video = {"-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p", "-level", "4.2"}},
       "H.264 level is above 4.1"},
      {"hevc.mp4",
       {.video = {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-tag:v", "hvc1"}},
       "video codec is not H.264"},
      {"h264.mkv", {}, "container is not MP4/MOV"},
      {"opus.mp4", {.audio = "libopus"}, AUDIO},
      {"ac3.mp4", {.audio = "ac3"}, AUDIO},
      {"mp3.mp4", {.audio = "libmp3lame"}, ""},
      {"silent.mp4", {.audio = ""}, ""},
      {"baseline.mp4", {.video = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}}, ""},
  };

  test::TempDir dir;
  // ffmpeg takes a moment for each: make them side by side.
  std::vector<std::future<void>> made;
  for (const auto& c : cases)
    made.push_back(std::async(std::launch::async,
                              [&, path = dir / c.file] { test::run_ffmpeg(ffmpeg_arguments(c.clip, path)); }));
  made.push_back(std::async(std::launch::async, [&] {
    test::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", (dir / "tone.m4a").string()});
  }));
  for (auto& one : made) one.get();
  test::write_file(dir / "notes.txt", "Not a video at all.\n");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_verdict(dir / c.file, c.reason);
  }
  {
    SCOPED_TRACE("tone.m4a");
    expect_verdict(dir / "tone.m4a", "no video stream");
  }
  {
    SCOPED_TRACE("notes.txt");
    expect_verdict(dir / "notes.txt", "ffprobe returned an error");
  }
  {
    SCOPED_TRACE("a file that is not there");
    expect_verdict(dir / "gone.mp4", "ffprobe returned an error");
  }
}

// --- With the fake ffprobe ---------------------------------------------------

namespace {

// The fake appends each run's arguments (one a line, then "--") to
// `runs.log` and hands the run to the real ffprobe, unless its `mode` file
// says otherwise for the video run (the one asking JSON) or the audio run:
// "hang-<run>" starts a child that sleeps and waits for it (the shell and
// the child note their pids in `hung`), "fail-<run>" prints a playable
// answer and exits 3, "crash-<run>" dies by SIGKILL, "canned-<run>" prints
// the playable answer and exits 0. A mode that names one run gives the
// other the canned answer, so only the fake's own start takes time.
class FakeFfprobe {
 public:
  FakeFfprobe() {
    const auto real = util::process::find_in_path("ffprobe");
    if (!real) throw std::runtime_error("ffprobe is not installed");
    fs::create_directories(dir / "bin");
    test::write_file(dir / "video.json",
                     R"({"streams":[{"codec_name":"h264","profile":"High","width":1920,"height":1080,)"
                     R"("pix_fmt":"yuv420p","level":41,"avg_frame_rate":"30000/1001"}],)"
                     R"("format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})");
    test::write_file(dir / "audio.txt", "aac\n");
    test::write_file(dir / "bin" / "ffprobe", fmt::format(R"(#!/bin/sh
dir=$(dirname "$0")/..
for word in "$@"; do printf '%s\n' "$word" >> "$dir/runs.log"; done
echo -- >> "$dir/runs.log"
case " $* " in
  *" csv=p=0 "*) run=audio; canned="$dir/audio.txt" ;;
  *) run=video; canned="$dir/video.json" ;;
esac
mode=$(cat "$dir/mode" 2>/dev/null)
case "$mode" in
  pass) exec '{}' "$@" ;;
  "hang-$run")
    sleep 300 &
    echo "$$ $!" >> "$dir/hung"
    wait
    exit 0 ;;
  "fail-$run") cat "$canned"; exit 3 ;;
  "crash-$run") kill -9 $$ ;;
esac
cat "$canned"
)",
                                                          real->string()));
    fs::permissions(dir / "bin" / "ffprobe", fs::perms::owner_all);
    services::video_preview::set_tool_directory(dir.path());
  }

  bool in_use() const { return services::video_preview::tool_directory() == dir.path(); }

  void set_mode(const std::string& mode) {
    test::write_file(dir / "mode", mode);
    std::error_code ec;
    fs::remove(dir / "runs.log", ec);
    fs::remove(dir / "hung", ec);
  }

  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all;
    std::error_code ec;
    if (!fs::exists(dir / "runs.log", ec)) return all;
    std::istringstream lines(test::read_file(dir / "runs.log"));
    std::vector<std::string> current;
    for (std::string line; std::getline(lines, line);) {
      if (line == "--") {
        all.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return all;
  }

  // The pids of a hung run: its shell and the child it waits for.
  std::vector<pid_t> hung_pids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    if (!fs::exists(dir / "hung", ec)) return pids;
    std::istringstream words(test::read_file(dir / "hung"));
    for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
    return pids;
  }

  fs::path program() const { return dir / "bin" / "ffprobe"; }

  test::TempDir dir;
};

FakeFfprobe& fake_ffprobe() {
  // The tool directory is the process's for good: so is the fake.
  static FakeFfprobe fake;
  return fake;
}

class CastDirectPlayTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_ffprobe().in_use()) GTEST_SKIP() << "another test of this process set the tool directory first";
    fake_ffprobe().set_mode("pass");
  }
  void TearDown() override {
    if (fake_ffprobe().in_use()) fake_ffprobe().set_mode("pass");
  }

  // A small playable clip, made once per test.
  fs::path playable_clip() {
    const auto path = media / "clip.mp4";
    if (!fs::exists(path)) test::run_ffmpeg(ffmpeg_arguments(Clip{}, path));
    return path;
  }

  test::TempDir media;
};

}  // namespace

TEST_F(CastDirectPlayTools, TheTwoProbesAskForExactlyWhatIsRead) {
  const auto clip = playable_clip();
  expect_verdict(clip, "");
  // Both open the file with an allowed container and the file protocol only.
  const auto& allowed = services::media_formats::allowed_demuxers();
  const std::vector<std::vector<std::string>> both = {
      {"-protocol_whitelist", "file", "-format_whitelist", allowed, "-v", "error", "-show_entries",
       "format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,avg_frame_rate", "-select_streams",
       "v:0", "-of", "json", clip.string()},
      {"-protocol_whitelist", "file", "-format_whitelist", allowed, "-v", "error", "-select_streams", "a:0",
       "-show_entries", "stream=codec_name", "-of", "csv=p=0", clip.string()},
  };
  EXPECT_EQ(fake_ffprobe().runs(), both);

  // A reason from the first run spares the second.
  fake_ffprobe().set_mode("pass");
  const auto mkv = media / "clip.mkv";
  test::run_ffmpeg(ffmpeg_arguments(Clip{}, mkv));
  expect_verdict(mkv, "container is not MP4/MOV");
  const auto runs = fake_ffprobe().runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].back(), mkv.string());
}

TEST_F(CastDirectPlayTools, ARunThatFailsOrHangsIsAReason) {
  // The limit is short here; the program's own is 30 s.
  EXPECT_EQ(services::cast::PROBE_TIME_LIMIT, std::chrono::milliseconds(30000));
  const auto limit = std::chrono::milliseconds(1500);
  struct Case {
    std::string mode;
    std::string reason;
    std::size_t runs;
  };
  const Case cases[] = {
      {"hang-video", "ffprobe failed: ffprobe took longer than 1500 ms", 1},
      {"hang-audio", "audio ffprobe failed: ffprobe took longer than 1500 ms", 2},
      {"fail-video", "ffprobe returned an error", 1},
      {"crash-video", "ffprobe returned an error", 1},
      // The audio run's exit says nothing its output does not.
      {"fail-audio", "", 2},
      {"crash-audio", "", 2},
      {"canned-video", "", 2},
  };
  const auto clip = media / "anything.mp4";
  test::write_file(clip, "the fake never reads it");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_ffprobe().set_mode(c.mode);
    expect_verdict(clip, c.reason, limit);
    EXPECT_EQ(fake_ffprobe().runs().size(), c.runs);
    // A hung run's whole group went: its shell and the child it waited for.
    const auto hung = fake_ffprobe().hung_pids();
    EXPECT_EQ(hung.size(), c.mode.starts_with("hang-") ? 2u : 0u);
    for (pid_t pid : hung)
      EXPECT_TRUE(test::eventually([&] { return !test::process_running(pid); })) << "pid " << pid << " runs on";
  }
}

TEST_F(CastDirectPlayTools, AMissingFfprobeIsAReason) {
  const auto clip = playable_clip();
  // Without the tool in the tool directory, the bare name is looked up in a
  // PATH that holds no ffprobe.
  struct SetAside {
    fs::path program = fake_ffprobe().program();
    fs::path kept = fake_ffprobe().dir / "ffprobe.kept";
    SetAside() { fs::rename(program, kept); }
    ~SetAside() { fs::rename(kept, program); }
  };
  {
    SetAside away;
    test::ScopedEnv env("PATH", (media / "no-tools-here").string());
    ASSERT_EQ(services::video_preview::resolve_tool_path("ffprobe"), "ffprobe");
    expect_verdict(clip, "ffprobe failed: " + std::generic_category().message(ENOENT));
  }
  EXPECT_TRUE(fake_ffprobe().runs().empty());
}
