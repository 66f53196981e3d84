#include "services/importer/image_codec.h"

#include "services/importer/media_kinds.h"
#include "services/video_preview.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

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
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw ImageDecodeError(ImageDecodeError::Kind::Io, std::strerror(errno));
  // libvips aborts the whole process on some empty files (it cannot map them).
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    throw ImageDecodeError(ImageDecodeError::Kind::Decoding, "The image file is empty");
  char signature[2] = {};
  const ssize_t got = decoder == Decoder::Bmp ? ::pread(fd.get(), signature, sizeof signature, 0) : 0;
  const int read_error = errno;
  fd.reset();
  if (got < 0) throw ImageDecodeError(ImageDecodeError::Kind::Io, std::strerror(read_error));
  if (decoder == Decoder::Bmp && (got != 2 || signature[0] != 'B' || signature[1] != 'M'))
    throw ImageDecodeError(ImageDecodeError::Kind::Decoding, "Format error decoding Bmp: invalid signature");
}

// Who may do libvips work: any number of shared turns, or one turn alone.
// Waiting sole turns hold back new shared turns.
class VipsWorkGate {
 public:
  void enter_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !alone_ && sole_waiting_ == 0; });
    ++sharing_;
  }
  void leave_shared() {
    std::lock_guard lock(mutex_);
    if (--sharing_ == 0) changed_.notify_all();
  }
  void enter_alone() {
    std::unique_lock lock(mutex_);
    ++sole_waiting_;
    changed_.wait(lock, [&] { return !alone_ && sharing_ == 0; });
    --sole_waiting_;
    alone_ = true;
  }
  void leave_alone() {
    std::lock_guard lock(mutex_);
    alone_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int sharing_ = 0;
  int sole_waiting_ = 0;
  bool alone_ = false;
};

VipsWorkGate& vips_work_gate() {
  static VipsWorkGate gate;
  return gate;
}

// libvips' warnings while a sole turn runs: all of them are that turn's.
// Some decoders (the PNG one among them) say why they refuse a file only
// there and leave the error buffer empty.
constexpr std::size_t MAX_COLLECTED_WARNINGS = 8;
std::mutex collected_mutex;
bool collecting = false;
std::vector<std::string> collected_warnings;

std::string trimmed_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line);
}

// The distinct non-blank lines of `texts`, in order, joined by "; ".
std::string joined_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> distinct;
  for (const auto& each : texts) {
    std::string_view rest = each;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string line = trimmed_line(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && std::find(distinct.begin(), distinct.end(), line) == distinct.end())
        distinct.push_back(std::move(line));
    }
  }
  std::string text;
  for (const auto& line : distinct) text += (text.empty() ? "" : "; ") + line;
  return text;
}

}  // namespace

// libvips reports details of damaged files as GLib warnings; the failure
// itself reaches the caller, so the details go to the debug log instead of
// standard error (and to a sole turn's failure text, see above).
void forward_vips_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  const std::string text = message ? message : "";
  {
    std::lock_guard lock(collected_mutex);
    if (collecting && collected_warnings.size() < MAX_COLLECTED_WARNINGS) collected_warnings.push_back(text);
  }
  util::log::get("quillmarsh_lib::services::importer")->debug("[Thumbnail] libvips: {}", text);
}

namespace vips_work_detail {

SharedTurn::SharedTurn() { vips_work_gate().enter_shared(); }
SharedTurn::~SharedTurn() { vips_work_gate().leave_shared(); }

SoleTurn::SoleTurn() {
  ensure_image_codec();
  vips_work_gate().enter_alone();
  vips_error_clear();
  std::lock_guard lock(collected_mutex);
  collecting = true;
  collected_warnings.clear();
}

SoleTurn::~SoleTurn() {
  {
    std::lock_guard lock(collected_mutex);
    collecting = false;
    collected_warnings.clear();
  }
  // Left behind, the text would open the next failure's.
  vips_error_clear();
  vips_work_gate().leave_alone();
}

std::string SoleTurn::failure_text() const {
  std::string text = joined_lines({vips_error_buffer()});
  if (text.empty()) {
    std::lock_guard lock(collected_mutex);
    text = joined_lines(collected_warnings);
  }
  return text.empty() ? "libvips gave no reason" : text;
}

}  // namespace vips_work_detail

void ensure_image_codec() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (VIPS_INIT("quillmarsh") != 0) return;  // every later decode then fails with libvips' own text
    vips_cache_set_max(0);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      forward_vips_message, nullptr);
  });
}

std::optional<std::string> exceeds_decode_limit(const vips::VImage& picture) {
  constexpr std::uint64_t limit = 512ull * 1024 * 1024;
  const std::uint64_t bytes = static_cast<std::uint64_t>(picture.width()) * picture.height() * picture.bands() *
                              vips_format_sizeof(picture.format());
  if (bytes <= limit) return std::nullopt;
  return "Memory limit exceeded: a " + std::to_string(picture.width()) + "x" + std::to_string(picture.height()) +
         " picture needs more than 512 MiB";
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
  throw ImageDecodeError(ImageDecodeError::Kind::Unsupported, "The image format could not be determined");
}

Dimensions image_header_dimensions(const std::filesystem::path& path) {
  try {
    return run_vips_work([&] {
      auto image = open_image(path);
      return Dimensions{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
    });
  } catch (const VipsFailure& failure) {
    throw ImageDecodeError(ImageDecodeError::Kind::Decoding, failure.what());
  }
}

std::optional<std::string> picture_decode_failure(const std::filesystem::path& path) {
  try {
    ensure_image_codec();
    run_vips_work([&] {
      auto image = open_image(path, {.access = PixelAccess::Sequential});
      // Reading every pixel is what tells a whole picture from a cut one.
      (void)image.avg();
    });
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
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
