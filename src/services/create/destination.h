// Where a created picture may go: an enabled image directory of a library,
// as the folder it stands for on disk now.
#pragma once

#include "db/library.h"

#include <cstdint>
#include <filesystem>

namespace quillmarsh::services::create {

// The canonical folder of an enabled image directory of `library`: one
// query on a pooled connection (returned before the file system is asked),
// then the stored path with every link resolved, which must be a folder.
// Throws DomainError: Internal "Connection pool error: ..." or "Database
// error: ...", Invalid "Choose an image directory in the selected library"
// (no row), "Destination is not an enabled image directory" (disabled, or
// not showing images), "Destination is unavailable" (gone, or not a
// folder). Blocking.
std::filesystem::path resolve_image_directory(const db::library::Library& library, std::int64_t directory_id);

}  // namespace quillmarsh::services::create
