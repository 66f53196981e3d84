// ServiceContext: what the program's services may use of it, and nothing
// more: the library registry, the settings store, the event channels, the
// task queue's controls, the paths the program is renaming itself, the
// directory watcher's slot, the pool for blocking work, the import
// batcher that runs on it and the announcer of music index changes. The program's
// state record (app::AppState) is one of these plus what only the routes,
// the window and the start-up need (secrets, rate limits, the shell's
// records); services take this record, or a narrower part of it, and so
// never see those.
//
// Long-lived service work keeps the context alive (or watches it) through a
// shared_ptr / weak_ptr to it, which the program's state converts to.
#pragma once

#include "config/settings_store.h"
#include "db/library.h"
#include "services/events.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/music_updates.h"
#include "services/task_queue_controls.h"
#include "util/once.h"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace quillmarsh::services::directory_watcher {
class DirectoryWatcher;
}

namespace quillmarsh::services::importer {
class ImportBatcher;
}

namespace quillmarsh::services {

struct ServiceContext {
  db::library::LibraryRegistry libraries;
  // The data directory's settings.json: the one cached document every reader
  // and writer of the settings goes through.
  std::shared_ptr<config::SettingsStore> settings;
  events::EventChannels events;
  std::shared_ptr<task_queue::TaskQueueControls> tasks = std::make_shared<task_queue::TaskQueueControls>();
  // Paths the program is renaming itself; the watcher leaves their events alone.
  std::shared_ptr<file_tracker::SuppressedPaths> suppressed_paths = std::make_shared<file_tracker::SuppressedPaths>();
  // Filled once by the start-up services; the directory routes add and
  // remove watches through it.
  util::OnceSlot<directory_watcher::DirectoryWatcher> directory_watcher;
  // Blocking work (SQLite, file walks, hashing) runs here, never on the
  // async runtime's threads.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // Gathers single-file fast imports (the watcher's) into batches on the
  // blocking pool; made by the program's state, absent in a bare context.
  std::shared_ptr<importer::ImportBatcher> import_batcher;
  // Announces changes of a library's music index made outside the music
  // routes (imports, marks, renames, directory changes), coalesced per
  // library. Sends on `events.library`; its trailing sends run on the
  // blocking pool, so it is declared after both.
  std::shared_ptr<MusicUpdates> music_updates;

  // The data directory: the primary library's root.
  const std::filesystem::path& data_dir() const { return libraries.primary()->root(); }

  // Lets the page show the files of a folder that became part of the library
  // (recursively). The program widens its window's asset scope; the default
  // does nothing (no window). Callable from any thread; never fails.
  virtual void allow_asset_directory(std::string_view path) const;

  // Fresh event channels and queue controls around an opened primary library.
  // Without a settings store, one of the primary library's root is made. The
  // blocking pool gets `blocking_threads` threads (0: the processor count,
  // at least 4).
  ServiceContext(db::library::LibraryHandle primary, std::shared_ptr<config::SettingsStore> settings,
                 std::size_t blocking_threads);
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;
  virtual ~ServiceContext() = default;
};

}  // namespace quillmarsh::services
