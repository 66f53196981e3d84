/*
 * Handles the two requests that change an image's marks: each decodes path and query, refuses bad
 * input, and runs the curation service on the blocking pool with the caller's viewer. The answer
 * is built only after that job has returned, so an exception from the service leaves no success
 * answer behind.
 */
#include "routes/images/marks.h"

#include "app/state.h"
#include "routes/images/single.h"
#include "routes/visibility.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/curation/marks.h"
#include "util/text.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quillmarsh::routes::images {

// Only the rating is required here; toggle_favorite insists on library and directory.
struct RatingQuery {
  std::string rating;
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
};
QUILLMARSH_RECORD(RatingQuery, REQUIRED(rating), OPTIONAL(library_id), OPTIONAL(directory_id));

using server::AppError;

boost::asio::awaitable<server::Response> toggle_favorite(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<ImageFileQuery>(context);
  // ImageFileQuery leaves its keys optional, so they are tested here; the job below dereferences
  // both without looking again.
  if (!query.directory_id) throw AppError::bad_request("directory_id is required");
  if (!query.library_id) throw AppError::bad_request("library_id is required");
  const auto viewer = visibility::viewer_of(context);
  // Capturing by reference works because the coroutine's frame, with the query and viewer in it,
  // stays alive until the awaited job is done.
  auto work = [&] {
    return services::curation::toggle_favorite(*context.state, viewer, *query.library_id, *query.directory_id,
                                               image_id);
  };
  const bool favorite = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"is_favorite", favorite}});
}

boost::asio::awaitable<server::Response> update_rating(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<RatingQuery>(context);
  // The refused text comes from the caller and may have any length, so it is clipped before it
  // goes into the message.
  if (!services::curation::is_valid_rating(query.rating))
    throw AppError::bad_request(fmt::format("Invalid rating: {}", util::clip_for_echo(query.rating)));
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] {
    services::curation::set_rating(*context.state, viewer, query.rating, query.library_id, query.directory_id,
                                   image_id);
  };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"rating", query.rating}});
}

}  // namespace quillmarsh::routes::images
