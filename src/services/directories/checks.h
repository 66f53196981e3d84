// The checks shared by everything that places or names a watched directory:
// adding one (watch.h), and the changes of a directory's path, which must
// judge a folder exactly as the addition does.
//
// Placement. No file may be listed by two watched directories, of one
// library or of two (db/watched_roots.h has the rule): a folder inside a
// recursive watched directory, or a recursive folder holding a watched
// directory, is refused. A folder inside a flat (non-recursive) watched
// directory is fine, as the flat one lists none of its files; so is a flat
// folder holding another, and so are a folder inside the program's data
// directory and one holding it (no walk crosses into the data directory).
// Folders are compared by canonical path.
//
// Names. A directory's name is its card's title: it must hold something
// other than white space (Unicode White_Space) and be at most 255
// characters (code points) long. A name that passes is stored exactly as
// sent, surrounding white space included.
#pragma once

#include "db/watched_roots.h"
#include "services/context.h"
#include "services/visibility.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace quillmarsh::services::directories {

inline constexpr std::size_t NAME_MAX_CHARACTERS = 255;

// Throws util::DomainError Invalid "Name must not be empty" (empty or
// white space only) or "Name is too long (at most 255 characters)".
void check_directory_name(std::string_view name);

// Refuses `canonical` (the folder as it would be stored: absolute, links
// resolved) as a watched directory, watched with its subfolders when
// `recursive`, when it overlaps a watched directory of any open library
// other than `except`. Throws util::DomainError, the other folder's stored
// path in the braces, clipped as echoed paths are:
//   Invalid "Directory already added"
//   Invalid "Folder is inside the watched folder: {}"
//   Invalid "Folder contains the watched folder: {}"
// The other folder is named only to a caller who may see it: with a
// `viewer` that may not (services/visibility.h), the texts are
// "Folder is inside a watched folder" and "Folder contains a watched folder".
// No viewer: the caller is the host, who sees every folder.
// Blocking (reads every library's directories and resolves their paths).
void refuse_overlapping_folder(const services::ServiceContext& state, const std::filesystem::path& canonical, bool recursive,
                               const std::optional<db::WatchedFolderKey>& except = std::nullopt,
                               const std::optional<visibility::Viewer>& viewer = std::nullopt);

// Held from an overlap check until the row written after it is in place (or
// undone), so that two additions cannot each pass the check with a folder the
// other is adding.
[[nodiscard]] std::unique_lock<std::mutex> hold_placement();

}  // namespace quillmarsh::services::directories
