// Reading watched directories for the page: the list of every directory a
// caller may see, in natural order of their names, and the stored settings
// of one directory.
//
// Both read only library.db (the counters are the stored ones) plus one
// metadata call per directory for `path_exists`, so the list stays cheap
// with many directories and never opens a directory database.
#pragma once

#include "db/library.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::services::directories {

// {"directories": [record...]}: each record has the 25 keys auto_age_detect,
// auto_tag, created_at, enabled, family_safe, favorited_count, favorited_pct,
// id, image_count, lan_visible, last_scanned_at, library_id (the library's
// uuid), metadata_format, music_count, name, path, path_exists,
// public_access, recursive, show_images, show_music, show_videos,
// tagged_count, tagged_pct, uses_per_directory_db. The directories of the
// library `library_id` names (catalog rules), or of every open library, the
// primary first. Rows that cannot be read are left out. Only the
// directories of `media_type` ("image", "video" or "music"; absent: all)
// and those the viewer may see are kept; the rest are sorted by name in
// natural order (util::natural_key), stably. Throws util::DomainError:
// NotFound "Library '{}' not found or not mounted", Internal "Connection
// pool error: {}", "Database error: {}", "Failed to query visible
// directories: {}". Blocking.
nlohmann::json list_directories(const db::library::LibraryRegistry& libraries,
                                const std::optional<std::string>& library_id,
                                const std::optional<std::string>& media_type, const visibility::Viewer& viewer);

// The stored settings of one directory with `path_exists` (17 keys; `name`
// null when none is stored). The caller has checked that the viewer may see
// it. Throws util::DomainError: NotFound "Directory not found" (no row);
// Internal "Connection pool error: {}", "Database error: {}". Blocking.
nlohmann::json read_directory(const db::library::Library& library, std::int64_t directory_id);

}  // namespace quillmarsh::services::directories
