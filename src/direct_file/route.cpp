#include "direct_file/route.h"

#include "direct_file/media_file.h"
#include "server/app_error.h"
#include "server/blocking.h"
#include "app/state.h"
#include "server/static_files.h"

namespace quillmarsh::direct_file {

boost::asio::awaitable<server::Response> serve_direct_file(server::RequestContext& context) {
  const auto token = context.params.get("token").value_or("");
  // The table's lock is held only for the lookup, never while the file is sent.
  auto path = find_direct_file(*context.state, token);
  if (!path) throw server::AppError::not_found("Direct media file is no longer available");
  auto open = [&] { return server::serve_file(*path, context.request); };
  co_return co_await server::run_blocking(*context.state->blocking_pool, open);
}

server::SubRouter router() {
  server::SubRouter routes;
  // Files handed to the desktop's own player: never to another computer.
  routes.route("GET", "/{token}", serve_direct_file, {.access = server::Access::StrictlyHostOnly});
  return routes;
}

}  // namespace quillmarsh::direct_file
