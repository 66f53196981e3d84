/*
 * Serves three upkeep requests on the primary library's file records: dropping one file reported
 * as missing, queueing a verification task, and clearing the records of missing files. The first
 * and last walk the ids of the directory databases found on disk and leave the decision about a
 * record to the file tracker or the importer's clean-up. The handlers decode the request in the
 * coroutine and run the work on the blocking pool. Removals are passed the library's event channel
 * and the shared set of suppressed paths.
 */
#include "routes/library_files.h"

#include "app/state.h"
#include "db/directory_db.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/records.h"
#include "services/file_tracker/file_records.h"
#include "services/file_tracker/presence.h"
#include "services/importer/cleanup.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace quillmarsh::routes::library {
namespace {

using nlohmann::json;
namespace file_tracker = services::file_tracker;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::routes::library"); }

// The common shape of the answers that leave the record in place; the message alone tells them
// apart.
json not_removed(const char* message) { return {{"marked_missing", false}, {"message", message}}; }

// The first visible directory that records the path decides the answer, and later ones are not
// looked at. If directories 3 and 5 both record it, 3 decides; if 3 is hidden from the caller, 5
// does.
json report_file_missing_blocking(const app::AppState& state, const std::string& path,
                                  const visibility::Viewer& viewer) {
  const auto library = state.libraries.primary();
  // A directory the caller may not see is passed over as one that does not
  // record the file: its records are neither reported on nor dropped.
  const auto visible = visibility::load_visible_directory_ids(*library, viewer);
  for (const auto id : db::directory_db::list_directory_db_ids(library->directory_dbs().base_dir())) {
    // Visibility is tested first, so a hidden directory's records are not even searched. The path
    // is compared as the caller sent it, without normalising.
    if (!visibility::allows(visible, id) || !services::directories::records_path(*library, id, path)) continue;
    // Without its directory's row nothing can vouch that the file is gone.
    const auto root = services::importer::watched_directory_path(*library, id);
    if (!root) return not_removed("File could not be confirmed missing");
    // The tracker looks at the file again before it removes anything, so a file that came back
    // since the page failed to load it is reported as existing.
    switch (file_tracker::remove_vanished_path(state.events.library, *library, id, *root, path,
                                               state.suppressed_paths.get())) {
      case file_tracker::VanishedOutcome::Removed:
        return {{"marked_missing", true}};
      case file_tracker::VanishedOutcome::Reappeared:
        return not_removed("File still exists");
      case file_tracker::VanishedOutcome::Kept:
        break;
    }
    // Reached for Kept, where the record stays. A fresh look at the file then chooses the message:
    // present means it still exists, and any other result means its absence could not be
    // confirmed.
    if (file_tracker::look_up_file(path) == file_tracker::FileLookup::Present) return not_removed("File still exists");
    return not_removed("File could not be confirmed missing");
  }
  // Also the answer when the path is recorded only in hidden directories, which keeps those
  // indistinguishable from no record.
  return not_removed("File not found in any directory");
}

json clean_missing_blocking(const app::AppState& state) {
  const auto library = state.libraries.primary();
  std::int64_t removed = 0;
  for (const auto id : db::directory_db::list_directory_db_ids(library->directory_dbs().base_dir())) {
    // The try is inside the loop so that one failing directory does not stop the rest. If three
    // directories give 2, an error and 3, the error is logged and the answer says 5.
    try {
      removed += services::importer::cleanup_missing_files(state.events.library, *library, id,
                                                           state.suppressed_paths.get());
    } catch (const util::DomainError& error) {
      logger()->error("[Maintenance] Clean failed for dir {}: {}", id, error.text());
    }
  }
  return {{"message", fmt::format("Removed {} missing file references", removed)}, {"removed", removed}};
}

}  // namespace

boost::asio::awaitable<server::Response> report_file_missing(server::RequestContext& context) {
  auto request = server::json_body<FileMissingRequest>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // The path is moved out of the request, which is not used afterwards; the lambda owns the string
  // while the pool works on it.
  auto work = [state, path = std::move(request.file_path), viewer] {
    return report_file_missing_blocking(*state, path, viewer);
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> verify_files(server::RequestContext& context) {
  auto state = context.state;
  // Queueing itself happens on the pool too; the request ends once the task is queued, without
  // waiting for the verification.
  auto work = [state] {
    // No directory named: the task verifies every directory of the library.
    const auto task_id = services::task_queue::enqueue_task(*state, services::task_queue::kTypeVerifyFiles,
                                                            json::object(), 1);
    // "task_id" is null when enqueue_task returns no id.
    return json{{"message", "File verification queued"}, {"task_id", task_id ? json(*task_id) : json(nullptr)}};
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> clean_missing(server::RequestContext& context) {
  auto state = context.state;
  // Unlike verification this does the whole clean-up before answering, so the response time grows
  // with the number of directories.
  auto work = [state] { return clean_missing_blocking(*state); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

server::SubRouter files_router() {
  const server::RouteOptions small_json{
      .access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  // These take no body; a small one is tolerated.
  const server::RouteOptions small{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter router;
  // The one route here whose handler reads a JSON body, hence its separate options.
  router.route("POST", "/file-missing", report_file_missing, small_json);
  router.route("POST", "/verify-files", verify_files, small);
  router.route("POST", "/clean-missing", clean_missing, small);
  return router;
}

}  // namespace quillmarsh::routes::library
