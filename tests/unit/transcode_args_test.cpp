// The transcoder's media decisions: presets, the ffmpeg words of an attempt,
// the loudness report, the source probe and the hardware test encodes, with
// the real ffmpeg and ffprobe wherever the words must actually work.
#include "services/transcode/hls_args.h"
#include "services/media_formats.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::transcode;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

const fs::path SOURCE = "/media/film.mkv";
const fs::path HLS = "/data/cache/transcode/transcode_0123abcd/hls";

// The defaults describe a source that can be copied: h264 with sound at 30 frames per second.
// Tests that need the encode path change the codec or the quality. The demuxer name reappears in
// the arguments as "-f matroska" before the input.
TranscodeProbe probe_of(double duration, double fps = 30.0, bool has_audio = true, std::string codec = "h264") {
  TranscodeProbe probe;
  probe.duration = duration;
  probe.fps = fps;
  probe.width = 320;
  probe.height = 240;
  probe.has_audio = has_audio;
  probe.video_codec = std::move(codec);
  probe.demuxer = "matroska";
  return probe;
}

// The fields are resolution, bitrate and remux, so this asks for a copy without size or rate.
// NO_PRESET leaves them unset and means an encode at source size.
const TranscodeQuality REMUX{std::nullopt, std::nullopt, true};
const TranscodeQuality NO_PRESET{};

// Builds the argument list for the fixed source and output directory. The default caps have no
// hardware support, so a test gets the software encoder unless it passes others.
std::vector<std::string> args(const TranscodeQuality& quality, double start, const TranscodeProbe& probe,
                              std::optional<double> gain = std::nullopt, bool force_cfr = false,
                              HardwareCaps caps = {}) {
  auto words = build_hls_ffmpeg_args(SOURCE, HLS, quality, start, gain, force_cfr, probe, caps);
  EXPECT_FALSE(words.empty());
  return {words.begin() + 1, words.end()};  // the program path depends on the machine
}

// The value after the first `option`, or nothing.
std::optional<std::string> after(const std::vector<std::string>& words, const std::string& option) {
  // Finds the first match alone. An option that occurs on both sides of the input, such as "-ss"
  // or "-f", therefore gives the input's value when there is one; seeks() tells the two "-ss"
  // words apart.
  auto found = std::find(words.begin(), words.end(), option);
  if (found == words.end() || found + 1 == words.end()) return std::nullopt;
  return *(found + 1);
}

// Compares whole words, so an option does not match as part of a longer one.
bool has(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The "-ss" values before and after "-i", each "" when absent.
std::pair<std::string, std::string> seeks(const std::vector<std::string>& words) {
  std::pair<std::string, std::string> found;
  bool past_input = false;
  // The bound leaves room for the value after the option. Position relative to "-i" decides the
  // meaning: before it ffmpeg seeks in the input, after it ffmpeg decodes and discards up to the
  // time.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-i") past_input = true;
    if (words[i] == "-ss") (past_input ? found.second : found.first) = words[i + 1];
  }
  return found;
}

}  // namespace

TEST(TranscodePresets, MapToQualities) {
  // "2160p" and "4k" lead to the same quality. Matching is by exact case, so "720P" is as unknown
  // as "best", and both behave like an absent preset: no scaling, no bitrate, no copy.
  const struct {
    std::optional<std::string> preset;
    std::optional<std::string> resolution;
    std::optional<std::string> bitrate;
    bool remux;
    std::optional<std::uint32_t> width;
  } cases[] = {
      {"2160p", "4k", "25M", false, 3840},
      {"4k", "4k", "25M", false, 3840},
      {"1440p", "1440p", "14M", false, 2560},
      {"1080p", "1080p", "8M", false, 1920},
      {"1080p_enhanced", "1080p", "20M", false, 1920},
      {"720p", "720p", "4M", false, 1280},
      {"480p", "480p", "1536K", false, 854},
      {"apple_remux", std::nullopt, std::nullopt, true, std::nullopt},
      {"720P", std::nullopt, std::nullopt, false, std::nullopt},
      {"best", std::nullopt, std::nullopt, false, std::nullopt},
      {"", std::nullopt, std::nullopt, false, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto label = c.preset.value_or("(absent)");
    const auto quality = quality_for_preset(c.preset);
    EXPECT_EQ(quality.resolution, c.resolution) << label;
    EXPECT_EQ(quality.bitrate, c.bitrate) << label;
    EXPECT_EQ(quality.remux, c.remux) << label;
    EXPECT_EQ(target_dimensions(quality.resolution), c.width) << label;
    // What the encode list makes of it: the width filter and the rate words.
    const auto words = args(quality, 0, probe_of(10, 30, true, "mpeg4"));
    const auto filters = after(words, "-vf").value_or("");
    // The -2 lets ffmpeg choose a height that keeps the aspect ratio and is even. The pad filter
    // rounds odd sizes up, for example 853 to 854, because yuv420p needs even dimensions.
    const std::string scale = c.width ? "scale=" + std::to_string(*c.width) + ":-2:flags=lanczos," : "";
    EXPECT_EQ(filters, scale + "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p") << label;
    EXPECT_EQ(after(words, "-b:v"), c.bitrate) << label;
    // Bitrate and quality factor exclude each other: a preset with a bitrate has no "-crf", and
    // without one the factor is 23.
    EXPECT_EQ(after(words, "-crf"), c.bitrate ? std::nullopt : std::optional<std::string>("23")) << label;
  }
  // The resolution lookup accepts "2160p" as well, although the preset of that name is stored as
  // "4k".
  EXPECT_EQ(target_dimensions("2160p"), 3840u);
  EXPECT_EQ(target_dimensions("8k"), std::nullopt);
}

TEST(TranscodeArguments, SeekWords) {
  // The start is first limited to one second before the end, if the length is known, and a result
  // at or below zero gives no seek: 250 in a 100 second file becomes 99, and 10 in half a second
  // becomes none. A copy seeks in the input alone. An encode keeps up to two seconds for the exact
  // seek after the input and jumps over the rest: 7.25 becomes 5.250 plus 2.000, 99 becomes 97.000
  // plus 2.000, and 1.5 stays behind the input entirely.
  const struct {
    bool remux;
    double duration;
    double start;
    std::string before;  // "-ss" before the input, "" when none
    std::string after;   // "-ss" after it
  } cases[] = {
      {true, 100, 0, "", ""},
      {true, 100, 12.5, "12.500", ""},
      {true, 100, 250, "99.000", ""},
      {true, 0.5, 10, "", ""},  // one second before the end is before the start
      {true, 0, 250, "250.000", ""},  // unknown length: as asked
      {true, 100, -3, "", ""},
      {false, 100, 0, "", ""},
      {false, 100, -3, "", ""},
      {false, 100, 1.5, "", "1.500"},
      {false, 100, 2, "", "2.000"},
      {false, 100, 7.25, "5.250", "2.000"},
      {false, 100, 250, "97.000", "2.000"},
      {false, 100, 100, "97.000", "2.000"},
      {false, 0, 250, "248.000", "2.000"},
      {false, 1.5, 3, "", "0.500"},
  };
  for (const auto& c : cases) {
    const auto words = args(c.remux ? REMUX : NO_PRESET, c.start, probe_of(c.duration));
    // Both positions are checked, so a seek that moved to the wrong side of "-i" fails even if the
    // sum is right.
    const auto [before, after_input] = seeks(words);
    EXPECT_EQ(before, c.before) << (c.remux ? "remux " : "encode ") << c.duration << " " << c.start;
    EXPECT_EQ(after_input, c.after) << (c.remux ? "remux " : "encode ") << c.duration << " " << c.start;
  }
}

TEST(TranscodeArguments, KeyframeIntervalAndConstantRate) {
  // The interval is two seconds of frames, cut to a whole number: 30000/1001 gives 59.94 and so
  // 59. A rate of 0 falls back to 60, and 2e12 is held at the largest 32-bit value instead of
  // wrapping. The constant rate words need both the request and a usable rate, so a rate of 0
  // drops them even when they are asked for.
  const struct {
    double fps;
    bool force_cfr;
    std::string interval;
    std::optional<std::string> rate;
  } cases[] = {
      {30, true, "60", "30"},
      {30000.0 / 1001, true, "59", "29.97002997002997"},
      {24000.0 / 1001, false, "47", std::nullopt},
      {23.976, true, "47", "23.976"},
      {60, true, "120", "60"},
      {0, true, "60", std::nullopt},  // an average rate of 0/1
      {1e12, false, "4294967295", std::nullopt},
  };
  for (const auto& c : cases) {
    // The interval and rate must not depend on the encoder. Just the encoder, its preset and the
    // zerolatency tuning differ between the two runs.
    for (const bool nvenc : {false, true}) {
      const auto words = args(NO_PRESET, 0, probe_of(10, c.fps), std::nullopt, c.force_cfr, {nvenc, false, false});
      EXPECT_EQ(after(words, "-g"), c.interval) << c.fps;
      // The minimum equals the maximum, which keeps the distance between keyframes fixed so that
      // segments can be cut at regular places.
      EXPECT_EQ(after(words, "-keyint_min"), c.interval) << c.fps;
      EXPECT_EQ(after(words, "-r"), c.rate) << c.fps;
      EXPECT_EQ(after(words, "-fps_mode"), c.rate ? std::optional<std::string>("cfr") : std::nullopt) << c.fps;
      EXPECT_EQ(after(words, "-c:v"), nvenc ? "h264_nvenc" : "libx264");
      EXPECT_EQ(after(words, "-preset"), nvenc ? "p1" : "ultrafast");
      EXPECT_EQ(has(words, "zerolatency"), !nvenc);
    }
  }
}

TEST(TranscodeArguments, GainFilter) {
  // Attenuation of half a decibel or less is ignored, with -0.5 itself on the ignored side and
  // -0.6 the first row that adds a filter. Without sound there is neither a filter nor a log line,
  // whatever the gain.
  const struct {
    std::optional<double> gain;
    bool has_audio;
    std::optional<std::string> filter;
    std::string logged;
  } cases[] = {
      {std::nullopt, true, std::nullopt, ""},
      {-0.4, true, std::nullopt, ""},
      {-0.5, true, std::nullopt, ""},
      {-0.6, true, "volume=-0.6dB", "[Transcode] Audio peak attenuation: -0.6 dB"},
      {-3.5, true, "volume=-3.5dB", "[Transcode] Audio peak attenuation: -3.5 dB"},
      {-12, true, "volume=-12dB", "[Transcode] Audio peak attenuation: -12.0 dB"},
      {-3.5, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Created for each case before the arguments are built, so the lines found below belong to
    // this case alone.
    test::LogCapture log;
    const auto words = args(NO_PRESET, 0, probe_of(10, 30, c.has_audio), c.gain);
    EXPECT_EQ(after(words, "-af"), c.filter) << c.gain.value_or(0);
    // The list either drops the sound or encodes it: "-an" and "-c:a" must not appear together.
    EXPECT_EQ(has(words, "-an"), !c.has_audio);
    EXPECT_EQ(has(words, "-c:a"), c.has_audio);
    const auto lines = log.matching("Audio peak attenuation");
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.gain.value_or(0);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The log rounds to one decimal, while the filter uses the shortest form of the number: -12
      // is logged as "-12.0 dB" but passed as "-12dB".
      EXPECT_EQ(lines[0].message, c.logged);
      EXPECT_EQ(lines[0].target, "quillmarsh_lib::services::transcode");
      EXPECT_EQ(lines[0].level, spdlog::level::info);
    }
  }
}

// Compares complete lists because ffmpeg applies options to the next file named, so order is part
// of the meaning. "-ss" and "-f" each occur once for the input and once for the output in the
// first list. With 25 frames per second the interval is 50, and keyframes are forced every two
// seconds to match the segment length.
TEST(TranscodeArguments, WholeEncodeListsInOrder) {
  const std::string playlist = (HLS / "playlist.m3u8").string();
  const std::string segments = (HLS / "segment_%d.ts").string();
  // Software, a preset, a seek, a gain and a constant rate.
  EXPECT_EQ(args(quality_for_preset("720p"), 7.25, probe_of(100, 25), -3.5, true),
            (std::vector<std::string>{"-y", "-ss", "5.250", "-protocol_whitelist", "file", "-format_whitelist",
                                      services::media_formats::allowed_demuxers(), "-f", "matroska", "-i",
                                      SOURCE.string(), "-ss", "2.000", "-vf",
                                      "scale=1280:-2:flags=lanczos,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p",
                                      "-r", "25", "-fps_mode", "cfr", "-force_key_frames", "expr:gte(t,n_forced*2)",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50",
                                      "-keyint_min", "50", "-b:v", "4M", "-c:a", "aac", "-ar", "48000", "-ac", "2",
                                      "-b:a", "192k", "-af", "volume=-3.5dB", "-f", "hls", "-hls_time", "2",
                                      "-hls_list_size", "0", "-hls_flags", "append_list", "-hls_segment_filename",
                                      segments, playlist}));
  // Everything on the GPU: decode, scale and encode.
  EXPECT_EQ(args(quality_for_preset("720p"), 0, probe_of(100, 25, false), std::nullopt, false, {true, true, true}),
            (std::vector<std::string>{"-y", "-hwaccel", "cuda", "-hwaccel_output_format", "cuda",
                                      "-protocol_whitelist", "file", "-format_whitelist",
                                      services::media_formats::allowed_demuxers(), "-f", "matroska", "-i",
                                      SOURCE.string(), "-vf", "scale_cuda=1280:-2", "-force_key_frames",
                                      "expr:gte(t,n_forced*2)", "-c:v", "h264_nvenc", "-preset", "p1", "-g", "50",
                                      "-keyint_min", "50", "-b:v", "4M", "-an", "-f", "hls", "-hls_time", "2",
                                      "-hls_list_size", "0", "-hls_flags", "append_list", "-hls_segment_filename",
                                      segments, playlist}));
}

TEST(TranscodeArguments, HardwareFilters) {
  // Decoding on the GPU needs both cuda_hwaccel and scale_cuda: with the first alone the frames
  // stay in system memory and pass through the software filters, though NVENC still encodes them.
  // Without a preset the GPU filter rounds odd sizes down, 853 to 852, where the software pad
  // rounds up to 854.
  const struct {
    HardwareCaps caps;
    std::optional<std::string> preset;
    bool hwaccel;
    std::string filters;
    std::string encoder;
  } cases[] = {
      {{true, true, true}, "720p", true, "scale_cuda=1280:-2", "h264_nvenc"},
      {{true, true, true}, std::nullopt, true, "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2", "h264_nvenc"},
      {{true, false, false}, "720p", false,
       "scale=1280:-2:flags=lanczos,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "h264_nvenc"},
      {{true, true, false}, "480p", false,
       "scale=854:-2:flags=lanczos,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "h264_nvenc"},
      {{false, false, false}, std::nullopt, false, "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p", "libx264"},
  };
  for (const auto& c : cases) {
    const auto words = args(quality_for_preset(c.preset), 0, probe_of(10), std::nullopt, false, c.caps);
    EXPECT_EQ(has(words, "-hwaccel"), c.hwaccel) << c.filters;
    // Checks the value as well as the presence of the option, so another acceleration method would
    // fail.
    EXPECT_EQ(after(words, "-hwaccel"), c.hwaccel ? std::optional<std::string>("cuda") : std::nullopt);
    EXPECT_EQ(after(words, "-vf"), c.filters);
    EXPECT_EQ(after(words, "-c:v"), c.encoder);
  }
}

TEST(TranscodeArguments, RemuxListPerCodec) {
  const std::string playlist = (HLS / "playlist.m3u8").string();
  // The output part shared by both codecs. A copy is written as fragmented MP4, with the header in
  // init.mp4 and the media in .m4s files, while an encode writes .ts segments.
  const std::vector<std::string> tail = {"-avoid_negative_ts", "make_zero", "-f", "hls", "-hls_segment_type", "fmp4",
                                         "-hls_time", "2", "-hls_list_size", "0", "-hls_flags",
                                         "append_list+independent_segments", "-hls_fmp4_init_filename", "init.mp4",
                                         "-hls_segment_filename", (HLS / "segment_%d.m4s").string(), playlist};
  // Takes the head by value, so the lists passed in stay unchanged and can be used again in the
  // next round.
  const auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The question mark in "0:a:0?" makes the sound optional; without it ffmpeg would fail on a
  // source that has no audio stream.
  const std::vector<std::string> input = {"-y",
                                         "-protocol_whitelist",
                                         "file",
                                         "-format_whitelist",
                                         services::media_formats::allowed_demuxers(),
                                         "-f",
                                         "matroska",
                                         "-i",
                                         SOURCE.string(),
                                         "-map",
                                         "0:v:0",
                                         "-map",
                                         "0:a:0?",
                                         "-c",
                                         "copy"};
  auto h264 = input;
  h264.insert(h264.end(), {"-tag:v", "avc1"});
  auto hevc = input;
  // HEVC gets the hvc1 tag, which Apple players expect, plus a bitstream filter that H.264 does
  // not need here.
  hevc.insert(hevc.end(), {"-bsf:v", "hevc_mp4toannexb", "-tag:v", "hvc1"});

  // Gain, caps, a constant rate and a preset's words play no part in a copy.
  for (const auto& caps : {HardwareCaps{}, HardwareCaps{true, true, true}}) {
    // Passes a gain, a constant rate and hardware caps that would each change an encode. The list
    // must be the same for both sets of caps.
    EXPECT_EQ(args(REMUX, 0, probe_of(10, 60, true, "h264"), -6.0, true, caps), with_tail(h264));
    EXPECT_EQ(args(REMUX, 0, probe_of(10, 60, true, "hevc"), -6.0, true, caps), with_tail(hevc));
  }
  EXPECT_TRUE(can_remux_codec("h264"));
  EXPECT_TRUE(can_remux_codec("hevc"));

  // Anything else cannot be copied as it is: it is encoded at source size.
  for (const std::string codec : {"mpeg4", "vp9", "mpeg2video", "", "H264"}) {
    // The comparison is exact: "H264" in capitals and an empty codec name count as not copyable,
    // just like vp9.
    EXPECT_FALSE(can_remux_codec(codec)) << codec;
    const auto words = args(REMUX, 0, probe_of(10, 30, true, codec));
    EXPECT_EQ(after(words, "-c:v"), "libx264") << codec;
    EXPECT_EQ(after(words, "-crf"), "23") << codec;
    EXPECT_EQ(words.back(), playlist);
    // The fallback changes the container along with the codec, so the segments are .ts and no
    // longer .m4s.
    EXPECT_EQ(words[words.size() - 2], (HLS / "segment_%d.ts").string());
    EXPECT_FALSE(has(words, "copy")) << codec;
  }
}

TEST(TranscodeAudioGain, ReadsThePeakFromTheReport) {
  // The gain brings the peak down to -2 dB and does not raise a quiet one: a peak of -0.3 gives
  // -1.7, while -5.0 would give +3 and becomes 0. It stops at -12, so a peak of 12.5 gives -12 and
  // not -14.5. A peak that is absent or not a finite number gives nullopt, which differs from 0, a
  // sound that was measured and needs no change.
  const struct {
    std::string report;
    std::optional<double> gain;
  } cases[] = {
      {"[Parsed_volumedetect_0 @ 0x55] mean_volume: -20.1 dB\n[Parsed_volumedetect_0 @ 0x55] max_volume: -0.3 dB\n",
       -1.7},
      {"max_volume: -5.0 dB", 0.0},
      {"max_volume: -2.0 dB", 0.0},
      {"max_volume: 0.0 dB", -2.0},
      {"max_volume: 12.5 dB", -12.0},
      {"max_volume:-1dB", -1.0},
      {"max_volume: -0.5 dB\nmax_volume: -9.0 dB", -1.5},  // the first report counts
      {"max_volume: -inf dB", std::nullopt},
      {"max_volume: -- dB", std::nullopt},
      {"max_volume: 1.2.3 dB", std::nullopt},
      {"mean_volume: -3.0 dB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto gain = audio_gain_from_report(c.report);
    // The fatal form prevents reading a gain that is not there when the two sides disagree.
    ASSERT_EQ(gain.has_value(), c.gain.has_value()) << c.report;
    if (gain) {
      EXPECT_NEAR(*gain, *c.gain, 1e-9) << c.report;
    }
  }
}

TEST(TranscodeProbeReading, ReadsFfprobesJsonByKey) {
  // In ffprobe's own key order: codec_name before codec_type, the duration last.
  const auto document = [](const std::string& rate, bool audio, std::optional<std::string> stream_duration) {
    // Builds a report like ffprobe's with chosen rate and length. The audio stream carries its own
    // rate and a length of 9 seconds, which would show up in the results if they were taken from
    // the wrong stream.
    json video = {{"codec_name", "hevc"}, {"codec_type", "video"}, {"width", 1280}, {"height", 720},
                  {"avg_frame_rate", rate}};
    if (stream_duration) video["duration"] = *stream_duration;
    json streams = json::array({video});
    if (audio) streams.push_back({{"codec_name", "aac"}, {"codec_type", "audio"}, {"avg_frame_rate", "0/0"},
                                  {"duration", "9.000000"}});
    return json{{"programs", json::array()},
                {"streams", streams},
                {"format", {{"duration", "12.500000"}, {"format_name", "matroska,webm"}}}};
  };
  // A rate without a slash and "0/0" give the default of 30, while an unreadable numerator counts
  // as 0 and an unreadable denominator as 1: "x/1" gives 0 and "50/x" gives 50. A stream length
  // that is absent or "N/A" is replaced by the container's 12.5 seconds.
  const struct {
    json document;
    double fps;
    double duration;
    bool has_audio;
  } cases[] = {
      {document("30000/1001", true, "10.000000"), 30000.0 / 1001, 10.0, true},
      {document("60/1", false, "10.000000"), 60.0, 10.0, false},
      {document("0/0", true, "10.000000"), 30.0, 10.0, true},
      {document("0/1", true, "10.000000"), 0.0, 10.0, true},
      {document("25", true, "10.000000"), 30.0, 10.0, true},
      {document("x/1", true, "10.000000"), 0.0, 10.0, true},
      {document("50/x", true, "10.000000"), 50.0, 10.0, true},
      {document("30/1", true, std::nullopt), 30.0, 12.5, true},  // the container's length
      {document("30/1", true, "N/A"), 30.0, 12.5, true},
  };
  for (const auto& c : cases) {
    const auto probe = read_transcode_probe(c.document);
    EXPECT_DOUBLE_EQ(probe.fps, c.fps) << c.document;
    EXPECT_DOUBLE_EQ(probe.duration, c.duration) << c.document;
    EXPECT_EQ(probe.has_audio, c.has_audio) << c.document;
    EXPECT_EQ(probe.width, 1280u);
    EXPECT_EQ(probe.height, 720u);
    EXPECT_EQ(probe.video_codec, "hevc");
    // The format name is a list, "matroska,webm", and its first entry is taken as the demuxer.
    EXPECT_EQ(probe.demuxer, "matroska");
  }

  // Sound only: the picture keeps its defaults, the sound is there.
  const auto sound = read_transcode_probe(json::parse(
      R"({"streams":[{"codec_name":"mp3","codec_type":"audio","avg_frame_rate":"0/0"}],"format":{"duration":"3.0"}})"));
  // With no video stream the size and rate keep their defaults, but the container's length and the
  // presence of sound are still read.
  EXPECT_EQ(sound.width, 1920u);
  EXPECT_EQ(sound.height, 1080u);
  EXPECT_DOUBLE_EQ(sound.fps, 30.0);
  EXPECT_DOUBLE_EQ(sound.duration, 3.0);
  EXPECT_TRUE(sound.has_audio);
  EXPECT_EQ(sound.video_codec, "");

  // Nothing readable: every default.
  for (const auto& nothing : {json(), json::array(), json::object(), json{{"streams", "x"}}}) {
    // An unknown source is assumed to have sound and a length of 0, and the seek code takes a
    // length of 0 as unknown.
    const auto probe = read_transcode_probe(nothing);
    EXPECT_EQ(probe.width, 1920u) << nothing;
    EXPECT_EQ(probe.height, 1080u);
    EXPECT_DOUBLE_EQ(probe.fps, 30.0);
    EXPECT_DOUBLE_EQ(probe.duration, 0.0);
    EXPECT_TRUE(probe.has_audio);
  }
}

TEST(TranscodeProbeReading, ProbesRealFilesWithFfprobe) {
  test::TempDir dir;
  // Matroska with H.264 and sound; the rate of 60 differs from the default of 30, so a probe that
  // fell back to its defaults would be noticed.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:duration=2:rate=60", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-shortest", (dir / "fast.mkv").string()});
  // Has no audio input, which makes this the real file for which has_audio must turn false.
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:duration=3:rate=30000/1001", "-c:v", "libx265",
                    "-x265-params", "log-level=error", (dir / "quiet.mp4").string()});
  test::write_file(dir / "x.mp4", "not a video\n");

  const auto fast = probe_transcode_source(dir / "fast.mkv");
  EXPECT_EQ(fast.video_codec, "h264");
  EXPECT_EQ(fast.width, 320u);
  EXPECT_EQ(fast.height, 240u);
  EXPECT_DOUBLE_EQ(fast.fps, 60.0);
  EXPECT_NEAR(fast.duration, 2.0, 0.1);  // Matroska gives only the container's length
  EXPECT_TRUE(fast.has_audio);
  EXPECT_EQ(fast.demuxer, "matroska");
  EXPECT_FALSE(fast.not_a_video);

  const auto quiet = probe_transcode_source(dir / "quiet.mp4");
  EXPECT_EQ(quiet.video_codec, "hevc");
  EXPECT_EQ(quiet.width, 176u);
  EXPECT_EQ(quiet.height, 144u);
  // Compared with a tolerance because the exact value is the fraction 30000/1001.
  EXPECT_NEAR(quiet.fps, 29.97, 0.01);
  EXPECT_NEAR(quiet.duration, 3.0, 0.1);
  EXPECT_FALSE(quiet.has_audio);
  // ffprobe names this family of containers with a list that starts with "mov", so an .mp4 file
  // gives "mov".
  EXPECT_EQ(quiet.demuxer, "mov");

  // A file of plain text and a path that does not exist must give the same answer.
  for (const auto& unreadable : {dir / "x.mp4", dir / "absent.mkv"}) {
    const auto probe = probe_transcode_source(unreadable);
    EXPECT_EQ(probe.width, 1920u) << unreadable;
    EXPECT_DOUBLE_EQ(probe.fps, 30.0);
    EXPECT_DOUBLE_EQ(probe.duration, 0.0);
    EXPECT_TRUE(probe.has_audio);
    EXPECT_EQ(probe.video_codec, "");
    // ffprobe ran and opened nothing: no demuxer for ffmpeg.
    EXPECT_EQ(probe.demuxer, "");
    EXPECT_TRUE(probe.not_a_video);
  }
}

TEST(TranscodeProbeReading, AStuckProbeKeepsTheDefaults) {
  test::TempDir dir;
  // Opening a FIFO with no writer blocks: ffprobe never ends by itself.
  ASSERT_EQ(::mkfifo((dir / "stuck.mkv").c_str(), 0600), 0);
  const auto began = std::chrono::steady_clock::now();
  // The short limit is what ends this probe. The ten seconds allowed below are far more, so a slow
  // machine does not fail the test but an unlimited wait does.
  const auto probe = probe_transcode_source(dir / "stuck.mkv", std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(probe.width, 1920u);
  EXPECT_TRUE(probe.has_audio);
  EXPECT_EQ(probe.demuxer, "");
  // Running out of time says nothing about the content, so unlike an unreadable file this one is
  // not declared to be no video.
  EXPECT_FALSE(probe.not_a_video);
  // The loudness measurement has its own limit and must also come back without a value.
  EXPECT_FALSE(detect_audio_gain(dir / "stuck.mkv", std::chrono::milliseconds(300)));
}

TEST(TranscodeAudioGain, MeasuresRealSound) {
  test::TempDir dir;
  // A sine wave whose peaks sit exactly at the given level in dBFS.
  const auto tone = [&](const std::string& name, double peak_db) {
    // Converts decibels to amplitude: -0.5 dB gives about 0.944. At 44100 samples per second a 441
    // Hz wave has 100 samples in a period, so a sample lands exactly on each peak.
    test::run_ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + std::to_string(std::pow(10, peak_db / 20)) +
                                               "*sin(2*PI*441*t):s=44100:d=2",
                      "-c:a", "pcm_s16le", (dir / name).string()});
  };
  tone("loud.wav", -0.5);
  tone("quiet.wav", -8);
  test::write_file(dir / "x.mp4", "not a video\n");
  const auto loud = detect_audio_gain(dir / "loud.wav");
  ASSERT_TRUE(loud);
  // The peak of -0.5 must come down to -2, which takes a gain of about -1.5.
  EXPECT_NEAR(*loud, -1.5, 0.1);
  // Exactly 0 and not nullopt: the sound was measured and already lies below the target.
  EXPECT_EQ(detect_audio_gain(dir / "quiet.wav"), 0.0);
  EXPECT_FALSE(detect_audio_gain(dir / "x.mp4"));
  EXPECT_FALSE(detect_audio_gain(dir / "absent.wav"));
}

namespace {

// A stand-in ffmpeg that records its words and answers with `body`.
fs::path fake_ffmpeg(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  // "$*" joins the words into one line, and appending keeps earlier runs, so the log has one line
  // for each start. The line is written before the body runs, so a start that fails or hangs is
  // still recorded.
  test::write_file(path, "#!/bin/sh\necho \"$*\" >> " + (dir / (name + ".log")).string() + "\n" + body + "\n");
  // Sets the execute bit, without which the script could not be started as a program.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Counts the line ends in the script's log. No log file means that the script was not started.
std::size_t runs_of(const test::TempDir& dir, const std::string& name) {
  if (!fs::exists(dir / (name + ".log"))) return 0;
  const auto text = test::read_file(dir / (name + ".log"));
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(TranscodeHardwareProbe, BelievesOnlyRealTestEncodes) {
  test::TempDir dir;
  // The first test encode checks NVENC, and the second, with CUDA frames and scale_cuda, runs only
  // if the first passed. That is why a failing or hanging script is started once and the others
  // twice. The no_cuda script tells the runs apart by the words it gets and fails just the second.
  // In the hanging one, exec replaces the shell with sleep, so the process that gets killed is the
  // one that sleeps.
  const struct {
    std::string name;
    std::string body;
    HardwareCaps caps;
    std::size_t runs;
    std::chrono::milliseconds limit;  // generous where the script ends by itself: the machine may be busy
  } cases[] = {
      {"passes", "exit 0", {true, true, true}, 2, std::chrono::seconds(20)},
      {"fails", "exit 1", {false, false, false}, 1, std::chrono::seconds(20)},
      // NVENC encodes, but CUDA frames cannot be made.
      {"no_cuda", "case \"$*\" in *scale_cuda*) exit 1;; esac\nexit 0", {true, false, false}, 2,
       std::chrono::seconds(20)},
      {"hangs", "exec sleep 30", {false, false, false}, 1, std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    // Each case has its own script name and therefore its own log, which keeps the counts
    // separate.
    const auto caps = probe_nvenc(fake_ffmpeg(dir, c.name, c.body), c.limit);
    // A hung test encode is killed at the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.limit + std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(caps.nvenc, c.caps.nvenc) << c.name;
    EXPECT_EQ(caps.cuda_hwaccel, c.caps.cuda_hwaccel) << c.name;
    EXPECT_EQ(caps.scale_cuda, c.caps.scale_cuda) << c.name;
    EXPECT_EQ(runs_of(dir, c.name), c.runs) << c.name;
    const auto lines = log.matching("[Transcode] Hardware caps: ");
    // One summary line is expected whatever the outcome, including a failed or killed encode.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].target, "quillmarsh_lib::services::transcode");
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    // full_gpu is worked out from the other flags, so it must be false in the no_cuda case even
    // though NVENC works.
    const bool full = c.caps.nvenc && c.caps.cuda_hwaccel;
    EXPECT_EQ(lines[0].message, fmt::format("[Transcode] Hardware caps: NVENC={}, CUDA hwaccel={}, scale_cuda={}, "
                                            "full_gpu={}",
                                            c.caps.nvenc, c.caps.cuda_hwaccel, c.caps.scale_cuda, full));
  }
  // The test encodes themselves, word for word.
  const auto words = test::read_file(dir / "passes.log");
  // Relies on the "passes" case having run above, since its log holds both command lines in order.
  EXPECT_EQ(words,
            "-hide_banner -loglevel error -f lavfi -i color=size=256x144:rate=1 -frames:v 1 -an -c:v h264_nvenc "
            "-preset p1 -f null -\n"
            "-hide_banner -loglevel error -init_hw_device cuda=gpu:0 -filter_hw_device gpu -f lavfi -i "
            "color=size=256x144:rate=1 -frames:v 1 -vf format=nv12,hwupload,scale_cuda=256:144 -an -c:v h264_nvenc "
            "-preset p1 -f null -\n");

  // No ffmpeg at all: software.
  const auto missing = probe_nvenc(dir / "absent" / "ffmpeg", std::chrono::milliseconds(300));
  // A program that cannot be started must give no capabilities instead of an exception.
  EXPECT_FALSE(missing.nvenc || missing.cuda_hwaccel || missing.scale_cuda);
}

TEST(TranscodeHardwareProbe, TheProcessProbesOnce) {
  start_hardware_caps_probe();
  std::vector<std::future<HardwareCaps>> callers;
  // The async policy forces a thread for each caller, so the calls can overlap with the probe
  // while it is still running. The deferred policy would run them one after another in get().
  for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [] { return hardware_caps(); }));
  // The result is whatever this machine supports. The test compares answers with each other and
  // not with a fixed value, so it runs with or without a GPU.
  const auto first = hardware_caps();
  for (auto& caller : callers) {
    const auto caps = caller.get();
    EXPECT_EQ(caps.nvenc, first.nvenc);
    EXPECT_EQ(caps.cuda_hwaccel, first.cuda_hwaccel);
  }
  // Capturing starts after the first probe has finished. A second probe would write its summary
  // line, so an empty log proves that the stored result was used.
  test::LogCapture log;
  start_hardware_caps_probe();
  const auto again = hardware_caps();
  EXPECT_EQ(again.nvenc, first.nvenc);
  EXPECT_EQ(again.scale_cuda, first.scale_cuda);
  EXPECT_TRUE(log.lines().empty());
}

// Runs the built arguments through a real ffmpeg, which catches words that match the lists above
// but that ffmpeg would refuse or read differently.
TEST(TranscodeArguments, TheWordsMakeARealStream) {
  test::TempDir dir;
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:duration=5:rate=30", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=5", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-shortest", (dir / "clip.mkv").string()});
  test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:duration=5:rate=30", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=5", "-c:v", "libx265", "-x265-params", "log-level=error", "-c:a",
                    "aac", "-shortest", (dir / "clip_hevc.mkv").string()});
  const auto ffmpeg = util::process::find_in_path("ffmpeg");
  ASSERT_TRUE(ffmpeg);

  // Covers the encode with a seek after the input, a copy from the start, and a copy with a seek
  // before the input.
  const struct {
    std::string name;
    std::string source;
    TranscodeQuality quality;
    double start;
    std::string first_segment;
  } cases[] = {
      {"encode", "clip.mkv", quality_for_preset("480p"), 1.5, "segment_0.ts"},
      {"remux_h264", "clip.mkv", REMUX, 0, "segment_0.m4s"},
      {"remux_hevc", "clip_hevc.mkv", REMUX, 2, "segment_0.m4s"},
  };
  for (const auto& c : cases) {
    const auto hls = dir / c.name / "hls";
    // Made beforehand because ffmpeg's segment writer does not create missing directories by
    // itself.
    fs::create_directories(hls);
    const auto probe = probe_transcode_source(dir / c.source);
    // Gain and constant rate are passed in every case, though just the encode uses them. The empty
    // caps select the software encoder, so no GPU is needed.
    auto words = build_hls_ffmpeg_args(dir / c.source, hls, c.quality, c.start, -3.0, true, probe, {});
    // The first word is the program path; here it becomes the ffmpeg found in PATH, whose presence
    // was asserted above.
    words[0] = ffmpeg->string();
    util::process::Options options{.argv = words};
    // Ends a run that gets stuck, which then fails the success check instead of blocking the whole
    // test program.
    options.timeout = std::chrono::seconds(60);
    const auto result = util::process::run(options);
    ASSERT_TRUE(result.success()) << c.name << ": " << result.err;
    EXPECT_TRUE(fs::exists(hls / "playlist.m3u8")) << c.name;
    ASSERT_TRUE(fs::exists(hls / c.first_segment)) << c.name;
    // A minimum size tells a segment with media from one that holds little more than headers.
    EXPECT_GT(fs::file_size(hls / c.first_segment), 1000u) << c.name;
    EXPECT_NE(test::read_file(hls / "playlist.m3u8").find(c.first_segment), std::string::npos) << c.name;
    // The separate header file belongs to the fragmented MP4 output, so it must exist for the two
    // copies and be absent for the encode.
    EXPECT_EQ(fs::exists(hls / "init.mp4"), c.first_segment.ends_with(".m4s")) << c.name;
  }
}
