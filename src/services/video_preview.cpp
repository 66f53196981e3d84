#include "services/video_preview.h"

#include "util/process.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <string_view>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace quillmarsh::services::video_preview {
namespace {

std::mutex tool_directory_mutex;
std::optional<std::filesystem::path> tool_directory_value;

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

// A tool that does not answer within these limits is treated as broken
// rather than left to hold its caller's thread for good.
constexpr auto VERSION_CHECK_TIME_LIMIT = std::chrono::seconds(30);
constexpr auto PROBE_TIME_LIMIT = std::chrono::seconds(60);

bool runs_successfully(std::vector<std::string> argv) {
  util::process::Options options{.argv = std::move(argv)};
  options.stdin_mode = util::process::Input::Inherit;
  options.timeout = VERSION_CHECK_TIME_LIMIT;
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  return util::process::run(options).success();
}

bool tool_runs(const std::string& tool) { return runs_successfully({resolve_tool_path(tool).string(), "-version"}); }

// A JSON integer (not a float) within the signed 64-bit range.
std::optional<std::int64_t> json_integer(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace

void set_tool_directory(const std::filesystem::path& dir) {
  std::lock_guard lock(tool_directory_mutex);
  if (!tool_directory_value) tool_directory_value = dir;
}

std::optional<std::filesystem::path> tool_directory() {
  std::lock_guard lock(tool_directory_mutex);
  return tool_directory_value;
}

std::filesystem::path resolve_tool_path(const std::string& tool) {
  std::vector<std::filesystem::path> candidates;
  if (auto dir = tool_directory()) {
    candidates.push_back(*dir / "bin" / tool);
    candidates.push_back(*dir / tool);
  }
  if (auto dir = executable_dir()) candidates.push_back(*dir / tool);
  for (const auto& candidate : candidates)
    if (regular_file_at(candidate)) return candidate;
  return tool;
}

bool ffmpeg_available() {
  static const bool available = tool_runs("ffmpeg");
  return available;
}

bool ffprobe_available() {
  static const bool available = tool_runs("ffprobe");
  return available;
}

std::vector<std::string> low_priority_prefix() {
  if (!runs_successfully({"ionice", "--version"})) return {};
  return {"ionice", "-c", "3", "nice", "-n", "19"};
}

std::optional<VideoProbeInfo> parse_probe_output(const std::string& output) {
  auto document = nlohmann::json::parse(util::utf8_lossy(output), nullptr, false, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto streams = document.find("streams");
  if (streams == document.end() || !streams->is_array() || streams->empty() || !(*streams)[0].is_object())
    return std::nullopt;
  const auto& stream = (*streams)[0];
  auto width = stream.contains("width") ? json_integer(stream["width"]) : std::nullopt;
  auto height = stream.contains("height") ? json_integer(stream["height"]) : std::nullopt;
  if (!width || !height) return std::nullopt;
  auto format = document.find("format");
  if (format == document.end() || !format->is_object()) return std::nullopt;
  auto duration_text = format->find("duration");
  if (duration_text == format->end() || !duration_text->is_string()) return std::nullopt;
  std::string_view text = duration_text->get_ref<const std::string&>();
  // from_chars takes no leading plus sign, which a decimal number may carry.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double duration = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), duration);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return VideoProbeInfo{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), duration};
}

std::optional<VideoProbeInfo> probe_video(const std::filesystem::path& path) {
  if (!ffprobe_available()) return std::nullopt;
  util::process::Options options{.argv = {resolve_tool_path("ffprobe").string(), "-v", "error", "-select_streams",
                                          "v:0", "-show_entries", "format=duration:stream=width,height", "-of", "json",
                                          path.string()}};
  options.timeout = PROBE_TIME_LIMIT;
  auto result = util::process::run(options);
  if (!result.success()) return std::nullopt;
  return parse_probe_output(result.out);
}

}  // namespace quillmarsh::services::video_preview
