// The handlers of the /api/music routes (router.cpp), one file per group.
#pragma once

#include "server/http.h"

#include <boost/asio/awaitable.hpp>

namespace quillmarsh::routes::music {

using Handler = boost::asio::awaitable<server::Response>;

// tracks.cpp
Handler list_tracks(server::RequestContext& context);
// Reads the id before the query string and the library, so a failure there ends the request early.
Handler get_track(server::RequestContext& context);
// albums.cpp
Handler list_albums(server::RequestContext& context);
Handler get_album(server::RequestContext& context);
// facets.cpp
Handler get_facets(server::RequestContext& context);
// media.cpp
Handler set_track_favorite(server::RequestContext& context);
// Answers with the file service's response and not JSON. The blocking work holds a pointer to the
// request, so the context has to live until that work ends.
Handler get_track_file(server::RequestContext& context);
// Sets Cache-Control on 200 and 206 answers alone; other statuses go out without it.
Handler get_track_artwork(server::RequestContext& context);
// related.cpp
Handler get_related_tracks(server::RequestContext& context);
// collections.cpp
Handler list_collections(server::RequestContext& context);
Handler create_collection(server::RequestContext& context);
Handler get_collection(server::RequestContext& context);
Handler update_collection(server::RequestContext& context);
Handler delete_collection(server::RequestContext& context);
Handler add_collection_item(server::RequestContext& context);
// Takes a JSON body although the method is DELETE, and its path names no item.
Handler remove_collection_item(server::RequestContext& context);

}  // namespace quillmarsh::routes::music
