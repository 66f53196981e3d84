// The picture collections: named, ordered sets of images or videos kept in
// the primary library's library.db (tables collections and
// collection_items), whose members may name an image of any directory of
// any mounted library. Every statement on those tables and every rule about
// what a collection may hold lives here, so that the routes only decode and
// encode; the detail page, the reorder, the media-type allow-list and what a
// caller may see of members have their own headers beside this one.
//
// A member is exact (image id, directory id, library uuid) or legacy (an
// image id only, from older versions or added by bare id). The primary
// library is stored by its uuid; a row that says "primary" names it too.
// Members are always read in (sort_order, id) order.
//
// A caller who may not see every directory (services/visibility.h) meets a
// member in a hidden directory as one that is not there
// (services/collections/member_visibility.h): the list by type neither
// counts it nor shows it as the cover; adding it answers NotFound "Image not
// found" as adding a record that does not exist (such a caller adds only
// records it may see), and removing it leaves it in place with the answer of
// removing nothing.
//
// Refusals are util::DomainError. Functions marked blocking run on the
// blocking pool.
#pragma once

#include "services/collections/allowlist.h"
#include "services/context.h"
#include "services/visibility.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::services::collections {

inline constexpr const char* MEDIA_TYPE_REFUSAL = "media_type must be image or video";

// Exactly "image" or "video".
bool is_media_type(std::string_view media_type);

// Invalid MEDIA_TYPE_REFUSAL for a type given that is not one.
void check_media_type(const std::optional<std::string>& media_type);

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
// failing step ends the list; a statement that cannot be prepared is
// Internal "Database error: {}".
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

// Members named exactly (`items`) and by bare id (`image_ids`).
struct CollectionItemsBody {
  std::vector<std::int64_t> image_ids{};
  std::vector<CollectionItemLocator> items{};
};

struct CollectionCreate {
  std::string name;
  std::optional<std::string> description{};
  std::optional<std::string> media_type{};
};

// Each member given is changed; the others stay.
struct CollectionUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::int64_t> cover_image_id{};
};

// Invalid "cover_image_id must be a positive image id" for an id no image
// can have; one that names no image is found missing by update_collection.
void check_cover_image_id(const std::optional<std::int64_t>& cover_image_id);

// {"collections":[Collection]}, newest change first. With a media type,
// each collection is shown as its members of that type the viewer may see
// (their count and the first as cover); a collection of the other type, an
// untyped one with no video for "video", and one whose members cannot be
// read are left out. Blocking.
nlohmann::json list_collections(const ServiceContext& context, const std::optional<std::string>& media_type,
                                const visibility::Viewer& viewer);

// A new empty collection: {"description","id","item_count","media_type","name"}. Blocking.
nlohmann::json create_collection(const ServiceContext& context, const CollectionCreate& body);

// Throws NotFound "Cover image not found" for a cover that names no image,
// NotFound "Collection not found" for a collection that is not there.
// Blocking.
void update_collection(const ServiceContext& context, std::int64_t collection_id, const CollectionUpdate& body);

// The collection and its members, together; NotFound "Collection not found"
// when there was nothing. Blocking.
void delete_collection(const ServiceContext& context, std::int64_t collection_id);

// Adds the members (exact ones first, then the bare ids) after the last one,
// all or nothing; a member already there is not added again. The number
// added. Throws, in this order: NotFound "Collection not found", NotFound
// "Image not found" (a record the viewer may not see), Invalid "Collection
// accepts {type} media only", Invalid "Collection item requires a
// library_id". Blocking.
std::int64_t add_items(const ServiceContext& context, std::int64_t collection_id, CollectionItemsBody body,
                       const visibility::Viewer& viewer);

// Removes the members named (those the viewer may see) and sets item_count
// to the rows left. Blocking.
void remove_items(const ServiceContext& context, std::int64_t collection_id, const CollectionItemsBody& body,
                  const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::collections
