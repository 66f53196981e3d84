/*
 * Answers, for one watched directory, what the library's other directory databases record about a
 * path or folder, and judges records that lie outside their own directory's root. The lookups
 * share one walk: other_directory_ids reads the ids from the library database,
 * for_each_other_database opens those databases one after another, and the caller's lambda runs
 * its query on each. Read failures inside that walk are swallowed, so callers see fewer records
 * rather than an exception. HoldingRoots works apart from it, on the list of roots and the file
 * system, and remembers root states between calls.
 */
#include "services/file_tracker/other_directories.h"

#include "services/importer/cleanup.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <functional>
#include <iterator>

namespace quillmarsh::services::file_tracker {
namespace {

// Turns any failure to get the pool, a database that does not exist included, into nothing, so
// that callers skip the directory with a plain test.
std::optional<db::DbPool> existing_pool(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `folder` + "/" and the first text past every path below it, for a range
// query on the path index.
std::pair<std::string, std::string> range_below(const std::string& folder) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix != "/") prefix += '/';
  std::string upper = prefix;
  // '0' is the character right after '/', so /a/b gives the range from /a/b/ up to but not
  // including /a/b0: /a/b/c.jpg falls inside, /a/b.jpg and /a/bc.jpg outside. The folder "/" gives
  // "/" and "0". This holds for byte-wise comparison, SQLite's default.
  upper.back() = '/' + 1;
  return {prefix, upper};
}

// Calls `visit` with a connection of each other directory database of the
// library that exists, in ascending id order, until it answers false. A
// database that cannot be read counts as recording nothing: what `visit`
// throws is dropped with it, and so is a list of directories that cannot be
// read.
void for_each_other_database(const db::library::Library& library, std::int64_t directory_id,
                             const std::function<bool(std::int64_t, SQLite::Database&)>& visit) {
  std::vector<std::int64_t> others;
  try {
    // The ids are copied out first, so the library connection is given back before the first
    // directory database is opened.
    others = other_directory_ids(library, directory_id);
  } catch (const std::exception&) {
    return;
  }
  for (const auto other : others) {
    const auto pool = existing_pool(library, other);
    if (!pool) continue;
    // The try block sits inside the loop so that one unreadable database costs its own answer and
    // the walk goes on to the next id.
    try {
      auto connection = pool->get();
      if (!visit(other, *connection)) return;
    } catch (const std::exception&) {
      // Its records wait for that directory's own rescan; the import decides as usual.
    }
  }
}

}  // namespace

std::vector<std::int64_t> other_directory_ids(const db::library::Library& library, std::int64_t directory_id) {
  std::vector<std::int64_t> ids;
  // Taken outside the try block: a failure to connect leaves as library_connection threw it, and
  // the block below translates SQLite errors alone.
  auto connection = importer::library_connection(library);
  try {
    SQLite::Statement query(*connection, "SELECT id FROM watch_directories WHERE id != ?1 ORDER BY id");
    query.bind(1, directory_id);
    while (query.executeStep())
      if (query.getColumn(0).isInteger()) ids.push_back(query.getColumn(0).getInt64());
  } catch (const SQLite::Exception& error) {
    throw util::DomainError::from_sqlite(error);
  }
  return ids;
}

std::optional<RecordedElsewhere> find_recorded_elsewhere(const db::library::Library& library,
                                                         std::int64_t directory_id, const std::string& path) {
  std::optional<RecordedElsewhere> found;
  for_each_other_database(library, directory_id, [&](std::int64_t other, SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT id, file_status = 'drive_offline' FROM image_files WHERE original_path = ?1");
    query.bind(1, path);
    if (query.executeStep())
      found = RecordedElsewhere{other, query.getColumn(0).getInt64(), query.getColumn(1).getInt() != 0};
    // Stops the walk at the first hit, so when several databases record the path, the lowest
    // directory id wins.
    return !found;
  });
  return found;
}

std::vector<std::int64_t> directories_recording(const db::library::Library& library, std::int64_t directory_id,
                                                const std::string& path) {
  std::vector<std::int64_t> found;
  const auto [prefix, upper] = range_below(path);
  for_each_other_database(library, directory_id, [&](std::int64_t other, SQLite::Database& db) {
    // The first EXISTS covers a path that is itself a recorded file, the second a folder with
    // records below it. Both are needed because the range starts after the slash: for /a/b it
    // finds /a/b/c.jpg but not /a/b.
    SQLite::Statement query(db,
                            "SELECT EXISTS (SELECT 1 FROM image_files WHERE original_path = ?1) OR "
                            "EXISTS (SELECT 1 FROM image_files WHERE original_path >= ?2 AND original_path < ?3)");
    query.bind(1, path);
    query.bind(2, prefix);
    query.bind(3, upper);
    if (query.executeStep() && query.getColumn(0).getInt() != 0) found.push_back(other);
    // Unlike the single-record lookup, this one wants all the directories, so a hit does not end
    // the walk.
    return true;
  });
  return found;
}

RecordsElsewhere RecordsElsewhere::below(const db::library::Library& library, std::int64_t directory_id,
                                         const std::string& folder) {
  RecordsElsewhere records;
  const auto [prefix, upper] = range_below(folder);
  // What was read of a database that fails part-way stays; the rest is imported the usual way.
  for_each_other_database(library, directory_id, [&](std::int64_t other, SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT original_path, id, file_status = 'drive_offline' FROM image_files "
                            "WHERE original_path >= ?1 AND original_path < ?2");
    query.bind(1, prefix);
    query.bind(2, upper);
    // try_emplace leaves an existing entry alone. If directories 3 and 5 both record a path, the
    // entry of 3 stays, the same choice find_recorded_elsewhere makes.
    while (query.executeStep())
      records.paths_.try_emplace(query.getColumn(0).getString(),
                                 RecordedElsewhere{other, query.getColumn(1).getInt64(), query.getColumn(2).getInt() != 0});
    return true;
  });
  return records;
}

// The pointer leads into the map, so it must not outlive this object.
const RecordedElsewhere* RecordsElsewhere::find(const std::string& path) const {
  if (paths_.empty()) return nullptr;
  const auto found = paths_.find(path);
  return found == paths_.end() ? nullptr : &found->second;
}

// The file id means something only in the database of record.directory_id, so the two must be used
// together as the lookup returned them.
void mark_seen_elsewhere(const db::library::Library& library, const RecordedElsewhere& record) {
  const auto pool = existing_pool(library, record.directory_id);
  if (!pool) return;
  try {
    auto connection = pool->get();
    mark_file_available(*connection, record.file_id);
  } catch (const std::exception&) {
    // The mark stays until the file is seen again.
  }
}

HoldingRoots::HoldingRoots(const db::library::Library& library) {
  try {
    auto connection = importer::library_connection(library);
    SQLite::Statement query(*connection, "SELECT path FROM watch_directories");
    while (query.executeStep())
      if (query.getColumn(0).isText()) roots_.push_back(query.getColumn(0).getString());
  } catch (const std::exception&) {
    // A partly read list is worse than none. With /p read but /p/usb not, a file below an
    // unplugged /p/usb would be judged by /p, which is online, and count as deleted.
    roots_.clear();
  }
  // Roots that hold the same path are nested, so the longer one is the deeper; sorting by length
  // lets holding_root take its first match.
  std::ranges::sort(roots_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

HoldingRoots::HoldingRoots(std::vector<std::string> roots) : roots_(std::move(roots)) {
  std::ranges::sort(roots_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

const std::string* HoldingRoots::holding_root(const std::string& path) const {
  for (const auto& root : roots_)
    if (lies_under(root, path)) return &root;
  return nullptr;
}

// Stores root states as it goes without a lock, so one object must not be shared between threads
// unguarded. A drive plugged in after its root was checked still counts as it did then; use a new
// object for a new pass.
PathAvailability HoldingRoots::classify(const std::string& path) {
  const std::string* root = holding_root(path);
  if (!root) return classify_missing_path(path);
  const auto lookup = look_up_file(path);
  if (lookup == FileLookup::Present) return PathAvailability::Present;
  auto known = std::ranges::find(states_, *root, &std::pair<std::string, RootState>::first);
  if (known == states_.end()) {
    // A record lies below it, so an empty root is an emptied one.
    states_.emplace_back(*root, check_root(*root, true));
    known = std::prev(states_.end());
  }
  // Only an online root together with a "not found" lookup gives Missing. A permission error on
  // the file gives DriveOffline even below an online root.
  return counts_as_deleted(known->second, lookup) ? PathAvailability::Missing : PathAvailability::DriveOffline;
}

}  // namespace quillmarsh::services::file_tracker
