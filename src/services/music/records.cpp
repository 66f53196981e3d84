/*
 * Supplies the SQL conditions, paging, artwork versions and JSON records that the music calls
 * share. build_music_filters yields a WHERE text with its values in placeholder order, and
 * filtered_count and bind_page bind those same values, so a total and its page describe the same
 * rows. Visibility travels as an optional set that each query turns into a directory condition.
 * The row readers depend on the column order of the shared selects, and load_track and load_album
 * combine these pieces for a single record.
 */
#include "services/music/records.h"

#include "services/catalog/libraries.h"
#include "services/importer/artwork.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmarsh::services::music {

using nlohmann::json;
using catalog::SqlValue;

db::DbPool::Connection library_connection(const db::library::Library& library) {
  return catalog::connect(library.pool());
}

// An empty optional means an unrestricted viewer; a present but empty set means a viewer who sees
// no directory. Callers must keep the two apart.
Visible visible_directories(SQLite::Database& db, const visibility::Viewer& viewer) {
  return visibility::load_visible_directory_ids(db, viewer);
}

// Sorting makes the text depend only on the members and not on the set's iteration order: 7 and 2
// are listed as 2, 7.
std::string visible_json(const visibility::DirectorySet& directories) {
  std::vector<std::int64_t> ids(directories.begin(), directories.end());
  std::sort(ids.begin(), ids.end());
  return catalog::json_id_array(ids);
}

namespace {

// Treats an empty string like an absent filter, so a blank artist, album or genre does not narrow
// the listing.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// The placeholders are anonymous, so each clause must push exactly as many values as it has
// question marks, in the same order. The clauses use the aliases t and a, which the select they
// are appended to has to define.
MusicFilters build_music_filters(const ListQuery& query, bool album_mode, const Visible& visible) {
  // Being unconditional, this clause also ensures that the text after WHERE is never empty.
  std::vector<std::string> clauses{"t.is_available = 1"};
  std::vector<SqlValue> values;
  if (query.q) {
    const std::string_view trimmed = util::trim_unicode_whitespace(*query.q);
    if (!trimmed.empty()) {
      // A query of "  abba " becomes "%abba%", which matches anywhere in the text; SQLite's LIKE
      // ignores ASCII case by default.
      const std::string pattern = "%" + std::string(trimmed) + "%";
      if (album_mode) {
        // Only album columns are searched, so this clause keeps or drops all tracks of an album
        // together, and a match on a track title alone does not bring the album in.
        clauses.emplace_back("(a.title LIKE ? OR a.artist LIKE ?)");
        values.insert(values.end(), {pattern, pattern});
      } else {
        clauses.emplace_back("(t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?)");
        values.insert(values.end(), {pattern, pattern, pattern});
      }
    }
  }
  if (present(query.artist)) {
    // Either the track's or the album's artist may match, so the one value is bound twice; genre
    // and year work the same way.
    clauses.emplace_back("(t.artist = ? OR a.artist = ?)");
    values.insert(values.end(), {*query.artist, *query.artist});
  }
  if (present(query.album)) {
    clauses.emplace_back("a.title = ?");
    values.emplace_back(*query.album);
  }
  if (present(query.genre)) {
    clauses.emplace_back("(t.genre = ? OR a.genre = ?)");
    values.insert(values.end(), {*query.genre, *query.genre});
  }
  if (query.year) {
    clauses.emplace_back("(t.year = ? OR a.year = ?)");
    values.insert(values.end(), {*query.year, *query.year});
  }
  if (query.favorites_only.value_or(false)) clauses.emplace_back("t.is_favorite = 1");
  if (query.directory_id) {
    clauses.emplace_back("t.directory_id = ?");
    values.emplace_back(*query.directory_id);
  }
  if (query.collection_id) {
    // EXISTS rather than a join: a track that is in the collection both by itself and through its
    // album still gives one row.
    clauses.emplace_back(
        "EXISTS (SELECT 1 FROM music_collection_items ci WHERE ci.collection_id = ?\n"
        "AND ((ci.item_type = 'track' AND ci.item_id = t.id)\n"
        "OR (ci.item_type = 'album' AND ci.item_id = a.id)))");
    values.emplace_back(*query.collection_id);
  }
  if (visible) {
    clauses.emplace_back(VISIBLE_CLAUSE);
    values.emplace_back(visible_json(*visible));
  }
  std::string where = " WHERE ";
  // A query with only the year 1999 gives " WHERE t.is_available = 1 AND (t.year = ? OR a.year =
  // ?)" and the values 1999, 1999.
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) where += " AND ";
    where += clauses[i];
  }
  return {std::move(where), std::move(values)};
}

// Out-of-range input is corrected, not refused. Page 3 with per_page 500 becomes 200 per page at
// offset 400; an absent, zero or negative page becomes 1, a per_page of 0 becomes 1, and an absent
// one 48.
Paging effective_paging(const std::optional<std::int64_t>& page, const std::optional<std::int64_t>& per_page) {
  Paging paging;
  paging.page = page && *page >= 2 ? *page : 1;
  paging.per_page = per_page ? std::clamp<std::int64_t>(*per_page, 1, 200) : 48;
  const std::int64_t skipped_pages = paging.page - 1;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The division tests for overflow before multiplying, since signed overflow is undefined. A page
  // number too large for the product gets the highest offset, which simply lies past the last row.
  paging.offset = skipped_pages > max / paging.per_page ? max : skipped_pages * paging.per_page;
  return paging;
}

// `count_select` must be an aggregate without GROUP BY: it then gives one row even when nothing
// matches, which is why the result of executeStep is not checked.
std::int64_t filtered_count(SQLite::Database& db, const std::string& count_select, const MusicFilters& filters) {
  SQLite::Statement count(db, count_select + filters.where);
  catalog::bind_values(count, filters.values);
  count.executeStep();
  return count.getColumn(0).getInt64();
}

void bind_page(SQLite::Statement& page, const MusicFilters& filters, const Paging& paging) {
  catalog::bind_values(page, filters.values);
  // SQLite numbers anonymous placeholders from 1, left to right. With three filter values, LIMIT
  // is parameter 4 and OFFSET 5, so the statement must end with these two in that order.
  const int limit_index = static_cast<int>(filters.values.size()) + 1;
  page.bind(limit_index, paging.per_page);
  page.bind(limit_index + 1, paging.offset);
}

std::optional<std::string> artwork_version(const std::filesystem::path& library_root, std::string_view artwork_path) {
  if (!importer::is_cached_artwork_path(library_root, artwork_path)) return std::nullopt;
  const std::filesystem::path path(artwork_path);
  if (path.extension() != ".png") return std::nullopt;
  // Both sides are normalised as text, so a "./" in the path does not matter, while a picture in a
  // subfolder gets no version.
  if (path.parent_path().lexically_normal() != (library_root / "music-artwork").lexically_normal())
    return std::nullopt;
  std::string stem = path.stem().string();
  // artwork_url puts the version into the URL unescaped, so only characters that need no escaping
  // may pass.
  const bool plain = !stem.empty() && std::all_of(stem.begin(), stem.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!plain) return std::nullopt;
  return stem;
}

// Without a version the URL has no v parameter but still names the track's artwork.
std::string artwork_url(std::int64_t track_id, std::string_view library_uuid,
                        const std::optional<std::string>& version) {
  std::string url = fmt::format("/api/music/tracks/{}/artwork?library_id={}", track_id, library_uuid);
  if (version) url += "&v=" + *version;
  return url;
}

namespace {

[[noreturn]] void column_type_error(int index, std::string_view expected) {
  throw util::DomainError::internal(fmt::format("Database error: column {} is not {}", index, expected));
}

// The type is checked first because SQLite converts on reading: text that is no number would come
// back as 0 instead of an error.
std::int64_t integer_column(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (!column.isInteger()) column_type_error(index, "an integer");
  return column.getInt64();
}

std::string text_column(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (!column.isText()) column_type_error(index, "text");
  return column.getString();
}

// Only NULL becomes JSON null; any other value that is not text still throws.
json optional_text(SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return nullptr;
  return text_column(row, index);
}

json optional_integer(SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return nullptr;
  return integer_column(row, index);
}

// Accepts both of SQLite's number types, so 180 and 180.0 give the same value. Infinity becomes
// null, since JSON cannot express it.
json duration_column(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return nullptr;
  double value = 0;
  if (column.isInteger()) {
    value = static_cast<double>(column.getInt64());
  } else if (column.isFloat()) {
    value = column.getDouble();
  } else {
    column_type_error(index, "a number");
  }
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

// Reads columns 0 to 12 by position, so a change to the column order of TRACK_SELECT must be made
// here too. The statement must already stand on a row.
json track_row_to_json(SQLite::Statement& row, const db::library::Library& library) {
  const std::int64_t id = integer_column(row, 0);
  json artwork = nullptr;
  // The URL depends only on a path being stored; a picture without a version still gets one.
  if (!row.getColumn(12).isNull()) artwork = artwork_url(id, library.uuid(), artwork_version(library.root(), text_column(row, 12)));
  return json{
      {"id", id},
      {"title", text_column(row, 1)},
      {"artist", text_column(row, 2)},
      {"album", text_column(row, 3)},
      {"album_id", integer_column(row, 4)},
      {"genre", optional_text(row, 5)},
      {"year", optional_integer(row, 6)},
      {"disc_number", integer_column(row, 7)},
      {"track_number", integer_column(row, 8)},
      {"duration", duration_column(row, 9)},
      {"is_favorite", integer_column(row, 10) != 0},
      {"directory_id", integer_column(row, 11)},
      {"artwork_url", std::move(artwork)},
      {"stream_url", fmt::format("/api/music/tracks/{}/file?library_id={}", id, library.uuid())},
      {"library_id", library.uuid()},
  };
}

// Bound to the column order of ALBUM_SELECT: 6 is the cover track, 7 the key and 8 the alternative
// display text. `cover_version` may be empty when the caller fills in the versions later, as
// list_albums does for a whole page.
json album_row_to_json(SQLite::Statement& row, const db::library::Library& library,
                       const std::optional<std::string>& cover_version) {
  const std::string title = text_column(row, 1);
  const std::string key = text_column(row, 7);
  json cover = nullptr;
  if (!row.getColumn(6).isNull()) cover = artwork_url(integer_column(row, 6), library.uuid(), cover_version);
  json display = title;
  // Only display_title changes for such a key; title keeps the stored text, and a NULL in column 8
  // leaves both the same.
  if (key.starts_with("untagged:") && !row.getColumn(8).isNull()) display = text_column(row, 8);
  return json{
      {"id", integer_column(row, 0)},
      {"title", title},
      {"artist", text_column(row, 2)},
      {"genre", optional_text(row, 3)},
      {"year", optional_integer(row, 4)},
      {"track_count", integer_column(row, 5)},
      {"artwork_url", std::move(cover)},
      {"display_title", std::move(display)},
      {"library_id", library.uuid()},
  };
}

// A track absent from the result has no version, whether its row is gone, it has no picture, or
// its picture lies outside the artwork folder. Callers therefore look ids up with find and must
// not expect one entry per id.
std::unordered_map<std::int64_t, std::string> cover_versions(SQLite::Database& db, const db::library::Library& library,
                                                            const std::vector<std::int64_t>& track_ids) {
  std::unordered_map<std::int64_t, std::string> versions;
  if (track_ids.empty()) return versions;
  SQLite::Statement query(db,
                          "SELECT t.id, COALESCE(t.artwork_path, a.artwork_path) FROM music_tracks t "
                          "JOIN music_albums a ON a.id = t.album_id WHERE t.id IN (SELECT value FROM json_each(?1))");
  query.bind(1, catalog::json_id_array(track_ids));
  while (query.executeStep()) {
    const SQLite::Column path = query.getColumn(1);
    // A path that is NULL or not text is skipped instead of thrown, so it costs only the version
    // and not the whole listing.
    if (!path.isText()) continue;
    if (auto version = artwork_version(library.root(), path.getString()))
      versions.emplace(query.getColumn(0).getInt64(), std::move(*version));
  }
  return versions;
}

// Throws when the track is missing, unavailable or hidden, whereas load_album returns an empty
// optional; collection_detail has to handle both ways.
json load_track(SQLite::Database& db, const db::library::Library& library, std::int64_t track_id,
                const Visible& visible) {
  std::string sql = std::string(TRACK_SELECT) + " WHERE t.id = ?1 AND t.is_available = 1";
  if (visible) sql += " AND t.directory_id IN (SELECT value FROM json_each(?2))";
  SQLite::Statement query(db, sql);
  query.bind(1, track_id);
  if (visible) query.bind(2, visible_json(*visible));
  if (!query.executeStep()) throw util::DomainError::not_found("Track not found");
  return track_row_to_json(query, library);
}

std::optional<json> load_album(SQLite::Database& db, const db::library::Library& library, std::int64_t album_id,
                               const Visible& visible) {
  std::string sql = std::string(ALBUM_SELECT) + " WHERE a.id = ?1";
  if (visible) sql += " AND t.directory_id IN (SELECT value FROM json_each(?2))";
  // The grouping matters even for one id: an aggregate query without it answers a row even when no
  // track matches, and a hidden album would then not come out as absent.
  sql += " GROUP BY a.id";
  SQLite::Statement query(db, sql);
  query.bind(1, album_id);
  if (visible) query.bind(2, visible_json(*visible));
  if (!query.executeStep()) return std::nullopt;
  std::optional<std::string> cover_version;
  if (!query.getColumn(6).isNull()) {
    const std::int64_t cover = query.getColumn(6).getInt64();
    // This runs a second statement on the same connection while `query` stays on its row, which
    // must not be stepped or reset before album_row_to_json has read it.
    const auto versions = cover_versions(db, library, {cover});
    if (const auto found = versions.find(cover); found != versions.end()) cover_version = found->second;
  }
  return album_row_to_json(query, library, cover_version);
}

}  // namespace quillmarsh::services::music
