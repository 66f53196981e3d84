/*
 * Sorts paths into image, video and audio by their extension, from the path's text alone and
 * without touching the disk. The checks build on one another: the last component gives the name,
 * the text after its last dot gives the extension, and the lowered extension is looked up in a
 * list. A path without a usable name or extension is of no kind.
 */
#include "services/importer/media_kinds.h"

#include "util/text.h"

#include <algorithm>
#include <array>

namespace quillmarsh::services::importer {
namespace {

constexpr std::array<std::string_view, 10> AUDIO_EXTENSIONS = {"mp3", "m4a", "aac", "ogg", "wav",
                                                                "aif", "wma", "flac", "opus", "aiff"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Returns a view into the caller's text. Trailing slashes and "." parts are skipped: "a/b/./"
// gives "b", while "a/.." and "/" give nothing.
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      continue;
    }
    if (name.empty() || name == "..") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // A name's leading dot starts no extension, so ".jpg" has none; "a." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> lowered_extension(std::string_view path) {
  auto extension = path_extension(path);
  if (!extension) return std::nullopt;
  return util::unicode_lower(*extension);
}

bool is_image_file(std::string_view path) {
  auto extension = lowered_extension(path);
  return extension && listed(IMAGE_EXTENSIONS, *extension);
}

bool is_video_file(std::string_view path) {
  auto extension = lowered_extension(path);
  return extension && listed(VIDEO_EXTENSIONS, *extension);
}

bool is_multi_dot_image_name(std::string_view path) {
  if (!is_image_file(path)) return false;
  auto name = last_component(path);
  if (!name) return false;
  auto lowered = util::unicode_lower(*name);
  if (!lowered) return false;
  // The extension's own dot counts: "a.b.jpg" has 2 and "a.jpg" has 1.
  return std::count(lowered->begin(), lowered->end(), '.') >= 2;
}

bool is_supported_media_file(std::string_view path) {
  return (is_image_file(path) || is_video_file(path)) && !is_multi_dot_image_name(path);
}

bool is_audio_file(std::string_view path) {
  auto extension = path_extension(path);
  // The extension must be valid UTF-8 and not empty before it is lowered and looked up.
  if (!extension || extension->empty() || !util::is_valid_utf8(*extension)) return false;
  return listed(AUDIO_EXTENSIONS, util::ascii_lower(*extension));
}

}  // namespace quillmarsh::services::importer
