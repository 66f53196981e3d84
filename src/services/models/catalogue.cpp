/*
 * Builds the fixed list of downloadable models, reports each one's state as JSON, and fetches
 * missing files on background threads. A request that finds files missing claims the model's entry
 * through begin_download and starts a detached thread in run_model_download, which reports
 * progress and outcome back into ModelDownloads. That mutex-guarded map is what the job threads
 * share with the status queries, which combine it with a fresh look at the disk. The job's updates
 * ignore an id without an entry, so begin_download or put has to come first. The catalogue is
 * const once built.
 */
#include "services/models/catalogue.h"

#include "server/upstream_download.h"
#include "util/log.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillmarsh::services::models {

namespace {

// The element type of COMPILED_MODEL_PINS, declared ahead of the include that brings the table in.
// Its text members are views, so the text they refer to must outlive the table; compiled_file
// copies what it keeps.
struct CompiledPin {
  std::string_view model;
  std::string_view file;
  std::string_view revision;
  std::uint64_t size;
  std::string_view sha256;
};

#include "model_pins.inc"

std::shared_ptr<spdlog::logger> models_log() { return util::log::get("quillmarsh_lib::services::models"); }

// The exact length is tested first, so an empty or shortened text fails before any character is
// looked at. Pins demand lower case for the SHA-256, while a hub revision may use either case.
bool is_hex(std::string_view text, std::size_t length, bool lower_only) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [lower_only](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
  });
}

// Matches a pin on model id and file name together, since several models have a "model.onnx".
// Without a match, url, size and sha256 keep their empty defaults and pinned() answers false, yet
// the file name is still set, so a copy put on disk by hand can be recognised.
ModelFile compiled_file(std::string_view model, std::string_view owner, std::string_view repository,
                        std::string_view file_name) {
  ModelFile file;
  file.file_name = std::string(file_name);
  for (const CompiledPin& pin : COMPILED_MODEL_PINS) {
    if (pin.model != model || pin.file != file_name) continue;
    file.url = hub_file_url(MODEL_HUB_URL, owner, repository, pin.revision, file_name);
    file.size = pin.size;
    file.sha256 = std::string(pin.sha256);
  }
  return file;
}

ModelCatalogEntry tagger(std::string id, std::string display_name, std::string description,
                         std::string_view repository) {
  ModelCatalogEntry entry{std::move(id), std::move(display_name), std::move(description), "", {}};
  // Uses entry.id because the parameter id has already been moved from. For "vit-v3" this gives
  // "tagger/vit-v3".
  entry.directory = "tagger/" + entry.id;
  for (std::string_view name : {"model.onnx", "selected_tags.csv"})
    entry.files.push_back(compiled_file(entry.id, TAGGER_OWNER, repository, name));
  return entry;
}

bool regular_file(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file counts. Any stat failure, such as a
  // missing file or an unreadable parent directory, reads as not present.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string no_pin_text(const std::string& file_name) {
  return fmt::format("No pinned download for {} in this build", file_name);
}

}  // namespace

bool ModelFile::pinned() const {
  // An address that hub_file_url refused is empty and fails the first test, so a pin with a
  // malformed revision counts as no pin even when its size and digest are filled in.
  return url.starts_with("https://") && size > 0 && is_hex(sha256, 64, true);
}

std::string hub_file_url(std::string_view hub, std::string_view owner, std::string_view repository,
                         std::string_view revision, std::string_view file_name) {
  // The revision must be a full 40-character one, so a branch name such as "main" yields no
  // address. Trailing slashes are then stripped from the hub, so that the join puts exactly one
  // before the owner.
  if (hub.empty() || owner.empty() || !is_hex(revision, 40, false)) return {};
  while (hub.ends_with('/')) hub.remove_suffix(1);
  return fmt::format("{}/{}/{}/resolve/{}/{}", hub, owner, repository, revision, file_name);
}

std::shared_ptr<const ModelCatalogue> compiled_catalogue() {
  // A function-local static is initialised once even when several threads arrive together, and all
  // callers then share the same const list.
  static const std::shared_ptr<const ModelCatalogue> catalogue = [] {
    auto made = std::make_shared<ModelCatalogue>();
    made->push_back(tagger("vit-v3", "ViT V3", "WD14 ViT V3 image tagger", "wd-vit-tagger-v3"));
    made->push_back(tagger("eva02-large-v3", "EVA02 Large V3", "Higher-quality WD14 EVA02 Large V3 image tagger",
                           "wd-eva02-large-tagger-v3"));
    made->push_back(tagger("swinv2-v3", "SwinV2 V3", "WD14 SwinV2 V3 image tagger", "wd-swinv2-tagger-v3"));
    // Built by hand rather than through tagger(), because this model has a single file and its
    // directory does not lie under "tagger/".
    ModelCatalogEntry age{"age-detector", "Age Detection Model", "Deep learning model for apparent age detection",
                          "age-detector", {}};
    age.files.push_back(compiled_file(age.id, AGE_DETECTOR_OWNER, "age-detection", "model.onnx"));
    made->push_back(std::move(age));
    return std::shared_ptr<const ModelCatalogue>(std::move(made));
  }();
  return catalogue;
}

std::string_view status_text(ModelDownloadStatus status) {
  switch (status) {
    case ModelDownloadStatus::NotDownloaded:
      return "not_downloaded";
    case ModelDownloadStatus::Downloading:
      return "downloading";
    case ModelDownloadStatus::Downloaded:
      return "downloaded";
    case ModelDownloadStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new status is not handled above.
  return "not_downloaded";
}

// ---------------------------------------------------------------------------------------------
// The map

std::optional<ModelDownloadProgress> ModelDownloads::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can read it while a job goes on changing the
  // entry.
  return found->second;
}

void ModelDownloads::put(const std::string& id, ModelDownloadProgress progress) {
  std::unique_lock lock(mutex_);
  entries_[id] = std::move(progress);
}

bool ModelDownloads::begin_download(const std::string& id) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(id);
  // Only a running download blocks a new one; a failed or downloaded entry is reset and started
  // again. Test and assignment share one exclusive lock, so of two simultaneous requests just one
  // gets true and starts a job.
  if (found != entries_.end() && found->second.status == ModelDownloadStatus::Downloading) return false;
  entries_[id] = ModelDownloadProgress{ModelDownloadStatus::Downloading, 0, std::nullopt};
  return true;
}

void ModelDownloads::set_progress(const std::string& id, double progress) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(id);
  if (found != entries_.end()) found->second.progress = progress;
}

void ModelDownloads::set_failed(const std::string& id, std::string error) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  found->second.status = ModelDownloadStatus::Failed;
  found->second.error = std::move(error);
}

void ModelDownloads::set_downloaded(const std::string& id) {
  std::unique_lock lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  // Replaces the whole entry, which also clears any error text and lifts the progress from its cap
  // of 99 to 100.
  found->second = ModelDownloadProgress{ModelDownloadStatus::Downloaded, 100, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// The catalogue and the disk

const ModelCatalogEntry* find_model(const ModelCatalogue& catalogue, std::string_view id) {
  // The pointer returned refers into the caller's catalogue and is valid only while that vector
  // lives unchanged.
  for (const ModelCatalogEntry& entry : catalogue)
    if (entry.id == id) return &entry;
  return nullptr;
}

std::filesystem::path model_directory(const std::filesystem::path& data_dir, const ModelCatalogEntry& entry) {
  return data_dir / "models" / std::filesystem::path(entry.directory);
}

bool model_files_present(const std::filesystem::path& data_dir, const ModelCatalogEntry& entry) {
  const std::filesystem::path dir = model_directory(data_dir, entry);
  // One missing file makes the whole model absent. An entry that lists no files counts as present.
  for (const ModelFile& file : entry.files)
    if (!regular_file(dir / file.file_name)) return false;
  return true;
}

nlohmann::json model_json(const ModelCatalogEntry& entry, const std::filesystem::path& data_dir,
                          const ModelDownloads& downloads) {
  const bool on_disk = model_files_present(data_dir, entry);
  const std::optional<ModelDownloadProgress> found = downloads.get(entry.id);
  // A map entry wins over the disk, which decides only when no download was ever requested. So
  // "failed" can appear beside on_disk true, for instance after files were copied in by hand,
  // until the next request_download sets the entry to downloaded.
  ModelDownloadProgress shown = found.value_or(
      on_disk ? ModelDownloadProgress{ModelDownloadStatus::Downloaded, 100, std::nullopt}
              : ModelDownloadProgress{ModelDownloadStatus::NotDownloaded, 0, std::nullopt});
  nlohmann::json files = nlohmann::json::array();
  for (const ModelFile& file : entry.files) files.push_back(file.file_name);
  nlohmann::json record = nlohmann::json::object();
  record["name"] = entry.id;
  record["display_name"] = entry.display_name;
  record["description"] = entry.description;
  record["status"] = status_text(shown.status);
  record["progress"] = shown.progress;
  record["on_disk"] = on_disk;
  // A path may hold any bytes, while nlohmann's dump throws by default on text that is not valid
  // UTF-8.
  record["model_dir"] = util::utf8_lossy(model_directory(data_dir, entry).native());
  record["files"] = std::move(files);
  record["error"] = shown.error ? nlohmann::json(*shown.error) : nlohmann::json(nullptr);
  return record;
}

nlohmann::json models_json(const ModelCatalogue& catalogue, const std::filesystem::path& data_dir,
                           const ModelDownloads& downloads) {
  nlohmann::json records = nlohmann::json::array();
  for (const ModelCatalogEntry& entry : catalogue) records.push_back(model_json(entry, data_dir, downloads));
  return {{"models", std::move(records)}};
}

// ---------------------------------------------------------------------------------------------
// Downloads

ModelDownloadStatus request_download(const ModelCatalogEntry& entry, const std::filesystem::path& data_dir,
                                     const std::shared_ptr<ModelDownloads>& downloads) {
  if (model_files_present(data_dir, entry)) {
    // Overwrites whatever the map held, so an old failure disappears once the files are there.
    downloads->put(entry.id, {ModelDownloadStatus::Downloaded, 100, std::nullopt});
    return ModelDownloadStatus::Downloaded;
  }
  if (!downloads->begin_download(entry.id)) return ModelDownloadStatus::Downloading;
  // The thread outlives this call, so it captures copies of the id, directory and file list
  // instead of referring to entry, and its shared_ptr keeps the map alive until the job ends.
  std::thread([downloads, id = entry.id, dir = model_directory(data_dir, entry), files = entry.files] {
    run_model_download(downloads, id, dir, files);
  }).detach();
  return ModelDownloadStatus::Downloading;
}

void mark_download_failed(ModelDownloads& downloads, const std::string& model_id, const std::string& error) {
  models_log()->warn("[Models] Download of {} failed: {}", model_id, error);
  downloads.set_failed(model_id, error);
}

void run_model_download(const std::shared_ptr<ModelDownloads>& downloads, const std::string& model_id,
                        const std::filesystem::path& model_dir, const std::vector<ModelFile>& files) {
  std::error_code error;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(model_dir, error);
  if (error) return mark_download_failed(*downloads, model_id, error.message());
  // A file without a complete pin is never fetched, and no file is fetched
  // for a model that could not be completed.
  for (const ModelFile& file : files)
    if (!file.pinned() && !regular_file(model_dir / file.file_name))
      return mark_download_failed(*downloads, model_id, no_pin_text(file.file_name));

  // Every file gets an equal share of the progress, whatever its size: with two files, each covers
  // 50 points.
  const double count = files.empty() ? 1.0 : static_cast<double>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ModelFile& file = files[i];
    const std::filesystem::path target = model_dir / file.file_name;
    // A present file is never fetched again, whatever it holds.
    if (regular_file(target)) continue;
    // Files already present still count for their share, so if the first of two is on disk, the
    // job starts at 50. The cap of 99 keeps 100 for set_downloaded.
    downloads->set_progress(model_id, std::min(99.0, static_cast<double>(i) / count * 100.0));

    server::StreamedDownload download;
    download.url = file.url;
    // The partial file lies in the target's own directory, so the rename stays within one file
    // system. Its different name keeps a leftover part from passing the presence check.
    download.file = model_dir / (file.file_name + ".part");
    download.rename_to = target;
    download.file_mode = 0666;
    download.expected_size = file.size;
    download.expected_sha256 = file.sha256;
    download.https_only = true;
    download.max_redirects = 10;
    // Both limits are read anew for each file, so a change made during a job applies from its next
    // file.
    download.connect_timeout = downloads->connect_timeout.load();
    download.idle_timeout = downloads->idle_timeout.load();
    // With two files, the second half received gives (1 + 0.5) / 2 * 100 = 75. When no length is
    // declared, the progress stays at the file's starting point.
    download.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> declared) {
      const double fraction =
          declared ? static_cast<double>(received) / static_cast<double>(*declared) : 0.0;
      downloads->set_progress(model_id, std::min(99.0, (static_cast<double>(i) + fraction) / count * 100.0));
    };
    download.stop = [&downloads] { return downloads->stopped(); };
    const server::DownloadOutcome outcome = server::download_to_file(download);
    using Failure = server::DownloadOutcome::Failure;
    // Success leaves only the switch, and the loop goes on to the next file. Every other outcome
    // ends the job with the entry failed; files finished earlier stay on disk, so a later request
    // skips them.
    switch (outcome.failure) {
      case Failure::None:
        break;
      case Failure::Status:
        return mark_download_failed(*downloads, model_id,
                                    fmt::format("{} downloading {}", outcome.detail, file.file_name));
      case Failure::TooLong:
      case Failure::SizeMismatch:
        return mark_download_failed(*downloads, model_id, fmt::format("Size mismatch downloading {}", file.file_name));
      case Failure::Digest:
        return mark_download_failed(*downloads, model_id,
                                    fmt::format("SHA-256 mismatch downloading {}", file.file_name));
      case Failure::Stopped:
        return mark_download_failed(*downloads, model_id, "Application shutdown is in progress");
      default:
        return mark_download_failed(*downloads, model_id, outcome.detail);
    }
  }
  // Reached only when each file was either present already or fetched successfully, so the status
  // changes after the last file is in place.
  downloads->set_downloaded(model_id);
  models_log()->info("[Models] {} downloaded to {}", model_id, model_dir.string());
}

}  // namespace quillmarsh::services::models
