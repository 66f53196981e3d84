// The track listing and the single track. Both answer from one pooled
// connection of the library's library.db, on the blocking pool; the listing
// is one count and one page query over the same filters.
#include "routes/music/common.h"
#include "routes/music/handlers.h"
#include "routes/request_steps.h"

#include <utility>

namespace quillmarsh::routes::music {

using nlohmann::json;

namespace {

// Artist and album ignore ASCII case; the id last keeps equal rows in one
// order, so pages neither repeat nor skip them.
constexpr const char* TRACK_ORDER =
    " ORDER BY t.artist COLLATE NOCASE, a.title COLLATE NOCASE, t.disc_number, t.track_number, t.id LIMIT ? OFFSET ?";

json list_tracks_blocking(const MusicScope& scope, const MusicQuery& query) {
  const auto connection = request_steps::library_connection(*scope.library);
  SQLite::Database& db = *connection;
  const MusicFilters filters = build_music_filters(query, false, visible_directories(db, scope.viewer));
  const Paging paging = effective_paging(query.page, query.per_page);

  const std::int64_t total =
      filtered_count(db, "SELECT COUNT(*) FROM music_tracks t JOIN music_albums a ON a.id=t.album_id ", filters);

  SQLite::Statement page(db, std::string(TRACK_SELECT) + " " + filters.where + TRACK_ORDER);
  bind_page(page, filters, paging);
  json tracks = json::array();
  while (page.executeStep()) tracks.push_back(track_row_to_json(page, *scope.library));
  return json{{"page", paging.page}, {"per_page", paging.per_page}, {"total", total}, {"tracks", std::move(tracks)}};
}

json get_track_blocking(const MusicScope& scope, std::int64_t track_id) {
  const auto connection = request_steps::library_connection(*scope.library);
  SQLite::Database& db = *connection;
  return json{{"track", load_track(db, *scope.library, track_id, visible_directories(db, scope.viewer))}};
}

}  // namespace

Handler list_tracks(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto work = [scope, query] { return list_tracks_blocking(scope, query); };
  co_return co_await answer_json(*context.state, work);
}

Handler get_track(server::RequestContext& context) {
  const auto track_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto work = [scope, track_id] { return get_track_blocking(scope, track_id); };
  co_return co_await answer_json(*context.state, work);
}

}  // namespace quillmarsh::routes::music
