// Reading watched directories: the list of every directory the caller may
// see, in natural order of their names (GET /api/directories), and the
// stored settings of one directory (GET /api/directories/{directory_id}).
//
// Both read only library.db (counters are the stored ones) plus one
// metadata call per directory for `path_exists`, so the list stays cheap
// with many directories and never opens a directory database.
#pragma once

#include "routes/visibility.h"
#include "server/extract.h"
#include "server/http.h"
#include "app/state.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::routes::directories {

struct DirectoryListQuery {
  std::optional<std::string> library_id;  // absent: every open library, the primary first
  std::optional<std::string> media_type;  // "image", "video" or "music"
};
QUILLMARSH_RECORD(DirectoryListQuery, OPTIONAL(library_id), OPTIONAL(media_type));

// {"directories": [record...]}: each record has the 25 keys auto_age_detect,
// auto_tag, created_at, enabled, family_safe, favorited_count, favorited_pct,
// id, image_count, lan_visible, last_scanned_at, library_id (the library's
// uuid), metadata_format, music_count, name, path, path_exists,
// public_access, recursive, show_images, show_music, show_videos,
// tagged_count, tagged_pct, uses_per_directory_db. Rows that cannot be read
// are left out. Only the directories of the media type asked for and those
// the viewer may see are kept; the rest are sorted by name in natural order
// (util::natural_key), stably. Throws server::AppError: NotFound "Library
// '{}' not found or not mounted", Internal "Connection pool error: {}",
// "Database error: {}", "Failed to query visible directories: {}". Blocking.
nlohmann::json list_directories_blocking(const app::AppState& state, const DirectoryListQuery& query,
                                         const visibility::Viewer& viewer);

// The stored settings of one directory with `path_exists` (17 keys; `name`
// null when none is stored). NotFound "Directory not found" for a directory
// without a row or hidden from the viewer; Internal "Connection pool error:
// {}", "Database error: {}". Blocking.
nlohmann::json get_directory_blocking(const db::library::Library& library, std::int64_t directory_id,
                                      const visibility::Viewer& viewer);

boost::asio::awaitable<server::Response> list_directories(server::RequestContext& context);
boost::asio::awaitable<server::Response> get_directory(server::RequestContext& context);

}  // namespace quillmarsh::routes::directories
