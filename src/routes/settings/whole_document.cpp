/*
 * Serves reads and partial updates of the whole settings document, with the file work run on the
 * blocking pool and both answers filled with defaults before public_view shapes them.
 */
#include "routes/settings/document.h"
#include "routes/settings/handlers.h"

#include "app/state.h"
#include "config/settings_schema.h"
#include "server/blocking.h"
#include "server/extract.h"

namespace quillmarsh::routes::settings {

using nlohmann::json;
using server::AppError;
using server::RequestContext;
using server::Response;

boost::asio::awaitable<Response> get_settings(RequestContext& context) {
  auto& state = *context.state;
  auto view = co_await server::run_blocking(
      *state.blocking_pool, [&] { return settings_with_defaults(read_settings_file(*state.settings)); });
  co_return Response::json(public_view(std::move(view)));
}

boost::asio::awaitable<Response> update_settings(RequestContext& context) {
  // Merged into the stored document, anything but an object of known
  // sections would replace sections or the library's identifier with it.
  const json body = config::checked_document_patch(server::json_body_value(context));
  auto& state = *context.state;
  auto merged = co_await server::run_blocking(*state.blocking_pool, [&] {
    json result;
    // The merge runs inside the write callback, on the document it is handed, and the copy taken
    // there lets the answer show this merge without a second read.
    write_settings_file(*state.settings, [&](json& document) {
      document = merge_settings(document, body);
      result = document;
    });
    // Only the answer's copy loses the key; the document given to the writer keeps it.
    result.erase("jwt_secret");
    return settings_with_defaults(result);
  });
  co_return Response::json(public_view(std::move(merged)));
}

}  // namespace quillmarsh::routes::settings
