// A new order for some members of a collection.
//
// The listed members take, in the order given, the places in the
// collection's order that they held before; every other member keeps its
// place, and only rows whose position changes are written. `items` names
// exact members one by one and, when not empty, is the whole list;
// otherwise `image_ids` moves every member of each id together, an id
// listed twice counting at its last place. Ids that name no member change
// nothing. One write transaction: no reader sees half an order.
#pragma once

#include "services/collections/collections.h"
#include "services/context.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::collections {

struct OrderedMember {
  std::int64_t row_id = 0;
  CollectionMember member;
  std::int64_t sort_order = 0;
};

// The new sort_order of each member of `current` (given in collection
// order), by the rule above. `names_primary` tells whether a library id
// names the primary library.
std::vector<std::int64_t> reordered_positions(const std::vector<OrderedMember>& current,
                                              const CollectionItemsBody& body,
                                              const std::function<bool(std::string_view)>& names_primary);

// Blocking; the number of rows written.
std::int64_t reorder_items(const ServiceContext& context, std::int64_t collection_id, const CollectionItemsBody& body);

}  // namespace quillmarsh::services::collections
