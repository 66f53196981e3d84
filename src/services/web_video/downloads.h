// Web videos fetched with yt-dlp into the data folder, one record per
// download, kept in memory for the life of the process; and the yt-dlp
// processes of the downloads that run now, so that the orderly stop can end
// them.
//
// Thread-safety: every member may be called from any thread; the lock is held
// only for one lookup or update, never while a download waits for anything.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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

// How many downloads may run at once.
inline constexpr std::size_t MAX_RUNNING_DOWNLOADS = 3;

class WebVideoDownloads {
 public:
  // One of the running downloads' places, held from the play request until
  // its yt-dlp has ended; given back when the last copy is dropped.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class WebVideoDownloads;
    explicit Slot(std::shared_ptr<WebVideoDownloads> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<WebVideoDownloads> owner_;
  };

  void insert(const std::string& id, SvpWebDownload record);
  std::optional<SvpWebDownload> find(const std::string& id) const;
  // Applies `change` to the record under `id` (nothing when there is none).
  void update(const std::string& id, const std::function<void(SvpWebDownload&)>& change);
  // Whether `canonical` is the file of a finished download: the player may
  // play it although it lies outside every watched folder.
  bool is_ready_file(const std::filesystem::path& canonical) const;

  // A place among the running downloads, or nothing when `max_running` run
  // already.
  static std::optional<Slot> reserve(const std::shared_ptr<WebVideoDownloads>& self);
  std::size_t running() const;

  // The yt-dlp of download `id`, whose process group the stop kills. False
  // when the stop has begun: the caller then ends the process itself. The
  // pid must stay unreaped until forget() (so that it is never another's).
  bool track(const std::string& id, pid_t pid);
  void forget(const std::string& id);
  // The orderly stop: kills the process group of every running download;
  // downloads started afterwards are ended as soon as their yt-dlp runs.
  void stop();
  bool stopped() const;

  // The program the checks and downloads run: a name looked up in PATH, or a
  // path. Tests point it at a stand-in.
  void set_program(std::string program);
  std::string program() const;

  // Limits (tests shorten them): the version check (past it yt-dlp counts
  // as missing), the metadata run, and how long a download may print no
  // line before it is killed.
  std::atomic<std::chrono::milliseconds> version_limit{std::chrono::seconds(10)};
  std::atomic<std::chrono::milliseconds> metadata_limit{std::chrono::seconds(60)};
  std::atomic<std::chrono::milliseconds> idle_limit{std::chrono::seconds(600)};
  std::atomic<std::size_t> max_running{MAX_RUNNING_DOWNLOADS};

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SvpWebDownload> records_;
  std::unordered_map<std::string, pid_t> processes_;
  std::size_t reserved_ = 0;
  bool stopped_ = false;
  std::string program_ = "yt-dlp";
};

}  // namespace quillmarsh::services::web_video
