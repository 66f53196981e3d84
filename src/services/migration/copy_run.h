// The copy run: the records of a list of per-directory databases copied into
// the primary library's library.db, one directory after the other, with the
// job record and the migration events kept up to date.
//
// Each image goes in whole or not at all: its row (or its match by
// file_hash), its file rows, its tags and the ledger rows that say what the
// copy added commit in one transaction, up to 500 images to a transaction. A
// run that is killed leaves only whole images, and the next run completes
// the rest (images match by file_hash, files by path, tags by their key).
// The stop is seen between directories. Nothing here creates a database: an
// id without <id>.db counts 0 and fails its copy with the opening error.
//
// Log lines go to the target "quillmarsh_lib::routes::migration".
#pragma once

#include "services/migration/job.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::migration {

inline constexpr const char* LOG_TARGET = "quillmarsh_lib::routes::migration";
// Images that share one transaction of the copy.
inline constexpr std::int64_t COPY_BATCH_IMAGES = 500;

// The name of a directory in the run's events and messages (and in the
// import checks): `name` when set, else the last component of `path` when
// it is a normal name, else the whole path.
std::string directory_display_name(const std::string& path, const std::optional<std::string>& name);

// The run behind both starts, begun by MigrationJob::begin_run with
// `generation`. Clears run_active (end_run) as its last step on every way
// out. Sends migration_progress before each found directory and
// migration_completed {directories_completed, total_failed, total_migrated,
// total_skipped} at its end, on `context->events.migration`.
boost::asio::awaitable<void> run_migration(std::shared_ptr<ServiceContext> context,
                                           std::shared_ptr<MigrationJob> job, std::vector<std::int64_t> directory_ids,
                                           std::uint64_t generation);

// Blocking: the image rows of the listed databases that exist (a missing or
// unopenable one adds 0; none is created).
std::int64_t count_source_images(ServiceContext& context, const std::vector<std::int64_t>& directory_ids);

struct DirectoryRow {
  std::optional<std::string> path;
  std::optional<std::string> name;
};
// Blocking: the watch_directories row of `directory_id`, or nothing.
std::optional<DirectoryRow> lookup_directory(ServiceContext& context, std::int64_t directory_id);

struct DirectoryCopyResult {
  std::vector<std::string> messages;
  std::int64_t handled = 0;
  std::int64_t skipped = 0;
  // Failed image inserts plus unreadable source rows.
  std::int64_t failed = 0;
};
// Blocking: one directory copied into library.db (never throws as a whole).
// Stops before writing more when `generation` is no longer the job's.
DirectoryCopyResult copy_directory_to_main(ServiceContext& context, MigrationJob& job, std::uint64_t generation,
                                           const std::string& display_name, std::int64_t directory_id);

}  // namespace quillmarsh::services::migration
