// GET /api/music/facets: the values the music filters offer
// (services/music/facets.h).
#include "routes/music/handlers.h"

#include "routes/music/common.h"
#include "services/music/facets.h"

namespace quillmarsh::routes::music {

Handler get_facets(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto state = context.state;
  auto work = [scope] { return services::music::facets(*scope.library, scope.viewer); };
  co_return co_await answer_json(*state, work);
}

}  // namespace quillmarsh::routes::music
