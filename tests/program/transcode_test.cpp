// A transcode stream of the real program when the program is killed: its
// ffmpeg runs in a process group of its own, so only the parent-death signal
// ends it, and the stream folder stays behind until the next start on the
// same data directory clears it.
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

Json post(std::uint16_t port, const std::string& path, const Json& body) {
  return Json::parse(command_output({"curl", "-s", "--max-time", "60", "-X", "POST", "-H",
                                     "Content-Type: application/json", "-d", body.dump(),
                                     "http://127.0.0.1:" + std::to_string(port) + path}),
                     nullptr, false);
}

}  // namespace

TEST(ProgramTranscode, AKilledProgramTakesItsFfmpegAlongAndTheNextStartClearsTheStreamFolder) {
  TempDir media;
  // Small, but scaled up to 4K its encode runs far longer than the test
  // looks at it.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=120", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-c:a", "aac", (media / "clip.mkv").string()});

  ProgramHome home;
  const auto transcode_dir = home.data_dir() / "cache" / "transcode";
  std::filesystem::path stream_dir;
  std::set<pid_t> encoders;
  {
    ProgramRun program(home);
    const auto port = program.port();
    ASSERT_NE(port, 0);
    const auto added = post(port, "/api/directories", {{"path", media.path().string()}});
    ASSERT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added;

    const auto started = post(port, "/api/settings/transcode/play",
                              {{"file_path", (media / "clip.mkv").string()}, {"quality_preset", "4k"}});
    ASSERT_EQ(started.value("success", false), true) << started << "\n" << program.output();
    const auto stream_id = started.value("stream_id", "");
    ASSERT_EQ(stream_id.size(), 36u) << started;
    stream_dir = transcode_dir / ("transcode_" + stream_id.substr(0, 8));
    ASSERT_TRUE(std::filesystem::is_directory(stream_dir / "hls")) << stream_dir;
    const auto running = processes_mentioning(stream_dir.string());
    ASSERT_FALSE(running.empty()) << "no ffmpeg writes into " << stream_dir;
    encoders.insert(running.begin(), running.end());
    // Its own process group: a kill of the program's group would not reach it.
    for (const pid_t encoder : encoders) EXPECT_NE(::getpgid(encoder), ::getpgid(program.pid()));

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    EXPECT_EQ(program.wait_exit(), std::nullopt);  // ended by the signal
    EXPECT_FALSE(program.running());
  }

  EXPECT_TRUE(all_ended(encoders, 30s)) << "ffmpeg outlived the program";
  EXPECT_TRUE(eventually_is([&] { return processes_mentioning(stream_dir.string()); },
                            [](const std::vector<pid_t>& left) { return left.empty(); }, 30s));
  // Nobody was there to clear it.
  ASSERT_TRUE(std::filesystem::is_directory(stream_dir));

  ProgramRun again(home);
  ASSERT_NE(again.port(), 0);
  EXPECT_FALSE(std::filesystem::exists(stream_dir)) << again.output();
  struct stat info {};
  ASSERT_EQ(::stat(transcode_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.output();
}
