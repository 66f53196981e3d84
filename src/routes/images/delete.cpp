/*
 * Removes one image from a directory of a mounted library. The handler checks the query on the
 * coroutine, then does the library lookup, the visibility check and the deletion as one piece of
 * blocking work.
 */
#include "routes/images/delete.h"

#include "app/state.h"
#include "routes/images/single.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/images/image_delete.h"

#include <optional>
#include <string>

namespace quillmarsh::routes::images {

struct DeleteImageQuery {
  std::optional<bool> delete_file;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};
QUILLMARSH_RECORD(DeleteImageQuery, OPTIONAL(delete_file), OPTIONAL(directory_id), OPTIONAL(library_id));

boost::asio::awaitable<server::Response> delete_image(server::RequestContext& context) {
  const auto image_id = server::path_param<std::int64_t>(context, "image_id");
  const auto query = server::query_params<DeleteImageQuery>(context);
  // Both ids are optional in the record so that a missing one gets this route's own message and
  // not the decoder's.
  if (!query.directory_id) throw server::AppError::bad_request("directory_id is required");
  if (!query.library_id) throw server::AppError::bad_request("library_id is required");
  const auto viewer = visibility::viewer_of(context);
  auto work = [&] {
    const auto library = request_steps::resolve_library(*context.state, *query.library_id);
    // Called for its check alone, the returned pool being dropped: it has to throw for a hidden or
    // unknown directory before the deletion starts.
    visible_directory_pool(*library, *query.directory_id, viewer);
    services::images::delete_image(*library, *query.directory_id, image_id, query.delete_file.value_or(false));
  };
  co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json({{"deleted", true}});
}

}  // namespace quillmarsh::routes::images
