/*
 * Collects the distinct values a music listing can be narrowed by, using one pooled connection for
 * the whole answer. The viewer's visible directories are read first and turned into one JSON text,
 * which is shared by the five constant statements. facet_statement completes each of them for the
 * viewer, and a reader drains it into a JSON array while checking column types. A value of the
 * wrong type throws, so the answer is either whole or an error.
 */
#include "services/music/facets.h"

#include "services/music/records.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::music {

using nlohmann::json;

namespace {

// One facet statement, cut where a restricted viewer's directory condition
// goes: `head` + condition + `tail`. Unrestricted, the text is head + tail.
struct FacetSql {
  // Must end inside an open WHERE clause, because the inserted condition begins with " AND ".
  std::string_view head;
  std::string_view directory_column;
  std::string_view tail;
};

constexpr FacetSql ARTISTS{"SELECT DISTINCT artist FROM music_tracks WHERE is_available=1", "directory_id",
                           " ORDER BY artist COLLATE NOCASE"};
// Two albums that share a title give one entry, which suits the album filter, since that compares
// titles and not ids.
constexpr FacetSql ALBUMS{
    "SELECT DISTINCT a.title FROM music_albums a JOIN music_tracks t ON t.album_id=a.id WHERE t.is_available=1",
    "t.directory_id", " ORDER BY a.title COLLATE NOCASE"};
// NULL genres are excluded here because text_value rejects NULL, and a single one would fail the
// whole answer.
constexpr FacetSql GENRES{"SELECT DISTINCT genre FROM music_tracks WHERE is_available=1 AND genre IS NOT NULL",
                          "directory_id", " ORDER BY genre COLLATE NOCASE"};
constexpr FacetSql YEARS{"SELECT DISTINCT year FROM music_tracks WHERE is_available=1 AND year IS NOT NULL",
                         "directory_id", " ORDER BY year DESC"};
// The head leaves the IN subquery open, so the directory condition lands inside it, beside
// is_available=1, and the parenthesis that starts the tail closes it.
constexpr FacetSql FOLDERS{
    "SELECT id,name,path FROM watch_directories WHERE id IN (SELECT DISTINCT directory_id FROM music_tracks WHERE "
    "is_available=1",
    "directory_id", ") ORDER BY COALESCE(name,path)"};

// A statement of `sql` for this viewer, its one parameter (the visible
// directories) bound when restricted.
SQLite::Statement facet_statement(SQLite::Database& db, const FacetSql& sql, const std::optional<std::string>& visible) {
  std::string text(sql.head);
  // Tests whether a list is present, not whether it holds ids: a viewer with an empty list still
  // gets the condition and is not taken for an unrestricted one.
  if (visible) text += fmt::format(" AND {} IN (SELECT value FROM json_each(?1))", sql.directory_column);
  text += sql.tail;
  SQLite::Statement statement(db, text);
  // Without the condition the text has no ?1, and binding a parameter that does not exist is an
  // error.
  if (visible) statement.bind(1, *visible);
  return statement;
}

[[noreturn]] void column_type_error(std::string_view expected) {
  throw util::DomainError::internal(fmt::format("Database error: a facet value is not {}", expected));
}

std::string text_value(const SQLite::Column& column) {
  if (!column.isText()) column_type_error("text");
  return column.getString();
}

// The column-0 texts of every row, in row order.
json query_text_column(SQLite::Statement statement) {
  json values = json::array();
  while (statement.executeStep()) values.push_back(text_value(statement.getColumn(0)));
  return values;
}

// The column-0 integers of every row, in row order.
json query_integer_column(SQLite::Statement statement) {
  json values = json::array();
  while (statement.executeStep()) {
    const SQLite::Column column = statement.getColumn(0);
    // SQLite can store text in a column declared as integer, and getInt64 would quietly turn text
    // such as "abc" into 0.
    if (!column.isInteger()) column_type_error("an integer");
    values.push_back(column.getInt64());
  }
  return values;
}

json query_folders(SQLite::Statement statement) {
  json folders = json::array();
  while (statement.executeStep()) {
    const SQLite::Column id = statement.getColumn(0);
    if (!id.isInteger()) column_type_error("an integer");
    const SQLite::Column name = statement.getColumn(1);
    // The label follows the same rule as COALESCE(name,path) in the statement's ORDER BY, so the
    // folders are sorted by the text shown.
    folders.push_back(json{{"id", id.getInt64()},
                           {"name", name.isNull() ? text_value(statement.getColumn(2)) : text_value(name)}});
  }
  return folders;
}

}  // namespace

json facets(const db::library::Library& library, const visibility::Viewer& viewer) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, viewer);
  const std::optional<std::string> directories =
      visible ? std::optional<std::string>(visible_json(*visible)) : std::nullopt;
  // Every statement runs before anything is answered.
  json artists = query_text_column(facet_statement(db, ARTISTS, directories));
  json albums = query_text_column(facet_statement(db, ALBUMS, directories));
  json genres = query_text_column(facet_statement(db, GENRES, directories));
  json years = query_integer_column(facet_statement(db, YEARS, directories));
  json folders = query_folders(facet_statement(db, FOLDERS, directories));
  return json{{"albums", std::move(albums)},
              {"artists", std::move(artists)},
              {"folders", std::move(folders)},
              {"genres", std::move(genres)},
              {"years", std::move(years)}};
}

}  // namespace quillmarsh::services::music
