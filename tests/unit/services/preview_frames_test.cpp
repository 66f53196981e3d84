// The eight preview frames of a video: the completeness test readers rely
// on, the one ffmpeg command, the hardware-decoding retry, and whole runs
// with a recording stand-in for ffmpeg (set as the process's tool, so each
// test that does so needs its own process, as CTest gives it).
#include "services/video_preview.h"

#include "services/importer/hashing.h"
#include "services/media_formats.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::video_preview;
namespace fs = std::filesystem;

namespace {

const std::string HASH = "0123456789abcdef";

void write_set(const fs::path& folder, std::size_t frames, bool marker) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < frames; ++i) test::write_file(folder / ("frame_" + std::to_string(i) + ".webp"), "w");
  if (marker) test::write_file(folder / ".complete", "complete\n");
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in for ffmpeg: answers -version and -hwaccels, appends each frame
// run's arguments (one line) to `log`, fails when given -hwaccel (as on a
// machine without the device) or when `fail` exists, else writes the
// outputs (a copy of a real WebP, or 8 bytes that decode as nothing when a
// `broken` file stands beside `fail`) after a pause long enough for a second
// caller to arrive.
void write_fake_ffmpeg(const fs::path& program, const fs::path& log, const fs::path& fail) {
  const auto frame = fail.parent_path() / "frame.webp";
  const auto broken = fail.parent_path() / "broken";
  test::write_picture(frame, 8, 8, {1, 2, 3}, ".webp");
  test::write_file(program,
                   "#!/bin/sh\n"
                   "[ \"$1\" = \"-version\" ] && exit 0\n"
                   "if [ \"$1\" = \"-hwaccels\" ]; then printf 'Hardware acceleration methods:\\ncuda\\n'; exit 0; fi\n"
                   "echo \"$*\" >> '" +
                       log.string() +
                       "'\n"
                       "[ -e '" +
                       fail.string() +
                       "' ] && exit 1\n"
                       "for a in \"$@\"; do [ \"$a\" = -hwaccel ] && exit 1; done\n"
                       "sleep 1\n"
                       "for a in \"$@\"; do case \"$a\" in *.webp) if [ -e '" +
                       broken.string() + "' ]; then printf 'RIFFjunk' > \"$a\"; else cp '" + frame.string() +
                       "' \"$a\"; fi;; esac; done\n");
  fs::permissions(program, fs::perms::owner_all);
}

}  // namespace

TEST(PreviewFrameSets, OnlyAMarkerWithAllEightFramesMakesASet) {
  test::TempDir root;
  const auto folder = *preview_frames_folder(root.path(), HASH + "ffff");
  EXPECT_EQ(folder, root.path() / "previews" / HASH);
  EXPECT_TRUE(existing_preview_frames(root.path(), HASH).empty());

  write_set(folder, 8, false);
  EXPECT_TRUE(existing_preview_frames(root.path(), HASH).empty());
  fs::create_directories(folder / ".complete");  // a marker that is a folder
  EXPECT_TRUE(existing_preview_frames(root.path(), HASH).empty());
  fs::remove(folder / ".complete");
  write_set(folder, 0, true);
  fs::remove(folder / "frame_7.webp");
  EXPECT_TRUE(existing_preview_frames(root.path(), HASH).empty());
  fs::create_symlink(folder / "frame_0.webp", folder / "frame_7.webp");  // links are followed
  const auto frames = existing_preview_frames(root.path(), HASH);
  ASSERT_EQ(frames.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(frames[i], folder / ("frame_" + std::to_string(i) + ".webp"));
}

TEST(PreviewFrameSets, OneCommandCutsAllEightFramesWithTheirOwnSeeks) {
  const auto argv = preview_frames_command({"ionice", "-c", "3"}, "/usr/bin/ffmpeg", {"-hwaccel", "cuda"},
                                           "/v/a clip.mp4", "mov", 100.0, "/p/.work");
  std::vector<std::string> expected = {"ionice", "-c",       "3",   "/usr/bin/ffmpeg", "-y", "-skip_frame",
                                       "nokey",  "-hwaccel", "cuda"};
  for (const char* time : {"5.000", "16.250", "27.500", "38.750", "50.000", "61.250", "72.500", "83.750"})
    expected.insert(expected.end(), {"-ss", time, "-protocol_whitelist", "file", "-format_whitelist",
                                     services::media_formats::allowed_demuxers(), "-f", "mov", "-i", "/v/a clip.mp4"});
  for (int i = 0; i < 8; ++i)
    expected.insert(expected.end(), {"-map", std::to_string(i) + ":v", "-frames:v", "1", "-vf", "scale=400:-1", "-c:v",
                                     "libwebp", "-quality", "80", "/p/.work/frame_" + std::to_string(i) + ".webp"});
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(preview_frames_command({}, "ffmpeg", {}, "v.mkv", "matroska", 10.0, "w")[0], "ffmpeg");
}

TEST(PreviewFrameSets, HardwareDecodingThatFailsIsRetriedWithoutAndThenLeftOff) {
  test::TempDir dir;
  write_fake_ffmpeg(dir / "ffmpeg", dir / "runs.log", dir / "fail");
  HardwareDecoding hardware({"-hwaccel", "cuda"});
  fs::create_directories(dir / "out");
  ASSERT_TRUE(cut_preview_frames({}, dir / "ffmpeg", hardware, "/v/clip.mp4", "mov", 100.0, dir / "out"));
  auto runs = lines_of(dir / "runs.log");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("-skip_frame nokey -hwaccel cuda -ss 5.000 -protocol_whitelist file"), std::string::npos)
      << runs[0];
  EXPECT_NE(runs[1].find("-skip_frame nokey -ss 5.000 -protocol_whitelist file"), std::string::npos) << runs[1];
  EXPECT_TRUE(hardware.words().empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "frame_7.webp"));

  // Remembered: the next run goes without at once.
  ASSERT_TRUE(cut_preview_frames({}, dir / "ffmpeg", hardware, "/v/clip.mp4", "mov", 100.0, dir / "out"));
  runs = lines_of(dir / "runs.log");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].find("-hwaccel"), std::string::npos);
}

TEST(PreviewFrameSets, AFailureWithoutHardwareDecodingKeepsTheChoice) {
  test::TempDir dir;
  write_fake_ffmpeg(dir / "ffmpeg", dir / "runs.log", dir / "fail");
  test::write_file(dir / "fail", "");
  HardwareDecoding hardware({"-hwaccel", "cuda"});
  EXPECT_FALSE(cut_preview_frames({}, dir / "ffmpeg", hardware, "/v/clip.mp4", "mov", 100.0, dir.path()));
  EXPECT_EQ(lines_of(dir / "runs.log").size(), 2u);
  // The file was at fault, not the decoder.
  EXPECT_EQ(hardware.words(), (std::vector<std::string>{"-hwaccel", "cuda"}));

  HardwareDecoding none({});
  EXPECT_FALSE(cut_preview_frames({}, dir / "ffmpeg", none, "/v/clip.mp4", "mov", 100.0, dir.path()));
  EXPECT_EQ(lines_of(dir / "runs.log").size(), 3u);
}

TEST(PreviewFrameSets, ConcurrentRunsForOneVideoMakeOneSetWithOneFfmpeg) {
  test::TempDir tools;
  test::TempDir media;
  test::TempDir root;
  fs::create_directories(tools / "bin");
  write_fake_ffmpeg(tools / "bin" / "ffmpeg", tools / "runs.log", tools / "fail");
  set_tool_directory(tools.path());
  test::write_video(media / "clip.mp4", 100, 64, 36);  // ffprobe (from PATH) reads the real clip
  const std::string hash = services::importer::compute_quick_hash(media / "clip.mp4");

  // The first known path no longer holds the content; the second does.
  test::write_file(media / "changed.mp4", "other content");
  const std::vector<std::string> paths = {(media / "changed.mp4").string(), (media / "clip.mp4").string()};
  std::thread first([&] { generate_preview_frames(paths, hash, root.path()); });
  std::thread second([&] { generate_preview_frames(paths, hash, root.path()); });
  first.join();
  second.join();

  ASSERT_EQ(existing_preview_frames(root.path(), hash).size(), 8u);
  EXPECT_EQ(test::read_file(*preview_frames_folder(root.path(), hash) / ".complete"), "complete\n");
  const auto runs = lines_of(tools / "runs.log");
  // The machine's listing offered cuda, the run with it failed, the one
  // without worked; the second caller found the set in progress.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("-hwaccel cuda"), std::string::npos);
  EXPECT_EQ(runs[1].find("-hwaccel"), std::string::npos);
  EXPECT_NE(runs[1].find("-f mov -i " + (media / "clip.mp4").string()), std::string::npos);
  EXPECT_TRUE(preview_hardware_decoding().words().empty());
  // Nothing of the work folders is left.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "previews")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A complete set is not made again.
  generate_preview_frames(paths, hash, root.path());
  EXPECT_EQ(lines_of(tools / "runs.log").size(), 2u);
}

TEST(PreviewFrameSets, AFailedRunLeavesNothingBehind) {
  test::TempDir tools;
  test::TempDir media;
  test::TempDir root;
  fs::create_directories(tools / "bin");
  write_fake_ffmpeg(tools / "bin" / "ffmpeg", tools / "runs.log", tools / "fail");
  test::write_file(tools / "fail", "");
  set_tool_directory(tools.path());
  test::write_video(media / "clip.mp4", 3, 32, 18);
  const std::string hash = services::importer::compute_quick_hash(media / "clip.mp4");
  // An older, incomplete set stays as it was.
  write_set(*preview_frames_folder(root.path(), hash), 3, false);

  generate_preview_frames({(media / "clip.mp4").string()}, hash, root.path());
  EXPECT_FALSE(lines_of(tools / "runs.log").empty());
  EXPECT_TRUE(existing_preview_frames(root.path(), hash).empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "previews")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{hash.substr(0, 16)});
  EXPECT_TRUE(fs::is_regular_file(*preview_frames_folder(root.path(), hash) / "frame_2.webp"));

  // A clip too short to probe sensibly, or a file that is not a video, gets no run at all.
  const auto before = lines_of(tools / "runs.log").size();
  test::write_file(media / "not-a-video.mp4", "text");
  generate_preview_frames({(media / "not-a-video.mp4").string()},
                          services::importer::compute_quick_hash(media / "not-a-video.mp4"), root.path());
  EXPECT_EQ(lines_of(tools / "runs.log").size(), before);
}

TEST(PreviewFrameSets, RemovalTakesTheWholeSetAndNeverAFolderOutsideThePreviews) {
  test::TempDir root;
  const auto library_root = root.path() / "library";
  const auto folder = *preview_frames_folder(library_root, HASH);
  write_set(folder, 3, false);
  remove_preview_frames(library_root, HASH + "0123456789abcdef0123456789");
  EXPECT_FALSE(fs::exists(folder));
  remove_preview_frames(library_root, HASH);  // nothing there: nothing happens

  // A hash from a database file that walks out of the previews folder.
  fs::create_directories(root.path() / "victim");
  test::write_file(root.path() / "victim" / "keep.txt", "x");
  for (const std::string crafted : {"../../victim", "", "0123456789abcde/", "0123456789abcd.."}) {
    SCOPED_TRACE(crafted);
    EXPECT_FALSE(preview_frames_folder(library_root, crafted));
    test::LogCapture log;
    remove_preview_frames(library_root, crafted);
    EXPECT_TRUE(log.contains("[Media] Preview frames of hash"));
  }
  EXPECT_TRUE(fs::exists(root.path() / "victim" / "keep.txt"));
}

TEST(PreviewFrameSets, FramesThatDoNotDecodeAreNeverPublished) {
  test::TempDir tools;
  test::TempDir media;
  test::TempDir root;
  fs::create_directories(tools / "bin");
  write_fake_ffmpeg(tools / "bin" / "ffmpeg", tools / "runs.log", tools / "fail");
  test::write_file(tools / "broken", "");
  set_tool_directory(tools.path());
  test::write_video(media / "clip.mp4", 3, 32, 18);
  const std::string hash = services::importer::compute_quick_hash(media / "clip.mp4");

  generate_preview_frames({(media / "clip.mp4").string()}, hash, root.path());
  // ffmpeg ran and said it succeeded; its frames are no pictures.
  EXPECT_FALSE(lines_of(tools / "runs.log").empty());
  EXPECT_TRUE(existing_preview_frames(root.path(), hash).empty());
  EXPECT_FALSE(fs::exists(*preview_frames_folder(root.path(), hash)));

  fs::remove(tools / "broken");
  generate_preview_frames({(media / "clip.mp4").string()}, hash, root.path());
  EXPECT_EQ(existing_preview_frames(root.path(), hash).size(), 8u);
}
