// Which watched directories a request may see: the viewer of a request, and
// the one visibility rule (services/visibility.h) as routes call it.
//
// Every route that lists, counts or serves anything that lives in a watched
// directory runs its directories through these after resolving the library
// and directory, and never writes the rule itself. The functions are those
// of services/visibility.h; their failures come out as AppError of the same
// kind and message (Internal "Failed to query visible directories: {}",
// Internal "Connection pool error: {}").
#pragma once

#include "db/library.h"
#include "server/http.h"
#include "services/visibility.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace quillmarsh::routes::visibility {

using services::visibility::allows;
using services::visibility::DirectorySet;
using services::visibility::PathOwner;
using services::visibility::Viewer;

// The class of the request's peer and the family-mode lock, both read once
// per request.
Viewer viewer_of(const server::RequestContext& context);

// See services/visibility.h for each. Blocking.
std::optional<DirectorySet> load_visible_directory_ids(SQLite::Database& library_db, const Viewer& viewer);
std::optional<DirectorySet> load_visible_directory_ids(const db::library::Library& library, const Viewer& viewer);
bool is_directory_visible(const db::library::Library& library, std::int64_t directory_id, const Viewer& viewer);
std::unordered_map<std::int64_t, bool> load_directory_visibility(const db::library::Library& library,
                                                                 const Viewer& viewer);
bool is_content_visible(const db::library::Library& library, std::string_view thumbnail_stem, const Viewer& viewer);
std::optional<PathOwner> owner_of_path(const db::library::LibraryRegistry& registry,
                                       const std::filesystem::path& path);
bool is_path_visible(const db::library::LibraryRegistry& registry, const std::filesystem::path& path,
                     const Viewer& viewer);

}  // namespace quillmarsh::routes::visibility
