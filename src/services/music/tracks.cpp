/*
 * Answers the track listing and the single track as JSON, each over one connection taken at the
 * start of the call. The listing turns the query and the viewer's visible directories into one set
 * of filters, counts the matching rows, then reads one page of them. The single track passes the
 * same kind of directory set to load_track.
 */
#include "services/music/tracks.h"

#include <utility>

namespace quillmarsh::services::music {

using nlohmann::json;

namespace {

// Artist and album ignore ASCII case; the id last keeps equal rows in one
// order, so pages neither repeat nor skip them.
constexpr const char* TRACK_ORDER =
    " ORDER BY t.artist COLLATE NOCASE, a.title COLLATE NOCASE, t.disc_number, t.track_number, t.id LIMIT ? OFFSET ?";

}  // namespace

json list_tracks(const db::library::Library& library, const visibility::Viewer& viewer, const ListQuery& query) {
  const auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const MusicFilters filters = build_music_filters(query, false, visible_directories(db, viewer));
  const Paging paging = effective_paging(query.page, query.per_page);

  // The count runs without LIMIT, so total covers every page and not just the one returned.
  const std::int64_t total =
      filtered_count(db, "SELECT COUNT(*) FROM music_tracks t JOIN music_albums a ON a.id=t.album_id ", filters);

  // LIMIT ? OFFSET ? end the text, so SQLite numbers those two after any placeholder in
  // filters.where.
  SQLite::Statement page(db, std::string(TRACK_SELECT) + " " + filters.where + TRACK_ORDER);
  bind_page(page, filters, paging);
  json tracks = json::array();
  while (page.executeStep()) tracks.push_back(track_row_to_json(page, library));
  return json{{"page", paging.page}, {"per_page", paging.per_page}, {"total", total}, {"tracks", std::move(tracks)}};
}

json get_track(const db::library::Library& library, const visibility::Viewer& viewer, std::int64_t track_id) {
  const auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  return json{{"track", load_track(db, library, track_id, visible_directories(db, viewer))}};
}

}  // namespace quillmarsh::services::music
