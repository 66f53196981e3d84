#include "services/web_video/downloads.h"

#include <system_error>
#include <vector>

namespace quillmarsh::services::web_video {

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

}  // namespace quillmarsh::services::web_video
