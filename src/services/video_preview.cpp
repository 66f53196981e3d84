/*
 * Runs ffprobe and ffmpeg to learn a video's container, size and duration, and to cut a strip of
 * still frames from it. A preview run picks the first source whose content still matches the hash,
 * probes it, cuts the frames into a work folder, checks them and renames that folder into place.
 * Readers accept a set only with its marker file and all its frames, so a half-made set is not
 * shown. The state shared between threads is the tool directory, the list of sets in progress and
 * the hardware decoding words, each behind a mutex. Whether the tools run is found out once for
 * the process.
 */
#include "services/video_preview.h"

#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "services/media_formats.h"
#include "services/importer/thumbnails.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"
#include "util/work_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <string_view>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace quillmarsh::services::video_preview {
namespace {

// Guards tool_directory_value, which is read by whichever thread looks up a tool.
std::mutex tool_directory_mutex;
std::optional<std::filesystem::path> tool_directory_value;

// The error_code form makes a missing or unreadable path answer false instead of throwing.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Reads the kernel's link to the running binary, so the answer does not depend on the working
// directory or on how the program was called.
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

// Both outputs are discarded because the run's success is all the caller wants to know.
bool runs_successfully(std::vector<std::string> argv) {
  util::process::Options options{.argv = std::move(argv)};
  options.timeout = VERSION_CHECK_TIME_LIMIT;
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  return util::process::run(options).success();
}

bool tool_runs(const std::string& tool) { return runs_successfully({resolve_tool_path(tool).string(), "-version"}); }

// A JSON integer (not a float) within the signed 64-bit range.
std::optional<std::int64_t> json_integer(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned, so 9223372036854775808 arrives
    // intact here and would turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

// One of the indented lines under "ffmpeg version ...": "built with gcc 12 ...", "configuration: --prefix=/usr ...",
// "libavutil      57. 28.100 / 57. 28.100".
bool banner_detail(std::string_view line) {
  if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return false;
  const auto start = line.find_first_not_of(" \t");
  // An indented line with nothing else on it counts as part of the banner.
  if (start == std::string_view::npos) return true;
  const std::string_view rest = line.substr(start);
  if (rest.starts_with("built with ") || rest.starts_with("configuration:")) return true;
  if (!rest.starts_with("lib")) return false;
  // Looks for the version after the library name: in "libavutil      57. 28.100" the first
  // character past the spaces is 5. A word with no space after it gives npos in both searches and
  // is not a banner line, so an indented message that merely starts with "lib" is kept.
  const auto number = rest.find_first_not_of(' ', rest.find(' '));
  return number != std::string_view::npos && std::isdigit(static_cast<unsigned char>(rest[number])) != 0;
}

bool banner_head(std::string_view line) {
  return line.starts_with("ffmpeg version ") || line.starts_with("ffprobe version ");
}

// The container a successful run's answer names, when it is an allowed one.
std::optional<std::string> agreed_demuxer(const nlohmann::json& document) {
  // Each level is checked for its type first, because the answer is outside data and a wrong type
  // would make the typed reads throw. A document lacking any of these parts gives nothing, which
  // callers treat like a container that is not allowed.
  if (!document.is_object()) return std::nullopt;
  const auto format = document.find("format");
  if (format == document.end() || !format->is_object()) return std::nullopt;
  const auto name = format->find("format_name");
  if (name == format->end() || !name->is_string()) return std::nullopt;
  return media_formats::demuxer_for(name->get_ref<const std::string&>());
}

}  // namespace

// Derives from ProbeError, so a caller that tells the two apart must catch this one first.
NotAVideo::NotAVideo() : ProbeError(std::string(media_formats::NOT_A_VIDEO)) {}

// Splits the output into lines, drops each banner head and the indented detail lines that follow
// it, and joins the rest. Detail lines count only directly after a banner line or at the very
// start of the text; a similar line further down belongs to a message and stays. Carriage returns
// at line ends are removed, and the result is trimmed.
std::string without_banner(std::string_view tool_output) {
  std::vector<std::string_view> lines;
  while (!tool_output.empty()) {
    const auto end = tool_output.find('\n');
    std::string_view line = tool_output.substr(0, end);
    tool_output.remove_prefix(end == std::string_view::npos ? tool_output.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  std::size_t from = 0;
  // A text cut from the end of a longer output may begin inside the banner,
  // with the rest of a cut line first.
  if (lines.size() > 1 && !banner_head(lines[0]) && banner_detail(lines[1])) from = 1;
  std::string kept;
  bool in_banner = from == 1;
  for (std::size_t index = from; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (banner_head(line) || ((in_banner || index == 0) && banner_detail(line))) {
      in_banner = true;
      continue;
    }
    // The first other line closes the banner, so indented lines after it are kept.
    in_banner = false;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  return std::string(util::trim_unicode_whitespace(kept));
}

void set_tool_directory(const std::filesystem::path& dir) {
  std::lock_guard lock(tool_directory_mutex);
  // The first directory set wins; later calls change nothing, so a lookup cannot switch to another
  // directory halfway through the process.
  if (!tool_directory_value) tool_directory_value = dir;
}

std::optional<std::filesystem::path> tool_directory() {
  std::lock_guard lock(tool_directory_mutex);
  return tool_directory_value;
}

// Looks in the set directory's bin, then in that directory itself, then beside the program. When
// none has the file, the bare name is returned and finding it is left to whatever starts the tool.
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
  // Initialised once, even when several threads arrive together: the others wait for the first
  // check. The answer holds until the process ends, so a tool installed later is noticed after a
  // restart.
  static const bool available = tool_runs("ffmpeg");
  return available;
}

bool ffprobe_available() {
  static const bool available = tool_runs("ffprobe");
  return available;
}

// The words go in front of a command and run it in the idle I/O class at the lowest CPU priority.
// Without a working ionice the list is empty and the command runs at normal priority.
std::vector<std::string> low_priority_prefix() {
  if (!runs_successfully({"ionice", "--version"})) return {};
  return {"ionice", "-c", "3", "nice", "-n", "19"};
}

// Gives a result only when container, width, height and duration are all there; one missing part
// makes the whole answer empty. Stream 0 is taken as the video, so the command must have selected
// the video stream.
std::optional<VideoProbeInfo> parse_probe_output(const std::string& output) {
  // The third argument turns exceptions off: broken JSON comes back as a discarded value, tested
  // on the next line. Bytes that are not UTF-8 are replaced first, as the parser would reject
  // them.
  auto document = nlohmann::json::parse(util::utf8_lossy(output), nullptr, false, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto demuxer = agreed_demuxer(document);
  if (!demuxer) return std::nullopt;
  auto streams = document.find("streams");
  if (streams == document.end() || !streams->is_array() || streams->empty() || !(*streams)[0].is_object())
    return std::nullopt;
  const auto& stream = (*streams)[0];
  auto width = stream.contains("width") ? json_integer(stream["width"]) : std::nullopt;
  auto height = stream.contains("height") ? json_integer(stream["height"]) : std::nullopt;
  if (!width || !height) return std::nullopt;
  auto format = document.find("format");
  if (format == document.end() || !format->is_object()) return std::nullopt;
  // ffprobe writes the duration as a JSON string, such as "12.500000", not as a number.
  auto duration_text = format->find("duration");
  if (duration_text == format->end() || !duration_text->is_string()) return std::nullopt;
  std::string_view text = duration_text->get_ref<const std::string&>();
  // from_chars takes no leading plus sign, which a decimal number may carry.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double duration = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), duration);
  // The whole text must be a number: "12.5" passes, while "N/A" fails at its first letter and
  // "12.5s" leaves an unread rest.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return VideoProbeInfo{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), duration,
                        std::move(*demuxer)};
}

// Puts the caller's words between the input words and the request for the format name, which is
// added here so that the container can be checked whatever the caller asks for. A container that
// is refused or not allowed throws NotAVideo; a failed start, a timeout, another ffprobe error or
// unparsable output throws ProbeError.
nlohmann::json run_ffprobe_json(const std::filesystem::path& path, const std::vector<std::string>& words,
                                std::optional<std::chrono::milliseconds> time_limit) {
  util::process::Options options;
  options.argv = {resolve_tool_path("ffprobe").string(), "-v", "error"};
  const auto input = media_formats::probe_input_words();
  options.argv.insert(options.argv.end(), input.begin(), input.end());
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  options.argv.insert(options.argv.end(), {"-show_entries", "format=format_name", "-of", "json", path.string()});
  options.timeout = time_limit;
  auto result = util::process::run(options);
  if (!result.started) throw ProbeError("Failed to run ffprobe: " + result.start_error);
  if (result.timed_out) throw ProbeError("ffprobe took longer than " + std::to_string(time_limit->count()) + " ms");
  if (!result.success()) {
    auto text = util::utf8_lossy(result.err);
    // Tested before the general error, so that a refused container is reported as a file that is
    // not a video rather than as a failing tool.
    if (media_formats::refused_demuxer(text)) throw NotAVideo();
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) ++first;
    throw ProbeError("ffprobe error: " + text.substr(first));
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(result.out);
  } catch (const nlohmann::json::exception& e) {
    throw ProbeError(std::string("Failed to parse ffprobe output: ") + e.what());
  }
  // A successful exit is not enough: the answer must also name an allowed container.
  if (!agreed_demuxer(document)) throw NotAVideo();
  return document;
}

// Judges a finished run from its outcome and output alone, starting no process. Allowed speaks for
// the container only: the video part can still be empty, for example when a file has no video
// stream or no stated duration.
MediaProbe read_media_probe(bool succeeded, const std::string& output, const std::string& error_output) {
  MediaProbe probe;
  if (!succeeded) {
    probe.verdict = media_formats::refused_demuxer(util::utf8_lossy(error_output)) ? MediaProbe::Verdict::NotAVideo
                                                                                  : MediaProbe::Verdict::Unreadable;
    return probe;
  }
  auto document = nlohmann::json::parse(util::utf8_lossy(output), nullptr, false, false);
  if (document.is_discarded()) {
    probe.verdict = MediaProbe::Verdict::Unreadable;
    return probe;
  }
  auto demuxer = agreed_demuxer(document);
  if (!demuxer) {
    probe.verdict = MediaProbe::Verdict::NotAVideo;
    return probe;
  }
  probe.verdict = MediaProbe::Verdict::Allowed;
  probe.demuxer = *demuxer;
  probe.video = parse_probe_output(output);
  return probe;
}

MediaProbe probe_media(const std::filesystem::path& path) {
  // Without a usable ffprobe, and below after a failed start or a timeout, there is no answer to
  // judge, so the result keeps its default values.
  if (!ffprobe_available()) return {};
  util::process::Options options{.argv = {resolve_tool_path("ffprobe").string(), "-v", "error"}};
  const auto input = media_formats::probe_input_words();
  options.argv.insert(options.argv.end(), input.begin(), input.end());
  // v:0 limits the listed streams to the first video stream, which is what lets parse_probe_output
  // read entry 0 without checking its type.
  options.argv.insert(options.argv.end(), {"-select_streams", "v:0", "-show_entries",
                                           "format=format_name,duration:stream=width,height", "-of", "json",
                                           path.string()});
  options.timeout = PROBE_TIME_LIMIT;
  auto result = util::process::run(options);
  if (!result.started || result.timed_out) return {};
  return read_media_probe(result.success(), result.out, result.err);
}

std::optional<VideoProbeInfo> probe_video(const std::filesystem::path& path) { return probe_media(path).video; }

namespace {

// Eight seeks and eight encodes at idle priority; a run that takes longer
// than this is stuck (a damaged file, a hung share) and holds its set's
// place in the in-progress list meanwhile.
constexpr auto PREVIEW_TIME_LIMIT = std::chrono::minutes(10);
// Written last into a work folder, after the frames have been checked; its presence is what marks
// a set as finished.
constexpr std::string_view COMPLETE_MARKER = ".complete";
constexpr std::string_view COMPLETE_CONTENT = "complete\n";

// The first 16 characters of the hash name the folder; a shorter hash is used whole.
std::string preview_key(std::string_view file_hash) { return std::string(file_hash.substr(0, 16)); }

std::filesystem::path frame_path(const std::filesystem::path& folder, std::size_t index) {
  return folder / fmt::format("frame_{}.webp", index);
}

// Uses stat, so a link to a regular file counts as one; a dangling link or any other error gives
// false.
bool regular_file_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Used for clean-up on paths that may not exist; a failure is dropped because the caller has
// nothing better to do with it.
void remove_tree_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The sets being made in this process; a second run for one of them would
// only repeat the first one's work.
class InProgress {
 public:
  // Insertion and test are one step under the lock, so of two runs for the same folder exactly one
  // gets the object. The other gets nothing and should give up. The entry lasts as long as the
  // object does.
  static std::optional<InProgress> enter(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex());
    if (!folders().insert(folder).second) return std::nullopt;
    return InProgress(folder);
  }
  // The source's path is emptied so that its destructor leaves the entry alone; otherwise moving
  // the object into the optional could release the folder while the run is still going.
  InProgress(InProgress&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  InProgress& operator=(InProgress&&) = delete;
  ~InProgress() {
    if (folder_.empty()) return;
    std::lock_guard lock(mutex());
    folders().erase(folder_);
  }

 private:
  explicit InProgress(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The set returned by folders may be touched only while this mutex is held.
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::set<std::filesystem::path>& folders() {
    static std::set<std::filesystem::path> instance;
    return instance;
  }
  std::filesystem::path folder_;
};

// The list names the methods ffmpeg was built with, not what this machine can do. The words are
// therefore a first guess, which cut_preview_frames withdraws when decoding fails with them and
// works without.
std::vector<std::string> probe_hardware_decoding() {
  if (!ffmpeg_available()) return {};
  util::process::Options options{.argv = {resolve_tool_path("ffmpeg").string(), "-hwaccels"}};
  options.timeout = VERSION_CHECK_TIME_LIMIT;
  options.stderr_mode = util::process::Output::Discard;
  const auto result = util::process::run(options);
  if (!result.started) return {};
  if (util::utf8_lossy(result.out).find("cuda") == std::string::npos) return {};
  return {"-hwaccel", "cuda"};
}

bool run_frames_command(const std::vector<std::string>& argv) {
  util::process::Options options{.argv = argv};
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Discard;
  options.timeout = PREVIEW_TIME_LIMIT;
  return util::process::run(options).success();
}

// One attempt from one source file into a fresh work folder; true once the
// finished set stands in `folder`.
bool make_preview_set(const std::filesystem::path& video, const std::string& file_hash,
                      const std::filesystem::path& folder) {
  // The work folder is a sibling of the final one, so the rename at the end stays within one
  // parent folder and the set appears in a single step.
  const auto work = folder.parent_path() / util::work_file_name();
  remove_tree_quietly(work);
  if (!ffmpeg_available()) return false;
  std::error_code ignored;
  // A folder that cannot be made lets ffmpeg fail below.
  std::filesystem::create_directories(work, ignored);

  const auto probe = probe_video(video);
  // Written as a negated comparison so that a duration that is not a number is refused as well as
  // one of 0.1 s or less.
  if (!probe || !(probe->duration > 0.1)) {
    remove_tree_quietly(work);
    return false;
  }
  if (!cut_preview_frames(low_priority_prefix(), resolve_tool_path("ffmpeg"), preview_hardware_decoding(), video,
                          probe->demuxer, probe->duration, work)) {
    remove_tree_quietly(work);
    return false;
  }
  // A frame that ffmpeg wrote but that does not decode would show as a
  // broken picture in the strip: the set is only published whole and sound.
  for (std::size_t index = 0; index < PREVIEW_FRAME_COUNT; ++index) {
    const auto frame = frame_path(work, index);
    if (!regular_file_following_links(frame) || importer::picture_decode_failure(frame)) {
      remove_tree_quietly(work);
      return false;
    }
  }
  // The video changed while ffmpeg read it: these frames show another content.
  if (!importer::file_matches_image_hash(video, file_hash)) {
    remove_tree_quietly(work);
    return false;
  }
  {
    std::ofstream marker(work / COMPLETE_MARKER, std::ios::binary | std::ios::trunc);
    marker << COMPLETE_CONTENT;
    marker.close();
    // Checked after close because buffered bytes are written then: a full disk may show up no
    // earlier. A set whose marker failed is thrown away.
    if (!marker) {
      remove_tree_quietly(work);
      return false;
    }
  }
  // An older folder is one without its marker (a complete set is never made again).
  remove_tree_quietly(folder);
  // A folder cannot be renamed onto one that has files in it, hence the removal just before. The
  // call also resets the error code, so what create_directories left there does not count.
  std::filesystem::rename(work, folder, ignored);
  if (ignored) {
    remove_tree_quietly(work);
    return false;
  }
  return true;
}

}  // namespace

// The shortened hash has to pass names_file before it becomes part of a path; one that does not
// gives nothing, and the callers here then touch no folder.
std::optional<std::filesystem::path> preview_frames_folder(const std::filesystem::path& library_root,
                                                           std::string_view file_hash) {
  const std::string key = preview_key(file_hash);
  if (!importer::ThumbnailSpec::names_file(key)) return std::nullopt;
  return library_root / "previews" / key;
}

void remove_preview_frames(const std::filesystem::path& library_root, std::string_view file_hash) {
  const auto folder = preview_frames_folder(library_root, file_hash);
  if (!folder) {
    util::log::get("quillmarsh_lib::services::video_preview")
        ->warn("[Media] Preview frames of hash '{}' not removed: it names no preview folder",
               util::clip_for_echo(file_hash));
    return;
  }
  struct stat info {};
  // lstat looks at the entry itself, so a dangling link in the folder's place is still found and
  // removed. When nothing is there, the call ends quietly.
  if (::lstat(folder->c_str(), &info) != 0) return;
  remove_tree_quietly(*folder);
}

// All or nothing: a missing marker or a single missing frame gives an empty list, so callers never
// get a partial strip. The frames come in index order.
std::vector<std::filesystem::path> existing_preview_frames(const std::filesystem::path& library_root,
                                                           std::string_view file_hash) {
  const auto named = preview_frames_folder(library_root, file_hash);
  if (!named) return {};
  const auto& folder = *named;
  if (!regular_file_following_links(folder / COMPLETE_MARKER)) return {};
  std::vector<std::filesystem::path> frames;
  for (std::size_t index = 0; index < PREVIEW_FRAME_COUNT; ++index) {
    auto frame = frame_path(folder, index);
    if (!regular_file_following_links(frame)) return {};
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Spreads the frames over the part between 5 and 95 percent of the video, in steps of one eighth.
// For 100 s the start is 5 and the step (95 - 5) * 0.125 = 11.25, giving 5, 16.25, 27.5 and so on;
// the eighth frame is at 83.75, so the 95 percent point itself is not used.
std::array<double, PREVIEW_FRAME_COUNT> preview_frame_times(double duration) {
  const double start = duration * 0.05;
  const double step = (duration * 0.95 - start) * 0.125;
  std::array<double, PREVIEW_FRAME_COUNT> times{};
  for (std::size_t index = 0; index < PREVIEW_FRAME_COUNT; ++index) times[index] = start + index * step;
  return times;
}

// Returns a copy made under the lock, so a run can go on using its words while another thread
// turns hardware decoding off.
std::vector<std::string> HardwareDecoding::words() const {
  std::lock_guard lock(mutex_);
  return words_;
}

void HardwareDecoding::turn_off() {
  std::lock_guard lock(mutex_);
  words_.clear();
}

// The first call runs ffmpeg to fill the words and can block for that long; later calls share the
// same object, including a turn_off made through it.
HardwareDecoding& preview_hardware_decoding() {
  static HardwareDecoding choice(probe_hardware_decoding());
  return choice;
}

// Opens the same video once for each frame time. The seek stands before its -i, so ffmpeg jumps
// near the time instead of decoding everything up to it. Output n is mapped to input n, which ties
// the frame number in the file name to its time; both loops must therefore run over the same
// count.
std::vector<std::string> preview_frames_command(const std::vector<std::string>& prefix,
                                                const std::filesystem::path& ffmpeg,
                                                const std::vector<std::string>& hardware_words,
                                                const std::filesystem::path& video, std::string_view demuxer,
                                                double duration, const std::filesystem::path& folder) {
  const auto input = media_formats::input_words(demuxer);
  std::vector<std::string> argv = prefix;
  argv.push_back(ffmpeg.string());
  for (const char* word : {"-y", "-skip_frame", "nokey"}) argv.emplace_back(word);
  argv.insert(argv.end(), hardware_words.begin(), hardware_words.end());
  for (const double time : preview_frame_times(duration)) {
    argv.emplace_back("-ss");
    // Seconds with three decimals: 16.25 becomes "16.250".
    argv.push_back(fmt::format("{:.3f}", time));
    argv.insert(argv.end(), input.begin(), input.end());
    argv.emplace_back("-i");
    argv.push_back(video.string());
  }
  for (std::size_t index = 0; index < PREVIEW_FRAME_COUNT; ++index) {
    argv.emplace_back("-map");
    argv.push_back(fmt::format("{}:v", index));
    // One frame for each output, 400 pixels wide with the height following the aspect ratio:
    // 1920x1080 becomes 400x225.
    for (const char* word : {"-frames:v", "1", "-vf", "scale=400:-1", "-c:v", "libwebp", "-quality", "80"})
      argv.emplace_back(word);
    argv.push_back(frame_path(folder, index).string());
  }
  return argv;
}

bool cut_preview_frames(const std::vector<std::string>& prefix, const std::filesystem::path& ffmpeg,
                        HardwareDecoding& hardware, const std::filesystem::path& video, std::string_view demuxer,
                        double duration, const std::filesystem::path& folder) {
  // Kept for the whole call, so the retry decision and the log line speak of the words this
  // attempt really used.
  const auto words = hardware.words();
  if (run_frames_command(preview_frames_command(prefix, ffmpeg, words, video, demuxer, duration, folder))) return true;
  if (words.empty()) return false;
  // The second attempt writes to the same file names; -y in the command lets it replace what the
  // first one left. When this fails too, the video or the tool is to blame, and hardware decoding
  // stays on for other videos.
  if (!run_frames_command(preview_frames_command(prefix, ffmpeg, {}, video, demuxer, duration, folder))) return false;
  hardware.turn_off();
  util::log::get("quillmarsh_lib::services::video_preview")
      ->info("[Preview] ffmpeg failed with {} and worked without it; previews decode in software from now on",
             fmt::join(words, " "));
  return true;
}

// Tries the paths in order until one yields a set; all of them are meant to hold the same content,
// so any one will do. A path that is gone or whose content has changed is passed over, and a
// failed attempt moves on to the next.
void generate_preview_frames(const std::vector<std::string>& paths, const std::string& file_hash,
                             const std::filesystem::path& library_root) {
  const auto named = preview_frames_folder(library_root, file_hash);
  if (!named) return;
  const auto& folder = *named;
  // Held until the function returns, so the folder stays reserved across all attempts.
  const auto running = InProgress::enter(folder);
  if (!running) return;
  for (const auto& text : paths) {
    const std::filesystem::path video(text);
    if (!regular_file_following_links(video) || !importer::file_matches_image_hash(video, file_hash)) continue;
    // Asked after the folder is reserved: a run that finished just before may have left a complete
    // set, and that one must not be made again.
    if (!existing_preview_frames(library_root, file_hash).empty()) return;
    if (make_preview_set(video, file_hash, folder)) return;
  }
}

}  // namespace quillmarsh::services::video_preview
