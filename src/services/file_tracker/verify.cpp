/*
 * Compares the file records of a directory's database with the disk and writes back what differs.
 * The record list is read in full first; then, batch by batch, `decide` turns each row into an
 * Action by looking at the disk, and `apply` carries out the actions that need a write inside one
 * transaction. Image removals and thumbnail releases wait in a BatchResult until that transaction
 * has committed, so neither acts on a deletion that was rolled back. The library-wide entry
 * repeats this per directory and holds the first DomainError back until the others have been
 * tried.
 */
#include "services/file_tracker/verify.h"

#include "db/directory_db.h"
#include "services/file_tracker/other_directories.h"
#include "services/file_tracker/presence.h"
#include "services/file_tracker/record_changes.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/cleanup.h"
#include "util/log.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services::file_tracker {
namespace {

using util::DomainError;

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::services::task_queue"); }

// Rows written per transaction: few enough that the watcher and the imports
// never wait long for the database, many enough that a large directory does
// not pay a commit per record.
constexpr std::size_t kRowsPerTransaction = 256;

// A snapshot taken before any write of the run, so `path` may be out of date by the time its batch
// is applied; removal checks it against the table again.
struct FileRow {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string path;
  bool available = false;  // file_exists 1 and 'available': a present file needs no write
};

enum class Action {
  Keep,         // nothing changes and nothing is counted
  Present,      // verified, and already recorded so: no write
  Confirm,      // verified, recorded available again
  Remove,
  MarkOffline,
};

std::vector<FileRow> read_rows(SQLite::Database& db) {
  std::vector<FileRow> rows;
  try {
    // A NULL file_status makes this comparison NULL, so such rows are left out along with the
    // offline ones.
    SQLite::Statement query(db,
                            "SELECT id, image_id, original_path, file_exists, file_status FROM image_files "
                            "WHERE file_status != 'drive_offline'");
    while (query.executeStep()) {
      // A row whose columns cannot be read is not looked at.
      if (!query.getColumn(0).isInteger() || !query.getColumn(1).isInteger() || !query.getColumn(2).isText())
        continue;
      // Both columns must agree: a row with file_exists 1 but another status counts as not
      // available, and gets a Confirm write if its file is found.
      const bool available = query.getColumn(3).isInteger() && query.getColumn(3).getInt64() == 1 &&
                             query.getColumn(4).isText() && query.getColumn(4).getString() == "available";
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getInt64(), query.getColumn(2).getString(),
                      available});
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  return rows;
}

// What the disk says about one record.
Action decide(const FileRow& row, const std::optional<std::string>& root, std::optional<RootState> root_state,
              HoldingRoots& watched, const SuppressedPaths* suppressed) {
  // Comes before any disk lookup, since a file in the middle of a move could look missing.
  if (suppressed && suppressed->is_suppressed(row.path)) return Action::Keep;
  if (root && root_state && lies_under(*root, row.path)) {
    // The file is looked up before the root's state is considered, so a file that is found is
    // verified whatever check_root said.
    const auto lookup = look_up_file(row.path);
    if (lookup == FileLookup::Present) return row.available ? Action::Present : Action::Confirm;
    if (*root_state != RootState::Online) return Action::MarkOffline;
    // The root is Online from here on, so the lookup alone decides; a result that does not count
    // as deleted leaves the record untouched.
    return counts_as_deleted(*root_state, lookup) ? Action::Remove : Action::Keep;
  }
  // Outside its own root (a file moved into another watched directory, a
  // moved folder): the root that holds it vouches, if any.
  switch (watched.classify(row.path)) {
    case PathAvailability::Present:
      return row.available ? Action::Present : Action::Confirm;
    case PathAvailability::Missing:
      return Action::Remove;
    case PathAvailability::DriveOffline:
      break;
  }
  return Action::MarkOffline;
}

// The statements of one run, prepared once.
struct Statements {
  // The statements belong to `db` and must be destroyed before its connection is given back;
  // run_verify_files ensures this by declaring them after the connection.
  explicit Statements(SQLite::Database& db)
      : confirm(db, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1"),
        mark_offline(db, "UPDATE image_files SET file_status = 'drive_offline', last_verified_at = ?1 WHERE id = ?2"),
        still_recorded(db, "SELECT 1 FROM image_files WHERE id = ?1 AND original_path = ?2"),
        count_files(db, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1"),
        image_hash(db, "SELECT file_hash FROM images WHERE id = ?1"),
        remove_image(db, "DELETE FROM images WHERE id = ?1"),
        remove_file(db, "DELETE FROM image_files WHERE id = ?1") {}

  SQLite::Statement confirm;
  SQLite::Statement mark_offline;
  SQLite::Statement still_recorded;
  SQLite::Statement count_files;
  SQLite::Statement image_hash;
  SQLite::Statement remove_image;
  SQLite::Statement remove_file;
};

// The number of file records of an image; nothing when it cannot be read.
std::optional<std::int64_t> count_image_files(SQLite::Statement& count, std::int64_t image_id) {
  try {
    // SQLite refuses new bindings on a statement that was stepped and not reset, so each use
    // starts with a reset. Resetting again after the read keeps no cursor open.
    count.tryReset();
    count.bind(1, image_id);
    std::optional<std::int64_t> result;
    if (count.executeStep()) result = count.getColumn(0).getInt64();
    count.tryReset();
    return result;
  } catch (const SQLite::Exception&) {
    count.tryReset();
    return std::nullopt;
  }
}

// What one batch did, kept apart from the run's totals until its commit. If the transaction fails,
// this is dropped with it.
struct BatchResult {
  VerifyCounts counts;
  std::vector<std::int64_t> removed_images;
  std::vector<std::string> released_hashes;
};

// Applies the writes of one batch inside the caller's transaction. Throws SQLite::Exception.
void apply(Statements& statements, const FileRow& row, Action action, const std::string& now, BatchResult& result) {
  switch (action) {
    case Action::Keep:
    case Action::Present:
      return;
    case Action::Confirm:
      statements.confirm.tryReset();
      statements.confirm.bind(1, row.id);
      statements.confirm.exec();
      ++result.counts.verified;
      return;
    case Action::MarkOffline:
      statements.mark_offline.tryReset();
      statements.mark_offline.bind(1, now);
      statements.mark_offline.bind(2, row.id);
      statements.mark_offline.exec();
      ++result.counts.drive_offline;
      return;
    case Action::Remove:
      break;
  }
  // A move may have renamed the record since the list was read.
  statements.still_recorded.tryReset();
  statements.still_recorded.bind(1, row.id);
  statements.still_recorded.bind(2, row.path);
  const bool recorded = statements.still_recorded.executeStep();
  statements.still_recorded.tryReset();
  // The record is gone or has another path now, so the disk check no longer applies to it; nothing
  // is deleted or counted.
  if (!recorded) return;
  const auto files_of_image = count_image_files(statements.count_files, row.image_id);
  if (!files_of_image) return;  // the image and all its files stay
  // The count includes this row and sees earlier deletions of the same transaction. If both files
  // of an image are missing, the first row finds 2 and removes only itself; the second finds 1 and
  // takes the image too.
  if (*files_of_image < 2) {
    // The hash has to be read before the image row is deleted, as it is needed afterwards to
    // release the thumbnail.
    statements.image_hash.tryReset();
    statements.image_hash.bind(1, row.image_id);
    if (statements.image_hash.executeStep() && statements.image_hash.getColumn(0).isText())
      result.released_hashes.push_back(statements.image_hash.getColumn(0).getString());
    statements.image_hash.tryReset();
    statements.remove_image.tryReset();
    statements.remove_image.bind(1, row.image_id);
    // An image row that was already gone changes no rows and is not announced.
    if (statements.remove_image.exec() > 0) result.removed_images.push_back(row.image_id);
  }
  statements.remove_file.tryReset();
  statements.remove_file.bind(1, row.id);
  statements.remove_file.exec();
  // Counts the record even if deleting the image already took its file row and the statement above
  // found nothing.
  ++result.counts.deleted;
}

// Only a database that does not exist gives an empty result; other failures to get the pool are
// thrown as Internal.
std::optional<db::DbPool> existing_pool(const db::library::Library& library, std::int64_t directory_id) {
  try {
    return library.directory_dbs().get_pool(directory_id);
  } catch (const db::directory_db::DirectoryDatabaseNotFound&) {
    return std::nullopt;
  } catch (const std::exception& error) {
    throw DomainError::internal(error.what());
  }
}

}  // namespace

VerifyCounts run_verify_files(const events::EventSender& events, const db::library::Library& library,
                              std::int64_t directory_id, const SuppressedPaths* suppressed) {
  const auto pool = existing_pool(library, directory_id);
  if (!pool) return {};
  const auto root = importer::watched_directory_path(library, directory_id);

  RecordChanges changes(events, library, directory_id);
  std::optional<db::DbPool::Connection> connection;
  try {
    connection.emplace(pool->get());
  } catch (const std::exception& error) {
    throw DomainError::from_pool(error);
  }
  SQLite::Database& db = **connection;
  const auto rows = read_rows(db);

  std::optional<RootState> root_state;
  if (root) {
    // One listed record under the root is enough to tell check_root that files are expected there.
    // Rows already marked offline are not in the list and do not count.
    bool held_files = false;
    for (const auto& row : rows)
      if (lies_under(*root, row.path)) {
        held_files = true;
        break;
      }
    root_state = check_root(*root, held_files);
  }

  HoldingRoots watched(library);
  VerifyCounts total;
  std::optional<Statements> statements;
  std::vector<Action> actions;
  actions.reserve(kRowsPerTransaction);
  // With 600 rows the batches cover indexes 0-255, 256-511 and 512-599.
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerTransaction) {
    const std::size_t end = std::min(rows.size(), start + kRowsPerTransaction);
    actions.clear();
    bool writes = false;
    BatchResult batch;
    for (std::size_t i = start; i < end; ++i) {
      // The disk is consulted before the transaction opens, so slow lookups never hold the
      // database's write lock.
      actions.push_back(decide(rows[i], root, root_state, watched, suppressed));
      // Counted here because `apply` returns at once for Present; Confirm is counted there
      // instead.
      if (actions.back() == Action::Present) ++batch.counts.verified;
      writes = writes || (actions.back() != Action::Keep && actions.back() != Action::Present);
    }
    if (writes) {
      try {
        // Prepared at the first batch that writes, so a run that finds nothing to change prepares
        // none of them.
        if (!statements) statements.emplace(db);
        const std::string now = events::format_timestamp(std::chrono::system_clock::now());
        // IMMEDIATE takes the write lock at the start, so no other connection can change a record
        // between the checks in `apply` and its deletes. Leaving by an exception rolls the batch
        // back.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // `actions` holds this batch only, hence the offset: row 300 belongs to the batch starting
        // at 256 and uses actions[44].
        for (std::size_t i = start; i < end; ++i) apply(*statements, rows[i], actions[i - start], now, batch);
        transaction.commit();
      } catch (const SQLite::Exception& error) {
        throw DomainError::from_sqlite(error);
      }
    }
    total.verified += batch.counts.verified;
    total.deleted += batch.counts.deleted;
    total.drive_offline += batch.counts.drive_offline;
    for (const auto image_id : batch.removed_images) changes.removed(image_id);
    // After the commit, so that the check for other images sees the deletion.
    for (const auto& hash : batch.released_hashes) importer::release_thumbnail(library, hash);
  }
  return total;
}

void verify_library_files(const events::EventSender& events, const db::library::Library& library,
                          std::optional<std::int64_t> directory_id, const SuppressedPaths* suppressed) {
  const auto log_counts = [](const VerifyCounts& counts) {
    logger()->info("[TaskQueue] Verify complete: {} verified, {} deleted, {} offline", counts.verified, counts.deleted,
                   counts.drive_offline);
  };
  // With a single directory a failure goes straight to the caller, without the warning logged
  // below.
  if (directory_id) {
    log_counts(run_verify_files(events, library, *directory_id, suppressed));
    return;
  }
  std::vector<std::int64_t> ids;
  {
    // The ids are collected in their own scope, so the library connection is released before the
    // long disk work begins.
    auto connection = importer::library_connection(library);
    try {
      SQLite::Statement query(*connection, "SELECT id FROM watch_directories ORDER BY id");
      while (query.executeStep())
        if (query.getColumn(0).isInteger()) ids.push_back(query.getColumn(0).getInt64());
    } catch (const SQLite::Exception& error) {
      throw DomainError::from_sqlite(error);
    }
  }
  std::optional<DomainError> first_failure;
  for (const auto id : ids) {
    // Only DomainError is held back; another exception type would end the loop at once.
    try {
      log_counts(run_verify_files(events, library, id, suppressed));
    } catch (const DomainError& error) {
      logger()->warn("[TaskQueue] Verify failed for directory {}: {}", id, error.text());
      if (!first_failure) first_failure = error;
    }
  }
  if (first_failure) throw *first_failure;
}

}  // namespace quillmarsh::services::file_tracker
