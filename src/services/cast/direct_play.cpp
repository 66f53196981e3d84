/*
 * Decides whether a file can go to a Chromecast untouched by running ffprobe twice, first on the
 * container and first video stream, then on the first audio stream. probe_direct_play wraps check,
 * which hands each run's captured output to video_probe_reason or audio_probe_reason; those two
 * work on text alone and start no process. Throughout, an empty optional means the test passed and
 * a text is the reason to transcode. The audio run starts only once the video answer has passed,
 * so a file refused early costs one process.
 */
#include "services/cast/direct_play.h"

#include "services/media_formats.h"
#include "services/video_preview.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace quillmarsh::services::cast {

namespace {

using nlohmann::json;

// ffprobe's answers here are a few hundred bytes; anything far larger is
// not an answer and fails the parse.
constexpr std::size_t PROBE_OUTPUT_LIMIT = 1024 * 1024;

constexpr std::array<std::string_view, 6> MP4_FAMILY = {"mov", "mp4", "m4a", "3gp", "3g2", "mj2"};
constexpr std::array<std::string_view, 3> SAFE_PIXEL_FORMATS = {"yuv420p", "yuvj420p", "nv12"};
// Searched for anywhere in the lower-cased profile, so "high 10" and "high 4:2:2" are both caught
// while "high" and "main" pass.
constexpr std::array<std::string_view, 3> UNSAFE_PROFILE_MARKS = {"10", "4:2:2", "4:4:4"};

// Above 720 lines a Chromecast decodes up to 30 frames a second, at 720 and
// below up to 60; the half frame of slack lets 30000/1001 and 61/2 through.
constexpr double TALL_RATE_LIMIT = 30.5;
constexpr double SHORT_RATE_LIMIT = 60.5;
// Taken when the rate is a text that gives no number, as "0/0" does. It lies under both limits, so
// an unknown rate is no reason to transcode.
constexpr double RATE_WHEN_UNKNOWN = 30.0;
constexpr std::uint64_t MAX_WIDTH = 1920;
constexpr std::uint64_t MAX_HEIGHT = 1080;
constexpr std::uint64_t SHORT_HEIGHT = 720;
// Levels are compared as ten times their number: 41 still passes and 42 is the first refused.
constexpr std::int64_t FIRST_UNSAFE_LEVEL = 42;  // 4.2

// A member as lower-cased text; absent or of another type reads as empty.
std::string lower_text(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return util::ascii_lower(it->get_ref<const std::string&>());
}

// A negative number, a float or a text reads as 0 too, which the caller reports as missing
// dimensions.
std::uint64_t unsigned_or_zero(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

bool level_too_high(const json& stream) {
  auto it = stream.find("level");
  if (it == stream.end()) return false;
  // The parser stores a non-negative integer as unsigned and a negative one as signed. A level of
  // -99 therefore reaches the second test and passes.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= static_cast<std::uint64_t>(FIRST_UNSAFE_LEVEL);
  if (it->is_number_integer()) return it->get<std::int64_t>() >= FIRST_UNSAFE_LEVEL;
  return false;  // a float or a text counts as no level
}

// Compares whole entries of a comma-separated list: "mov,mp4,m4a" matches at its first entry,
// "matroska,webm" at none. An empty text is one empty entry and matches nothing.
bool is_mp4_family(std::string_view format_names) {
  while (true) {
    const auto comma = format_names.find(',');
    const auto entry = format_names.substr(0, comma);
    for (auto name : MP4_FAMILY)
      if (entry == name) return true;
    if (comma == std::string_view::npos) return false;
    format_names.remove_prefix(comma + 1);
  }
}

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes no leading plus sign, which a decimal number may carry.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number has to use up the whole text, so "25fps" gives nothing, and neither does a value
  // out of a double's range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One ffprobe run of `words` on `file` (passed last), stopped after `limit`.
util::process::Result run_ffprobe(std::vector<std::string> words, const std::filesystem::path& file,
                                  std::chrono::milliseconds limit) {
  util::process::Options options;
  options.argv = {video_preview::resolve_tool_path("ffprobe").string()};
  // A file that opens as no allowed container fails the run: that is a
  // reason to transcode, and the transcode refuses it.
  const auto input = media_formats::probe_input_words();
  options.argv.insert(options.argv.end(), input.begin(), input.end());
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  options.argv.push_back(file.string());
  options.capture_limit = PROBE_OUTPUT_LIMIT;
  options.timeout = limit;
  return util::process::run(options);
}

// Why the run gave no output worth reading, for a run that never finished.
std::optional<std::string> unfinished(const util::process::Result& result, std::chrono::milliseconds limit) {
  // A run that ended with an error status counts as finished here; the caller judges the status
  // itself.
  if (!result.started) return result.start_error;
  if (result.timed_out) return "ffprobe took longer than " + std::to_string(limit.count()) + " ms";
  return std::nullopt;
}

// The limit holds for each run and not for the pair, so with the default of 30 seconds a call can
// block for about a minute.
std::optional<std::string> check(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  auto video = run_ffprobe({"-v", "error", "-show_entries",
                            "format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,avg_frame_rate",
                            "-select_streams", "v:0", "-of", "json"},
                           file, limit);
  if (auto why = unfinished(video, limit)) return "ffprobe failed: " + *why;
  // Tested before the parse, so that a failed run is reported as such and not as broken JSON.
  if (video.exit_code != 0) return "ffprobe returned an error";
  if (auto reason = video_probe_reason(video.out)) return reason;

  auto audio = run_ffprobe({"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of",
                            "csv=p=0"},
                           file, limit);
  if (auto why = unfinished(audio, limit)) return "audio ffprobe failed: " + *why;
  // Its exit status says nothing the output does not: no audio prints nothing.
  return audio_probe_reason(audio.out);
}

}  // namespace

// The first failing test names the reason, so their order decides what the log says. A missing
// container, codec, pixel format or size is refused, while a missing profile, level or frame rate
// passes.
std::optional<std::string> video_probe_reason(std::string_view ffprobe_json) {
  json answer;
  try {
    answer = json::parse(ffprobe_json);
  } catch (const json::exception& e) {
    return std::string("ffprobe JSON parse failed: ") + e.what();
  }

  // The references below may bind to this object, so it has to live until the function returns.
  const json empty = json::object();
  const json& format = answer.is_object() && answer.contains("format") ? answer["format"] : empty;
  if (!is_mp4_family(lower_text(format, "format_name"))) return "container is not MP4/MOV";

  if (!answer.is_object() || !answer.contains("streams") || !answer["streams"].is_array() ||
      answer["streams"].empty())
    return "no video stream";
  // An entry that is no object is read as an empty one and then fails the codec test.
  const json& first = answer["streams"][0];
  const json& stream = first.is_object() ? first : empty;

  if (lower_text(stream, "codec_name") != "h264") return "video codec is not H.264";

  const auto profile = lower_text(stream, "profile");
  for (auto mark : UNSAFE_PROFILE_MARKS)
    if (profile.find(mark) != std::string::npos) return "H.264 profile is not broadly Chromecast-safe";

  const auto pixel_format = lower_text(stream, "pix_fmt");
  bool safe_pixels = false;
  // Whole names are compared, so the 10-bit "yuv420p10le" is refused although it begins with an
  // allowed name.
  for (auto name : SAFE_PIXEL_FORMATS) safe_pixels = safe_pixels || pixel_format == name;
  if (!safe_pixels) return "pixel format is not 8-bit 4:2:0";

  if (level_too_high(stream)) return "H.264 level is above 4.1";

  const auto width = unsigned_or_zero(stream, "width");
  const auto height = unsigned_or_zero(stream, "height");
  if (width == 0 || height == 0) return "missing video dimensions";
  // Width and height have separate limits and are not swapped for upright video: 1080x1920 is
  // refused for its height.
  if (width > MAX_WIDTH || height > MAX_HEIGHT) return "resolution is above 1080p";

  auto rate_text = stream.find("avg_frame_rate");
  if (rate_text != stream.end() && rate_text->is_string()) {
    // "60000/1001" is about 59.94: too fast at 1080 lines, fine at 720.
    const double rate = parse_frame_rate(rate_text->get_ref<const std::string&>()).value_or(RATE_WHEN_UNKNOWN);
    if (height > SHORT_HEIGHT && rate > TALL_RATE_LIMIT) return "1080p frame rate is above 30 fps";
    if (height <= SHORT_HEIGHT && rate > SHORT_RATE_LIMIT) return "720p frame rate is above 60 fps";
  }
  return std::nullopt;
}

std::optional<std::string> audio_probe_reason(std::string_view ffprobe_output) {
  const auto codec = util::ascii_lower(util::trim_unicode_whitespace(util::utf8_lossy(ffprobe_output)));
  if (codec.empty() || codec == "aac" || codec == "mp3") return std::nullopt;
  return "audio codec is not AAC/MP3";
}

void log_transcode_reason(const std::filesystem::path& file, std::string_view reason) {
  util::log::get(CAST_LOG_TARGET)
      ->info("[Cast] Transcoding for Chromecast direct-play compatibility: {} ({})", file.string(), reason);
}

DirectPlayVerdict probe_direct_play(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  std::optional<std::string> reason;
  try {
    reason = check(file, limit);
  } catch (const std::exception& e) {
    // Nothing above is expected to throw; should it (memory), the file
    // still plays, transcoded.
    reason = std::string("ffprobe failed: ") + e.what();
  }
  if (!reason) return {.compatible = true, .reason = {}};
  // The log line needs the text, so it is written before the reason is moved into the verdict.
  log_transcode_reason(file, *reason);
  return {.compatible = false, .reason = std::move(*reason)};
}

std::optional<double> parse_frame_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return parse_decimal(text);
  auto numerator = parse_decimal(text.substr(0, slash));
  auto denominator = parse_decimal(text.substr(slash + 1));
  // Written as a negated comparison so that NaN, which from_chars reads from "nan", is refused
  // along with zero and negative values.
  if (!numerator || !denominator || !(*denominator > 0)) return std::nullopt;
  return *numerator / *denominator;
}

}  // namespace quillmarsh::services::cast
