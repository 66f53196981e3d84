// Pruning a watched directory: every file of every image that is not a
// favourite moves into the dumpster (dumpster.h), and the records of the
// moved files go; favourites stay where they are.
//
// What it guarantees:
//   - nothing already in the dumpster is replaced: a taken name becomes
//     "<stem> (1).<ext>", "(2)", ... (chosen atomically, never overwritten);
//   - a move to another file system copies the file, flushes the copy to
//     disk (file and folder) and only then removes the original; a partial
//     copy is removed again;
//   - a file's records go only once it was moved, or when the shared
//     missing-versus-offline check (presence.h) says it was deleted; a file
//     that cannot be looked up or moved keeps its records and counts as
//     failed;
//   - an image row goes only with its last file row, and stays when the
//     number of its remaining files cannot be read (its other file rows
//     would go with it); its thumbnail goes only with the image row, and
//     only when no other image of the library shows it;
//   - every source path is registered with the program-made-move suppression
//     set while it is moved and its records change, so the watcher leaves
//     those records to the prune;
//   - a file already inside the dumpster stays where it is; only its records go;
//   - it starts only when the directory's root is there and online.
//
// Not one transaction: a move is final once done and a failure of one file
// leaves that file and its records alone. Records are removed after all
// files were handled. Images that go are announced with `image_removed` and
// the directory's counters are recounted (record_changes.h).
//
// Log target "quillmarsh_lib::routes::directories" ("[Prune] ..."). Blocking.
#pragma once

#include "services/file_tracker/contained_ops.h"

#include "db/library.h"
#include "util/domain_error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::services {
struct ServiceContext;
}

namespace quillmarsh::services::file_tracker {

struct PruneSummary {
  std::int64_t moved = 0;   // files moved, plus files confirmed deleted; their records are gone
  std::int64_t failed = 0;  // files left in place with their records
  std::filesystem::path dumpster;
};

// Prunes directory `directory_id` of `library` into the default dumpster or
// `dumpster_path` (dumpster.h). Throws util::DomainError:
//   NotFound "Directory not found"            no watch_directories row
//   Invalid "Directory path does not exist"   the root is absent, unreadable or emptied
//   the refusals of choose_dumpster (dumpster.h)
//   Internal: the directory database's own error text, "Connection pool
//   error: {}", "Database error: {}"
// A directory without a database has nothing recorded: nothing moves.
PruneSummary prune_directory(const services::ServiceContext& state, const db::library::Library& library,
                             std::int64_t directory_id, const std::optional<std::string>& dumpster_path,
                             bool from_host_machine);

// Moves `source` into the dumpster at `wanted` or, when that name is taken,
// the first free numbered name (dumpster.h), creating missing folders
// (move_file_inside, file_move.h: both ends must really lie in `places`).
// Returns where it went, or the reason it did not (the file then stays in
// place, and nothing is left in the dumpster).
struct DumpsterMove {
  std::optional<std::filesystem::path> placed;
  std::string error;            // why not, when not placed
  bool folder_failed = false;   // the dumpster folder could not be created
};
DumpsterMove move_into_dumpster(const WritePlaces& places, const std::filesystem::path& source,
                                const std::filesystem::path& wanted);

}  // namespace quillmarsh::services::file_tracker
