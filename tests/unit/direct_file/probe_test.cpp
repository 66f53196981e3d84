/*
 * Checks how ffprobe's answer becomes a width, a height and an optional frame rate. The tests go
 * from the inside out: the text of a rate, then the JSON that contains it, then real files given
 * to ffprobe. A missing stream, width or height throws ProbeError, while an unusable rate only
 * leaves fps empty. The last test builds its media files first and also covers the variant that
 * answers with an empty optional when probing fails.
 */
#include "direct_file/probe.h"

#include "support/media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmarsh;
using direct_file::parse_frame_rate;
using direct_file::parse_probe_output;
using direct_file::ProbeError;

namespace {

TEST(VideoProbe, FrameRateTexts) {
  // An empty rate means that the text has to be refused.
  struct Case {
    std::string text;
    std::optional<double> rate;
  };
  // A text is a number or two numbers around one slash: "25.5e1/10" is 255 / 10 = 25.5. The
  // numerator may be negative or zero, but the denominators 0, -1 and nan are refused. Blanks, a
  // second slash, a doubled sign and hexadecimal digits are refused too, so the whole text has to
  // be consumed.
  const std::vector<Case> cases{
      {"60/2", 30.0},   {"30000/1001", 30000.0 / 1001}, {"24", 24.0},         {"0/1", 0.0},
      {"-25/1", -25.0}, {"+25/1", 25.0},                {"25.5e1/10", 25.5},  {".5", 0.5},
      {"1.", 1.0},      {"0/0", std::nullopt},          {"25/-1", std::nullopt}, {"25/nan", std::nullopt},
      {" 25/1", std::nullopt}, {"25/1 ", std::nullopt}, {"25/1/2", std::nullopt}, {"", std::nullopt},
      {"/", std::nullopt}, {"abc", std::nullopt},       {"+-1", std::nullopt}, {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rate = parse_frame_rate(c.text);
    // This ends the test on a mismatch, so c.rate is known to hold a value wherever rate does.
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *c.rate);
    }
  }
  // Infinity and NaN are accepted as a whole rate, so callers have to expect a rate that is not
  // finite. NaN equals nothing, itself included, and could not be compared in the table above.
  auto infinite = parse_frame_rate("inf");
  ASSERT_TRUE(infinite);
  EXPECT_TRUE(std::isinf(*infinite));
  EXPECT_TRUE(parse_frame_rate("Infinity"));
  EXPECT_TRUE(std::isnan(*parse_frame_rate("NaN")));
}

TEST(VideoProbe, OutputOfFfprobe) {
  // Only the first stream counts, since the second has no height and would be refused.
  // r_frame_rate wins over avg_frame_rate: 60/2 gives 30, not 25.
  auto probe = parse_probe_output(
      R"({"streams":[{"width":1920,"height":1080,"r_frame_rate":"60/2","avg_frame_rate":"25/1"},{"width":1}]})");
  EXPECT_EQ(probe.width, 1920u);
  EXPECT_EQ(probe.height, 1080u);
  EXPECT_DOUBLE_EQ(probe.fps.value_or(0), 30.0);

  // avg_frame_rate only when r_frame_rate is missing or not text; no second try.
  EXPECT_FALSE(parse_probe_output(R"({"streams":[{"width":1,"height":1,"r_frame_rate":"0/0","avg_frame_rate":"25/1"}]})")
                   .fps);
  EXPECT_DOUBLE_EQ(parse_probe_output(R"({"streams":[{"width":1,"height":1,"avg_frame_rate":"24"}]})").fps.value_or(0),
                   24.0);
  // The number 5 is not text, so it counts as missing and avg_frame_rate is used.
  EXPECT_DOUBLE_EQ(
      parse_probe_output(R"({"streams":[{"width":1,"height":1,"r_frame_rate":5,"avg_frame_rate":"24"}]})").fps.value_or(0),
      24.0);
  // Text that cannot be parsed leaves the rate empty but does not throw.
  EXPECT_FALSE(parse_probe_output(R"({"streams":[{"width":1,"height":1,"r_frame_rate":" 25/1"}]})").fps);
  EXPECT_FALSE(parse_probe_output(R"({"streams":[{"width":1,"height":1}]})").fps);

  struct Refusal {
    std::string output;
    std::string message;
  };
  // A stream list of the wrong type, or a first entry that is not an object, counts as no stream.
  // Width is checked before height, so an empty stream reports the width. A size has to be a
  // non-negative JSON integer: 1920.0, -1 and "1920" all count as missing.
  const std::vector<Refusal> refusals{
      {R"({"streams":[]})", "No video stream found"},
      {R"({})", "No video stream found"},
      {R"({"streams":{}})", "No video stream found"},
      {R"({"streams":[1]})", "No video stream found"},
      {R"([])", "No video stream found"},
      {R"({"streams":[{"width":1920}]})", "Missing height in ffprobe output"},
      {R"({"streams":[{}]})", "Missing width in ffprobe output"},
      {R"({"streams":[{"width":1920.0,"height":1080}]})", "Missing width in ffprobe output"},
      {R"({"streams":[{"width":-1,"height":1080}]})", "Missing width in ffprobe output"},
      {R"({"streams":[{"width":"1920","height":1080}]})", "Missing width in ffprobe output"},
      {R"({"streams":[{"width":1920,"height":null}]})", "Missing height in ffprobe output"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.output);
    try {
      parse_probe_output(r.output);
      ADD_FAILURE() << "accepted";
    } catch (const ProbeError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  try {
    parse_probe_output("not json");
    ADD_FAILURE() << "accepted";
  } catch (const ProbeError& e) {
    // Searching backwards from position 0 tests for a prefix. The rest of the message is the
    // parser's own wording and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to parse ffprobe output: ", 0), 0u) << e.what();
  }
}

TEST(VideoProbe, RealFiles) {
  test::TempDir dir;
  const auto video = dir / "clip.mp4";
  test::make_test_video(video, "64x48", 25);
  auto probe = direct_file::probe_video_info(video);
  EXPECT_EQ(probe.width, 64u);
  EXPECT_EQ(probe.height, 48u);
  EXPECT_DOUBLE_EQ(probe.fps.value_or(0), 25.0);

  const auto audio = dir / "tone.wav";
  // ffprobe can read a sound file, so the refusal comes from the empty stream list and not from a
  // failed run.
  test::make_test_audio(audio);
  try {
    direct_file::probe_video_info(audio);
    ADD_FAILURE() << "audio accepted";
  } catch (const ProbeError& e) {
    EXPECT_EQ(std::string(e.what()), "No video stream found");
  }

  const auto text = dir / "notes.mp4";
  // Here ffprobe itself fails despite the extension. Its message is passed on with the file's name
  // in it and without the line break at the end.
  test::write_file(text, "not a video");
  try {
    direct_file::probe_video_info(text);
    ADD_FAILURE() << "text accepted";
  } catch (const ProbeError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("ffprobe error: ", 0), 0u) << message;
    EXPECT_NE(message.find("notes.mp4"), std::string::npos) << message;
    EXPECT_NE(message.back(), '\n');
  }
  EXPECT_FALSE(direct_file::probe_video_info_opt(text));
}

}  // namespace
