/*
 * Stores collections and their members in the primary library's database and gives them out as
 * JSON. Collection rows pass through read_collection_row, which turns away unexpected column
 * types, while listings by media type recompute the count and cover from the members with a
 * MediaTypeAllowlist. A member is either exact, with directory and library, or a bare image id,
 * and the two kinds have separate statements and lookups. Changes to members and to item_count
 * share one IMMEDIATE transaction, so the count keeps step with the rows. A MemberVisibility built
 * for the viewer limits which members can be added, removed or counted in a typed listing.
 */
#include "services/collections/collections.h"

#include "services/catalog/libraries.h"
#include "services/collections/member_visibility.h"
#include "util/domain_error.h"
#include "util/encoding.h"
#include "util/time.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

namespace quillmarsh::services::collections {

namespace {

using nlohmann::json;
using util::DomainError;

bool next_row(SQLite::Statement& query) {
  try {
    return query.executeStep();
  } catch (const SQLite::Exception&) {
    return false;  // the rows read so far stand
  }
}

// NULL is an accepted value and gives nullopt. The flag is only ever turned false, so one flag can
// gather the result of several columns before the caller looks at it.
std::optional<std::string> optional_text(const SQLite::Column& column, bool& readable) {
  if (column.isNull()) return std::nullopt;
  if (!column.isText()) readable = false;
  return column.getString();
}

std::string now_text() { return util::format_rfc3339_utc(std::chrono::system_clock::now()); }

db::DbPool::Connection primary_connection(const ServiceContext& context) {
  return catalog::connect(context.libraries.primary()->pool());
}

// read_collection_row reads these columns by position, so the two must change together. A
// collection never updated is placed by its creation time.
constexpr const char* LIST_SQL =
    "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at, media_type\n"
    "             FROM collections ORDER BY COALESCE(updated_at, created_at) DESC";

// The list shown as members of one type: their count and the first as cover.
std::optional<json> media_type_view(SQLite::Database& db, const Collection& collection,
                                    const MediaTypeAllowlist& allowlist, const std::string& media_type) {
  // A collection declared for another type is left out before its members are loaded.
  if (collection.media_type && *collection.media_type != media_type) return std::nullopt;
  std::vector<CollectionMember> members;
  try {
    members = load_collection_members(db, collection.id);
  } catch (const std::exception&) {
    return std::nullopt;  // a collection whose members cannot be read is left out
  }
  std::int64_t passing = 0;
  // Points into `members`, which must not change while the pointer is in use.
  const CollectionMember* cover = nullptr;
  for (const auto& member : members) {
    if (!member_in_allowlist(allowlist, member)) continue;
    // Members come in the order of COLLECTION_MEMBERS_SQL, so the first one that passes becomes
    // the cover.
    if (cover == nullptr) cover = &member;
    ++passing;
  }
  // An untyped collection without a passing member is hidden from the video listing only; in the
  // image listing it appears with a count of 0. A collection of the requested type is shown even
  // when empty.
  if (cover == nullptr && !collection.media_type && media_type == "video") return std::nullopt;
  json record = collection.to_json();
  // Replaces the stored values: a collection of five members, two of them videos, is listed with 2
  // under "video".
  record["item_count"] = passing;
  record["cover_image_id"] = cover ? json(cover->image_id) : json(nullptr);
  record["cover_thumbnail_url"] = cover ? json(member_thumbnail_url(*cover)) : json(nullptr);
  return record;
}

constexpr const char* COLLECTION_NOT_FOUND = "Collection not found";
constexpr const char* COVER_NOT_FOUND = "Cover image not found";

// The collection's media type; NotFound "Collection not found" when it cannot be read.
std::optional<std::string> collection_media_type(SQLite::Database& db, std::int64_t collection_id) {
  try {
    SQLite::Statement query(db, "SELECT media_type FROM collections WHERE id = ?1");
    query.bind(1, collection_id);
    if (query.executeStep()) {
      const SQLite::Column column = query.getColumn(0);
      // Here nullopt means that the collection exists and has no type. A missing row, a value of
      // another type and an SQL error all end at the throw below.
      if (column.isNull()) return std::nullopt;
      if (column.isText()) return column.getString();
    }
  } catch (const SQLite::Exception&) {
  }
  throw DomainError::not_found(COLLECTION_NOT_FOUND);
}

}  // namespace

bool is_media_type(std::string_view media_type) { return media_type == "image" || media_type == "video"; }

// Absent values are written as null and their keys are kept, so a reader finds the same set of
// keys in each record.
json Collection::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
  return {{"cover_image_id", cover_image_id ? json(*cover_image_id) : json(nullptr)},
          {"cover_thumbnail_url",
           cover_image_id ? json(fmt::format("/api/images/{}/thumbnail", *cover_image_id)) : json(nullptr)},
          {"created_at", text_or_null(created_at)},
          {"description", text_or_null(description)},
          {"id", id},
          {"item_count", item_count},
          {"media_type", text_or_null(media_type)},
          {"name", name},
          {"updated_at", text_or_null(updated_at)}};
}

// Expects the column order of LIST_SQL. SQLite types belong to values and not to columns, so each
// one is checked before it is read; a row that fails gives nullopt, and the listing passes over
// it.
std::optional<Collection> read_collection_row(SQLite::Statement& row) {
  const SQLite::Column id = row.getColumn(0);
  const SQLite::Column name = row.getColumn(1);
  const SQLite::Column cover = row.getColumn(3);
  const SQLite::Column item_count = row.getColumn(4);
  if (!id.isInteger() || !name.isText() || !item_count.isInteger()) return std::nullopt;
  if (!cover.isNull() && !cover.isInteger()) return std::nullopt;
  bool readable = true;
  Collection collection{.id = id.getInt64(),
                        .name = name.getString(),
                        .description = optional_text(row.getColumn(2), readable),
                        .cover_image_id = cover.isNull() ? std::nullopt : std::optional(cover.getInt64()),
                        .item_count = item_count.getInt64(),
                        .created_at = optional_text(row.getColumn(5), readable),
                        .updated_at = optional_text(row.getColumn(6), readable),
                        .media_type = optional_text(row.getColumn(7), readable)};
  // Tested only after all the optional texts have been read, since any of them may have cleared
  // the flag.
  if (!readable) return std::nullopt;
  return collection;
}

std::optional<json> collection_row_to_json(SQLite::Statement& row) {
  const auto collection = read_collection_row(row);
  if (!collection) return std::nullopt;
  return collection->to_json();
}

std::vector<CollectionMember> load_collection_members(SQLite::Database& db, std::int64_t collection_id) {
  // Held in an optional so that it can be built inside the try block and still be stepped after
  // it.
  std::optional<SQLite::Statement> query;
  try {
    query.emplace(db, COLLECTION_MEMBERS_SQL);
    query->bind(1, collection_id);
  } catch (const SQLite::Exception& e) {
    // Only preparing and binding are reported as errors; a failure while stepping ends the list
    // with the members read so far.
    throw DomainError::from_sqlite(e);
  }
  std::vector<CollectionMember> members;
  while (next_row(*query)) {
    const SQLite::Column image = query->getColumn(0);
    const SQLite::Column directory = query->getColumn(1);
    const SQLite::Column library = query->getColumn(2);
    // NULL in the directory or library column is valid and marks a member stored by its bare id. A
    // value of any other unexpected type drops that member alone.
    if (!image.isInteger() || !(directory.isNull() || directory.isInteger()) || !(library.isNull() || library.isText()))
      continue;
    members.push_back({image.getInt64(), directory.isNull() ? std::nullopt : std::optional(directory.getInt64()),
                       library.isNull() ? std::nullopt : std::optional(library.getString())});
  }
  return members;
}

// An exact member is looked up in its own directory. A bare id passes if any directory allows it,
// as nothing says which one it belongs to.
bool member_in_allowlist(const MediaTypeAllowlist& allowlist, const CollectionMember& member) {
  if (member.exact()) return allowlist.contains_member(*member.library_id, *member.directory_id, member.image_id);
  return allowlist.contains_image(member.image_id);
}

// The same image id can exist in several directories, so an exact member's address names its
// directory and library. The library id is free text and is encoded for the query string.
std::string member_thumbnail_url(const CollectionMember& member) {
  if (!member.exact()) return fmt::format("/api/images/{}/thumbnail", member.image_id);
  return fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}", member.image_id, *member.directory_id,
                     util::encode_uri_component(*member.library_id));
}

// An absent type passes, and means a collection open to both kinds.
void check_media_type(const std::optional<std::string>& media_type) {
  if (media_type && !is_media_type(*media_type)) throw DomainError::invalid(MEDIA_TYPE_REFUSAL);
}

void check_cover_image_id(const std::optional<std::int64_t>& cover_image_id) {
  if (cover_image_id && *cover_image_id <= 0) throw DomainError::invalid("cover_image_id must be a positive image id");
}

json list_collections(const ServiceContext& context, const std::optional<std::string>& media_type,
                      const visibility::Viewer& viewer) {
  auto connection = primary_connection(context);
  MemberVisibility members(context, viewer);
  std::optional<MediaTypeAllowlist> allowlist;
  // Loaded once for the whole listing, because loading runs a statement on each directory
  // database. Later uses of the optional are reached only when a media type was given.
  if (media_type) {
    allowlist = load_media_type_allowlist(context, *media_type);
    // Members in hidden directories are neither counted nor made the cover.
    if (!members.unrestricted()) members.restrict(*allowlist);
  }
  SQLite::Statement rows(*connection, LIST_SQL);
  json collections = json::array();
  while (next_row(rows)) {
    const auto collection = read_collection_row(rows);
    if (!collection) continue;
    if (!media_type) {
      collections.push_back(collection->to_json());
    } else if (auto record = media_type_view(*connection, *collection, *allowlist, *media_type)) {
      collections.push_back(std::move(*record));
    }
  }
  return {{"collections", std::move(collections)}};
}

json create_collection(const ServiceContext& context, const CollectionCreate& body) {
  auto connection = primary_connection(context);
  SQLite::Statement insert(
      *connection,
      "INSERT INTO collections (name, description, media_type, item_count, created_at) VALUES (?1, ?2, ?3, 0, ?4)");
  insert.bind(1, body.name);
  // A parameter left unbound is NULL in SQLite, so an absent description or type is stored as
  // NULL.
  if (body.description) insert.bind(2, *body.description);
  if (body.media_type) insert.bind(3, *body.media_type);
  insert.bind(4, now_text());
  insert.exec();
  // The id is read from the connection that did the insert, since SQLite keeps the last row id per
  // connection.
  return {{"description", body.description ? json(*body.description) : json(nullptr)},
          {"id", connection->getLastInsertRowid()},
          {"item_count", 0},
          {"media_type", body.media_type ? json(*body.media_type) : json(nullptr)},
          {"name", body.name}};
}

// Builds the SET list from the fields present, then binds the values in a second pass. Both passes
// must test the fields in the same order. With a name and a cover but no description, updated_at
// is ?1, name ?2, cover_image_id ?3 and the id ?4.
void update_collection(const ServiceContext& context, std::int64_t collection_id, const CollectionUpdate& body) {
  auto connection = primary_connection(context);
  // This assignment is always there, so the SET list is never empty, and a request without fields
  // still finds out whether the collection exists.
  std::vector<std::string> assignments = {"updated_at = ?1"};
  int next = 2;
  if (body.name) assignments.push_back(fmt::format("name = ?{}", next++));
  if (body.description) assignments.push_back(fmt::format("description = ?{}", next++));
  if (body.cover_image_id) assignments.push_back(fmt::format("cover_image_id = ?{}", next++));
  SQLite::Statement update(*connection,
                           fmt::format("UPDATE collections SET {} WHERE id = ?{}", fmt::join(assignments, ", "), next));
  int position = 1;
  update.bind(position++, now_text());
  if (body.name) update.bind(position++, *body.name);
  if (body.description) update.bind(position++, *body.description);
  if (body.cover_image_id) update.bind(position++, *body.cover_image_id);
  update.bind(position, collection_id);
  int changed = 0;
  try {
    changed = update.exec();
  } catch (const SQLite::Exception& e) {
    // The cover names a row of the image table: one it does not hold is the caller's mistake.
    if (body.cover_image_id && e.getExtendedErrorCode() == SQLITE_CONSTRAINT_FOREIGNKEY)
      throw DomainError::not_found(COVER_NOT_FOUND);
    throw;
  }
  // SQLite counts a matched row as changed even when its values stay the same, so 0 means that no
  // collection has this id.
  if (changed == 0) throw DomainError::not_found(COLLECTION_NOT_FOUND);
}

void delete_collection(const ServiceContext& context, std::int64_t collection_id) {
  auto connection = primary_connection(context);
  // Together: a failure never leaves a collection without its members.
  SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
  int removed = 0;
  for (const char* sql :
       {"DELETE FROM collection_items WHERE collection_id = ?1", "DELETE FROM collections WHERE id = ?1"}) {
    SQLite::Statement statement(*connection, sql);
    statement.bind(1, collection_id);
    // Overwritten on each pass, so after the loop it holds the count of the second statement, the
    // collection's own row. The order of the two statements matters for the check below; the
    // number of members deleted does not.
    removed = statement.exec();
  }
  // Nothing was there: the transaction ends unwritten.
  if (removed == 0) throw DomainError::not_found(COLLECTION_NOT_FOUND);
  // Leaving without this call, through the throw above or a failing statement, makes the
  // transaction's destructor roll both deletes back.
  transaction.commit();
}

// Runs its checks before the transaction begins, so a refusal holds no write lock. The body is
// taken by value because its library ids are rewritten below. Returns the number of rows actually
// added, which is smaller than the request when some members were already there.
std::int64_t add_items(const ServiceContext& context, std::int64_t collection_id, CollectionItemsBody body,
                       const visibility::Viewer& viewer) {
  auto connection = primary_connection(context);
  SQLite::Database& db = *connection;
  // Comes first so that an unknown collection is reported as such, whatever the items are.
  const auto media_type = collection_media_type(db, collection_id);
  // A caller who may not see every directory adds only records it may see;
  // one in a hidden directory is refused as one that does not exist, before
  // anything else can tell them apart.
  if (MemberVisibility members(context, viewer); !members.unrestricted()) {
    for (const auto& item : body.items)
      if (!members.exact_visible(item.library_id, item.directory_id, item.image_id))
        throw DomainError::not_found("Image not found");
    for (const std::int64_t id : body.image_ids)
      if (!members.image_visible(id)) throw DomainError::not_found("Image not found");
  }
  // The primary library is stored by its uuid, however the page named it.
  const auto& primary = context.libraries.primary();
  // Done before the type check and the insert, so that "primary" and the uuid lead to the same
  // lookup and the same stored member.
  for (auto& item : body.items)
    if (context.libraries.names_primary(item.library_id)) item.library_id = primary->uuid();

  // An untyped collection accepts anything, and skips the cost of loading the list.
  if (media_type) {
    const auto allowlist = load_media_type_allowlist(context, *media_type);
    // One item of the wrong type refuses the whole request, not just that item.
    const DomainError refusal = DomainError::invalid(fmt::format("Collection accepts {} media only", *media_type));
    for (const auto& item : body.items)
      if (!allowlist.contains_member(item.library_id, item.directory_id, item.image_id)) throw refusal;
    for (const std::int64_t id : body.image_ids)
      if (!allowlist.contains_image(id)) throw refusal;
  }
  // Every locator before any row: a refused add writes nothing.
  for (const auto& item : body.items)
    if (item.library_id.empty()) throw DomainError::invalid("Collection item requires a library_id");

  // One writer at a time: positions stay distinct and item_count equals the rows.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Remains 0 for an empty collection, whose first member then gets position 1.
  std::int64_t highest = 0;
  {
    SQLite::Statement query(db, "SELECT COALESCE(MAX(sort_order), 0) FROM collection_items WHERE collection_id = ?1");
    query.bind(1, collection_id);
    if (query.executeStep() && query.getColumn(0).isInteger()) highest = query.getColumn(0).getInt64();
  }
  std::int64_t position = highest + 1;
  std::int64_t added = 0;
  SQLite::Statement insert_exact(db,
                                 "INSERT OR IGNORE INTO collection_items (collection_id, image_id, directory_id, "
                                 "library_id, sort_order) VALUES (?1, ?2, ?3, ?4, ?5)");
  for (const auto& item : body.items) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    insert_exact.reset();
    insert_exact.bind(1, collection_id);
    insert_exact.bind(2, item.image_id);
    insert_exact.bind(3, item.directory_id);
    insert_exact.bind(4, item.library_id);
    // The position moves on even if the row turns out to be ignored. With a highest position of 7
    // and three items of which the second is already a member, the new rows get 8 and 10; gaps do
    // no harm because only the order counts.
    insert_exact.bind(5, position++);
    // An ignored row changes nothing and adds 0, so `added` counts new rows only.
    added += insert_exact.exec();
  }
  // Bare ids are looked up explicitly because SQLite treats NULLs as distinct in a unique index,
  // so INSERT OR IGNORE would not notice a repeated row with NULL directory and library.
  SQLite::Statement legacy_count(db,
                                 "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 "
                                 "AND directory_id IS NULL AND library_id IS NULL");
  SQLite::Statement insert_legacy(db,
                                  "INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (?1, ?2, ?3)");
  for (const std::int64_t id : body.image_ids) {
    const std::int64_t at = position++;
    legacy_count.reset();
    legacy_count.bind(1, collection_id);
    legacy_count.bind(2, id);
    // Also catches an id given twice in one request, since the first insert is already visible on
    // this connection.
    if (legacy_count.executeStep() && legacy_count.getColumn(0).getInt64() > 0) continue;
    insert_legacy.reset();
    insert_legacy.bind(1, collection_id);
    insert_legacy.bind(2, id);
    insert_legacy.bind(3, at);
    insert_legacy.exec();
    ++added;
  }
  // With nothing new the collection keeps its updated_at, and with it its place in the listing.
  if (added > 0) {
    SQLite::Statement update(db, "UPDATE collections SET item_count = item_count + ?1, updated_at = ?2 WHERE id = ?3");
    update.bind(1, added);
    update.bind(2, now_text());
    update.bind(3, collection_id);
    update.exec();
  }
  transaction.commit();
  return added;
}

// Removes what it can and reports nothing about the rest: an item that is hidden or not a member
// is passed over without an error.
void remove_items(const ServiceContext& context, std::int64_t collection_id, const CollectionItemsBody& body,
                  const visibility::Viewer& viewer) {
  // Members in directories the caller may not see stay, and the answer is
  // that of removing members that are not there.
  MemberVisibility members(context, viewer);
  const auto removable = [&](std::optional<std::string_view> library_id, std::optional<std::int64_t> directory_id,
                             std::int64_t image_id) {
    if (members.unrestricted()) return true;
    // An exact item needs only its directory to be visible; a bare id is judged by the image.
    // Callers give both optionals or neither, so the directory is there whenever the library is.
    return library_id ? members.directory_visible(*library_id, *directory_id) : members.image_visible(image_id);
  };
  auto connection = primary_connection(context);
  SQLite::Database& db = *connection;
  const std::string& primary_uuid = context.libraries.primary()->uuid();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // "primary" and the primary library's uuid are one library, whichever a row holds.
  SQLite::Statement remove_exact(db,
                                 "DELETE FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 AND "
                                 "directory_id = ?3 AND library_id IN (?4, ?5)");
  for (const auto& item : body.items) {
    if (!removable(item.library_id, item.directory_id, item.image_id)) continue;
    const bool primary = context.libraries.names_primary(item.library_id);
    remove_exact.reset();
    remove_exact.bind(1, collection_id);
    remove_exact.bind(2, item.image_id);
    remove_exact.bind(3, item.directory_id);
    // For the primary library the two parameters hold both of its names, so a row stored under
    // either is deleted. Any other library binds its own id twice.
    remove_exact.bind(4, primary ? std::string("primary") : item.library_id);
    remove_exact.bind(5, primary ? primary_uuid : item.library_id);
    remove_exact.exec();
  }
  SQLite::Statement remove_legacy(db,
                                  "DELETE FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 AND "
                                  "directory_id IS NULL AND library_id IS NULL");
  // Deletes only rows stored by bare id; an exact member with the same image id stays.
  for (const std::int64_t id : body.image_ids) {
    if (!removable(std::nullopt, std::nullopt, id)) continue;
    remove_legacy.reset();
    remove_legacy.bind(1, collection_id);
    remove_legacy.bind(2, id);
    remove_legacy.exec();
  }
  // Counted afresh and not reduced by the deletes, so the stored number equals the rows even if it
  // had drifted before. The transaction keeps other writers out between the count and the update.
  SQLite::Statement count(db, "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1");
  count.bind(1, collection_id);
  count.executeStep();
  const std::int64_t remaining = count.getColumn(0).getInt64();
  SQLite::Statement update(db, "UPDATE collections SET item_count = ?1, updated_at = ?2 WHERE id = ?3");
  update.bind(1, remaining);
  update.bind(2, now_text());
  update.bind(3, collection_id);
  update.exec();
  transaction.commit();
}

}  // namespace quillmarsh::services::collections
