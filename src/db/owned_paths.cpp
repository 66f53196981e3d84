#include "db/owned_paths.h"

#include <system_error>

namespace quillmarsh::db {

std::vector<std::filesystem::path> library_program_folders(const std::filesystem::path& root) {
  return {root / "thumbnails", root / "previews", root / "directories", root / "music-artwork"};
}

std::string resolve_existing_part(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  auto resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

ProgramOwnedPaths::ProgramOwnedPaths(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    auto resolved = resolve_existing_part(folder);
    // The file-system root is nobody's data directory; owning it would hide everything.
    if (resolved.empty() || resolved == "/") continue;
    folders_.push_back(std::move(resolved));
  }
}

bool ProgramOwnedPaths::owns_resolved(std::string_view resolved) const {
  for (const auto& folder : folders_) {
    if (!resolved.starts_with(folder)) continue;
    if (resolved.size() == folder.size() || resolved[folder.size()] == '/') return true;
  }
  return false;
}

bool ProgramOwnedPaths::owns(const std::filesystem::path& path) const {
  if (folders_.empty()) return false;
  return owns_resolved(resolve_existing_part(path));
}

std::shared_ptr<const ProgramOwnedPaths> ProgramOwnedSlot::get() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void ProgramOwnedSlot::set(std::shared_ptr<const ProgramOwnedPaths> paths) {
  std::lock_guard lock(mutex_);
  paths_ = std::move(paths);
}

}  // namespace quillmarsh::db
