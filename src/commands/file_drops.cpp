#include "commands/file_drops.h"

#include "util/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

namespace quillmarsh::commands {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, FileDrop> drops;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::optional<FileDrop> inspect(const std::string& dropped) {
  const auto type = drop_file_mime_type(dropped);
  if (!type) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(dropped, error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < 1 || size > type->size_limit) return std::nullopt;

  FileDrop drop;
  drop.canonical_path = std::move(canonical);
  drop.registered_at = std::chrono::steady_clock::now();
  drop.modified = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  drop.size = size;
  drop.device = static_cast<std::uint64_t>(info.st_dev);
  drop.inode = static_cast<std::uint64_t>(info.st_ino);
  return drop;
}

}  // namespace

std::optional<DropFileType> drop_file_mime_type(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension = name.substr(dot + 1);
  if (extension.empty() || !util::is_valid_utf8(extension)) return std::nullopt;

  const std::string lowered = util::ascii_lower(extension);
  struct Entry {
    std::string_view extension;
    std::string_view mime;
    std::uint64_t limit;
  };
  static constexpr Entry TABLE[] = {
      {"png", "image/png", DROP_IMAGE_LIMIT},   {"jpg", "image/jpeg", DROP_IMAGE_LIMIT},
      {"jpeg", "image/jpeg", DROP_IMAGE_LIMIT}, {"gif", "image/gif", DROP_IMAGE_LIMIT},
      {"bmp", "image/bmp", DROP_IMAGE_LIMIT},   {"tif", "image/tiff", DROP_IMAGE_LIMIT},
      {"tiff", "image/tiff", DROP_IMAGE_LIMIT}, {"webp", "image/webp", DROP_IMAGE_LIMIT},
      {"json", "application/json", DROP_JSON_LIMIT},
  };
  for (const auto& entry : TABLE)
    if (entry.extension == lowered) return DropFileType{entry.mime, entry.limit};
  return std::nullopt;
}

void record_create_file_drops(const std::vector<std::string>& paths) {
  // The files are looked at before the lock is taken, so a slow disk never
  // holds up the reader of an earlier drop.
  std::map<std::filesystem::path, FileDrop> accepted;
  const auto count = std::min(paths.size(), MAX_RECORDED_DROPS);
  for (std::size_t i = 0; i < count; ++i)
    if (auto drop = inspect(paths[i])) accepted.insert_or_assign(std::filesystem::path(paths[i]), std::move(*drop));

  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.drops = std::move(accepted);
}

std::optional<FileDrop> find_create_file_drop(const std::filesystem::path& dropped_path) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.drops.find(dropped_path);
  if (found == reg.drops.end()) return std::nullopt;
  return found->second;
}

}  // namespace quillmarsh::commands
