#include "services/file_tracker/suppressed_paths.h"

namespace quillmarsh::services::file_tracker {

SuppressedPaths::Guard::Guard(Guard&& other) noexcept : owner_(other.owner_), paths_(std::move(other.paths_)) {
  other.owner_ = nullptr;
}

SuppressedPaths::Guard& SuppressedPaths::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    committed();
    owner_ = other.owner_;
    paths_ = std::move(other.paths_);
    other.owner_ = nullptr;
  }
  return *this;
}

SuppressedPaths::Guard::~Guard() { committed(); }

void SuppressedPaths::Guard::committed() {
  if (!owner_) return;
  owner_->release(paths_);
  owner_ = nullptr;
}

SuppressedPaths::Guard SuppressedPaths::suppress(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) ++entries_[path].holders;
  return Guard(this, std::move(paths));
}

void SuppressedPaths::release(const std::vector<std::string>& paths) {
  const auto until = Clock::now() + linger_;
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) {
    auto found = entries_.find(path);
    if (found == entries_.end()) continue;
    if (found->second.holders > 0) --found->second.holders;
    found->second.until = until;
  }
}

bool SuppressedPaths::is_suppressed(std::string_view path) const {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Expired entries are dropped here, so the map never outgrows the moves
  // that are still in flight.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.holders == 0 && it->second.until <= now)
      it = entries_.erase(it);
    else
      ++it;
  }
  return entries_.count(std::string(path)) != 0;
}

}  // namespace quillmarsh::services::file_tracker
