// Direct media files: one video or image opened from outside the library (the
// open-file dialog, the command line at start-up, a second start). This
// module turns a path into the record the page receives, derives the
// record's stable id, and keeps the application state's direct-file table,
// which holds at most the latest file under a fresh random token; the page
// reads the file from GET /api/direct-files/{token} (route.h).
#pragma once

#include "direct_file/probe.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmarsh::app {
struct AppState;
}

namespace quillmarsh::direct_file {

// Extensions that qualify, compared after ASCII lower-casing. Videos are probed.
inline constexpr std::array<std::string_view, 15> VIDEO_EXTENSIONS = {
    "3gp", "avi", "flv", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "mts", "ogv", "ts", "webm", "wmv"};
inline constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {"bmp", "gif",  "jpeg", "jpg",
                                                                     "png", "tif", "tiff", "webp"};

// A refusal of a path or of writing a record; what() is the text the page sees.
class DirectFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DirectMediaFile {
  std::int64_t id = 0;
  std::string filename;
  std::string original_filename;
  std::filesystem::path file_path;  // canonical
  std::string url;                  // "/api/direct-files/<token>" once registered
  std::string direct_file_token;
  bool direct_file = true;
  bool svp = false;
  bool muted = false;
  std::optional<double> video_fps;
  std::optional<std::uint64_t> video_width;
  std::optional<std::uint64_t> video_height;

  // The page's form: id, filename, original_filename, file_path, url,
  // direct_file_token, direct_file, svp, muted, video_fps (null when absent
  // or not finite), video_width, video_height. Throws DirectFileError "path
  // contains invalid UTF-8 characters" when file_path is not UTF-8.
  nlohmann::json serialize() const;
};

// The record's id for a canonical path: SipHash-1-3 under the zero key over
// the path's components without separators followed by their byte count (u64
// little-endian), h; then -1 - (h mod 2147483647). Stable across runs.
std::int64_t media_file_id(const std::filesystem::path& canonical_path);

// Describes `path` (relative paths against the working directory) without
// registering it: canonical path, type by extension, id, and for a video the
// probe's values. Throws DirectFileError: "cannot open media file: <system
// text>", "selected media path is not a regular file", "selected file has no
// supported media extension", "unsupported media extension: <ext>",
// "selected media filename is not valid UTF-8". Blocking (ffprobe, killed
// after `probe_time_limit` when one is given; the video values then stay
// absent).
DirectMediaFile describe_media_path(const std::filesystem::path& path,
                                    std::optional<std::chrono::milliseconds> probe_time_limit = std::nullopt);

// Makes `path` the one direct file, under a fresh token (the earlier file's
// token stops working); returns the token.
std::string register_direct_file(app::AppState& state, const std::filesystem::path& path);

// Registers the record's file and fills its url and token.
void register_record(app::AppState& state, DirectMediaFile& record);

// Withdraws the token if it is the current one; any other token is ignored.
void release_direct_file(app::AppState& state, std::string_view token);

// The registered file of a token.
std::optional<std::filesystem::path> find_direct_file(const app::AppState& state, std::string_view token);

// The media file named on the command line at start-up, until the page takes
// it. The start-up check of that file (a video is probed) runs off the main
// thread after this state is registered; taking it waits until the check has
// settled. Thread-safe.
class StartupMediaState {
 public:
  // Marks the check as running: take() waits until settle().
  void begin_check();
  // Ends the check with its outcome (nothing: no start-up file).
  void settle(std::optional<DirectMediaFile> file);
  // The start-up file, once; later calls answer nothing. Blocks while the
  // check runs.
  std::optional<DirectMediaFile> take();

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool checking_ = false;
  std::optional<DirectMediaFile> file_;
};

}  // namespace quillmarsh::direct_file
