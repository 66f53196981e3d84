// The media decisions of the HLS transcoder: what a quality preset means,
// what the source holds (one ffprobe run, read as JSON), the ffmpeg words of
// one attempt (stream copy into fMP4 segments, or an encode into MPEG-TS
// segments with NVENC or libx264), how far loud sound is turned down, and
// whether this machine's NVENC really encodes.
//
// The tool conventions of services/video_preview.h hold here: the source is
// always the canonical path the watched-path check returned.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::transcode {

// How long one ffprobe run or the loudness measurement of a start may take.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{30000};

struct TranscodeQuality {
  std::optional<std::string> resolution;  // "4k", "1440p", "1080p", "720p", "480p"
  std::optional<std::string> bitrate;     // the -b:v word, "8M"
  bool remux = false;                     // copy the streams into fMP4 segments
};

// The preset table, compared exactly ("720P" and "best" are no preset).
TranscodeQuality quality_for_preset(const std::optional<std::string>& preset);

// The target width of a resolution label ("4k" and "2160p" 3840 ... "480p"
// 854); nothing for any other label or none.
std::optional<std::uint32_t> target_dimensions(const std::optional<std::string>& resolution);

// What the start knows of its source. The defaults stand for whatever the
// probe could not read.
struct TranscodeProbe {
  double duration = 0.0;  // seconds: the video stream's, else the container's
  double fps = 30.0;      // the average frame rate
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool has_audio = true;
  std::string video_codec;  // ffprobe's codec_name of the video stream ("h264", "hevc"), empty when unknown
  // The allowed container the probe agreed on, named to ffmpeg with -f;
  // empty when the probe failed.
  std::string demuxer;
  bool not_a_video = false;  // ffprobe ran and opened no allowed container
};

// Reads ffprobe's JSON answer ("-show_entries stream=codec_type,codec_name,
// width,height,avg_frame_rate,duration:format=duration,format_name -of
// json") by key.
TranscodeProbe read_transcode_probe(const nlohmann::json& document);

// Probes `source` with one ffprobe run (the allowed containers only); the
// defaults and no demuxer when the run fails, times out or prints nothing
// usable, with `not_a_video` when ffprobe ran and opened no allowed
// container.
// Blocking.
TranscodeProbe probe_transcode_source(const std::filesystem::path& source,
                                      std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

struct HardwareCaps {
  bool nvenc = false;
  bool cuda_hwaccel = false;
  bool scale_cuda = false;
};

// The words of one ffmpeg attempt, the program path first, the source
// opened with the probe's demuxer (media_formats::input_words): the remux list
// when `quality.remux` and the probed codec can be copied (can_remux_codec),
// else the encode list (a remux of any other codec, or of an unknown one,
// encodes at source size). Logs the attenuation line when it adds the gain
// filter.
std::vector<std::string> build_hls_ffmpeg_args(const std::filesystem::path& source,
                                               const std::filesystem::path& hls_dir,
                                               const TranscodeQuality& quality, double start_position,
                                               std::optional<double> gain_db, bool force_cfr,
                                               const TranscodeProbe& probe, const HardwareCaps& caps);

// Whether a stream of this codec ("h264", "hevc") can be copied into the
// remux output. With `quality.remux` set, it decides between the remux list
// (segment_0.m4s, no loudness measurement) and the encode list.
bool can_remux_codec(std::string_view video_codec);

// The attenuation read from ffmpeg's volumedetect report: min(-2 - peak, 0),
// at least -12; nothing when the report holds no peak that reads as a number.
std::optional<double> audio_gain_from_report(std::string_view volumedetect_stderr);

// Measures the peak of the first 15 s of sound of `source` (opened with an
// allowed container only: it runs beside the probe); nothing when
// ffmpeg fails, runs past `time_limit` (its group killed) or reports no peak.
// Blocking.
std::optional<double> detect_audio_gain(const std::filesystem::path& source,
                                        std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

// Runs the two test encodes with `ffmpeg` (each killed after `test_limit`)
// and logs the caps line. Blocking.
HardwareCaps probe_nvenc(const std::filesystem::path& ffmpeg,
                         std::chrono::milliseconds test_limit = std::chrono::seconds(5));

// The process's capabilities, probed once. start_hardware_caps_probe() begins
// the probe in the background (start-up calls it); hardware_caps() waits for
// that run, or runs it itself when nobody started it.
void start_hardware_caps_probe();
HardwareCaps hardware_caps();

}  // namespace quillmarsh::services::transcode
