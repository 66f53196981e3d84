/*
 * Answers the two read routes for watched directories. Each coroutine parses the request, takes
 * the caller's view and hands a blocking function to the pool, whose JSON becomes the response.
 * The list passes its library id and media type on to the listing service together with the
 * viewer, while the single read resolves the library first and checks visibility itself.
 */
#include "routes/directories/list.h"

#include "routes/directories/frame.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directories/listing.h"

namespace quillmarsh::routes::directories {

using nlohmann::json;

json list_directories_blocking(const app::AppState& state, const DirectoryListQuery& query,
                               const visibility::Viewer& viewer) {
  return services::directories::list_directories(state.libraries, query.library_id, query.media_type, viewer);
}

json get_directory_blocking(const db::library::Library& library, std::int64_t directory_id,
                            const visibility::Viewer& viewer) {
  // Has to come first: read_directory is not given the viewer, so this check alone keeps a hidden
  // directory's settings from the caller.
  require_visible(library, directory_id, viewer);
  return services::directories::read_directory(library, directory_id);
}

boost::asio::awaitable<server::Response> list_directories(server::RequestContext& context) {
  auto query = server::query_params<DirectoryListQuery>(context);
  // An absent media_type passes and sets no filter here. The comparison is exact, so "Image" is
  // refused like "audio", before any pool thread is taken.
  if (query.media_type && *query.media_type != "image" && *query.media_type != "video" &&
      *query.media_type != "music")
    server::extract_detail::reject_query("media_type: unknown variant `" + *query.media_type +
                                         "`, expected one of `image`, `video`, `music`");
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // The query is moved into the work and must not be read in the coroutine after this line.
  auto work = [state, query = std::move(query), viewer] { return list_directories_blocking(*state, query, viewer); };
  json answer = co_await server::run_blocking(*state->blocking_pool, work);
  co_return server::Response::json(answer);
}

boost::asio::awaitable<server::Response> get_directory(server::RequestContext& context) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto work = [library, directory_id, viewer] { return get_directory_blocking(*library, directory_id, viewer); };
  json answer = co_await server::run_blocking(*context.state->blocking_pool, work);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
