/*
 * Builds the table that ties each music method and path to its handler and to the access and body
 * rules the request is held to. The routes share two option sets: one for requests without a JSON
 * body, and a copy of it with json_body switched on.
 */
#include "routes/music/router.h"

#include "routes/music/handlers.h"

namespace quillmarsh::routes::music {

server::SubRouter router() {
  const server::RouteOptions bodiless{.access = server::Access::Token, .body_limit = server::SMALL_JSON_BODY_LIMIT};
  // Copied from bodiless, so a change to the access or the body limit there reaches every music
  // route.
  server::RouteOptions with_body = bodiless;
  with_body.json_body = true;
  server::SubRouter routes;
  routes.route("GET", "/albums", list_albums, bodiless);
  routes.route("GET", "/albums/{id}", get_album, bodiless);
  routes.route("GET", "/tracks", list_tracks, bodiless);
  routes.route("GET", "/tracks/{id}", get_track, bodiless);
  routes.route("GET", "/tracks/{id}/related", get_related_tracks, bodiless);
  routes.route("GET", "/tracks/{id}/file", get_track_file, bodiless);
  routes.route("GET", "/tracks/{id}/artwork", get_track_artwork, bodiless);
  routes.route("PATCH", "/tracks/{id}/favorite", set_track_favorite, with_body);
  routes.route("GET", "/facets", get_facets, bodiless);
  routes.route("GET", "/collections", list_collections, bodiless);
  routes.route("POST", "/collections", create_collection, with_body);
  routes.route("GET", "/collections/{id}", get_collection, bodiless);
  routes.route("PATCH", "/collections/{id}", update_collection, with_body);
  routes.route("DELETE", "/collections/{id}", delete_collection, bodiless);
  routes.route("POST", "/collections/{id}/items", add_collection_item, with_body);
  // The path names just the collection, so this DELETE is registered with a JSON body, unlike the
  // DELETE of a whole collection.
  routes.route("DELETE", "/collections/{id}/items", remove_collection_item, with_body);
  return routes;
}

}  // namespace quillmarsh::routes::music
