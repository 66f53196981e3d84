/*
 * Takes a directory's files through three stages: disk work on several threads, one database
 * transaction for all rows, then thumbnails and events for what was imported. A file's position in
 * the batch is its identity throughout: it indexes the prepared files and the outcomes and is the
 * `seq` key of the staging tables, which is how rows find their way back to their results.
 * Preparing touches no database, so it can run ahead of the writing. Files the transaction leaves
 * undecided have an empty outcome and are listed in `individually`, and import_prepared fills
 * those in last through import_file.
 */
#include "services/importer/bulk_import.h"

#include "db/pool.h"
#include "services/context.h"
#include "services/events.h"
#include "services/file_tracker/record_changes.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <chrono>
#include <thread>

namespace quillmarsh::services::importer {
namespace {

// The parameters put the directory before the image, while the aggregate below is filled with the
// image first, so the initializer's order must follow ImportResult and not this signature.
ImportResult outcome(ImportStatus status, std::int64_t directory_id, std::optional<std::int64_t> image_id,
                     std::optional<std::string> filename, std::optional<std::string> message) {
  return {status, image_id, directory_id, std::move(filename), std::move(message)};
}

// The rows of a batch are staged in temporary tables and written with one
// statement per table: row by row, every insert would pay for its own
// statement journal over the many indexes and triggers of these tables.
// Every statement is kept on the connection for its next batch: concurrent
// single imports write batches of a handful of files, for which preparing
// the dozen statements anew cost more than running them.
constexpr std::string_view STAGING_TABLES[] = {
    "CREATE TEMP TABLE IF NOT EXISTS bulk_new_images (seq INTEGER PRIMARY KEY, filename TEXT, original_filename TEXT,"
    " file_hash TEXT, width INTEGER, height INTEGER, file_size INTEGER, import_source TEXT, created_at TEXT,"
    " file_created_at TEXT, file_modified_at TEXT, perceptual_hash TEXT, duration REAL)",
    "CREATE TEMP TABLE IF NOT EXISTS bulk_new_files (seq INTEGER PRIMARY KEY, file_hash TEXT, path TEXT,"
    " extension TEXT)",
};
// Temporary tables live as long as their connection, which goes back to a pool, so they are
// emptied and reused instead of being created for each batch.
constexpr std::string_view CLEAR_STAGING[] = {"DELETE FROM temp.bulk_new_images", "DELETE FROM temp.bulk_new_files"};

void run(const db::DbPool::Connection& connection, std::string_view sql) { connection.statement(sql).run(); }

// An empty value is bound as NULL explicitly because SQLite keeps bindings across a reset. Without
// that, a file with no duration staged after a two-minute video would inherit the video's
// duration.
template <class T>
void bind_optional(db::CachedStatement& statement, int position, const std::optional<T>& value) {
  if (!value)
    statement.bind_null(position);
  else if constexpr (std::is_floating_point_v<T>)
    statement.bind(position, static_cast<double>(*value));
  else if constexpr (std::is_integral_v<T>)
    statement.bind(position, static_cast<std::int64_t>(*value));
  else
    statement.bind(position, std::string_view(*value));
}

// Writes the batch; the indexes of paths recorded since the rescan's
// snapshot (or named twice in the batch), which go through import_file
// afterwards. Outcomes are decided before the rows are written, in the
// batch's order, exactly as one import after the other would decide them.
std::vector<std::size_t> write_batch(const db::DbPool::Connection& connection, const PreparedBatch& batch,
                                     std::vector<BulkImportOutcome>& outcomes, std::int64_t directory_id) {
  // Holds batch positions, not paths. A file listed here gets no row and no result in this
  // transaction.
  std::vector<std::size_t> recorded_meanwhile;
  std::vector<bool> named_again(batch.size());
  // The tables must exist before any statement naming them is prepared, since SQLite resolves
  // table names at preparation.
  for (const auto sql : STAGING_TABLES) run(connection, sql);
  for (const auto sql : CLEAR_STAGING) run(connection, sql);

  // Every path of the batch is staged first; what the database already
  // holds of these paths and contents is then looked up in one statement
  // each rather than row by row.
  {
    auto stage_file = connection.statement("INSERT INTO temp.bulk_new_files VALUES (?1, ?2, ?3, ?4)");
    // The views point into the strings of `batch`, which stays unchanged for the whole call.
    std::unordered_set<std::string_view> paths;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& item = batch[i];
      if (!item.facts) continue;
      // Only the first mention of a path is staged. For the paths a, b, a the third file gets
      // named_again[2] and is put off, so the transaction cannot write two rows for a.
      if (!paths.insert(item.path).second) {
        named_again[i] = true;
        recorded_meanwhile.push_back(i);
        continue;
      }
      stage_file.reset();
      // The batch position becomes the primary key, so `ORDER BY seq` in the later inserts follows
      // the batch's order.
      stage_file.bind(1, static_cast<std::int64_t>(i));
      stage_file.bind(2, std::string_view(item.facts->file_hash));
      stage_file.bind(3, std::string_view(item.path));
      stage_file.bind(4, std::string_view(item.facts->extension));
      stage_file.run();
    }
  }
  std::unordered_set<std::size_t> recorded;
  {
    // EXISTS gives each staged file at most once, however many rows already name its path.
    auto query = connection.statement(
        "SELECT f.seq FROM temp.bulk_new_files f WHERE EXISTS (SELECT 1 FROM image_files r "
        "WHERE r.original_path = f.path)");
    while (query.step()) recorded.insert(static_cast<std::size_t>(query.getColumn(0).getInt64()));
  }
  std::unordered_map<std::size_t, std::int64_t> known_content;
  {
    auto query =
        connection.statement("SELECT f.seq, i.id FROM temp.bulk_new_files f JOIN images i ON i.file_hash = f.file_hash");
    // emplace keeps the first image id it meets for a file, should the join return more than one.
    while (query.step())
      known_content.emplace(static_cast<std::size_t>(query.getColumn(0).getInt64()), query.getColumn(1).getInt64());
  }
  // The insert into image_files below copies every row still staged, so a path that already has a
  // record must leave the staging table first or it would be recorded twice.
  if (!recorded.empty()) {
    auto drop = connection.statement("DELETE FROM temp.bulk_new_files WHERE seq = ?1");
    for (const auto i : recorded) {
      drop.reset();
      drop.bind(1, static_cast<std::int64_t>(i));
      drop.run();
    }
  }

  {
    auto stage_image = connection.statement(
        "INSERT INTO temp.bulk_new_images VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    // Content first met in this batch: the index of the file that brings it.
    std::unordered_map<std::string_view, std::size_t> new_content;
    // All images of the batch share one creation time.
    const std::string created_at = events::format_timestamp(std::chrono::system_clock::now());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& item = batch[i];
      if (!item.facts || named_again[i]) continue;
      // Tested before the content lookup, because a recorded path may have known content too and
      // would otherwise be reported as a new path reference that is never written.
      if (recorded.contains(i)) {
        recorded_meanwhile.push_back(i);
        continue;
      }
      const auto& facts = *item.facts;
      if (auto existing = known_content.find(i); existing != known_content.end()) {
        outcomes[i].result = outcome(ImportStatus::Duplicate, directory_id, existing->second, std::nullopt,
                                     "Duplicate file (added new path reference)");
        continue;
      }
      // The first file with unknown content brings the image, and later ones only refer to it. If
      // files 0 and 4 share a hash the database lacks, 0 is Imported, 4 is Duplicate, and the
      // batch writes one images row but two image_files rows.
      if (!new_content.try_emplace(facts.file_hash, i).second) {
        // The image id is known once the batch's images are written.
        outcomes[i].result = outcome(ImportStatus::Duplicate, directory_id, std::nullopt, std::nullopt,
                                     "Duplicate file (added new path reference)");
        continue;
      }
      stage_image.reset();
      stage_image.bind(1, static_cast<std::int64_t>(i));
      stage_image.bind(2, std::string_view(facts.filename));
      stage_image.bind(3, std::string_view(facts.original_filename));
      stage_image.bind(4, std::string_view(facts.file_hash));
      bind_optional(stage_image, 5, facts.width);
      bind_optional(stage_image, 6, facts.height);
      stage_image.bind(7, facts.file_size);
      stage_image.bind(8, std::string_view(facts.import_source));
      stage_image.bind(9, std::string_view(created_at));
      bind_optional(stage_image, 10, facts.file_created_at);
      bind_optional(stage_image, 11, facts.file_modified_at);
      bind_optional(stage_image, 12, facts.perceptual_hash);
      bind_optional(stage_image, 13, facts.duration);
      stage_image.run();
      outcomes[i].result = outcome(ImportStatus::Imported, directory_id, std::nullopt, facts.filename, std::nullopt);
    }
  }
  // Repeated paths were collected in the first loop and recorded ones in the second, so the two
  // groups are merged back into batch order here.
  std::sort(recorded_meanwhile.begin(), recorded_meanwhile.end());

  // Images go in before their files, because the next statement finds each file's image id by
  // joining on the hash.
  run(connection,
      "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
      "duration, import_source, created_at, file_created_at, file_modified_at) "
      "SELECT filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, import_source, "
      "created_at, "
      "file_created_at, file_modified_at FROM temp.bulk_new_images ORDER BY seq");
  // Covers new images, duplicates of stored images and duplicates within the batch alike, since by
  // now the content of each staged file has an images row.
  run(connection,
      "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
      "SELECT i.id, f.path, f.extension, 1, 'available' FROM temp.bulk_new_files f "
      "JOIN images i ON i.file_hash = f.file_hash ORDER BY f.seq");
  {
    auto written =
        connection.statement("SELECT f.seq, i.id FROM temp.bulk_new_files f JOIN images i ON i.file_hash = f.file_hash");
    // Supplies the ids that were unknown when the outcomes were decided, for new images and for
    // duplicates within the batch.
    while (written.step()) {
      auto& result = outcomes[static_cast<std::size_t>(written.getColumn(0).getInt64())].result;
      if (result) result->image_id = written.getColumn(1).getInt64();
    }
  }
  for (const auto sql : CLEAR_STAGING) run(connection, sql);
  return recorded_meanwhile;
}

// Turns an exception into error text, so one failing file does not stop the ones after it.
BulkImportOutcome one_by_one(const services::ServiceContext& state, const db::library::Library& library,
                             file_tracker::RecordChanges& changes, const PreparedFile& file) {
  BulkImportOutcome result;
  try {
    result.result = import_file(state, library, file.path, changes, file.fast_import);
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

}  // namespace

// Leaves one of `facts`, `early` and `error` set. Later stages take the presence of `facts` as the
// sign that a file still needs the database.
PreparedFile prepare_file(std::string path, std::int64_t directory_id, bool fast_import) {
  PreparedFile prepared;
  prepared.path = std::move(path);
  prepared.fast_import = fast_import;
  const std::string& file = prepared.path;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted and a dangling one counts
  // as not found.
  if (::stat(file.c_str(), &info) != 0) {
    prepared.early = outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "File not found");
  } else if (!S_ISREG(info.st_mode)) {
    prepared.early = outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "Not a file");
  } else {
    try {
      prepared.facts = describe_new_file(file, fast_import);
    } catch (const std::exception& error) {
      prepared.error = error.what();
    }
  }
  return prepared;
}

// Threads draw positions from a shared counter, so each slot of `batch` is written by a single
// thread without a lock and the result keeps the order of `paths`, whichever file finishes first.
PreparedBatch prepare_files(std::vector<std::string> paths, std::int64_t directory_id, std::size_t threads,
                            bool fast_import) {
  PreparedBatch batch(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++)
      batch[i] = prepare_file(std::move(paths[i]), directory_id, fast_import);
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread works too: 8 threads for 3 paths start 2 workers, and
  // no more threads run than there are files.
  for (std::size_t i = 1; i < threads && i < paths.size(); ++i) workers.emplace_back(work);
  work();
  for (auto& worker : workers) worker.join();
  return batch;
}

WrittenBatch write_prepared(const db::library::Library& library, std::int64_t directory_id, const PreparedBatch& batch) {
  WrittenBatch written;
  auto& outcomes = written.outcomes;
  outcomes.resize(batch.size());
  bool anything = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].early) outcomes[i].result = batch[i].early;
    if (batch[i].error) outcomes[i].error = batch[i].error;
    anything |= batch[i].facts.has_value();
  }
  // With nothing but early outcomes and errors, no connection or write lock is taken.
  if (!anything) return written;

  try {
    auto connection = library.directory_dbs().get_pool(directory_id).get();
    SQLite::Database& db = *connection;
    // After the connection, never before: see directory_write_turn.
    std::lock_guard writing(directory_write_turn(library, directory_id));
    // Taking the write lock at the start keeps other writers out between the lookups and the
    // inserts, so what the lookups found still holds at the commit.
    run(connection, "BEGIN IMMEDIATE");
    try {
      written.individually = write_batch(connection, batch, outcomes, directory_id);
      run(connection, "COMMIT");
    } catch (...) {
      // SQLite ends the transaction itself after some errors. A ROLLBACK would then fail and hide
      // the original exception, so it is sent only while a transaction is open.
      if (!sqlite3_get_autocommit(db.getHandle())) db.exec("ROLLBACK");
      throw;
    }
  } catch (const std::exception&) {
    // The batch as a whole failed (no database, busy beyond the wait, a
    // constraint): each file gets import_file's own handling and errors.
    written.individually.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].facts) continue;
      // Results decided before the rollback describe rows that no longer exist, so they are
      // cleared. Files without `facts` keep the early outcome or error copied above.
      outcomes[i].result.reset();
      written.individually.push_back(i);
    }
  }
  return written;
}

std::vector<BulkImportOutcome> import_prepared(const services::ServiceContext& state, const db::library::Library& library,
                                               std::int64_t directory_id, const PreparedBatch& batch) {
  // One recount for the whole batch, once its connection is back in the pool.
  file_tracker::RecordChanges changes(state.events.library, library, directory_id);
  // On return the rows are committed and the connection and write turn released, so the slower
  // thumbnail work below holds up no other writer.
  auto written = write_prepared(library, directory_id, batch);
  auto& outcomes = written.outcomes;

  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& result = outcomes[i].result;
    // Duplicates add no image and need no event or thumbnail. Files put off have an empty result
    // here and are skipped until the last loop.
    if (!result || result->status != ImportStatus::Imported || !batch[i].facts) continue;
    changes.counts_changed();
    if (!batch[i].fast_import) make_thumbnail(library, batch[i].path, batch[i].facts->file_hash);
    events::broadcast_event(
        state.events.library, events::kImageAdded,
        {{"directory_id", directory_id},
         {"filename", *result->filename},
         {"image_id", *result->image_id},
         {"library_id", library.uuid()},
         {"thumbnail", thumbnail_url(*result->image_id, directory_id, library.uuid(), batch[i].facts->file_hash)}});
  }
  // Runs after the commit, so import_file sees the batch's rows, including the first mention of a
  // path that was named twice.
  for (const auto i : written.individually) outcomes[i] = one_by_one(state, library, changes, batch[i]);
  return outcomes;
}

}  // namespace quillmarsh::services::importer
