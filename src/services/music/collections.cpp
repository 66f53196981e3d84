#include "services/music/collections.h"

#include "services/music/records.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <utility>
#include <vector>

namespace quillmarsh::services::music {

using nlohmann::json;
using util::DomainError;

namespace {

constexpr const char* COLLECTION_NOT_FOUND = "Music collection not found";

// 0 id, 1 name, 2 description, 3 created_at, 4 updated_at, 5 item count,
// 6 cover track: the first item's track when it is a track that exists,
// the lowest track id of the album when it is an album, else NULL. A track
// item whose row is gone gives no cover: its id is no album's id, and
// reading it as one would show an unrelated album's picture.
constexpr const char* RECORD_SELECT =
    "SELECT c.id, c.name, c.description, c.created_at, c.updated_at,\n"
    "(SELECT COUNT(*) FROM music_collection_items WHERE collection_id = c.id),\n"
    "(SELECT COALESCE(t.id, (SELECT MIN(id) FROM music_tracks WHERE i.item_type = 'album' AND album_id = i.item_id))\n"
    " FROM music_collection_items i LEFT JOIN music_tracks t ON i.item_type = 'track' AND t.id = i.item_id\n"
    " WHERE i.collection_id = c.id ORDER BY i.sort_order, i.id LIMIT 1)\n"
    "FROM music_collections c";

[[noreturn]] void column_type_error(int index) {
  throw DomainError::internal(fmt::format("Database error: collection column {} has an unexpected type", index));
}

std::int64_t integer_at(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (!column.isInteger()) column_type_error(index);
  return column.getInt64();
}

json text_or_null_at(SQLite::Statement& row, int index) {
  const SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return nullptr;
  if (!column.isText()) column_type_error(index);
  return column.getString();
}

struct CollectionRow {
  json record;
  std::optional<std::int64_t> cover_track;
};

CollectionRow read_record_row(SQLite::Statement& row, const db::library::Library& library) {
  CollectionRow read;
  const json name = text_or_null_at(row, 1);
  const json created = text_or_null_at(row, 3);
  if (name.is_null() || created.is_null()) column_type_error(name.is_null() ? 1 : 3);
  read.record = json{
      {"id", integer_at(row, 0)},
      {"name", name},
      {"description", text_or_null_at(row, 2)},
      {"created_at", created},
      {"updated_at", text_or_null_at(row, 4)},
      {"item_count", integer_at(row, 5)},
      {"artwork_url", nullptr},
      {"library_id", library.uuid()},
  };
  if (!row.getColumn(6).isNull()) read.cover_track = integer_at(row, 6);
  return read;
}

// The records of the rows, with their covers' artwork versions read in one
// more query.
json with_covers(SQLite::Database& db, const db::library::Library& library, std::vector<CollectionRow> rows) {
  std::vector<std::int64_t> covers;
  for (const auto& row : rows)
    if (row.cover_track) covers.push_back(*row.cover_track);
  const auto versions = cover_versions(db, library, covers);
  json records = json::array();
  for (auto& row : rows) {
    if (row.cover_track) {
      const auto version = versions.find(*row.cover_track);
      row.record["artwork_url"] =
          artwork_url(*row.cover_track, library.uuid(),
                      version == versions.end() ? std::nullopt : std::optional<std::string>(version->second));
    }
    records.push_back(std::move(row.record));
  }
  return records;
}

// The collection record; NotFound "Music collection not found".
json collection_summary(SQLite::Database& db, const db::library::Library& library, std::int64_t collection_id) {
  SQLite::Statement query(db, std::string(RECORD_SELECT) + " WHERE c.id = ?1");
  query.bind(1, collection_id);
  if (!query.executeStep()) throw DomainError::not_found(COLLECTION_NOT_FOUND);
  std::vector<CollectionRow> rows;
  rows.push_back(read_record_row(query, library));
  return with_covers(db, library, std::move(rows)).at(0);
}

void touch(SQLite::Database& db, std::int64_t collection_id) {
  SQLite::Statement update(db, "UPDATE music_collections SET updated_at = datetime('now') WHERE id = ?1");
  update.bind(1, collection_id);
  update.exec();
}

}  // namespace

std::string collection_name(const std::optional<std::string>& name) {
  std::string trimmed(util::trim_unicode_whitespace(name.value_or("")));
  if (trimmed.empty()) throw DomainError::invalid("Collection name is required");
  return trimmed;
}

json list_collections(const db::library::Library& library) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  SQLite::Statement query(db, std::string(RECORD_SELECT) +
                                  "\nORDER BY COALESCE(c.updated_at, c.created_at) DESC, c.id DESC");
  std::vector<CollectionRow> rows;
  while (query.executeStep()) rows.push_back(read_record_row(query, library));
  return {{"collections", with_covers(db, library, std::move(rows))}};
}

json create_collection(const db::library::Library& library, const std::string& name,
                       const std::optional<std::string>& description) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  SQLite::Statement insert(db, "INSERT INTO music_collections (name, description) VALUES (?1, ?2)");
  insert.bind(1, name);
  if (description) insert.bind(2, *description);
  insert.exec();
  return {{"collection", collection_summary(db, library, db.getLastInsertRowid())}};
}

json collection_detail(const db::library::Library& library, const visibility::Viewer& viewer,
                       std::int64_t collection_id) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, viewer);
  json collection = collection_summary(db, library, collection_id);

  std::vector<std::pair<std::string, std::int64_t>> items;
  {
    SQLite::Statement query(db,
                            "SELECT item_type, item_id FROM music_collection_items WHERE collection_id = ?1 "
                            "ORDER BY sort_order, id");
    query.bind(1, collection_id);
    while (query.executeStep()) {
      const SQLite::Column type = query.getColumn(0);
      if (!type.isText()) column_type_error(0);
      items.emplace_back(type.getString(), integer_at(query, 1));
    }
  }
  json albums = json::array();
  json tracks = json::array();
  for (const auto& [type, id] : items) {
    if (type == "album") {
      if (auto album = load_album(db, library, id, visible)) albums.push_back(std::move(*album));
      continue;
    }
    // Missing, unavailable and hidden tracks are left out; any other
    // failure fails the answer.
    try {
      tracks.push_back(load_track(db, library, id, visible));
    } catch (const DomainError& error) {
      if (error.kind() != DomainError::Kind::NotFound) throw;
    }
  }
  return {{"collection", std::move(collection)}, {"albums", std::move(albums)}, {"tracks", std::move(tracks)}};
}

json update_collection(const db::library::Library& library, std::int64_t collection_id,
                       const CollectionChanges& changes) {
  auto connection = library_connection(library);
  if (changes.name && util::trim_unicode_whitespace(*changes.name).empty())
    throw DomainError::invalid("Collection name cannot be empty");
  SQLite::Database& db = *connection;
  SQLite::Statement update(db,
                           "UPDATE music_collections SET name = COALESCE(?1, name), "
                           "description = COALESCE(?2, description), updated_at = datetime('now') WHERE id = ?3");
  if (changes.name) update.bind(1, *changes.name);
  if (changes.description) update.bind(2, *changes.description);
  update.bind(3, collection_id);
  update.exec();
  return {{"collection", collection_summary(db, library, collection_id)}};
}

json delete_collection(const db::library::Library& library, std::int64_t collection_id) {
  auto connection = library_connection(library);
  // The items go with the row: every pooled connection enforces foreign keys.
  SQLite::Statement remove(*connection, "DELETE FROM music_collections WHERE id = ?1");
  remove.bind(1, collection_id);
  if (remove.exec() == 0) throw DomainError::not_found(COLLECTION_NOT_FOUND);
  return {{"deleted", true}};
}

namespace {

// Whether the album or track exists for the caller: for a restricted
// caller, a track in a directory it may see, or an album with such a track.
bool item_exists(SQLite::Database& db, bool album, std::int64_t item_id, const Visible& visible) {
  std::string sql;
  if (!visible)
    sql = album ? "SELECT EXISTS(SELECT 1 FROM music_albums WHERE id = ?1)"
                : "SELECT EXISTS(SELECT 1 FROM music_tracks WHERE id = ?1)";
  else if (album)
    sql = fmt::format("SELECT EXISTS(SELECT 1 FROM music_tracks t WHERE t.album_id = ?1 AND {})", VISIBLE_CLAUSE);
  else
    sql = fmt::format("SELECT EXISTS(SELECT 1 FROM music_tracks t WHERE t.id = ?1 AND {})", VISIBLE_CLAUSE);
  SQLite::Statement query(db, sql);
  query.bind(1, item_id);
  if (visible) query.bind(2, visible_json(*visible));
  return query.executeStep() && query.getColumn(0).getInt64() != 0;
}

// Runs `sql` on the item (?1 the collection, ?2 the item type, ?3 the item
// id), marks the collection changed and answers its summary, committing the
// caller's transaction only once the summary was read.
json change_item(SQLite::Database& db, SQLite::Transaction& transaction, const db::library::Library& library,
                 std::int64_t collection_id, const CollectionItem& item, const char* sql) {
  {
    SQLite::Statement change(db, sql);
    change.bind(1, collection_id);
    change.bind(2, item.item_type);
    change.bind(3, item.item_id);
    change.exec();
  }
  touch(db, collection_id);
  json collection = collection_summary(db, library, collection_id);
  transaction.commit();
  return {{"collection", std::move(collection)}};
}

}  // namespace

json add_collection_item(const db::library::Library& library, const visibility::Viewer& viewer,
                         std::int64_t collection_id, const CollectionItem& item) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  const Visible visible = visible_directories(db, viewer);
  // One writer from the first check on: the collection and the item cannot
  // vanish before the insert, and a failure undoes the whole add.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  collection_summary(db, library, collection_id);
  if (item.item_type != "album" && item.item_type != "track")
    throw DomainError::invalid("item_type must be album or track");
  if (!item_exists(db, item.item_type == "album", item.item_id, visible))
    throw DomainError::not_found("Music item not found");
  // An item already present keeps its place; a new one goes after every
  // present item.
  return change_item(db, transaction, library, collection_id, item,
                     "INSERT OR IGNORE INTO music_collection_items "
                     "(collection_id, item_type, item_id, sort_order) VALUES (?1, ?2, ?3, "
                     "(SELECT COALESCE(MAX(sort_order), 0) + 1 FROM music_collection_items "
                     "WHERE collection_id = ?1))");
}

json remove_collection_item(const db::library::Library& library, std::int64_t collection_id,
                            const CollectionItem& item) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // A missing collection answers 404, and the transaction undoes nothing
  // that mattered.
  return change_item(db, transaction, library, collection_id, item,
                     "DELETE FROM music_collection_items WHERE collection_id = ?1 AND item_type = ?2 "
                     "AND item_id = ?3");
}


}  // namespace quillmarsh::services::music
