#include "services/images/image_lock.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace quillmarsh::services::images {

struct ImageLock::Entry {
  bool held = false;
  std::size_t users = 0;  // the holder and the waiters
  std::condition_variable released;
};

namespace {

// One mutex for the table and every entry: it is held only for a lookup or a
// flag change, never while an image is being worked on.
struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ImageLock::Entry>> entries;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

ImageLock lock_image(std::string_view library_uuid, std::int64_t directory_id, std::int64_t image_id) {
  // The uuid cannot hold a NUL, so the key names one image only.
  std::string key(library_uuid);
  key += '\0';
  key += fmt::format("{}/{}", directory_id, image_id);
  auto& locks = table();
  std::unique_lock lock(locks.mutex);
  auto& slot = locks.entries[key];
  if (!slot) slot = std::make_shared<ImageLock::Entry>();
  auto entry = slot;
  ++entry->users;
  entry->released.wait(lock, [&] { return !entry->held; });
  entry->held = true;
  return ImageLock(std::move(key), std::move(entry));
}

void ImageLock::release() noexcept {
  if (!entry_) return;
  auto& locks = table();
  {
    std::lock_guard lock(locks.mutex);
    entry_->held = false;
    if (--entry_->users == 0) locks.entries.erase(key_);
  }
  entry_->released.notify_one();
  entry_.reset();
}

ImageLock& ImageLock::operator=(ImageLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ImageLock::~ImageLock() { release(); }

std::size_t image_lock_entries() {
  auto& locks = table();
  std::lock_guard lock(locks.mutex);
  return locks.entries.size();
}

}  // namespace quillmarsh::services::images
