/*
 * Reorders members by letting them exchange the positions they already hold. The rows are read in
 * collection order, the complete list of new positions is computed in memory, and the rows that
 * differ are written, all in one transaction. One index names the same member in `current` and in
 * `positions` throughout, so neither vector may be sorted or filtered on the way.
 */
#include "services/collections/reorder.h"

#include "services/catalog/libraries.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quillmarsh::services::collections {
namespace {

// The primary library can be named in more than one way, so two different ids also match when both
// name it.
bool same_library(const std::string& stored, const std::string& named,
                  const std::function<bool(std::string_view)>& names_primary) {
  return stored == named || (names_primary(stored) && names_primary(named));
}

// The indexes (into `current`) of the listed members, in the order given.
std::vector<std::size_t> listed_members(const std::vector<OrderedMember>& current, const CollectionItemsBody& body,
                                        const std::function<bool(std::string_view)>& names_primary) {
  std::vector<std::size_t> listed;
  if (!body.items.empty()) {
    for (const auto& item : body.items) {
      for (std::size_t at = 0; at < current.size(); ++at) {
        const auto& member = current[at].member;
        // exact() comes first because the directory and library optionals are dereferenced after
        // it.
        if (member.exact() && member.image_id == item.image_id && *member.directory_id == item.directory_id &&
            same_library(*member.library_id, item.library_id, names_primary)) {
          listed.push_back(at);
          break;
        }
      }
    }
  } else {
    // Members sharing an id are added in collection order, so they keep their order among
    // themselves.
    for (const std::int64_t id : body.image_ids)
      for (std::size_t at = 0; at < current.size(); ++at)
        if (current[at].member.image_id == id) listed.push_back(at);
  }
  // A member listed twice counts at its last place.
  std::vector<std::size_t> kept;
  std::unordered_set<std::size_t> seen;
  // Walking backwards makes the first insert of an index its last mention: 2, 0, 2 is kept as 2, 0
  // and then reversed to 0, 2.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it)
    if (seen.insert(*it).second) kept.push_back(*it);
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

std::vector<std::int64_t> reordered_positions(const std::vector<OrderedMember>& current,
                                              const CollectionItemsBody& body,
                                              const std::function<bool(std::string_view)>& names_primary) {
  std::vector<std::int64_t> positions;
  positions.reserve(current.size());
  for (const auto& member : current) positions.push_back(member.sort_order);
  const auto listed = listed_members(current, body, names_primary);
  // Returns before any renumbering, so a request that names no member writes nothing even when
  // positions are equal.
  if (listed.empty()) return positions;
  // Equal positions (older versions, concurrent adds) sort by row id; a
  // place taken by another row would then fall on either side of it.
  // Numbering the collection once in its current order makes every place
  // distinct.
  const bool distinct = std::adjacent_find(positions.begin(), positions.end(), [](std::int64_t a, std::int64_t b) {
                          return a >= b;
                        }) == positions.end();
  // Positions 3, 3, 5 become 0, 1, 2, so members that were not listed may be rewritten as well.
  if (!distinct)
    for (std::size_t at = 0; at < positions.size(); ++at) positions[at] = static_cast<std::int64_t>(at);
  // With positions 10, 20, 30, 40 and listed indexes 3, 1, the sorted places are 1, 3 and hold 20,
  // 40. Index 3 then gets 20 and index 1 gets 40, giving 10, 40, 30, 20.
  std::vector<std::size_t> places = listed;
  std::sort(places.begin(), places.end());
  // The values are copied out first, since the loop below overwrites the vector they come from.
  std::vector<std::int64_t> held;
  for (const std::size_t place : places) held.push_back(positions[place]);
  for (std::size_t k = 0; k < listed.size(); ++k) positions[listed[k]] = held[k];
  return positions;
}

std::int64_t reorder_items(const ServiceContext& context, std::int64_t collection_id, const CollectionItemsBody& body) {
  auto connection = catalog::connect(context.libraries.primary()->pool());
  SQLite::Database& db = *connection;
  // IMMEDIATE takes the write lock before the read, so no other writer can change the rows between
  // reading and updating them. An exception before commit rolls everything back.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::vector<OrderedMember> current;
  {
    // Ordering ties by id gives equal positions a fixed order, which the renumbering then
    // preserves.
    SQLite::Statement rows(db,
                           "SELECT id, image_id, directory_id, library_id, sort_order FROM collection_items "
                           "WHERE collection_id = ?1 ORDER BY sort_order, id");
    rows.bind(1, collection_id);
    while (rows.executeStep()) {
      const SQLite::Column directory = rows.getColumn(2);
      const SQLite::Column library = rows.getColumn(3);
      OrderedMember member;
      member.row_id = rows.getColumn(0).getInt64();
      member.member.image_id = rows.getColumn(1).getInt64();
      // A NULL directory or library leaves its optional empty.
      if (directory.isInteger()) member.member.directory_id = directory.getInt64();
      if (library.isText()) member.member.library_id = library.getString();
      member.sort_order = rows.getColumn(4).getInt64();
      current.push_back(std::move(member));
    }
  }
  const auto positions = reordered_positions(
      current, body, [&](std::string_view id) { return context.libraries.names_primary(id); });
  std::int64_t written = 0;
  SQLite::Statement update(db, "UPDATE collection_items SET sort_order = ?1 WHERE id = ?2");
  for (std::size_t at = 0; at < current.size(); ++at) {
    if (positions[at] == current[at].sort_order) continue;
    update.reset();
    update.bind(1, positions[at]);
    update.bind(2, current[at].row_id);
    update.exec();
    ++written;
  }
  transaction.commit();
  return written;
}

}  // namespace quillmarsh::services::collections
