/*
 * Answers one page of the folders view. The raw query is first turned into a catalog request, with
 * bad choices refused, defaults filled in and numbers brought into range. That request is then
 * copied into blocking work that asks the catalog, together with the viewer and the current time.
 * The answer combines the catalog's folders and total with the page numbers actually used.
 */
#include "routes/images/folders.h"

#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "app/state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

namespace quillmarsh::routes::images {

namespace catalog = services::catalog;

QUILLMARSH_RECORD(FoldersQuery, OPTIONAL(directory_id), OPTIONAL(library_id), OPTIONAL(rating),
                  OPTIONAL(favorites_only), OPTIONAL(tags), OPTIONAL(page), OPTIONAL(per_page), OPTIONAL(media_type),
                  OPTIONAL(filename), OPTIONAL(min_height), OPTIONAL(orientation), OPTIONAL(min_duration),
                  OPTIONAL(max_duration), OPTIONAL(watched_status), OPTIONAL(timeframe));

namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

}  // namespace

// Needs no database or context, so it can be called on its own. Refusals come before any parsing,
// and absent filters stay unset.
FoldersRequest folders_request(const FoldersQuery& query) {
  if (query.media_type && *query.media_type != "image" && *query.media_type != "video")
    throw server::AppError::bad_request("media_type must be image or video");
  if (query.watched_status && *query.watched_status != "unwatched" && *query.watched_status != "in_progress" &&
      *query.watched_status != "watched")
    throw server::AppError::bad_request("watched_status must be unwatched, in_progress, or watched");

  FoldersRequest request;
  request.directory_id = query.directory_id;
  request.library_id = query.library_id;
  if (query.rating) request.ratings = catalog::parse_rating_list(*query.rating);
  request.favorites_only = query.favorites_only.value_or(false);
  if (query.tags) request.tags = catalog::parse_tag_list(*query.tags);
  // Out-of-range paging is corrected, not refused: page -3 becomes 1, and an absent page is 1.
  request.page = std::max<std::int64_t>(query.page.value_or(1), 1);
  // Absent gives 50, 0 gives 1 and 9999 gives 500, which bounds the size of one answer.
  request.per_page = std::clamp<std::int64_t>(query.per_page.value_or(50), 1, MAX_FOLDERS_PER_PAGE);
  request.media_type = query.media_type;
  request.filename = query.filename;
  // A given 0 or negative height becomes 1, while an absent one sets no limit at all.
  if (query.min_height) request.min_height = std::max(*query.min_height, 1);
  request.orientation = query.orientation;
  // Negative durations become 0, so -5 acts as 0; the same holds for the maximum.
  if (query.min_duration) request.min_duration = std::max(*query.min_duration, 0);
  if (query.max_duration) request.max_duration = std::max(*query.max_duration, 0);
  request.watched_status = query.watched_status;
  request.timeframe = query.timeframe;
  return request;
}

boost::asio::awaitable<server::Response> list_folders(server::RequestContext& context) {
  const FoldersRequest request = folders_request(server::query_params<FoldersQuery>(context));
  const visibility::Viewer viewer = visibility::viewer_of(context);
  std::shared_ptr<app::AppState> state = context.state;
  // Captures copies, the shared pointer included, so the work keeps the application state alive by
  // itself. The clock is read when the work runs, not when the request arrives.
  auto work = [state, viewer, request] { return catalog::list_folders(*state, viewer, request, Clock::now()); };
  catalog::FoldersPage page = co_await server::run_blocking(*state->blocking_pool, std::move(work));

  json answer = json::object();
  answer["folders"] = std::move(page.folders);
  // Echoes the corrected values: a request for page 0 with 9999 per page is told 1 and 500.
  answer["page"] = request.page;
  answer["per_page"] = request.per_page;
  answer["total"] = page.total;
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::images
