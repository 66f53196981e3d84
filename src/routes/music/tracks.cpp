// The track listing and the single track (services/music/tracks.h).
#include "routes/music/common.h"
#include "routes/music/handlers.h"
#include "services/music/tracks.h"

namespace quillmarsh::routes::music {

Handler list_tracks(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  // The filters are built while the closure is made, still on the request's thread, and held by
  // value, so the pool thread does not read the query or the context.
  auto work = [scope, filters = list_query(query)] {
    return services::music::list_tracks(*scope.library, scope.viewer, filters);
  };
  // The state is passed by reference, so the context's pointer to it has to stay set until the
  // answer is ready.
  co_return co_await answer_json(*context.state, work);
}

Handler get_track(server::RequestContext& context) {
  const auto track_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto work = [scope, track_id] { return services::music::get_track(*scope.library, scope.viewer, track_id); };
  co_return co_await answer_json(*context.state, work);
}

}  // namespace quillmarsh::routes::music
