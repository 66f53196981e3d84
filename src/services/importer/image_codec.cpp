#include "services/importer/image_codec.h"

#include "services/importer/media_kinds.h"
#include "services/video_preview.h"
#include "util/log.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quillmarsh::services::importer {
namespace {

enum class Decoder { Png, Jpeg, Gif, Webp, Bmp, Tiff };

std::optional<Decoder> decoder_for(std::string_view extension) {
  const std::string lowered = util::ascii_lower(extension);
  if (lowered == "png") return Decoder::Png;
  if (lowered == "jpg" || lowered == "jpeg") return Decoder::Jpeg;
  if (lowered == "gif") return Decoder::Gif;
  if (lowered == "webp") return Decoder::Webp;
  if (lowered == "bmp") return Decoder::Bmp;
  if (lowered == "tif" || lowered == "tiff") return Decoder::Tiff;
  return std::nullopt;
}

// Opens the file once so that a missing or unreadable file is told apart
// from one the decoder refuses; for BMP also checks the signature, since
// its decoder (ImageMagick) would otherwise take any format it knows.
void check_readable(const std::filesystem::path& path, Decoder decoder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ImageDecodeError(ImageDecodeError::Kind::Io, std::strerror(errno));
  // libvips aborts the whole process on some empty files (it cannot map them).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::close(fd);
    throw ImageDecodeError(ImageDecodeError::Kind::Decoding, "The image file is empty");
  }
  char signature[2] = {};
  const ssize_t got = decoder == Decoder::Bmp ? ::pread(fd, signature, sizeof signature, 0) : 0;
  const int read_error = errno;
  ::close(fd);
  if (got < 0) throw ImageDecodeError(ImageDecodeError::Kind::Io, std::strerror(read_error));
  if (decoder == Decoder::Bmp && (got != 2 || signature[0] != 'B' || signature[1] != 'M'))
    throw ImageDecodeError(ImageDecodeError::Kind::Decoding, "Format error decoding Bmp: invalid signature");
}

}  // namespace

// libvips reports details of damaged files as GLib warnings; the failure
// itself reaches the caller, so the details go to the debug log instead of
// standard error.
void forward_vips_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  util::log::get("quillmarsh_lib::services::importer")->debug("[Thumbnail] libvips: {}", message ? message : "");
}

void ensure_image_codec() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (VIPS_INIT("quillmarsh") != 0) return;  // every later decode then fails with libvips' own text
    vips_cache_set_max(0);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      forward_vips_message, nullptr);
  });
}

std::string vips_error_text(const vips::VError& error) {
  std::string text = error.what();
  // The buffer is libvips' own and keeps growing until cleared.
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

vips::VImage open_image(const std::filesystem::path& path, const OpenOptions& options) {
  ensure_image_codec();
  const std::string text = path.string();
  auto extension = path_extension(text);
  if (!extension)
    throw ImageDecodeError(ImageDecodeError::Kind::Unsupported, "The image format could not be determined");
  auto decoder = decoder_for(*extension);
  if (!decoder)
    throw ImageDecodeError(ImageDecodeError::Kind::Unsupported,
                           "The file extension ." + std::string(*extension) + " was not recognized as an image format");
  check_readable(path, *decoder);

  auto* load = vips::VImage::option()
                   ->set("access", options.access == PixelAccess::Sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM)
                   ->set("fail_on", VIPS_FAIL_ON_ERROR);
  try {
    switch (*decoder) {
      case Decoder::Png:
        return vips::VImage::pngload(text.c_str(), load);
      case Decoder::Jpeg:
        if (options.jpeg_shrink > 1) load->set("shrink", options.jpeg_shrink);
        return vips::VImage::jpegload(text.c_str(), load);
      case Decoder::Gif:
        return vips::VImage::gifload(text.c_str(), load);
      case Decoder::Webp:
        if (options.webp_scale != 1.0) load->set("scale", options.webp_scale);
        return vips::VImage::webpload(text.c_str(), load);
      case Decoder::Bmp:
        return vips::VImage::magickload(text.c_str(), load);
      case Decoder::Tiff:
        return vips::VImage::tiffload(text.c_str(), load);
    }
  } catch (const vips::VError& error) {
    throw ImageDecodeError(ImageDecodeError::Kind::Decoding, vips_error_text(error));
  }
  throw ImageDecodeError(ImageDecodeError::Kind::Unsupported, "The image format could not be determined");
}

Dimensions image_header_dimensions(const std::filesystem::path& path) {
  auto image = open_image(path);
  return {static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
}

std::optional<Dimensions> media_dimensions(const std::filesystem::path& path) {
  if (is_video_file(path.string())) {
    auto probe = video_preview::probe_video(path);
    if (!probe) return std::nullopt;
    return Dimensions{probe->width, probe->height};
  }
  try {
    return image_header_dimensions(path);
  } catch (const ImageDecodeError&) {
    return std::nullopt;
  }
}

}  // namespace quillmarsh::services::importer
