/*
 * Renders one adjusted image as a lossless WebP in a cache folder and leaves the source as it was.
 * render_adjustment_preview drives the work: it checks the source's hash, decodes a copy, adjusts
 * and turns the pixels, encodes them under a working name and renames the result into place.
 * Tokens have to pass validate_preview_token before preview_file_name, since neither that function
 * nor the renderer checks what goes into the name.
 */
#include "services/images/adjust_preview.h"

#include "services/images/file_exchange.h"
#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

namespace quillmarsh::services::images {
namespace {

namespace fs = std::filesystem;
using util::DomainError;

constexpr std::size_t MAX_TOKEN_LENGTH = 128;

DomainError io_error(const std::error_code& error) {
  return DomainError::internal(fmt::format("IO error: {}", error.message()));
}

// A clock set before 1970 yields 0, because the cast would turn a negative count into a huge
// number.
std::uint64_t nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Neither '.' nor '/' is allowed, so a token that passes cannot add a path component or an
// extension to the file name built from it.
bool token_ok(std::string_view token) {
  if (token.empty() || token.size() > MAX_TOKEN_LENGTH) return false;
  for (const char c : token) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The snapshot keeps the source's extension (case kept), so that the
// decoder is chosen as it would be for the source itself; "image" (which
// names no decoder) when there is none.
std::string snapshot_extension(const fs::path& source) {
  const std::string name = source.filename().native();
  const auto dot = name.rfind('.');
  // "photo.JPG" gives "JPG"; "photo" and ".png" both give "image", since a leading dot starts a
  // hidden name and not an extension.
  if (dot == std::string::npos || dot == 0) return "image";
  const std::string extension = name.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return "image";
  return extension;
}

// The process id separates processes sharing the folder, and the time separates calls within one
// process.
fs::path working_name(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  return folder / fmt::format("{}{}-{}{}", prefix, ::getpid(), nanos_now(), suffix);
}

// The decoded source, whole in memory; its EXIF orientation (1 when none).
struct Decoded {
  vips::VImage picture;
  int orientation = 1;
};

Decoded decode_snapshot(const fs::path& snapshot) {
  try {
    auto picture = importer::open_image(snapshot);
    if (const auto refusal = importer::exceeds_decode_limit(picture))
      throw DomainError::internal(fmt::format("Failed to open image: {}", *refusal));
    // The orientation is read now because the adjusted pixels are bare bytes without metadata.
    return {picture, vips_image_get_orientation(picture.get_image())};
  } catch (const DomainError&) {
    // Passed on unchanged, so the refusal above does not get the "Failed to open image" prefix
    // twice.
    throw;
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to open image: {}", e.what()));
  }
}

// The adjusted pixels turned upright as the orientation tag asks, so the
// preview (which carries no EXIF) looks like the original does.
AdjustedImage upright(AdjustedImage adjusted, int orientation) {
  // 1 already means upright, and values outside 1 to 8 are no EXIF orientation, so both leave the
  // pixels alone.
  if (orientation <= 1 || orientation > 8 || adjusted.width == 0 || adjusted.height == 0) return adjusted;
  return importer::run_vips_work([&] {
    // The image refers to the bytes of `adjusted` without copying them, so `adjusted` must stay
    // alive and unchanged until write_to_memory has run.
    auto image = vips::VImage::new_from_memory(adjusted.pixels.data(), adjusted.pixels.size(),
                                               static_cast<int>(adjusted.width), static_cast<int>(adjusted.height),
                                               adjusted.bands(), VIPS_FORMAT_UCHAR);
    image.set(VIPS_META_ORIENTATION, orientation);
    auto turned = image.autorot();
    std::size_t size = 0;
    std::unique_ptr<void, decltype(&g_free)> bytes(turned.write_to_memory(&size), &g_free);
    if (!bytes) throw vips::VError();
    AdjustedImage out;
    // Sizes come from the turned image: orientation 6 makes 4000 x 3000 into 3000 x 4000.
    out.width = static_cast<std::uint32_t>(turned.width());
    out.height = static_cast<std::uint32_t>(turned.height());
    out.has_alpha = adjusted.has_alpha;
    out.pixels.assign(static_cast<const char*>(bytes.get()), size);
    return out;
  });
}

// libwebp's advanced API, as the thumbnails use it: lossless, the fastest
// effort, and `exact` so that the colours under transparent pixels stay as
// the pixel operation made them.
void encode_preview(const AdjustedImage& image, const fs::path& destination) {
  const auto failed = [](std::string_view why) {
    return DomainError::internal(fmt::format("Failed to save preview: {}", why));
  };
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw failed("the WebP encoder does not match its header");
  config.lossless = 1;
  config.method = PREVIEW_WEBP_METHOD;
  config.quality = static_cast<float>(PREVIEW_WEBP_QUALITY);
  config.exact = 1;
  if (!WebPValidateConfig(&config)) throw failed("the WebP encoder refused its settings");

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw failed("the WebP encoder does not match its header");
  // Must be set before the import; otherwise the import converts to YUV and loses colour detail
  // despite the lossless setting.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  WebPMemoryWriter written;
  WebPMemoryWriterInit(&written);
  // Frees the encoded bytes on every way out, including the throws below.
  std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> owned(&written, &WebPMemoryWriterClear);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &written;
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  const int stride = static_cast<int>(image.width) * image.bands();
  const bool imported =
      image.has_alpha ? WebPPictureImportRGBA(&picture, pixels, stride) : WebPPictureImportRGB(&picture, pixels, stride);
  const bool encoded = imported && WebPEncode(&config, &picture);
  const int error_code = picture.error_code;
  // Released before the check, so a failed encode does not leak the pixel buffers; the encoded
  // bytes belong to `written` and remain.
  WebPPictureFree(&picture);
  if (!encoded || written.size == 0)
    throw failed(imported ? fmt::format("the WebP encoder refused the picture (error {})", error_code)
                          : "the WebP encoder could not take the pixels");

  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw failed(std::generic_category().message(errno));
  std::size_t done = 0;
  // One write may take only part of the data, so the loop continues from `done`; an interrupted
  // call is repeated.
  while (done < written.size) {
    const ssize_t n = ::write(fd, written.mem + done, written.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw failed(std::generic_category().message(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) throw failed(std::generic_category().message(errno));
}

}  // namespace

std::string adjustment_hash(const ImageAdjustmentRequest& values) {
  // The separators keep different values apart: 1, 10, 0 and 11, 0, 0 would both read "1100"
  // without them, but give "1_10_0" and "11_0_0".
  const std::string text = fmt::format("{}_{}_{}", values.brightness, values.contrast, values.gamma);
  return importer::hash_text(XXH64(text.data(), text.size(), 0));
}

// Zero-padded to 32 lower-case hex digits, a form that token_ok accepts.
std::string new_preview_key() { return fmt::format("{:032x}", nanos_now()); }

void validate_preview_token(const PreviewToken& token) {
  if (!token_ok(token.adjustment_hash)) throw DomainError::invalid("Invalid adjustment hash");
  if (!token_ok(token.preview_key)) throw DomainError::invalid("Invalid preview key");
  if (!token_ok(token.source_file_hash)) throw DomainError::invalid("Invalid source file hash");
}

fs::path preview_cache_folder(const fs::path& library_root) { return library_root / "preview_cache"; }

std::string preview_file_name(std::string_view library_uuid, std::int64_t directory_id, std::int64_t image_id,
                              const PreviewToken& token) {
  // The source hash is part of the name, so changed content gets a different preview file.
  return fmt::format("{}_{}_{}_{}_{}_{}.webp", library_uuid, directory_id, image_id, token.source_file_hash,
                     token.adjustment_hash, token.preview_key);
}

void render_adjustment_preview(const fs::path& source, std::string_view expected_hash, const fs::path& cache_folder,
                               const std::string& file_name, const ImageAdjustmentRequest& values) {
  // Refuses a stale request before any folder or copy is made.
  ensure_file_hash_unchanged(source, expected_hash);

  std::error_code error;
  fs::create_directories(cache_folder, error);
  if (error) throw io_error(error);

  // The snapshot: from here on only this private copy is read.
  TempFileGuard snapshot(
      working_name(cache_folder, ".preview-source-", fmt::format(".{}", snapshot_extension(source))));
  fs::copy_file(source, snapshot.path(), fs::copy_options::overwrite_existing, error);
  if (error) throw io_error(error);
  // The source may have changed between the first check and the end of the copy, so the copy
  // itself must match too.
  ensure_file_hash_unchanged(snapshot.path(), expected_hash);

  const Decoded decoded = decode_snapshot(snapshot.path());
  const fs::path final_path = cache_folder / file_name;
  // Kept in the same folder as the final file, because rename cannot cross file systems.
  TempFileGuard output(working_name(cache_folder, ".preview-", ".quillmarsh-previewing"));

  AdjustedImage adjusted;
  try {
    // Turning comes after adjusting because the noise depends on each value's index: turning first
    // would give pixels other noise than the adjusted file gets.
    adjusted = upright(apply_pixel_adjustments(decoded.picture, values), decoded.orientation);
  } catch (const importer::VipsFailure& e) {
    // libvips decodes lazily: a damaged file fails while its pixels are read.
    throw DomainError::internal(fmt::format("Failed to open image: {}", e.what()));
  }
  encode_preview(adjusted, output.path());
  try {
    // Flushed before the rename, so that a crash does not leave the final name on incomplete
    // content.
    sync_file_to_disk(output.path());
  } catch (const std::system_error& e) {
    throw io_error(e.code());
  }
  // Replaces an existing preview of that name in one step, so a reader sees either the old file or
  // the complete new one.
  if (::rename(output.path().c_str(), final_path.c_str()) != 0)
    throw DomainError::internal(fmt::format("Failed to publish preview: {}", std::generic_category().message(errno)));
  // The working name no longer exists after the rename; on the failures above the guard is still
  // armed.
  output.disarm();
}

}  // namespace quillmarsh::services::images
