// The rescan of one watched directory: the body of a `scan_directory` task
// and the safety net of the live watcher. It walks the directory, imports
// every media file the directory admits (images and videos into its
// directory database, audio into the library's music index), optionally
// removes the records of files that are gone (through the shared
// missing-versus-offline check), and stores fresh counts and the scan time on
// the directory's `watch_directories` row.
//
// Files already recorded whose modification time matches the record are
// recognised from one query made before the walk, without touching the
// database per file, so a rescan of an unchanged directory costs little more
// than the walk itself. A file that another directory database of the
// library records (a batch move put it here) is that record's, read the same
// way once before the walk, and is not imported (other_directories.h). Paths
// below a folder named exactly "dumpster" are
// never imported, nor is anything in a program-owned folder (the data
// directory, a library's thumbnails and the like: db/owned_paths.h). Blocking: run it on a worker or the blocking pool.
#pragma once

#include "db/library.h"
#include "util/domain_error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quillmarsh::services {
struct ServiceContext;
}


namespace quillmarsh::services::file_tracker {

struct ScanResult {
  std::uint64_t found = 0;       // files handed to an import (or recognised as recorded)
  std::uint64_t imported = 0;    // new images and videos, plus music imports that succeeded
  std::uint64_t duplicates = 0;  // image or video imports that found the path or content recorded, here or elsewhere
  std::uint64_t errors = 0;      // failed imports of any kind
  std::uint64_t removed = 0;     // file rows deleted by the clean-up
};

struct RescanRequest {
  std::int64_t directory_id = 0;
  std::string directory_path;
  bool recursive = true;
  bool clean_deleted = false;
  bool fast_import = true;
};

// Throws util::DomainError: Invalid "Directory does not exist: {}" when the
// path is not a directory (nothing changed); otherwise Internal errors of the
// step that failed ("Connection pool error: {}", "Database error: {}", "IO
// error: {}", the directory database's own text). Logs "[TaskQueue] Scan
// complete{ (fast)}: {} found, {} imported, {} duplicates, {} errors" on success.
ScanResult rescan_directory(const std::shared_ptr<services::ServiceContext>& state, const db::library::Library& library,
                            const RescanRequest& request);

}  // namespace quillmarsh::services::file_tracker
