#include "services/importer/bulk_import.h"

#include "services/context.h"
#include "services/events.h"
#include "services/file_tracker/record_changes.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillmarsh::services::importer {
namespace {

ImportResult outcome(ImportStatus status, std::int64_t directory_id, std::optional<std::int64_t> image_id,
                     std::optional<std::string> filename, std::optional<std::string> message) {
  return {status, image_id, directory_id, std::move(filename), std::move(message)};
}

PreparedFile prepare(std::string path, std::int64_t directory_id) {
  PreparedFile prepared;
  prepared.path = std::move(path);
  const std::string& file = prepared.path;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    prepared.early = outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "File not found");
  } else if (!S_ISREG(info.st_mode)) {
    prepared.early = outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, "Not a file");
  } else {
    try {
      prepared.facts = describe_new_file(file);
    } catch (const std::exception& error) {
      prepared.error = error.what();
    }
  }
  return prepared;
}

std::optional<std::int64_t> single_id(SQLite::Statement& query, const std::string& key) {
  query.reset();
  query.bind(1, key);
  if (query.executeStep()) return query.getColumn(0).getInt64();
  return std::nullopt;
}

// Writes the batch; the indexes of paths recorded since the rescan's
// snapshot, which go through import_file afterwards.
std::vector<std::size_t> write_batch(SQLite::Database& db, const PreparedBatch& batch,
                                     std::vector<BulkImportOutcome>& outcomes, std::int64_t directory_id) {
  std::vector<std::size_t> recorded_meanwhile;
  SQLite::Statement path_lookup(db, "SELECT image_id FROM image_files WHERE original_path = ?1");
  SQLite::Statement hash_lookup(db, "SELECT id FROM images WHERE file_hash = ?1");
  SQLite::Statement insert_reference(db,
                                     "INSERT OR IGNORE INTO image_files (image_id, original_path, file_extension, "
                                     "file_exists, file_status) VALUES (?1, ?2, ?3, 1, 'available')");
  SQLite::Statement insert_image(db,
                                 "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, "
                                 "height, file_size, duration, import_source, created_at, file_created_at, "
                                 "file_modified_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10)");
  auto add_reference = [&](std::int64_t image_id, const std::string& path, const std::string& extension) {
    insert_reference.reset();
    insert_reference.bind(1, image_id);
    insert_reference.bind(2, path);
    insert_reference.bind(3, extension);
    insert_reference.exec();
    return db.getChanges() > 0;
  };

  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& item = batch[i];
    if (!item.facts) continue;
    const auto& facts = *item.facts;
    const std::string& path = item.path;
    if (single_id(path_lookup, path)) {
      recorded_meanwhile.push_back(i);
      continue;
    }
    if (auto existing = single_id(hash_lookup, facts.file_hash)) {
      const bool added = add_reference(*existing, path, facts.extension);
      outcomes[i].result = outcome(ImportStatus::Duplicate, directory_id, *existing, std::nullopt,
                                   added ? "Duplicate file (added new path reference)" : "Path already imported");
      continue;
    }
    insert_image.reset();
    insert_image.bind(1, facts.filename);
    insert_image.bind(2, facts.original_filename);
    insert_image.bind(3, facts.file_hash);
    bind_optional(insert_image, 4, facts.width);
    bind_optional(insert_image, 5, facts.height);
    insert_image.bind(6, facts.file_size);
    insert_image.bind(7, facts.import_source);
    insert_image.bind(8, events::format_timestamp(std::chrono::system_clock::now()));
    bind_optional(insert_image, 9, facts.file_created_at);
    bind_optional(insert_image, 10, facts.file_modified_at);
    insert_image.exec();
    const std::int64_t image_id = db.getLastInsertRowid();
    add_reference(image_id, path, facts.extension);
    outcomes[i].result = outcome(ImportStatus::Imported, directory_id, image_id, facts.filename, std::nullopt);
  }
  return recorded_meanwhile;
}

BulkImportOutcome one_by_one(const services::ServiceContext& state, const db::library::Library& library,
                             file_tracker::RecordChanges& changes, const std::string& path) {
  BulkImportOutcome result;
  try {
    result.result = import_file(state, library, path, changes, true);
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

}  // namespace

PreparedBatch prepare_files(std::vector<std::string> paths, std::int64_t directory_id, std::size_t threads) {
  PreparedBatch batch(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) batch[i] = prepare(std::move(paths[i]), directory_id);
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < threads && i < paths.size(); ++i) workers.emplace_back(work);
  work();
  for (auto& worker : workers) worker.join();
  return batch;
}

std::vector<BulkImportOutcome> import_prepared(const services::ServiceContext& state, const db::library::Library& library,
                                               std::int64_t directory_id, const PreparedBatch& batch) {
  // One recount for the whole batch, once its connection is back in the pool.
  file_tracker::RecordChanges changes(state.events.library, library, directory_id);
  std::vector<BulkImportOutcome> outcomes(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].early) outcomes[i].result = batch[i].early;
    if (batch[i].error) outcomes[i].error = batch[i].error;
  }

  std::vector<std::size_t> individually;
  try {
    auto connection = library.directory_dbs().get_pool(directory_id).get();
    SQLite::Database& db = *connection;
    db.exec("BEGIN IMMEDIATE");
    try {
      individually = write_batch(db, batch, outcomes, directory_id);
      db.exec("COMMIT");
    } catch (...) {
      if (!sqlite3_get_autocommit(db.getHandle())) db.exec("ROLLBACK");
      throw;
    }
  } catch (const std::exception&) {
    // The batch as a whole failed (no database, busy beyond the wait, a
    // constraint): each file gets import_file's own handling and errors.
    individually.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].facts) continue;
      outcomes[i].result.reset();
      individually.push_back(i);
    }
  }

  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& result = outcomes[i].result;
    if (!result || result->status != ImportStatus::Imported || !batch[i].facts) continue;
    changes.counts_changed();
    events::broadcast_event(
        state.events.library, events::kImageAdded,
        {{"directory_id", directory_id},
         {"filename", *result->filename},
         {"image_id", *result->image_id},
         {"library_id", library.uuid()},
         {"thumbnail", thumbnail_url(*result->image_id, directory_id, library.uuid(), batch[i].facts->file_hash)}});
  }
  for (const auto i : individually) outcomes[i] = one_by_one(state, library, changes, batch[i].path);
  return outcomes;
}

}  // namespace quillmarsh::services::importer
