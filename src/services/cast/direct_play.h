// Whether a Chromecast can play a file as it is: an MP4-family container,
// H.264 8-bit 4:2:0 up to level 4.1 and 1920x1080 (at most 30.5 frames a
// second above 720 lines, 60.5 at 720 and below), AAC or MP3 audio or none.
// Two ffprobe runs decide; anything they cannot say is a reason to transcode.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::cast {

struct DirectPlayVerdict {
  bool compatible = false;
  std::string reason;  // why not, when not compatible
};

inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT = std::chrono::seconds(30);

// The log target of every "[Cast]" line.
inline constexpr const char* CAST_LOG_TARGET = "quillmarsh_lib::routes::cast";

// Runs the checks in their order and stops at the first reason, which it
// logs ("[Cast] Transcoding for Chromecast direct-play compatibility: <path>
// (<reason>)") before returning it. Each ffprobe run is stopped after
// `limit`, its process group killed. Blocking; never throws.
DirectPlayVerdict probe_direct_play(const std::filesystem::path& file,
                                    std::chrono::milliseconds limit = PROBE_TIME_LIMIT);

// The verdict for the video probe's JSON answer alone (container, first
// video stream): nothing when it passes, else the reason. Exposed for tests.
std::optional<std::string> video_probe_reason(std::string_view ffprobe_json);

// The verdict for the audio probe's output (the first audio stream's codec
// name, or nothing): nothing when it passes, else the reason.
std::optional<std::string> audio_probe_reason(std::string_view ffprobe_output);

// Writes the info line above for `file` and `reason`.
void log_transcode_reason(const std::filesystem::path& file, std::string_view reason);

// "30000/1001" -> 29.97, "25" -> 25; nothing for a text that does not parse
// or a zero or negative denominator.
std::optional<double> parse_frame_rate(std::string_view text);

}  // namespace quillmarsh::services::cast
