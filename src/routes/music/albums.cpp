// The album listing and the single album with its tracks
// (services/music/albums.h).
#include "routes/music/common.h"
#include "routes/music/handlers.h"
#include "services/music/albums.h"

namespace quillmarsh::routes::music {

Handler list_albums(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  // The filters are worked out here, before the job is handed over, and travel with a copy of the
  // scope, so the job needs neither the request nor the query.
  auto work = [scope, filters = list_query(query)] {
    return services::music::list_albums(*scope.library, scope.viewer, filters);
  };
  co_return co_await answer_json(*context.state, work);
}

Handler get_album(server::RequestContext& context) {
  const auto album_id = server::path_param<std::int64_t>(context, "id");
  // Serves to settle the scope; no list filters are built from it, and the path id alone names the
  // album.
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto work = [scope, album_id] { return services::music::get_album(*scope.library, scope.viewer, album_id); };
  co_return co_await answer_json(*context.state, work);
}

}  // namespace quillmarsh::routes::music
