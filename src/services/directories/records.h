// Whether a watched directory's own database records a file: for the
// maintenance route that is told a file has gone missing (it asks each
// directory in turn) and for the watcher, which skips a file it already
// knows. A directory that cannot be asked is one that does not record the
// file; the import then decides for itself.
#pragma once

#include "db/library.h"

#include <cstdint>
#include <string>

namespace quillmarsh::services::directories {

// Whether directory `directory_id`'s database holds a file row for `path`
// (compared byte for byte); false when the database is missing or cannot be
// read. Never creates a database. Blocking.
bool records_path(const db::library::Library& library, std::int64_t directory_id, const std::string& path);

}  // namespace quillmarsh::services::directories
