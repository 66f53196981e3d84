// Music collections of one library (services/music/collections.h): the
// routes decode the request, name the library and the viewer, and answer
// the service's JSON.
#include "routes/music/common.h"
#include "routes/music/handlers.h"
#include "services/music/collections.h"

#include <string>

namespace quillmarsh::routes::music {

// Shared by create and update, hence both members are optional: update hands an absent name on as
// an empty optional, while create puts it through collection_name, which may refuse it.
struct CollectionBody {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
QUILLMARSH_RECORD(CollectionBody, OPTIONAL(name), OPTIONAL(description));

// Both members are required, so the initial 0 never stands in for an item id the body lacks.
struct CollectionItemBody {
  std::string item_type;
  std::int64_t item_id = 0;
};
QUILLMARSH_RECORD(CollectionItemBody, REQUIRED(item_type), REQUIRED(item_id));

namespace {

// item_type is passed on as the text sent, so which types are accepted is not decided in these
// routes.
services::music::CollectionItem item_of(const CollectionItemBody& body) { return {body.item_type, body.item_id}; }

}  // namespace

Handler list_collections(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  // The viewer is not handed over: the list is asked for by library alone, unlike the detail of
  // one collection.
  auto work = [library] { return services::music::list_collections(*library); };
  co_return co_await answer_json(*context.state, work);
}

Handler create_collection(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const auto body = server::json_body<CollectionBody>(context);
  // Refused before the library is looked up.
  const std::string name = services::music::collection_name(body.name);
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  // name is what collection_name returned, not the raw body field. The description stays optional,
  // so the service can tell an absent one from an empty one.
  auto work = [library, name, description = body.description] {
    return services::music::create_collection(*library, name, description);
  };
  co_return co_await answer_json(*context.state, work);
}

Handler get_collection(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  // Reading one collection and adding an item are the two jobs here that carry the viewer; the
  // others take the library without it.
  auto viewer = scope.viewer;
  auto work = [library, viewer, collection_id] {
    return services::music::collection_detail(*library, viewer, collection_id);
  };
  co_return co_await answer_json(*context.state, work);
}

Handler update_collection(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const auto body = server::json_body<CollectionBody>(context);
  // Comes after path, query and body are decoded, so a malformed request fails without a library
  // lookup.
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  // The changes are built together with the job, which owns them. A body of {"name":"Jazz"} gives
  // {"Jazz", nullopt}, so the absent description reaches the service as absent and not as empty
  // text.
  auto work = [library, collection_id, changes = services::music::CollectionChanges{body.name, body.description}] {
    return services::music::update_collection(*library, collection_id, changes);
  };
  co_return co_await answer_json(*context.state, work);
}

Handler delete_collection(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  // The id goes to the service together with the library settled from the query, so both decide
  // which collection is deleted.
  auto work = [library, collection_id] { return services::music::delete_collection(*library, collection_id); };
  co_return co_await answer_json(*context.state, work);
}

Handler add_collection_item(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const auto body = server::json_body<CollectionItemBody>(context);
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  auto viewer = scope.viewer;
  // item_of runs while the job is being built, so the job carries its own item and does not refer
  // back to the body. For example, an item_type of "album" with an item_id of 7 travels as
  // {"album", 7}.
  auto work = [library, viewer, collection_id, item = item_of(body)] {
    return services::music::add_collection_item(*library, viewer, collection_id, item);
  };
  co_return co_await answer_json(*context.state, work);
}

Handler remove_collection_item(server::RequestContext& context) {
  const auto collection_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  // The item is named in the body, with the same two required members as for adding, while the
  // path gives the collection.
  const auto body = server::json_body<CollectionItemBody>(context);
  const MusicScope scope = music_scope(context, query);
  auto library = scope.library;
  // Unlike adding, removal passes no viewer: library, collection id and item are all the service
  // gets.
  auto work = [library, collection_id, item = item_of(body)] {
    return services::music::remove_collection_item(*library, collection_id, item);
  };
  co_return co_await answer_json(*context.state, work);
}

}  // namespace quillmarsh::routes::music
