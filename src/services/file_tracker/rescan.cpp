#include "services/file_tracker/rescan.h"

#include "services/context.h"
#include "services/events.h"
#include "services/file_tracker/other_directories.h"
#include "services/file_tracker/presence.h"
#include "services/file_tracker/record_changes.h"
#include "services/file_tracker/tree_walk.h"
#include "services/importer/artwork.h"
#include "services/importer/bulk_import.h"
#include "services/importer/cleanup.h"
#include "services/importer/import.h"
#include "services/importer/media_kinds.h"
#include "services/importer/music.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::file_tracker {
namespace {

using util::DomainError;

constexpr std::string_view DUMPSTER = "dumpster";
// New files of a fast scan are written in batches that start small, so the
// first pictures show at once even from a slow disk, and grow to where one
// transaction's cost is spread over many rows (each commit rewrites the
// index pages the batch touched, and content hashes touch them all).
constexpr std::size_t FIRST_BULK_BATCH = 256;
constexpr std::size_t LARGEST_BULK_BATCH = 32768;

std::shared_ptr<spdlog::logger> tracker_log() { return util::log::get("quillmarsh_lib::services::file_tracker"); }
std::shared_ptr<spdlog::logger> queue_log() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// What the directory database records of a path, read once before the walk.
struct RecordedFile {
  std::int64_t file_id = 0;
  std::optional<std::string> modified;  // the image's file_modified_at
  bool offline = false;                 // file_status 'drive_offline'
};
using RecordedFiles = std::unordered_map<std::string, RecordedFile>;

std::optional<db::DbPool> directory_pool(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception&) {
    // No database yet: every file goes through the import, which reports
    // the missing database as its own error.
    return std::nullopt;
  }
}

RecordedFiles read_recorded_files(const std::optional<db::DbPool>& pool) {
  RecordedFiles files;
  if (!pool) return files;
  try {
    auto connection = pool->get();
    files.reserve(static_cast<std::size_t>(connection->execAndGet("SELECT COUNT(*) FROM image_files").getInt64()));
    SQLite::Statement query(*connection,
                            "SELECT f.original_path, f.id, i.file_modified_at, f.file_status = 'drive_offline' "
                            "FROM image_files f JOIN images i ON i.id = f.image_id");
    while (query.executeStep()) {
      RecordedFile file;
      file.file_id = query.getColumn(1).getInt64();
      if (!query.getColumn(2).isNull()) file.modified = query.getColumn(2).getText();
      file.offline = query.getColumn(3).getInt() != 0;
      files.emplace(query.getColumn(0).getText(), std::move(file));
    }
  } catch (const std::exception&) {
    // Without the list every file is simply imported the long way.
    files.clear();
  }
  return files;
}

// The form in which the import stores file_modified_at.
std::optional<std::string> modified_text(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return events::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)),
                                  std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

void mark_seen_again(const std::optional<db::DbPool>& pool, const std::vector<std::int64_t>& file_ids) {
  if (!pool || file_ids.empty()) return;
  try {
    auto connection = pool->get();
    for (const auto id : file_ids) mark_file_available(*connection, id);
  } catch (const std::exception&) {
    // The marks stay until the next scan sees the files.
  }
}

// True when a track was imported again.
bool artwork_pass(const db::library::Library& library, std::int64_t directory_id, const std::string& marker) {
  std::vector<std::pair<std::string, std::string>> tracks;
  {
    auto connection = importer::library_connection(library);
    try {
      SQLite::Statement query(*connection,
                              "SELECT path,artwork_path FROM music_tracks\n"
                              "         WHERE directory_id=?1 AND is_available=1 AND artwork_path IS NOT NULL");
      query.bind(1, directory_id);
      while (query.executeStep()) tracks.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
    } catch (const SQLite::Exception& error) {
      throw util::DomainError::from_sqlite(error);
    }
  }
  bool changed = false;
  for (const auto& [path, artwork] : tracks)
    if (!importer::is_cached_artwork_path(library.root(), artwork) &&
        importer::import_music_track(library, directory_id, path, false))
      changed = true;
  try {
    importer::write_artwork_marker(marker);
  } catch (const std::exception& error) {
    throw util::DomainError::from_io(error);
  }
  return changed;
}

void record_scan_time(const db::library::Library& library, std::int64_t directory_id) {
  auto connection = importer::library_connection(library);
  try {
    SQLite::Statement update(*connection, "UPDATE watch_directories SET last_scanned_at = ?1 WHERE id = ?2");
    update.bind(1, events::format_timestamp(std::chrono::system_clock::now()));
    update.bind(2, directory_id);
    update.exec();
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
}

std::size_t bulk_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

void count_import(ScanResult& result, const importer::ImportResult& imported) {
  switch (imported.status) {
    case importer::ImportStatus::Imported:
      ++result.imported;
      break;
    case importer::ImportStatus::Duplicate:
      ++result.duplicates;
      break;
    case importer::ImportStatus::Error:
      ++result.errors;
      break;
  }
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A walk that runs ahead on its own thread, handing over its files in
// chunks. Each supported picture or video has its status read as it is
// listed (audio and other files are judged by name alone). The walk stops
// early when the reader goes away before the end.
class WalkAhead {
 public:
  // Told apart once, on the walk's thread, by name.
  enum class Kind : unsigned char { Other, Audio, Media };
  struct Entry {
    std::string path;
    Kind kind = Kind::Other;
    bool status_read = false;
    struct stat info {};
  };
  using Chunk = std::vector<Entry>;

  WalkAhead(const std::string& start, const WalkOptions& options)
      : thread_([this, start, options] { run(start, options); }) {}
  ~WalkAhead() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  // The next chunk in walk order; nothing once the walk has ended. Rethrows
  // what ended the walk early.
  std::optional<Chunk> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return std::nullopt;
    }
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return chunk;
  }

 private:
  // Enough to keep the reader busy; the bound keeps a huge folder from
  // being held whole while the records are still being read.
  static constexpr std::size_t CHUNK = 256;
  static constexpr std::size_t CHUNKS_AHEAD = 256;
  struct Stopped {};

  void run(const std::string& start, const WalkOptions& options) {
    Chunk chunk;
    chunk.reserve(CHUNK);
    try {
      walk_files(start, options, [&](const WalkEntry& walked) {
        Entry entry{walked.path()};
        if (importer::is_audio_file(entry.path)) {
          entry.kind = Kind::Audio;
        } else if (importer::is_supported_media_file(entry.path)) {
          entry.kind = Kind::Media;
          entry.status_read = walked.status(entry.info);
        }
        chunk.push_back(std::move(entry));
        if (chunk.size() < CHUNK) return;
        hand_over(std::move(chunk));
        chunk = Chunk();
        chunk.reserve(CHUNK);
      });
      if (!chunk.empty()) hand_over(std::move(chunk));
    } catch (const Stopped&) {
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  void hand_over(Chunk chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return chunks_.size() < CHUNKS_AHEAD || stopped_; });
    if (stopped_) throw Stopped{};
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  bool finished_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

ScanResult rescan_directory(const std::shared_ptr<services::ServiceContext>& state, const db::library::Library& library,
                            const RescanRequest& request) {
  const std::int64_t directory_id = request.directory_id;
  const std::string& path = request.directory_path;
  if (!is_directory(path)) throw DomainError::invalid("Directory does not exist: " + path);

  // Every change of the scan is counted once, when it ends.
  RecordChanges changes(state->events.library, library, directory_id);
  const auto settings = importer::directory_media_settings(library, directory_id);
  const auto marker = library.root() / ("music-artwork-v2-" + std::to_string(directory_id));
  bool force_music = false;
  if (settings.show_music) {
    struct stat info {};
    force_music = ::stat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode);
  }

  const auto pool = directory_pool(library, directory_id);
  // The records are read while the walk begins: for a large directory that
  // nothing changed in, reading them costs about as much as the walk itself.
  auto reading = std::async(std::launch::async, [&pool] { return read_recorded_files(pool); });
  RecordedFiles recorded;
  // Files another directory of the library records (moved here by a batch
  // move): theirs, never imported here a second time.
  const RecordsElsewhere elsewhere = RecordsElsewhere::below(library, directory_id, path);
  std::vector<std::int64_t> seen_again;
  std::vector<RecordedElsewhere> seen_again_elsewhere;

  ScanResult result;
  std::uint64_t music_failures = 0;
  // Announced as it happens (coalesced), so that a long scan fills open pages.
  const auto music_changed = [&state, &library](bool changed) {
    if (changed) state->music_updates->changed(library.uuid());
  };
  // New files of a fast scan: while one batch is written, the next one is
  // hashed and its headers read, and the walk goes on collecting the one
  // after; at most these three are held at once.
  std::vector<std::string> batch;
  std::size_t batch_limit = FIRST_BULK_BATCH;
  std::future<importer::PreparedBatch> preparing;
  std::future<std::pair<importer::PreparedBatch, std::vector<importer::BulkImportOutcome>>> writing;
  const auto collect_written = [&] {
    if (!writing.valid()) return;
    const auto [prepared, outcomes] = writing.get();
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      if (outcomes[i].error) {
        tracker_log()->warn("Import error for {}: {}", prepared[i].path, *outcomes[i].error);
        ++result.errors;
      } else if (outcomes[i].result) {
        count_import(result, *outcomes[i].result);
      }
    }
  };
  const auto write_prepared = [&] {
    if (!preparing.valid()) return;
    collect_written();
    writing = std::async(std::launch::async, [&state, &library, directory_id, ready = std::move(preparing)]() mutable {
      auto prepared = ready.get();
      auto outcomes = importer::import_prepared(*state, library, directory_id, prepared);
      return std::make_pair(std::move(prepared), std::move(outcomes));
    });
  };
  const auto import_batch = [&] {
    if (batch.empty()) return;
    auto next = std::async(std::launch::async, importer::prepare_files, std::move(batch), directory_id, bulk_threads(), true);
    batch.clear();
    batch_limit = std::min(batch_limit * 4, LARGEST_BULK_BATCH);
    write_prepared();
    preparing = std::move(next);
  };
  // Held for the whole walk: a library unmounted meanwhile changes nothing here.
  const auto program_owned = state->libraries.program_owned();
  WalkOptions options;
  options.recursive = request.recursive;
  options.skip_directory_name = DUMPSTER;
  options.skip_owned = program_owned.get();
  const auto watched_folders = containment::load_watched_folders(library);
  options.file_links_inside = &watched_folders;
  // `status` gives the file's status following links, or false.
  const auto handle = [&](const std::string& file, WalkAhead::Kind kind, auto&& status) {
    if (kind == WalkAhead::Kind::Audio) {
      if (!settings.show_music) return;
      ++result.found;
      try {
        music_changed(importer::import_music_track(library, directory_id, file, force_music));
        ++result.imported;
      } catch (const std::exception& error) {
        tracker_log()->warn("Music import error for {}: {}", file, error.what());
        ++result.errors;
        ++music_failures;
      }
      return;
    }
    if (kind != WalkAhead::Kind::Media) return;
    // Records hold paths as text; most names need no conversion.
    std::string converted;
    if (!util::is_valid_utf8(file)) converted = util::utf8_lossy(file);
    const std::string& text = converted.empty() ? file : converted;
    if (!(importer::is_video_file(text) ? settings.show_videos : settings.show_images)) return;
    // A file the program is replacing itself: its record is being rewritten
    // under a lock, and importing it now would take it for a new image.
    if (state->suppressed_paths && state->suppressed_paths->is_suppressed(text)) return;
    ++result.found;

    if (auto known = recorded.find(text); known != recorded.end()) {
      struct stat info {};
      if (status(info) && known->second.modified && modified_text(info) == known->second.modified) {
        if (known->second.offline) seen_again.push_back(known->second.file_id);
        ++result.duplicates;
        return;
      }
    }
    if (const auto* theirs = elsewhere.find(text)) {
      if (theirs->offline) seen_again_elsewhere.push_back(*theirs);
      ++result.duplicates;
      return;
    }
    if (request.fast_import) {
      batch.push_back(text);
      if (batch.size() >= batch_limit) import_batch();
      return;
    }
    try {
      count_import(result, importer::import_file(*state, library, text, changes, false));
    } catch (const std::exception& error) {
      tracker_log()->warn("Import error for {}: {}", text, error.what());
      ++result.errors;
    }
  };
  // The walk lists folders and reads each kept file's status on a thread
  // of its own while this one compares the files with their records, in walk
  // order: on a large folder that nothing changed in, the two cost about the
  // same, and the records are read meanwhile too.
  WalkAhead ahead(path, options);
  RecordedFiles recorded_files = reading.get();
  recorded.swap(recorded_files);
  while (auto chunk = ahead.next())
    for (const auto& entry : *chunk)
      handle(entry.path, entry.kind, [&entry](struct stat& out) {
        if (entry.status_read) out = entry.info;
        return entry.status_read;
      });
  import_batch();
  write_prepared();
  collect_written();
  mark_seen_again(pool, seen_again);
  for (const auto& theirs : seen_again_elsewhere) mark_seen_elsewhere(library, theirs);

  if (force_music && music_failures == 0) music_changed(artwork_pass(library, directory_id, marker.string()));

  if (request.clean_deleted) {
    result.removed = static_cast<std::uint64_t>(
        importer::cleanup_missing_files(state->events.library, library, directory_id, state->suppressed_paths.get()));
    // An absent or unreadable root says nothing about the tracks: they stay
    // available until the drive is back and tells.
    if (check_root(path, false) == RootState::Online)
      music_changed(importer::mark_missing_music_tracks(library, directory_id));
  }

  record_scan_time(library, directory_id);
  // Even when the scan changed nothing: this also mends counters that an
  // older version left behind.
  changes.recount();
  queue_log()->info("[TaskQueue] Scan complete{}: {} found, {} imported, {} duplicates, {} errors",
                    request.fast_import ? " (fast)" : "", result.found, result.imported, result.duplicates,
                    result.errors);
  return result;
}

}  // namespace quillmarsh::services::file_tracker
