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
// Pictures are shown as they are meant to be seen: an EXIF orientation
// (JPEG, WebP, TIFF) turns the thumbnail, as browsers turn the picture
// itself. The turn is made on the resized picture, as libvips' own
// thumbnailer does, since turning the full picture would need it whole in
// memory instead of read once from top to bottom; the box is fitted to the
// shown width and height all the same.
//
// Every thumbnail is written under a temporary name in the destination's
// folder (a work name, util/work_files.h, which the start-up clears when a
// killed process left one) and renamed into place only once complete, since
// thumbnails are served as immutable: a failure leaves nothing at the
// destination (an existing file there stays as it was). No operation creates
// directories or sends events. All block (decoding, encoding, ffmpeg);
// failures are logged here and reported as an outcome, never thrown.
//
// A picture's pixels are decoded, resized and encoded by the calling thread
// itself (not by libvips' shared worker threads), so that a thumbnail runs
// at the priority of the thread that asked for it.
//
// Content that makes no thumbnail is remembered by an empty marker file
// beside where its thumbnail would be (`thumbnails`/<16 hash characters>.failed),
// so that it is not decoded again each time it is shown; a changed file has
// a new hash, hence no marker, and gets a new attempt.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::services::importer {

inline constexpr std::uint32_t THUMBNAIL_SIZE = 400;          // made ahead of time
inline constexpr std::uint32_t ON_REQUEST_THUMBNAIL_SIZE = 300;  // made when a request finds none

// The lossless WebP encoder's effort (libwebp's `method` and `quality`, the
// `effort` and `Q` of libvips' webpsave). Lossless whatever they are: they
// only trade file size for encoding time.
inline constexpr int THUMBNAIL_WEBP_METHOD = 2;
inline constexpr int THUMBNAIL_WEBP_QUALITY = 0;

// Where the thumbnail of one piece of content lies.
struct ThumbnailSpec {
  // Whether `file_hash` may name files in the thumbnails folder: not empty
  // and made of ASCII letters and digits only. A stored hash is data from a
  // database file, and one holding "/" or ".." would reach files elsewhere;
  // whatever removes thumbnails by hash asks this first.
  static bool names_file(std::string_view file_hash);
  static std::filesystem::path folder(const std::filesystem::path& library_root);
  // folder(library_root) / (first 16 characters of `file_hash` + ".webp")
  static std::filesystem::path path(const std::filesystem::path& library_root, std::string_view file_hash);
  // folder(library_root) / (first 16 characters of `file_hash` + ".failed")
  static std::filesystem::path failure_marker(const std::filesystem::path& library_root, std::string_view file_hash);
};

// Whether content `file_hash` is remembered in `thumbnails_folder` as making
// no thumbnail.
bool thumbnail_failure_remembered(const std::filesystem::path& thumbnails_folder, std::string_view file_hash);

// Remembers it (an atomic write; a failed write is logged, and the content
// simply gets another attempt later).
void remember_thumbnail_failure(const std::filesystem::path& thumbnails_folder, std::string_view file_hash);

// How an attempt at a thumbnail ended.
enum class ThumbnailOutcome {
  Made,
  // The content makes none: the decoder refused it, it is too large to
  // decode, ffmpeg ran and cut no frame. The same bytes fail again.
  Refused,
  // Anything else: the file could not be opened, the write failed, ffmpeg is
  // missing, could not start or was stopped for taking too long.
  Failed,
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
// for path=...: ..." (with the decoder's own reason for this file) or
// "Failed to save thumbnail: ..." (error level) on failure.
ThumbnailOutcome make_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      std::uint32_t box);
// The same, true when made.
bool generate_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint32_t box);

// The resize, orientation, colour and encoding steps on an opened picture.
bool save_thumbnail(const vips::VImage& picture, const std::filesystem::path& destination, std::uint32_t box);

// Flattens 8-bit RGBA pixels (4 bytes each) onto white: alpha a = A / 255 in
// single precision, each colour c -> trunc(clamp(c * a + (1 - a) * 255)).
// Returns 8-bit RGB pixels (3 bytes each).
std::string flatten_onto_white(std::string_view rgba);

// A picture beside the video ("<name>[-poster|-thumb|-fanart].<jpg|jpeg|png|webp>"
// for the file name, then the stem; then folder/poster/thumb/cover in the
// folder), else a frame from ffmpeg at half the duration (0.5 s for clips
// of at most a second or without a probe) and then at 0. Logged under the
// media tools' target when neither gave a thumbnail.
ThumbnailOutcome make_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                                      std::uint32_t box);
// The same, true when made.
bool generate_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                              std::uint32_t box);

// The library's thumbnail of content `file_hash` at ThumbnailSpec::path, made
// from `source` (a video by its extension) unless that content is remembered
// as making none (Refused, without an attempt). A refusal is remembered while
// `source` still holds that content.
ThumbnailOutcome make_library_thumbnail(const std::filesystem::path& library_root, std::string_view file_hash,
                                        const std::filesystem::path& source, std::uint32_t box);

}  // namespace quillmarsh::services::importer
