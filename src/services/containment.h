// Whether a file the program reads, serves, writes, moves or deletes lies
// inside the library's watched folders once every link is followed.
//
// A watched folder may hold links: `evil.png -> ~/.ssh/id_rsa`, or a linked
// subfolder that leads anywhere on the machine. The program follows a link
// to a file only when its target, resolved, lies inside a watched folder of
// the same library, at any depth: a subfolder of a folder watched without
// its subfolders is still the user's own tree (a link into it is how its
// files are meant to be listed), while anything outside every watched
// folder is not the library's to read or change.
// Every route and service that opens a library file for a caller, or writes,
// moves or deletes one, asks here and never writes the rule itself.
//
// The check is made on what was opened: open_inside opens the path and then
// asks where the opened descriptor really is (/proc/self/fd), so a link
// swapped in between a check and the open changes nothing.
#pragma once

#include "db/library.h"
#include "db/owned_paths.h"
#include "util/unique_fd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::containment {

// One library's watched folders (enabled or not), each resolved as far as
// it exists, read once; cheap to copy and to ask.
class WatchedFolders {
 public:
  WatchedFolders() = default;
  explicit WatchedFolders(std::shared_ptr<const db::WatchedRoots> roots) : roots_(std::move(roots)) {}

  // Whether the resolved folder `folder` (absolute, no links) is a watched
  // folder or lies below one watched with its subfolders.
  bool covers_folder(std::string_view folder) const;
  // Whether a file at the resolved path `file` would be listed by one of the
  // folders: its parent folder is covered.
  bool covers_file(std::string_view file) const;
  bool empty() const { return !roots_ || roots_->empty(); }

 private:
  std::shared_ptr<const db::WatchedRoots> roots_;
};

// The library's watch_directories rows as WatchedFolders, each covering
// everything below it whether it is watched with its subfolders or not.
// Rows that cannot be read are passed over; a library that cannot be asked
// gives an empty set (which covers nothing). Blocking.
WatchedFolders load_watched_folders(const db::library::Library& library);

// `path` with every link followed, "." and ".." folded; nothing when it does
// not exist or cannot be resolved. Blocking.
std::optional<std::string> resolve_fully(const std::filesystem::path& path);

// Whether the file at `path`, resolved, lies inside `folders`. False for a
// path that does not exist. Blocking.
bool file_lies_inside(const WatchedFolders& folders, const std::filesystem::path& path);

// Where an open descriptor's file really is (its /proc/self/fd link);
// nothing when that cannot be read.
std::optional<std::string> descriptor_path(int fd);

// Opens `path` read-only (O_CLOEXEC, plus `extra_flags`), then checks the
// opened file's own path: an empty UniqueFd (errno ENOENT) when it cannot
// be opened or when it lies outside `folders`, so a caller answers exactly
// what a missing file gets. Blocking.
util::UniqueFd open_inside(const WatchedFolders& folders, const std::filesystem::path& path, int extra_flags = 0);

// Whether `path` is itself a symbolic link whose target, resolved, does not
// lie inside `folders` (a dangling or looping link included): such a file is
// never imported. A plain file, or a path that does not exist, is not.
// Blocking.
bool link_leads_outside(const WatchedFolders& folders, const std::filesystem::path& path);

// Opens `path` read-only (as open_inside) only when the opened file lies
// directly in `folder`, resolved: for the program's own folders (extracted
// music artwork), which no watched folder covers. An empty UniqueFd (errno
// ENOENT) otherwise. Blocking.
util::UniqueFd open_in_folder(const std::filesystem::path& folder, const std::filesystem::path& path,
                              int extra_flags = 0);

}  // namespace quillmarsh::services::containment
