/*
 * Lists the model catalogue, starts downloads and reports on one model. A name from the body or
 * the path goes through known_model first, so an unknown one ends in a 400 before a download is
 * requested or a record built. The handlers combine the same catalogue, data directory and
 * download state, and do so directly in the coroutine, without the blocking pool.
 */
#include "routes/models.h"

#include "app/state.h"
#include "server/extract.h"
#include "services/models/catalogue.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmarsh::routes::models {

struct ModelDownloadRequest {
  std::string model_name;
};
QUILLMARSH_RECORD(ModelDownloadRequest, REQUIRED(model_name));

namespace {

using server::AppError;
using server::RequestContext;
using server::Response;
namespace catalogue = services::models;

// Hands out the found entry by reference, not as a copy, so callers must not keep it beyond the
// state that holds the catalogue. The name is clipped for the message because it is the client's
// own text.
const catalogue::ModelCatalogEntry& known_model(const app::AppState& state, std::string_view name) {
  const catalogue::ModelCatalogEntry* entry = catalogue::find_model(*state.model_catalogue, name);
  if (entry == nullptr) throw AppError::bad_request(fmt::format("Unknown model '{}'", util::clip_for_echo(name)));
  return *entry;
}

boost::asio::awaitable<Response> list_models(RequestContext& context) {
  const auto& state = *context.state;
  co_return Response::json(catalogue::models_json(*state.model_catalogue, state.data_dir(), *state.model_downloads));
}

boost::asio::awaitable<Response> download_model(RequestContext& context) {
  const auto body = server::json_body<ModelDownloadRequest>(context);
  const auto& state = *context.state;
  const auto& entry = known_model(state, body.model_name);
  // Passes model_downloads itself, where the listing and progress routes pass what it points to.
  const auto status = catalogue::request_download(entry, state.data_dir(), state.model_downloads);
  co_return Response::json({{"model_name", entry.id}, {"status", catalogue::status_text(status)}});
}

boost::asio::awaitable<Response> model_progress(RequestContext& context) {
  const auto& state = *context.state;
  // A missing parameter becomes an empty name and goes through the same lookup as any other.
  const auto& entry = known_model(state, context.params.get("model_name").value_or(""));
  co_return Response::json(catalogue::model_json(entry, state.data_dir(), *state.model_downloads));
}

}  // namespace

server::SubRouter router() {
  // The host's settings area, as the rest of /api/settings.
  const server::RouteOptions host_bodiless{.access = server::Access::HostArea,
                                           .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // Differs from the options above in json_body, set for the one route whose handler decodes a
  // body.
  const server::RouteOptions host_json{
      .access = server::Access::HostArea, .body_limit = server::SMALL_JSON_BODY_LIMIT, .json_body = true};
  server::SubRouter routes;
  routes.route("GET", "/", list_models, host_bodiless);
  routes.route("POST", "/download", download_model, host_json);
  routes.route("GET", "/{model_name}/progress", model_progress, host_bodiless);
  return routes;
}

}  // namespace quillmarsh::routes::models
