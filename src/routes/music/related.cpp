// GET /api/music/tracks/{id}/related (services/music/related.h).
#include "routes/music/common.h"
#include "routes/music/handlers.h"
#include "services/music/related.h"

namespace quillmarsh::routes::music {

Handler get_related_tracks(server::RequestContext& context) {
  const auto seed_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto state = context.state;
  // limit and exclude_ids go along as the optionals that were parsed, so an absent key reaches the
  // service as nullopt and the service settles what that means. No default or range is applied at
  // this level.
  auto work = [scope, seed_id, limit = query.limit, exclude_ids = query.exclude_ids] {
    return services::music::related_tracks(*scope.library, scope.viewer, seed_id, limit, exclude_ids);
  };
  co_return co_await answer_json(*state, work);
}

}  // namespace quillmarsh::routes::music
