// Batch move: the files of many images into one watched folder. The file
// work and the record changes are services/curation/batch.h; this route
// decodes the body and answers the outcome.
#include "routes/images/batch.h"

#include "server/blocking.h"
#include "server/extract.h"
#include "services/curation/batch.h"

#include <utility>

namespace quillmarsh::routes::images::batch {

struct BatchMoveRequest {
  std::optional<std::vector<curation::ImageLocator>> items;
  std::optional<std::vector<std::int64_t>> image_ids;
  std::optional<std::int64_t> target_directory_id;
};
QUILLMARSH_RECORD(BatchMoveRequest, OPTIONAL(items), OPTIONAL(image_ids), OPTIONAL(target_directory_id));

boost::asio::awaitable<server::Response> batch_move(server::RequestContext& context) {
  const auto body = server::json_body<BatchMoveRequest>(context);
  const auto requested = requested_images(body.items, body.image_ids);
  if (!body.target_directory_id)
    server::extract_detail::reject_json_data("missing field `target_directory_id`");
  const auto viewer = visibility::viewer_of(context);
  const std::int64_t target_id = *body.target_directory_id;
  auto work = [&] {
    const auto target = services::curation::move_target_folder(*context.state, viewer, target_id);
    return services::curation::batch_move(*context.state, viewer, requested, target);
  };
  auto outcome = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"errors", std::move(outcome.errors)},
                                    {"moved", outcome.done},
                                    {"total_requested", requested.size()}});
}

}  // namespace quillmarsh::routes::images::batch
