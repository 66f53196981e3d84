// Built with -ffp-contract=off and without fast-math (CMakeLists.txt): a fused
// multiply-add, or reordered arithmetic, changes the output bytes.
#include "services/images/adjust_pixels.h"

#include "services/importer/image_codec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillmarsh::services::images {
namespace {

using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// One keyed SipHash-1-3 context per thread: set up once, then started again
// for each message with the key it keeps (a fresh set-up per value would
// cost more than the hash itself).
class SipHasher13 {
 public:
  explicit SipHasher13(const std::array<unsigned char, 16>& key = {})
      : mac_(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free), context_(nullptr, &EVP_MAC_CTX_free) {
    if (!mac_) throw std::runtime_error("SipHash is unavailable");
    context_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!context_) throw std::bad_alloc();
    std::size_t output_size = 8;
    unsigned int compression_rounds = 1;
    unsigned int finalization_rounds = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &output_size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization_rounds),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(context_.get(), key.data(), key.size(), params) != 1) throw std::runtime_error("SipHash failed");
    keyed_ = true;
  }

  std::uint64_t operator()(std::uint64_t index) {
    unsigned char message[8];
    for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(index >> (8 * i));
    return hash(std::string_view(reinterpret_cast<const char*>(message), sizeof message));
  }

  std::uint64_t hash(std::string_view message) {
    if (!keyed_ && EVP_MAC_init(context_.get(), nullptr, 0, nullptr) != 1) throw std::runtime_error("SipHash failed");
    keyed_ = false;
    unsigned char digest[8] = {};
    std::size_t written = 0;
    if (EVP_MAC_update(context_.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        EVP_MAC_final(context_.get(), digest, &written, sizeof digest) != 1 || written != sizeof digest)
      throw std::runtime_error("SipHash failed");
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
    return value;
  }

 private:
  MacPtr mac_;
  MacContextPtr context_;
  bool keyed_ = false;  // freshly keyed: the next message needs no restart
};

SipHasher13& thread_hasher() {
  thread_local SipHasher13 hasher;
  return hasher;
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
std::uint8_t adjust_value(std::uint8_t byte, std::uint64_t index, const Stages& stages, SipHasher13& hasher) {
  float v = static_cast<float>(byte);
  if (stages.brightness) v = v * stages.brightness_factor;
  if (stages.contrast) v = (v + (-127.0f)) * stages.contrast_factor + 127.0f;
  if (stages.gamma) v = std::pow(std::min(std::max(v, 0.0f), 255.0f) / 255.0f, stages.gamma_exponent) * 255.0f;
  const auto r = static_cast<std::uint32_t>(hasher(index) % 1000);
  v = (static_cast<float>(r) / 500.0f + (-1.0f)) * stages.dither_amplitude + v;
  v = std::min(std::max(v, 0.0f), 255.0f);
  return static_cast<std::uint8_t>(v);  // truncation toward zero
}

// Rows [first, last) of the picture.
void adjust_rows(std::string_view rgba, std::uint32_t width, std::uint32_t first, std::uint32_t last, bool has_alpha,
                 const Stages& stages, std::string& out) {
  SipHasher13& hasher = thread_hasher();
  const int out_bands = has_alpha ? 4 : 3;
  for (std::uint64_t y = first; y < last; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t pixel = y * width + x;
      const auto* source = reinterpret_cast<const std::uint8_t*>(rgba.data()) + pixel * 4;
      auto* target = reinterpret_cast<std::uint8_t*>(out.data()) + pixel * out_bands;
      for (std::uint64_t c = 0; c < 3; ++c) target[c] = adjust_value(source[c], 3 * pixel + c, stages, hasher);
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
  return SipHasher13(key).hash(message);
}

std::uint64_t dither_hash(std::uint64_t index) { return thread_hasher()(index); }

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
