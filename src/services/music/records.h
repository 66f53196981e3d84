// What every music answer shares: the filters of the two listings, paging,
// the one select list of a track row and of an album row, the JSON records
// built from them, artwork versions and URLs, and the visibility condition.
//
// Music is read from the music tables of a library's library.db, which the
// importer fills. Every answer is built on one pooled connection of that
// database (library_connection). Tracks of directories the viewer may not
// see (services/visibility.h) do not exist for it: listings and counts leave
// them out through one bound JSON value, and single lookups answer their
// ordinary "not found".
//
// Failures are util::DomainError; an SQLite failure stays SQLite::Exception,
// which callers report as "Database error: {}". Functions marked Blocking
// run on the blocking pool.
#pragma once

#include "db/library.h"
#include "db/pool.h"
#include "services/catalog/filters.h"
#include "services/visibility.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::music {

// What the track and album listings may be asked to filter and page by.
struct ListQuery {
  std::optional<std::string> q;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;
  std::optional<bool> favorites_only;
  std::optional<std::int64_t> directory_id;
  std::optional<std::int64_t> collection_id;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
};

// The one select list of a track row: 0 id, 1 title, 2 artist, 3 album
// title, 4 album id, 5 genre, 6 year, 7 disc, 8 track number, 9 duration,
// 10 favourite, 11 directory, 12 artwork path (the track's, else its
// album's), 13 file path.
inline constexpr const char* TRACK_SELECT =
    "SELECT t.id, t.title, t.artist, a.title, t.album_id, t.genre, t.year, t.disc_number, t.track_number, "
    "t.duration, t.is_favorite, t.directory_id, COALESCE(t.artwork_path, a.artwork_path), t.path "
    "FROM music_tracks t JOIN music_albums a ON a.id = t.album_id";

// The select list of an album row, aggregated over its available tracks
// (callers add WHERE and GROUP BY a.id): 0 id, 1 title, 2 artist, 3 genre,
// 4 year, 5 track count, 6 cover track (the lowest id with artwork of its
// own or its album's), 7 album key, 8 least track title.
inline constexpr const char* ALBUM_SELECT =
    "SELECT a.id, a.title, a.artist, a.genre, a.year, COUNT(t.id), "
    "MIN(CASE WHEN COALESCE(t.artwork_path,a.artwork_path) IS NOT NULL THEN t.id END), a.album_key, MIN(t.title) "
    "FROM music_albums a JOIN music_tracks t ON t.album_id = a.id AND t.is_available = 1";

// The visibility condition; its one value is the JSON array of the visible
// directory ids (visible_json).
inline constexpr const char* VISIBLE_CLAUSE = "t.directory_id IN (SELECT value FROM json_each(?))";

// A connection of the library's library.db; Internal "Connection pool
// error: {}" when none comes in time. Blocking.
db::DbPool::Connection library_connection(const db::library::Library& library);

// The directories the viewer may see; nothing for the unrestricted viewer,
// which costs no query. Blocking.
using Visible = std::optional<visibility::DirectorySet>;
Visible visible_directories(SQLite::Database& db, const visibility::Viewer& viewer);
// The ids in ascending order as a JSON array, the value of VISIBLE_CLAUSE.
std::string visible_json(const visibility::DirectorySet& directories);

// A WHERE text (" WHERE " + clauses joined by " AND ") with bare "?"
// parameters and their values in order. The visibility clause comes last
// and only for a restricted viewer.
struct MusicFilters {
  std::string where;
  std::vector<catalog::SqlValue> values;
};
MusicFilters build_music_filters(const ListQuery& query, bool album_mode, const Visible& visible);

// Effective paging: page 1 unless given as 2 or more; per_page 48 when not
// given, else clamped to 1..200; the offset saturates instead of
// overflowing, so a huge page reads past the end.
struct Paging {
  std::int64_t page = 1;
  std::int64_t per_page = 48;
  std::int64_t offset = 0;
};
Paging effective_paging(const std::optional<std::int64_t>& page, const std::optional<std::int64_t>& per_page);

// The one value `count_select` ("SELECT COUNT(...) FROM ...") gives over
// the filters. Blocking.
std::int64_t filtered_count(SQLite::Database& db, const std::string& count_select, const MusicFilters& filters);
// Binds the filter values of a page query and, after them, the page's
// "LIMIT ? OFFSET ?".
void bind_page(SQLite::Statement& page, const MusicFilters& filters, const Paging& paging);

// The version of an artwork path: the file name without ".png" of a picture
// inside the library's music-artwork folder (named by the picture's
// SHA-256, so it never changes), else nothing.
std::optional<std::string> artwork_version(const std::filesystem::path& library_root, std::string_view artwork_path);
// "/api/music/tracks/<id>/artwork?library_id=<uuid>", with "&v=<version>".
std::string artwork_url(std::int64_t track_id, std::string_view library_uuid, const std::optional<std::string>& version);

// The track record of the current TRACK_SELECT row. A column of the wrong
// type is Internal "Database error: ...".
nlohmann::json track_row_to_json(SQLite::Statement& row, const db::library::Library& library);
// The album record of the current ALBUM_SELECT row; `cover_version` is the
// artwork version of the cover track (cover_versions).
nlohmann::json album_row_to_json(SQLite::Statement& row, const db::library::Library& library,
                                 const std::optional<std::string>& cover_version);

// The artwork versions of tracks (their artwork path, else their album's),
// in one query; a track without a cached picture has no entry. Blocking.
std::unordered_map<std::int64_t, std::string> cover_versions(SQLite::Database& db, const db::library::Library& library,
                                                            const std::vector<std::int64_t>& track_ids);

// The record of an available track the viewer may see, else NotFound
// "Track not found". Blocking.
nlohmann::json load_track(SQLite::Database& db, const db::library::Library& library, std::int64_t track_id,
                          const Visible& visible);

// The record of an album with an available track the viewer may see, its
// cover's artwork version read in one more query; nothing otherwise. Blocking.
std::optional<nlohmann::json> load_album(SQLite::Database& db, const db::library::Library& library,
                                         std::int64_t album_id, const Visible& visible);

}  // namespace quillmarsh::services::music
