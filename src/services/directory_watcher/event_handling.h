// What the watcher does with the events of one watched directory.
//
// For every batch of events the directory's media settings are read once;
// then, path by path: audio files (outside "dumpster") go to a music index
// update; new and changed images and videos that the directory shows go to
// an import that waits for the writer to finish, checks that the size has
// settled, imports in fast mode through the program's import batcher
// (importer/import_batcher.h: the files of a burst are written a batch at a
// time, the directory's media settings read and its import completion queued
// once per batch) and retries while the database is busy; the new name of a moved file is
// imported unless already recorded, and a rename inside the watch moves the
// records (image, tags, ratings, the music track) along with the file, its
// shown name following (`image_renamed`); removed and moved-away paths lose
// their records (`image_removed`), but only once the shared
// missing-versus-offline check agrees and no regular file has come back to
// the path. A file that another directory of the library records (a batch
// move put it here) is never imported here; its renames and removals reach
// the record that has it (file_tracker/other_directories.h). The
// directory's counters follow every change
// (file_tracker/record_changes.h). Paths that the program is
// moving itself (file_tracker::SuppressedPaths) are left alone, and so are
// paths in program-owned folders (db/owned_paths.h): a file renamed out of
// one counts as new, one renamed into one as gone. When the kernel dropped
// events, the directory is queued for a rescan.
//
// Events for a path that already has an import or music update waiting are
// folded into it; one that arrives while the work runs makes it run once
// more, so the last state of the file is what ends up recorded.
//
// Work runs on the async runtime (waits) and the blocking pool (files,
// SQLite); the handler itself runs on the blocking pool, one batch of a
// watch at a time, in order. Log target
// "quillmarsh_lib::services::directory_watcher".
#pragma once

#include "db/library.h"
#include "services/directory_watcher/inotify_hub.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::directory_watcher {

// Delays of the watcher; the defaults are the program's, tests shorten them.
struct WatcherTimings {
  std::chrono::milliseconds import_delay{1000};           // before an import's size check
  std::chrono::milliseconds size_check_interval{500};     // between the two size reads
  std::chrono::milliseconds unsettled_wait{2000};         // after a size that still changed
  std::chrono::milliseconds busy_retry_step{500};         // times the attempt number, before a retry
  std::chrono::milliseconds music_delay{1000};            // before a music re-import
  std::chrono::milliseconds parent_poll_interval{30000};  // between parent-folder passes
};

// The work waiting or running per path. Thread-safe.
class PendingPaths {
 public:
  // True when the caller should start the work; false when work for `key`
  // is already waiting (it will see the new state) or running (it will run
  // once more).
  bool begin(const std::string& key);
  // The work starts looking at the file: later requests need another run.
  void attempt_started(const std::string& key);
  // The work is done: true when it must run again, else the key is released.
  bool finish(const std::string& key);
  // Releases the key whatever was asked meanwhile.
  void abandon(const std::string& key);
  std::size_t size() const;

 private:
  struct State {
    bool running = false;
    bool again = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, State> states_;
};

// What all watches of one watcher share.
struct WatchShared {
  boost::asio::any_io_executor runtime;
  WatcherTimings timings;
  PendingPaths pending;
  // Set by the watcher's shutdown: events still queued are dropped.
  std::atomic<bool> stopped{false};
};

// The handler state of one watch.
struct WatchContext {
  std::weak_ptr<services::ServiceContext> state;
  db::library::LibraryHandle library;
  std::int64_t directory_id = 0;
  std::string root;  // the watched path as stored
  bool recursive = true;
  std::shared_ptr<WatchShared> shared;
};

// Handles one batch of a watch's events (on the calling thread; blocking).
void watch_event_handler(const WatchContext& context, const std::vector<WatchEvent>& events);

// The sink for the watch's subscription: batches go, in order, to
// watch_event_handler on a strand of `blocking_pool`.
InotifyHub::Sink make_event_sink(WatchContext context, std::shared_ptr<boost::asio::thread_pool> blocking_pool);

}  // namespace quillmarsh::services::directory_watcher
