// Repair of one watched directory after files were moved inside it: the
// records of a directory are brought back in line with its tree.
//
// The tree is walked once (links followed, each folder entered once, so a
// link loop ends; folders named exactly "dumpster" below the directory and
// the program's own folders left out) and its media files are indexed by
// file name. Then every file record is taken in turn:
//
// - a record lying in a dumpster below the directory that curation did not
//   put there is removed;
// - a record whose file is there is confirmed 'available';
// - a record whose file is gone is pointed at the one file of the tree that
//   has the same name, when that file holds the image's content (a name
//   found twice, or a file with other content, is no match);
// - otherwise the record is removed, with its image when that was the
//   image's last file (its thumbnail released unless another image of the
//   library shows it).
//
// Nothing is removed unless the shared missing-versus-offline check
// (presence.h) says so: the directory's root must be online, or the repair
// refuses to start; a file whose lookup cannot tell (permission, I/O error)
// is left as it is; a record outside the directory's own path whose drive
// is gone (the root of the watched directory that holds it, when one does)
// is marked 'drive_offline'. An image whose remaining file count
// cannot be read is left with its files, since deleting its row would take
// its other files with it. Paths the program is moving itself are left
// alone. Removed images are announced and the directory's counters
// recounted (record_changes.h).
//
// No transaction: each change commits on its own, so a repair that stops
// part-way keeps what it did. A directory without a database has no
// records, and none is created. Blocking.
#pragma once

#include "db/library.h"
#include "util/domain_error.h"

#include <cstdint>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::file_tracker {

struct RepairCounts {
  std::int64_t directory_id = 0;
  std::int64_t files_on_disk = 0;  // distinct media file names found exactly once in the tree
  std::int64_t valid = 0;          // records whose file is there
  std::int64_t repaired = 0;       // records pointed at their file's new place
  std::int64_t removed = 0;        // records deleted
};

// Throws util::DomainError: NotFound "Directory not found" (no row, or the
// row cannot be read), Invalid "Directory path does not exist" (the root is
// not online; nothing changed), Internal "Connection pool error: {}",
// "Database error: {}" or the directory database's own text.
RepairCounts repair_directory_files(const ServiceContext& context, const db::library::Library& library,
                                    std::int64_t directory_id);

}  // namespace quillmarsh::services::file_tracker
