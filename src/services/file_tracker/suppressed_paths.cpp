#include "services/file_tracker/suppressed_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace quillmarsh::services::file_tracker {
namespace {

using FileIdentity = SuppressedPaths::FileIdentity;

// The entry itself, a link not followed: a move renames the entry.
std::optional<FileIdentity> identity_at(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

void add_unique(std::vector<FileIdentity>& files, const std::vector<FileIdentity>& more) {
  for (const auto& file : more)
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

}  // namespace

SuppressedPaths::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), paths_(std::move(other.paths_)), were_free_(std::move(other.were_free_)) {
  other.owner_ = nullptr;
}

SuppressedPaths::Guard& SuppressedPaths::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    committed();
    owner_ = other.owner_;
    paths_ = std::move(other.paths_);
    were_free_ = std::move(other.were_free_);
    other.owner_ = nullptr;
  }
  return *this;
}

SuppressedPaths::Guard::~Guard() { committed(); }

void SuppressedPaths::Guard::committed() {
  if (!owner_) return;
  owner_->release(paths_, were_free_);
  owner_ = nullptr;
}

SuppressedPaths::Guard SuppressedPaths::suppress(std::vector<std::string> paths) {
  // Looked at before the lock: the file system may be slow.
  std::vector<FileIdentity> files;
  std::vector<bool> were_free(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (const auto file = identity_at(paths[i]))
      add_unique(files, {*file});
    else
      were_free[i] = true;
  }
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& entry = entries_[paths[i]];
    ++entry.holders;
    if (were_free[i]) ++entry.filling;
    add_unique(entry.files, files);
  }
  return Guard(this, std::move(paths), std::move(were_free));
}

void SuppressedPaths::release(const std::vector<std::string>& paths, const std::vector<bool>& were_free) {
  // What the move put where nothing was (a copy across file systems is a
  // file of its own): the program's too, for the linger. What now stands
  // where a file was taken away is not.
  std::vector<FileIdentity> placed;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (were_free[i])
      if (const auto file = identity_at(paths[i])) add_unique(placed, {*file});
  const auto until = Clock::now() + linger_;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto found = entries_.find(paths[i]);
    if (found == entries_.end()) continue;
    auto& entry = found->second;
    if (entry.holders > 0) --entry.holders;
    if (were_free[i] && entry.filling > 0) --entry.filling;
    entry.until = std::max(entry.until, until);
    add_unique(entry.files, placed);
  }
}

bool SuppressedPaths::is_suppressed(std::string_view path) const {
  const auto now = Clock::now();
  bool filling = false;
  std::vector<FileIdentity> files;
  {
    std::lock_guard lock(mutex_);
    // Expired entries are dropped here, so the map never outgrows the moves
    // that are still in flight.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.holders == 0 && it->second.until <= now)
        it = entries_.erase(it);
      else
        ++it;
    }
    const auto found = entries_.find(std::string(path));
    if (found == entries_.end()) return false;
    filling = found->second.filling > 0;
    files = found->second.files;
  }
  const auto here = identity_at(std::string(path));
  // Nothing there: the program's move took its file away (or has not put
  // it there yet).
  if (!here) return true;
  if (filling) return true;
  return std::find(files.begin(), files.end(), *here) != files.end();
}

}  // namespace quillmarsh::services::file_tracker
