// The directory watcher: a live inotify watch on every enabled watched
// directory of every open library, so that files that appear, change, move
// or disappear reach the library within seconds, plus the poller that turns
// new subfolders of registered parent folders into watched directories.
//
// The record lives in the service context's once-only `directory_watcher` slot from
// `start` on. Watches are keyed by (library uuid, directory id): every
// library numbers its directories from 1. All watches share one inotify
// instance (inotify_hub.h). No watch enters a program-owned folder (the data
// directory, a library's thumbnails and the like: db/owned_paths.h), also
// of libraries mounted later, nor a folder reached through a link that a
// watched directory covers (its files are watched there). The directory routes use the operations below
// after they change `watch_directories`; each is a no-op for the HTTP client
// (failures are logged, never returned).
//
// Log target "quillmarsh_lib::services::directory_watcher", lines begin
// with "[Watcher]" (and "[ParentWatcher]" for the poller).
#pragma once

#include "db/library.h"
#include "services/directory_watcher/event_handling.h"
#include "services/directory_watcher/inotify_hub.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::directory_watcher {

struct WatchKey {
  std::string library_id;  // the library's uuid
  std::int64_t directory_id = 0;
  auto operator<=>(const WatchKey&) const = default;
};

struct WatchEntry {
  std::unique_ptr<InotifyHub::Subscription> watcher;  // releasing it ends the watch
  std::string path;                                   // as stored in watch_directories
  db::library::LibraryHandle library;
  bool recursive = true;
};

// One enabled directory as loaded from a library database.
struct WatchTarget {
  std::string path;
  std::int64_t id = 0;
  bool recursive = true;
  db::library::LibraryHandle library;
};

// What a new subfolder of a registered parent folder inherits.
struct ParentWatchSettings {
  db::library::LibraryHandle library;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  bool show_images = true;
  bool show_videos = true;
  bool show_music = true;
};

// The live watches and what they share (runtime, delays, pending work, the
// inotify instance). Each map has its own lock; no code holds both.
class WatchTable {
 public:
  explicit WatchTable(std::shared_ptr<WatchShared> shared) : shared(std::move(shared)) {}

  // The shared inotify instance, opened on first use. Throws std::system_error.
  std::shared_ptr<InotifyHub> hub();

  std::mutex mutex;
  std::map<WatchKey, WatchEntry> entries;
  const std::shared_ptr<WatchShared> shared;

 private:
  std::mutex hub_mutex_;
  std::shared_ptr<InotifyHub> hub_;
};

struct ParentTable {
  std::mutex mutex;
  std::map<std::string, ParentWatchSettings> entries;  // by parent path text
};

struct PollerControl;

class DirectoryWatcher {
 public:
  DirectoryWatcher(std::weak_ptr<services::ServiceContext> app_state, std::shared_ptr<WatchTable> watches,
                   std::shared_ptr<ParentTable> parent_dirs, std::shared_ptr<PollerControl> poller);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Ends every watch and the parent poller and logs "[Watcher] Shutting
  // down"; later calls do nothing. Work already started runs to its end;
  // nothing new is started on the async runtime afterwards, so the orderly
  // stop calls this before the runtime goes away.
  void shutdown();

  bool is_watching(const std::string& library_id, std::int64_t directory_id) const;

  // Whether the background start (watches, parent folders, reconciliation
  // tasks) has finished; a caller that adds folders of its own waits for it
  // so the start does not find them half made.
  bool started() const;

  const std::weak_ptr<services::ServiceContext> app_state;
  const std::shared_ptr<WatchTable> watches;
  const std::shared_ptr<ParentTable> parent_dirs;

 private:
  std::shared_ptr<PollerControl> poller_;
  std::once_flag shut_down_;
};

class WatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts the watcher once per process (called by the start-up services on
// the async runtime, after the library auto-mount and before the task
// queue): returns at once with the record stored in the state's slot, or
// the record already there. In the background it watches every enabled
// directory, registers the parent folders to poll, starts the poller and the
// count refresh, and queues one reconciliation `scan_directory` task (clean
// deleted, fast import, services/directories/scan.h) per directory that
// exists.
std::shared_ptr<DirectoryWatcher> start(const std::shared_ptr<services::ServiceContext>& state,
                                        boost::asio::any_io_executor runtime, WatcherTimings timings = {});

// --- Operations for the directory routes ------------------------------------

// Watches one newly registered directory; a failure is logged as
// "[Watcher] Failed to add watch for directory {}: {}". Blocking.
void add_watch(DirectoryWatcher& watcher, std::int64_t directory_id, const std::string& path, bool recursive,
               const db::library::LibraryHandle& library);

// Brings the watches in line with the enabled directories of all libraries:
// rereads the watched roots (db/watched_roots.h), removes the watches no
// longer wanted, re-creates those whose recursive flag changed, adds the
// missing ones. Blocking.
void refresh(DirectoryWatcher& watcher);

// Ends the watch of one directory, if any; logs "[Watcher] Removed watch for directory {}".
void remove_watch(WatchTable& watches, const std::string& library_id, std::int64_t directory_id);

// Registers a parent folder for the poller (replacing an earlier entry for the same path).
void register_parent_directory(DirectoryWatcher& watcher, const std::string& parent_path, ParentWatchSettings settings);

// Stops polling the parent folder stored exactly as `parent_path` (no
// resolution); logs "[ParentWatcher] Removed parent directory: {}" when
// there was one.
void unregister_parent_directory(DirectoryWatcher& watcher, const std::string& parent_path);

// --- Building blocks ---------------------------------------------------------

// Watches `path` and stores the entry, replacing (and ending) an older watch
// of the same directory. Throws WatchError "Directory does not exist: {}",
// "Failed to create watcher: {}" or "Failed to start watching: {}"; the map
// is then unchanged. Blocking.
void watch_directory(const std::shared_ptr<services::ServiceContext>& state, WatchTable& watches, std::int64_t directory_id,
                     const std::string& path, bool recursive, const db::library::LibraryHandle& library);

// The enabled directories of all libraries, primary first. Throws WatchError
// "DB error for library '{}': {}" or "Query error: {}". Blocking.
std::vector<WatchTarget> load_enabled_directories(const services::ServiceContext& state);

// The parent folders of enabled directories, with the settings of one of
// their children, per library in the order of the libraries. Throws
// WatchError like load_enabled_directories. Blocking.
std::vector<std::pair<std::string, ParentWatchSettings>> load_parent_directories(const services::ServiceContext& state);

// Queues one reconciliation scan per target whose path is a directory, with
// the log lines of the start-up. Blocking.
void queue_startup_reconciliation(const services::ServiceContext& state, const std::vector<WatchTarget>& targets);

// A duration as "1.5ms", "250µs", "2s", "0ns": the largest unit in which it
// is at least 1, fraction without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace quillmarsh::services::directory_watcher
