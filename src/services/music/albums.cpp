#include "services/music/albums.h"

#include "util/domain_error.h"

#include <SQLiteCpp/Transaction.h>

#include <utility>
#include <vector>

namespace quillmarsh::services::music {

using nlohmann::json;

namespace {

// Untagged albums of one artist share artist and title ("Unknown Album");
// the id last gives them a fixed order, so pages neither repeat nor skip.
constexpr const char* ALBUM_ORDER =
    " GROUP BY a.id ORDER BY a.artist COLLATE NOCASE, a.title COLLATE NOCASE, a.id LIMIT ? OFFSET ?";

}  // namespace

json list_albums(const db::library::Library& library, const visibility::Viewer& viewer, const ListQuery& query) {
  const auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const MusicFilters filters = build_music_filters(query, true, visible_directories(db, viewer));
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

json get_album(const db::library::Library& library, const visibility::Viewer& viewer, std::int64_t album_id) {
  const auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, viewer);
  // The album and its tracks are read from one snapshot, so a track changed
  // meanwhile cannot make the two disagree.
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  std::optional<json> album = load_album(db, library, album_id, visible);
  if (!album) throw util::DomainError::not_found("Album not found");

  std::string sql = std::string(TRACK_SELECT) + " WHERE t.album_id = ?1 AND t.is_available = 1";
  if (visible) sql += " AND t.directory_id IN (SELECT value FROM json_each(?2))";
  sql += " ORDER BY t.disc_number, t.track_number, t.id";
  SQLite::Statement track_rows(db, sql);
  track_rows.bind(1, album_id);
  if (visible) track_rows.bind(2, visible_json(*visible));
  json tracks = json::array();
  while (track_rows.executeStep()) tracks.push_back(track_row_to_json(track_rows, library));
  snapshot.commit();
  return json{{"album", std::move(*album)}, {"tracks", std::move(tracks)}};
}

}  // namespace quillmarsh::services::music
