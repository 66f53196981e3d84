/*
 * Turns the parsed query string and the request context into the two inputs the music handlers
 * give their services: a record of filters and paging, and a scope of library and viewer.
 */
#include "routes/music/common.h"

#include "routes/request_steps.h"

namespace quillmarsh::routes::music {

services::music::ListQuery list_query(const MusicQuery& query) {
  // limit and exclude_ids are left out on purpose of the listings; get_related_tracks takes those
  // two from MusicQuery itself.
  return {.q = query.q,
          .artist = query.artist,
          .album = query.album,
          .genre = query.genre,
          .year = query.year,
          .favorites_only = query.favorites_only,
          .directory_id = query.directory_id,
          .collection_id = query.collection_id,
          .page = query.page,
          .per_page = query.per_page};
}

MusicScope music_scope(const server::RequestContext& context, const MusicQuery& query) {
  return {request_steps::resolve_library(*context.state, query.library_id), visibility::viewer_of(context)};
}

}  // namespace quillmarsh::routes::music
