/*
 * Keeps the download records, the pids of running downloads and the count of taken places behind
 * one mutex. A download takes its place through reserve(), has its process entered by track() and
 * taken out by forget(), and gives the place back when its Slot is released. The stop sets a flag
 * under the same lock that track() reads, so a process started too late is refused rather than
 * missed.
 */
#include "services/web_video/downloads.h"

#include <csignal>
#include <system_error>
#include <vector>

namespace quillmarsh::services::web_video {

void WebVideoDownloads::Slot::release() {
  // A moved-from or already released Slot has no owner, so its destructor does not lower the count
  // a second time.
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    --owner_->reserved_;
  }
  // Dropped after the lock has ended: this may be the last reference, and the mutex would be
  // destroyed with the registry.
  owner_.reset();
}

void WebVideoDownloads::insert(const std::string& id, SvpWebDownload record) {
  std::lock_guard lock(mutex_);
  records_.insert_or_assign(id, std::move(record));
}

std::optional<SvpWebDownload> WebVideoDownloads::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

void WebVideoDownloads::update(const std::string& id, const std::function<void(SvpWebDownload&)>& change) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  // `change` runs with the mutex held, so it must not call back into this object; std::mutex is
  // not recursive.
  if (found != records_.end()) change(found->second);
}

bool WebVideoDownloads::is_ready_file(const std::filesystem::path& canonical) const {
  std::vector<std::string> ready;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_)
      if (record.status == SvpWebDownloadStatus::Ready && record.file_path) ready.push_back(*record.file_path);
  }
  // Canonicalised outside the lock: it touches the disk.
  for (const auto& path : ready) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    if (!error && resolved == canonical) return true;
  }
  return false;
}

std::optional<WebVideoDownloads::Slot> WebVideoDownloads::reserve(const std::shared_ptr<WebVideoDownloads>& self) {
  std::lock_guard lock(self->mutex_);
  // The test and the increment share one lock, so two requests cannot both take the last place.
  if (self->reserved_ >= self->max_running.load()) return std::nullopt;
  ++self->reserved_;
  return Slot(self);
}

std::size_t WebVideoDownloads::running() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

bool WebVideoDownloads::track(const std::string& id, pid_t pid) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  processes_.insert_or_assign(id, pid);
  return true;
}

void WebVideoDownloads::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  processes_.erase(id);
}

void WebVideoDownloads::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Each pid is its group's id (yt-dlp gets a group of its own) and is not
  // reaped before forget(), so none of them can name another process yet.
  for (const auto& [id, pid] : processes_) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

bool WebVideoDownloads::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void WebVideoDownloads::set_program(std::string program) {
  std::lock_guard lock(mutex_);
  program_ = std::move(program);
}

std::string WebVideoDownloads::program() const {
  std::lock_guard lock(mutex_);
  return program_;
}

}  // namespace quillmarsh::services::web_video
