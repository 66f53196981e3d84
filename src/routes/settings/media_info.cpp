/*
 * Answers what a video or picture file holds, as JSON for the page. Each handler decodes its
 * request, then on the blocking pool admits the path and measures the file through ffprobe or the
 * picture's header. A file that is missing or cannot be measured gives an ordinary answer with
 * `success` false and an `error` text, while one that opens as no allowed container is thrown as a
 * rejection. The parsing and frame-rate functions touch no file and work on values alone.
 */
#include "routes/settings/media_info.h"

#include "routes/settings/handlers.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"

#include "app/state.h"
#include "direct_file/probe.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/importer/image_codec.h"

#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace quillmarsh::routes::settings {

using nlohmann::json;

struct VideoInfoRequest {
  std::string file_path;
};
QUILLMARSH_RECORD(VideoInfoRequest, REQUIRED(file_path));

struct DimensionsQuery {
  std::string file_path;
};
QUILLMARSH_RECORD(DimensionsQuery, REQUIRED(file_path));

namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, as has_video_extension compares them. The array size must match
// the list: a spare slot would be an empty name and match a path that ends in a dot.
constexpr std::array<std::string_view, 13> VIDEO_EXTENSIONS = {"mp4", "mkv",  "avi", "mov", "wmv", "flv", "webm",
                                                               "m4v", "mpeg", "mpg", "3gp", "ogv", "ts"};
// Whole numbers, matched against the nominal rate with its fraction cut off.
constexpr std::array<unsigned, 10> HIGH_RATES = {60, 90, 120, 180, 240, 300, 360, 480, 600, 1000};

json failure(const std::string& error) { return {{"success", false}, {"error", error}}; }

// A file that opened as no allowed container is refused as a wrong kind of
// input, in the same words wherever it is asked about.
[[noreturn]] void refuse_not_a_video(const services::video_preview::NotAVideo& e) {
  throw server::RequestRejection(server::Response::text(server::http::status::unsupported_media_type, e.what()));
}

// Rounded to two decimals, halves away from zero; null when not finite.
json two_decimals(double value) {
  // 29.97003 becomes 2997.003, then 2997, then 29.97. A finite value so large that the
  // multiplication overflows also ends as null.
  const double rounded = std::round(value * 100) / 100;
  return std::isfinite(rounded) ? json(rounded) : json(nullptr);
}

std::string text_or(const json& stream, const char* key, const char* fallback) {
  auto found = stream.find(key);
  return found != stream.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// A missing member, text, a fraction or a negative number gives 0. The parser stores non-negative
// integers as unsigned, so the signed branch serves documents built in code from signed values.
std::uint64_t size_or_zero(const json& stream, const char* key) {
  auto found = stream.find(key);
  if (found == stream.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return 0;
}

// stat follows links, so a dangling link counts as missing, and so does a path whose folder may
// not be searched.
bool reachable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

json run_video_info_probe(const fs::path& path, std::chrono::milliseconds time_limit) {
  if (!reachable(path)) return failure("File not found");
  try {
    // These are the entries video_info_answer reads. One left out here would not fail there but
    // quietly take its default.
    return video_info_answer(direct_file::run_stream_probe(
        path, "codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate", time_limit));
  } catch (const services::video_preview::NotAVideo& e) {
    refuse_not_a_video(e);
  } catch (const direct_file::ProbeError& e) {
    return failure(e.what());
  }
}

// The extension comes from `text`, the path as the caller wrote it, while the file work uses the
// admitted `path`. The two can end in different names when a link was resolved, and the caller's
// name then decides between ffprobe and the picture reader.
json measure(const std::string& text, const fs::path& path, std::chrono::milliseconds time_limit) {
  if (!reachable(path)) return failure("File not found");
  if (has_video_extension(text)) {
    try {
      auto probe = direct_file::probe_video_info(path, time_limit);
      json answer = {{"success", true}, {"width", probe.width}, {"height", probe.height}};
      // No `fps` member means the probe found no rate; null means it found one that JSON cannot
      // hold as a number.
      if (probe.fps) answer["fps"] = std::isfinite(*probe.fps) ? json(*probe.fps) : json(nullptr);
      return answer;
    } catch (const services::video_preview::NotAVideo& e) {
      refuse_not_a_video(e);
    } catch (const direct_file::ProbeError& e) {
      return failure(e.what());
    }
  }
  // Opening a FIFO would wait for a writer for ever, with no time limit
  // around the header read.
  if (!fs::is_regular_file(path)) return failure("Failed to read image dimensions: Not a regular file");
  try {
    auto size = services::importer::image_header_dimensions(path);
    return {{"success", true}, {"width", size.width}, {"height", size.height}};
  } catch (const std::exception& e) {
    return failure(std::string("Failed to read image dimensions: ") + e.what());
  }
}

}  // namespace

double parse_frame_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return direct_file::parse_decimal(text).value_or(0);
  const double numerator = direct_file::parse_decimal(text.substr(0, slash)).value_or(0);
  const double denominator = direct_file::parse_decimal(text.substr(slash + 1)).value_or(1);
  // "30000/1001" gives about 29.97. "0/0" gives 0 instead of NaN, which is_variable_frame_rate
  // then takes as an unknown rate.
  return denominator == 0 ? 0 : numerator / denominator;
}

bool is_variable_frame_rate(double nominal, double average) {
  // Written as negations so that NaN is turned away too, since every ordering comparison with it
  // is false. It also keeps zero out of the division below.
  if (!(nominal > 0) || !(average > 0)) return false;
  const double ratio = nominal / average;
  // 60 against 29.97 is about 2.002 and varies; exactly 60 against 30 goes on to the high-rate
  // test, where 2.0 exceeds 1.5.
  if (ratio > 2.0) return true;
  // Cut to an integer as a saturating cast does: NaN is 0, beyond the range its end.
  unsigned long long whole = 0;
  // Two to the 64th, the first value that no longer fits. Converting such a double to an integer
  // is undefined, so the range is tested before the cast.
  if (nominal >= 1.8446744073709552e19)
    whole = ~0ULL;
  else if (nominal >= 1)
    whole = static_cast<unsigned long long>(nominal);
  // 90 against 50 is 1.8 and varies, while 50 against 30 is about 1.67 but 50 is not listed. 59.94
  // is cut to 59, so it matches no entry and needs a ratio above 2.
  for (unsigned rate : HIGH_RATES)
    if (whole == rate) return ratio > 1.5;
  return false;
}

json video_info_answer(const json& document) {
  const json* streams = nullptr;
  if (document.is_object()) {
    auto found = document.find("streams");
    if (found != document.end()) streams = &*found;
  }
  if (streams == nullptr || !streams->is_array() || streams->empty()) return failure("No video stream found");
  const json& first = streams->at(0);
  // Only the first stream is described. An entry that is no object is read as an empty one, giving
  // a success with zero sizes, empty names and a null duration.
  const json stream = first.is_object() ? first : json::object();

  json duration = nullptr;
  // ffprobe writes the duration as decimal text, so a JSON number is not read here. Missing or
  // unparsable text leaves null, which keeps an unknown length apart from a length of 0.
  if (auto text = stream.find("duration"); text != stream.end() && text->is_string()) {
    auto seconds = direct_file::parse_decimal(text->get_ref<const std::string&>());
    if (seconds && std::isfinite(*seconds)) duration = *seconds;
  }
  const std::string r_text = text_or(stream, "r_frame_rate", "0/1");
  const std::string avg_text = text_or(stream, "avg_frame_rate", "0/1");
  const double r = parse_frame_rate(r_text);
  const double avg = parse_frame_rate(avg_text);
  // The rates go out both as ffprobe's text and as rounded numbers. `is_vfr` is worked out from
  // the unrounded ones, so rounding cannot move a ratio across a threshold.
  return {{"success", true},
          {"codec", text_or(stream, "codec_name", "")},
          {"width", size_or_zero(stream, "width")},
          {"height", size_or_zero(stream, "height")},
          {"duration", duration},
          {"pix_fmt", text_or(stream, "pix_fmt", "")},
          {"r_frame_rate", r_text},
          {"avg_frame_rate", avg_text},
          {"r_fps", two_decimals(r)},
          {"avg_fps", two_decimals(avg)},
          {"is_vfr", is_variable_frame_rate(r, avg)}};
}

bool has_video_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".mp4" has none, while "a.b.MP4" has
  // "mp4".
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  // tolower is undefined for negative values other than EOF, and bytes above 127 may be negative
  // as char.
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto known : VIDEO_EXTENSIONS)
    if (extension == known) return true;
  return false;
}

boost::asio::awaitable<server::Response> video_info(server::RequestContext& context) {
  const auto body = server::json_body<VideoInfoRequest>(context);
  const auto viewer = visibility::viewer_of(context);
  auto& state = *context.state;
  const auto time_limit = state.probe_time_limit.load();
  // Captures by reference, so it must finish before this coroutine's frame, which holds the body,
  // viewer and limit, goes away; awaiting it below ensures that.
  auto work = [&] {
    // The check comes first, with the caller's scope, and ffprobe sees only
    // the path it admitted.
    const auto canonical = validate_watched_path(state, body.file_path, viewer);
    return run_video_info_probe(canonical, time_limit);
  };
  co_return server::Response::json(co_await server::run_blocking(*state.blocking_pool, work));
}

boost::asio::awaitable<server::Response> get_media_dimensions(server::RequestContext& context) {
  const auto query = server::query_params<DimensionsQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto& state = *context.state;
  const auto time_limit = state.probe_time_limit.load();
  auto work = [&] {
    const auto canonical = validate_watched_path(state, query.file_path, viewer);
    // Both forms of the path are needed: the query's text for its extension, the canonical one for
    // opening the file.
    return measure(query.file_path, canonical, time_limit);
  };
  co_return server::Response::json(co_await server::run_blocking(*state.blocking_pool, work));
}

}  // namespace quillmarsh::routes::settings
