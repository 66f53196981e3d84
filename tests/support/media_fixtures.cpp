/*
 * Generates small pictures, clips and tones for tests, and reads pictures and WebP containers back
 * for checks. The picture writers build a libvips image in memory and, but for the 16-bit one,
 * encode it through save_as; the clip and tone writers assemble arguments for run_ffmpeg. The
 * functions that use libvips call ensure_image_codec() before anything else.
 */
#include "support/media_fixtures.h"

#include "services/importer/image_codec.h"
#include "util/process.h"

#include <glib.h>

#include <memory>
#include <stdexcept>

namespace quillmarsh::test {

void run_ffmpeg(std::vector<std::string> arguments) {
  util::process::Options options{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"}};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  auto result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("ffmpeg failed: " + result.err + result.start_error);
}

namespace {

// `image` encoded as `format_suffix` names, whatever the file name.
void save_as(const vips::VImage& image, const std::filesystem::path& path, const std::string& format_suffix) {
  // Encoding to memory lets the suffix alone choose the format: ".png" with a path of "x.jpg" puts
  // PNG bytes in x.jpg, where saving straight to the path would go by its extension.
  void* data = nullptr;
  std::size_t size = 0;
  if (vips_image_write_to_buffer(image.get_image(), format_suffix.c_str(), &data, &size, nullptr) != 0)
    throw std::runtime_error("vips could not encode " + format_suffix);
  // libvips allocates the buffer with GLib, so g_free must release it, also when the open below
  // throws.
  std::unique_ptr<void, decltype(&g_free)> owned(data, &g_free);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(data, 1, size, out);
  std::fclose(out);
}

}  // namespace

void write_picture(const std::filesystem::path& path, int width, int height, const std::vector<double>& pixel,
                   const std::string& format_suffix) {
  services::importer::ensure_image_codec();
  auto image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", static_cast<int>(pixel.size())))
                   .new_from_image(pixel)
                   .cast(VIPS_FORMAT_UCHAR);
  // One or two bands are marked as grey, which makes the second of two an alpha channel.
  if (pixel.size() <= 2) image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  save_as(image, path, format_suffix);
}

void write_oriented_picture(const std::filesystem::path& path, int width, int height, int orientation,
                            const std::string& format_suffix) {
  services::importer::ensure_image_codec();
  const auto blue = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                        .new_from_image(std::vector<double>{20, 40, 220})
                        .cast(VIPS_FORMAT_UCHAR);
  const auto red = vips::VImage::black(width / 2, height / 2, vips::VImage::option()->set("bands", 3))
                       .new_from_image(std::vector<double>{230, 20, 20})
                       .cast(VIPS_FORMAT_UCHAR);
  // insert() gives a new image, and copy() one whose metadata may be changed without touching a
  // shared image.
  auto image = blue.insert(red, 0, 0).copy();
  image.set(VIPS_META_ORIENTATION, orientation);
  save_as(image, path, format_suffix);
}

void write_grey16_png(const std::filesystem::path& path, int width, int height, int value) {
  services::importer::ensure_image_codec();
  // The cast comes first because new_from_image takes its sample format from the image it is
  // called on: 40000 fits 16 bits but not 8.
  auto image = vips::VImage::black(width, height)
                   .cast(VIPS_FORMAT_USHORT)
                   .new_from_image(std::vector<double>{static_cast<double>(value)})
                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  image.pngsave(path.c_str());
}

void write_video(const std::filesystem::path& path, double seconds, int width, int height) {
  // The rate is 5 frames per second, so a 2 s clip has 10 frames.
  run_ffmpeg({"-f", "lavfi", "-i",
              "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                  ":rate=5:duration=" + std::to_string(seconds),
              "-c:v", "mpeg4", "-q:v", "10", path.string()});
}

void write_audio(const std::filesystem::path& path, double seconds) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), path.string()});
}

void write_tagged_audio(const std::filesystem::path& path, double seconds,
                        const std::vector<std::pair<std::string, std::string>>& tags,
                        const std::filesystem::path& cover) {
  // ffmpeg reads options by position: both inputs come first, then the mapping and tags, then the
  // output path. The tone is input 0 and the cover input 1, which the -map values rely on.
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)};
  if (!cover.empty())
    arguments.insert(arguments.end(),
                     {"-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-disposition:v", "attached_pic"});
  for (const auto& [key, value] : tags) arguments.insert(arguments.end(), {"-metadata", key + "=" + value});
  arguments.push_back(path.string());
  run_ffmpeg(arguments);
}

DecodedPicture decode_picture(const std::filesystem::path& path) {
  services::importer::ensure_image_codec();
  auto image = vips::VImage::new_from_file(path.c_str());
  // The cast clips and does not scale: a 16-bit sample of 300 becomes 255, not 1.
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  DecodedPicture picture{image.width(), image.height(), image.bands(), {}};
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> data(image.write_to_memory(&size), &g_free);
  const auto* bytes = static_cast<const unsigned char*>(data.get());
  picture.pixels.assign(bytes, bytes + size);
  return picture;
}

WebpFacts inspect_webp(const std::string& bytes) {
  WebpFacts facts;
  // The four bytes between the two names hold the RIFF size, which is not checked.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WEBP") != 0) return facts;
  facts.riff_webp = true;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string tag = bytes.substr(at, 4);
    const auto* size_bytes = reinterpret_cast<const unsigned char*>(bytes.data() + at + 4);
    // Sizes are little-endian. The top byte is widened first, since shifting 128 or more left by
    // 24 overflows an int.
    const std::size_t size = size_bytes[0] | (size_bytes[1] << 8) | (size_bytes[2] << 16) |
                             (static_cast<std::size_t>(size_bytes[3]) << 24);
    if (tag == "VP8L") facts.lossless = true;
    if (tag == "ICCP" || tag == "EXIF" || tag == "XMP ") facts.has_metadata = true;
    // Chunks are padded to an even length that the size leaves out: a 5-byte chunk at 12 puts the
    // next at 12 + 8 + 5 + 1 = 26. A size past the end stops the loop.
    at += 8 + size + (size & 1);
  }
  return facts;
}

}  // namespace quillmarsh::test
