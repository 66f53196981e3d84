// Verification of one watched directory's file records against the disk:
// records of present files are confirmed, records of deleted files go (and
// their image with its last file, the thumbnail when no other image of the
// library shows the same content), records of files on a drive that is not
// there are marked 'drive_offline'. The work behind the directory's verify
// route, the bulk verification and the queue's `verify_files` task.
//
// Which records may go is decided by the shared missing-versus-offline
// check (presence.h), so an unplugged drive or an empty mount point never
// costs the user their tags, ratings and favourites:
// - records under the directory's own path: the root is checked once per
//   run; each record's file is then looked up. A present file is verified.
//   A file whose lookup says "not found" goes only while the root is online;
//   with the root absent, unreadable or emptied the record is marked
//   'drive_offline'. A lookup that cannot tell (permission, I/O error)
//   changes nothing;
// - records outside that path (a file a batch move put into another watched
//   directory, a folder moved away), and every record of a directory without
//   a `watch_directories` row: judged by the root of the watched directory
//   whose folder holds them, as above (an unplugged target drive marks them
//   offline); under no watched root, classify_missing_path.
// Records already marked 'drive_offline' are not looked at again. A path the
// program is moving itself is left alone, and an image whose count of file
// records cannot be read keeps its row (deleting it would take its other
// files with it).
//
// Cost: one stat per record; a record already available whose file is
// present is not written. Writes go in transactions of a few hundred rows, so
// what was finished stays written if the run stops part-way; statements are
// prepared once per run. A directory whose database does not exist has
// nothing to verify: all counts 0, and no database is created.
//
// Images that go are announced with `image_removed` and the directory's
// counters are recounted once (record_changes.h). Blocking.
#pragma once

#include "db/library.h"
#include "services/events.h"
#include "util/domain_error.h"

#include <cstdint>
#include <optional>

namespace quillmarsh::services::file_tracker {

class SuppressedPaths;

struct VerifyCounts {
  std::int64_t verified = 0;       // records whose file was found, now 'available'
  std::int64_t deleted = 0;        // records removed
  std::int64_t drive_offline = 0;  // records now marked 'drive_offline'
};

// Throws util::DomainError (Internal): "Connection pool error: {}", "Database
// error: {}" or the directory database's own error text. Writes committed
// before a failure stay.
VerifyCounts run_verify_files(const events::EventSender& events, const db::library::Library& library,
                              std::int64_t directory_id, const SuppressedPaths* suppressed = nullptr);

// The `verify_files` task's work: one directory when `directory_id` is given,
// else every directory with a `watch_directories` row in `library`, one after
// another. Logs "[TaskQueue] Verify complete: {} verified, {} deleted, {}
// offline" per directory verified. A directory that fails does not stop the
// others; the first failure is thrown once all have been tried.
void verify_library_files(const events::EventSender& events, const db::library::Library& library,
                          std::optional<std::int64_t> directory_id, const SuppressedPaths* suppressed = nullptr);

}  // namespace quillmarsh::services::file_tracker
