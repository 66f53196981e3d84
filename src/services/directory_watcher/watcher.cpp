/*
 * Keeps a table of live inotify subscriptions in step with the enabled `watch_directories` rows of
 * every open library. `start` creates the watcher and returns at once, while `startup` opens the
 * watches on the blocking pool, fills the parent table, spawns the poller and queues a scan of
 * each directory. Later changes come through `add_watch`, `remove_watch` and `refresh`, and new
 * watches are all opened by `watch_directory`. The table is guarded by its mutex, and entries
 * leaving it are moved out under the lock and destroyed after it, as ending a subscription can
 * wait for a running delivery. `shutdown` stops the poller and empties the table.
 */
#include "services/directory_watcher/watcher.h"

#include "db/watched_roots.h"
#include "server/blocking.h"
#include "services/context.h"
#include "services/directories/scan.h"
#include "services/directory_watcher/directory_counts.h"
#include "services/directory_watcher/parent_poller.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

namespace quillmarsh::services::directory_watcher {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::directory_watcher"); }

std::vector<db::library::LibraryHandle> libraries_of(const services::ServiceContext& state) {
  return state.libraries.all_libraries();
}

// Turns whatever the pool throws into a `WatchError` that names the library, so the callers' log
// lines show which database failed.
db::DbPool::Connection library_connection(const db::library::Library& library) {
  try {
    return library.pool().get();
  } catch (const std::exception& error) {
    throw WatchError(fmt::format("DB error for library '{}': {}", library.name(), error.what()));
  }
}

// Releases entries outside the map's lock: ending a watch waits for an
// event delivery in progress.
void release(std::vector<WatchEntry>& entries) { entries.clear(); }

// Runs on the blocking pool. A directory that cannot be watched is logged and the rest go on, but
// when the list itself cannot be loaded nothing else is started: no parents, no poller, no scans.
void startup(const std::shared_ptr<services::ServiceContext>& state, const std::shared_ptr<DirectoryWatcher>& watcher,
             const std::shared_ptr<PollerControl>& poller) {
  db::refresh_watched_roots(state->libraries);
  std::vector<WatchTarget> targets;
  try {
    targets = load_enabled_directories(*state);
  } catch (const std::exception& error) {
    log()->error("[Watcher] Failed to load directories: {}", error.what());
    // Set on this early exit too, so that whoever waits for `started` does not wait forever after
    // a failed load.
    poller->started = true;
    return;
  }
  log()->info("[Watcher] Starting watches for {} directories", targets.size());
  for (const auto& target : targets) {
    try {
      watch_directory(state, *watcher->watches, target.id, target.path, target.recursive, target.library);
    } catch (const std::exception& error) {
      log()->error("[Watcher] Failed to watch directory {} ({}): {}", target.id, target.path, error.what());
    }
  }

  // A failure here leaves the parent table as it is and the poller starts anyway, since
  // `register_parent_directory` can fill the table later.
  try {
    auto parents = load_parent_directories(*state);
    if (!parents.empty()) {
      log()->info("[Watcher] Registering {} parent directories for polling", parents.size());
      std::lock_guard lock(watcher->parent_dirs->mutex);
      // The table has one entry per path: a parent found in two libraries keeps the settings of
      // the one loaded last.
      for (auto& [path, settings] : parents) watcher->parent_dirs->entries[path] = std::move(settings);
    }
  } catch (const std::exception& error) {
    log()->error("[Watcher] Failed to load parent directories: {}", error.what());
  }

  // The poller takes `state` as a weak pointer, so spawning it does not prolong the state's life.
  boost::asio::co_spawn(watcher->watches->shared->runtime,
                        poll_parent_directories(state, watcher->watches, watcher->parent_dirs, poller),
                        boost::asio::detached);
  // A job of its own with its own copy of the targets, so the counting does not hold up the scans
  // queued next.
  boost::asio::post(*state->blocking_pool, [targets] { refresh_directory_counts(targets); });
  // Comes after the watches are open. The other way round, a file created between a directory's
  // scan and its watch would be seen by neither.
  queue_startup_reconciliation(*state, targets);
  poller->started = true;
}

}  // namespace

// The instance is opened at the first watch, and the lock makes two first callers share it. When
// `create` throws, `hub_` stays empty and the next call tries again.
std::shared_ptr<InotifyHub> WatchTable::hub() {
  std::lock_guard lock(hub_mutex_);
  if (!hub_) hub_ = InotifyHub::create();
  return hub_;
}

DirectoryWatcher::DirectoryWatcher(std::weak_ptr<services::ServiceContext> app_state, std::shared_ptr<WatchTable> watches,
                                   std::shared_ptr<ParentTable> parent_dirs, std::shared_ptr<PollerControl> poller)
    : app_state(std::move(app_state)),
      watches(std::move(watches)),
      parent_dirs(std::move(parent_dirs)),
      poller_(std::move(poller)) {}

// Does nothing more when `shutdown` was already called, thanks to the once flag.
DirectoryWatcher::~DirectoryWatcher() { shutdown(); }

// The stop flags are set before the table is emptied, so that the poller, which looks at its flag
// before each subfolder, takes up no further ones. A second caller arriving meanwhile waits in
// `call_once` until the first has finished.
void DirectoryWatcher::shutdown() {
  std::call_once(shut_down_, [this] {
    log()->info("[Watcher] Shutting down");
    poller_->stopped = true;
    watches->shared->stopped = true;
    std::vector<WatchEntry> ended;
    {
      std::lock_guard lock(watches->mutex);
      for (auto& [key, entry] : watches->entries) ended.push_back(std::move(entry));
      watches->entries.clear();
    }
    release(ended);
  });
}

// True once the background start has ended, whether it succeeded or not; it does not say that any
// directory is watched.
bool DirectoryWatcher::started() const { return poller_->started; }

// The library belongs to the key because each library numbers its directories in its own database,
// so the same id can occur in two of them.
bool DirectoryWatcher::is_watching(const std::string& library_id, std::int64_t directory_id) const {
  std::lock_guard lock(watches->mutex);
  return watches->entries.count({library_id, directory_id}) != 0;
}

// Uses the largest unit that gives at least 1 and drops trailing zeros of the fraction. 1,500,000
// ns is 1 ms with a rest of 500000, giving `1.5ms`; a negative duration counts as 0 and gives
// `0ns`.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& unit : UNITS) {
    // The unit of size 1 is never skipped, so the loop returns for every input, 0 included.
    if (ns < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const auto fraction = ns % unit.size; fraction != 0) {
      // Padded to the unit's full width, or leading zeros would be lost: 1050 ns leaves 50, which
      // becomes `050` and then `05`, giving `1.05µs` instead of `1.5µs`.
      std::string digits = fmt::format("{:0{}}", fraction, unit.digits);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += '.' + digits;
    }
    return text + unit.name;
  }
  return "0ns";
}

// Every failure is thrown before the table is touched, so when a new watch cannot be opened, an
// existing one for the same directory stays in force. Blocking, since a recursive subscription
// walks the whole tree.
void watch_directory(const std::shared_ptr<services::ServiceContext>& state, WatchTable& watches, std::int64_t directory_id,
                     const std::string& path, bool recursive, const db::library::LibraryHandle& library) {
  struct stat info {};
  // `stat` follows links, so a link to a folder passes and a dangling one is refused. Only
  // existence is checked here, not whether the path is a directory.
  if (::stat(path.c_str(), &info) != 0) throw WatchError("Directory does not exist: " + path);

  std::shared_ptr<InotifyHub> hub;
  try {
    hub = watches.hub();
  } catch (const std::exception& error) {
    throw WatchError(std::string("Failed to create watcher: ") + error.what());
  }
  WatchContext context{state, library, directory_id, path, recursive, watches.shared};
  // The slot, not the state: the reader thread asks it, and must never hold
  // the last reference to the program's state.
  InotifyHub::SkipDirectory left_out = [slot = state->libraries.program_owned_slot()](std::string_view resolved,
                                                                                      bool through_link) {
    // The slot is read at each call, so a folder that appears later is judged by what the slot
    // holds at that moment.
    return slot->get()->leaves_out(resolved, through_link);
  };
  std::unique_ptr<InotifyHub::Subscription> subscription;
  try {
    // Opened before the old subscription is released, so replacing a watch leaves no gap in the
    // events; for a short time both may report the same change.
    subscription = hub->subscribe(path, recursive, make_event_sink(std::move(context), state->blocking_pool),
                                  std::move(left_out));
  } catch (const std::system_error& error) {
    throw WatchError("Failed to start watching: " + error.code().message());
  }

  std::vector<WatchEntry> replaced;
  {
    std::lock_guard lock(watches.mutex);
    // The lookup creates an empty entry when there was none; a null `watcher` tells that case from
    // a real replacement. The old entry is moved aside because overwriting it here would end its
    // subscription under the lock.
    auto& entry = watches.entries[{library->uuid(), directory_id}];
    if (entry.watcher) replaced.push_back(std::move(entry));
    entry = WatchEntry{std::move(subscription), path, library, recursive};
  }
  release(replaced);
  log()->info("[Watcher] Watching directory {} ({}) [{}]", directory_id, path, recursive ? "recursive" : "flat");
}

// Two failures are treated differently: a query that cannot be prepared throws and ends the whole
// load, while a step that fails midway keeps the rows read so far and goes on with the next
// library.
std::vector<WatchTarget> load_enabled_directories(const services::ServiceContext& state) {
  std::vector<WatchTarget> targets;
  for (const auto& library : libraries_of(state)) {
    auto connection = library_connection(*library);
    try {
      SQLite::Statement query(*connection, "SELECT id, path, recursive FROM watch_directories WHERE enabled = 1");
      try {
        while (query.executeStep()) {
          // A row without a path or a recursive flag cannot be watched and is left out.
          if (query.getColumn(1).isNull() || query.getColumn(2).isNull()) continue;
          targets.push_back({query.getColumn(1).getString(), query.getColumn(0).getInt64(),
                             query.getColumn(2).getInt64() != 0, library});
        }
      } catch (const SQLite::Exception&) {
        // A failing step ends this library's rows.
      }
    } catch (const SQLite::Exception& error) {
      throw WatchError(std::string("Query error: ") + error.what());
    }
  }
  return targets;
}

// Gives one entry per parent and library. Parents have no table of their own: they are derived
// from their enabled children, so a parent whose children are all disabled is not listed. SQLite
// fills the columns outside `GROUP BY` from one row of the group, so the settings are those of one
// child.
std::vector<std::pair<std::string, ParentWatchSettings>> load_parent_directories(const services::ServiceContext& state) {
  std::vector<std::pair<std::string, ParentWatchSettings>> parents;
  for (const auto& library : libraries_of(state)) {
    auto connection = library_connection(*library);
    try {
      SQLite::Statement query(*connection,
                              "SELECT parent_path, recursive, auto_tag, auto_age_detect,\n"
                              "       show_images, show_videos, show_music\n"
                              "FROM watch_directories\n"
                              "WHERE parent_path IS NOT NULL AND enabled = 1\n"
                              "GROUP BY parent_path");
      try {
        while (query.executeStep()) {
          bool readable = true;
          for (int i = 0; i < 7; ++i) readable = readable && !query.getColumn(i).isNull();
          if (!readable) continue;
          // Filled by position, so the order of the selected columns and that of the struct's
          // fields must change together.
          ParentWatchSettings settings{library,
                                       query.getColumn(1).getInt64() != 0,
                                       query.getColumn(2).getInt64() != 0,
                                       query.getColumn(3).getInt64() != 0,
                                       query.getColumn(4).getInt64() != 0,
                                       query.getColumn(5).getInt64() != 0,
                                       query.getColumn(6).getInt64() != 0};
          parents.emplace_back(query.getColumn(0).getString(), std::move(settings));
        }
      } catch (const SQLite::Exception&) {
        // A failing step ends this library's rows.
      }
    } catch (const SQLite::Exception& error) {
      throw WatchError(std::string("Query error: ") + error.what());
    }
  }
  return parents;
}

// Failures are logged, not thrown, so the start goes on without the scans.
void queue_startup_reconciliation(const services::ServiceContext& state, const std::vector<WatchTarget>& targets) {
  const auto began = std::chrono::steady_clock::now();
  // One request for every directory, so that the queue announces the sweep once.
  std::vector<std::int64_t> directories;
  std::vector<task_queue::TaskRequest> requests;
  for (const auto& target : targets) {
    struct stat info {};
    // A path that is gone or is no folder gets no request, so `clean_deleted` is never asked for
    // on a directory that is not there at this moment.
    if (::stat(target.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    nlohmann::json payload = directories::scan_payload(*target.library, target.id, target.path, target.recursive);
    payload["clean_deleted"] = true;
    // Grows in step with `requests`, so that index i names the same directory in both and in the
    // ids returned below.
    directories.push_back(target.id);
    requests.push_back({std::string(task_queue::kTypeScanDirectory), std::move(payload), std::nullopt, std::nullopt});
  }
  try {
    const auto ids = task_queue::enqueue_tasks(state, requests);
    // Measured once for the whole batch, so every line below shows the same time.
    const auto elapsed = format_elapsed(std::chrono::steady_clock::now() - began);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // An empty id means that a scan of this directory was already in the queue and no second one
      // was added.
      if (ids[i])
        log()->info("[Watcher] Queued startup reconciliation for directory {} in {}", directories[i], elapsed);
      else
        log()->debug("[Watcher] Startup reconciliation already queued for directory {}", directories[i]);
    }
  } catch (const std::exception& error) {
    // The batch is queued by a single call, so its failure is logged for each directory in it.
    for (const auto id : directories)
      log()->error("[Watcher] Failed to queue startup reconciliation for directory {}: {}", id, error.what());
  }
}

std::shared_ptr<DirectoryWatcher> start(const std::shared_ptr<services::ServiceContext>& state,
                                        boost::asio::any_io_executor runtime, WatcherTimings timings) {
  // Makes repeated calls harmless: the first watcher is returned and the new arguments are
  // ignored.
  if (auto existing = state->directory_watcher.get()) return existing;
  auto shared = std::make_shared<WatchShared>();
  shared->runtime = runtime;
  shared->timings = timings;
  auto poller = std::make_shared<PollerControl>();
  auto watcher = std::make_shared<DirectoryWatcher>(state, std::make_shared<WatchTable>(shared),
                                                    std::make_shared<ParentTable>(), poller);
  // Decides between two callers that both found nothing above. The loser drops its own watcher,
  // which has no watches yet, and returns the winner's; only the winner goes on to post the
  // startup.
  if (!state->directory_watcher.set(watcher)) return state->directory_watcher.get();

  boost::asio::post(*state->blocking_pool,
                    [weak_state = std::weak_ptr(state), weak_watcher = std::weak_ptr(watcher), poller] {
                      // The job holds weak pointers, so while it waits in the pool it keeps
                      // neither alive; if either is gone by then, nothing is started.
                      auto state = weak_state.lock();
                      auto watcher = weak_watcher.lock();
                      if (state && watcher) startup(state, watcher, poller);
                    });
  return watcher;
}

// Logs a failure instead of throwing it, so the caller learns of it only through `is_watching`.
// Does nothing when the state is gone.
void add_watch(DirectoryWatcher& watcher, std::int64_t directory_id, const std::string& path, bool recursive,
               const db::library::LibraryHandle& library) {
  auto state = watcher.app_state.lock();
  if (!state) return;
  try {
    watch_directory(state, *watcher.watches, directory_id, path, recursive, library);
  } catch (const std::exception& error) {
    log()->error("[Watcher] Failed to add watch for directory {}: {}", directory_id, error.what());
  }
}

// Compares the enabled rows with the table by library and id, and by the recursive flag. Watches
// that match stay open, so they miss no events.
void refresh(DirectoryWatcher& watcher) {
  auto state = watcher.app_state.lock();
  if (!state) return;
  db::refresh_watched_roots(state->libraries);
  std::vector<WatchTarget> targets;
  try {
    targets = load_enabled_directories(*state);
  } catch (const std::exception& error) {
    log()->error("[Watcher] refresh: failed to load directories: {}", error.what());
    // Leaves the table as it was: without a list to compare with, every watch would look stale.
    return;
  }
  std::map<WatchKey, WatchTarget> wanted;
  for (auto& target : targets) wanted[{target.library->uuid(), target.id}] = target;

  std::size_t stale = 0;
  std::size_t changed = 0;
  std::vector<WatchTarget> to_add;
  std::vector<WatchEntry> ended;
  {
    auto& watches = *watcher.watches;
    std::lock_guard lock(watches.mutex);
    for (auto it = watches.entries.begin(); it != watches.entries.end();) {
      auto target = wanted.find(it->first);
      if (target == wanted.end()) {
        log()->info("[Watcher] refresh: removed stale watch for directory {}", it->first.directory_id);
        ++stale;
      } else if (target->second.recursive != it->second.recursive) {
        log()->info("[Watcher] refresh: removed watch for directory {} (recursive flag changed)",
                    it->first.directory_id);
        ++changed;
      } else {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->second));
      // `erase` returns the next position, so only the branch that keeps an entry advances the
      // iterator itself. The entry must be moved out before this line.
      it = watches.entries.erase(it);
    }
    // Entries erased for a changed flag are missing from the table now, so they are picked up here
    // along with the new ones and reopened with the new flag.
    for (const auto& [key, target] : wanted)
      if (!watches.entries.count(key)) to_add.push_back(target);
  }
  // Must follow the block above, whose lock is released by now, and ends the old watches before
  // the new ones are opened.
  release(ended);

  for (const auto& target : to_add) {
    try {
      watch_directory(state, *watcher.watches, target.id, target.path, target.recursive, target.library);
    } catch (const std::exception& error) {
      log()->error("[Watcher] refresh: failed to add watch for directory {} ({}): {}", target.id, target.path,
                   error.what());
    }
  }
  // `to_add` holds the reopened directories too: 3 to add with 1 changed means 2 added. The
  // comparison guards the unsigned subtraction against wrapping.
  const std::size_t added = to_add.size() > changed ? to_add.size() - changed : 0;
  log()->info("[Watcher] refresh: watches synced (removed {}, re-added {}, added {}).", stale, changed, added);
}

// An unknown key returns without a log line, so removing twice does no harm. Once this returns,
// the subscription is released and its sink is not called again.
void remove_watch(WatchTable& watches, const std::string& library_id, std::int64_t directory_id) {
  std::vector<WatchEntry> ended;
  {
    std::lock_guard lock(watches.mutex);
    auto found = watches.entries.find({library_id, directory_id});
    if (found == watches.entries.end()) return;
    ended.push_back(std::move(found->second));
    watches.entries.erase(found);
  }
  release(ended);
  log()->info("[Watcher] Removed watch for directory {}", directory_id);
}

// Replaces the settings when the parent is already known. The poller copies the table at the start
// of a pass, so the change counts from the next pass on.
void register_parent_directory(DirectoryWatcher& watcher, const std::string& parent_path,
                               ParentWatchSettings settings) {
  {
    std::lock_guard lock(watcher.parent_dirs->mutex);
    watcher.parent_dirs->entries[parent_path] = std::move(settings);
  }
  log()->info("[ParentWatcher] Registered parent directory for polling: {}", parent_path);
}

// Only ends the polling: directories already added from this parent keep their watches, and a pass
// under way still works from its copy.
void unregister_parent_directory(DirectoryWatcher& watcher, const std::string& parent_path) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(watcher.parent_dirs->mutex);
    removed = watcher.parent_dirs->entries.erase(parent_path);
  }
  if (removed) log()->info("[ParentWatcher] Removed parent directory: {}", parent_path);
}

}  // namespace quillmarsh::services::directory_watcher
