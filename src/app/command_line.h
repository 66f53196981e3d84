// The media file named on a command line, for a first start (the setup step)
// and a second start (the hand-off to the running instance): the flags
// --svp and --mute anywhere, and the first argument that is not an option as
// the one media path tried.
#pragma once

#include "direct_file/media_file.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::lib {

struct CommandLineMedia {
  bool svp = false;    // an argument equal to --svp (as a path: "--svp/" counts)
  bool muted = false;  // likewise --mute
  // The first argument that is empty or does not begin with "-", as given;
  // later arguments are never tried.
  std::optional<std::string> candidate;
};

// `arguments` without the program path.
CommandLineMedia parse_command_line(const std::vector<std::string>& arguments);

// Whether two texts name the same path component by component (repeated and
// trailing separators and inner "." components do not count).
bool same_path(const std::string& a, const std::string& b);

// How long the video probe of a command line's file may take: a file on a
// stalled network mount must not keep a start waiting.
inline constexpr std::chrono::seconds COMMAND_LINE_PROBE_LIMIT{5};

// The media file at `path`, a relative path taken from `working_directory`
// (the process's own when empty): the direct-file description with svp and
// muted false. Throws direct_file::DirectFileError with the refusal text.
// Blocking (a video is probed, at most COMMAND_LINE_PROBE_LIMIT): call it
// off the main thread.
direct_file::DirectMediaFile check_media_file(const std::string& path,
                                              const std::filesystem::path& working_directory = {});

}  // namespace quillmarsh::lib
