// Importing many files of one directory at once, for the rescan, the import
// batcher and concurrent single imports: the same outcome as import_file for
// each file, in order, but with the file work (hashing, headers; for a normal
// import also the sampled hash and the video probe) done ahead of the
// database work and the rows of a whole batch written in one transaction, so
// a first scan of a large folder is bound by the disk, not by one commit per
// file.
//
// Within the transaction (taken with the write lock up front) the path and
// content lookups see every row written before, so duplicates, paths
// recorded meanwhile and identical files within the batch end exactly as
// import_file would end them. Should the batch fail as a whole, each of its
// files is imported again one by one with import_file. The directory's
// counters are recounted once per batch. Thumbnails of a normal import are
// made after the transaction. Blocking.
#pragma once

#include "db/library.h"
#include "services/importer/import.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::importer {

struct BulkImportOutcome {
  std::optional<ImportResult> result;  // what import_file would return
  std::optional<std::string> error;    // the display text of the DomainError it would throw
};

// The file work of a batch, done ahead of its database work: a rescan
// prepares the next batch while the last one is written.
struct PreparedFile {
  std::string path;
  std::optional<NewFileFacts> facts;
  std::optional<ImportResult> early;  // decided without the database (missing, not a file)
  std::optional<std::string> error;
  bool fast_import = true;  // as import_file's flag: facts, thumbnail and the one-by-one import follow it
};
using PreparedBatch = std::vector<PreparedFile>;

// The file work of one file (describe_new_file), or its early outcome or error.
PreparedFile prepare_file(std::string path, std::int64_t directory_id, bool fast_import);

// Hashes and reads the headers of `paths` on `threads` threads (at least 1).
PreparedBatch prepare_files(std::vector<std::string> paths, std::int64_t directory_id, std::size_t threads,
                            bool fast_import = true);

// The database work of a batch alone: its rows in one transaction, with no
// event, thumbnail or recount. `outcomes` holds what the transaction
// decided (the early outcomes and errors included); `individually` the
// files still to go through import_file one by one: paths recorded since
// they were prepared, paths named twice, or every prepared file when the
// transaction failed.
struct WrittenBatch {
  std::vector<BulkImportOutcome> outcomes;
  std::vector<std::size_t> individually;
};
WrittenBatch write_prepared(const db::library::Library& library, std::int64_t directory_id, const PreparedBatch& batch);

// One outcome per file, in the batch's order.
std::vector<BulkImportOutcome> import_prepared(const services::ServiceContext& state, const db::library::Library& library,
                                               std::int64_t directory_id, const PreparedBatch& batch);

}  // namespace quillmarsh::services::importer
