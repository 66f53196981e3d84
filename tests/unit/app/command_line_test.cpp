/*
 * Tests how the start-up code reads its arguments, checks a media file named on the command line
 * and finds the frontend directory. The argument parser just sorts strings and does not look at
 * the disk; the file check then resolves the path and reads the video, and the directory search
 * depends on what exists at the time of the call.
 */
#include "app/command_line.h"
#include "app/startup_config.h"

#include "support/media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Flags are compared as paths, so "--svp/" and "--svp//." still count, while "--svpx" and "--Svp"
// are skipped as unknown options. The first argument without a leading dash wins even if it is
// empty or no video.
TEST(CommandLine, FlagsAnywhereAndTheFirstNonOptionAsTheOnlyCandidate) {
  struct Case {
    std::vector<std::string> arguments;
    bool svp;
    bool muted;
    std::optional<std::string> candidate;
  };
  const std::vector<Case> cases{
      {{}, false, false, std::nullopt},
      {{"--mute", "/videos/a.MKV", "--svp"}, true, true, "/videos/a.MKV"},
      {{"/videos/a.mkv", "--mute"}, false, true, "/videos/a.mkv"},
      {{"--svp/"}, true, false, std::nullopt},
      {{"--svp//."}, true, false, std::nullopt},
      {{"--svpx", "-svp", "--Svp"}, false, false, std::nullopt},
      {{"notes.txt", "/videos/a.mkv"}, false, false, "notes.txt"},
      {{"--other", "", "/videos/a.mkv"}, false, false, ""},
      {{"\xff.mkv"}, false, false, "\xff.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    auto media = lib::parse_command_line(c.arguments);
    EXPECT_EQ(media.svp, c.svp);
    EXPECT_EQ(media.muted, c.muted);
    EXPECT_EQ(media.candidate, c.candidate);
  }
  EXPECT_TRUE(lib::same_path("/a//b/./c/", "/a/b/c"));
  // Inner "." parts and doubled slashes are ignored, but a leading "./" counts.
  EXPECT_FALSE(lib::same_path("./a", "a"));
  EXPECT_FALSE(lib::same_path("/a", "a"));
}

TEST(CheckMediaFile, TakesRelativePathsFromTheGivenDirectory) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "m");
  test::make_test_video(dir / "m" / "clip.mp4");
  auto record = lib::check_media_file("m/clip.mp4", dir.path());
  EXPECT_EQ(record.file_path, std::filesystem::canonical(dir / "m" / "clip.mp4"));
  EXPECT_EQ(record.filename, "clip.mp4");
  EXPECT_EQ(record.video_width, 64u);
  EXPECT_FALSE(record.svp);
  EXPECT_FALSE(record.muted);
  EXPECT_LT(record.id, 0);

  // An absolute path does not use the given directory, which here does not even exist.
  EXPECT_EQ(lib::check_media_file((dir / "m" / "clip.mp4").string(), "/nonexistent").file_path, record.file_path);
  EXPECT_THROW(lib::check_media_file("m/clip.mp4", "/nonexistent"), direct_file::DirectFileError);
  EXPECT_THROW(lib::check_media_file("", dir.path()), direct_file::DirectFileError);
}

// The steps add candidates from the lowest priority to the highest, so each new one must replace
// the answer before it.
TEST(FrontendDir, BundledFilesFirstThenBesideTheExecutable) {
  test::TempDir dir;
  const auto resources = dir / "resources";
  const auto exe_dir = dir / "install" / "bin";
  std::filesystem::create_directories(resources / "frontend" / "dist");
  std::filesystem::create_directories(exe_dir);

  EXPECT_EQ(lib::resolve_frontend_dir(resources, exe_dir), std::nullopt);  // no index.html, nothing beside
  std::filesystem::create_directories(dir / "install" / "frontend" / "dist");
  // The directory beside the executable's parent is accepted without an index.html; the bundled
  // one is passed over until it has one.
  EXPECT_EQ(lib::resolve_frontend_dir(resources, exe_dir), dir / "install" / "frontend" / "dist");
  std::filesystem::create_directories(exe_dir / "frontend" / "dist");
  EXPECT_EQ(lib::resolve_frontend_dir(resources, exe_dir), exe_dir / "frontend" / "dist");
  test::write_file(resources / "frontend" / "dist" / "index.html", "<html>");
  EXPECT_EQ(lib::resolve_frontend_dir(resources, exe_dir), resources / "frontend" / "dist");
  EXPECT_EQ(lib::resolve_frontend_dir(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
