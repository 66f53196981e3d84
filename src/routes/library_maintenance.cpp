/*
 * Runs upkeep on the primary library on request: importing one file, remaking absent thumbnails,
 * and queueing tagging or age detection. The coroutine handlers decode the request, work out the
 * viewer and pass both by value to a `*_blocking` function on the blocking pool. Those functions
 * turn the viewer into a set of visible directory ids, where an empty optional means no
 * restriction, and hand the work to the importer or the enrichment queue. Import has the strictest
 * path: the directory, the file's place in it and its owner are all checked before anything is
 * imported.
 */
#include "routes/library_maintenance.h"

#include "db/owned_paths.h"
#include "routes/settings/watched_path.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/enrichment/bulk_queue.h"
#include "services/importer/cleanup.h"
#include "services/importer/import.h"
#include "services/importer/media_kinds.h"
#include "services/importer/thumbnail_regeneration.h"


#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quillmarsh::routes::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::AppError;

// Shared by the three refusals about a path's place (as text, after resolving links, and by
// owner), so the caller gets the same answer whichever check failed.
constexpr const char* OUTSIDE = "Path is not within the watched directory";


// Presence is tested, not the value: an optional holding 0 is written as 0, and an empty one as
// null.
json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

// Absolute (against the working directory), "." and ".." folded, no trailing
// separator; nothing when it cannot be made absolute.
std::optional<fs::path> normal_form(const std::string& text) {
  // A NUL inside the text would end the path early in system calls, so the path checked and the
  // file opened could differ.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  // Works on the text and the working directory; the file need not exist, and links are not
  // followed.
  fs::path absolute = fs::absolute(fs::path(text), error);
  if (error) return std::nullopt;
  fs::path normal = absolute.lexically_normal();
  // A trailing separator leaves an empty file name: "/photos/a/../b/" folds to "/photos/b/" and
  // its parent is "/photos/b". The root "/" has no relative part and is left alone.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// The path to record for `file_path` in the directory at `directory_path`.
fs::path admitted_import_path(const std::string& file_path, const std::string& directory_path) {
  const auto file = normal_form(file_path);
  const auto directory = normal_form(directory_path);
  // First test, on text alone: with directory "/photos", the file "/photos/../etc/a.jpg" has
  // become "/etc/a.jpg" and is refused. A path that has no normal form gets the same answer.
  if (!file || !directory || !settings::path_within(*directory, *file)) throw AppError::bad_request(OUTSIDE);
  // A link inside the directory may lead out of it.
  const fs::path resolved_file = db::resolve_existing_part(*file);
  // The directory is resolved as well, since it may itself be reached through a link. If "/photos"
  // leads to "/mnt/p", then "/photos/a.jpg" resolves to "/mnt/p/a.jpg" and must be compared with
  // "/mnt/p".
  const fs::path resolved_directory = db::resolve_existing_part(*directory);
  if (!settings::path_within(resolved_directory, resolved_file)) throw AppError::bad_request(OUTSIDE);
  // Asked last, so an unsupported file outside the directory is refused for its place, not its
  // type.
  if (!services::importer::is_supported_media_file(file->native()))
    throw AppError::bad_request("Unsupported media type");
  // The unresolved form is returned, since that is what gets recorded; the resolved paths serve
  // the check alone.
  return *file;
}

}  // namespace

json import_single_file_blocking(const app::AppState& state, const std::string& file_path, std::int64_t directory_id,
                                 const visibility::Viewer& viewer) {
  const auto& library = state.libraries.primary();
  const auto directory_path = services::importer::watched_directory_path(*library, directory_id);
  // A directory without a row and one hidden from the viewer give the same 404, so the answer does
  // not reveal that a hidden one exists. This comes before any look at the path.
  if (!directory_path || !visibility::is_directory_visible(*library, directory_id, viewer))
    throw AppError::not_found("Directory not found");
  const fs::path path = admitted_import_path(file_path, *directory_path);
  // The folder's text may hold the file while another watched folder nested
  // in it (perhaps a hidden one) owns it: its record stays with its owner.
  const auto owner = visibility::owner_of_path(state.libraries, path);
  // With directory 1 at "/photos" and directory 2 at "/photos/private", a request to import
  // "/photos/private/a.jpg" into 1 passes the text test, but the owner is 2 and it is refused. The
  // library is compared too, because directory ids are separate per library.
  if (!owner || owner->library_id != library->uuid() || owner->directory_id != directory_id)
    throw AppError::bad_request(OUTSIDE);
  // An import that ends as a duplicate or an error comes back as a result, not an exception, and
  // is answered with its status and message.
  const auto result = services::importer::import_file(state, *library, path.native(), directory_id, false);
  return {{"directory_id", optional_json(result.directory_id)},
          {"filename", optional_json(result.filename)},
          {"image_id", optional_json(result.image_id)},
          {"message", optional_json(result.message)},
          {"status", services::importer::import_status_text(result.status)}};
}

json regenerate_thumbnails_blocking(const app::AppState& state, std::optional<std::int64_t> directory_id,
                                    const visibility::Viewer& viewer) {
  const auto& library = *state.libraries.primary();
  services::importer::ThumbnailRegeneration counts;
  const auto visible = visibility::load_visible_directory_ids(library, viewer);
  // Takes the cases one call can serve: an unrestricted viewer, whose `directory_id` may be empty
  // to mean the whole library, or a named directory that is visible. With {2, 5} visible, naming 5
  // works on 5, naming 3 reaches neither branch, and naming none goes to the loop below.
  if (!visible || (directory_id && visible->contains(*directory_id))) {
    counts = services::importer::regenerate_missing_thumbnails(library, directory_id);
  } else if (!directory_id) {
    // The folders the caller may see, one by one; a hidden directory, named
    // or not, adds nothing, as a directory that does not exist.
    for (const auto id : *visible) {
      // An empty id would mean the whole library here, so a restricted caller's request is split
      // into one call per visible id and the counts are summed.
      const auto some = services::importer::regenerate_missing_thumbnails(library, id);
      counts.missing += some.missing;
      counts.regenerated += some.regenerated;
      counts.failed += some.failed;
    }
  }
  return {{"failed", counts.failed}, {"missing", counts.missing}, {"regenerated", counts.regenerated}};
}

json tag_untagged_blocking(const app::AppState& state, std::optional<std::int64_t> directory_id,
                           const visibility::Viewer& viewer) {
  const auto visible = visibility::load_visible_directory_ids(*state.libraries.primary(), viewer);
  // The named directory and the visible set are both passed on, and the queue function applies
  // them; it needs the set even when a directory is named.
  return {{"queued", services::enrichment::queue_untagged_for_tagging(state, directory_id, visible)}};
}

json detect_ages_blocking(const app::AppState& state, const visibility::Viewer& viewer) {
  const auto visible = visibility::load_visible_directory_ids(*state.libraries.primary(), viewer);
  return {{"queued", services::enrichment::queue_all_for_age_detection(state, visible)}};
}

boost::asio::awaitable<server::Response> import_single_file(server::RequestContext& context) {
  const auto request = server::json_body<ImportFileRequest>(context);
  // The field is optional in the record so that its absence gets this message. The test must stay
  // ahead of the capture below, which dereferences the optional. An id of 0 counts as present.
  if (!request.watch_directory_id) throw AppError::bad_request("watch_directory_id required");
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, file_path = request.file_path, directory_id = *request.watch_directory_id, viewer] {
    return import_single_file_blocking(*state, file_path, directory_id, viewer);
  };
  const auto answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> regenerate_thumbnails(server::RequestContext& context) {
  const auto query = server::query_params<DirectoryIdQuery>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  // An absent query parameter stays an empty optional, which the work reads as "no directory
  // named".
  auto work = [state, directory_id = query.directory_id, viewer] {
    return regenerate_thumbnails_blocking(*state, directory_id, viewer);
  };
  const auto answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> tag_untagged(server::RequestContext& context) {
  const auto query = server::query_params<DirectoryIdQuery>(context);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, directory_id = query.directory_id, viewer] {
    return tag_untagged_blocking(*state, directory_id, viewer);
  };
  const auto answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> detect_ages(server::RequestContext& context) {
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // No directory id is read from the request; the viewer alone limits the reach.
  auto work = [state, viewer] { return detect_ages_blocking(*state, viewer); };
  const auto answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

server::SubRouter maintenance_router() {
  const server::RouteOptions small_json{
      .access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  const server::RouteOptions small{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  server::SubRouter routes;
  routes.route("POST", "/import-file", import_single_file, small_json);
  // This route and the two after it read no body, at most the query, so they do without the JSON
  // body option.
  routes.route("POST", "/regenerate-thumbnails", regenerate_thumbnails, small);
  routes.route("POST", "/tag-untagged", tag_untagged, small);
  routes.route("POST", "/detect-ages", detect_ages, small);
  return routes;
}

}  // namespace quillmarsh::routes::library
