#include "services/directory_watcher/event_handling.h"

#include "server/blocking.h"
#include "services/containment.h"
#include "services/context.h"
#include "services/directories/records.h"
#include "services/directories/scan.h"
#include "services/file_tracker/file_records.h"
#include "services/file_tracker/follow_ups.h"
#include "services/file_tracker/other_directories.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/file_tracker/tree_walk.h"
#include "services/importer/import.h"
#include "services/importer/import_batcher.h"
#include "services/importer/media_kinds.h"
#include "services/importer/music.h"
#include "services/task_queue.h"
#include "util/domain_error.h"
#include "util/log.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace quillmarsh::services::directory_watcher {
namespace {

using boost::asio::awaitable;
using util::DomainError;

constexpr std::string_view DUMPSTER = "dumpster";
constexpr int IMPORT_ATTEMPTS = 3;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::directory_watcher"); }

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The pause before the next try of work that failed for a passing reason
// (`failures` of them so far): the busy step times the count, at most 5 s.
std::chrono::milliseconds retry_pause(const WatchContext& context, int failures) {
  const auto pause = context.shared->timings.busy_retry_step * std::max(1, failures);
  return std::min(pause, std::chrono::milliseconds(5000));
}

std::string work_key(const WatchContext& context, char kind, const std::string& path) {
  return std::string(1, kind) + '\x1f' + context.library->uuid() + '\x1f' + std::to_string(context.directory_id) +
         '\x1f' + path;
}

bool is_import_candidate(const std::string& path, const importer::DirectoryMediaSettings& settings) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!importer::is_supported_media_file(path)) return false;
  if (!(importer::is_video_file(path) ? settings.show_videos : settings.show_images)) return false;
  return !file_tracker::has_path_component(path, DUMPSTER);
}

// Whether the file, reached through a link (its own or a folder's), really
// lies outside the library's watched folders: never imported. Only a path
// that resolves elsewhere than it reads costs the folders' query.
bool link_leads_outside(const WatchContext& context, const std::string& path) {
  const auto resolved = containment::resolve_fully(path);
  if (!resolved || *resolved == path) return false;
  return !containment::file_lies_inside(containment::load_watched_folders(*context.library), path);
}

// Open pages refetch their music when the watch changed the index.
void announce_music(const WatchContext& context, bool changed) {
  if (!changed) return;
  if (auto state = context.state.lock()) state->music_updates->changed(context.library->uuid());
}

std::string file_name_of(const std::string& path) {
  auto name = importer::last_component(path);
  return name ? std::string(*name) : path;
}

std::optional<std::int64_t> file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

// One attempt without a batcher (a bare service context): nothing when the
// directory no longer takes the file; a DomainError becomes its text.
importer::BulkImportOutcome import_if_enabled(const services::ServiceContext& state, const WatchContext& context,
                                              const std::string& path) {
  // The path was checked when its event came; a link swapped since could
  // lead into the program's own folders now.
  if (state.libraries.program_owned()->owns(path)) return {};
  const auto settings = importer::directory_media_settings(*context.library, context.directory_id);
  if (!importer::is_supported_media_file(path)) return {};
  if (!(importer::is_video_file(path) ? settings.show_videos : settings.show_images)) return {};
  importer::BulkImportOutcome outcome;
  try {
    outcome.result = importer::import_file(state, *context.library, path, context.directory_id, true);
  } catch (const DomainError& error) {
    outcome.error = error.what();
  }
  return outcome;
}

void queue_completion(const services::ServiceContext& state, const WatchContext& context) {
  try {
    task_queue::enqueue_task(state, task_queue::kTypeCompleteDirectoryImports,
                             {{"directory_id", context.directory_id}, {"library_id", context.library->uuid()}});
  } catch (const std::exception&) {
    // The next import or rescan of the directory queues it again.
  }
}

awaitable<bool> size_settled(boost::asio::thread_pool& pool, const WatchContext& context, const std::string& path) {
  // Named, not temporary: GCC 12 destroys a lambda temporary of a co_await
  // expression twice.
  auto read_size = [path] { return file_size(path); };
  const auto before = co_await server::run_blocking(pool, read_size);
  co_await sleep_for(context.shared->timings.size_check_interval);
  const auto after = co_await server::run_blocking(pool, read_size);
  co_return before&& after&&* before == *after;
}

// Waits for the writer, then imports with up to three attempts.
awaitable<void> import_once(std::shared_ptr<services::ServiceContext> state, WatchContext context, std::string path,
                            std::string key) {
  auto& pool = *state->blocking_pool;
  const auto& timings = context.shared->timings;
  co_await sleep_for(timings.import_delay);
  if (!co_await size_settled(pool, context, path)) co_await sleep_for(timings.unsettled_wait);
  context.shared->pending.attempt_started(key);

  // A file another directory records (a batch move put it here) stays that
  // directory's image; seeing it only tells that its drive is back.
  auto recorded_elsewhere = [context, path] {
    auto theirs = file_tracker::find_recorded_elsewhere(*context.library, context.directory_id, path);
    if (theirs && theirs->offline) file_tracker::mark_seen_elsewhere(*context.library, *theirs);
    return theirs.has_value();
  };
  if (co_await server::run_blocking(pool, recorded_elsewhere)) co_return;
  // A link is followed only into the library's own watched folders.
  auto leads_outside = [context, path] { return link_leads_outside(context, path); };
  if (co_await server::run_blocking(pool, leads_outside)) co_return;

  // The batcher makes the same checks once per batch and queues the
  // completion once per batch of imports.
  auto attempt_alone = [state, context, path] { return import_if_enabled(*state, context, path); };
  auto completion = [state, context] { queue_completion(*state, context); };
  for (int attempt = 1;; ++attempt) {
    importer::BulkImportOutcome outcome;
    try {
      if (state->import_batcher) {
        importer::ImportRequest request{state, context.library, context.directory_id, path, true, true};
        outcome = co_await importer::async_import(*state->import_batcher, std::move(request), boost::asio::use_awaitable);
      } else {
        outcome = co_await server::run_blocking(pool, attempt_alone);
        if (outcome.result && outcome.result->status == importer::ImportStatus::Imported)
          co_await server::run_blocking(pool, completion);
      }
    } catch (const DomainError& error) {
      outcome.error = error.what();
    } catch (const std::exception& error) {
      log()->error("[Watcher] Task error: {}", error.what());
      co_return;
    }
    if (outcome.error == importer::IMPORT_STOPPED) co_return;  // the program is stopping
    if (outcome.error) {
      const std::string& text = *outcome.error;
      // A busy database or a pool wait passes: the file is tried until it is
      // recorded, never dropped.
      if (file_tracker::is_passing_failure(text) && !context.shared->stopped) {
        const auto delay = retry_pause(context, attempt);
        if (attempt < IMPORT_ATTEMPTS)
          log()->warn("[Watcher] DB busy importing {}, retrying in {}ms (attempt {}/3)", path, delay.count(), attempt);
        else
          log()->warn("[Watcher] DB busy importing {}, retrying in {}ms (attempt {})", path, delay.count(), attempt);
        co_await sleep_for(delay);
        continue;
      }
      log()->error("[Watcher] Import error for {}: {}", path, text);
      co_return;
    }
    if (outcome.result && outcome.result->status == importer::ImportStatus::Imported)
      log()->info("[Watcher] Imported: {}", file_name_of(path));
    co_return;
  }
}

awaitable<void> run_import(WatchContext context, std::string path, bool unless_recorded) {
  const std::string key = work_key(context, 'i', path);
  auto& pending = context.shared->pending;
  bool first = true;
  try {
    do {
      auto state = context.state.lock();
      if (!state) break;
      if (first && unless_recorded) {
        first = false;
        auto check = [context, path] { return services::directories::records_path(*context.library, context.directory_id, path); };
        const bool recorded = co_await server::run_blocking(*state->blocking_pool, check);
        if (recorded) continue;
      }
      first = false;
      co_await import_once(state, context, path, key);
    } while (pending.finish(key));
    pending.abandon(key);
  } catch (const std::exception& error) {
    pending.abandon(key);
    log()->error("[Watcher] Task error: {}", error.what());
  }
}

void start_import(const WatchContext& context, const std::string& path, bool unless_recorded) {
  if (!context.shared->pending.begin(work_key(context, 'i', path))) return;
  boost::asio::co_spawn(context.shared->runtime, run_import(context, path, unless_recorded), boost::asio::detached);
}

// Runs `work` on the blocking pool until it succeeds: a failure for a
// passing reason (a busy database, a pool wait) is tried again after a pause
// while the watcher runs; any other failure is logged with `failed` and
// ends it. Returns whether the work was done.
template <class Work>
awaitable<bool> until_recorded(const WatchContext& context, boost::asio::thread_pool& pool, Work work,
                               std::string_view failed) {
  for (int failures = 1;; ++failures) {
    std::string error_text;
    try {
      co_await server::run_blocking(pool, work);
      co_return true;
    } catch (const std::exception& error) {
      error_text = error.what();
    }
    if (!file_tracker::is_passing_failure(error_text) || context.shared->stopped) {
      log()->error("[Watcher] {}: {}", failed, error_text);
      co_return false;
    }
    const auto pause = retry_pause(context, failures);
    log()->warn("[Watcher] {} (retrying in {}ms): {}", failed, pause.count(), error_text);
    co_await sleep_for(pause);
  }
}

awaitable<void> remove_record(WatchContext context, std::string path, bool moved_away) {
  auto state = context.state.lock();
  if (!state) co_return;
  auto outcome = std::make_shared<file_tracker::VanishedOutcome>(file_tracker::VanishedOutcome::Kept);
  auto recorded_here = std::make_shared<bool>(false);
  // Thumbnails are released in the background, for many removals at once:
  // removing one file never waits for every database of the library.
  auto removal = [state, context, path, outcome, recorded_here] {
    std::vector<std::string> released;
    bool recorded = false;
    *outcome = file_tracker::remove_vanished_path(state->events.library, *context.library, context.directory_id,
                                                  context.root, path, state->suppressed_paths.get(), &released,
                                                  &recorded);
    *recorded_here = recorded;
    file_tracker::release_thumbnails_later(context.library, std::move(released));
  };
  // Records of other directories for files here (a batch move put them
  // here) go the same way, vouched for by this directory's root; only asked
  // for when this directory recorded nothing at the path.
  auto removal_elsewhere = [state, context, path] {
    for (const auto other : file_tracker::directories_recording(*context.library, context.directory_id, path)) {
      std::vector<std::string> released;
      file_tracker::remove_vanished_path(state->events.library, *context.library, other, context.root, path,
                                         state->suppressed_paths.get(), &released);
      file_tracker::release_thumbnails_later(context.library, std::move(released));
    }
  };
  const std::string_view failed =
      moved_away ? "Error marking moved-away file" : "Error marking file missing";
  auto& pool = *state->blocking_pool;
  if (!co_await until_recorded(context, pool, removal, failed)) co_return;
  if (*outcome == file_tracker::VanishedOutcome::Removed && !*recorded_here)
    if (!co_await until_recorded(context, pool, removal_elsewhere, failed)) co_return;
  // A file is at the path again (a program-made rename, or a quick
  // replacement): its record is kept and brought up to date instead.
  if (*outcome == file_tracker::VanishedOutcome::Reappeared) start_import(context, path, false);
}

awaitable<void> run_music_update(WatchContext context, std::string path, bool is_removal) {
  auto state = context.state.lock();
  if (!state) co_return;
  auto& pool = *state->blocking_pool;
  if (is_removal) {
    try {
      auto mark = [context, path] {
        announce_music(context, importer::mark_music_track_unavailable(*context.library, path));
      };
      co_await server::run_blocking(pool, mark);
    } catch (const DomainError& error) {
      log()->warn("[Watcher] Music index error: {}", error.what());
    } catch (const std::exception&) {
      // An abnormal end of the blocking work is not reported here.
    }
    co_return;
  }
  const std::string key = work_key(context, 'm', path);
  auto& pending = context.shared->pending;
  auto reimport = [context, path] {
    if (!importer::directory_media_settings(*context.library, context.directory_id).show_music) return;
    if (link_leads_outside(context, path)) return;
    announce_music(context, importer::import_music_track(*context.library, context.directory_id, path, false));
  };
  do {
    co_await sleep_for(context.shared->timings.music_delay);
    pending.attempt_started(key);
    try {
      co_await server::run_blocking(pool, reimport);
    } catch (const DomainError& error) {
      log()->warn("[Watcher] Music index error: {}", error.what());
    } catch (const std::exception&) {
      // An abnormal end of the blocking work is not reported here.
    }
  } while (pending.finish(key));
}

awaitable<void> rename_records(WatchContext context, std::string from, std::string to, bool is_directory, bool keep) {
  if (!keep) {
    // Renamed to a name or place the directory does not admit: as good as gone.
    co_await remove_record(context, from, true);
    co_return;
  }
  auto state = context.state.lock();
  if (!state) co_return;
  auto follow = [state, context, from, to, is_directory] {
    std::vector<std::string> released;
    const auto renamed = file_tracker::rename_file_records(state->events.library, *context.library,
                                                           context.directory_id, from, to, &released);
    file_tracker::release_thumbnails_later(context.library, std::move(released));
    if (renamed != 0 && !is_directory) return;
    // A file another directory records (a batch move put it here) keeps
    // its record there under the new name.
    for (const auto other : file_tracker::directories_recording(*context.library, context.directory_id, from)) {
      std::vector<std::string> theirs;
      file_tracker::rename_file_records(state->events.library, *context.library, other, from, to, &theirs);
      file_tracker::release_thumbnails_later(context.library, std::move(theirs));
    }
  };
  co_await until_recorded(context, *state->blocking_pool, follow, "Error following renamed file");
  // The renamed file's own state (and a file never recorded) is settled by the import.
  if (!is_directory) start_import(context, to, false);
}

awaitable<void> rename_tracks(WatchContext context, std::string from, std::string to, bool is_directory,
                              bool into_dumpster) {
  auto state = context.state.lock();
  if (!state) co_return;
  auto follow = [context, from, to, is_directory, into_dumpster] {
    bool changed = false;
    if (!into_dumpster)
      changed = importer::rename_music_tracks(*context.library, from, to);
    else if (is_directory)
      changed = importer::mark_missing_music_tracks(*context.library, context.directory_id);
    else
      changed = importer::mark_music_track_unavailable(*context.library, from);
    announce_music(context, changed);
  };
  try {
    co_await server::run_blocking(*state->blocking_pool, follow);
  } catch (const DomainError& error) {
    log()->warn("[Watcher] Music index error: {}", error.what());
  }
  if (!into_dumpster && !is_directory && importer::is_audio_file(to) &&
      context.shared->pending.begin(work_key(context, 'm', to)))
    co_await run_music_update(context, to, false);
}

// Both names of one rename inside the watch: the records follow the file.
void handle_rename(const WatchContext& context, const importer::DirectoryMediaSettings& settings,
                   const WatchEvent& event, const file_tracker::SuppressedPaths* suppressed) {
  const std::string& from = event.paths[0];
  const std::string& to = event.paths[1];
  if (suppressed && (suppressed->is_suppressed(from) || suppressed->is_suppressed(to))) return;
  const bool into_dumpster = file_tracker::has_path_component(to, DUMPSTER);
  if (settings.show_music && (event.is_directory || importer::is_audio_file(from) || importer::is_audio_file(to)))
    boost::asio::co_spawn(context.shared->runtime, rename_tracks(context, from, to, event.is_directory, into_dumpster),
                          boost::asio::detached);
  const bool keep = event.is_directory ? !into_dumpster : is_import_candidate(to, settings);
  boost::asio::co_spawn(context.shared->runtime,
                        rename_records(context, util::utf8_lossy(from), util::utf8_lossy(to), event.is_directory, keep),
                        boost::asio::detached);
}

// Whether event paths lie in program-owned folders. The paths of one batch
// share few folders, and each folder is resolved once; the last component is
// taken as written (the import looks again, links followed, before it reads).
class ProgramOwnedCheck {
 public:
  explicit ProgramOwnedCheck(const db::ProgramOwnedPaths& owned) : owned_(owned) {}

  bool owns(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return owned_.owns(path);
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    auto [resolved, fresh] = folders_.try_emplace(folder);
    if (fresh) resolved->second = db::resolve_existing_part(folder);
    const std::string& base = resolved->second;
    if (owned_.owns_resolved(base)) return true;
    return owned_.owns_resolved((base == "/" ? base : base + '/') + path.substr(slash + 1));
  }

 private:
  const db::ProgramOwnedPaths& owned_;
  std::map<std::string, std::string> folders_;
};

// The event as far as it concerns the user's files: nothing for a path in a
// program-owned folder; a rename out of one is a file that appeared, a rename
// into one a file that went.
std::optional<WatchEvent> outside_program_folders(const WatchEvent& event, ProgramOwnedCheck& owned) {
  if (event.kind != WatchEventKind::Renamed) {
    WatchEvent kept = event;
    std::erase_if(kept.paths, [&](const std::string& path) { return owned.owns(path); });
    if (kept.paths.empty()) return std::nullopt;
    return kept;
  }
  const bool from_owned = owned.owns(event.paths[0]);
  const bool to_owned = owned.owns(event.paths[1]);
  if (from_owned && to_owned) return std::nullopt;
  if (from_owned) return WatchEvent{WatchEventKind::RenamedTo, {event.paths[1]}, event.is_directory};
  if (to_owned) return WatchEvent{WatchEventKind::RenamedFrom, {event.paths[0]}, event.is_directory};
  return event;
}

void queue_rescan_after_overflow(const services::ServiceContext& state, const WatchContext& context) {
  log()->warn("[Watcher] Events were lost in directory {}; queueing a rescan", context.directory_id);
  try {
    nlohmann::json payload =
        directories::scan_payload(*context.library, context.directory_id, context.root, context.recursive);
    payload["clean_deleted"] = true;
    task_queue::enqueue_task(state, task_queue::kTypeScanDirectory, payload);
  } catch (const std::exception& error) {
    log()->error("[Watcher] Failed to queue a rescan of directory {}: {}", context.directory_id, error.what());
  }
}

}  // namespace

bool PendingPaths::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto [state, inserted] = states_.try_emplace(key);
  if (inserted) return true;
  // Cleared again when the work starts looking at the file, so a request
  // that arrives before that costs nothing more.
  state->second.again = true;
  return false;
}

void PendingPaths::attempt_started(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& state = states_[key];
  state.running = true;
  state.again = false;
}

bool PendingPaths::finish(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = states_.find(key);
  if (found == states_.end()) return false;
  if (found->second.again) {
    found->second = State{};
    return true;
  }
  states_.erase(found);
  return false;
}

void PendingPaths::abandon(const std::string& key) {
  std::lock_guard lock(mutex_);
  states_.erase(key);
}

std::size_t PendingPaths::size() const {
  std::lock_guard lock(mutex_);
  return states_.size();
}

void watch_event_handler(const WatchContext& context, const std::vector<WatchEvent>& events) {
  if (context.shared->stopped) return;
  auto state = context.state.lock();
  if (!state) return;
  importer::DirectoryMediaSettings settings;
  for (int failures = 1;; ++failures) {
    try {
      settings = importer::directory_media_settings(*context.library, context.directory_id);
      break;
    } catch (const std::exception& error) {
      // A busy library database only delays the batch (the watch's later
      // batches wait behind it, in order); anything else drops it.
      if (!file_tracker::is_passing_failure(error.what()) || context.shared->stopped) {
        log()->warn("[Watcher] Cannot read directory media settings: {}", error.what());
        return;
      }
      log()->warn("[Watcher] Cannot read directory media settings yet: {}", error.what());
      std::this_thread::sleep_for(retry_pause(context, failures));
    }
  }
  const auto* suppressed = state->suppressed_paths.get();
  const auto program_owned = state->libraries.program_owned();
  ProgramOwnedCheck owned_check(*program_owned);

  for (const auto& original : events) {
    if (original.kind == WatchEventKind::Overflow) {
      queue_rescan_after_overflow(*state, context);
      continue;
    }
    const auto event = outside_program_folders(original, owned_check);
    if (!event) continue;
    if (event->kind == WatchEventKind::Renamed) {
      handle_rename(context, settings, *event, suppressed);
      continue;
    }
    const bool is_removal = event->kind == WatchEventKind::Remove || event->kind == WatchEventKind::RenamedFrom;
    for (const auto& raw_path : event->paths) {
      if (suppressed && suppressed->is_suppressed(raw_path)) continue;

      if (settings.show_music && importer::is_audio_file(raw_path) &&
          !file_tracker::has_path_component(raw_path, DUMPSTER)) {
        if (is_removal || context.shared->pending.begin(work_key(context, 'm', raw_path)))
          boost::asio::co_spawn(context.shared->runtime, run_music_update(context, raw_path, is_removal),
                                boost::asio::detached);
      }

      const std::string path = util::utf8_lossy(raw_path);
      switch (event->kind) {
        case WatchEventKind::Create:
        case WatchEventKind::Modify:
        case WatchEventKind::Metadata:
          if (is_import_candidate(raw_path, settings)) start_import(context, path, false);
          break;
        case WatchEventKind::RenamedTo:
          if (is_import_candidate(raw_path, settings)) start_import(context, path, true);
          break;
        case WatchEventKind::RenamedFrom:
        case WatchEventKind::Remove:
          boost::asio::co_spawn(context.shared->runtime,
                                remove_record(context, path, event->kind == WatchEventKind::RenamedFrom),
                                boost::asio::detached);
          break;
        case WatchEventKind::CloseWrite:
        case WatchEventKind::Renamed:
        case WatchEventKind::Overflow:
          break;
      }
    }
  }
}

InotifyHub::Sink make_event_sink(WatchContext context, std::shared_ptr<boost::asio::thread_pool> blocking_pool) {
  // The sink keeps the pool alive: the strand only refers to it, so the strand must go first (members are
  // destroyed in reverse order; a lambda's captures have no order to rely on).
  struct Target {
    std::shared_ptr<boost::asio::thread_pool> pool;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
  };
  auto strand = boost::asio::make_strand(blocking_pool->get_executor());
  auto target = std::make_shared<Target>(Target{std::move(blocking_pool), std::move(strand)});
  return [context = std::move(context), target](std::vector<WatchEvent> events) {
    boost::asio::post(target->strand,
                      [context, events = std::move(events)] { watch_event_handler(context, events); });
  };
}

}  // namespace quillmarsh::services::directory_watcher
