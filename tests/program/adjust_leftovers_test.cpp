// What adjustments killed part-way leave beside the pictures is settled when
// the real program starts again: work files older than the program go, a
// whole backup of a picture that is missing is put back under its name, and
// files of any other shape stay.
#include "program/program_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::test;
namespace fs = std::filesystem;

namespace {

// Backdates the file by 24 hours so that it counts as older than the program started later. The
// temporary stream closes at the end of its own statement, so no late flush can renew the time set
// after it.
void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lowercase digits per byte, high half first: "beach.png" becomes 62656163682e706e67. Reading
// each char as unsigned keeps bytes from 0x80 up from giving a negative index.
std::string hex_of(const std::string& name) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : name) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0x0f]);
  }
  return out;
}

}  // namespace

TEST(ProgramAdjustLeftovers, AStartSettlesWhatAnInterruptedAdjustmentLeftInAWatchedFolder) {
  ProgramHome home;
  TempDir media;
  const fs::path folder = fs::canonical(media.path()) / "photos";
  fs::create_directories(folder);
  {
    // The first run only registers the folder. It has to exit before the leftovers are planted, so
    // that it is the second start that meets them.
    ProgramRun program(home);
    const ProgramApi api(program.port());
    const auto added = api.call("POST", "/api/directories", {{"path", folder.string()}});
    ASSERT_EQ(added.value("message", ""), "Directory added, initial scan queued") << added;
    ::kill(program.pid(), SIGTERM);
    ASSERT_EQ(program.wait_exit(), 0) << program.output();
  }
  const fs::path adjusting = folder / ".quillmarsh-adjust-41-1700000000000000000.quillmarsh-adjusting";
  const fs::path backup =
      folder / (".quillmarsh-backup-41-1700000000000000001." + hex_of("beach.png") + ".quillmarsh-backup");
  // Shares the work file's prefix but lacks its closing suffix, so it must survive.
  const fs::path look_alike = folder / ".quillmarsh-adjust-holiday-notes.txt";
  write(adjusting, "half of the new content");
  write(backup, "the picture before the adjustment");
  write(look_alike, "the user's own notes");

  ProgramRun program(home);
  // The two are the work file and the backup; the look-alike is not counted.
  ASSERT_TRUE(program.wait_output("[Startup] Settled 2 files left by interrupted adjustments in " + folder.string()));
  // The test never writes beach.png itself, so this content can only come from the backup.
  EXPECT_EQ(read(folder / "beach.png"), "the picture before the adjustment");
  EXPECT_FALSE(fs::exists(adjusting));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(read(look_alike), "the user's own notes");
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}
