/*
 * Turns new direct subfolders of the registered parent folders into watched directories, one pass
 * per interval. A pass copies the parent table, reads what the libraries already watch, lists each
 * parent and drops the subfolders that are known, owned by the program or overlapping. What
 * remains goes through registration, asset access, live watch and event, in that order. File
 * system and database work is handed to the blocking pool and awaited step by step, so one pass
 * never handles two folders at once. The known paths live only for one pass and are read afresh at
 * the next.
 */
#include "services/directory_watcher/parent_poller.h"

#include "db/watched_roots.h"
#include "server/blocking.h"
#include "services/context.h"
#include "services/directories/subdirectories.h"
#include "services/directories/watch.h"
#include "services/events.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quillmarsh::services::directory_watcher {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::directory_watcher"); }

// With a null buffer `realpath` allocates the result itself, so it must be released with `free`,
// not `delete`. Empty when the path does not exist or cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr), &std::free);
  if (!canonical) return std::nullopt;
  return util::utf8_lossy(canonical.get());
}

}  // namespace

// The query has no `enabled` condition, so a folder whose watch is switched off still counts as
// known and is not added again. The try sits inside the loop: one failing library does not cost
// the rows of the others.
RegisteredDirectories RegisteredDirectories::load(const services::ServiceContext& state) {
  RegisteredDirectories registered;
  for (const auto& library : state.libraries.all_libraries()) {
    try {
      auto connection = library->pool().get();
      SQLite::Statement query(*connection, "SELECT path FROM watch_directories");
      while (query.executeStep())
        if (!query.getColumn(0).isNull()) registered.add(query.getColumn(0).getString());
    } catch (const std::exception&) {
      // A library that cannot answer is passed over.
    }
  }
  return registered;
}

// The cheap text lookup comes first; the file system is asked only when it misses. With `/data/a`
// stored, `/data/a/` misses as text, resolves to `/data/a` and is found.
bool RegisteredDirectories::contains(const std::string& path) const {
  if (paths_.count(path)) return true;
  const auto real = resolved(path);
  return real && paths_.count(*real);
}

// A path that cannot be resolved, such as one on a drive that is away, is still known by its text.
void RegisteredDirectories::add(const std::string& path) {
  paths_.insert(path);
  if (auto real = resolved(path)) paths_.insert(*real);
}

std::int64_t auto_add_directory(const services::ServiceContext& state, const std::string& path, const std::string& name,
                                const std::string& parent_path, const ParentWatchSettings& settings) {
  // The poller has judged the folder against its own reading of the watched
  // directories, and logs what fails; the row stays without its scan then.
  directories::WatchOptions options{.refuse_overlap = false,
                                    .answer_errors = false,
                                    .undo_on_failure = false,
                                    .signal_change = false,
                                    .watch_and_allow = false,
                                    .parent_path = parent_path};
  // `canonical` and `path` get the same text because the poller passes a path that is already
  // resolved.
  directories::NewDirectory directory{.canonical = path,
                                      .path = path,
                                      .name = name,
                                      .recursive = settings.recursive,
                                      .auto_tag = settings.auto_tag,
                                      .auto_age_detect = settings.auto_age_detect,
                                      .show_images = settings.show_images,
                                      .show_videos = settings.show_videos,
                                      .show_music = settings.show_music};
  const std::int64_t id = directories::watch_directory(state, settings.library, directory, options);
  return id;
}

namespace {

// One new subfolder: registered, watched and announced.
boost::asio::awaitable<void> register_subfolder(std::shared_ptr<services::ServiceContext> state,
                                                std::shared_ptr<WatchTable> watches, directories::Subdirectory folder,
                                                std::string parent, ParentWatchSettings settings) {
  // The parameters are taken by value, so the coroutine frame owns them across every suspension;
  // `state` held there also keeps this reference valid.
  auto& pool = *state->blocking_pool;
  log()->info("[ParentWatcher] New subdirectory detected: {} (in {})", folder.name, parent);
  std::int64_t id = 0;
  // Named, not temporary: GCC 12 destroys a lambda temporary of a co_await
  // expression twice.
  auto add = [state, folder, parent, settings] {
    return auto_add_directory(*state, folder.path, folder.name, parent, settings);
  };
  // Without an id there is nothing to watch or announce, so a failure ends the work on this
  // folder. The next pass rereads the tables: a folder that got no row is tried again, one whose
  // row was written counts as known.
  try {
    id = co_await server::run_blocking(pool, add);
  } catch (const std::exception& error) {
    log()->error("[ParentWatcher] Failed to auto-add directory {}: {}", folder.path, error.what());
    co_return;
  }
  log()->info("[ParentWatcher] Auto-added directory {} as id {}", folder.path, id);
  // The page shows the new folder's files through the asset protocol at once.
  state->allow_asset_directory(folder.path);
  // This is the watcher's own `watch_directory`, which opens the live watch;
  // `directories::watch_directory`, called for the row above, is another function.
  auto watch = [state, watches, folder, settings, id] {
    watch_directory(state, *watches, id, folder.path, settings.recursive, settings.library);
  };
  try {
    co_await server::run_blocking(pool, watch);
  } catch (const std::exception& error) {
    log()->error("[ParentWatcher] Failed to add file watcher for {}: {}", folder.path, error.what());
  }
  // Sent even when the live watch failed, since the directory is registered by now.
  events::broadcast_event(state->events.library, events::kDirectoryAdded,
                          {{"directory_id", id}, {"id", id}, {"library_id", settings.library->uuid()},
                           {"name", folder.name}, {"path", folder.path}});
}

boost::asio::awaitable<void> poll_once(std::shared_ptr<services::ServiceContext> state, std::shared_ptr<WatchTable> watches,
                                       std::shared_ptr<ParentTable> parent_dirs,
                                       std::shared_ptr<PollerControl> control) {
  auto& pool = *state->blocking_pool;
  std::vector<std::pair<std::string, ParentWatchSettings>> parents;
  {
    // The table is copied so that the lock is gone before the first `co_await`: a mutex held
    // across a suspension could be released on another thread, and would block registering a
    // parent for the whole pass.
    std::lock_guard lock(parent_dirs->mutex);
    parents.assign(parent_dirs->entries.begin(), parent_dirs->entries.end());
  }
  auto load = [state] { return RegisteredDirectories::load(*state); };
  auto registered = co_await server::run_blocking(pool, load);
  auto read_watched = [state] { return db::read_watched_folders(state->libraries); };
  auto watched = co_await server::run_blocking(pool, read_watched);
  auto read_data_dir = [state] { return db::resolve_existing_part(state->data_dir()); };
  const std::string data_dir = co_await server::run_blocking(pool, read_data_dir);
  const auto program_owned = state->libraries.program_owned();
  for (const auto& [parent, settings] : parents) {
    // The data directory (or a library's own folder) beside the user's
    // folders is never one of them.
    auto list = [parent, program_owned] {
      auto folders = directories::list_subdirectories(parent);
      if (folders)
        std::erase_if(*folders,
                      [&](const directories::Subdirectory& folder) { return program_owned->owns(folder.path); });
      return folders;
    };
    const auto subfolders = co_await server::run_blocking(pool, list);
    // A parent that cannot be listed is skipped for this pass only; it stays in the table.
    if (!subfolders) continue;
    for (const auto& folder : *subfolders) {
      // Looked at between folders, so a registration already begun runs to its end after a stop.
      if (control->stopped) co_return;
      // Capturing `registered` by reference works because the coroutine waits for the answer
      // before it touches the set again.
      auto check = [&registered, path = folder.path] { return registered.contains(path); };
      if (co_await server::run_blocking(pool, check)) continue;
      // A subfolder whose files another watched directory lists already (or
      // that would list theirs) stays as it is, as the add route refuses it.
      // Its path is resolved already.
      if (const auto overlap = db::find_overlap(watched, folder.path, folder.path, settings.recursive, std::nullopt, data_dir)) {
        log()->debug("[ParentWatcher] Not adding {}: it overlaps watched directory {}", folder.path,
                     overlap->other.path);
        continue;
      }
      // Both lists are updated before the registration, so later folders of the same pass are
      // judged against this one. With recursive parents `/a` and `/a/b`, once `/a/b` is added from
      // the first, `/a/b/c` is found to lie inside it and is passed over.
      registered.add(folder.path);
      watched.push_back({settings.library->uuid(), 0, folder.path, folder.path, settings.recursive});
      co_await register_subfolder(state, watches, folder, parent, settings);
    }
  }
}

}  // namespace

// Holds the state weakly while it sleeps, so a waiting poller does not keep the program's state
// alive; `state` below is a strong reference for one pass and goes at the end of the loop body.
boost::asio::awaitable<void> poll_parent_directories(std::weak_ptr<services::ServiceContext> weak_state,
                                                     std::shared_ptr<WatchTable> watches,
                                                     std::shared_ptr<ParentTable> parent_dirs,
                                                     std::shared_ptr<PollerControl> control) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Set after the previous pass has ended, so the interval is the pause between passes: at 30 s,
    // a pass of 10 s makes the next begin 40 s after it began. The first pass also waits one
    // interval.
    timer.expires_after(watches->shared->timings.parent_poll_interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (control->stopped) co_return;
    auto state = weak_state.lock();
    if (!state) co_return;
    co_await poll_once(state, watches, parent_dirs, control);
  }
}

}  // namespace quillmarsh::services::directory_watcher
