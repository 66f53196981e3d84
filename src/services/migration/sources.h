// What the migration page reads before a copy, and the two starts: the
// directory list with each database's counts, the checks of what stands in
// the way of a copy, and the start of a copy run.
//
// The migrate and import pairs differ only in the details their Kind names;
// everything else is one code path.
#pragma once

#include "services/migration/job.h"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SQLite {
class Statement;
}

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::migration {

enum class StartKind {
  Migrate,  // /validate, /start: mode full or selective, whole-path names, sampled files
  Import,   // /import/validate, /import/start: an empty list means all, last-component names
};

// The directory list of a request, decided by its kind and mode: for
// Migrate, `mode` is "full" (every watched directory; the ids ignored) or
// "selective" (the ids as given); for Import the ids as given, or every
// watched directory when empty.
struct SourceSelection {
  StartKind kind = StartKind::Migrate;
  std::string mode;  // "full" / "selective" for Migrate; not read for Import
  std::vector<std::int64_t> directory_ids;
};

// The ids of every watch_directories row, from an open "SELECT id FROM
// watch_directories", in the order the database gives them; unreadable ids
// skipped, a failing step ends the list.
std::vector<std::int64_t> all_watch_directory_ids(SQLite::Statement& statement);

// Blocking: GET /directories' {"directories": [...]}. Never opens a
// directory whose <id>.db is missing. Throws AppError (500).
nlohmann::json list_migration_directories(ServiceContext& context);

// Blocking: the validation report of /validate or /import/validate. Throws
// AppError (500).
nlohmann::json validate_sources(ServiceContext& context, const SourceSelection& selection);

// The start of /start or /import/start, on the request's task: decides the
// list (AppError 400 "Selective mode requires at least one directory_id",
// "No directories to migrate" / "No directories to import", 500 on the
// main database), begins the run in one section with the job (400 "A
// migration is already in progress"), sends migration_started
// {"directory_count", "mode"} ("full"/"selective", or "import") and spawns
// run_migration on `executor`. Answers {"message": "Migration started" /
// "Import started", "success": true}.
nlohmann::json start_sources(std::shared_ptr<ServiceContext> context, std::shared_ptr<MigrationJob> job,
                             const SourceSelection& selection, const boost::asio::any_io_executor& executor);

}  // namespace quillmarsh::services::migration
