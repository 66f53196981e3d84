// Thumbnails: one small WebP per content hash and library, shown for every
// image and video with that content.
//
// The file is `thumbnails`/<first 16 characters of file_hash>.webp under the
// library root. Pictures are fitted into an S x S box (aspect kept, each side
// at least 1 pixel, small pictures enlarged), resampled by area averaging,
// turned into 8-bit RGB (alpha flattened onto white) and written as lossless
// WebP without metadata. Videos take a picture kept beside them (poster,
// fanart, folder cover) the same way, else one frame cut by ffmpeg (lossy
// WebP, quality 85, S pixels wide).
//
// Every thumbnail is written under a temporary name in the destination's
// folder (a work name, util/work_files.h, which the start-up clears when a
// killed process left one) and renamed into place only once complete, since
// thumbnails are served as immutable: a failure leaves nothing at the
// destination (an existing file there stays as it was). No operation creates
// directories or sends events. All block (decoding, encoding, ffmpeg);
// failures are logged here and reported as `false`, never thrown.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::services::importer {

inline constexpr std::uint32_t THUMBNAIL_SIZE = 400;          // made ahead of time
inline constexpr std::uint32_t ON_REQUEST_THUMBNAIL_SIZE = 300;  // made when a request finds none

// Where the thumbnail of one piece of content lies.
struct ThumbnailSpec {
  static std::filesystem::path folder(const std::filesystem::path& library_root);
  // folder(library_root) / (first 16 characters of `file_hash` + ".webp")
  static std::filesystem::path path(const std::filesystem::path& library_root, std::string_view file_hash);
};

// The size that fits w x h into a box x box square, rounding halves away
// from zero, each side at least 1.
struct ThumbnailSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ThumbnailSize fit_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// Decodes `source` (decoder by extension) and writes its thumbnail to
// `destination`, replacing a file there. Logs "[Thumbnail] Decoder failed
// for path=...: ..." or "Failed to save thumbnail: ..." (error level) and
// returns false on failure.
bool generate_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint32_t box);

// The resize, colour and encoding steps on an opened picture.
bool save_thumbnail(const vips::VImage& picture, const std::filesystem::path& destination, std::uint32_t box);

// Flattens 8-bit RGBA pixels (4 bytes each) onto white: alpha a = A / 255 in
// single precision, each colour c -> trunc(clamp(c * a + (1 - a) * 255)).
// Returns 8-bit RGB pixels (3 bytes each).
std::string flatten_onto_white(std::string_view rgba);

// A picture beside the video ("<name>[-poster|-thumb|-fanart].<jpg|jpeg|png|webp>"
// for the file name, then the stem; then folder/poster/thumb/cover in the
// folder), else a frame from ffmpeg at half the duration (0.5 s for clips
// of at most a second or without a probe) and then at 0. False when
// neither gave a thumbnail (logged under the media tools' target).
bool generate_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                              std::uint32_t box);

}  // namespace quillmarsh::services::importer
