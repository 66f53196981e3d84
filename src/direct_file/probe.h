// The video stream probe: size and frame rate of a file's first video stream,
// read from ffprobe's JSON answer. Blocking (it waits for ffprobe, without a
// time limit unless the caller gives one); keeps no state, so any number of
// threads may probe at once.
#pragma once

#include "services/video_preview.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::direct_file {

struct VideoProbe {
  std::optional<double> fps;  // absent when no frame-rate text parses
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// A probe that failed; what() is the text callers show. The media tools'
// own error, so a failed run reads the same wherever it was asked for.
using ProbeError = services::video_preview::ProbeError;

// Runs ffprobe (services::video_preview::resolve_tool_path) on `path`,
// passed as the last argument unchanged; with a `time_limit`, an ffprobe
// still running then is killed. Throws ProbeError: "Failed to run ffprobe:
// <system text>", "ffprobe error: <trimmed stderr>", "ffprobe took longer
// than <n> ms", or the errors of parse_probe_output.
VideoProbe probe_video_info(const std::filesystem::path& path,
                            std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// One ffprobe run over the first video stream of `path`, asking the stream
// keys `stream_entries` ("width,height,r_frame_rate"), answered as JSON:
// "-v error -select_streams v:0 -show_entries stream=<entries> -of json
// <path>" (services::video_preview::run_ffprobe_json). The parsed answer;
// throws ProbeError: "Failed to run ffprobe: <system text>", "ffprobe error:
// <trimmed stderr>", "ffprobe took longer than <n> ms", "Failed to parse
// ffprobe output: <reason>".
nlohmann::json run_stream_probe(const std::filesystem::path& path, std::string_view stream_entries,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The probe's result, or nothing when it failed (the reason is dropped).
std::optional<VideoProbe> probe_video_info_opt(const std::filesystem::path& path,
                                               std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// ffprobe's JSON answer read as a VideoProbe. Throws ProbeError: "Failed to
// parse ffprobe output: <reason>", "No video stream found", "Missing width in
// ffprobe output", "Missing height in ffprobe output". The frame rate comes
// from r_frame_rate when that is a string, else from avg_frame_rate.
VideoProbe parse_probe_output(std::string_view output);
VideoProbe read_probe_document(const nlohmann::json& document);

// "num/den" (den above 0) or one number; nothing for anything else. Numbers
// take an optional sign, digits with an optional fraction and exponent, or
// inf, infinity and nan in any case; no blanks anywhere.
std::optional<double> parse_frame_rate(std::string_view text);

// One number in that form (the whole text), or nothing.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quillmarsh::direct_file
