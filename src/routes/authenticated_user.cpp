/*
 * Fills in the middleware's bearer check from the request's own state, so a handler needs no more
 * than its context to call it.
 */
#include "routes/authenticated_user.h"

#include "app/state.h"

namespace quillmarsh::routes {

boost::asio::awaitable<server::middleware::auth::AuthenticatedUser> require_authenticated_user(
    server::RequestContext& context) {
  const app::AppState& state = *context.state;
  co_return co_await server::middleware::auth::require_authenticated_user(
      context.request, state.jwt_secret, state.libraries.primary()->pool(), state.blocking_pool.get());
}

}  // namespace quillmarsh::routes
