/*
 * Points a watched directory at a folder that now lies elsewhere on disk. The new path is made
 * canonical and judged first, then the library and the viewer are settled, and the change itself
 * runs on the blocking pool. Only after the stored paths have changed are the watch and the asset
 * access brought to the new folder, so a refused change leaves both as they were.
 */
#include "routes/directories/path.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/settings/watched_path.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/relocation.h"
#include "services/directory_watcher/watcher.h"
#include "util/text.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace quillmarsh::routes::directories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;

fs::path canonical_new_path(const std::string& sent) {
  // A NUL would cut the path short on its way to the system.
  std::error_code error;
  fs::path canonical;
  // A path with a NUL skips canonical() and leaves the result empty with no error set, which is
  // why the next test looks at both.
  if (sent.find('\0') == std::string::npos) canonical = fs::canonical(fs::path(sent), error);
  if (canonical.empty() || error)
    throw AppError::bad_request(fmt::format("New path does not exist: {}", util::clip_for_echo(sent)));
  if (!fs::is_directory(canonical, error))
    throw AppError::bad_request(fmt::format("New path is not a directory: {}", util::clip_for_echo(sent)));
  return canonical;
}

// The path change behind the route's checks, and its answer.
struct PathAnswer {
  json answer;
  // Kept beside the answer because the caller needs moved, enabled and recursive to decide about
  // the watch.
  services::directories::PathChange change;
};

PathAnswer change_path(const app::AppState& state, const db::library::Library& library, std::int64_t directory_id,
                       const fs::path& canonical, const std::string& new_path, const visibility::Viewer& viewer) {
  // Comes before the change, so a directory hidden from the caller has no row or file path
  // rewritten.
  require_visible(library, directory_id, viewer);
  auto change =
      services::directories::change_directory_path(state, library, directory_id, canonical, new_path, viewer);
  // Copies old_path into the answer while change is still intact; it is moved out on return.
  json answer = {{"directory_id", directory_id}, {"new_path", new_path}, {"old_path", change.old_path}};
  answer["files_updated"] = change.files_updated;
  // When moved is false the caller also leaves the watch and the asset access alone.
  answer["message"] = change.moved ? fmt::format("Path updated, {} file references updated", change.files_updated)
                                   : std::string("Path unchanged");
  return {std::move(answer), std::move(change)};
}

}  // namespace

boost::asio::awaitable<server::Response> update_directory_path(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  const auto request = server::json_body<UpdatePathRequest>(context);
  auto state = context.state;
  const fs::path canonical = canonical_new_path(request.new_path);
  settings::refuse_reserved_folder(canonical, state->data_dir());
  // The text form goes into the row, the answer and the watch, while the native path is passed
  // along separately so that a name that is not valid UTF-8 can still be found on disk.
  const std::string new_path = util::utf8_lossy(canonical.native());
  const auto library = request_steps::resolve_library(*state, query.library_id);
  const auto viewer = visibility::viewer_of(context);

  auto work = [state, library, directory_id, canonical, new_path, viewer] {
    auto change = change_path(*state, *library, directory_id, canonical, new_path, viewer);
    if (change.change.moved) {
      if (auto watcher = state->directory_watcher.get()) {
        // The old watch is named by library and directory id, not by path, so it can still be
        // found although the row already holds the new path. It goes before the new one is added
        // under the same id.
        services::directory_watcher::remove_watch(*watcher->watches, library->uuid(), directory_id);
        // A disabled directory loses its old watch and gets no new one.
        if (change.change.enabled)
          services::directory_watcher::add_watch(*watcher, directory_id, new_path, change.change.recursive, library);
      }
      // Outside the watcher test: the page needs access to the new folder even when no watcher
      // runs or the directory is disabled.
      state->allow_asset_directory(new_path);
    }
    return change.answer;
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
