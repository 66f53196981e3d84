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
//
// libvips (8.14) keeps one error buffer for the whole process: every thread
// appends to it, libvips' own worker threads included, and nothing clears it
// unless asked, so the text a failure finds there may be another file's, or
// nothing when another thread has just cleared it. Every use of libvips in
// the program therefore runs through run_vips_work, which gives each failure
// the text of its own operation.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// Opens the image at `path` with the decoder its extension names, inside
// run_vips_work: what is refused before libvips is asked (no decoder for the
// extension, an unreadable or empty file, a BMP without its signature) throws
// ImageDecodeError, libvips' own refusal throws vips::VError.
vips::VImage open_image(const std::filesystem::path& path, const OpenOptions& options = {});

// The decoder's allocation limit for one picture: what `picture` would take decoded, against 512 MiB.
// Empty when it fits; otherwise the refusal's text ("Memory limit exceeded: …").
std::optional<std::string> exceeds_decode_limit(const vips::VImage& picture);

// Width and height as the header declares them (no orientation applied), no
// pixels decoded. Throws ImageDecodeError.
Dimensions image_header_dimensions(const std::filesystem::path& path);

// Why the picture at `path` does not decode whole (every pixel read), or
// nothing when it does. Never throws.
std::optional<std::string> picture_decode_failure(const std::filesystem::path& path);

// Width and height of any media file: the ffprobe probe for a video, the
// image header otherwise. Nothing on any failure (missing file, unreadable
// header, no decoder for the extension, no probe result).
std::optional<Dimensions> media_dimensions(const std::filesystem::path& path);

// A libvips failure with the text of its own operation: the error buffer's
// lines (one line each, joined by "; "), else the warnings libvips logged
// during the operation, else "libvips gave no reason".
class VipsFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace vips_work_detail {

// Turns at libvips work: any number side by side, or one alone. A turn alone
// is granted once every running turn has ended and is served before turns
// asked for later, so a steady stream of work cannot hold it off.
class SharedTurn {
 public:
  SharedTurn();
  ~SharedTurn();
  SharedTurn(const SharedTurn&) = delete;
  SharedTurn& operator=(const SharedTurn&) = delete;
};

// Alone, with the error buffer cleared on entry and on leaving, and libvips'
// warnings collected meanwhile.
class SoleTurn {
 public:
  SoleTurn();
  ~SoleTurn();
  SoleTurn(const SoleTurn&) = delete;
  SoleTurn& operator=(const SoleTurn&) = delete;
  // What the turn's work left in the buffer, else the warnings it logged.
  std::string failure_text() const;
};

}  // namespace vips_work_detail

// Runs `work`, a sequence of libvips calls that reports libvips' failures as
// vips::VError, and returns its result. Side by side with other libvips work
// while it succeeds; when it fails, its text read then could be anyone's, so
// it runs once more alone with the buffer cleared right before, and throws
// VipsFailure with that run's own text (or returns the run's result when the
// failure has passed). Failures are rare, so the second run costs little.
// Other exceptions leave at once. `work` must be safe to run twice and must
// not call run_vips_work itself (a turn alone would wait for its own turn).
template <class Work>
std::invoke_result_t<Work&> run_vips_work(Work&& work) {
  {
    vips_work_detail::SharedTurn turn;
    try {
      return work();
    } catch (const vips::VError&) {
      // Its text may belong to another thread's failure: run again alone.
    }
  }
  vips_work_detail::SoleTurn turn;
  try {
    return work();
  } catch (const vips::VError&) {
    throw VipsFailure(turn.failure_text());
  }
}

}  // namespace quillmarsh::services::importer
