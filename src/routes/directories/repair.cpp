/*
 * Repairs the file records of one directory or of several and reports the counts. The single route
 * lets an error end the request, while the bulk route turns each directory's error into an entry
 * of its results and goes on. The bulk work runs as one job on the blocking pool: load the visible
 * ids, repair in the order given, sweep orphan thumbnails once, then build the answer.
 */
#include "routes/directories/repair.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/file_tracker/repair.h"
#include "services/importer/orphan_thumbnails.h"
#include "util/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::routes::directories"); }

json counts_json(const services::file_tracker::RepairCounts& counts) {
  return {{"directory_id", counts.directory_id},
          {"files_on_disk", counts.files_on_disk},
          {"removed", counts.removed},
          {"repaired", counts.repaired},
          {"valid", counts.valid}};
}

// The display text of what stopped one directory's repair.
std::string failure_text(std::exception_ptr failure) {
  // Rethrowing lets the handlers sort the error by type. The std::exception handler has to stay
  // last: handlers are tried in order, and it would take every error derived from it, giving the
  // "Internal error" text instead of the error's own.
  try {
    std::rethrow_exception(failure);
  } catch (const util::DomainError& error) {
    return error.text();
  } catch (const server::AppError& error) {
    return error.text();
  } catch (const std::exception& error) {
    return fmt::format("Internal error: {}", error.what());
  }
}

json bulk_repair_blocking(const app::AppState& state, const db::library::Library& library,
                          const std::vector<std::int64_t>& ids, const visibility::Viewer& viewer) {
  // Loaded once for the whole list and outside the loop's try, so a failure here ends the request
  // instead of becoming a result.
  const auto visible = visibility::load_visible_directory_ids(library, viewer);
  std::int64_t valid = 0;
  std::int64_t repaired = 0;
  std::int64_t removed = 0;
  json results = json::array();
  for (const auto id : ids) {
    try {
      // Thrown inside the try on purpose of form: a hidden directory passes through the same
      // handler, log line and result shape as a repair that fails.
      if (!visibility::allows(visible, id)) throw util::DomainError::not_found("Directory not found");
      const auto counts = services::file_tracker::repair_directory_files(state, library, id);
      // Totals grow only after a repair has returned. If id 4 gives 10 valid and 2 repaired and id
      // 9 throws, the totals stay 10 and 2 while results holds two entries. An id listed twice is
      // repaired and counted twice.
      valid += counts.valid;
      repaired += counts.repaired;
      removed += counts.removed;
      results.push_back(counts_json(counts));
    } catch (const std::exception&) {
      const std::string text = failure_text(std::current_exception());
      log()->warn("[Repair] Directory {} failed: {}", id, text);
      results.push_back({{"directory_id", id}, {"error", text}});
    }
  }
  // Thumbnails are shared by the whole primary library, whichever library was repaired.
  const std::int64_t orphans = services::importer::sweep_orphan_thumbnails(*state.libraries.primary());
  // Has to be formatted before the return below moves results away, because it reads
  // results.size(), which counts failed directories as well.
  const auto message = fmt::format("Repaired {} directories: {} OK, {} fixed, {} removed, {} orphan thumbnails cleaned",
                                   results.size(), valid, repaired, removed, orphans);
  return {{"message", message},
          {"results", std::move(results)},
          {"total", {{"orphan_thumbnails", orphans}, {"removed", removed}, {"repaired", repaired}, {"valid", valid}}}};
}

json repair_visible_directory(const app::AppState& state, const db::library::Library& library, std::int64_t directory_id,
                              const visibility::Viewer& viewer) {
  require_visible(library, directory_id, viewer);
  return counts_json(services::file_tracker::repair_directory_files(state, library, directory_id));
}

}  // namespace

boost::asio::awaitable<server::Response> repair_directory(server::RequestContext& context) {
  return answer_for_directory(context, repair_visible_directory);
}

boost::asio::awaitable<server::Response> bulk_repair_directories(server::RequestContext& context) {
  auto request = server::json_body<BulkRepairRequest>(context);
  // This early answer carries no "message", unlike the one built by bulk_repair_blocking.
  if (request.directory_ids.empty())
    co_return server::Response::json(
        {{"results", json::array()},
         {"total", {{"orphan_thumbnails", 0}, {"removed", 0}, {"repaired", 0}, {"valid", 0}}}});
  const auto library = request_steps::resolve_library(*context.state, request.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, library, ids = std::move(request.directory_ids), viewer] {
    return bulk_repair_blocking(*state, *library, ids, viewer);
  };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
