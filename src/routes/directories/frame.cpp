/*
 * Holds the steps that routes on watched directories share: the visibility check, the resync of
 * watches, and the common course of a route on one directory. The coroutine part reads the
 * request, resolves the library and works out the viewer; the work function then runs on the
 * blocking pool, where databases may be waited on.
 */
#include "routes/directories/frame.h"

#include "db/watched_roots.h"
#include "routes/images/single.h"
#include "routes/request_steps.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "services/directory_watcher/watcher.h"

namespace quillmarsh::routes::directories {

void require_visible(const db::library::Library& library, std::int64_t directory_id,
                     const visibility::Viewer& viewer) {
  if (!visibility::is_directory_visible(library, directory_id, viewer))
    throw server::AppError::not_found("Directory not found");
}

boost::asio::awaitable<void> refresh_watches(std::shared_ptr<app::AppState> state) {
  // Fetched once before the hop to the pool, so the null test and the refresh in the work see the
  // same watcher.
  auto watcher = state->directory_watcher.get();
  auto work = [state, watcher] {
    // The watcher rereads the watched roots with its watches; without it the walks still ask them.
    if (watcher)
      services::directory_watcher::refresh(*watcher);
    else
      db::refresh_watched_roots(state->libraries);
  };
  co_await server::run_blocking(*state->blocking_pool, work);
}

boost::asio::awaitable<server::Response> answer_for_directory(server::RequestContext& context, DirectoryWork work) {
  const auto directory_id = server::path_param<std::int64_t>(context, "directory_id");
  const auto query = server::query_params<LibraryQuery>(context);
  const auto library = request_steps::resolve_library(*context.state, query.library_id);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  // The library was resolved above, so an unknown library id is answered without taking a pool
  // thread. Everything is captured by value, as the work runs on another thread.
  auto blocking = [state, library, directory_id, viewer, work] { return work(*state, *library, directory_id, viewer); };
  nlohmann::json answer = co_await server::run_blocking(*state->blocking_pool, blocking);
  co_return server::Response::json(answer);
}

}  // namespace quillmarsh::routes::directories
