/*
 * Pins the pixel adjustment arithmetic down to exact output bytes. Small RGBA byte strings go
 * through adjust_rgba_pixels, which applies brightness, then contrast, then gamma, adds a dither
 * noise and truncates to eight bits. The noise depends on the index of the colour value, through
 * dither_hash, so expected bytes can be worked out by hand; the SipHash tests check that hash on
 * its own. Pictures from libvips enter through apply_pixel_adjustments instead and must arrive at
 * the same bytes. The last test covers the range check on the three values.
 */
#include "services/images/adjust_pixels.h"
#include "services/images/adjust_source.h"
#include "services/importer/image_codec.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::services::images {
namespace {

using Values = ImageAdjustmentRequest;

std::string bytes_of(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::vector<int> ints_of(const std::string& bytes) {
  std::vector<int> out;
  // Reading through unsigned char keeps bytes above 127 positive; where char is signed, 200 would
  // otherwise come back as -56.
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

// A 1 x 1 opaque picture through the operation, as red, green, blue.
std::vector<int> adjust_one(std::vector<int> rgb, Values values) {
  // The input has four bytes per pixel even for an opaque picture. With the alpha flag false the
  // 255 is dropped again, so three values come back.
  rgb.push_back(255);
  return ints_of(adjust_rgba_pixels(bytes_of(rgb), 1, 1, false, values).pixels);
}

TEST(SipHash13, MatchesThePublishedVectors) {
  // Key 00..0f, message 00..(n-1) for vector n.
  const std::vector<std::pair<int, std::uint64_t>> vectors = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {2, 0x82cb9b024dc7d44dULL},
      {3, 0x8bf80ab8e7ddf7fbULL},  {4, 0xcf75576088d38328ULL},  {5, 0xdef9d52f49533b67ULL},
      {6, 0xc50d2b50c59f22a7ULL},  {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
      {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL},
      {63, 0x9d199062b7bbb3a8ULL},
  };
  std::array<unsigned char, 16> key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  std::string message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  for (const auto& [length, expected] : vectors)
    EXPECT_EQ(siphash13(key, std::string_view(message).substr(0, length)), expected) << "length " << length;
}

TEST(SipHash13, DitherNoiseIsTheZeroKeyHashOfTheLittleEndianIndex) {
  // Called one after another on one thread: the reused context must start
  // afresh for every index.
  EXPECT_EQ(dither_hash(0) % 1000, 413u);
  EXPECT_EQ(dither_hash(1) % 1000, 257u);
  EXPECT_EQ(dither_hash(2) % 1000, 982u);
  // 0x0102030405060708 has eight different bytes, so a wrong byte order shows: little-endian feeds
  // 08 first and 01 last. Shifting by 8 * i picks byte i whatever the machine's own byte order.
  for (std::uint64_t index : {0ULL, 1ULL, 2ULL, 0x0102030405060708ULL, 123456789ULL}) {
    std::string le;
    for (int i = 0; i < 8; ++i) le.push_back(static_cast<char>((index >> (8 * i)) & 0xff));
    EXPECT_EQ(dither_hash(index), siphash13({}, le)) << index;
  }
}

struct PixelCase {
  const char* name;
  std::vector<int> source;
  Values values;
  std::vector<int> expected;
};

// The noise is r / 1000 - 0.5 for the hash remainder r. Brightness +50 scales by 1.5: 100 gives
// 150 - 0.087 = 149.913, so 149, while 200 gives 300 and is clamped to 255. Contrast +20 stretches
// the distance from 127 by 1.2: 100 gives 94.6, less 0.087 is 94.513, so 94. Below -100 the
// brightness factor turns negative, and the clamp at 0 keeps the result black.
TEST(PixelAdjustments, OnePixelTable) {
  const std::vector<PixelCase> cases = {
      // The worked example: r = 413, 257, 982 give noise -0.087, -0.243, +0.482.
      {"neutral values still dither", {100, 150, 200}, {0, 0, 0}, {99, 149, 200}},
      {"brightness +50", {100, 150, 200}, {50, 0, 0}, {149, 224, 255}},
      {"contrast +20 about 127", {100, 150, 200}, {0, 20, 0}, {94, 154, 215}},
      {"brightness -100 is black", {100, 150, 200}, {-100, 0, 0}, {0, 0, 0}},
      {"brightness -150 is black", {100, 150, 200}, {-150, 0, 0}, {0, 0, 0}},
      {"brightness -200 is black", {255, 255, 255}, {-200, 0, 0}, {0, 0, 0}},
      {"gamma +100 brightens mid-tones", {100, 150, 200}, {0, 0, 100}, {186, 213, 236}},
      // 123.9936 before truncation: a fused multiply-add would move it.
      {"gamma -100 darkens mid-tones", {100, 150, 200}, {0, 0, -100}, {15, 51, 123}},
      // 400 after brightness, 263.5 after contrast: a clamp at the
      // brightness stage would give 191 instead.
      {"no clamp between brightness and contrast", {200, 200, 200}, {100, -50, 0}, {255, 255, 255}},
      // The gamma stage clamps 400 to 255 first; the amplitude is 0.75.
      {"gamma clamps before its curve", {200, 200, 200}, {100, 0, 50}, {254, 254, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(adjust_one(c.source, c.values), c.expected) << c.name;
}

TEST(PixelAdjustments, AlphaIsCarriedOverAndTransparentColoursAreAdjusted) {
  // Two pixels: half transparent and fully transparent.
  const std::string rgba = bytes_of({100, 150, 200, 128, 10, 20, 30, 0});
  const auto with_alpha = adjust_rgba_pixels(rgba, 2, 1, true, {50, 0, 0});
  EXPECT_TRUE(with_alpha.has_alpha);
  const std::vector<int> got = ints_of(with_alpha.pixels);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 3), (std::vector<int>{149, 224, 255}));
  EXPECT_EQ(got[3], 128);
  EXPECT_EQ(got[7], 0);
  // The transparent pixel's colours went through the stages like any other.
  const auto opaque = adjust_rgba_pixels(bytes_of({100, 150, 200, 255, 10, 20, 30, 255}), 2, 1, false, {50, 0, 0});
  const std::vector<int> opaque_values = ints_of(opaque.pixels);
  // Opaque output has three values per pixel, so the second pixel starts at 3 there and at 4 here.
  // The colours must match exactly, so alpha bytes may not shift the noise index.
  EXPECT_EQ(std::vector<int>(got.begin() + 4, got.begin() + 7),
            std::vector<int>(opaque_values.begin() + 3, opaque_values.end()));
  // Scaled by 1.5, the value 10 becomes 15 and ends at 14 or 15 after the noise, so colours that
  // were skipped would show here.
  EXPECT_NE(std::vector<int>(got.begin() + 4, got.begin() + 7), (std::vector<int>{10, 20, 30}));
}

TEST(PixelAdjustments, EmptyPicturesStayEmptyOfTheSameKind) {
  for (bool alpha : {false, true}) {
    const auto zero_wide = adjust_rgba_pixels("", 0, 5, alpha, {10, 10, 10});
    EXPECT_EQ(zero_wide.width, 0u);
    EXPECT_EQ(zero_wide.height, 5u);
    EXPECT_EQ(zero_wide.has_alpha, alpha);
    EXPECT_TRUE(zero_wide.pixels.empty());
  }
}

TEST(PixelAdjustments, LargePicturesGiveTheSameNoiseEveryWhere) {
  // Enough values for the work to be split over threads: every value must
  // still get the noise of its own index.
  constexpr std::uint32_t side = 1000;
  // The fourth byte of each pixel is 100 as well, but the alpha flag is false, so three million
  // colour values come out.
  const std::string grey(static_cast<std::size_t>(side) * side * 4, static_cast<char>(100));
  const auto first = adjust_rgba_pixels(grey, side, side, false, {});
  const auto second = adjust_rgba_pixels(grey, side, side, false, {});
  ASSERT_EQ(first.pixels.size(), static_cast<std::size_t>(side) * side * 3);
  EXPECT_EQ(first.pixels, second.pixels);
  // Mismatches are counted and reported once; an EXPECT per value could print millions of
  // failures.
  std::size_t wrong = 0;
  for (std::size_t j = 0; j < first.pixels.size(); ++j) {
    // A grey of 100 reveals the sign of its noise: a remainder of 500 or more adds zero or more
    // and truncates to 100, while a smaller one, such as 413, gives 99.913 and so 99.
    const int expected = dither_hash(j) % 1000 >= 500 ? 100 : 99;
    if (static_cast<unsigned char>(first.pixels[j]) != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// Decoded pictures as libvips gives them.
vips::VImage picture(const std::vector<double>& pixel, VipsBandFormat format, VipsInterpretation interpretation,
                     int width = 1) {
  importer::ensure_image_codec();
  // The cast comes before new_from_image because the new constant image takes its format from the
  // image it is called on, with one band per entry of `pixel`. The final copy relabels the
  // interpretation without converting pixel values.
  return vips::VImage::black(width, 1)
      .cast(format)
      .new_from_image(pixel)
      .copy(vips::VImage::option()->set("interpretation", interpretation));
}

struct DecodedCase {
  const char* name;
  vips::VImage source;
  bool has_alpha;
  std::vector<int> expected;
};

TEST(PixelAdjustments, DecodedLayoutsBecomeEightBitRgbOrRgba) {
  const std::vector<DecodedCase> cases = {
      {"8-bit RGB", picture({100, 150, 200}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB), false, {99, 149, 200}},
      // Grey is copied into the three channels, whose noise differs.
      {"8-bit grey", picture({100}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W), false, {99, 99, 100}},
      {"8-bit grey with alpha", picture({100, 40}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W), true,
       {99, 99, 100, 40}},
      // 16-bit channels lose their low byte: 0x64ff is 100, not 101.
      {"16-bit grey", picture({0x64ff}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_GREY16), false, {99, 99, 100}},
      {"16-bit RGBA", picture({0x64ff, 0x96ff, 0xc8ff, 0x80ff}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16), true,
       {99, 149, 200, 128}},
  };
  for (const auto& c : cases) {
    // Neutral values leave the noise as the sole change, so a wrong conversion shows directly.
    // Alpha takes no noise: 0x80ff becomes 128 and 40 stays 40.
    const auto result = apply_pixel_adjustments(c.source, {});
    EXPECT_EQ(result.has_alpha, c.has_alpha) << c.name;
    EXPECT_EQ(result.width, 1u) << c.name;
    EXPECT_EQ(result.height, 1u) << c.name;
    EXPECT_EQ(ints_of(result.pixels), c.expected) << c.name;
  }
}

// The first value out of range decides the message: {300, 300, 300} breaks three limits but is
// refused for brightness, and {0, 300, 300} for contrast.
TEST(AdjustmentValues, RangesAreCheckedInOrderBoundsIncluded) {
  struct Case {
    Values values;
    const char* refusal;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {{200, 100, 100}, nullptr},
      {{-200, -100, -100}, nullptr},
      {{201, 0, 0}, "Brightness must be between -200 and +200"},
      {{-201, 0, 0}, "Brightness must be between -200 and +200"},
      {{0, -101, 0}, "Contrast must be between -100 and +100"},
      {{0, 101, 0}, "Contrast must be between -100 and +100"},
      {{0, 0, 101}, "Gamma must be between -100 and +100"},
      {{0, 0, -101}, "Gamma must be between -100 and +100"},
      {{300, 300, 300}, "Brightness must be between -200 and +200"},
      {{0, 300, 300}, "Contrast must be between -100 and +100"},
  };
  for (const auto& c : cases) {
    if (!c.refusal) {
      EXPECT_NO_THROW(validate_adjustments(c.values));
      continue;
    }
    try {
      validate_adjustments(c.values);
      // Reached when nothing was thrown; without it an accepted bad value would pass unnoticed.
      ADD_FAILURE() << "accepted, expected " << c.refusal;
    } catch (const util::DomainError& e) {
      EXPECT_EQ(e.kind(), util::DomainError::Kind::Invalid);
      EXPECT_EQ(e.message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace quillmarsh::services::images
