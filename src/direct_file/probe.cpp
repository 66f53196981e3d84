/*
 * Turns ffprobe's JSON about a file's first video stream into a size and an optional frame rate.
 * probe_video_info runs ffprobe through run_stream_probe and passes the parsed answer to
 * read_probe_document, while parse_probe_output reaches the same reader from raw text. Width and
 * height are required and throw when absent; a missing or unreadable frame rate only leaves fps
 * empty.
 */
#include "direct_file/probe.h"

#include "services/video_preview.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>

namespace quillmarsh::direct_file {
namespace {

// A JSON integer that is not negative (a number with a fraction or an
// exponent is not one).
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& stream, const char* key) {
  auto found = stream.find(key);
  if (found == stream.end()) return std::nullopt;
  // The JSON parser stores integers without a minus sign as unsigned, so parsed text normally ends
  // here; the signed test below serves documents built in code from signed values.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // from_chars takes no leading plus, so it is stripped first. The check that follows keeps
    // "+-5" from then being read as -5.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  // from_chars also reads "nan(chars)", which is no number here.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "30fps" stops after 30 and gives nothing. A value out of
  // double's range, such as "1e999", sets the error and gives nothing too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_frame_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return parse_decimal(text);
  auto numerator = parse_decimal(text.substr(0, slash));
  auto denominator = parse_decimal(text.substr(slash + 1));
  if (!numerator || !denominator) return std::nullopt;
  // Written as a negation so that a nan denominator is refused along with zero and negatives.
  // "30000/1001" passes and gives about 29.97; "0/0" gives nothing.
  if (!(*denominator > 0)) return std::nullopt;
  return *numerator / *denominator;
}

namespace {

nlohmann::json parse_document(std::string_view output) {
  try {
    return nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    throw ProbeError(std::string("Failed to parse ffprobe output: ") + e.what());
  }
}

}  // namespace

VideoProbe parse_probe_output(std::string_view output) { return read_probe_document(parse_document(output)); }

VideoProbe read_probe_document(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("streams")) throw ProbeError("No video stream found");
  const auto& streams = document.at("streams");
  if (!streams.is_array() || streams.empty() || !streams.at(0).is_object()) throw ProbeError("No video stream found");
  const auto& stream = streams.at(0);

  auto width = non_negative_integer(stream, "width");
  if (!width) throw ProbeError("Missing width in ffprobe output");
  auto height = non_negative_integer(stream, "height");
  if (!height) throw ProbeError("Missing height in ffprobe output");

  VideoProbe probe{std::nullopt, *width, *height};
  for (const char* key : {"r_frame_rate", "avg_frame_rate"}) {
    auto rate = stream.find(key);
    if (rate != stream.end() && rate->is_string()) {
      probe.fps = parse_frame_rate(rate->get_ref<const std::string&>());
      // The first key that holds a string decides, even when its text does not parse: with
      // r_frame_rate "0/0", fps stays empty and avg_frame_rate is not looked at.
      break;
    }
  }
  return probe;
}

nlohmann::json run_stream_probe(const std::filesystem::path& path, std::string_view stream_entries,
                                std::optional<std::chrono::milliseconds> time_limit) {
  return services::video_preview::run_ffprobe_json(
      path, {"-select_streams", "v:0", "-show_entries", "stream=" + std::string(stream_entries)}, time_limit);
}

VideoProbe probe_video_info(const std::filesystem::path& path, std::optional<std::chrono::milliseconds> time_limit) {
  // The entries asked for here must cover each key read_probe_document reads; without width or
  // height in the list, it would throw.
  return read_probe_document(run_stream_probe(path, "width,height,r_frame_rate,avg_frame_rate", time_limit));
}

std::optional<VideoProbe> probe_video_info_opt(const std::filesystem::path& path,
                                               std::optional<std::chrono::milliseconds> time_limit) {
  try {
    return probe_video_info(path, time_limit);
  } catch (const ProbeError&) {
    // Only ProbeError becomes an empty result; other exceptions, such as a failed allocation,
    // still reach the caller.
    return std::nullopt;
  }
}

}  // namespace quillmarsh::direct_file
