// Media files made at test time: pictures through libvips, videos and audio
// through ffmpeg's lavfi sources, and WebP files read back for checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

// A picture of `width` x `height` filled with `pixel` (one value per band:
// 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA), saved in the format that
// `format_suffix` names to libvips (".png", ".jpg", ".webp", ".gif", ".tif",
// options allowed, for example ".png[bitdepth=16]"), whatever the file name.
void write_picture(const std::filesystem::path& path, int width, int height, const std::vector<double>& pixel,
                   const std::string& format_suffix);

// A blue RGB picture with a red block over its top-left quarter (half of
// each side), saved with EXIF orientation `orientation` (1..8) in the format
// `format_suffix` names: libvips writes the tag for JPEG, WebP and TIFF.
void write_oriented_picture(const std::filesystem::path& path, int width, int height, int orientation,
                            const std::string& format_suffix = ".jpg");

// A 16-bit grey PNG with samples of `value` (0..65535).
void write_grey16_png(const std::filesystem::path& path, int width, int height, int value);

// Runs ffmpeg quietly with these arguments (after "-y"); throws with its
// error output when it fails.
void run_ffmpeg(std::vector<std::string> arguments);

// An MP4 (MPEG-4 part 2) clip of the lavfi test pattern.
void write_video(const std::filesystem::path& path, double seconds, int width, int height);

// A short sine tone in the format the extension names (mp3, wav, ...).
void write_audio(const std::filesystem::path& path, double seconds);

// The same with tags (ffmpeg's metadata keys: title, artist, album,
// album_artist, date, track, disc, genre) and, for containers that carry
// one (mp3, flac, m4a), `cover` attached as the front cover.
void write_tagged_audio(const std::filesystem::path& path, double seconds,
                        const std::vector<std::pair<std::string, std::string>>& tags,
                        const std::filesystem::path& cover = {});

struct DecodedPicture {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<unsigned char> pixels;  // 8-bit, interleaved
  unsigned char at(int x, int y, int band) const {
    return pixels[static_cast<std::size_t>((y * width + x) * bands + band)];
  }
};

DecodedPicture decode_picture(const std::filesystem::path& path);

// WebP container facts read from the RIFF chunks.
struct WebpFacts {
  bool riff_webp = false;
  bool lossless = false;     // a VP8L chunk
  bool has_metadata = false;  // ICCP, EXIF or XMP chunks
};
WebpFacts inspect_webp(const std::string& bytes);

}  // namespace quillmarsh::test
