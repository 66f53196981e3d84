// Missing versus offline: the one check every removal of file records goes
// through, so that an unplugged drive, an empty mount point or a permission
// error never costs the user their tags, ratings and favourites.
//
// A recorded file counts as missing only when looking it up fails with "not
// found" or "not a directory" AND the watched directory's own root is there
// and readable (and, when the directory held files, not empty). Otherwise
// the files are offline: nothing is removed, and their rows are marked
// 'drive_offline' until they are seen again.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillmarsh::services::file_tracker {

enum class FileLookup {
  Present,  // the path's metadata can be read (symbolic links followed)
  Missing,  // ENOENT or ENOTDIR: nothing is there
  Unknown,  // any other failure (permission, I/O error, link loop): cannot tell
};

FileLookup look_up_file(const std::string& path);

// Where one recorded path stands when a request wants its file, told from
// the path alone (no directory record at hand).
enum class PathAvailability {
  Present,       // its metadata can be read (symbolic links followed)
  Missing,       // it cannot, but a folder above it (other than "/") can
  DriveOffline,  // nothing above it but "/" can: an unplugged drive, an unmounted share
};

// Reads metadata only; never fails. A relative path whose first component
// does not exist counts as DriveOffline.
PathAvailability classify_missing_path(const std::filesystem::path& path);

// Whether a directory's drive is there, before work on the directory starts:
// the path itself, or one of its ancestors below the file-system root, can be
// stat-ed. Reads metadata only; never fails.
bool is_path_reachable(const std::filesystem::path& path);

enum class RootState {
  Online,      // a readable directory with entries (or not expected to hold any)
  Absent,      // the root's own lookup fails: unplugged, unmounted, moved away
  Unreadable,  // there, but it cannot be listed, or is not a directory
  Empty,       // there and readable but empty, where it held files: an empty mount point
};

// `held_files`: whether the directory's database records files under it.
RootState check_root(const std::filesystem::path& root, bool held_files);

// "online", "absent", "unreadable", "empty".
const char* root_state_text(RootState state);

// Whether a recorded `path` is `root` or lies below it, by whole components,
// compared as text: records are stored in the form their directory's path was
// recorded in. A root's state vouches only for the records below it.
bool lies_under(const std::string& root, const std::string& path);

// Whether a file of a directory whose root is in `state` and whose own lookup
// gave `lookup` may be treated as deleted.
inline bool counts_as_deleted(RootState state, FileLookup lookup) {
  return state == RootState::Online && lookup == FileLookup::Missing;
}

// One row back to 'available' after its file was seen again. Throws SQLite::Exception.
void mark_file_available(SQLite::Database& db, std::int64_t file_id);

}  // namespace quillmarsh::services::file_tracker
