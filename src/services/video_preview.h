// Media tools: where ffmpeg and ffprobe are, whether they run, the
// low-priority command prefix for heavy ffmpeg runs, the video probe, and
// the eight preview frames of a video. Nothing here reports errors: callers
// see "unavailable", "no result" or no frames and decide what to say.
//
// What the program relies on from the two tools, wherever it runs them:
// - they are found only through resolve_tool_path(); a missing tool shows
//   up as a failure to start, never earlier;
// - every run goes through util::process, in a process group of its own,
//   with the parent-death signal and /dev/null as standard input, started
//   from a thread that lives as long as the program (the blocking pool);
// - they are handed the canonical absolute path that the watched-path check
//   returned, never a client's text, so no path reads as an option ("-x")
//   or a protocol ("concat:");
// - success is exit status 0; any other status, a signal or a time limit is
//   failure, and their standard error is passed on, never interpreted;
// - `ffprobe -of json` prints one object whose `streams` array lists the
//   selected streams (the first carries the asked keys: width, height,
//   r_frame_rate, avg_frame_rate, codec_name, pix_fmt, duration...) and
//   whose `format` object carries what was asked of the container; asked
//   without -select_streams it lists every stream, and `codec_type`
//   ("video", "audio") tells them apart;
//   `-of csv=p=0` prints the values in ffprobe's own order, whatever order
//   was asked, so it is read only where one value is asked;
// - frame rates are "numerator/denominator" texts ("30000/1001", "0/0");
// - every ffprobe run has a time limit, its group killed then: a FIFO or a
//   hung mount in a watched folder would otherwise pin a blocking thread
//   for ever.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::video_preview {

// What a request's ffprobe run may take (video information, dimensions);
// the import's probe has its own, longer one.
inline constexpr std::chrono::milliseconds ROUTE_PROBE_TIME_LIMIT{30000};

// An ffprobe run that gave no usable answer; what() is the text callers show.
class ProbeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A probe that opened the file with no allowed container
// (services/media_formats.h); what() is media_formats::NOT_A_VIDEO.
class NotAVideo : public ProbeError {
 public:
  NotAVideo();
};

// One ffprobe run answered as JSON: "ffprobe -v error <the allowed formats'
// input words> <words...> -show_entries format=format_name -of json <path>",
// `path` passed last and unchanged; with a `time_limit`, an ffprobe still
// running then has its group killed. The parsed answer, whose
// format.format_name names an allowed container; throws NotAVideo when the
// file opened with another one, else ProbeError: "Failed to run ffprobe:
// <system text>", "ffprobe error: <trimmed stderr>", "ffprobe took longer
// than <n> ms", "Failed to parse ffprobe output: <reason>". Blocking.
nlohmann::json run_ffprobe_json(const std::filesystem::path& path, const std::vector<std::string>& words,
                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// What ffmpeg or ffprobe said on standard error, without the banner they
// print first unless told not to: the "ffmpeg version ..." line and the
// indented lines under it (built with, configuration, library versions),
// wherever they start in a text that may be only the end of the output.
// The lines that give the reason ("moov atom not found") stay, in order;
// the result is trimmed of white space.
std::string without_banner(std::string_view tool_output);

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
  std::string demuxer;  // the -f name the probe agreed on (media_formats::demuxer_for)
};

// What one probe of a library file found.
struct MediaProbe {
  enum class Verdict {
    Allowed,     // opened with an allowed container: `demuxer` is set
    NotAVideo,   // opened with another demuxer (a playlist, a list, a picture)
    Unreadable,  // ffprobe ran and opened nothing
    NotRun,      // ffprobe is unavailable, did not start or took too long
  };
  Verdict verdict = Verdict::NotRun;
  std::string demuxer;
  // Width and height of the first video stream and the container's
  // duration, when all three were read.
  std::optional<VideoProbeInfo> video;
};

// One ffprobe run over `path` (the allowed formats only, the first video
// stream's size and the container's name and duration). Blocking.
MediaProbe probe_media(const std::filesystem::path& path);

// Reads one finished run's answer: its exit status 0 and standard output,
// or its failure's standard error (exposed for tests).
MediaProbe read_media_probe(bool succeeded, const std::string& output, const std::string& error_output);

// The probe's video facts, when the container is allowed and all three
// were read; nothing else.
std::optional<VideoProbeInfo> probe_video(const std::filesystem::path& path);

// Parses ffprobe's JSON answer to the probe above (exposed for tests); no
// answer without an allowed format_name.
std::optional<VideoProbeInfo> parse_probe_output(const std::string& output);

// --- Preview frames ---------------------------------------------------------
//
// Eight still frames spread over a video (the scrub strip), one set per
// content: `previews`/<first 16 characters of file_hash>/ under the library
// root holds "frame_0.webp" to "frame_7.webp" (WebP, 400 pixels wide) and
// the marker ".complete" ("complete\n"). A set is made in a work folder
// beside it and moved into place with one rename after its marker is
// written, so readers see no set or a whole one; a folder counts as a set
// only with its marker and all eight frames as regular files.

inline constexpr std::size_t PREVIEW_FRAME_COUNT = 8;

// The set's folder; nothing when the first 16 characters of `file_hash` are
// not ASCII letters and digits (the thumbnails' naming rule,
// importer::ThumbnailSpec::names_file): a stored hash is data from a
// database file, and "../.." would name a folder elsewhere.
std::optional<std::filesystem::path> preview_frames_folder(const std::filesystem::path& library_root,
                                                           std::string_view file_hash);

// Removes the set of `file_hash` with everything in its folder, when there
// is one; a hash that names no folder is skipped with a "[Media] " warning.
// Never fails (a failed removal is ignored).
void remove_preview_frames(const std::filesystem::path& library_root, std::string_view file_hash);

// The eight frame paths in index order when the set is complete, else
// none. Reads metadata only (links followed); never fails.
std::vector<std::filesystem::path> existing_preview_frames(const std::filesystem::path& library_root,
                                                           std::string_view file_hash);

// Makes the set of `file_hash` from the first of `paths` (in order) that is
// a regular file still holding that content and that ffmpeg can cut, unless
// the set exists already. One run per set at a time in the process: a call
// for a set in progress returns at once. Failed attempts leave nothing new
// behind and are not reported; a later call tries again. Blocking (ffprobe
// and one ffmpeg run at low priority per attempt).
void generate_preview_frames(const std::vector<std::string>& paths, const std::string& file_hash,
                             const std::filesystem::path& library_root);

// The frame times for a video of `duration` seconds: 5 % of it, then seven
// equal steps up to 83.75 %.
std::array<double, PREVIEW_FRAME_COUNT> preview_frame_times(double duration);

// The hardware-decoding words for the preview's first input, and the
// memory that they do not work here. Thread-safe.
class HardwareDecoding {
 public:
  explicit HardwareDecoding(std::vector<std::string> words) : words_(std::move(words)) {}
  std::vector<std::string> words() const;
  // From now on no words: a run with them failed where one without succeeded.
  void turn_off();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> words_;
};

// The process's choice, made at first use: "-hwaccel cuda" when ffmpeg lists
// cuda among its hardware accelerations, else none. Listing is not proof
// (Debian's ffmpeg lists cuda without any NVIDIA device): the first run that
// fails with it and succeeds without turns it off.
HardwareDecoding& preview_hardware_decoding();

// The one command line that cuts all eight frames of `video` into `folder`:
// `prefix`, `ffmpeg`, "-y -skip_frame nokey", `hardware_words`, eight inputs
// each with its own seek ("-ss" with three decimals) and the input words of
// `demuxer` (media_formats::input_words) before "-i", then eight
// outputs "-map <i>:v -frames:v 1 -vf scale=400:-1 -c:v libwebp -quality 80
// <folder>/frame_<i>.webp".
std::vector<std::string> preview_frames_command(const std::vector<std::string>& prefix,
                                                const std::filesystem::path& ffmpeg,
                                                const std::vector<std::string>& hardware_words,
                                                const std::filesystem::path& video, std::string_view demuxer,
                                                double duration, const std::filesystem::path& folder);

// Runs that command with `hardware`'s words; when it fails and there were
// words, once more without them, and when that succeeds turns `hardware`
// off. True when a run exited with status 0. Blocking.
bool cut_preview_frames(const std::vector<std::string>& prefix, const std::filesystem::path& ffmpeg,
                        HardwareDecoding& hardware, const std::filesystem::path& video, std::string_view demuxer,
                        double duration, const std::filesystem::path& folder);

}  // namespace quillmarsh::services::video_preview
