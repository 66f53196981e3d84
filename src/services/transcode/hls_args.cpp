/*
 * Builds the ffmpeg command that turns a video into an HLS playlist with segments, and gathers the
 * facts the command depends on. An ffprobe document becomes a TranscodeProbe, a preset name a
 * TranscodeQuality, a volumedetect report a gain, and short test encodes the HardwareCaps.
 * build_hls_ffmpeg_args takes these and either copies the streams or encodes them. The hardware
 * answer sits in one process-wide cell, filled by the background probe or by the first caller that
 * finds it unclaimed, while other callers wait for it.
 */
#include "services/transcode/hls_args.h"

#include "services/media_formats.h"
#include "services/video_preview.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

namespace quillmarsh::services::transcode {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::transcode"); }

// A number as ffprobe and ffmpeg print them: an optional sign, digits with
// an optional fraction and exponent (or inf/nan); nothing for anything else.
std::optional<double> read_number(std::string_view text) {
  // from_chars takes no leading plus, so it is dropped here. With a second sign behind it the plus
  // stays, which makes "+-3" fail as a whole.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  // from_chars would accept the "nan(...)" spelling; the parenthesis test keeps it out.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "30fps" is no number rather than 30.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The shortest text that reads back as `value`, never in exponent form
// ("29.97002997002997", "30", "-3.5"), as ffmpeg's option parser takes it.
std::string plain_number(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of("eE") == std::string::npos) return text;
  // Reached for very small or very large values: 1e-05 is printed with 17 decimals and then loses
  // its trailing zeros, giving "0.00001".
  text = fmt::format("{:.17f}", value);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string seek_word(double seconds) { return fmt::format("{:.3f}", seconds); }

std::string text_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A negative, fractional or larger than 32-bit value gives nothing, so the caller keeps the
// probe's default instead of a wrapped number.
std::optional<std::uint32_t> dimension(const nlohmann::json& stream, const char* key) {
  auto found = stream.find(key);
  if (found == stream.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  } else if (found->is_number_integer()) {
    auto value = found->get<std::int64_t>();
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// ffprobe prints durations as texts ("4.000000"); unreadable ones are 0.
double duration_member(const nlohmann::json& object) {
  auto found = object.find("duration");
  if (found == object.end()) return 0.0;
  if (found->is_number()) return found->get<double>();
  if (found->is_string()) return read_number(found->get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

// The keyframe interval: two seconds of frames.
std::string keyframe_interval(double fps) {
  // Written as a negation so that NaN also takes the fallback. Otherwise 29.97 fps gives 59.94,
  // cut to "59"; the limit below keeps an infinite rate from reaching the integer conversion.
  if (!(fps > 0)) return "60";
  const double frames = std::trunc(fps * 2);
  const double limit = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  return std::to_string(static_cast<std::uint64_t>(std::min(frames, limit)));
}

void append(std::vector<std::string>& words, std::initializer_list<std::string> more) {
  words.insert(words.end(), more.begin(), more.end());
}

// Called only for codecs that can_remux_codec accepts, so whatever is not "hevc" in here is H.264.
std::vector<std::string> remux_args(const fs::path& source, const fs::path& hls_dir, double start_position,
                                    const TranscodeProbe& probe) {
  const double start = std::fmax(start_position, 0.0);
  // A start past the end moves to one second before it: with a duration of 10, a start of 15 seeks
  // to 9. An unknown duration leaves the start as asked.
  const double seek = probe.duration > 0 ? std::fmin(std::fmax(probe.duration - 1, 0.0), start) : start;
  std::vector<std::string> words{video_preview::resolve_tool_path("ffmpeg").string(), "-y"};
  if (seek > 0) append(words, {"-ss", seek_word(seek)});
  // ffmpeg applies options to the next file named, so the seek and these words must stay ahead of
  // "-i".
  const auto input = media_formats::input_words(probe.demuxer);
  words.insert(words.end(), input.begin(), input.end());
  // The question mark makes the audio stream optional; without it a silent video would fail the
  // run.
  append(words, {"-i", source.string(), "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
  // ffmpeg refuses the Annex B filter on H.264, and Apple players want the
  // sample entry named for what the segments carry.
  if (probe.video_codec == "hevc")
    append(words, {"-bsf:v", "hevc_mp4toannexb", "-tag:v", "hvc1"});
  else
    append(words, {"-tag:v", "avc1"});
  // A list size of 0 keeps all segments in the playlist. Fragmented MP4 segments need the init
  // file, whose bare name ffmpeg resolves beside the playlist.
  append(words, {"-avoid_negative_ts", "make_zero", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "2",
                 "-hls_list_size", "0", "-hls_flags", "append_list+independent_segments", "-hls_fmp4_init_filename",
                 "init.mp4", "-hls_segment_filename", (hls_dir / "segment_%d.m4s").string(),
                 (hls_dir / "playlist.m3u8").string()});
  return words;
}

std::vector<std::string> encode_args(const fs::path& source, const fs::path& hls_dir, const TranscodeQuality& quality,
                                     double start_position, std::optional<double> gain_db, bool force_cfr,
                                     const TranscodeProbe& probe, const HardwareCaps& caps) {
  // Past the end, start one second before it; seek fast to two seconds
  // before the point and exactly over the rest.
  const double point =
      probe.duration > 0 && start_position >= probe.duration ? std::fmax(probe.duration - 1, 0.0) : start_position;
  // The first seek jumps in the input, the second decodes and drops the rest. A point of 10 gives
  // 8 and 2, a point of 1.5 gives 0 and 1.5, and a start of 120 in a 60 second video becomes 59,
  // split into 57 and 2.
  const double input_seek = point > 2 ? point - 2 : 0.0;
  const double output_seek = std::fmin(point, 2.0);
  const bool full_gpu = caps.nvenc && caps.cuda_hwaccel && caps.scale_cuda;
  const auto width = target_dimensions(quality.resolution);

  std::vector<std::string> words{video_preview::resolve_tool_path("ffmpeg").string(), "-y"};
  if (input_seek > 0) append(words, {"-ss", seek_word(input_seek)});
  // This keeps decoded frames in GPU memory, where software filters cannot read them, so the
  // filter chosen below must depend on the same flag.
  if (full_gpu) append(words, {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
  const auto input = media_formats::input_words(probe.demuxer);
  words.insert(words.end(), input.begin(), input.end());
  append(words, {"-i", source.string()});
  if (output_seek > 0) append(words, {"-ss", seek_word(output_seek)});

  std::string filters;
  if (full_gpu) {
    // A height of -2 keeps the aspect ratio and stays even, as 4:2:0 video needs. Without a target
    // width an odd 853x481 is cut to 852x480 here, while the software branch pads it to 854x482.
    filters = width ? fmt::format("scale_cuda={}:-2", *width) : "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2";
  } else {
    if (width) filters = fmt::format("scale={}:-2:flags=lanczos,", *width);
    filters += "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
  }
  append(words, {"-vf", filters});
  if (force_cfr && probe.fps > 0 && std::isfinite(probe.fps))
    append(words, {"-r", plain_number(probe.fps), "-fps_mode", "cfr"});
  // Segments can only be cut at keyframes, so one is forced every two seconds to match the
  // "-hls_time" of 2.
  append(words, {"-force_key_frames", "expr:gte(t,n_forced*2)"});
  const std::string interval = keyframe_interval(probe.fps);
  if (caps.nvenc)
    append(words, {"-c:v", "h264_nvenc", "-preset", "p1", "-g", interval, "-keyint_min", interval});
  else
    append(words, {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", interval, "-keyint_min",
                   interval});
  if (quality.bitrate)
    append(words, {"-b:v", *quality.bitrate});
  else
    append(words, {"-crf", "23"});
  if (probe.has_audio) {
    append(words, {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-b:a", "192k"});
    // Cuts of half a decibel or less are not applied: a peak of -1.7 dB gives a gain of -0.3,
    // which is ignored, while a peak of -1 gives "volume=-1dB".
    if (gain_db && *gain_db < -0.5) {
      append(words, {"-af", "volume=" + plain_number(*gain_db) + "dB"});
      logger()->info("[Transcode] Audio peak attenuation: {:+.1f} dB", *gain_db);
    }
  } else {
    words.emplace_back("-an");
  }
  append(words, {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_flags", "append_list",
                 "-hls_segment_filename", (hls_dir / "segment_%d.ts").string(), (hls_dir / "playlist.m3u8").string()});
  return words;
}

}  // namespace

// An unknown name gives the same default quality as no preset. "1080p_enhanced" differs from
// "1080p" only in its bitrate.
TranscodeQuality quality_for_preset(const std::optional<std::string>& preset) {
  if (!preset) return {};
  const std::string& name = *preset;
  if (name == "2160p" || name == "4k") return {"4k", "25M", false};
  if (name == "1440p") return {"1440p", "14M", false};
  if (name == "1080p") return {"1080p", "8M", false};
  if (name == "1080p_enhanced") return {"1080p", "20M", false};
  if (name == "720p") return {"720p", "4M", false};
  if (name == "480p") return {"480p", "1536K", false};
  if (name == "apple_remux") return {std::nullopt, std::nullopt, true};
  return {};
}

// Gives a width only; the scale filters derive the height from the source's aspect ratio.
std::optional<std::uint32_t> target_dimensions(const std::optional<std::string>& resolution) {
  if (!resolution) return std::nullopt;
  const std::string& label = *resolution;
  if (label == "4k" || label == "2160p") return 3840;
  if (label == "1440p") return 2560;
  if (label == "1080p") return 1920;
  if (label == "720p") return 1280;
  if (label == "480p") return 854;
  return std::nullopt;
}

TranscodeProbe read_transcode_probe(const nlohmann::json& document) {
  TranscodeProbe probe;
  if (!document.is_object()) return probe;
  auto streams = document.find("streams");
  if (streams != document.end() && streams->is_array()) {
    bool seen_video = false;
    bool seen_audio = false;
    for (const auto& stream : *streams) {
      if (!stream.is_object()) continue;
      const std::string type = text_member(stream, "codec_type");
      if (type == "audio") seen_audio = true;
      // Only the first video stream counts, the one the remux maps as "0:v:0". The loop goes on
      // after it because an audio stream may follow.
      if (type != "video" || seen_video) continue;
      seen_video = true;
      probe.video_codec = text_member(stream, "codec_name");
      if (auto width = dimension(stream, "width")) probe.width = *width;
      if (auto height = dimension(stream, "height")) probe.height = *height;
      probe.duration = duration_member(stream);
      // "num/den"; a rate without a denominator above 0 ("0/0") says nothing.
      const std::string rate = text_member(stream, "avg_frame_rate");
      if (const auto slash = rate.find('/'); slash != std::string::npos) {
        // An unreadable denominator counts as 1, so "25/" gives 25; "30000/1001" gives about
        // 29.97.
        const double denominator = read_number(std::string_view(rate).substr(slash + 1)).value_or(1.0);
        if (denominator > 0) probe.fps = read_number(std::string_view(rate).substr(0, slash)).value_or(0.0) / denominator;
      }
    }
    probe.has_audio = seen_audio;
  }
  auto format = document.find("format");
  if (format != document.end() && format->is_object()) {
    // Some containers carry a duration only at the format level, so it fills in when the stream's
    // is missing, zero or unreadable.
    if (!(probe.duration > 0)) probe.duration = duration_member(*format);
    if (auto demuxer = media_formats::demuxer_for(text_member(*format, "format_name"))) probe.demuxer = *demuxer;
  }
  return probe;
}

TranscodeProbe probe_transcode_source(const fs::path& source, std::chrono::milliseconds time_limit) {
  try {
    return read_transcode_probe(video_preview::run_ffprobe_json(
        source,
        {"-show_entries", "stream=codec_type,codec_name,width,height,avg_frame_rate,duration:format=duration"},
        time_limit));
  } catch (const video_preview::ProbeError& error) {
    // ffprobe ran and found no allowed container it could open: there is
    // nothing ffmpeg may read either.
    TranscodeProbe failed;
    // This depends on the wording of the error: changing that prefix where it is raised would make
    // such sources count as videos here.
    failed.not_a_video = dynamic_cast<const video_preview::NotAVideo*>(&error) != nullptr ||
                         std::string_view(error.what()).starts_with("ffprobe error: ");
    return failed;
  }
}

bool can_remux_codec(std::string_view video_codec) { return video_codec == "h264" || video_codec == "hevc"; }

std::vector<std::string> build_hls_ffmpeg_args(const fs::path& source, const fs::path& hls_dir,
                                               const TranscodeQuality& quality, double start_position,
                                               std::optional<double> gain_db, bool force_cfr,
                                               const TranscodeProbe& probe, const HardwareCaps& caps) {
  // Copied streams pass no filter or encoder, so gain, frame rate and hardware have no part in a
  // remux. A remux request for another codec, such as vp9, is encoded instead; "apple_remux" names
  // no resolution or bitrate, so the picture is not scaled to a preset width.
  if (quality.remux && can_remux_codec(probe.video_codec)) return remux_args(source, hls_dir, start_position, probe);
  return encode_args(source, hls_dir, quality, start_position, gain_db, force_cfr, probe, caps);
}

std::optional<double> audio_gain_from_report(std::string_view volumedetect_stderr) {
  static const std::regex pattern(R"(max_volume:\s*([-\d.]+)\s*dB)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(volumedetect_stderr.begin(), volumedetect_stderr.end(), match, pattern)) return std::nullopt;
  // The pattern also lets through texts such as "1.2.3", which read_number refuses. A peak of 0
  // gives a gain of -2, a peak of -20 gives 0, and a peak of 11 gives -13, held at -12.
  const auto peak = read_number(std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length())));
  if (!peak || std::isnan(*peak)) return std::nullopt;
  // Aim for a peak of -2 dB; never amplify, never cut by more than 12 dB.
  return std::fmax(std::fmin(-2.0 - *peak, 0.0), -12.0);
}

// The gain rests on 15 seconds of audio from the start, so a louder passage later on does not
// count. A failed run gives no gain, and the encode then adds no volume filter.
std::optional<double> detect_audio_gain(const fs::path& source, std::chrono::milliseconds time_limit) {
  util::process::Options options;
  options.argv = {video_preview::resolve_tool_path("ffmpeg").string()};
  const auto input = media_formats::probe_input_words();
  options.argv.insert(options.argv.end(), input.begin(), input.end());
  options.argv.insert(options.argv.end(), {"-i",
                  source.string(),
                  "-vn",
                  "-af",
                  "volumedetect",
                  "-t",
                  "15",
                  "-f",
                  "null",
                  "-"});
  // volumedetect reports on stderr, so only stdout can be discarded.
  options.stdout_mode = util::process::Output::Discard;
  options.timeout = time_limit;
  const auto result = util::process::run(options);
  if (!result.success()) return std::nullopt;
  return audio_gain_from_report(util::utf8_lossy(result.err));
}

namespace {

// One test encode: passed when ffmpeg exits with status 0 before the limit.
bool test_encode_passes(const fs::path& ffmpeg, const std::vector<std::string>& words,
                        std::chrono::milliseconds limit) {
  util::process::Options options;
  options.argv.push_back(ffmpeg.string());
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  util::process::Child child;
  try {
    child = util::process::Child::spawn(options);
  } catch (const std::exception&) {
    return false;
  }
  constexpr std::chrono::milliseconds POLL{100};
  // Rounded up, at least one: 250 ms gives 3 polls. The loop looks at the child once more after
  // the last sleep before giving up.
  const auto polls = std::max<std::int64_t>(1, (limit.count() + POLL.count() - 1) / POLL.count());
  for (std::int64_t taken = 0;;) {
    if (!child.running()) return child.exit_code() == 0;
    if (taken == polls) break;
    std::this_thread::sleep_for(POLL);
    ++taken;
  }
  child.kill_group();
  // Reaps the killed child, which would otherwise stay behind as a zombie.
  child.wait();
  return false;
}

}  // namespace

HardwareCaps probe_nvenc(const fs::path& ffmpeg, std::chrono::milliseconds test_limit) {
  HardwareCaps caps;
  // The frame is generated by lavfi and the output thrown away, so the test needs no file and the
  // exit status is its whole result.
  caps.nvenc = test_encode_passes(ffmpeg,
                                  {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=size=256x144:rate=1",
                                   "-frames:v", "1", "-an", "-c:v", "h264_nvenc", "-preset", "p1", "-f", "null", "-"},
                                  test_limit);
  // The second test also encodes with h264_nvenc, so it could not pass where the first one failed.
  if (caps.nvenc) {
    caps.cuda_hwaccel = test_encode_passes(
        ffmpeg,
        {"-hide_banner", "-loglevel", "error", "-init_hw_device", "cuda=gpu:0", "-filter_hw_device", "gpu", "-f",
         "lavfi", "-i", "color=size=256x144:rate=1", "-frames:v", "1", "-vf", "format=nv12,hwupload,scale_cuda=256:144",
         "-an", "-c:v", "h264_nvenc", "-preset", "p1", "-f", "null", "-"},
        test_limit);
    // One command uploads the frame and scales it on the GPU, so both flags share its result.
    caps.scale_cuda = caps.cuda_hwaccel;
  }
  logger()->info("[Transcode] Hardware caps: NVENC={}, CUDA hwaccel={}, scale_cuda={}, full_gpu={}", caps.nvenc,
                 caps.cuda_hwaccel, caps.scale_cuda, caps.nvenc && caps.cuda_hwaccel);
  return caps;
}

namespace {

// The process's one probe. Never destroyed: the background run may still
// be going when the program exits.
struct CapsCell {
  std::mutex mutex;
  std::condition_variable ready;
  // Claimed with empty caps means a probe is under way; the mutex guards both fields.
  bool claimed = false;
  std::optional<HardwareCaps> caps;
};

CapsCell& caps_cell() {
  static auto* cell = new CapsCell;
  return *cell;
}

void fill_caps(CapsCell& cell) {
  HardwareCaps caps;
  // Every failure must still reach the assignment below: an exception leaving the detached thread
  // would end the program, and callers waiting on empty caps would never wake.
  try {
    caps = probe_nvenc(video_preview::resolve_tool_path("ffmpeg"));
  } catch (const std::exception&) {
    // Whatever went wrong, the answer is software encoding.
  }
  // Locked only after the probe has finished, so the mutex is not held while the test encodes run.
  std::lock_guard lock(cell.mutex);
  cell.caps = caps;
  cell.ready.notify_all();
}

}  // namespace

void start_hardware_caps_probe() {
  auto& cell = caps_cell();
  {
    std::lock_guard lock(cell.mutex);
    if (cell.claimed) return;
    cell.claimed = true;
  }
  // The test encodes end (and are reaped) inside the thread, so its end
  // cannot take a running child with it through the parent-death signal.
  try {
    // The captured reference outlives the detached thread because the cell is never freed.
    std::thread([&cell] { fill_caps(cell); }).detach();
  } catch (const std::exception&) {
    std::lock_guard lock(cell.mutex);
    cell.claimed = false;  // the first hardware_caps() call runs it instead
  }
}

HardwareCaps hardware_caps() {
  auto& cell = caps_cell();
  std::unique_lock lock(cell.mutex);
  if (!cell.claimed) {
    cell.claimed = true;
    // fill_caps locks the same mutex, so holding it across the call would deadlock. Claiming first
    // makes later callers wait instead of starting a second probe.
    lock.unlock();
    fill_caps(cell);
    lock.lock();
  }
  cell.ready.wait(lock, [&cell] { return cell.caps.has_value(); });
  return *cell.caps;
}

}  // namespace quillmarsh::services::transcode
