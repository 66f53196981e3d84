// Media kinds: which paths the library takes as images, videos or music,
// decided by the extension of the path's last component alone (content is
// never sniffed). Every ingestion path classes files with these tests.
//
// The last component ignores trailing separators and "." components; its
// extension is the text after its last dot, except that ".." and a name
// whose only dot is its first character have none, and a name ending in a
// dot has an empty one. Tests never fail: a path without a usable
// extension is simply not of that kind.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::importer {

// The last component of `path` as defined above; nullopt when there is none
// (empty path, "/", "..").
std::optional<std::string_view> last_component(std::string_view path);

// The raw extension of the last component (case kept); nullopt when none.
std::optional<std::string_view> path_extension(std::string_view path);

// The extension with full Unicode lower-casing; nullopt when the path has
// none or it is not valid UTF-8.
std::optional<std::string> lowered_extension(std::string_view path);

// The lower-case extensions of each kind; whoever names the same kinds
// elsewhere (the gallery's media-type filter in SQL) takes them from here.
inline constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {"png",  "jpg", "jpeg", "gif",
                                                                     "webp", "bmp", "tiff", "tif"};
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {"webm", "mp4", "mov", "avi", "mkv"};

// Images: png jpg jpeg gif webp bmp tiff tif. Videos: webm mp4 mov avi mkv.
bool is_image_file(std::string_view path);
bool is_video_file(std::string_view path);

// An image or a video whose name is not a multi-dot image name. Audio is
// not supported media in this sense (it goes to the music index).
bool is_supported_media_file(std::string_view path);

// An image extension on a last component holding two or more dots
// ("photo.edited.jpg", ".x.png"): such names are edits or hidden files.
bool is_multi_dot_image_name(std::string_view path);

// mp3 m4a aac ogg wav aif wma flac opus aiff, compared after ASCII
// lower-casing; the extension must be non-empty valid UTF-8.
bool is_audio_file(std::string_view path);

}  // namespace quillmarsh::services::importer
