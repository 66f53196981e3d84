// Which watched directories a request may see.
//
// This is the one visibility check of the program: everything that lists,
// counts or serves anything that lives in a watched directory (image lists
// and folders, single images, directories, music, watch history) runs its
// directories through it after resolving the library and directory, and
// never writes the rule itself. Services call it here (failures are
// util::DomainError); routes call it through routes/visibility.h, which
// also tells who is asking.
//
// The rule: the host machine (loopback) with family mode unlocked sees every
// directory, without any query. Otherwise a directory is visible when its
// watch_directories row says so: family_safe = 1 while family mode is
// locked, and lan_visible = 1 for a local-network caller or public_access = 1
// for a public one. A directory without a row is visible only to the
// unrestricted viewer.
#pragma once

#include "db/library.h"
#include "server/middleware/access_control.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quillmarsh::services::visibility {

using DirectorySet = std::unordered_set<std::int64_t>;

// Who is asking: the class of the request's peer and the family-mode lock,
// both read once per request.
struct Viewer {
  server::middleware::access_control::AccessScope scope = server::middleware::access_control::AccessScope::Public;
  bool family_mode_locked = false;

  bool unrestricted() const {
    return scope == server::middleware::access_control::AccessScope::Localhost && !family_mode_locked;
  }
};

// For lists: the ids of the library's directories the viewer may see, or
// nothing (no restriction) for the unrestricted viewer, then without a
// query. Rows that fail to read are skipped. A statement that cannot run
// throws DomainError Internal "Failed to query visible directories: {}".
// Blocking.
std::optional<DirectorySet> load_visible_directory_ids(SQLite::Database& library_db, const Viewer& viewer);

// The same on a connection of the library's own pool (DomainError Internal
// "Connection pool error: {}" when none can be had).
std::optional<DirectorySet> load_visible_directory_ids(const db::library::Library& library, const Viewer& viewer);

// Whether a set from load_visible_directory_ids lets `directory_id` through.
inline bool allows(const std::optional<DirectorySet>& visible, std::int64_t directory_id) {
  return !visible || visible->contains(directory_id);
}

// For single items: whether the viewer may see this one directory of the
// library. True at once for the unrestricted viewer; otherwise one query of
// its row, with the errors of load_visible_directory_ids. A route answers
// its ordinary "not found" for a hidden directory, so that a hidden
// directory cannot be told from a missing one. Blocking.
bool is_directory_visible(const db::library::Library& library, std::int64_t directory_id, const Viewer& viewer);

// For subscribers that keep what they may see (event streams): every
// directory row of the library, each with whether the viewer may see it
// (all true for the unrestricted viewer). One query; the errors of
// load_visible_directory_ids. Blocking.
std::unordered_map<std::int64_t, bool> load_directory_visibility(const db::library::Library& library,
                                                                 const Viewer& viewer);

// For files named by their content (the thumbnails folder): whether the
// viewer may see an image of the library whose file_hash begins with
// `thumbnail_stem`, the 16 lower-case hexadecimal digits a thumbnail's name
// starts with. Anything else is no content at all (false). True at once for
// the unrestricted viewer; otherwise one indexed lookup per database of a
// visible directory until the first hit, then library.db's own images (the
// older layout) by their files' directories. Databases that cannot be
// opened or asked are passed over; the visible set's errors are thrown as
// above. Blocking.
bool is_content_visible(const db::library::Library& library, std::string_view thumbnail_stem, const Viewer& viewer);

// The watched folder a path on disk belongs to.
struct PathOwner {
  std::string library_id;  // the library's uuid
  std::int64_t directory_id = 0;
};

// For paths named by a caller: a path belongs to the deepest watched folder,
// of any open library, that covers it, and it is visible exactly when that
// folder is. A folder covers the files directly in it, and with its
// subfolders those at any depth. Watched folders may nest (a folder inside a
// flat one), so the first folder that holds a path as text is not its owner:
// `pub/private/secret.mp4` belongs to a watched `pub/private`, never to a
// flat `pub` above it. Paths and folders are compared resolved (links
// followed as far as the path exists), by whole components. Nothing when no
// watched folder covers the path (a file in an unwatched subfolder of a flat
// folder is covered by none). Blocking.
std::optional<PathOwner> owner_of_path(const db::library::LibraryRegistry& registry,
                                       const std::filesystem::path& path);

// Whether the viewer may see the file at `path`: true at once for the
// unrestricted viewer; otherwise its owner must exist and be visible. A route
// answers a path that is not visible exactly as it answers a missing file.
// The errors of is_directory_visible. Blocking.
bool is_path_visible(const db::library::LibraryRegistry& registry, const std::filesystem::path& path,
                     const Viewer& viewer);

}  // namespace quillmarsh::services::visibility
