// The image-tagger and age-detection models the program knows, where their
// files live under the data directory, whether they are there, and the
// downloads that fetch them from the model hub.
//
// A model is on disk when every file of its entry is a regular file
// (following symbolic links) in its directory, <data>/models/<directory>;
// nothing checks sizes or contents, so models copied in by hand count.
//
// Downloads fetch only pinned files: each file names the hub revision, size
// and SHA-256 compiled into the program (cmake/generate_model_pins.cmake).
// A file is streamed to "<name>.part", checked, flushed to disk and only
// then renamed to its name, so a reader of the directory never sees half a
// model.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::models {

struct ModelFile {
  // Empty when the build pins no download for the file.
  std::string url;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  // Whether the file may be fetched: an https:// address, a size and a
  // lower-case SHA-256.
  bool pinned() const;
};

struct ModelCatalogEntry {
  std::string id;
  std::string display_name;
  std::string description;
  // Relative to the models root, '/' separated.
  std::string directory;
  std::vector<ModelFile> files;
};

using ModelCatalogue = std::vector<ModelCatalogEntry>;

// The four entries with the pins compiled into this build.
std::shared_ptr<const ModelCatalogue> compiled_catalogue();

// The address of a hub file at a pinned revision; empty when any part is
// missing or the revision is not 40 hexadecimal characters.
std::string hub_file_url(std::string_view hub, std::string_view owner, std::string_view repository,
                         std::string_view revision, std::string_view file_name);

enum class ModelDownloadStatus { NotDownloaded, Downloading, Downloaded, Failed };
std::string_view status_text(ModelDownloadStatus status);

struct ModelDownloadProgress {
  ModelDownloadStatus status = ModelDownloadStatus::Downloading;
  double progress = 0;
  std::optional<std::string> error;
};

// The model download map: model id to the state the last download request
// led to. Entries are never removed. Each operation holds the lock only for
// its own look-up or assignment.
class ModelDownloads {
 public:
  std::optional<ModelDownloadProgress> get(const std::string& id) const;
  // Inserts or replaces.
  void put(const std::string& id, ModelDownloadProgress progress);
  // The look-up and insertion of a download request in one step: false
  // when the entry is downloading already; otherwise the entry becomes
  // downloading with progress 0 and no error, and true says a job must
  // start.
  bool begin_download(const std::string& id);
  // The updates of a running job; each touches only an existing entry.
  void set_progress(const std::string& id, double progress);
  void set_failed(const std::string& id, std::string error);
  void set_downloaded(const std::string& id);

  // Ends every running job at once (the program is quitting); jobs started
  // afterwards fail at once.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // Limits of each file's transfer (tests shorten them).
  std::atomic<std::chrono::milliseconds> connect_timeout{std::chrono::seconds(30)};
  std::atomic<std::chrono::milliseconds> idle_timeout{std::chrono::seconds(60)};

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ModelDownloadProgress> entries_;
  std::atomic<bool> stopped_{false};
};

// The entry with exactly this id; no trimming, no case folding.
const ModelCatalogEntry* find_model(const ModelCatalogue& catalogue, std::string_view id);
// <data>/models/<entry's directory>.
std::filesystem::path model_directory(const std::filesystem::path& data_dir, const ModelCatalogEntry& entry);
bool model_files_present(const std::filesystem::path& data_dir, const ModelCatalogEntry& entry);
// The model record of the list and progress routes.
nlohmann::json model_json(const ModelCatalogEntry& entry, const std::filesystem::path& data_dir,
                          const ModelDownloads& downloads);
// {"models":[...]} in catalogue order.
nlohmann::json models_json(const ModelCatalogue& catalogue, const std::filesystem::path& data_dir,
                           const ModelDownloads& downloads);

// A download request: Downloaded (on disk; the entry says so, no job) or
// Downloading (a job runs, started now or before). The job runs on a thread
// of its own that nobody waits for.
ModelDownloadStatus request_download(const ModelCatalogEntry& entry, const std::filesystem::path& data_dir,
                                     const std::shared_ptr<ModelDownloads>& downloads);

// The job: fetches the files of `files` that are not in `model_dir` yet,
// in order, updating the entry of `model_id`. Blocking; never throws.
void run_model_download(const std::shared_ptr<ModelDownloads>& downloads, const std::string& model_id,
                        const std::filesystem::path& model_dir, const std::vector<ModelFile>& files);

// Sets an existing entry to failed with `error`, keeping its progress.
void mark_download_failed(ModelDownloads& downloads, const std::string& model_id, const std::string& error);

}  // namespace quillmarsh::services::models
