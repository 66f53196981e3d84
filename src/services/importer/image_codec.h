// Image decoding for dimensions and thumbnails, over libvips.
//
// The decoder is chosen by the file name's extension alone (png, jpg/jpeg,
// gif, webp, bmp, tif/tiff, in any letter case); the content is never
// sniffed, so a PNG named .jpg goes to the JPEG decoder and fails there.
// Opening reads the header only; pixels are decoded when asked for.
//
// libvips starts once per process with its operation cache off: the import
// reads files that change on disk under the same name, and a cached decode
// would hand back the old picture.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmarsh::services::importer {

void ensure_image_codec();

class ImageDecodeError : public std::runtime_error {
 public:
  enum class Kind {
    Io,           // the file cannot be opened or read
    Unsupported,  // no extension, or one that names no decoder
    Decoding,     // the content is not valid for the format
  };
  ImageDecodeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

enum class PixelAccess {
  Random,      // any order (header reads)
  Sequential,  // top to bottom once, as a thumbnail reads it
};

struct OpenOptions {
  PixelAccess access = PixelAccess::Random;
  // Decode at 1/n size where the format can (JPEG: 1, 2, 4 or 8).
  int jpeg_shrink = 1;
  // Decode at this scale where the format can (WebP), 1 for none.
  double webp_scale = 1.0;
};

// Opens the image at `path` with the decoder its extension names. Throws
// ImageDecodeError.
vips::VImage open_image(const std::filesystem::path& path, const OpenOptions& options = {});

// Width and height as the header declares them (no orientation applied), no
// pixels decoded. Throws ImageDecodeError.
Dimensions image_header_dimensions(const std::filesystem::path& path);

// Width and height of any media file: the ffprobe probe for a video, the
// image header otherwise. Nothing on any failure (missing file, unreadable
// header, no decoder for the extension, no probe result).
std::optional<Dimensions> media_dimensions(const std::filesystem::path& path);

// libvips' last error text for one of its failures, without trailing blanks.
std::string vips_error_text(const vips::VError& error);

}  // namespace quillmarsh::services::importer
