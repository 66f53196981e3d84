// Web videos fetched with yt-dlp into the data folder, one record per
// download, kept in memory for the life of the process.
//
// Thread-safety: every member may be called from any thread; the lock is held
// only for one lookup or update, never while a download waits for anything.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillmarsh::services::web_video {

enum class SvpWebDownloadStatus { Downloading, Ready, Failed };

struct SvpWebDownload {
  std::string url;
  std::string quality;
  std::optional<std::string> file_path;
  std::optional<std::string> error;
  double progress = 0;
  SvpWebDownloadStatus status = SvpWebDownloadStatus::Downloading;
};

class WebVideoDownloads {
 public:
  void insert(const std::string& id, SvpWebDownload record);
  std::optional<SvpWebDownload> find(const std::string& id) const;
  // Applies `change` to the record under `id` (nothing when there is none).
  void update(const std::string& id, const std::function<void(SvpWebDownload&)>& change);
  // Whether `canonical` is the file of a finished download: the player may
  // play it although it lies outside every watched folder.
  bool is_ready_file(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SvpWebDownload> records_;
};

}  // namespace quillmarsh::services::web_video
