/*
 * Adds the direct subfolders of a folder as watched directories, lists such parents, and removes
 * them again. Since a parent exists only as the path its children's rows carry and as a
 * registration with the watcher, adding writes the rows first and registers the parent last, and
 * removal changes the rows first and unregisters last. The parent path is the key that ties these
 * together, so the same text has to reach the rows and the watcher. The route coroutines parse the
 * request and leave file system and database work to blocking functions on the pool.
 */
#include "routes/directories/parents.h"

#include "db/watched_roots.h"
#include "routes/directories/add.h"
#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/removal.h"
#include "services/directories/rows.h"
#include "services/directories/subdirectories.h"
#include "services/directories/watch.h"
#include "services/directory_watcher/parent_poller.h"
#include "services/directory_watcher/watcher.h"
#include "util/log.h"
#include "util/text.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

namespace quillmarsh::routes::directories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

// Turns the path as sent into an absolute one with links resolved, or throws BadRequest. The
// stored parent path derives from this result, so two spellings of one folder lead to the same
// parent.
fs::path canonical_parent(const std::string& sent) {
  // A NUL would cut the path short on its way to the system.
  std::error_code error;
  fs::path canonical;
  // With a NUL in the path, canonical() is not called and error stays clear; the path left empty
  // is then what makes the test below refuse it.
  if (sent.find('\0') == std::string::npos) canonical = fs::canonical(fs::path(sent), error);
  if (canonical.empty() || error)
    throw AppError::bad_request(fmt::format("Path does not exist: {}", util::clip_for_echo(sent)));
  // The overload with an error code returns false instead of throwing, so a folder that cannot be
  // examined gets this same answer.
  if (!fs::is_directory(canonical, error)) throw AppError::bad_request("Path is not a directory");
  return canonical;
}

// Whether the add route would refuse the folder as reserved (a system folder,
// the data directory, anything the program owns).
bool reserved(const app::AppState& state, const services::directories::Subdirectory& child) {
  if (state.libraries.program_owned()->owns(child.path)) return true;
  // The settings check reports a refusal by throwing, which is turned into a yes here so that one
  // reserved child is left out instead of failing the whole request. Exceptions of other types
  // still pass through.
  try {
    settings::refuse_reserved_folder(fs::path(child.path), state.data_dir());
  } catch (const AppError&) {
    return true;
  }
  return false;
}

}  // namespace

json add_parent_directory_blocking(const std::shared_ptr<app::AppState>& state, const ParentDirectoryCreate& request) {
  // Tested before the disk is touched. One flag is enough: images off, videos off and music on
  // passes.
  if (!request.show_images && !request.show_videos && !request.show_music)
    throw AppError::bad_request("Select at least one media type for this directory");
  const fs::path canonical = canonical_parent(request.path);
  // This judges the parent itself and fails the request, whereas a reserved child further down is
  // merely dropped.
  settings::refuse_reserved_folder(canonical, state->data_dir());
  std::string read_error;
  // An empty optional means the folder could not be read, with the reason in read_error; an empty
  // list means it was read and has no subfolders. The two give different errors, Internal and
  // BadRequest.
  auto children = services::directories::list_subdirectories(canonical, &read_error);
  if (!children) throw AppError::internal("Failed to read directory: " + read_error);
  // A parent such as the home folder holds the data directory: such children are no candidates at all.
  std::erase_if(*children, [&](const auto& child) { return reserved(*state, child); });
  if (children->empty()) throw AppError::bad_request("No subdirectories found in the selected folder");
  const auto library = request_steps::resolve_library(*state, request.library_id);
  // This text is stored with each child and also given to the watcher. Deletion compares it byte
  // for byte, so both places must keep using this one variable.
  const std::string parent_path = util::utf8_lossy(canonical.native());

  // Known by stored and by resolved path, so any spelling of a watched folder
  // is skipped, and so is a second link to a folder added a moment ago.
  auto registered = services::directory_watcher::RegisteredDirectories::load(*state);
  // Loaded once before the loop and extended by hand inside it, which spares a reread of the open
  // libraries for each child.
  auto watched = db::read_watched_folders(state->libraries);
  const std::string data_dir = db::resolve_existing_part(state->data_dir());
  json added = json::array();
  json skipped = json::array();
  // Read once: every child of one request is added under the same rule.
  const bool locked = state->family_mode_locked.load();
  for (const auto& child : *children) {
    // Tested before the overlap, so a folder that is already watched is reported as skipped
    // instead of dropping out with the overlapping ones.
    if (registered.contains(child.path)) {
      skipped.push_back(child.path);
      continue;
    }
    // An overlapping child goes into neither list and leaves only a debug line. With five
    // children, two already watched and one overlapping, the message reads "Added 2 directories,
    // skipped 2 existing".
    if (const auto overlap = db::find_overlap(watched, child.path, child.path, request.recursive, std::nullopt, data_dir)) {
      log()->debug("[ParentDir] Not adding {}: it overlaps watched directory {}", child.path, overlap->other.path);
      continue;
    }
    services::directories::NewDirectory directory{.canonical = fs::path(child.path),
                                                  .path = child.path,
                                                  .name = child.name,
                                                  .recursive = request.recursive,
                                                  .auto_tag = request.auto_tag,
                                                  .auto_age_detect = request.auto_age_detect,
                                                  .show_images = request.show_images,
                                                  .show_videos = request.show_videos,
                                                  .show_music = request.show_music,
                                                  .added_under_family_lock = locked};
    // Each child is watched and served as soon as it stands, so that the
    // children before a failing one work when the error is answered.
    // Chosen on the host machine like any added folder: the table's visibility, not the narrowing that
    // the poller's automatic additions get.
    services::directories::WatchOptions options;
    // This links the child to its parent: listing and removal find the children of a parent
    // through the stored path.
    options.parent_path = parent_path;
    options.inherit_visibility = false;
    // A throw here ends the request before the parent is registered with the watcher below. A
    // retry finds the earlier children in registered, skips them and carries on with the rest.
    const std::int64_t id = services::directories::watch_directory(*state, library, directory, options);
    // Both collections must learn of the new child, since they were loaded before the loop and the
    // next children are tested against them.
    registered.add(child.path);
    watched.push_back({library->uuid(), id, child.path, child.path, request.recursive});
    added.push_back({{"id", id}, {"name", child.name}, {"path", child.path}});
  }

  // Reached even when every child was skipped, so repeating the request for a known parent still
  // registers it, with the settings of this request. Without a watcher the rows are written all
  // the same and this step is left out.
  if (auto watcher = state->directory_watcher.get()) {
    services::directory_watcher::ParentWatchSettings settings{.library = library,
                                                              .recursive = request.recursive,
                                                              .auto_tag = request.auto_tag,
                                                              .auto_age_detect = request.auto_age_detect,
                                                              .show_images = request.show_images,
                                                              .show_videos = request.show_videos,
                                                              .show_music = request.show_music};
    services::directory_watcher::register_parent_directory(*watcher, parent_path, std::move(settings));
  }
  // Must be built before the next line moves the arrays out, because a moved-from JSON value would
  // report a size of zero.
  const std::string message = fmt::format("Added {} directories, skipped {} existing", added.size(), skipped.size());
  json answer = {{"added", std::move(added)}, {"message", message}, {"skipped", std::move(skipped)}};
  if (locked) answer["notice"] = HIDDEN_UNDER_FAMILY_LOCK;
  return answer;
}

boost::asio::awaitable<server::Response> add_parent_directory(server::RequestContext& context) {
  auto request = server::json_body<ParentDirectoryCreate>(context);
  auto state = context.state;
  auto work = [state, request = std::move(request)] { return add_parent_directory_blocking(state, request); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

namespace {

// The parents of one library with a child `viewer` may see, summed over those children, by path in byte order.
std::map<std::string, services::directories::ParentSummary> library_parents(const db::library::Library& library,
                                                                            const visibility::Viewer& viewer) {
  auto connection = request_steps::library_connection(library);
  // Loaded once per library and passed to read_parents, so hidden children add nothing to a
  // parent's child count or flags.
  const auto visible = visibility::load_visible_directory_ids(*connection, viewer);
  return services::directories::read_parents(*connection, visible, library.uuid());
}

// Takes either the one library named or the open ones. The same folder can be a parent in two
// libraries and then appears twice, told apart by library_id.
json list_parents_blocking(const app::AppState& state, const std::optional<std::string>& library_id,
                           const visibility::Viewer& viewer) {
  std::vector<db::library::LibraryHandle> libraries;
  if (library_id)
    libraries.push_back(request_steps::resolve_library(state, library_id));
  else
    libraries = state.libraries.all_libraries();
  json list = json::array();
  for (const auto& library : libraries) {
    for (const auto& [path, parent] : library_parents(*library, viewer))
      list.push_back({{"auto_age_detect", parent.auto_age_detect},
                      {"auto_tag", parent.auto_tag},
                      {"child_count", parent.child_count},
                      {"library_id", library->uuid()},
                      {"library_name", library->name()},
                      {"path", path},
                      {"recursive", parent.recursive}});
  }
  return {{"parents", std::move(list)}};
}

// Outcome of a removal. At most one of the counts is above zero: removed when the children were
// deleted, cleared when they were kept and only lost their link to the parent.
struct ParentRemoval {
  std::int64_t cleared = 0;
  std::int64_t removed = 0;
};

// Deletes the children of a parent or detaches them from it, after checking that the caller may
// see them. It touches rows and directories only; the caller ends the polling once this has
// returned.
ParentRemoval remove_parent_blocking(const app::AppState& state, const db::library::LibraryHandle& library,
                                     const ParentDirectoryDelete& request, const visibility::Viewer& viewer) {
  auto connection = request_steps::library_connection(*library);
  const auto ids = services::directories::child_ids(*connection, request.path);
  // An unrestricted viewer needs no check, which saves loading the visible ids.
  if (!viewer.unrestricted()) {
    const auto visible = visibility::load_visible_directory_ids(*connection, viewer);
    // The whole set is checked before anything changes. With children 4, 7 and 9, of which 7 is
    // hidden, the request ends at 7 and all three rows stay as they were.
    for (const auto id : ids)
      if (!visibility::allows(visible, id)) throw AppError::not_found("Directory not found");
  }
  ParentRemoval result;
  // Absent and null both count as false, so children are deleted only on an explicit true.
  if (request.remove_children.value_or(false)) {
    // Like any deletion: the children's tag counts come down and their thumbnails are released.
    const auto summary = services::directories::delete_directories(state, library, ids, false);
    result.removed = summary.deleted;
    return result;
  }
  // The children stay watched directories in their own right; the result counts the rows that were
  // detached.
  result.cleared = services::directories::clear_parent(*connection, request.path);
  return result;
}

}  // namespace

boost::asio::awaitable<server::Response> list_parent_directories(server::RequestContext& context) {
  auto query = server::query_params<LibraryQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // The state is captured by value so that it lives as long as the work on the pool; the query is
  // moved in and is not used afterwards.
  auto work = [state, query = std::move(query), viewer] {
    return list_parents_blocking(*state, query.library_id, viewer);
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> remove_parent_directory(server::RequestContext& context) {
  auto request = server::json_body<ParentDirectoryDelete>(context);
  auto state = context.state;
  const auto library = request_steps::resolve_library(*state, request.library_id);
  const auto viewer = visibility::viewer_of(context);
  // The request is copied here, not moved, because its path and remove_children are read again
  // after the await.
  auto work = [state, library, request, viewer] { return remove_parent_blocking(*state, library, request, viewer); };
  const ParentRemoval result = co_await server::run_blocking(*state->blocking_pool, work);
  // Only once the rows no longer name it: a failed removal leaves the parent polled.
  if (auto watcher = state->directory_watcher.get())
    services::directory_watcher::unregister_parent_directory(*watcher, request.path);
  const bool with_children = request.remove_children.value_or(false);
  // The wording follows the same flag that chose the branch on the pool, so each text is paired
  // with the count that branch filled. Three detached children give "Stopped watching parent
  // directory (3 directories kept)".
  const std::string message =
      with_children ? fmt::format("Removed parent directory and {} child directories", result.removed)
                    : fmt::format("Stopped watching parent directory ({} directories kept)", result.cleared);
  co_return server::Response::json({{"cleared", result.cleared}, {"message", message}, {"removed", result.removed}});
}

}  // namespace quillmarsh::routes::directories
