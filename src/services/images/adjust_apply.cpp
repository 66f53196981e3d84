#include "services/images/adjust_apply.h"

#include "services/catalog/libraries.h"
#include "services/events.h"
#include "services/file_tracker/contained_ops.h"
#include "services/images/adjust_source.h"
#include "services/images/image_lock.h"
#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "services/importer/thumbnails.h"
#include "util/domain_error.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/work_files.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>

namespace quillmarsh::services::images {
namespace {

using util::DomainError;
namespace fs = std::filesystem;

constexpr std::uint32_t THUMBNAIL_BOX = 400;

std::shared_ptr<spdlog::logger> media_log() { return util::log::get("quillmarsh_lib::services::images"); }

enum class Format { Jpeg, Png, Bmp, Tiff, Webp };

std::optional<Format> output_format(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return Format::Jpeg;
  if (extension == "png") return Format::Png;
  if (extension == "bmp") return Format::Bmp;
  if (extension == "tif" || extension == "tiff") return Format::Tiff;
  if (extension == "webp") return Format::Webp;
  return std::nullopt;
}

DomainError io_error(int error) {
  return DomainError::internal(fmt::format("IO error: {}", std::generic_category().message(error)));
}

DomainError hash_error(const std::exception& e) { return DomainError::internal(fmt::format("Hash error: {}", e.what())); }

// The adjusted pixels as a libvips picture carrying the source's metadata
// that savers write: EXIF (with its orientation), the colour profile and XMP.
vips::VImage adjusted_picture(const AdjustedImage& adjusted, const vips::VImage& source) {
  auto picture = vips::VImage::new_from_memory(const_cast<char*>(adjusted.pixels.data()), adjusted.pixels.size(),
                                               static_cast<int>(adjusted.width), static_cast<int>(adjusted.height),
                                               adjusted.bands(), VIPS_FORMAT_UCHAR)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                     .copy_memory();
  // A grey source's profile describes one channel, not the three written now.
  const bool colour_source = source.bands() >= 3;
  for (const char* field : {"exif-data", "xmp-data", "iptc-data", "icc-profile-data"}) {
    if (std::string_view(field) == "icc-profile-data" && !colour_source) continue;
    if (vips_image_get_typeof(source.get_image(), field) == 0) continue;
    std::size_t length = 0;
    const void* data = source.get_blob(field, &length);
    vips_image_set_blob_copy(picture.get_image(), field, data, length);
  }
  if (vips_image_get_typeof(source.get_image(), VIPS_META_ORIENTATION) != 0)
    picture.set(VIPS_META_ORIENTATION, source.get_int(VIPS_META_ORIENTATION));
  return picture;
}

void save_picture(const vips::VImage& picture, const fs::path& destination, Format format) {
  const std::string path = destination.string();
  importer::run_vips_work([&] {
    switch (format) {
      case Format::Jpeg:
        picture.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 75));
        break;
      case Format::Png:
        picture.pngsave(path.c_str());
        break;
      case Format::Bmp:
        picture.magicksave(path.c_str(), vips::VImage::option()->set("format", "BMP"));
        break;
      case Format::Tiff:
        picture.tiffsave(path.c_str());
        break;
      case Format::Webp:
        picture.webpsave(path.c_str(), vips::VImage::option()->set("lossless", true));
        break;
    }
    return 0;
  });
}

void copy_file_bytes(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::none, error);
  if (error) throw DomainError::internal(fmt::format("IO error: {}", error.message()));
}

// Runs "ROLLBACK" when the transaction is left without COMMIT.
class WriteTransaction {
 public:
  explicit WriteTransaction(SQLite::Database& db) : db_(db) {
    try {
      db_.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
      throw DomainError::from_sqlite(e);
    }
  }
  ~WriteTransaction() {
    if (!open_) return;
    try {
      db_.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // Nothing left to roll back.
    }
  }
  void commit() {
    try {
      db_.exec("COMMIT");
      open_ = false;
    } catch (const SQLite::Exception& e) {
      throw DomainError::internal(fmt::format("Failed to commit adjusted metadata: {}", e.what()));
    }
  }

 private:
  SQLite::Database& db_;
  bool open_ = true;
};

struct NewContent {
  std::string file_hash;
  std::optional<std::string> sampled_hash;
  std::uint64_t file_size = 0;
  std::optional<std::string> modified;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decides, after a failure past the backup's creation, whether the backup
// may go: only when the image path holds the previous content again.
// Otherwise it stays, and the error says where.
DomainError settle_backup(TempFileGuard& backup, const fs::path& image, const std::string& previous_hash,
                          std::int64_t image_id, const DomainError& error, const ExchangeSteps& steps,
                          const fs::path& real_folder) {
  if (!backup.armed()) return error;
  struct stat info {};
  if (::lstat(backup.path().c_str(), &info) != 0) {
    backup.disarm();
    return error;
  }
  try {
    if (steps.quick_hash(image) == previous_hash) {
      backup.remove_now();
      return error;
    }
  } catch (const std::exception&) {
    // Unknown content: keep the backup.
  }
  backup.disarm();
  const std::string kept = (real_folder / backup.path().filename()).string();
  media_log()->warn("[Media] Previous content of image #{} kept at {}", image_id, kept);
  return DomainError(error.kind(), fmt::format("{} (previous content kept at {})", error.message(), kept));
}

nlohmann::json write_adjusted(const AdjustmentSource& source, file_tracker::SuppressedPaths& suppressed,
                              std::int64_t directory_id, std::int64_t image_id, const ApplyAdjustmentRequest& request,
                              const ExchangeSteps& steps) {
  const std::string& previous_hash = request.expected_file_hash;
  const auto& library = *source.library;
  // The picture's folder is held from here on, and every step names the
  // picture through it: a folder swapped for a link meanwhile leads nowhere
  // else. A picture that really lies outside the watched folders is one
  // the program may not touch.
  const auto held = file_tracker::hold_real_file(file_tracker::WritePlaces::of_library(library), source.path);
  if (!held.present()) throw DomainError::not_found("Image file not found on disk");
  const fs::path image = held.via();
  const fs::path real_folder(held.folder->where);
  const auto real = [&](const fs::path& path) { return (real_folder / path.filename()).string(); };
  // 1. The checks again, right before the work.
  if (previous_hash != source.file_hash) throw DomainError::invalid(std::string(IMAGE_CHANGED));
  ensure_file_hash_unchanged(image, previous_hash, steps);
  // 2. The format, by the extension.
  const std::string extension = adjustment_extension(image);
  const auto format = output_format(extension);
  if (!format) throw DomainError::invalid(fmt::format("Cannot adjust .{} files", extension));
  // 3. The mode to keep.
  struct stat image_info {};
  if (::lstat(image.c_str(), &image_info) != 0) throw io_error(errno);
  const mode_t mode = image_info.st_mode & 07777;
  // 4. Decode.
  vips::VImage decoded;
  AdjustedImage adjusted;
  try {
    decoded = importer::open_image(image);
    if (const auto refusal = importer::exceeds_decode_limit(decoded)) throw std::runtime_error(*refusal);
    // 6. The pixel operation (it decodes the pixels).
    adjusted = apply_pixel_adjustments(decoded, request.values);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to open image: {}", e.what()));
  }
  // 5, 7. Encode into the sibling.
  TempFileGuard temporary(sibling_path(image, util::ADJUST_PREFIX, util::ADJUST_SUFFIX));
  vips::VImage picture;
  try {
    picture = adjusted_picture(adjusted, decoded);
    save_picture(picture, temporary.path(), *format);
  } catch (const std::exception& e) {
    throw DomainError::internal(fmt::format("Failed to save adjusted image: {}", e.what()));
  }
  // 8, 9. The image's mode, flushed.
  if (::chmod(temporary.path().c_str(), mode) != 0) throw io_error(errno);
  try {
    sync_file_to_disk(temporary.path());
  } catch (const std::system_error& e) {
    throw io_error(e.code().value());
  }
  // 10 - 12. What the row will say.
  NewContent content;
  try {
    content.file_hash = steps.quick_hash(temporary.path());
  } catch (const std::exception& e) {
    throw hash_error(e);
  }
  content.sampled_hash = importer::compute_sampled_hash(temporary.path());
  struct stat new_info {};
  if (::stat(temporary.path().c_str(), &new_info) != 0) throw io_error(errno);
  content.file_size = static_cast<std::uint64_t>(new_info.st_size);
  content.modified = modified_time_rfc3339(temporary.path());
  content.width = adjusted.width;
  content.height = adjusted.height;
  const std::string stem = content.file_hash.substr(0, 16);
  const std::string filename = stem + "." + extension;

  // 13, 14. The write transaction.
  std::optional<db::DbPool> pool;
  try {
    pool = library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception& e) {
    throw DomainError::internal(e.what());
  }
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(pool->get());
  } catch (const std::exception& e) {
    throw DomainError::from_pool(e);
  }
  SQLite::Database& db = **connection;
  WriteTransaction transaction(db);
  // 15. Another image of the directory with this content.
  try {
    SQLite::Statement duplicate(db, "SELECT id FROM images WHERE file_hash = ?1 AND id != ?2");
    duplicate.bind(1, content.file_hash);
    duplicate.bind(2, image_id);
    if (duplicate.executeStep())
      throw DomainError::invalid("Adjusted image duplicates another image in this directory");
  } catch (const SQLite::Exception&) {
    // A query that cannot run finds no duplicate.
  }
  // 16, 17. The guarded update.
  try {
    SQLite::Statement update(db,
                             "UPDATE images SET filename = ?1, file_hash = ?2, perceptual_hash = ?3, width = ?4, "
                             "height = ?5, file_size = ?6, file_modified_at = ?7, updated_at = datetime('now') "
                             "WHERE id = ?8 AND file_hash = ?9");
    update.bind(1, filename);
    update.bind(2, content.file_hash);
    if (content.sampled_hash) update.bind(3, *content.sampled_hash);
    update.bind(4, static_cast<std::int64_t>(content.width));
    update.bind(5, static_cast<std::int64_t>(content.height));
    update.bind(6, static_cast<std::int64_t>(content.file_size));
    if (content.modified) update.bind(7, *content.modified);
    update.bind(8, image_id);
    update.bind(9, previous_hash);
    if (update.exec() != 1) throw DomainError::invalid("Image changed while adjustments were being prepared");
  } catch (const SQLite::Exception& e) {
    throw DomainError::from_sqlite(e);
  }
  // 18, 19. The thumbnail of the new content, unless it exists.
  const auto thumbnails = importer::ThumbnailSpec::folder(library.root());
  std::error_code folder_error;
  fs::create_directories(thumbnails, folder_error);
  if (folder_error) throw DomainError::internal(fmt::format("IO error: {}", folder_error.message()));
  const auto thumbnail = importer::ThumbnailSpec::path(library.root(), stem);
  TempFileGuard made_thumbnail;
  {
    struct stat info {};
    if (!importer::ThumbnailSpec::names_file(stem)) {
      throw DomainError::internal("Failed to generate adjusted image thumbnail");
    } else if (::stat(thumbnail.c_str(), &info) != 0) {
      made_thumbnail = TempFileGuard(sibling_path(thumbnail, ".thumbnail-", ".tmp.webp"));
      if (!importer::save_thumbnail(picture, made_thumbnail.path(), THUMBNAIL_BOX))
        throw DomainError::internal("Failed to generate adjusted image thumbnail");
    }
  }
  // 20, 21. A verified copy of the previous content: written under a
  // partial name, and given the backup's name (which carries the picture's)
  // only once whole, so that what a crash leaves can be put back.
  TempFileGuard partial(sibling_path(image, util::BACKUP_PREFIX, util::PARTIAL_BACKUP_SUFFIX));
  TempFileGuard backup;
  const fs::path backup_name = sibling_path(image, util::BACKUP_PREFIX, util::backup_suffix(held.name));
  // The program's own moves: the watcher and scans leave these paths alone.
  auto own_moves = suppressed.suppress({source.path.string(), held.real().string(), real(temporary.path()),
                                        real(partial.path()), real(backup_name)});
  try {
    copy_file_bytes(image, partial.path());
    if (::chmod(partial.path().c_str(), mode) != 0) throw io_error(errno);
    try {
      sync_file_to_disk(partial.path());
    } catch (const std::system_error& e) {
      throw io_error(e.code().value());
    }
    ensure_file_hash_unchanged(partial.path(), previous_hash, steps);
    if (::renameat2(AT_FDCWD, partial.path().c_str(), AT_FDCWD, backup_name.c_str(), RENAME_NOREPLACE) != 0)
      throw io_error(errno);
    partial.disarm();
    backup = TempFileGuard(backup_name);
    // 22. The exchange.
    exchange_into_place(temporary, image, previous_hash, steps);
  } catch (const DomainError& e) {
    // The replacement still armed: nothing moved, or the undo was verified,
    // so the image path holds what it held before the exchange.
    if (temporary.armed()) {
      backup.remove_now();
      throw;
    }
    throw settle_backup(backup, image, previous_hash, image_id, e, steps, real_folder);
  }

  // Puts the previous content back after a failure past the exchange (the
  // adjusted copy that comes out is verified and removed).
  bool published = false;
  const auto undo = [&](const DomainError& cause) -> DomainError {
    std::optional<DomainError> restore_failure;
    try {
      exchange_into_place(backup, image, content.file_hash, steps);
    } catch (const DomainError& e) {
      restore_failure = e;
    }
    if (published && !file_hash_in_use(library, content.file_hash)) {
      std::error_code ignored;
      fs::remove(thumbnail, ignored);
    }
    if (restore_failure)
      return settle_backup(backup, image, previous_hash, image_id, *restore_failure, steps, real_folder);
    return cause;
  };
  // 23. Publish the thumbnail.
  if (made_thumbnail.armed()) {
    std::error_code rename_error;
    fs::rename(made_thumbnail.path(), thumbnail, rename_error);
    if (rename_error)
      throw undo(DomainError::internal(fmt::format("Failed to publish adjusted thumbnail: {}", rename_error.message())));
    made_thumbnail.disarm();
    published = true;
  }
  // 24. The image path still holds what was put there.
  try {
    ensure_file_hash_unchanged(image, content.file_hash, steps);
  } catch (const DomainError&) {
    if (published && !file_hash_in_use(library, content.file_hash)) {
      std::error_code ignored;
      fs::remove(thumbnail, ignored);
    }
    throw settle_backup(backup, image, previous_hash, image_id,
                        DomainError::invalid("Image changed before adjusted metadata could be committed"), steps,
                        real_folder);
  }
  // The folder's entries on disk before the row that describes them.
  try {
    steps.sync_folder(image);
    // 25. COMMIT.
    transaction.commit();
  } catch (const DomainError& e) {
    throw undo(e);
  } catch (const std::system_error& e) {
    throw undo(io_error(e.code().value()));
  }
  own_moves.committed();
  // 26. The backup goes.
  backup.remove_now();
  // 27. The previous thumbnail, unless another image still shows it.
  if (content.file_hash != previous_hash) {
    const std::string previous_stem = previous_hash.substr(0, 16);
    if (!importer::ThumbnailSpec::names_file(previous_stem)) {
      media_log()->warn("[Media] Previous thumbnail of image #{} kept: its hash names no file", image_id);
    } else if (!file_hash_in_use(library, previous_hash, ImageLocation{directory_id, image_id})) {
      std::error_code ignored;
      fs::remove(importer::ThumbnailSpec::path(library.root(), previous_stem), ignored);
    }
  }
  // 28.
  const std::string uuid = util::encode_uri_component(library.uuid());
  return nlohmann::json{
      {"adjusted", true},
      {"brightness", request.values.brightness},
      {"contrast", request.values.contrast},
      {"file_hash", content.file_hash},
      {"file_modified_at", content.modified ? nlohmann::json(*content.modified) : nlohmann::json(nullptr)},
      {"file_size", content.file_size},
      {"filename", filename},
      {"gamma", request.values.gamma},
      {"height", content.height},
      {"thumbnail_url", fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", image_id,
                                    directory_id, uuid, content.file_hash)},
      {"url", fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", image_id, directory_id,
                          uuid, content.file_hash)},
      {"width", content.width},
  };
}

}  // namespace

std::string adjustment_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::optional<std::string> modified_time_rfc3339(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
  return events::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)),
                                  std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

nlohmann::json apply_adjustments(const db::library::LibraryRegistry& libraries,
                                 file_tracker::SuppressedPaths& suppressed, const std::string& library_id,
                                 std::int64_t directory_id, std::int64_t image_id,
                                 const ApplyAdjustmentRequest& request, const visibility::Viewer& viewer,
                                 const ExchangeSteps& steps) {
  // The library's uuid names the lock; the source is read under it, so an
  // edit that waited sees the result of the one before.
  const auto library = catalog::resolve_library(libraries, library_id);
  const auto guard = lock_image(library->uuid(), directory_id, image_id);
  const auto source = load_adjustment_source(libraries, library_id, directory_id, image_id, viewer);
  if (request.expected_file_hash != source.file_hash) throw DomainError::invalid(std::string(IMAGE_CHANGED));
  ensure_file_hash_unchanged(source.path, request.expected_file_hash, steps);
  const auto& values = request.values;
  if (values.brightness == 0 && values.contrast == 0 && values.gamma == 0)
    return nlohmann::json{{"adjusted", false}, {"message", "No adjustments needed"}};
  return write_adjusted(source, suppressed, directory_id, image_id, request, steps);
}

}  // namespace quillmarsh::services::images
