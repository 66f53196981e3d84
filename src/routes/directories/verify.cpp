/*
 * Runs file verification for one directory or for a list of them and shapes the counts into JSON.
 * Both ways end in the same helper, which looks the directory up in the library before it starts
 * the file tracker; they differ in when visibility is settled, per call for one directory and once
 * per request for a list. The list runs as one job on the blocking pool, which takes the ids in
 * order and turns each failure into a result entry.
 */
#include "routes/directories/verify.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/file_tracker/verify.h"
#include "services/importer/cleanup.h"
#include "util/log.h"

#include <fmt/format.h>

#include <utility>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;
using server::AppError;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::routes::directories"); }

// A key that is missing or holds no integer counts as 0: {"verified": 12} gives 12 for "verified"
// and 0 for "deleted".
std::int64_t count_of(const json& answer, const char* key) {
  const auto found = answer.find(key);
  return found != answer.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Verifies one directory whose visibility is already settled.
json verify_known_directory(const app::AppState& state, const db::library::Library& library,
                            std::int64_t directory_id) {
  if (!services::importer::watched_directory_path(library, directory_id))
    throw AppError::not_found("Directory not found");
  const auto counts = services::file_tracker::run_verify_files(state.events.library, library, directory_id,
                                                               state.suppressed_paths.get());
  return {{"deleted", counts.deleted},
          {"directory_id", directory_id},
          {"drive_offline", counts.drive_offline},
          {"verified", counts.verified}};
}

// The display text of whatever a directory's verification failed with.
std::string failure_text(const std::exception_ptr& failure) {
  // Rethrowing lets the handlers sort the failure by type. They are tried from top to bottom, so
  // the general std::exception one has to stay last.
  try {
    std::rethrow_exception(failure);
  } catch (const AppError& error) {
    return error.text();
  } catch (const util::DomainError& error) {
    return error.text();
  } catch (const std::exception& error) {
    return AppError::internal(error.what()).text();
  }
}

}  // namespace

json verify_directory_files(const app::AppState& state, const db::library::Library& library,
                            std::int64_t directory_id, const visibility::Viewer& viewer) {
  require_visible(library, directory_id, viewer);
  return verify_known_directory(state, library, directory_id);
}

boost::asio::awaitable<server::Response> verify_directory(server::RequestContext& context) {
  return answer_for_directory(context, verify_directory_files);
}

boost::asio::awaitable<server::Response> bulk_verify_directories(server::RequestContext& context) {
  auto request = server::json_body<BulkVerifyRequest>(context);
  // An empty list is answered before the library is resolved, so library_id is not looked at in
  // that case.
  if (request.directory_ids.empty())
    co_return server::Response::json(
        {{"results", json::array()}, {"total", {{"deleted", 0}, {"drive_offline", 0}, {"verified", 0}}}});
  const auto library = request_steps::resolve_library(*context.state, request.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // The job holds its own copies of the pointers and the viewer and takes over the ids, so it does
  // not refer back to this coroutine's locals.
  auto work = [state, library, ids = std::move(request.directory_ids), viewer] {
    // A hidden directory is reported exactly like one without a row.
    std::optional<visibility::DirectorySet> visible;
    if (!viewer.unrestricted()) visible = visibility::load_visible_directory_ids(*library, viewer);
    json results = json::array();
    std::int64_t verified = 0, deleted = 0, offline = 0;
    // Ids are taken as they come: one listed twice is verified twice, listed twice and added twice
    // to the totals.
    for (const auto id : ids) {
      try {
        if (!visibility::allows(visible, id)) throw AppError::not_found("Directory not found");
        json result = verify_known_directory(*state, *library, id);
        verified += count_of(result, "verified");
        deleted += count_of(result, "deleted");
        offline += count_of(result, "drive_offline");
        results.push_back(std::move(result));
      } catch (const std::exception&) {
        const auto text = failure_text(std::current_exception());
        logger()->warn("[Verify] Directory {} failed: {}", id, text);
        results.push_back({{"directory_id", id}, {"error", text}});
      }
    }
    // Braces evaluate from left to right, so size() is read before the move empties results. It
    // counts failed ids too: three ids, one failing and the others verifying 5 and 7 files, give
    // "Verified 3 directories: 12 OK, 0 deleted, 0 offline".
    return json{{"message", fmt::format("Verified {} directories: {} OK, {} deleted, {} offline", results.size(),
                                        verified, deleted, offline)},
                {"results", std::move(results)},
                {"total", {{"deleted", deleted}, {"drive_offline", offline}, {"verified", verified}}}};
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
