#include "services/importer/thumbnails.h"

#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "services/importer/media_kinds.h"
#include "services/media_formats.h"
#include "services/video_preview.h"
#include "util/log.h"
#include "util/private_file.h"
#include "util/process.h"
#include "util/text.h"
#include "util/work_files.h"

#include <fmt/format.h>
#include <glib.h>
#include <webp/encode.h>
#include <webp/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <variant>

namespace quillmarsh::services::importer {
namespace {

// The decoded picture may take at most this much memory.
// An ffmpeg run that takes longer than this is stuck (a damaged file, a
// hung network share); its thread is needed elsewhere.
constexpr auto FFMPEG_TIME_LIMIT = std::chrono::minutes(2);

std::shared_ptr<spdlog::logger> importer_log() { return util::log::get("quillmarsh_lib::services::importer"); }
std::shared_ptr<spdlog::logger> media_tools_log() { return util::log::get("quillmarsh_lib::services::video_preview"); }

struct Failure {
  enum class Stage {
    Open,    // the file could not be read
    Decode,  // the decoder refused the content
    Save,
  };
  Stage stage;
  std::string message;
};
using Outcome = std::optional<Failure>;  // nothing: written

Failure open_failure(std::string message) { return {Failure::Stage::Open, std::move(message)}; }
Failure decode_failure(std::string message) { return {Failure::Stage::Decode, std::move(message)}; }
Failure save_failure(std::string message) { return {Failure::Stage::Save, std::move(message)}; }

ThumbnailOutcome outcome_of(const Outcome& failure) {
  if (!failure) return ThumbnailOutcome::Made;
  return failure->stage == Failure::Stage::Decode ? ThumbnailOutcome::Refused : ThumbnailOutcome::Failed;
}

// 8-bit RGB pixels of a thumbnail and their size.
struct Rendered {
  std::string rgb;
  ThumbnailSize size;
};

// The pixels of `image`, computed in strips from top to bottom (as a
// sequential read needs) by the calling thread itself. libvips' own worker
// threads are shared by every caller and keep the priority of whichever
// thread started them; computed here, a thumbnail runs at the low priority
// of the thread that asked for it (task_queue_completion.h). Throws
// vips::VError.
std::string pixels_of(const vips::VImage& image) {
  constexpr int STRIP_HEIGHT = 32;
  const int width = image.width();
  const int height = image.height();
  const auto line = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(image.get_image()));
  std::string pixels(line * static_cast<std::size_t>(height), '\0');
  std::unique_ptr<VipsRegion, decltype(&g_object_unref)> region(vips_region_new(image.get_image()), &g_object_unref);
  for (int top = 0; top < height; top += STRIP_HEIGHT) {
    VipsRect strip{0, top, width, std::min(STRIP_HEIGHT, height - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) throw vips::VError();
    for (int y = top; y < top + strip.height; ++y)
      std::memcpy(pixels.data() + static_cast<std::size_t>(y) * line, VIPS_REGION_ADDR(region.get(), 0, y), line);
  }
  return pixels;
}

// The picture resized to `size` (width and height as stored), then turned
// upright, as 8-bit RGB pixels. Decoding is lazy in libvips, so a damaged
// file fails here, while the pixels are computed: libvips work, throws
// vips::VError.
Rendered render_rgb(const vips::VImage& picture, ThumbnailSize size) {
  const double hscale = static_cast<double>(size.width) / picture.width();
  const double vscale = static_cast<double>(size.height) / picture.height();
  auto resized =
      picture.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LINEAR));
  if (resized.width() != static_cast<int>(size.width) || resized.height() != static_cast<int>(size.height))
    resized = resized.embed(0, 0, static_cast<int>(size.width), static_cast<int>(size.height),
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  auto rgb = resized.colourspace(VIPS_INTERPRETATION_sRGB);
  if (rgb.format() != VIPS_FORMAT_UCHAR) rgb = rgb.cast(VIPS_FORMAT_UCHAR);
  const bool alpha = rgb.has_alpha();
  const int bands = alpha ? 4 : 3;
  if (rgb.bands() > bands) rgb = rgb.extract_band(0, vips::VImage::option()->set("n", bands));
  // The small picture is made whole in memory first: the file is read once
  // from top to bottom, which cannot serve a turn's out-of-order requests.
  std::string upright;
  if (const int orientation = vips_image_get_orientation(rgb.get_image()); orientation > 1) {
    upright = pixels_of(rgb);
    auto whole = vips::VImage::new_from_memory(upright.data(), upright.size(), rgb.width(), rgb.height(), rgb.bands(),
                                               rgb.format());
    whole.set(VIPS_META_ORIENTATION, orientation);
    rgb = whole.autorot();
  }

  std::string pixels = pixels_of(rgb);
  return {alpha ? flatten_onto_white(pixels) : std::move(pixels),
          {static_cast<std::uint32_t>(rgb.width()), static_cast<std::uint32_t>(rgb.height())}};
}

// The lossless encoder's effort (THUMBNAIL_WEBP_METHOD and _QUALITY).
// Lossless keeps the pixels whatever the setting; method and quality only
// trade file size for encoding time, and libwebp's default (method 4,
// quality 70 in WebPEncodeLosslessRGB) spent most of a thumbnail's time
// there. Measured on 400-pixel thumbnails, one core, libwebp 1.2.4 (two
// photos, a smooth synthetic photo, three screenshots and diagrams; total
// encoding time and size):
//   method 4, quality 70           403-447 ms  429 KiB
//   method 3, quality 0                116 ms  442 KiB  (+3%)
//   method 2, quality 0                 77 ms  450 KiB  (+5%)   <- chosen
//   method 1, quality 0                 61 ms  460 KiB  (+7%; a screenshot +29%)
//   method 0, quality 0                 14 ms  494 KiB  (+15%; screenshots +35..45%)
// Method 2 encodes photos about five times faster for 4-5% more bytes, and
// flat graphics, which methods 1 and 0 handle badly, stay within 10%.
Outcome encode_and_write(const std::string& rgb, ThumbnailSize size, const std::filesystem::path& destination) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return save_failure("the WebP encoder does not match its header");
  config.lossless = 1;
  config.method = THUMBNAIL_WEBP_METHOD;
  config.quality = static_cast<float>(THUMBNAIL_WEBP_QUALITY);
  if (!WebPValidateConfig(&config)) return save_failure("the WebP encoder refused its settings");

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return save_failure("the WebP encoder does not match its header");
  picture.use_argb = 1;
  picture.width = static_cast<int>(size.width);
  picture.height = static_cast<int>(size.height);
  WebPMemoryWriter written;
  WebPMemoryWriterInit(&written);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &written;
  const bool encoded = WebPPictureImportRGB(&picture, reinterpret_cast<const std::uint8_t*>(rgb.data()),
                                            static_cast<int>(size.width) * 3) &&
                       WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  std::unique_ptr<WebPMemoryWriter, decltype(&WebPMemoryWriterClear)> owned(&written, &WebPMemoryWriterClear);
  if (!encoded || written.size == 0) return save_failure("the WebP encoder refused the picture");
  try {
    util::write_cache_file_atomic(destination,
                                  std::string_view(reinterpret_cast<const char*>(written.mem), written.size));
  } catch (const std::exception& error) {
    return save_failure(error.what());
  }
  return std::nullopt;
}

ThumbnailSize fitted(const vips::VImage& picture, std::uint32_t box) {
  return fit_thumbnail(static_cast<std::uint32_t>(picture.width()), static_cast<std::uint32_t>(picture.height()), box);
}

Outcome thumbnail_from_picture(const vips::VImage& picture, const std::filesystem::path& destination,
                               std::uint32_t box) {
  Rendered rendered;
  try {
    rendered = run_vips_work([&] { return render_rgb(picture, fitted(picture, box)); });
  } catch (const VipsFailure& failure) {
    return decode_failure(failure.what());
  }
  return encode_and_write(rendered.rgb, rendered.size, destination);
}

// The largest JPEG decode shrink that leaves at least a factor of two for
// the resize itself (block shrinking alone looks too sharp).
int jpeg_shrink_for(double factor) {
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

// The decode is one piece of libvips work, from opening the file to the
// last pixel, so that a failure's text is this file's own (image_codec.h).
Outcome thumbnail_from_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::uint32_t box) {
  std::variant<Rendered, Failure> decoded;
  try {
    decoded = run_vips_work([&]() -> std::variant<Rendered, Failure> {
      OpenOptions options{.access = PixelAccess::Sequential};
      auto picture = open_image(source, options);
      if (const auto refusal = exceeds_decode_limit(picture)) return decode_failure(*refusal);
      const auto size = fitted(picture, box);
      const double factor = std::min(static_cast<double>(picture.width()) / size.width,
                                     static_cast<double>(picture.height()) / size.height);
      const std::string loader = picture.get_typeof("vips-loader") ? picture.get_string("vips-loader") : "";
      if (loader == "jpegload" && jpeg_shrink_for(factor) > 1) {
        options.jpeg_shrink = jpeg_shrink_for(factor);
        picture = open_image(source, options);
      } else if (loader == "webpload" && factor >= 2) {
        options.webp_scale = 2.0 / factor;
        picture = open_image(source, options);
      }
      return render_rgb(picture, fitted(picture, box));
    });
  } catch (const ImageDecodeError& error) {
    if (error.kind() == ImageDecodeError::Kind::Io) return open_failure(error.what());
    return decode_failure(error.what());
  } catch (const VipsFailure& failure) {
    return decode_failure(failure.what());
  }
  if (auto* failure = std::get_if<Failure>(&decoded)) return std::move(*failure);
  const auto& rendered = std::get<Rendered>(decoded);
  return encode_and_write(rendered.rgb, rendered.size, destination);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// The picture kept beside the video: by the file name, then by the stem,
// with the suffixes and extensions in order; then the folder's own.
std::optional<std::filesystem::path> companion_picture(const std::filesystem::path& video) {
  static constexpr std::array<std::string_view, 4> SUFFIXES = {"", "-poster", "-thumb", "-fanart"};
  static constexpr std::array<std::string_view, 4> EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp"};
  static constexpr std::array<std::string_view, 4> FOLDER_NAMES = {"folder", "poster", "thumb", "cover"};

  // Without a usable name there is nothing to match, not even the folder's pictures.
  const auto folder = video.parent_path();
  const std::string name = video.filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  for (auto suffix : SUFFIXES) {
    for (auto extension : EXTENSIONS) {
      for (const auto& base : {name, stem}) {
        auto candidate = folder / (base + std::string(suffix) + std::string(extension));
        if (metadata_readable(candidate)) return candidate;
      }
    }
  }
  for (auto folder_name : FOLDER_NAMES) {
    for (auto extension : EXTENSIONS) {
      auto candidate = folder / (std::string(folder_name) + std::string(extension));
      if (metadata_readable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// One ffmpeg attempt at `seconds`; the frame goes to a temporary name first.
ThumbnailOutcome extract_frame(const std::filesystem::path& video, std::string_view demuxer,
                               const std::filesystem::path& destination, std::uint32_t box, double seconds) {
  // ffmpeg picks its output format by the extension.
  const auto temporary = destination.parent_path() / util::work_file_name(".webp");
  util::process::Options options{.argv = video_preview::low_priority_prefix()};
  options.argv.push_back(video_preview::resolve_tool_path("ffmpeg").string());
  for (std::string argument : {"-hide_banner", "-loglevel", "error", "-y", "-ss"}) options.argv.push_back(argument);
  options.argv.push_back(fmt::format("{:.3f}", seconds));
  for (auto& word : media_formats::input_words(demuxer)) options.argv.push_back(std::move(word));
  options.argv.push_back("-i");
  options.argv.push_back(video.string());
  for (std::string argument : {"-frames:v", "1", "-an", "-sn", "-vf"}) options.argv.push_back(argument);
  options.argv.push_back(fmt::format("scale={}:-1", box));
  for (std::string argument : {"-c:v", "libwebp", "-quality", "85"}) options.argv.push_back(argument);
  options.argv.push_back(temporary.string());
  options.timeout = FFMPEG_TIME_LIMIT;

  auto result = util::process::run(options);
  auto outcome = ThumbnailOutcome::Failed;
  if (!result.started) {
    media_tools_log()->warn("Cannot start ffmpeg for video thumbnail {}: {}", video.string(), result.start_error);
  } else if (result.success() && regular_file_at(temporary)) {
    // ffmpeg can succeed and still write a frame that does not decode: only
    // a picture that does is published.
    if (auto broken = picture_decode_failure(temporary)) {
      outcome = ThumbnailOutcome::Refused;
      media_tools_log()->warn("Video thumbnail of {} at {:.3f}s does not decode: {}", video.string(), seconds,
                              *broken);
    } else if (::rename(temporary.c_str(), destination.c_str()) == 0) {
      return ThumbnailOutcome::Made;
    } else {
      media_tools_log()->warn("Video thumbnail extraction failed for {} at {:.3f}s: {}", video.string(), seconds,
                              std::strerror(errno));
    }
  } else {
    if (!result.timed_out) outcome = ThumbnailOutcome::Refused;
    const std::string reason = result.timed_out ? "timed out" : trimmed(util::utf8_lossy(result.err));
    media_tools_log()->warn("Video thumbnail extraction failed for {} at {:.3f}s: {}", video.string(), seconds,
                            reason);
  }
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return outcome;
}

std::string hash_stem(std::string_view file_hash) { return std::string(file_hash.substr(0, 16)); }

std::filesystem::path failure_marker_in(const std::filesystem::path& thumbnails_folder, std::string_view file_hash) {
  return thumbnails_folder / (hash_stem(file_hash) + ".failed");
}

}  // namespace

bool ThumbnailSpec::names_file(std::string_view file_hash) {
  if (file_hash.empty()) return false;
  for (const char c : file_hash)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::filesystem::path ThumbnailSpec::folder(const std::filesystem::path& library_root) {
  return library_root / "thumbnails";
}

std::filesystem::path ThumbnailSpec::path(const std::filesystem::path& library_root, std::string_view file_hash) {
  return folder(library_root) / (hash_stem(file_hash) + ".webp");
}

std::filesystem::path ThumbnailSpec::failure_marker(const std::filesystem::path& library_root,
                                                    std::string_view file_hash) {
  return failure_marker_in(folder(library_root), file_hash);
}

bool thumbnail_failure_remembered(const std::filesystem::path& thumbnails_folder, std::string_view file_hash) {
  return metadata_readable(failure_marker_in(thumbnails_folder, file_hash));
}

void remember_thumbnail_failure(const std::filesystem::path& thumbnails_folder, std::string_view file_hash) {
  try {
    util::write_cache_file_atomic(failure_marker_in(thumbnails_folder, file_hash), "");
  } catch (const std::exception& error) {
    importer_log()->warn("Cannot remember the failed thumbnail of {}: {}", hash_stem(file_hash), error.what());
  }
}

ThumbnailSize fit_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  const double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [&](std::uint32_t length) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(length * ratio)), 1);
  };
  return {side(width), side(height)};
}

std::string flatten_onto_white(std::string_view rgba) {
  const std::size_t pixels = rgba.size() / 4;
  std::string rgb(pixels * 3, '\xff');
  for (std::size_t i = 0; i < pixels; ++i) {
    const auto* in = reinterpret_cast<const unsigned char*>(rgba.data()) + 4 * i;
    const unsigned char alpha = in[3];
    if (alpha == 0) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      unsigned char value = in[c];
      if (alpha != 255) {
        const float a = static_cast<float>(alpha) / 255.0f;
        const float mixed = static_cast<float>(in[c]) * a + (1.0f - a) * 255.0f;
        value = static_cast<unsigned char>(std::trunc(std::clamp(mixed, 0.0f, 255.0f)));
      }
      rgb[3 * i + c] = static_cast<char>(value);
    }
  }
  return rgb;
}

bool save_thumbnail(const vips::VImage& picture, const std::filesystem::path& destination, std::uint32_t box) {
  ensure_image_codec();
  if (auto failure = thumbnail_from_picture(picture, destination, box)) {
    importer_log()->error("Failed to save thumbnail: {}", failure->message);
    return false;
  }
  return true;
}

ThumbnailOutcome make_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      std::uint32_t box) {
  auto failure = thumbnail_from_file(source, destination, box);
  if (!failure) return ThumbnailOutcome::Made;
  if (failure->stage == Failure::Stage::Save)
    importer_log()->error("Failed to save thumbnail: {}", failure->message);
  else
    importer_log()->error("[Thumbnail] Decoder failed for path={}: {}", source.string(), failure->message);
  return outcome_of(failure);
}

bool generate_image_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::uint32_t box) {
  return make_image_thumbnail(source, destination, box) == ThumbnailOutcome::Made;
}

ThumbnailOutcome make_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                                      std::uint32_t box) {
  if (auto picture = companion_picture(video)) {
    // A picture that cannot be used is passed over quietly: the frame of
    // the video is the next best thing.
    if (!thumbnail_from_file(*picture, destination, box)) {
      importer_log()->info("Used existing thumbnail: {}", picture->string());
      return ThumbnailOutcome::Made;
    }
  }
  if (!video_preview::ffmpeg_available()) {
    media_tools_log()->warn("Cannot generate video thumbnail: ffmpeg is unavailable");
    return ThumbnailOutcome::Failed;
  }
  const auto probe = video_preview::probe_media(video);
  using Verdict = video_preview::MediaProbe::Verdict;
  if (probe.verdict != Verdict::Allowed) {
    // ffmpeg opens a file only with the container its probe agreed on.
    media_tools_log()->warn("Cannot generate video thumbnail of {}: {}", video.string(),
                            probe.verdict == Verdict::NotRun ? "ffprobe gave no answer" : media_formats::NOT_A_VIDEO);
    return probe.verdict == Verdict::NotRun ? ThumbnailOutcome::Failed : ThumbnailOutcome::Refused;
  }
  const double first = probe.video && probe.video->duration > 1.0 ? probe.video->duration * 0.5 : 0.5;
  // Refused only when every attempt was: one that did not run says nothing of the content.
  auto outcome = ThumbnailOutcome::Refused;
  for (const double seconds : {first, 0.0}) {
    const auto attempt = extract_frame(video, probe.demuxer, destination, box, seconds);
    if (attempt == ThumbnailOutcome::Made) return attempt;
    if (attempt == ThumbnailOutcome::Failed) outcome = attempt;
  }
  return outcome;
}

bool generate_video_thumbnail(const std::filesystem::path& video, const std::filesystem::path& destination,
                              std::uint32_t box) {
  return make_video_thumbnail(video, destination, box) == ThumbnailOutcome::Made;
}

ThumbnailOutcome make_library_thumbnail(const std::filesystem::path& library_root, std::string_view file_hash,
                                        const std::filesystem::path& source, std::uint32_t box) {
  const auto folder = ThumbnailSpec::folder(library_root);
  if (thumbnail_failure_remembered(folder, file_hash)) return ThumbnailOutcome::Refused;
  const auto destination = ThumbnailSpec::path(library_root, file_hash);
  const auto outcome = is_video_file(source.native()) ? make_video_thumbnail(source, destination, box)
                                                      : make_image_thumbnail(source, destination, box);
  if (outcome == ThumbnailOutcome::Refused && file_matches_image_hash(source, file_hash))
    remember_thumbnail_failure(folder, file_hash);
  return outcome;
}

}  // namespace quillmarsh::services::importer
