/*
 * Checks how video details are derived from an ffprobe answer already parsed as JSON, without
 * running ffprobe. Frame rates arrive as text and become numbers, the nominal and average rates
 * are compared to detect a variable rate, and both results enter the answer object. A separate
 * check covers telling videos by their path. Many cases are malformed, since odd values must give
 * fallbacks and not errors.
 */
#include "routes/settings/media_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmarsh::routes::settings;
using nlohmann::json;

TEST(VideoInformation, FrameRatesAreReadForgivingly) {
  const double inf = std::numeric_limits<double>::infinity();
  // The text is split at the first slash. An unreadable numerator gives 0, an unreadable
  // denominator counts as 1 and a zero denominator gives 0. In 24000/1001/5 the denominator is
  // 1001/5, which is no number, so the result is 24000. A leading space makes the numerator
  // unreadable; a plus sign does not.
  const struct {
    const char* text;
    double rate;
  } cases[] = {
      {"30000/1001", 30000.0 / 1001}, {"25/1", 25}, {"0/0", 0},        {"24", 24},         {"abc/2", 0},
      {"50/x", 50},                   {"", 0},      {"x", 0},          {"1e2/4", 25},      {"-30/1", -30},
      {"+60/2", 30},                  {"inf/1", inf}, {"30/0", 0},     {"24000/1001/5", 24000}, {" 24/1", 0},
      {"/", 0},                       {"12/", 12},  {"nan(1)/1", 0},   {"2.5", 2.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_frame_rate(c.text), c.rate) << '"' << c.text << '"';
  // NaN is unequal to itself, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(parse_frame_rate("NaN/1")));
}

TEST(VideoInformation, VariableFrameRateIsJudgedByTheRatioOfRates) {
  // A ratio above 2 means variable, as with 25 / 12.4, but exactly 2 does not, as with 25 / 12.5.
  // For nominal rates such as 60, 90, 120, 240 and 1000 the limit is 1.5: 60 / 39.9 is variable,
  // 60 / 40 is not. The fraction is dropped first, so 240.9 counts as 240 while 59.94 does not
  // count as 60.
  const struct {
    double nominal, average;
    bool variable;
  } cases[] = {
      {30, 30, false},     {30000.0 / 1001, 30000.0 / 1001, false}, {61, 30, true},   {60, 30, true},
      {60, 39.9, true},    {60, 40, false},  {59.94, 30, false},     {120, 70, true},  {100, 60, false},
      {1000, 600, true},   {25, 12.4, true}, {25, 12.5, false},      {0, 30, false},   {30, 0, false},
      {-60, -20, false},   {1000.5, 600, true}, {240.9, 150, true},  {90, 60, false},  {90, 59, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_variable_frame_rate(c.nominal, c.average), c.variable) << c.nominal << " / " << c.average;
}

TEST(VideoInformation, ProbeAnswersAreReadByKey) {
  // ffprobe's own order of keys, as `-show_entries stream=...` prints them.
  const auto h264 = json::parse(R"({"programs":[],"streams":[{"codec_name":"h264","width":320,"height":240,
      "pix_fmt":"yuv420p","r_frame_rate":"30000/1001","avg_frame_rate":"30000/1001","duration":"2.002000"}]})");
  const struct {
    json document;
    // Rates are rounded to two decimals, so 1000/27 gives 37.04. 60 / 37.04 is about 1.62, above
    // the limit of 1.5 for 60, hence is_vfr is true there.
    json answer;
  } cases[] = {
      {h264,
       {{"success", true}, {"codec", "h264"}, {"width", 320}, {"height", 240}, {"duration", 2.002},
        {"pix_fmt", "yuv420p"}, {"r_frame_rate", "30000/1001"}, {"avg_frame_rate", "30000/1001"},
        {"r_fps", 29.97}, {"avg_fps", 29.97}, {"is_vfr", false}}},
      // A variable-rate stream with its duration missing and odd sizes.
      {json::parse(R"({"streams":[{"codec_name":"hevc","width":-1,"height":2.5,"pix_fmt":"yuv420p10le",
          "r_frame_rate":"60/1","avg_frame_rate":"1000/27","duration":"N/A"}]})"),
       {{"success", true}, {"codec", "hevc"}, {"width", 0}, {"height", 0}, {"duration", nullptr},
        {"pix_fmt", "yuv420p10le"}, {"r_frame_rate", "60/1"}, {"avg_frame_rate", "1000/27"},
        {"r_fps", 60.0}, {"avg_fps", 37.04}, {"is_vfr", true}}},
      // A first element that is no object: every member takes its fallback.
      {json::parse(R"({"streams":[7]})"),
       {{"success", true}, {"codec", ""}, {"width", 0}, {"height", 0}, {"duration", nullptr}, {"pix_fmt", ""},
        {"r_frame_rate", "0/1"}, {"avg_frame_rate", "0/1"}, {"r_fps", 0.0}, {"avg_fps", 0.0}, {"is_vfr", false}}},
      {json::parse(R"({"streams":[{"codec_name":5,"r_frame_rate":"1/0","duration":"inf"}]})"),
       {{"success", true}, {"codec", ""}, {"width", 0}, {"height", 0}, {"duration", nullptr}, {"pix_fmt", ""},
        {"r_frame_rate", "1/0"}, {"avg_frame_rate", "0/1"}, {"r_fps", 0.0}, {"avg_fps", 0.0}, {"is_vfr", false}}},
      {json::parse(R"({"programs":[],"streams":[]})"), {{"success", false}, {"error", "No video stream found"}}},
      {json::parse(R"({"streams":{}})"), {{"success", false}, {"error", "No video stream found"}}},
      {json::parse(R"({})"), {{"success", false}, {"error", "No video stream found"}}},
      {json::parse(R"([1])"), {{"success", false}, {"error", "No video stream found"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(video_info_answer(c.document), c.answer) << c.document.dump();
  // The members come out in ascending order of their names.
  EXPECT_EQ(video_info_answer(h264).dump().substr(0, 40), R"({"avg_fps":29.97,"avg_frame_rate":"30000)");
}

TEST(MediaDimensions, VideosAreKnownByTheirExtension) {
  // Only the last path component counts, and case does not. As in std::filesystem, .mp4 is a name
  // without an extension while ..mp4 has one; a trailing slash is ignored.
  const struct {
    const char* path;
    bool video;
  } cases[] = {
      {"/w/clip.mkv", true},      {"/w/CLIP.MKV", true},   {"/w/clip.mkv.part", false}, {"/w/pic", false},
      {"/w/.mp4", false},         {"/w/a.b/c", false},     {"/w/..", false},            {"clip.Ts", true},
      {"/w/x.webm/", true},       {"/w/x.3gp", true},      {"/w/x.png", false},         {"/w/..mp4", true},
      {"/w/x.", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_video_extension(c.path), c.video) << c.path;
}
