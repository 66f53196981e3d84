// Built with -ffp-contract=off and without fast-math (CMakeLists.txt): a fused
// multiply-add, or reordered arithmetic, changes the output bytes. Built at
// -O3 too, which halves the time of the per-value loop and keeps its bytes.
#include "services/images/adjust_pixels.h"

#include "services/importer/image_codec.h"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillmarsh::services::images {
namespace {

// The noise hash runs once per colour value, tens of millions of times for
// a photo: highwayhash's inline SipHash-1-3 costs a few nanoseconds where a
// keyed MAC context of a crypto library costs a hundred.
std::uint64_t siphash13_of(const highwayhash::HH_U64 (&key)[2], const char* bytes, std::size_t size) {
  return highwayhash::SipHash13(key, bytes, size);
}

// The same hash for the one 8-byte message, through the library's inline
// state (ComputeHash itself is not inlined): the message packet, then the
// padded length packet.
std::uint64_t zero_key_hash(std::uint64_t index) {
  static constexpr highwayhash::HH_U64 ZERO_KEY[2] = {0, 0};
  char message[8];
  for (int i = 0; i < 8; ++i) message[i] = static_cast<char>(index >> (8 * i));
  highwayhash::SipHash13State state(ZERO_KEY);
  state.Update(message);
  highwayhash::PaddedUpdate<highwayhash::SipHash13State>(sizeof message, message + sizeof message, 0, &state);
  return state.Finalize();
}

// The factors of the enabled stages, each computed once as written.
struct Stages {
  bool brightness = false;
  float brightness_factor = 1.0f;
  bool contrast = false;
  float contrast_factor = 1.0f;
  bool gamma = false;
  float gamma_exponent = 1.0f;
  float dither_amplitude = 0.5f;
};

Stages stages_for(const ImageAdjustmentRequest& values) {
  Stages stages;
  if (values.brightness != 0) {
    stages.brightness = true;
    stages.brightness_factor = std::max(0.0f, static_cast<float>(values.brightness) / 100.0f + 1.0f);
  }
  if (values.contrast != 0) {
    stages.contrast = true;
    stages.contrast_factor = (static_cast<float>(values.contrast) + 100.0f) / 100.0f;
  }
  if (values.gamma != 0) {
    stages.gamma = true;
    stages.gamma_exponent = std::pow(3.0f, static_cast<float>(-values.gamma) / 100.0f);
    stages.dither_amplitude = (std::fabs(static_cast<float>(values.gamma)) / 100.0f) * 0.5f + 0.5f;
  }
  return stages;
}

// One colour value through every stage. Each value depends only on itself
// and its index, so running the stages value by value gives the bytes that
// whole passes over a working buffer would.
std::uint8_t adjust_value(std::uint8_t byte, std::uint64_t index, const Stages& stages) {
  float v = static_cast<float>(byte);
  if (stages.brightness) v = v * stages.brightness_factor;
  if (stages.contrast) v = (v + (-127.0f)) * stages.contrast_factor + 127.0f;
  if (stages.gamma) v = std::pow(std::min(std::max(v, 0.0f), 255.0f) / 255.0f, stages.gamma_exponent) * 255.0f;
  const auto r = static_cast<std::uint32_t>(zero_key_hash(index) % 1000);
  v = (static_cast<float>(r) / 500.0f + (-1.0f)) * stages.dither_amplitude + v;
  v = std::min(std::max(v, 0.0f), 255.0f);
  return static_cast<std::uint8_t>(v);  // truncation toward zero
}

// Rows [first, last) of the picture.
void adjust_rows(std::string_view rgba, std::uint32_t width, std::uint32_t first, std::uint32_t last, bool has_alpha,
                 const Stages& stages, std::string& out) {
  const int out_bands = has_alpha ? 4 : 3;
  for (std::uint64_t y = first; y < last; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t pixel = y * width + x;
      const auto* source = reinterpret_cast<const std::uint8_t*>(rgba.data()) + pixel * 4;
      auto* target = reinterpret_cast<std::uint8_t*>(out.data()) + pixel * out_bands;
      for (std::uint64_t c = 0; c < 3; ++c) target[c] = adjust_value(source[c], 3 * pixel + c, stages);
      if (has_alpha) target[3] = source[3];
    }
  }
}

// Large pictures are split by rows over a few threads of their own: the
// noise hash dominates the cost and every value is independent.
constexpr std::uint64_t VALUES_PER_THREAD = 1u << 20;
constexpr unsigned MAX_THREADS = 8;

}  // namespace

std::uint64_t siphash13(const std::array<unsigned char, 16>& key, std::string_view message) {
  highwayhash::HH_U64 words[2] = {0, 0};
  for (int i = 0; i < 8; ++i) {
    words[0] |= static_cast<highwayhash::HH_U64>(key[i]) << (8 * i);
    words[1] |= static_cast<highwayhash::HH_U64>(key[8 + i]) << (8 * i);
  }
  return siphash13_of(words, message.data(), message.size());
}

std::uint64_t dither_hash(std::uint64_t index) { return zero_key_hash(index); }

AdjustedImage adjust_rgba_pixels(std::string_view rgba, std::uint32_t width, std::uint32_t height, bool has_alpha,
                                 const ImageAdjustmentRequest& values) {
  AdjustedImage result;
  result.width = width;
  result.height = height;
  result.has_alpha = has_alpha;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (rgba.size() < pixels * 4) throw std::invalid_argument("adjust_rgba_pixels: fewer bytes than pixels");
  result.pixels.resize(pixels * static_cast<std::uint64_t>(result.bands()));
  if (pixels == 0) return result;

  const Stages stages = stages_for(values);
  const std::uint64_t wanted = std::max<std::uint64_t>(1, pixels * 3 / VALUES_PER_THREAD);
  const unsigned threads = static_cast<unsigned>(
      std::min<std::uint64_t>({wanted, std::max(1u, std::thread::hardware_concurrency()), MAX_THREADS, height}));
  if (threads <= 1) {
    adjust_rows(rgba, width, 0, height, has_alpha, stages, result.pixels);
    return result;
  }
  std::vector<std::thread> workers;
  std::vector<std::exception_ptr> failures(threads);
  for (unsigned t = 0; t < threads; ++t) {
    const auto first = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * t / threads);
    const auto last = static_cast<std::uint32_t>(static_cast<std::uint64_t>(height) * (t + 1) / threads);
    workers.emplace_back([&, t, first, last] {
      try {
        adjust_rows(rgba, width, first, last, has_alpha, stages, result.pixels);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return result;
}

AdjustedImage apply_pixel_adjustments(const vips::VImage& source, const ImageAdjustmentRequest& values) {
  const bool has_alpha = source.has_alpha();
  struct Rgba {
    std::unique_ptr<void, decltype(&g_free)> bytes{nullptr, &g_free};
    std::size_t size = 0;
    int width = 0;
    int height = 0;
  };
  auto rgba = importer::run_vips_work([&] {
    auto rgb = source.colourspace(VIPS_INTERPRETATION_sRGB);
    if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
    const int colour_bands = 3;
    if (has_alpha) {
      if (rgb.bands() > colour_bands + 1) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", colour_bands + 1));
    } else {
      if (rgb.bands() > colour_bands) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", colour_bands));
      rgb = rgb.bandjoin_const({255.0});
    }
    if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
    Rgba memory;
    memory.width = rgb.width();
    memory.height = rgb.height();
    memory.bytes.reset(rgb.write_to_memory(&memory.size));
    if (!memory.bytes) throw vips::VError();
    return memory;
  });
  return adjust_rgba_pixels(std::string_view(static_cast<const char*>(rgba.bytes.get()), rgba.size),
                            static_cast<std::uint32_t>(rgba.width), static_cast<std::uint32_t>(rgba.height), has_alpha,
                            values);
}

}  // namespace quillmarsh::services::images
