// Music collections: hand-made lists of albums and tracks inside one
// library (music_collections and music_collection_items of its library.db).
//
// Every call works on one pooled connection of that library and takes no
// second one, so a busy pool delays a request but never drops what it
// answers. The collection record (list, summary) comes from one query, so a
// collection deleted by another client between two reads cannot fail a
// list. Adding and removing an item each run in one write transaction:
// their checks, the change and the new `updated_at` stand or fall together.
//
// Collections, their item counts and covers are the same for every viewer;
// the albums and tracks of a detail, and the items that can be added, are
// only those the viewer may see (services/visibility.h).
//
// A collection record is {"id", "name", "description", "created_at",
// "updated_at", "item_count", "artwork_url", "library_id"}. Failures are
// util::DomainError; a missing collection is NotFound "Music collection not
// found".
#pragma once

#include "db/library.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::services::music {

// The name a new collection gets: `name` trimmed of Unicode white space;
// Invalid "Collection name is required" when nothing is left. Checked before
// the library is looked up.
std::string collection_name(const std::optional<std::string>& name);

// {"collections"}: every collection, the latest changed (else created)
// first. Blocking.
nlohmann::json list_collections(const db::library::Library& library);

// {"collection"}: the new collection's record. Blocking.
nlohmann::json create_collection(const db::library::Library& library, const std::string& name,
                                 const std::optional<std::string>& description);

// {"collection", "albums", "tracks"}: the record and the items the viewer
// may see, in their order; missing, unavailable and hidden items are left
// out. Blocking.
nlohmann::json collection_detail(const db::library::Library& library, const visibility::Viewer& viewer,
                                 std::int64_t collection_id);

// What a change sets; an absent member keeps its value.
struct CollectionChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// {"collection"} after the change. A name that is only white space is
// Invalid "Collection name cannot be empty". Blocking.
nlohmann::json update_collection(const db::library::Library& library, std::int64_t collection_id,
                                 const CollectionChanges& changes);

// {"deleted": true}; the items go with the collection. Blocking.
nlohmann::json delete_collection(const db::library::Library& library, std::int64_t collection_id);

// An item as a request names it: "album" or "track", and its id.
struct CollectionItem {
  std::string item_type;
  std::int64_t item_id = 0;
};

// {"collection"} after the item was added. Refused, in this order: the
// collection missing, Invalid "item_type must be album or track", NotFound
// "Music item not found" (no such album or track the viewer may see). An
// item already present keeps its place; a new one goes after every present
// item. Blocking.
nlohmann::json add_collection_item(const db::library::Library& library, const visibility::Viewer& viewer,
                                   std::int64_t collection_id, const CollectionItem& item);

// {"collection"} after the item was taken out (nothing when it was not in
// it). Blocking.
nlohmann::json remove_collection_item(const db::library::Library& library, std::int64_t collection_id,
                                      const CollectionItem& item);

}  // namespace quillmarsh::services::music
