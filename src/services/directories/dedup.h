// Removing watched directories registered more than once. The dedup route
// walks every library's registrations (read_registrations), keeps the one
// of the library that comes first and removes the others one at a time
// (remove_registration), then removes the repeats within each library
// (remove_duplicates_in_library). A removed registration loses its row and
// its directory database, and its music tracks become unavailable; the files
// in the folder are never touched. Paths are compared byte for byte.
//
// Log target "quillmarsh_lib::routes::directories".
#pragma once

#include "db/library.h"
#include "services/music_updates.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::services::directories {

// Every registration of `library` as (id, path), in the table's order; rows
// whose id or path does not hold its type are passed over. Throws
// util::DomainError Internal "Connection pool error: {}" / "Database error:
// {}". Blocking.
std::vector<std::pair<std::int64_t, std::string>> read_registrations(const db::library::Library& library);

// Withdraws the directory's music, deletes its database, then its row;
// whether the row is gone. The first two may fail without stopping the
// removal; every failure is logged as a warning ("[Dedup] ..."). A
// withdrawn music index is announced through `music_updates`. Blocking.
bool remove_registration(const db::library::Library& library, std::int64_t id, services::MusicUpdates& music_updates);

// The registrations of `library` whose path an earlier row (lower id) of the
// same library holds: removed, and their number. Throws util::DomainError
// Internal "Connection pool error: {}" / "Database error: {}", or the music
// update's error; the removals before a failure stay. A withdrawn music
// index is announced through `music_updates`. Blocking.
std::int64_t remove_duplicates_in_library(const db::library::Library& library, services::MusicUpdates& music_updates);

}  // namespace quillmarsh::services::directories
