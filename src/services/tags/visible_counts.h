// The tag counts of a restricted caller: for each tag, how many of the images
// it may see carry it (its visible directories, its ratings).
//
// Counting means asking every visible directory database, which on a large
// library takes far longer than the single indexed read of library.db an
// unrestricted caller costs. So the counts are kept, one set per library
// and scope (the visible directories and the ratings), and counted afresh
// only when something they are made of may have changed.
//
// What they are made of is the visible directories' databases alone
// (images with their ratings, image_tags); which directories are visible and
// which ratings count is the key, read by the caller for each request, so a
// folder made visible or hidden, the lock turned on or off, and a directory
// added or removed lead to another set. Changes inside a database are seen
// through SQLite's own change counter (PRAGMA data_version) on a read-only
// connection of the cache's own, which changes whenever any other
// connection, of this process or another (an add-on writing tags), commits
// to the file; with the file's identity (a database deleted and made anew)
// and whether it exists. Those are read on every request, before the counts
// are taken, so a change committed before a request began is never missed.
//
// Many requests may ask at once: one counts, the others of the same scope
// wait for its result. A result with a directory that failed to answer is
// handed out but not kept. All calls block: use them from the blocking pool.
//
// A set of counts also keeps, for a few of the list's queries, the visible
// tag ids in the query's order: a locked list's total and page need every
// visible tag in order, and walking library.db's tags for them took most of
// the request. Those depend on library.db as well (names, categories, the
// stored counts the list sorts by), so they are kept only while library.db
// is unchanged, watched as the directory databases are.
#pragma once

#include "db/directory_db.h"
#include "services/visibility.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::tags {

// Tag id to the number of images that carry it.
using TagCounts = std::unordered_map<std::int64_t, std::int64_t>;

// The statement run on each directory database: per tag, the distinct
// images rated one of ?1 (a JSON array of ratings).
inline constexpr const char* VISIBLE_COUNT_SQL =
    "SELECT it.tag_id, COUNT(DISTINCT it.image_id) FROM image_tags it\n"
    "             INNER JOIN images i ON i.id = it.image_id\n"
    "             WHERE i.rating IN (SELECT value FROM json_each(?1))\n"
    "             GROUP BY it.tag_id";

// For each tag, the distinct images rated one of `ratings` that carry it in
// each directory of `visible` whose database exists, summed over those
// directories; counted now, nothing kept. An empty set opens nothing. A
// directory that cannot be opened or asked is left out; never fails.
TagCounts count_visible_tags(db::directory_db::DirectoryDbManager& databases, const visibility::DirectorySet& visible,
                             const std::vector<std::string>& ratings);

// Tag ids in the order of the query that read them.
using TagIds = std::vector<std::int64_t>;

// The cache's own read-only connections to the databases it watches; shared
// with the sets of counts it hands out, which watch library.db through them.
class DatabaseWatches;
struct KeptOrders;

// A scope's counts with the tag ids they hold as one JSON array (in the
// counts' own order), ready to bind to `id IN (SELECT value FROM json_each(?))`.
struct VisibleTags {
  TagCounts counts;
  std::string ids_json;

  // 0 when no visible image carries the tag.
  std::int64_t count_of(std::int64_t tag_id) const {
    const auto found = counts.find(tag_id);
    return found == counts.end() ? 0 : found->second;
  }

  // The visible tag ids one query of `library_db`'s tags reads, in its
  // order: `key` names the query (its where clause, bound values and order)
  // and `walk` reads them, false when it was cut short. Kept ones when
  // library.db has not changed since they were walked, else walked now and
  // kept for the next caller when whole. Counts made without a cache
  // (watches null) keep nothing.
  std::shared_ptr<const TagIds> ordered_ids(const std::filesystem::path& library_db, const std::string& key,
                                            const std::function<bool(TagIds&)>& walk) const;

  std::shared_ptr<DatabaseWatches> watches;
  std::shared_ptr<KeptOrders> orders;
};

class VisibleTagCache {
 public:
  // The program's one cache: scopes are told apart by their library's
  // databases folder, so every library and server of the process shares it.
  static VisibleTagCache& shared();

  VisibleTagCache();
  ~VisibleTagCache();
  VisibleTagCache(const VisibleTagCache&) = delete;
  VisibleTagCache& operator=(const VisibleTagCache&) = delete;

  // The counts of count_visible_tags for this scope, as they are now: kept
  // ones when no visible database changed since they were taken, else
  // counted afresh (once, however many callers ask). Never fails.
  std::shared_ptr<const VisibleTags> counts(db::directory_db::DirectoryDbManager& databases,
                                            const visibility::DirectorySet& visible,
                                            const std::vector<std::string>& ratings);

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_for(const std::string& key);

  std::mutex mutex_;
  std::uint64_t uses_ = 0;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::shared_ptr<DatabaseWatches> watches_;
};

}  // namespace quillmarsh::services::tags
