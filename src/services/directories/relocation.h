// Moving a watched directory to another folder (the folder was moved or its
// drive mounted elsewhere): its row takes the new path and every file path
// its database stores below the old folder is rewritten to the new one, so
// the directory keeps its images, tags and history.
//
// The new folder is judged as an addition would judge it (checks.h), under
// the placement lock; another directory of any open library at the very
// folder is refused with its own text. The rewrite runs in a transaction of
// the directory's database that commits only once the row holds the new
// path; a commit that fails puts the old path back. A directory without a
// database has no file paths to rewrite, and none is created for it.
#pragma once

#include "db/library.h"
#include "services/context.h"
#include "services/visibility.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillmarsh::services::directories {

struct PathChange {
  std::string old_path;
  bool moved = false;  // false: the stored path was the new one already
  std::int64_t files_updated = 0;
  // How the directory was watched before the change.
  bool recursive = true;
  bool enabled = true;
};

// Gives directory `directory_id` of `library` the folder `canonical`, stored
// as `new_path` (its UTF-8 text); the watched roots are reread after a move.
// The caller has checked that `viewer` may see the directory. Throws
// util::DomainError: NotFound "Directory not found"; Invalid "Another
// directory already uses this path" and the overlap refusals of checks.h
// (the other folder named as `viewer` may see it); Internal "Connection pool
// error: {}", "Database error: {}", the directory database's own text.
// Blocking.
PathChange change_directory_path(const services::ServiceContext& state, const db::library::Library& library,
                                 std::int64_t directory_id, const std::filesystem::path& canonical,
                                 const std::string& new_path, const visibility::Viewer& viewer);

}  // namespace quillmarsh::services::directories
