// The collection routes, under /api/collections: named, ordered sets of
// images or videos (services/collections/collections.h keeps them and their
// rules; these routes decode, call and encode).
//
//   GET    /                        {"collections":[Collection]}, newest change first; media_type=image|video
//                                   shows each collection as its members of that type (count and cover)
//   POST   /                        {"name","description","media_type"}  -> {"description","id","item_count","media_type","name"}
//   GET    /{collection_id}         the collection with one page of resolved members (services/collections/detail.h)
//   PATCH  /{collection_id}         {"name","description","cover_image_id"} (each optional) -> {"success":true}
//   DELETE /{collection_id}         the collection and its members, together -> {"success":true}
//   POST   /{collection_id}/items   CollectionItemsBody -> {"added","success"}: all or nothing
//   DELETE /{collection_id}/items   CollectionItemsBody -> {"success":true}
//   PATCH  /{collection_id}/items/reorder  CollectionItemsBody -> {"success":true} (services/collections/reorder.h)
//
// A caller who may not see every directory meets a member in a hidden
// directory as one that is not there: adding it answers 404 "Image not
// found", and removing it leaves it in place with the answer of removing
// nothing.
#pragma once

#include "server/router.h"

namespace quillmarsh::routes::collections {

// The entries above, relative to "/api/collections".
server::SubRouter router();

}  // namespace quillmarsh::routes::collections
