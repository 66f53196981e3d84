#include "routes/create/router.h"

#include "routes/create/output.h"
#include "routes/create/studio.h"

namespace quillmarsh::routes::create {
namespace {

namespace asio = boost::asio;
using server::Response;

asio::awaitable<Response> answer_malformed_studio_path(server::RequestContext& context) {
  co_return malformed_studio_path(context.request.path);
}

asio::awaitable<Response> answer_malformed_output_path(server::RequestContext& context) {
  co_return malformed_output_path(context.request.path);
}

// Answered from the head: whatever body such a request has stays unread.
// The body limit is that of the routes beside it, so that a declared length
// meets the same 413.
server::RouteOptions malformed_path_options(Response (*answer)(std::string_view), std::size_t body_limit) {
  return server::RouteOptions{
      .access = server::Access::Public,
      .body_limit = body_limit,
      .pre_body_check = [answer](const server::Request& request, app::AppState&) -> std::optional<Response> {
        return answer(request.path);
      }};
}

}  // namespace

void mount(server::Router& router, WebSocketProxyOptions socket) {
  server::SubRouter create;
  create.route("ANY", "/studio/{session_id}/", studio_root_proxy, studio_route_options());
  create.route("ANY", "/studio/{session_id}/{*rest}", make_studio_proxy(socket), studio_route_options());
  create.route("GET", "/output/{session_id}/{output_id}", get_generation_output, output_route_options());
  router.mount("/api/create", create);

  // The router captures no empty segment: an empty or malformed id, or a
  // path one segment short, lands here.
  router.fallback("/api/create/studio/{*rest}", answer_malformed_studio_path, "",
                  malformed_path_options(malformed_studio_path, studio_route_options().body_limit));
  router.fallback("/api/create/output/{*rest}", answer_malformed_output_path, "",
                  malformed_path_options(malformed_output_path, output_route_options().body_limit));
}

}  // namespace quillmarsh::routes::create
