/*
 * Checks that pictures and videos become WebP thumbnails, and that failures are logged and leave
 * the destination as it was. The picture tests write real files, make thumbnails and decode the
 * results to compare size, bands and pixels. Most video tests put shell scripts in place of ffmpeg
 * and ffprobe, steer them through environment variables and read back the log of their runs; the
 * last one uses the real tools. Environment variables belong to the whole process and outlast the
 * test that sets them.
 */
#include "services/importer/thumbnails.h"

#include "services/importer/image_codec.h"
#include "services/media_formats.h"
#include "services/video_preview.h"
#include "services/importer/hashing.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/work_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Log lines carry the name of the module that wrote them: picture decoding and companion pictures
// log under the importer, ffmpeg runs under the video preview module.
constexpr const char* IMPORTER_TARGET = "quillmarsh_lib::services::importer";
constexpr const char* MEDIA_TOOLS_TARGET = "quillmarsh_lib::services::video_preview";

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so the names are sorted before they are compared with a
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

void expect_lossless_rgb_webp(const std::filesystem::path& path, int width, int height) {
  auto facts = test::inspect_webp(test::read_file(path));
  EXPECT_TRUE(facts.riff_webp);
  EXPECT_TRUE(facts.lossless);
  // Metadata has to be gone as well: an orientation tag left in an already turned picture would
  // make viewers turn it again.
  EXPECT_FALSE(facts.has_metadata);
  auto picture = test::decode_picture(path);
  EXPECT_EQ(picture.width, width);
  EXPECT_EQ(picture.height, height);
  EXPECT_EQ(picture.bands, 3);
}

}  // namespace

TEST(ImageThumbnails, FitTheBoxRoundingHalvesAwayFromZero) {
  struct Case {
    std::uint32_t width, height, box, out_width, out_height;
  };
  // The longer side becomes the box and the other follows in proportion. 5000 x 10 shrinks to 400
  // x 0.8, rounded to 1; 3 x 2 in a box of 5 gives 2 * 5 / 3 = 3.33, so 3. Small pictures are
  // enlarged, 1 x 1 to 400 x 400.
  const Case cases[] = {{1920, 1080, 400, 400, 225}, {1080, 1920, 400, 225, 400}, {100, 50, 400, 400, 200},
                        {5000, 10, 400, 400, 1},     {1, 1, 400, 400, 400},       {64, 48, 400, 400, 300},
                        {3, 2, 5, 5, 3},             {400, 400, 300, 300, 300}};
  for (const auto& c : cases) {
    auto size = fit_thumbnail(c.width, c.height, c.box);
    EXPECT_EQ(size.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.out_height) << c.width << "x" << c.height;
  }
}

TEST(ImageThumbnails, FlattenOntoWhiteInSinglePrecision) {
  // Four RGBA pixels with alpha 128, 0, 255 and 1. For the first, green is 255 * (1 - 128 / 255),
  // exactly 127 on paper; the expected 126 is a single-precision result just below it with its
  // fraction cut off. Alpha 0 gives white whatever the colour.
  const unsigned char rgba[] = {255, 0, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 0, 0, 0, 1};
  auto rgb = flatten_onto_white(std::string_view(reinterpret_cast<const char*>(rgba), sizeof rgba));
  std::vector<int> values(rgb.begin(), rgb.end());
  // Plain char may be signed, which would turn 255 into -1; the mask brings the values back to 0
  // to 255.
  for (auto& v : values) v &= 0xff;
  EXPECT_THAT(values, ElementsAre(255, 126, 126, 255, 255, 255, 10, 20, 30, 254, 254, 254));
}

TEST(ImageThumbnails, EveryFormatBecomesALosslessRgbWebpInTheBox) {
  test::TempDir dir;
  struct Case {
    std::string name;
    int width, height;
    // One value makes a single-band grey picture, three make RGB. The grey case must still come
    // out with three bands.
    std::vector<double> pixel;
    std::string format;
    int out_width, out_height;
  };
  const Case cases[] = {
      {"square.png", 400, 400, {200, 100, 50}, ".png", 400, 400},
      {"dot.png", 1, 1, {200, 100, 50}, ".png", 400, 400},
      {"small.png", 64, 48, {200, 100, 50}, ".png", 400, 300},
      {"wide.JPG", 1920, 1080, {200, 100, 50}, ".jpg", 400, 225},
      {"tall.webp", 1080, 1920, {200, 100, 50}, ".webp", 225, 400},
      {"anim.gif", 100, 50, {200, 100, 50}, ".gif", 400, 200},
      {"scan.tiff", 800, 600, {200, 100, 50}, ".tif", 400, 300},
      {"grey.png", 50, 50, {90}, ".png", 400, 400},
      {"paint.bmp", 40, 20, {200, 100, 50}, ".bmp", 400, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_picture(dir / c.name, c.width, c.height, c.pixel, c.format);
    const auto destination = dir / (c.name + ".webp");
    ASSERT_TRUE(generate_image_thumbnail(dir / c.name, destination, 400));
    expect_lossless_rgb_webp(destination, c.out_width, c.out_height);
    auto picture = test::decode_picture(destination);
    const int middle_x = picture.width / 2, middle_y = picture.height / 2;
    // The middle is far from any edge effect. The margin of 6 allows for what JPEG and the other
    // lossy or palette formats do to a flat colour.
    EXPECT_NEAR(picture.at(middle_x, middle_y, 0), c.pixel[0], 6);
  }
}

TEST(ImageThumbnails, AlphaIsFlattenedOntoWhiteAndSixteenBitGreyStaysGrey) {
  test::TempDir dir;
  test::write_picture(dir / "clear.png", 30, 30, {255, 0, 0, 0}, ".png");
  test::write_picture(dir / "half.png", 30, 30, {255, 0, 0, 128}, ".png");
  test::write_grey16_png(dir / "deep.png", 30, 30, 40000);

  ASSERT_TRUE(generate_image_thumbnail(dir / "clear.png", dir / "clear.webp", 400));
  ASSERT_TRUE(generate_image_thumbnail(dir / "half.png", dir / "half.webp", 400));
  ASSERT_TRUE(generate_image_thumbnail(dir / "deep.png", dir / "deep.webp", 400));

  auto clear = test::decode_picture(dir / "clear.webp");
  ASSERT_EQ(clear.bands, 3);
  // Fully transparent red has to become white; dropping the alpha band without blending would
  // leave it red.
  for (int band = 0; band < 3; ++band) EXPECT_EQ(clear.at(200, 200, band), 255);
  auto half = test::decode_picture(dir / "half.webp");
  EXPECT_EQ(half.at(200, 200, 0), 255);
  EXPECT_EQ(half.at(200, 200, 1), 126);
  EXPECT_EQ(half.at(200, 200, 2), 126);
  auto deep = test::decode_picture(dir / "deep.webp");
  ASSERT_EQ(deep.bands, 3);
  // 16-bit white, 65535, is 257 times 255, so 40000 scales to 155.6. The integer division gives
  // 155 and the margin of 1 accepts either rounding.
  EXPECT_NEAR(deep.at(10, 10, 0), 40000 / 257, 1);
  EXPECT_EQ(deep.at(10, 10, 0), deep.at(10, 10, 1));
  EXPECT_EQ(deep.at(10, 10, 1), deep.at(10, 10, 2));
}

TEST(ImageThumbnails, FailuresAreLoggedAndLeaveNothingAtTheDestination) {
  test::TempDir dir;
  test::LogCapture logs;
  // PNG data under a .jpg name is expected to fail, so the decoder follows the file's name and not
  // its content.
  test::write_picture(dir / "really-png.jpg", 20, 20, {1, 2, 3}, ".png");
  test::write_picture(dir / "whole.png", 300, 300, {1, 2, 3}, ".png");
  test::write_picture(dir / "whole.jpg", 300, 300, {1, 2, 3}, ".jpg[Q=95]");
  auto png = test::read_file(dir / "whole.png");
  auto jpeg = test::read_file(dir / "whole.jpg");
  test::write_file(dir / "cut.png", png.substr(0, png.size() / 2));
  test::write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  test::write_file(dir / "noise.png", std::string(5000, 'x'));
  test::write_file(dir / "empty.gif", "");
  // Thumbnails get a folder of their own, so a leftover temporary file would show up there as
  // plainly as a finished one.
  std::filesystem::create_directories(dir / "thumbs");

  for (const char* name : {"really-png.jpg", "cut.png", "cut.jpg", "noise.png", "empty.gif", "missing.png"}) {
    SCOPED_TRACE(name);
    // Clearing per file makes the count below mean one line for this failure, not a running total.
    logs.clear();
    EXPECT_FALSE(generate_image_thumbnail(dir / name, dir / "thumbs" / "t.webp", 400));
    auto lines = logs.matching("[Thumbnail] Decoder failed for path=" + (dir / name).string() + ": ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].target, IMPORTER_TARGET);
  }
  EXPECT_TRUE(folder_names(dir / "thumbs").empty());

  // The destination's folder is missing: the encode is fine, the write fails.
  logs.clear();
  // The source is intact here, so this failure comes from the save step and has a message of its
  // own, without the decoder prefix.
  EXPECT_FALSE(generate_image_thumbnail(dir / "whole.png", dir / "absent" / "t.webp", 400));
  EXPECT_EQ(logs.matching("Failed to save thumbnail: ").size(), 1u);
}

TEST(ImageThumbnails, APictureTooLargeToDecodeIsRefusedFromItsHeader) {
  test::TempDir dir;
  test::LogCapture logs;
  // 14000 x 14000 RGB needs 588 MB decoded (the file itself is small).
  test::write_picture(dir / "huge.png", 14000, 14000, {0, 0, 0}, ".png");
  // The full text is matched because a damaged file shares the same prefix; only the reason after
  // it tells a refusal for size from a decoding error.
  EXPECT_FALSE(generate_image_thumbnail(dir / "huge.png", dir / "t.webp", 400));
  EXPECT_TRUE(logs.contains("[Thumbnail] Decoder failed for path=" + (dir / "huge.png").string() +
                            ": Memory limit exceeded"));
  EXPECT_FALSE(std::filesystem::exists(dir / "t.webp"));
}

TEST(ImageThumbnails, AnExistingDestinationIsReplacedOnlyBySuccess) {
  test::TempDir dir;
  test::write_picture(dir / "a.png", 20, 10, {1, 2, 3}, ".png");
  test::write_file(dir / "broken.png", "nope");
  test::write_file(dir / "t.webp", "old");
  EXPECT_FALSE(generate_image_thumbnail(dir / "broken.png", dir / "t.webp", 400));
  // The old bytes are intact, so a failing run neither truncates nor removes the destination
  // before it has a result.
  EXPECT_EQ(test::read_file(dir / "t.webp"), "old");
  EXPECT_TRUE(generate_image_thumbnail(dir / "a.png", dir / "t.webp", 400));
  expect_lossless_rgb_webp(dir / "t.webp", 400, 200);
  // The exact listing also rules out temporary files left by the failed or the successful run.
  EXPECT_THAT(folder_names(dir.path()), ElementsAre("a.png", "broken.png", "t.webp"));
}

TEST(ImageThumbnails, AnExifOrientationTurnsTheThumbnailUpright) {
  test::TempDir dir;
  // Where the stored picture's red top-left quarter is seen once turned.
  enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };
  struct Case {
    std::string name;
    int width, height, orientation;
    std::string format;
    int out_width, out_height;
    Corner red;
  };
  // Orientation 3 is a half turn, 6 needs a quarter turn clockwise, 8 one anticlockwise, and 2 is
  // mirrored left to right. With 6, the stored 1200 x 600 is seen as 600 x 1200 and fits the box
  // as 200 x 400, and the top-left quarter moves to the top right.
  const Case cases[] = {
      {"upright.jpg", 1200, 600, 1, ".jpg", 400, 200, Corner::TopLeft},
      {"upside-down.jpg", 1200, 600, 3, ".jpg", 400, 200, Corner::BottomRight},
      {"clockwise.jpg", 1200, 600, 6, ".jpg", 200, 400, Corner::TopRight},
      {"anticlockwise.jpg", 1200, 600, 8, ".jpg", 200, 400, Corner::BottomLeft},
      {"mirrored.jpg", 1200, 600, 2, ".jpg", 400, 200, Corner::TopRight},
      // Decoded at a quarter of its size first.
      {"large.jpg", 4800, 2400, 6, ".jpg", 200, 400, Corner::TopRight},
      {"clockwise.webp", 1200, 600, 6, ".webp", 200, 400, Corner::TopRight},
      {"clockwise.tif", 1200, 600, 6, ".tif", 200, 400, Corner::TopRight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_oriented_picture(dir / c.name, c.width, c.height, c.orientation, c.format);
    ASSERT_TRUE(generate_image_thumbnail(dir / c.name, dir / "t.webp", 400));
    expect_lossless_rgb_webp(dir / "t.webp", c.out_width, c.out_height);
    const auto picture = test::decode_picture(dir / "t.webp");
    // Sampling an eighth in from the edges keeps each point well inside its quarter, away from the
    // blurred seams. A width of 400 is sampled at 50 and 349.
    const int left = picture.width / 8, right = picture.width - 1 - left;
    const int top = picture.height / 8, bottom = picture.height - 1 - top;
    const std::pair<Corner, std::pair<int, int>> corners[] = {{Corner::TopLeft, {left, top}},
                                                              {Corner::TopRight, {right, top}},
                                                              {Corner::BottomLeft, {left, bottom}},
                                                              {Corner::BottomRight, {right, bottom}}};
    for (const auto& [corner, at] : corners) {
      const bool red = picture.at(at.first, at.second, 0) > 180 && picture.at(at.first, at.second, 2) < 80;
      // Compared both ways: the expected corner has to be red and the other three must not be, so
      // a picture that is red all over fails.
      EXPECT_EQ(red, corner == c.red) << "corner " << static_cast<int>(corner);
    }
  }
}

// libvips keeps one error buffer for the process: files failing side by side
// must still each be told in their own words, the words they get alone.
TEST(ImageThumbnails, EachFailureIsToldInItsOwnWordsWhileOthersFailAlongside) {
  test::TempDir dir;
  test::write_picture(dir / "whole.jpg", 300, 200, {1, 2, 3}, ".jpg");
  const auto jpeg = test::read_file(dir / "whole.jpg");
  test::write_file(dir / "fake.png", "This is plain text, not a picture.\n");
  test::write_file(dir / "text.jpg", "This is plain text, not a picture.\n");
  // Cut after a third, so the header may still be readable while the pixel data runs out.
  test::write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 3));
  test::write_file(dir / "noise.gif", std::string(3000, 'G'));
  const std::vector<std::string> names = {"fake.png", "text.jpg", "truncated.jpg", "noise.gif"};

  // Gives "<read>" when the header can be read, so a file whose damage lies further on still has a
  // value to compare between rounds.
  const auto header_failure = [&](const std::string& name) -> std::string {
    try {
      image_header_dimensions(dir / name);
    } catch (const ImageDecodeError& error) {
      return error.what();
    }
    return "<read>";
  };
  const auto thumbnail_failures = [&](const test::LogCapture& logs, const std::string& name) {
    std::vector<std::string> texts;
    const std::string prefix = "[Thumbnail] Decoder failed for path=" + (dir / name).string() + ": ";
    // The path is cut off so that only the decoder's own words are compared.
    for (const auto& line : logs.matching(prefix)) texts.push_back(line.message.substr(prefix.size()));
    return texts;
  };

  std::map<std::string, std::pair<std::string, std::string>> alone;  // header text, thumbnail text
  for (const auto& name : names) {
    // A capture per file, gone before the next one starts, keeps each baseline free of the other
    // files' messages.
    test::LogCapture logs;
    EXPECT_FALSE(generate_image_thumbnail(dir / name, dir / "t.webp", 400));
    const auto texts = thumbnail_failures(logs, name);
    ASSERT_EQ(texts.size(), 1u) << name;
    alone[name] = {header_failure(name), texts[0]};
    EXPECT_FALSE(alone[name].second.empty()) << name;
  }
  // A search pinned to position 0 tests for a prefix. It ties one baseline to known words, so the
  // comparisons below do not rest merely on two runs agreeing.
  EXPECT_EQ(alone["text.jpg"].second.rfind("VipsJpeg: Not a JPEG file", 0), 0u) << alone["text.jpg"].second;

  constexpr int ROUNDS = 40;
  test::LogCapture logs;
  // Sized before the threads start. Each thread appends to its own element, so the texts need no
  // lock.
  std::vector<std::vector<std::string>> header_texts(names.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < ROUNDS; ++round) {
        // Each thread has its own destination, so the files compete for nothing but the decoder.
        // The result is not looked at here; the logged lines are counted after the join.
        generate_image_thumbnail(dir / names[i], dir / ("t" + std::to_string(i) + ".webp"), 400);
        header_texts[i].push_back(header_failure(names[i]));
      }
    });
  // The collected texts may be read only after the threads have ended.
  for (auto& thread : threads) thread.join();

  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& [header_alone, thumbnail_alone] = alone[names[i]];
    EXPECT_THAT(header_texts[i], ::testing::Each(header_alone));
    const auto texts = thumbnail_failures(logs, names[i]);
    // Exactly one line per round, so no message was lost, doubled or logged under another file's
    // path.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(ROUNDS));
    EXPECT_THAT(texts, ::testing::Each(thumbnail_alone));
  }
}

TEST(ImageThumbnails, SpecNamesTheFileAfterTheHash) {
  // The file name takes the first 16 characters of the hash: the 18-character hash below gives the
  // same name, and "abc" is used whole. The failure marker shares the name with another ending.
  EXPECT_EQ(ThumbnailSpec::path("/lib", "0123456789abcdef"), "/lib/thumbnails/0123456789abcdef.webp");
  EXPECT_EQ(ThumbnailSpec::path("/lib", "0123456789abcdef99"), "/lib/thumbnails/0123456789abcdef.webp");
  EXPECT_EQ(ThumbnailSpec::path("/lib", "abc"), "/lib/thumbnails/abc.webp");
  EXPECT_EQ(ThumbnailSpec::failure_marker("/lib", "0123456789abcdef99"), "/lib/thumbnails/0123456789abcdef.failed");
}

// --- Video thumbnails ---------------------------------------------------------------------------

namespace {

// Fake ffmpeg and ffprobe in a resource directory's bin folder. The fake
// ffmpeg appends its arguments (one per line, then "--") to the log and
// copies a prepared WebP to its last argument, or fails when asked.
class FakeMediaTools {
 public:
  FakeMediaTools() {
    std::filesystem::create_directories(dir / "bin");
    // The -version question is answered before anything is logged, so checking that the tool
    // exists does not count as a run. cp is called by its full path because some tests set a PATH
    // without any tools.
    test::write_file(dir / "bin" / "ffmpeg",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = \"-version\" ]; then exit \"${FAKE_FFMPEG_VERSION_EXIT:-0}\"; fi\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_TOOL_LOG\"; done\n"
                     "echo -- >> \"$FAKE_TOOL_LOG\"\n"
                     "for a in \"$@\"; do last=\"$a\"; done\n"
                     "if [ -n \"$FAKE_FFMPEG_FAIL\" ]; then echo '  no frame here  ' >&2; exit 1; fi\n"
                     "/bin/cp \"$FAKE_FRAME\" \"$last\"\n");
    // Without FAKE_DURATION the probe fails. Otherwise it prints JSON with that duration and with
    // FAKE_FORMAT as the container, or the mov and mp4 family when that is unset.
    test::write_file(dir / "bin" / "ffprobe",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = \"-version\" ]; then exit 0; fi\n"
                     "if [ -z \"$FAKE_DURATION\" ]; then exit 1; fi\n"
                     "echo '{\"streams\":[{\"width\":64,\"height\":48}],\"format\":{\"format_name\":\"'${FAKE_FORMAT:-mov,mp4,m4a,3gp,3g2,mj2}'\",\"duration\":\"'$FAKE_DURATION'\"}}'\n");
    // A newly written file is not executable, and the scripts are started as programs.
    std::filesystem::permissions(dir / "bin" / "ffmpeg", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir / "bin" / "ffprobe", std::filesystem::perms::owner_all);
    test::write_picture(dir / "frame.webp", 8, 8, {1, 2, 3}, ".webp");
    ::setenv("FAKE_TOOL_LOG", (dir / "calls.log").c_str(), 1);
    ::setenv("FAKE_FRAME", (dir / "frame.webp").c_str(), 1);
    // Has to come after the scripts are in place. It takes the folder that holds bin, not bin
    // itself.
    services::video_preview::set_tool_directory(dir.path());
  }

  // Each run's arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> runs;
    // No log means that ffmpeg was never run, which counts as an empty list and not as an error.
    if (!std::filesystem::exists(dir / "calls.log")) return runs;
    std::istringstream lines(test::read_file(dir / "calls.log"));
    std::vector<std::string> current;
    for (std::string line; std::getline(lines, line);) {
      // The script writes "--" after the last argument. An argument that was itself "--" or held a
      // line break would split wrongly.
      if (line == "--") {
        runs.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return runs;
  }

  std::filesystem::path ffmpeg() const { return dir / "bin" / "ffmpeg"; }

  test::TempDir dir;
};

std::vector<std::string> frame_arguments(const std::string& seconds, const std::string& video,
                                         const std::string& output) {
  // The list has 25 entries, with the seek time at index 5, which tests read directly. Placing -ss
  // before -i seeks in the input instead of decoding up to that point, and a height of -1 keeps
  // the aspect ratio at a width of 400.
  return {"-hide_banner", "-loglevel", "error", "-y", "-ss", seconds, "-protocol_whitelist", "file",
          "-format_whitelist", services::media_formats::allowed_demuxers(), "-f", "mov", "-i", video, "-frames:v", "1",
          "-an", "-sn", "-vf", "scale=400:-1", "-c:v", "libwebp", "-quality", "85", output};
}

// The temporary name the frame went to first: a work name ending in ".webp" beside the destination.
bool is_temporary_for(const std::string& written, const std::filesystem::path& destination) {
  const std::filesystem::path path(written);
  const std::string name = path.filename();
  // Being in the same folder lets a rename put the frame in place, and the ending matters because
  // ffmpeg goes by the output name when it picks a format.
  return path.parent_path() == destination.parent_path() && util::is_work_file_name(name) && name.ends_with(".webp");
}

// Text is enough because the fake tools never open the video.
void touch_video(const std::filesystem::path& path) { test::write_file(path, "not really a video"); }

}  // namespace

TEST(VideoThumbnails, ACompanionPictureWinsInItsOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string used;
  };
  // The order is not by name alone: clip.jpg beats clip.mp4.webp but loses to clip.mp4.jpg, so for
  // these two names .jpg comes before .webp. For the folder-wide names, folder.webp still beats
  // cover.jpg.
  const Case cases[] = {
      {{"clip.jpg", "clip-poster.png"}, "clip.jpg"},
      {{"clip.mp4.webp", "clip.jpg"}, "clip.jpg"},
      {{"clip.mp4.jpg", "clip.jpg"}, "clip.mp4.jpg"},
      {{"cover.png"}, "cover.png"},
      {{"folder.webp", "cover.jpg"}, "folder.webp"},
      {{"clip-fanart.webp", "poster.jpg"}, "clip-fanart.webp"},
      {{"Clip.jpg", "thumb.png"}, "thumb.png"},  // names match exactly
  };
  FakeMediaTools tools;
  ::setenv("FAKE_FFMPEG_FAIL", "1", 1);
  for (const auto& c : cases) {
    // A fresh folder per case, since a picture left from an earlier one could win.
    test::TempDir dir;
    SCOPED_TRACE(c.used);
    touch_video(dir / "clip.mp4");
    for (const auto& name : c.present) test::write_picture(dir / name, 64, 48, {9, 9, 9}, std::filesystem::path(name).extension());
    test::LogCapture logs;
    ASSERT_TRUE(generate_video_thumbnail(dir / "clip.mp4", dir / "t.webp", 400));
    // The companion goes through the picture path: 64 x 48 fills the box as 400 x 300 and is
    // stored lossless.
    expect_lossless_rgb_webp(dir / "t.webp", 400, 300);
    auto used = logs.matching("Used existing thumbnail: ");
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].message, "Used existing thumbnail: " + (dir / c.used).string());
    EXPECT_EQ(used[0].target, IMPORTER_TARGET);
  }
  // No run in any case, so the picture is looked for before ffmpeg is started.
  EXPECT_TRUE(tools.calls().empty());
}

TEST(VideoThumbnails, FfmpegCutsAFrameAtHalfTheDurationThenAtZero) {
  FakeMediaTools tools;
  ::setenv("FAKE_DURATION", "10.000000", 1);
  ::unsetenv("FAKE_FFMPEG_FAIL");
  // No ionice anywhere on the search path: ffmpeg is started directly.
  ::setenv("PATH", (tools.dir / "no-tools-here").c_str(), 1);
  test::TempDir dir;
  touch_video(dir / "clip.mp4");
  // An undecodable poster falls through to ffmpeg, not to the folder's picture.
  test::write_file(dir / "clip-poster.jpg", "garbage");
  test::write_picture(dir / "folder.jpg", 10, 10, {1, 1, 1}, ".jpg");

  ASSERT_TRUE(generate_video_thumbnail(dir / "clip.mp4", dir / "t.webp", 400));
  auto calls = tools.calls();
  // The frame at half the duration worked, so the second attempt at zero is not made.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 25u);
  EXPECT_TRUE(is_temporary_for(calls[0].back(), dir / "t.webp")) << calls[0].back();
  // The work name cannot be known beforehand, so it is taken from the run itself after its form
  // has been checked.
  EXPECT_THAT(calls[0], ElementsAreArray(frame_arguments("5.000", (dir / "clip.mp4").string(), calls[0].back())));
  // Equal bytes show that ffmpeg's frame is published as written, without being encoded again.
  EXPECT_EQ(test::read_file(dir / "t.webp"), test::read_file(tools.dir / "frame.webp"));
  EXPECT_THAT(folder_names(dir.path()), ElementsAre("clip-poster.jpg", "clip.mp4", "folder.jpg", "t.webp"));

  // Both attempts fail: warnings with the trimmed error output, nothing left behind.
  ::setenv("FAKE_FFMPEG_FAIL", "1", 1);
  ::setenv("FAKE_DURATION", "0.8", 1);
  std::filesystem::remove(dir / "t.webp");
  test::LogCapture logs;
  EXPECT_FALSE(generate_video_thumbnail(dir / "clip.mp4", dir / "t.webp", 400));
  calls = tools.calls();
  // The log still holds the successful run, so the two new attempts are entries 1 and 2.
  ASSERT_EQ(calls.size(), 3u);
  // Half of 0.8 s would be 0.4 s, but the first attempt goes no earlier than half a second; the
  // second goes to the very start.
  EXPECT_EQ(calls[1][5], "0.500");
  EXPECT_EQ(calls[2][5], "0.000");
  auto warnings = logs.matching("Video thumbnail extraction failed for ");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message,
            "Video thumbnail extraction failed for " + (dir / "clip.mp4").string() + " at 0.500s: no frame here");
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_EQ(warnings[0].target, MEDIA_TOOLS_TARGET);
  EXPECT_THAT(folder_names(dir.path()), ElementsAre("clip-poster.jpg", "clip.mp4", "folder.jpg"));
}

TEST(VideoThumbnails, IoniceAndNiceLowerTheFfmpegRunWhenPresent) {
  FakeMediaTools tools;
  ::setenv("FAKE_DURATION", "0.8", 1);  // too short to seek into: the first attempt is at 0.5 s
  std::filesystem::create_directories(tools.dir / "path");
  // Records its arguments on one line, drops its own "-c 3" with shift 2 and runs the rest, so
  // nice and the fake ffmpeg are really started. nice itself comes from the system folders kept in
  // PATH.
  test::write_file(tools.dir / "path" / "ionice",
                   "#!/bin/sh\n"
                   "if [ \"$1\" = \"--version\" ]; then exit 0; fi\n"
                   "printf '%s ' \"$@\" > \"$FAKE_TOOL_LOG.ionice\"\n"
                   "shift 2\n"
                   "exec \"$@\"\n");
  std::filesystem::permissions(tools.dir / "path" / "ionice", std::filesystem::perms::owner_all);
  ::setenv("PATH", ((tools.dir / "path").string() + ":/usr/bin:/bin").c_str(), 1);
  test::TempDir dir;
  touch_video(dir / "clip.mp4");
  ASSERT_TRUE(generate_video_thumbnail(dir / "clip.mp4", dir / "t.webp", 400));
  auto prefix = test::read_file(tools.dir / "calls.log.ionice");
  EXPECT_TRUE(prefix.starts_with("-c 3 nice -n 19 " + tools.ffmpeg().string() + " -hide_banner")) << prefix;
  // The fake ffmpeg was reached through both wrappers with its arguments in their usual places.
  EXPECT_EQ(tools.calls().at(0).at(5), "0.500");
}

// A frame is published only when it decodes, and only from a file whose
// probe agreed on an allowed container; either refusal is remembered.
TEST(VideoThumbnails, OnlyADecodingFrameOfAnAllowedContainerIsPublished) {
  FakeMediaTools tools;
  ::setenv("FAKE_DURATION", "10.000000", 1);
  ::unsetenv("FAKE_FFMPEG_FAIL");
  ::setenv("PATH", (tools.dir / "no-tools-here").c_str(), 1);
  test::TempDir library;
  const auto video = library / "clip.mp4";
  touch_video(video);
  // The hash of the content names both the thumbnail and its failure marker.
  const std::string hash = compute_quick_hash(video);
  const auto folder = ThumbnailSpec::folder(library.path());
  std::filesystem::create_directories(folder);

  struct Case {
    const char* name;
    const char* format;  // what the fake probe names
    bool broken_frame;   // ffmpeg succeeds but writes 8 bytes
    // Zero when the probe's container is refused before ffmpeg starts. A frame that does not
    // decode costs two runs, as both seek times are tried.
    std::size_t ffmpeg_runs;
  };
  const Case cases[] = {
      {"a playlist", "hls", false, 0},
      {"a concat list", "concat", false, 0},
      {"a frame that does not decode", "mov,mp4,m4a,3gp,3g2,mj2", true, 2},
  };
  test::write_file(tools.dir / "broken.webp", "RIFFjunk");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker and the run log of the case before would otherwise satisfy or distort the checks
    // of this one.
    std::filesystem::remove(ThumbnailSpec::failure_marker(library.path(), hash));
    std::filesystem::remove(tools.dir / "calls.log");
    ::setenv("FAKE_FORMAT", c.format, 1);
    ::setenv("FAKE_FRAME", (tools.dir / (c.broken_frame ? "broken.webp" : "frame.webp")).c_str(), 1);
    EXPECT_EQ(make_library_thumbnail(library.path(), hash, video, 400), ThumbnailOutcome::Refused);
    EXPECT_EQ(tools.calls().size(), c.ffmpeg_runs);
    EXPECT_FALSE(std::filesystem::exists(ThumbnailSpec::path(library.path(), hash)));
    EXPECT_TRUE(thumbnail_failure_remembered(folder, hash));
    // Nothing but the marker is left in the folder.
    EXPECT_THAT(folder_names(folder), ElementsAre(ThumbnailSpec::failure_marker(library.path(), hash).filename().string()));
  }

  // The same file once its frame decodes.
  std::filesystem::remove(ThumbnailSpec::failure_marker(library.path(), hash));
  ::unsetenv("FAKE_FORMAT");
  ::setenv("FAKE_FRAME", (tools.dir / "frame.webp").c_str(), 1);
  // With FAKE_FORMAT unset the probe reports the mov family again, so the same file passes once
  // its marker is removed.
  EXPECT_EQ(make_library_thumbnail(library.path(), hash, video, 400), ThumbnailOutcome::Made);
  EXPECT_TRUE(std::filesystem::is_regular_file(ThumbnailSpec::path(library.path(), hash)));
}

TEST(VideoThumbnails, WithoutFfmpegOnlyACompanionPictureHelps) {
  FakeMediaTools tools;
  ::setenv("FAKE_FFMPEG_VERSION_EXIT", "1", 1);
  test::TempDir dir;
  touch_video(dir / "clip.mp4");
  touch_video(dir / "other.mp4");
  test::write_picture(dir / "clip-poster.png", 64, 48, {1, 2, 3}, ".png");
  test::LogCapture logs;
  // A nonzero exit from -version makes ffmpeg count as unavailable, yet the poster still gives a
  // thumbnail.
  EXPECT_TRUE(generate_video_thumbnail(dir / "clip.mp4", dir / "a.webp", 400));
  std::filesystem::remove(dir / "clip-poster.png");
  EXPECT_FALSE(generate_video_thumbnail(dir / "other.mp4", dir / "b.webp", 400));
  auto warnings = logs.matching("Cannot generate video thumbnail: ffmpeg is unavailable");
  // One warning for two calls: the call served by the poster did not complain about ffmpeg.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, MEDIA_TOOLS_TARGET);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.webp"));
}

TEST(VideoThumbnails, RealFfmpegKeepsThePortraitAspect) {
  test::TempDir dir;
  test::write_video(dir / "tall.mp4", 2, 108, 192);
  ASSERT_TRUE(generate_video_thumbnail(dir / "tall.mp4", dir / "t.webp", 400));
  auto picture = test::decode_picture(dir / "t.webp");
  EXPECT_EQ(picture.width, 400);
  // The width is fixed and the height follows: 192 * 400 / 108 = 711.1. A picture of this shape
  // would be fitted into the box as 225 x 400 instead.
  EXPECT_NEAR(picture.height, 711, 1);
  // Lossy coding marks the file as ffmpeg's own output, unlike the lossless thumbnails made from
  // pictures.
  EXPECT_FALSE(test::inspect_webp(test::read_file(dir / "t.webp")).lossless);
}
