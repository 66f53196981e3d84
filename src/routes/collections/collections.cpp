/*
 * Serves the collection endpoints as thin coroutines over the collection services. Each handler
 * decodes path, query and body on its own coroutine, packs the values into a closure and passes
 * that to answer(), which runs it on the blocking pool and encodes the JSON result. Decoding
 * errors are therefore met before work is queued, and the services' database work stays off the
 * request coroutine. The closures hold copies or moved values, not references to the request
 * context. router() ties the handlers to their paths, access and body limits.
 */
#include "routes/collections/collections.h"

#include "app/state.h"
#include "routes/visibility.h"
#include "server/blocking.h"
#include "server/extract.h"
#include "services/collections/collections.h"
#include "services/collections/detail.h"
#include "services/collections/reorder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// How the bodies read off the wire; declared beside the types so that the
// decoder finds them.
namespace quillmarsh::services::collections {

// An image id is looked up inside one directory's database, so it needs its directory and library
// beside it to name a single image.
QUILLMARSH_RECORD(CollectionItemLocator, REQUIRED(image_id), REQUIRED(directory_id), REQUIRED(library_id));
// Neither list is required; adding, removing and reordering all read this one shape.
QUILLMARSH_RECORD(CollectionItemsBody, DEFAULTED(image_ids), DEFAULTED(items));
QUILLMARSH_RECORD(CollectionCreate, REQUIRED(name), OPTIONAL(description), OPTIONAL(media_type));
// There is no media_type here, so this body cannot change the type a collection was created with.
QUILLMARSH_RECORD(CollectionUpdate, OPTIONAL(name), OPTIONAL(description), OPTIONAL(cover_image_id));

}  // namespace quillmarsh::services::collections

namespace quillmarsh::routes::collections {

struct MediaTypeQuery {
  std::optional<std::string> media_type;
};
QUILLMARSH_RECORD(MediaTypeQuery, OPTIONAL(media_type));

// Paging as the caller sent it. A value left out stays empty, so that normalise_page can tell it
// from a given one.
struct CollectionDetailQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> media_type;
};
QUILLMARSH_RECORD(CollectionDetailQuery, OPTIONAL(page), OPTIONAL(per_page), OPTIONAL(media_type));

namespace {

namespace service = services::collections;
using nlohmann::json;

// The work goes to the blocking pool as a named local: a temporary inside
// the co_await expression is not safe with every compiler's coroutines.
template <class Work>
boost::asio::awaitable<server::Response> answer(app::AppState& state, const Work& work) {
  // Both parameters refer to what the calling handler keeps in its frame. They stay valid because
  // the handler awaits this coroutine to its end; starting it detached would leave them dangling.
  const json result = co_await server::run_blocking(*state.blocking_pool, work);
  co_return server::Response::json(result);
}

boost::asio::awaitable<server::Response> list_collections(server::RequestContext& context) {
  const auto query = server::query_params<MediaTypeQuery>(context);
  // The check comes before the closure is built, so a refused media type does not reach the pool.
  service::check_media_type(query.media_type);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, query, viewer] { return service::list_collections(*state, query.media_type, viewer); };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> create_collection(server::RequestContext& context) {
  auto body = server::json_body<service::CollectionCreate>(context);
  service::check_media_type(body.media_type);
  auto state = context.state;
  // body is moved from here on, so the media type check has to read it first.
  auto work = [state, body = std::move(body)] { return service::create_collection(*state, body); };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> update_collection(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "collection_id");
  auto body = server::json_body<service::CollectionUpdate>(context);
  service::check_cover_image_id(body.cover_image_id);
  auto state = context.state;
  auto work = [state, collection_id, body = std::move(body)] {
    service::update_collection(*state, collection_id, body);
    // Reached only when the service returns normally. A failure leaves the closure as an
    // exception, so this fixed answer is not sent for one.
    return json{{"success", true}};
  };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> delete_collection(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "collection_id");
  auto state = context.state;
  auto work = [state, collection_id] {
    service::delete_collection(*state, collection_id);
    return json{{"success", true}};
  };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> add_collection_items(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "collection_id");
  auto body = server::json_body<service::CollectionItemsBody>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, collection_id, body = std::move(body), viewer] {
    const std::int64_t added = service::add_items(*state, collection_id, body, viewer);
    return json{{"added", added}, {"success", true}};
  };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> remove_collection_items(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "collection_id");
  auto body = server::json_body<service::CollectionItemsBody>(context);
  auto state = context.state;
  const auto viewer = visibility::viewer_of(context);
  auto work = [state, collection_id, body = std::move(body), viewer] {
    service::remove_items(*state, collection_id, body, viewer);
    return json{{"success", true}};
  };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> get_collection(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "collection_id");
  const auto query = server::query_params<CollectionDetailQuery>(context);
  service::check_media_type(query.media_type);
  // Paging is corrected, not refused: page=0 becomes 1 and per_page=-5 becomes 1. The service
  // works from this corrected page.
  const service::DetailPage page = service::normalise_page(query.page, query.per_page);
  const auto viewer = visibility::viewer_of(context);
  auto state = context.state;
  auto work = [state, collection_id, page, query, viewer] {
    return service::collection_detail(*state, collection_id, page, query.media_type, viewer);
  };
  co_return co_await answer(*state, work);
}

boost::asio::awaitable<server::Response> reorder_collection_items(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "collection_id");
  auto body = server::json_body<service::CollectionItemsBody>(context);
  auto state = context.state;
  auto work = [state, collection_id, body = std::move(body)] {
    service::reorder_items(*state, collection_id, body);
    return json{{"success", true}};
  };
  co_return co_await answer(*state, work);
}

}  // namespace

server::SubRouter router() {
  const server::RouteOptions bodiless{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // A copy of bodiless, so the access rule and size limit are the same for both kinds of route and
  // only json_body differs.
  server::RouteOptions with_body = bodiless;
  with_body.json_body = true;
  server::SubRouter routes;
  routes.route("GET", "/", list_collections, bodiless);
  routes.route("POST", "/", create_collection, with_body);
  // The placeholder name must stay equal to the one the handlers pass to path_param.
  routes.route("GET", "/{collection_id}", get_collection, bodiless);
  routes.route("PATCH", "/{collection_id}", update_collection, with_body);
  routes.route("DELETE", "/{collection_id}", delete_collection, bodiless);
  routes.route("POST", "/{collection_id}/items", add_collection_items, with_body);
  // Removal names its members in a JSON body, so this DELETE uses with_body, unlike the one for a
  // whole collection.
  routes.route("DELETE", "/{collection_id}/items", remove_collection_items, with_body);
  routes.route("PATCH", "/{collection_id}/items/reorder", reorder_collection_items, with_body);
  return routes;
}

}  // namespace quillmarsh::routes::collections
