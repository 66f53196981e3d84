// A web-video download of the real program when the program is killed: its
// yt-dlp (the stand-in of support/fake_ytdlp.h, first on the program's PATH)
// runs in a process group of its own, so only the parent-death signal ends
// it, and nothing of it outlives the program.
#include "program/program_run.h"
#include "support/eventually.h"
#include "support/fake_ytdlp.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::test;

TEST(ProgramWebVideo, AKilledProgramLeavesNoYtDlpBehind) {
  FakeYtDlp fake;
  fake.behave({{"download", {{"lines", {"[download]   3.0% of 1MiB"}}, {"linger", 300}}}});
  ProgramHome home;
  const char* path = std::getenv("PATH");
  home.set("PATH", fake.folder().string() + ":" + (path ? path : "/usr/bin:/bin"));

  pid_t ytdlp = 0;
  {
    ProgramRun program(home);
    const auto port = program.port();
    ASSERT_NE(port, 0);
    ProgramApi api(port);
    const auto answer = api.call("POST", "/api/settings/svp/web/play", {{"url", "https://video.example/w"}});
    const auto id = answer.value("download_id", "");
    ASSERT_EQ(answer.value("status", ""), "downloading") << answer << "\n" << program.output();
    ASSERT_TRUE(eventually([&] {
      return api.call("GET", "/api/settings/svp/web/status/" + id).value("progress", 0.0) == 3.0;
    }, 60s)) << program.output();
    const auto downloads = fake.downloads();
    ASSERT_EQ(downloads.size(), 1u);
    ytdlp = downloads[0].pid;
    ASSERT_TRUE(process_running(ytdlp));
    // Its own process group: a kill of the program's group would not reach it.
    EXPECT_NE(::getpgid(ytdlp), ::getpgid(program.pid()));

    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    EXPECT_EQ(program.wait_exit(), std::nullopt);  // ended by the signal
  }
  EXPECT_TRUE(all_ended({ytdlp}, 30s)) << "yt-dlp outlived the program";
}
