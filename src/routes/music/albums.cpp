// The album listing and the single album with its tracks. An album exists
// here only through its available tracks the caller may see: the listing
// aggregates over the tracks that pass the filters, and an album none of
// whose tracks remains answers 404.
#include "routes/music/common.h"
#include "routes/music/handlers.h"
#include "routes/request_steps.h"

#include <utility>
#include <vector>

namespace quillmarsh::routes::music {

using nlohmann::json;

namespace {

// Untagged albums of one artist share artist and title ("Unknown Album");
// the id last gives them a fixed order, so pages neither repeat nor skip.
constexpr const char* ALBUM_ORDER =
    " GROUP BY a.id ORDER BY a.artist COLLATE NOCASE, a.title COLLATE NOCASE, a.id LIMIT ? OFFSET ?";

json list_albums_blocking(const MusicScope& scope, const MusicQuery& query) {
  const db::library::Library& library = *scope.library;
  const auto connection = request_steps::library_connection(library);
  SQLite::Database& db = *connection;
  const MusicFilters filters = build_music_filters(query, true, visible_directories(db, scope.viewer));
  const Paging paging = effective_paging(query.page, query.per_page);

  const std::int64_t total = filtered_count(
      db, "SELECT COUNT(DISTINCT a.id) FROM music_albums a JOIN music_tracks t ON t.album_id=a.id ", filters);

  SQLite::Statement page(db, std::string(ALBUM_SELECT) + " " + filters.where + ALBUM_ORDER);
  bind_page(page, filters, paging);
  json albums = json::array();
  // The cover versions of the whole page come from one query after it.
  std::vector<std::pair<std::size_t, std::int64_t>> covers;
  while (page.executeStep()) {
    if (!page.getColumn(6).isNull()) covers.emplace_back(albums.size(), page.getColumn(6).getInt64());
    albums.push_back(album_row_to_json(page, library, std::nullopt));
  }
  if (!covers.empty()) {
    std::vector<std::int64_t> cover_ids;
    cover_ids.reserve(covers.size());
    for (const auto& cover : covers) cover_ids.push_back(cover.second);
    const auto versions = cover_versions(db, library, cover_ids);
    for (const auto& [index, track_id] : covers) {
      if (const auto found = versions.find(track_id); found != versions.end())
        albums[index]["artwork_url"] = artwork_url(track_id, library.uuid(), found->second);
    }
  }
  return json{{"albums", std::move(albums)}, {"page", paging.page}, {"per_page", paging.per_page}, {"total", total}};
}

json get_album_blocking(const MusicScope& scope, std::int64_t album_id) {
  const db::library::Library& library = *scope.library;
  const auto connection = request_steps::library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, scope.viewer);
  const std::string visible_clause = visible ? " AND t.directory_id IN (SELECT value FROM json_each(?2))" : "";

  SQLite::Statement album_row(db, std::string(ALBUM_SELECT) + " WHERE a.id = ?1" + visible_clause + " GROUP BY a.id");
  album_row.bind(1, album_id);
  if (visible) album_row.bind(2, visible_json(*visible));
  if (!album_row.executeStep()) throw server::AppError::not_found("Album not found");
  std::optional<std::string> cover_version;
  if (!album_row.getColumn(6).isNull()) {
    const std::int64_t cover = album_row.getColumn(6).getInt64();
    const auto versions = cover_versions(db, library, {cover});
    if (const auto found = versions.find(cover); found != versions.end()) cover_version = found->second;
  }
  json album = album_row_to_json(album_row, library, cover_version);

  SQLite::Statement track_rows(db, std::string(TRACK_SELECT) + " WHERE t.album_id = ?1 AND t.is_available = 1" +
                                       visible_clause + " ORDER BY t.disc_number, t.track_number, t.id");
  track_rows.bind(1, album_id);
  if (visible) track_rows.bind(2, visible_json(*visible));
  json tracks = json::array();
  while (track_rows.executeStep()) tracks.push_back(track_row_to_json(track_rows, library));
  return json{{"album", std::move(album)}, {"tracks", std::move(tracks)}};
}

}  // namespace

Handler list_albums(server::RequestContext& context) {
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto work = [scope, query] { return list_albums_blocking(scope, query); };
  co_return co_await answer_json(*context.state, work);
}

Handler get_album(server::RequestContext& context) {
  const auto album_id = server::path_param<std::int64_t>(context, "id");
  const auto query = server::query_params<MusicQuery>(context);
  const MusicScope scope = music_scope(context, query);
  auto work = [scope, album_id] { return get_album_blocking(scope, album_id); };
  co_return co_await answer_json(*context.state, work);
}

}  // namespace quillmarsh::routes::music
