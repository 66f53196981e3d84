// Adjustment previews: the whole picture rendered with brightness, contrast
// and gamma into a lossless WebP in the library's preview cache, before the
// values are written into the file for good.
//
// A preview's file name binds it to everything it was made from:
//   {library uuid}_{directory id}_{image id}_{source file_hash}_{adjustment hash}_{preview key}.webp
// in `preview_cache` under the library root, so a stale preview is known by
// its name alone: it is served only while the image's `file_hash` is still
// the one in its name. The adjustment hash is XXH64 of "b_c_g" (16 hex
// digits), the preview key the clock in nanoseconds (32 hex digits), so two
// renders never share a name. Nothing sweeps the cache: a preview stays
// until a DELETE names it.
//
// A render reads the source once into a private snapshot in the cache
// folder, checks the snapshot's content against the expected hash and reads
// only the snapshot from then on, so a source changed meanwhile can never
// reach a preview published under the old hash. The preview is written
// under a temporary name, flushed and renamed into place, so it is complete
// from its first moment. The pixels are those of apply_pixel_adjustments,
// turned the way the source's EXIF orientation says so that the preview is
// shown the same way up as the original. The image file, its rows and its
// thumbnail are never written.
//
// Errors are util::DomainError. Blocking.
#pragma once

#include "services/images/adjust_pixels.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::services::images {

// libwebp's lossless `method` and `quality` for previews: the fastest
// setting (libvips' webpsave effort 0). Lossless whatever they are; a
// full-size preview at the default effort takes several times longer.
inline constexpr int PREVIEW_WEBP_METHOD = 0;
inline constexpr int PREVIEW_WEBP_QUALITY = 0;

// XXH64 (seed 0) of "{brightness}_{contrast}_{gamma}" as 16 hex digits.
std::string adjustment_hash(const ImageAdjustmentRequest& values);

// The clock in nanoseconds since 1970 (0 before), as 32 hex digits.
std::string new_preview_key();

// The three tokens a preview URL carries back.
struct PreviewToken {
  std::string adjustment_hash;
  std::string preview_key;
  std::string source_file_hash;
};

// Each token, in this order, must be 1 to 128 bytes of ASCII letters,
// digits, '-' and '_': Invalid "Invalid adjustment hash", "Invalid preview
// key" or "Invalid source file hash".
void validate_preview_token(const PreviewToken& token);

// `preview_cache` under the library root.
std::filesystem::path preview_cache_folder(const std::filesystem::path& library_root);

// The preview's file name (see above).
std::string preview_file_name(std::string_view library_uuid, std::int64_t directory_id, std::int64_t image_id,
                              const PreviewToken& token);

// Renders the preview of `source` (expected to hold content `expected_hash`)
// into `cache_folder`/`file_name`:
//   Invalid "Image changed since the adjustment operation started" when the
//     source or its snapshot no longer holds that content; Internal "Hash
//     error: {}" when either cannot be hashed;
//   Internal "IO error: {}" (cache folder, snapshot copy, flush);
//   Internal "Failed to open image: {}" (the snapshot is decoded by the
//     source's extension; none, or an unknown one, fails here);
//   Internal "Failed to save preview: {}", "Failed to publish preview: {}".
// No working file is left behind on any outcome (removal is best effort).
void render_adjustment_preview(const std::filesystem::path& source, std::string_view expected_hash,
                               const std::filesystem::path& cache_folder, const std::string& file_name,
                               const ImageAdjustmentRequest& values);

}  // namespace quillmarsh::services::images
