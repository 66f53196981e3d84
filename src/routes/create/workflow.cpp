/*
 * Answers a query naming one library picture with its workflow as JSON. The credential check and
 * the lookup each run on the blocking pool, and the library and viewer are resolved between them,
 * so a refused caller never gets as far as the library.
 */
#include "routes/create/workflow.h"

#include "app/state.h"
#include "routes/create/credential.h"
#include "routes/images/single.h"
#include "routes/request_steps.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "services/create/workflow.h"

#include <memory>

namespace quillmarsh::routes::create {

boost::asio::awaitable<server::Response> get_workflow(server::RequestContext& context) {
  auto query = server::query_params<WorkflowQuery>(context);
  auto state = context.state;
  const server::Request* head = &context.request;
  // The bare pointer to the request stays valid because this coroutine waits for the check to
  // finish.
  auto check = [head, state] { return require_creation_credential(*head, *state); };
  if (auto refusal = co_await server::run_blocking(*state->blocking_pool, check)) throw *refusal;

  const auto library = request_steps::resolve_library(*state, query.library_id);
  const auto viewer = visibility::viewer_of(context);
  // The query is moved into the lookup, so nothing after this line may read it; the library id was
  // used above. The library and viewer are held as copies.
  auto lookup = [library, viewer, query = std::move(query)] {
    const auto choose_file = [&](std::int64_t directory_id, std::int64_t image_id) {
      auto resolved = images::resolve_current_image_file(*library, directory_id, image_id, viewer);
      return services::create::CurrentImageFile{std::move(resolved.path), std::move(resolved.file_hash)};
    };
    return services::create::load_gallery_workflow(*library, query.directory_id, query.image_id, query.file_hash,
                                                   query.summary, viewer, choose_file);
  };
  const auto answer = co_await server::run_blocking(*state->blocking_pool, lookup);
  co_return server::Response::text(server::http::status::ok, answer.dump(), "application/json");
}

}  // namespace quillmarsh::routes::create
