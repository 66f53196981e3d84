// The direct-play rules on ffprobe's answers as texts: every field shape the
// two probes can give, and the frame-rate reader.
#include "services/cast/direct_play.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

using namespace quillmarsh;
using nlohmann::json;
using services::cast::audio_probe_reason;
using services::cast::parse_frame_rate;
using services::cast::video_probe_reason;

namespace {

// The height picks the limit. In the rows below, 60/1 passes at 720 lines and is refused at 721,
// under the 1080p text, while 360p at 120/1 gets the 720p text. The cut lies a little above the
// round number: 30.5 passes at 1080p and 31 does not, 60.5 passes at 720p and 61 does not.
const std::string RATE_1080 = "1080p frame rate is above 30 fps";
const std::string RATE_720 = "720p frame rate is above 60 fps";
// Width is held against 1920 and height against 1080 as they stand, with no turning of portrait
// pictures, so 1080x1920 is refused for its height.
const std::string RESOLUTION = "resolution is above 1080p";
const std::string DIMENSIONS = "missing video dimensions";
const std::string CONTAINER = "container is not MP4/MOV";
const std::string NO_VIDEO = "no video stream";
const std::string CODEC = "video codec is not H.264";
const std::string PROFILE = "H.264 profile is not broadly Chromecast-safe";
const std::string PIXELS = "pixel format is not 8-bit 4:2:0";
const std::string LEVEL = "H.264 level is above 4.1";

// What ffprobe says of an MP4 that a Chromecast plays as it is.
json playable() {
  // Width, height and level sit exactly on their limits, and 30000/1001 is about 29.97 frames a
  // second. A row that changes one field therefore crosses one limit, and the answer as it stands
  // must give no reason.
  return json::parse(R"({"programs":[],"streams":[{"codec_name":"h264","profile":"High","width":1920,"height":1080,
      "pix_fmt":"yuv420p","level":41,"avg_frame_rate":"30000/1001"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})");
}

// Returns a reference into the answer, so a write through it changes the answer the test later
// dumps.
json& stream(json& answer) { return answer["streams"][0]; }

// The lambda keeps its own copy of the value but only the pointer to the key, which must therefore
// outlive it; the rows pass string literals.
std::function<void(json&)> set(const char* key, json value) {
  return [key, value](json& answer) { stream(answer)[key] = value; };
}
// Removes the member altogether, which stands for a field ffprobe left out, not for one with a
// null value.
std::function<void(json&)> drop(const char* key) {
  return [key](json& answer) { stream(answer).erase(key); };
}
// Sets size and rate together because the rate limit depends on the height. The rate is captured
// as a pointer, so it too has to be a literal or something that lives as long.
std::function<void(json&)> picture(int width, int height, const char* rate) {
  return [=](json& answer) {
    stream(answer)["width"] = width;
    stream(answer)["height"] = height;
    stream(answer)["avg_frame_rate"] = rate;
  };
}

}  // namespace

TEST(CastDirectPlay, FrameRatesAreFractionsOrDecimals) {
  struct Case {
    const char* text;
    std::optional<double> rate;
  };
  // A numerator may be a decimal, as 59.94/1 shows, and a text without a slash is read as one
  // number. A zero numerator is a rate of 0.0, but a zero or negative denominator gives none.
  // Spaces are not skipped, so "30 /1" gives none either.
  const Case cases[] = {
      {"30000/1001", 30000.0 / 1001.0},
      {"60/1", 60.0},
      {"61/2", 30.5},
      {"25", 25.0},
      {"24.5", 24.5},
      {"0/1", 0.0},
      {"+30/1", 30.0},
      {"59.94/1", 59.94},
      {"0/0", std::nullopt},
      {"1/0", std::nullopt},
      {"1/-2", std::nullopt},
      {"1/2/3", std::nullopt},  // split at the first "/": "2/3" is no number
      {"x/1", std::nullopt},
      {"30/x", std::nullopt},
      {"30 /1", std::nullopt},
      {"/1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto rate = parse_frame_rate(c.text);
    // Checked first so that the expected value is read only when there is one. A mismatch leaves
    // the whole test, so later rows do not run.
    ASSERT_EQ(rate.has_value(), c.rate.has_value());
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *c.rate);
    }
  }
}

// The checks run in the order of the groups below: container, stream, codec, profile, pixels,
// level, size, frame rate. Only the first failure is reported. Rows with two faults pin that
// order, so moving a check changes the reason users of this function get.
TEST(CastDirectPlay, VideoAnswersAreHeldAgainstTheLimitsInOrder) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::optional<std::string> reason;
  };
  // A missing or mistyped field is not treated alike everywhere. Container, codec, pixel format
  // and size must be there in the right type, so a width of 1920.0 counts as missing. Profile,
  // level and frame rate only refuse when they can be read: level 42 is refused, but 42.0 and "42"
  // are ignored. Container names are split at commas and not trimmed, which is why " mov" after
  // "mp4x," does not match.
  const Case cases[] = {
      {"as ffprobe says it", [](json&) {}, std::nullopt},
      // Container
      {"container names in capitals", [](json& a) { a["format"]["format_name"] = "MOV,MP4"; }, std::nullopt},
      {"3GP alone", [](json& a) { a["format"]["format_name"] = "3gp"; }, std::nullopt},
      {"Matroska", [](json& a) { a["format"]["format_name"] = "matroska,webm"; }, CONTAINER},
      {"names must match whole", [](json& a) { a["format"]["format_name"] = "mp4x, mov"; }, CONTAINER},
      {"no container name", [](json& a) { a["format"].erase("format_name"); }, CONTAINER},
      {"container name not a text", [](json& a) { a["format"]["format_name"] = 4; }, CONTAINER},
      {"no format object", [](json& a) { a.erase("format"); }, CONTAINER},
      {"the container before the codec",
       [](json& a) {
         // Two faults at once: if the codec were looked at first, the reason would be CODEC.
         a["format"]["format_name"] = "matroska,webm";
         stream(a)["codec_name"] = "hevc";
       },
       CONTAINER},
      // Stream
      {"no streams", [](json& a) { a["streams"] = json::array(); }, NO_VIDEO},
      {"streams missing", [](json& a) { a.erase("streams"); }, NO_VIDEO},
      {"streams not a list", [](json& a) { a["streams"] = json::object(); }, NO_VIDEO},
      {"a stream that is no object", [](json& a) { a["streams"] = json::array({5}); }, CODEC},
      // Codec
      {"codec in capitals", set("codec_name", "H264"), std::nullopt},
      {"HEVC", set("codec_name", "hevc"), CODEC},
      {"no codec", drop("codec_name"), CODEC},
      // Profile
      {"High 10", set("profile", "High 10"), PROFILE},
      {"High 4:2:2", set("profile", "High 4:2:2"), PROFILE},
      {"High 4:4:4 Predictive", set("profile", "High 4:4:4 Predictive"), PROFILE},
      {"the profile before the pixels",
       [](json& a) {
         // A real 10-bit file has both faults, and the profile is the one named.
         stream(a)["profile"] = "High 10";
         stream(a)["pix_fmt"] = "yuv420p10le";
       },
       PROFILE},
      {"Constrained Baseline", set("profile", "Constrained Baseline"), std::nullopt},
      {"Main", set("profile", "Main"), std::nullopt},
      {"no profile", drop("profile"), std::nullopt},
      {"a profile that is no text", set("profile", 10), std::nullopt},
      // Pixels
      {"full-range 4:2:0", set("pix_fmt", "yuvj420p"), std::nullopt},
      {"NV12", set("pix_fmt", "nv12"), std::nullopt},
      {"pixel format in capitals", set("pix_fmt", "YUV420P"), std::nullopt},
      {"4:2:2", set("pix_fmt", "yuv422p"), PIXELS},
      {"10-bit 4:2:0", set("pix_fmt", "yuv420p10le"), PIXELS},
      {"no pixel format", drop("pix_fmt"), PIXELS},
      // Level
      {"level 4.2", set("level", 42), LEVEL},
      {"level 5.1", set("level", 51), LEVEL},
      {"a negative level", set("level", -99), std::nullopt},
      {"no level", drop("level"), std::nullopt},
      {"a level in a float", set("level", 42.0), std::nullopt},
      {"a level in a text", set("level", "42"), std::nullopt},
      {"the level before the size",
       [](json& a) {
         // 1088 lines alone would give RESOLUTION; the level has to win.
         stream(a)["level"] = 42;
         stream(a)["height"] = 1088;
       },
       LEVEL},
      // Size
      {"no width", drop("width"), DIMENSIONS},
      {"height 0", set("height", 0), DIMENSIONS},
      {"width in a text", set("width", "1920"), DIMENSIONS},
      {"a negative width", set("width", -1920), DIMENSIONS},
      {"width in a float", set("width", 1920.0), DIMENSIONS},
      {"1920x1088", picture(1920, 1088, "25/1"), RESOLUTION},
      {"portrait 1080x1920", picture(1080, 1920, "30/1"), RESOLUTION},
      {"1921x800", picture(1921, 800, "30/1"), RESOLUTION},
      // Frame rate
      {"1080p at 60/1", set("avg_frame_rate", "60/1"), RATE_1080},
      {"1080p at 30/1", set("avg_frame_rate", "30/1"), std::nullopt},
      {"1080p at 61/2", set("avg_frame_rate", "61/2"), std::nullopt},
      {"1080p at 31/1", set("avg_frame_rate", "31/1"), RATE_1080},
      {"1080p at 0/0", set("avg_frame_rate", "0/0"), std::nullopt},
      {"1080p at an unreadable rate", set("avg_frame_rate", "fast"), std::nullopt},
      {"1080p without a rate", drop("avg_frame_rate"), std::nullopt},
      {"1080p with a rate that is no text", set("avg_frame_rate", 60), std::nullopt},
      {"720p at 60/1", picture(1280, 720, "60/1"), std::nullopt},
      {"720p at 60.5", picture(1280, 720, "60.5"), std::nullopt},
      {"720p at 61/1", picture(1280, 720, "61/1"), RATE_720},
      {"721 lines at 60/1", picture(1280, 721, "60/1"), RATE_1080},
      {"360p at 0/0", picture(640, 360, "0/0"), std::nullopt},
      {"360p at 120/1", picture(640, 360, "120/1"), RATE_720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh answer for each row, so that one row's change does not carry over into the next.
    auto answer = playable();
    c.change(answer);
    // The function takes text, so the changed answer is written out again. The number kinds
    // survive that: 1920.0 is dumped with its fraction and is read back as a float.
    EXPECT_EQ(video_probe_reason(answer.dump()), c.reason) << answer.dump();
  }
}

TEST(CastDirectPlay, AVideoAnswerThatIsNoJsonSaysWhy) {
  for (const char* text : {"", "not json", R"({"streams":[]} and more)", "{\"format\":"}) {
    SCOPED_TRACE(text);
    // The expected message is taken from the same parser on the same text, since its wording and
    // position belong to the library. The reason must carry that text unchanged after its prefix.
    std::string parser_text;
    try {
      const auto parsed = json::parse(text);
      // Guards the table: a text that does parse ends the test here, as there would be no parser
      // message to compare with.
      FAIL() << "parsed: " << parsed.dump();
    } catch (const json::exception& e) {
      parser_text = e.what();
    }
    EXPECT_EQ(video_probe_reason(text), "ffprobe JSON parse failed: " + parser_text);
  }
  // JSON of another shape is read as fields that are absent.
  EXPECT_EQ(video_probe_reason("[1,2]"), CONTAINER);
  // The container passes here, so the check goes on to the absent streams.
  EXPECT_EQ(video_probe_reason(R"({"format":{"format_name":"mp4"}})"), NO_VIDEO);
}

TEST(CastDirectPlay, AudioAnswersAreTrimmedAndLowerCased) {
  struct Case {
    std::string output;
    bool passes;
  };
  // Only white space around the whole output is removed, then the rest must equal a codec name: a
  // trailing comma or an inner space is enough to refuse it. Empty output passes, so a file for
  // which ffprobe prints no audio codec is not held back. The lone byte 0xFF is not valid UTF-8
  // and must give the ordinary refusal, not an exception.
  const Case cases[] = {
      {"", true},          {"\n", true},        {"aac\n", true},    {"MP3\n", true},
      {"  mp3 \r\n", true}, {"AAC", true},       {"opus\n", false},  {"ac3,\n", false},
      {"aac,\n", false},   {"a ac\n", false},   {"\xff\n", false},  {"flac", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    if (c.passes)
      EXPECT_EQ(audio_probe_reason(c.output), std::nullopt);
    else
      EXPECT_EQ(audio_probe_reason(c.output), "audio codec is not AAC/MP3");
  }
}
