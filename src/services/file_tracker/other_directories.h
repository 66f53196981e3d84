// Files that lie in one watched directory's folder while another directory
// database of the same library records them. A batch move leaves an image in
// the database that holds it (its tags, rating and favourite with it) and
// puts its file into the target directory's folder; from then on:
//
// - the target's imports (the watcher and the rescans) leave such a path to
//   the record that has it, so the image is never recorded a second time;
//   when that record was marked 'drive_offline', seeing the file makes it
//   'available' again;
// - the target's watcher carries renames and removals of such a path over to
//   the database that records it, as it does for its own records;
// - whether such a record's file is deleted or only offline is told by the
//   root of the watched directory whose folder holds it (HoldingRoots): an
//   unplugged target drive marks it offline and never costs the record.
//
// Only directories with a `watch_directories` row count, and only databases
// that exist (none is created). A database that cannot be read counts as
// recording nothing: the import then decides as it always does. Blocking
// (SQLite, stat).
#pragma once

#include "db/library.h"
#include "services/file_tracker/presence.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmarsh::services::file_tracker {

struct RecordedElsewhere {
  std::int64_t directory_id = 0;
  std::int64_t file_id = 0;
  bool offline = false;  // file_status 'drive_offline'
};

// The ids of `library`'s watched directories other than `directory_id`, in
// ascending order. Throws util::DomainError ("Connection pool error: {}",
// "Database error: {}").
std::vector<std::int64_t> other_directory_ids(const db::library::Library& library, std::int64_t directory_id);

// The record of `path` in another directory database of the library, if
// any: one indexed lookup per other database.
std::optional<RecordedElsewhere> find_recorded_elsewhere(const db::library::Library& library,
                                                         std::int64_t directory_id, const std::string& path);

// The other directories whose databases record `path` itself or a path below
// it (a folder), in ascending order.
std::vector<std::int64_t> directories_recording(const db::library::Library& library, std::int64_t directory_id,
                                                const std::string& path);

// Every path at or below `folder` that another directory database of the
// library records, read once (one range query on the path index per other
// database): what a rescan of `directory_id` consults for each file it walks.
class RecordsElsewhere {
 public:
  RecordsElsewhere() = default;
  // Never throws: a library list or database that cannot be read adds nothing.
  static RecordsElsewhere below(const db::library::Library& library, std::int64_t directory_id,
                                const std::string& folder);

  const RecordedElsewhere* find(const std::string& path) const;
  bool empty() const { return paths_.empty(); }

 private:
  std::unordered_map<std::string, RecordedElsewhere> paths_;
};

// Marks the record 'available' again after its file was seen; a failure
// leaves the mark to the next pass.
void mark_seen_elsewhere(const db::library::Library& library, const RecordedElsewhere& record);

// The roots of a library's watched directories, read once, with each root's
// state checked once when first needed. For records that lie outside their
// own directory's root.
class HoldingRoots {
 public:
  // Never throws: without the list, every path is judged alone
  // (classify_missing_path).
  explicit HoldingRoots(const db::library::Library& library);
  explicit HoldingRoots(std::vector<std::string> roots);

  // The deepest watched root that `path` lies under, if any.
  const std::string* holding_root(const std::string& path) const;

  // Where a recorded path stands. Under a watched root: Present when its
  // metadata can be read, Missing when its lookup says "not found" and the
  // root is online (a root that held nothing counts as emptied), otherwise
  // DriveOffline (the root absent, unreadable or empty, or a lookup that
  // cannot tell). Under none: classify_missing_path.
  PathAvailability classify(const std::string& path);

 private:
  std::vector<std::string> roots_;  // longest first
  std::vector<std::pair<std::string, RootState>> states_;
};

}  // namespace quillmarsh::services::file_tracker
