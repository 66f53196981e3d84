// After a copy: comparing the two sides, undoing the copy, and deleting the
// per-directory databases that the copy made redundant.
//
// The ledger (table migration_ledger of library.db) is what makes undo and
// deletion safe: the copy records in it, in the same transaction as each
// image, every image it inserted and every file row and tag it attached to
// an image library.db already held. Undo removes exactly those, for the
// directories whose database is still in the `directories` folder; deleting
// a source database drops its ledger rows, after which they are the
// library's own.
//
// A source database is deleted only when nothing of it would be lost: every
// image hash, file path and tag (of a tag library.db has) of it is in
// library.db, and no collection member or watch-history entry of the
// primary library names its directory.
#pragma once

#include "services/migration/job.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::migration {

// Blocking: /verify's report (counts of images, image_files and image_tags
// in library.db against the sums over every <integer>.db of the folder).
// Throws AppError (500).
nlohmann::json count_migration_rows(ServiceContext& context);

// Blocking: undoes the ledger's rows of the directories whose database is
// still in the folder, one transaction per image; answers {"message":
// "Cleaned up {} migrated records from main database", "removed": <images
// rows deleted>, "success": true}. Throws AppError (500); what was undone
// before stays undone. The caller holds a MaintenanceScope.
nlohmann::json remove_migrated_main_rows(ServiceContext& context, MigrationJob& job);

// Blocking: every <integer>.db of the folder whose records are all in
// library.db is removed (pool forgotten and its connections awaited up to
// the job's pool_return_wait, the log checkpointed, then <id>.db, -wal and
// -shm); the others stay with a line "Failed to delete database for
// directory {}: {}". Answers the summary ({deleted, message, success} or
// with `error`). The caller holds a MaintenanceScope.
nlohmann::json delete_source_databases(ServiceContext& context, MigrationJob& job);

}  // namespace quillmarsh::services::migration
