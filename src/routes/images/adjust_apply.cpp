/*
 * Decodes an adjustment request, checks its values and hands it to the image service on the
 * blocking pool, whose answer goes back as JSON. Decoding and the range check come first, so a
 * malformed request never takes up a pool thread.
 */
#include "routes/images/adjust_apply.h"

#include "app/state.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/images/adjust_apply.h"
#include "services/images/adjust_source.h"

#include <string>

namespace quillmarsh::routes::images {
namespace {

struct ApplyQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
};
QUILLMARSH_RECORD(ApplyQuery, REQUIRED(library_id), REQUIRED(directory_id));

struct ApplyBody {
  // Absent values stay 0, so a body with only "gamma": 20 and the hash asks for 0, 0 and 20.
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gamma = 0;
  std::string expected_file_hash;
};
QUILLMARSH_RECORD(ApplyBody, DEFAULTED(brightness), DEFAULTED(contrast), DEFAULTED(gamma), REQUIRED(expected_file_hash));

}  // namespace

boost::asio::awaitable<server::Response> apply_adjustments(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<ApplyQuery>(context);
  auto body = server::json_body<ApplyBody>(context);
  services::images::ApplyAdjustmentRequest request{{body.brightness, body.contrast, body.gamma},
                                                  std::move(body.expected_file_hash)};
  services::images::validate_adjustments(request.values);
  const auto viewer = visibility::viewer_of(context);
  // Capturing by reference works because the coroutine frame keeps the request, query and viewer
  // alive until the await below returns.
  auto work = [&] {
    return services::images::apply_adjustments(context.state->libraries, *context.state->suppressed_paths,
                                               query.library_id, query.directory_id, image_id, request, viewer);
  };
  auto answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json(std::move(answer));
}

}  // namespace quillmarsh::routes::images
