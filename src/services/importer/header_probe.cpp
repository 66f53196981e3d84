/*
 * Picks a decoder by extension and lets it parse a picture's first bytes in memory, stopping once
 * the header is known. A path is first read into a buffer of at most 64 KiB, which then takes the
 * same route as bytes the caller already holds. libpng and libjpeg report errors by jumping back
 * to a setjmp point, from where both outcomes run into the same clean-up.
 */
#include "services/importer/header_probe.h"

#include "services/importer/media_kinds.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <string>

namespace quillmarsh::services::importer {
namespace {

constexpr std::size_t HEAD_BYTES = 64 * 1024;

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

// libpng expects exactly `count` bytes or an error. `at` never passes the end, so the subtraction
// cannot wrap, and png_error does not return.
void read_png_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < count) png_error(png, "short header");
  std::copy_n(source->bytes.data() + source->at, count, out);
  source->at += count;
}

void ignore_png_warning(png_structp, png_const_charp) {}

// libpng's own handler would print the reason to standard error, where it
// names no file; the probe only says it cannot tell, and the libvips decoder
// that the caller asks next reports the failure with its file.
[[noreturn]] void quiet_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

std::optional<Dimensions> png_dimensions(std::string_view head) {
  // The comparison consumes nothing: libpng reads the signature again itself, so the source starts
  // at 0.
  if (head.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(head.data()), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_png_error, ignore_png_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  PngSource source{head};
  std::optional<Dimensions> size;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, read_png_bytes);
    // Reads every chunk before the image data, so a large one there can exhaust the head and end
    // in the error jump. `size` is set only afterwards and stays empty in that case.
    png_read_info(png, info);
    size = Dimensions{png_get_image_width(png, info), png_get_image_height(png, info)};
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return size;
}

// `manager` must stay the first member: jpeg_fail casts libjpeg's pointer to it back to the whole
// struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

std::optional<Dimensions> jpeg_dimensions(std::string_view head) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_quiet;
  std::optional<Dimensions> size;
  // Set before the decompressor is created, because creation can already report an error. The
  // zeroed `info` lets the destroy call below run even then.
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(head.data()), static_cast<unsigned long>(head.size()));
    // TRUE makes a stream that ends before any image an error. When the head runs out, libjpeg
    // supplies an end marker itself, so a cut header takes that path.
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) size = Dimensions{info.image_width, info.image_height};
  }
  jpeg_destroy_decompress(&info);
  return size;
}

std::optional<Dimensions> webp_dimensions(std::string_view head) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), &width, &height))
    return std::nullopt;
  return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

std::optional<Dimensions> dimensions_from_head(std::string_view head, std::string_view extension) {
  if (extension == "png") return png_dimensions(head);
  if (extension == "jpg" || extension == "jpeg") return jpeg_dimensions(head);
  if (extension == "webp") return webp_dimensions(head);
  return std::nullopt;
}

std::optional<Dimensions> probe_header_dimensions(const std::filesystem::path& path) {
  const auto extension = lowered_extension(path.native());
  // Tested before opening, so other formats cost no file access.
  if (!extension || (*extension != "png" && *extension != "jpg" && *extension != "jpeg" && *extension != "webp"))
    return std::nullopt;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string head(HEAD_BYTES, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
    // End of file and a read error both stop here; the decoder judges whatever arrived.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  fd.reset();
  // Drops the unused zero bytes, which a decoder would otherwise take for file content: a 10 KiB
  // file leaves 10240 bytes.
  head.resize(filled);
  return dimensions_from_head(head, *extension);
}

}  // namespace quillmarsh::services::importer
