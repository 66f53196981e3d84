#include "app/startup_services.h"
#include "app/sidecar_lookup.h"

#include "server/blocking.h"
#include "app/state.h"
#include "db/watched_roots.h"
#include "online/import.h"
#include "services/directory_watcher/watcher.h"
#include "services/importer/thumbnails.h"
#include "services/task_queue.h"
#include "util/log.h"
#include "util/work_files.h"

namespace quillmarsh::lib {
namespace {

// What a process killed mid-write left in the folders of finished thumbnails
// and preview frames. Only work names (util/work_files.h) older than this
// process: whatever this process is writing already is left alone.
void remove_stale_work_files(const app::AppState& state) {
  auto log = util::log::get("quillmarsh_lib");
  for (const auto& library : state.libraries.all_libraries()) {
    const auto& root = library->root();
    for (const auto& folder : {services::importer::ThumbnailSpec::folder(root), root / "previews"}) {
      const auto removed = util::remove_stale_work_files(folder, util::process_start_time());
      if (removed > 0) log->info("[Startup] Removed {} stale temporary files from {}", removed, folder.string());
    }
  }
  // What adjustments killed part-way left beside the pictures of the watched
  // folders (a whole backup whose picture is gone is put back first).
  for (const auto& watched : db::read_watched_folders(state.libraries)) {
    const auto settled =
        util::settle_adjustments_below(watched.resolved, watched.recursive, util::process_start_time());
    if (settled > 0)
      log->info("[Startup] Settled {} files left by interrupted adjustments in {}", settled, watched.resolved);
  }
  // Downloads of online imports that an earlier run never finished.
  online::clear_import_staging(state.data_dir(), std::chrono::file_clock::from_sys(util::process_start_time()));
}

}  // namespace

// The stages are named lambdas: GCC 12 destroys a temporary with a
// non-trivial destructor twice when it sits inside a co_await expression.
boost::asio::awaitable<void> run_startup_services(std::shared_ptr<app::AppState> state) {
  auto log = util::log::get("quillmarsh_lib");

  auto auto_mount = [&state] { app::auto_mount_libraries(*state); };
  try {
    co_await server::run_blocking(*state->blocking_pool, auto_mount);
  } catch (const std::exception& e) {
    log->error("[Libraries] Auto-mount failed: {}", e.what());
  }

  auto stale_work = [&state] { remove_stale_work_files(*state); };
  try {
    co_await server::run_blocking(*state->blocking_pool, stale_work);
  } catch (const std::exception& e) {
    log->error("[Startup] Removing stale temporary files failed: {}", e.what());
  }

  auto asset_scope = [&state] { app::allow_all_watch_directories(*state); };
  try {
    co_await server::run_blocking(*state->blocking_pool, asset_scope);
  } catch (const std::exception&) {
    // The pass skips whatever it cannot read; nothing more to say here.
  }

  // Returns at once; the watches and the reconciliation scans are set up in
  // the background so a large library does not hold the window back.
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto watcher = services::directory_watcher::start(state, executor);

  // Resetting stuck tasks and settling the worker count are database work.
  auto task_queue = [&state] {
    services::task_queue::QueueOptions options;
    options.sidecars = make_sidecar_lookup(state->addon_manager);
    services::task_queue::start_task_queue(state, std::move(options));
  };
  co_await server::run_blocking(*state->blocking_pool, task_queue);

  // Last: the add-ons the user left running start again, one after the other.
  if (state->addon_manager) co_await state->addon_manager->resume_enabled_addons();
}

}  // namespace quillmarsh::lib
