// Media tools: where ffmpeg and ffprobe are, whether they run, the
// low-priority command prefix for heavy ffmpeg runs, and the video probe.
// Nothing here reports errors: callers see "unavailable" or "no result" and
// decide what to say.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::video_preview {

// The application's resource directory, where bundled tools may live. Set
// once during start-up (the first value wins); unset otherwise.
void set_tool_directory(const std::filesystem::path& dir);
std::optional<std::filesystem::path> tool_directory();

// The program to run for "ffmpeg" or "ffprobe": the tool in the resource
// directory's `bin`, then in the resource directory, then beside the running
// executable (regular files only), else the bare name for a PATH lookup.
std::filesystem::path resolve_tool_path(const std::string& tool);

// Whether the tool runs "-version" successfully; decided at first use and
// kept for the life of the process.
bool ffmpeg_available();
bool ffprobe_available();

// "ionice -c 3 nice -n 19" as six words when ionice runs, else empty.
// Checked at every call.
std::vector<std::string> low_priority_prefix();

struct VideoProbeInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration = 0;  // seconds
};

// Width and height of the first video stream and the container's duration;
// nothing when ffprobe is unavailable or any of the three is missing.
std::optional<VideoProbeInfo> probe_video(const std::filesystem::path& path);

// Parses ffprobe's JSON answer to the probe above (exposed for tests).
std::optional<VideoProbeInfo> parse_probe_output(const std::string& output);

}  // namespace quillmarsh::services::video_preview
