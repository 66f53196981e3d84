// The collection routes, under /api/collections: named, ordered sets of
// images or videos kept in the primary library's library.db, whose members
// may name an image of any directory of any mounted library.
//
//   GET    /                        {"collections":[Collection]}, newest change first; media_type=image|video
//                                   shows each collection as its members of that type (count and cover)
//   POST   /                        {"name","description","media_type"}  -> {"description","id","item_count","media_type","name"}
//   GET    /{collection_id}         the collection with one page of resolved members (routes/collections/detail.h)
//   PATCH  /{collection_id}         {"name","description","cover_image_id"} (each optional) -> {"success":true}
//   DELETE /{collection_id}         the collection and its members, together -> {"success":true}
//   POST   /{collection_id}/items   CollectionItemsBody -> {"added","success"}: all or nothing
//   DELETE /{collection_id}/items   CollectionItemsBody -> {"success":true}
//   PATCH  /{collection_id}/items/reorder  CollectionItemsBody -> {"success":true} (routes/collections/reorder.h)
//
// A member is exact (image id, directory id, library uuid) or legacy (an
// image id only, from older versions or added by bare id). The primary
// library is stored by its uuid; a row that says "primary" names it too.
// Members are always read in (sort_order, id) order.
//
// A caller who may not see every directory (routes/visibility.h) meets a
// member in a hidden directory as one that is not there
// (routes/collections/member_visibility.h): the list by type neither counts
// it nor shows it as the cover; adding it answers
// 404 "Image not found" as adding a record that does not exist (such a
// caller adds only records it may see), and removing it leaves it in place
// with the answer of removing nothing.
#pragma once

#include "routes/collections/allowlist.h"
#include "server/extract.h"
#include "server/router.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::routes::collections {

inline constexpr const char* MEDIA_TYPE_REFUSAL = "media_type must be image or video";

// Exactly "image" or "video".
bool is_media_type(std::string_view media_type);

// One row of the collections table as the API shows it.
struct Collection {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::int64_t> cover_image_id;
  std::int64_t item_count = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> media_type;

  // The nine keys, always all present.
  nlohmann::json to_json() const;
};

// The columns id, name, description, cover_image_id, item_count,
// created_at, updated_at, media_type of the current row; nothing when one
// holds a value of another type.
std::optional<Collection> read_collection_row(SQLite::Statement& row);
std::optional<nlohmann::json> collection_row_to_json(SQLite::Statement& row);

struct CollectionMember {
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;

  bool exact() const { return directory_id.has_value() && library_id.has_value(); }
};

// The members of collection ?1 in collection order.
inline constexpr const char* COLLECTION_MEMBERS_SQL =
    "SELECT image_id, directory_id, library_id FROM collection_items WHERE collection_id = ?1 "
    "ORDER BY sort_order, id";

// The members in collection order. Unreadable rows are skipped and a
// failing step ends the list; a statement that cannot be prepared is 500
// "Database error: {}".
std::vector<CollectionMember> load_collection_members(SQLite::Database& db, std::int64_t collection_id);

// Whether a member shows media of the allowlist's type: an exact member
// by its full identity, any other by its image id.
bool member_in_allowlist(const MediaTypeAllowlist& allowlist, const CollectionMember& member);

// "/api/images/{id}/thumbnail", with the directory and the library as
// query values for an exact member.
std::string member_thumbnail_url(const CollectionMember& member);

struct CollectionItemLocator {
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::string library_id;
};

struct CollectionItemsBody {
  std::vector<std::int64_t> image_ids;
  std::vector<CollectionItemLocator> items;
};

QUILLMARSH_RECORD(CollectionItemLocator, REQUIRED(image_id), REQUIRED(directory_id), REQUIRED(library_id));
QUILLMARSH_RECORD(CollectionItemsBody, DEFAULTED(image_ids), DEFAULTED(items));

// The entries above, relative to "/api/collections".
server::SubRouter router();

}  // namespace quillmarsh::routes::collections
