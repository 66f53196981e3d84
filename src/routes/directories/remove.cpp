/*
 * Removes one watched directory or a list of them and answers the counts. Both routes read their
 * parameters and resolve the library and viewer first, then run the visibility check and the
 * removal as a single job on the blocking pool. The single route passes a list of one id to the
 * same delete_directories call, and both shape the answer with summary_json.
 */
#include "routes/directories/remove.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/removal.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quillmarsh::routes::directories {
namespace {

using nlohmann::json;

json summary_json(const services::directories::RemovalSummary& summary) {
  return {{"deleted", summary.deleted},
          {"image_count", summary.image_count},
          {"images_removed", summary.images_removed}};
}

}  // namespace

boost::asio::awaitable<server::Response> delete_directory(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<DeleteDirectoryQuery>(context);
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // The job captures its own copies, so it borrows nothing from context while the coroutine is
  // suspended.
  auto work = [state, library, directory_id, keep = query.keep_images, viewer] {
    require_visible(*library, directory_id, viewer);
    return services::directories::delete_directories(*state, library, {directory_id}, keep);
  };
  const auto summary = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(summary_json(summary));
}

boost::asio::awaitable<server::Response> bulk_delete_directories(server::RequestContext& context) {
  auto request = server::json_body<BulkDeleteRequest>(context);
  const auto library = request_steps::resolve_library(*context.state, request.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, library, request = std::move(request), viewer] {
    if (!viewer.unrestricted() && !request.directory_ids.empty()) {
      // The visible set is loaded once and the whole list checked before the removal starts. With
      // ids 3, 5 and 8 where only 5 is hidden, the throw at 5 leaves 3 and 8 in place too.
      const auto visible = visibility::load_visible_directory_ids(*library, viewer);
      for (const auto id : request.directory_ids)
        if (!visibility::allows(visible, id)) throw server::AppError::not_found("Directory not found");
    }
    return services::directories::delete_directories(*state, library, request.directory_ids, request.keep_images);
  };
  const auto summary = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(summary_json(summary));
}

}  // namespace quillmarsh::routes::directories
