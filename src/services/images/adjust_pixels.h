// Brightness, contrast and gamma on a decoded picture: the one pixel
// operation that both the adjustment preview and the adjusted file use, so
// that a preview shows the very pixels that applying the same values to the
// same source writes before they are encoded.
//
// The result is a pure function of the source's 8-bit RGBA pixels and the
// three values, the same to the byte on every run and machine: every value
// goes through the same single-precision steps in the same order (the
// translation unit is built without contraction into fused multiply-adds
// and without fast-math), and a per-value noise drawn from SipHash-1-3 of
// the value's index keeps flat areas from banding. The operation checks no
// ranges (validate_adjustments does, before) and touches no file or shared
// state; any number of calls may run at once. Blocking.
#pragma once

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::services::images {

// The adjustment values; 0 leaves a stage out.
struct ImageAdjustmentRequest {
  std::int32_t brightness = 0;  // -200 .. +200: scales every colour value
  std::int32_t contrast = 0;    // -100 .. +100: about the pivot 127
  std::int32_t gamma = 0;       // -100 .. +100: positive brightens mid-tones
  bool operator==(const ImageAdjustmentRequest&) const = default;
};

// An adjusted picture: 8 bits per channel, RGBA when the source has an alpha
// channel (grey with alpha or RGBA, at any depth), RGB otherwise, rows top to
// bottom without padding.
struct AdjustedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::string pixels;
  int bands() const { return has_alpha ? 4 : 3; }
};

// SipHash-1-3 (highwayhash's) of `message` under the 128-bit `key` (bytes
// in order), as the 64-bit number whose little-endian bytes are the digest.
std::uint64_t siphash13(const std::array<unsigned char, 16>& key, std::string_view message);

// The noise source: siphash13 with the all-zero key over the 8-byte
// little-endian encoding of `index`.
std::uint64_t dither_hash(std::uint64_t index);

// The operation on 8-bit RGBA pixels (`width` x `height`, 4 bytes each):
// brightness, contrast, gamma, the noise and the truncating write-back.
// Alpha bytes are copied as they are.
AdjustedImage adjust_rgba_pixels(std::string_view rgba, std::uint32_t width, std::uint32_t height, bool has_alpha,
                                 const ImageAdjustmentRequest& values);

// The source turned into 8-bit RGBA by libvips' own conversion (grey copied
// into red, green and blue; 16-bit channels shifted down by 8 bits, as
// libvips turns RGB16 and GREY16 into sRGB; a missing alpha becomes 255),
// then adjusted. Throws services::importer::VipsFailure when libvips cannot
// decode the pixels (they are decoded here).
AdjustedImage apply_pixel_adjustments(const vips::VImage& source, const ImageAdjustmentRequest& values);

}  // namespace quillmarsh::services::images
