/*
 * Changes a directory's settings, queues scans of it and clears records of missing files. Each
 * operation has a blocking function that checks the viewer's access before it reads or writes the
 * directory, and a route function that gets it run. An update goes through fixed stages: validate
 * the fields, check for overlapping folders under the placement lock, write the row, then start
 * the follow-up work. Its route also refreshes the watches afterwards, even when the update was
 * refused.
 */
#include "routes/directories/update.h"

#include "db/watched_roots.h"
#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/middleware/access_control.h"
#include "services/directories/checks.h"
#include "services/directories/rows.h"
#include "services/directories/scan.h"
#include "services/importer/cleanup.h"
#include "services/importer/music.h"
#include "services/task_queue.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;
using server::AppError;
using services::directories::check_directory_name;
using services::directories::hold_placement;
using services::directories::refuse_overlapping_folder;
using services::directories::scan_payload;

using services::directories::read_scan_target;
using services::directories::ScanTarget;
using services::directories::Setting;

// The settings to write, from the fields present, in the record's order.
services::directories::SettingChanges assignments(const DirectoryUpdate& update) {
  services::directories::SettingChanges out;
  if (update.name) out.emplace_back(Setting::Name, *update.name);
  // Pairs each flag with a pointer to its optional, so one loop can handle them all. A new flag in
  // DirectoryUpdate needs a row here, or sending it has no effect.
  const std::pair<Setting, const std::optional<bool>*> flags[] = {
      {Setting::Enabled, &update.enabled},
      {Setting::Recursive, &update.recursive},
      {Setting::AutoTag, &update.auto_tag},
      {Setting::AutoAgeDetect, &update.auto_age_detect},
      {Setting::PublicAccess, &update.public_access},
      {Setting::ShowImages, &update.show_images},
      {Setting::ShowVideos, &update.show_videos},
      {Setting::ShowMusic, &update.show_music},
      {Setting::FamilySafe, &update.family_safe},
      {Setting::LanVisible, &update.lan_visible},
  };
  // The test asks whether the flag was sent, not whether it is true. With auto_tag false and the
  // rest absent, the only entry added is AutoTag with false.
  for (const auto& [setting, value] : flags)
    if (*value) out.emplace_back(setting, **value);
  return out;
}

// The flags that decide who may see the directory (routes/visibility.h).
bool sends_visibility(const DirectoryUpdate& update) {
  return update.lan_visible.has_value() || update.public_access.has_value() || update.family_safe.has_value();
}

// An empty optional compares unequal to true, so an absent flag and one sent as false both count
// as not switching on.
bool switches_media_on(const DirectoryUpdate& update) {
  return update.show_images == true || update.show_videos == true || update.show_music == true;
}

// Succeeds when stat can reach the path, following symbolic links. It does not open the path or
// ask whether it is a folder.
bool metadata_readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The scan when a content type says there is a JSON body; defaults when
// nothing is sent.
ScanOptions scan_options(const server::RequestContext& context) {
  // Without the header the body is not parsed at all, so a bare POST scans with clean_deleted
  // false.
  if (!context.request.header(server::http::field::content_type)) return {};
  return server::json_body<ScanOptions>(context);
}

}  // namespace

json update_directory_blocking(const app::AppState& state, const db::library::Library& library,
                               std::int64_t directory_id, const DirectoryUpdate& update,
                               const visibility::Viewer& viewer) {
  // Collected first so that an update with nothing to write fails before the database is used. A
  // body of {"name": null} ends here, since null counts as not sent.
  const auto columns = assignments(update);
  if (columns.empty()) throw AppError::bad_request("No fields to update");
  if (update.name) check_directory_name(*update.name);
  require_visible(library, directory_id, viewer);

  // Declared outside the block so that the lock, once taken, is held until the function returns.
  // Releasing it after the overlap check would let another holder of the placement lock add a
  // folder before write_settings runs. It stays empty when recursive is not being switched on.
  std::unique_lock<std::mutex> placing;
  if (update.recursive == true) {
    // Its subfolders join the directory: none of them may be watched already.
    placing = hold_placement();
    // Kept outside the inner scope so the connection can go before the overlap check starts.
    std::optional<ScanTarget> target;
    {
      auto connection = request_steps::library_connection(library);
      target = read_scan_target(*connection, directory_id);
    }
    // Only a change from false to true is checked. Sending recursive true for a directory that
    // already has it adds no subfolders, so the check is skipped.
    if (target && !target->recursive)
      refuse_overlapping_folder(state, db::resolve_existing_part(target->path), true,
                                db::WatchedFolderKey{library.uuid(), directory_id}, viewer);
  }

  // Filled during the write step and used after it, so the scan is queued once the connection's
  // scope has closed.
  std::optional<ScanTarget> scan;
  {
    auto connection = request_steps::library_connection(library);
    services::directories::write_settings(*connection, directory_id, columns);
    // Comes after the write, so a failed write signals nothing. It goes by the fields sent, not by
    // a comparison with the old values, so resending the same value signals as well.
    if (sends_visibility(update)) state.events.directories_changed();
    if (switches_media_on(update)) {
      // Read after the write on the same connection, so the scan uses the new settings: recursive
      // true sent together with show_videos true queues a recursive scan.
      scan = read_scan_target(*connection, directory_id);
      if (!scan) throw AppError::internal("Database error: the directory could not be read after the update");
    }
  }

  // The withdrawal runs only when show_music was sent as false, and listeners are told only when
  // it returns true. If it throws, the row is already written and the scan below is not queued.
  if (update.show_music == false && services::importer::mark_directory_music_unavailable(library, directory_id))
    state.music_updates->changed(library.uuid());
  // The returned task id is dropped here, so the answer does not tell whether a new scan was
  // queued.
  if (scan)
    services::task_queue::enqueue_task(state, services::task_queue::kTypeScanDirectory,
                                       scan_payload(library, directory_id, scan->path, scan->recursive));
  return {{"id", directory_id}, {"updated", true}};
}

json scan_directory_blocking(const app::AppState& state, const db::library::Library& library,
                             std::int64_t directory_id, const ScanOptions& options, const visibility::Viewer& viewer) {
  require_visible(library, directory_id, viewer);
  auto connection = request_steps::library_connection(library);
  // The row is read separately from the visibility check and may be gone by now, hence the second
  // "not found" below.
  const auto target = read_scan_target(*connection, directory_id);
  if (!target) throw AppError::not_found("Directory not found");
  // Checked before queueing, so the caller hears of a missing folder in this answer and no task is
  // created for it.
  if (!metadata_readable(target->path))
    throw AppError::bad_request(fmt::format("Directory path does not exist on disk: {}", target->path));

  json payload = scan_payload(library, directory_id, target->path, target->recursive);
  payload["clean_deleted"] = options.clean_deleted;
  const auto task_id =
      services::task_queue::enqueue_task(state, services::task_queue::kTypeScanDirectory, payload);
  // Both branches are wrapped in json because the conditional operator needs one common type for
  // the id and null.
  return {{"message", "Scan queued"}, {"task_id", task_id ? json(*task_id) : json(nullptr)}};
}

json clean_deleted_blocking(const app::AppState& state, const db::library::Library& library,
                            std::int64_t directory_id, const visibility::Viewer& viewer) {
  require_visible(library, directory_id, viewer);
  {
    // Scoped so that the connection is given up before the clean-up, which receives the library
    // and may run long on a large directory.
    auto connection = request_steps::library_connection(library);
    services::directories::require_row(*connection, directory_id);
  }
  const std::int64_t removed = services::importer::cleanup_missing_files(state.events.library, library, directory_id,
                                                                        state.suppressed_paths.get());
  return {{"directory_id", directory_id},
          {"message", fmt::format("Removed {} records for missing files", removed)},
          {"removed", removed}};
}

boost::asio::awaitable<server::Response> update_directory(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  // The body has to be read before the host rule can be applied, since the fields sent decide
  // whether it applies. It is not const because the job below takes it over by move.
  auto update = server::json_body<DirectoryUpdate>(context);
  namespace access = server::middleware::access_control;
  // Used by two refusals that answer differently: the visibility one throws, the enabled one
  // returns a ready response. When an update sends both kinds of field, the visibility refusal
  // wins.
  const bool from_host_machine = access::classify_peer(context.request) == access::AccessScope::Localhost;
  // Refused whatever the directory, so the answer tells nothing about it.
  if (sends_visibility(update) && !from_host_machine)
    throw AppError::forbidden("Who may see a folder can only be changed on the host machine");
  // Switching a folder's watch off takes it out of the library as surely as
  // removing it: the host machine's decision, in the words of the other
  // host-only folder routes.
  if (update.enabled.has_value() && !from_host_machine) co_return access::host_machine_only();
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  // Goes by presence, so sending enabled with its current value refreshes the watches too.
  const bool watching_changed = update.enabled.has_value() || update.recursive.has_value();
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;

  auto work = [state, library, directory_id, update = std::move(update), viewer] {
    return update_directory_blocking(*state, *library, directory_id, update, viewer);
  };
  json answer;
  // The error is stored because C++ forbids co_await inside a catch handler, and the refresh below
  // has to be awaited before the error goes out.
  std::exception_ptr refusal;
  try {
    answer = co_await server::run_blocking(*state->blocking_pool, work);
  } catch (const AppError&) {
    refusal = std::current_exception();
  } catch (const util::DomainError&) {
    refusal = std::current_exception();
  }
  // The watches follow the table whether or not the rest of the update went through.
  if (watching_changed) co_await refresh_watches(state);
  // Rethrown only after the refresh. If recursive was written and the music withdrawal then
  // failed, the watches already match the new row when the caller gets the error. The empty answer
  // is not sent in that case.
  if (refusal) std::rethrow_exception(refusal);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> scan_directory(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  // Parsed ahead of the library lookup, so a malformed body is refused before any library is
  // resolved.
  const auto options = scan_options(context);
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, library, directory_id, options, viewer] {
    return scan_directory_blocking(*state, *library, directory_id, options, viewer);
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> clean_deleted(server::RequestContext& context) {
  return answer_for_directory(context, clean_deleted_blocking);
}

}  // namespace quillmarsh::routes::directories
