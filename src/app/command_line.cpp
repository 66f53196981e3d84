/*
 * Picks the flags and the one media path out of a command line, then resolves and describes that
 * file. Flags are compared as paths, component by component, so "--svp//" counts as --svp while
 * "--svp/x" does not. Parsing does not touch the disk; check_media_file does.
 */
#include "app/command_line.h"

#include <algorithm>
#include <string_view>

namespace quillmarsh::lib {
namespace {

// The components of a path text as a path reader sees them: the root, then
// each non-empty component; "." only where it leads a relative path.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  if (!text.empty() && text.front() == '/') parts.push_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    // Decided by what has been collected so far: "./a" keeps its ".", but "a/./b" and "/./a" drop
    // it. ".." is kept as an ordinary component.
    const bool leading = parts.empty();
    if (!part.empty() && (part != "." || leading)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) { return components(a) == components(b); }

CommandLineMedia parse_command_line(const std::vector<std::string>& arguments) {
  CommandLineMedia media;
  for (const auto& argument : arguments) {
    if (same_path(argument, "--svp")) media.svp = true;
    if (same_path(argument, "--mute")) media.muted = true;
  }
  for (const auto& argument : arguments) {
    // For {"--svp", "a.mkv", "b.mkv"} the candidate is a.mkv. An empty argument also ends the
    // search.
    if (argument.empty() || argument.front() != '-') {
      media.candidate = argument;
      break;
    }
  }
  return media;
}

direct_file::DirectMediaFile check_media_file(const std::string& path,
                                              const std::filesystem::path& working_directory) {
  std::filesystem::path target(path);
  // An empty path stays empty; joined, it would name the working directory itself.
  if (!path.empty() && target.is_relative() && !working_directory.empty()) target = working_directory / target;
  return direct_file::describe_media_path(target, COMMAND_LINE_PROBE_LIMIT);
}

}  // namespace quillmarsh::lib
