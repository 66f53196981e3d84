// The watched directories of every open library seen as folders on disk:
// read for the overlap rule (no file may be listed by two watched
// directories) and for the watched roots the walks and watches leave out
// when a link leads into them (owned_paths.h).
//
// Overlap rule. A watched directory lists its own files, and with
// `recursive` those of every folder below it. Two watched directories
// overlap when one would list a file the other lists:
//   - they are the same folder (by stored text or resolved path);
//   - one lies inside the other and the outer one is recursive.
// A folder inside a flat (non-recursive) watched directory is therefore
// fine: the flat one lists none of its files. So is a flat folder that holds
// another watched directory. Folders are compared resolved (links
// followed), by whole path components.
//
// The data directory. Walks and watches never enter the program's data
// directory from outside (owned_paths.h), so a folder inside it (the primary
// library's Created Images) and a recursive folder holding it (a home folder
// holding ~/.quillmarsh) list no file twice: containment across that
// boundary is no overlap.
#pragma once

#include "db/library.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::db {

struct WatchedFolder {
  std::string library_id;  // the library's uuid
  std::int64_t id = 0;
  std::string path;      // as stored in watch_directories
  std::string resolved;  // resolve_existing_part of `path`
  bool recursive = true;
};

// Every row of `watch_directories` (enabled or not) of every open library,
// the primary first, each library's rows by id. A library that cannot be read
// is passed over. Blocking.
std::vector<WatchedFolder> read_watched_folders(const library::LibraryRegistry& libraries);

// Rereads the watched roots into the registry's program-owned slot, which
// every walk and watch asks. Called after `watch_directories` or the set of
// open libraries changed. Blocking.
void refresh_watched_roots(const library::LibraryRegistry& libraries);

enum class OverlapKind {
  Same,      // the folder is already watched
  Inside,    // the folder lies inside a recursive watched directory
  Contains,  // the folder, recursive, holds a watched directory
};

struct FolderOverlap {
  OverlapKind kind;
  WatchedFolder other;
};

struct WatchedFolderKey {
  std::string library_id;
  std::int64_t id = 0;
};

// The overlap a folder at `path` (as it would be stored; `resolved` its
// resolved form) watched with or without its subfolders would have with
// `watched`, leaving out `except` (a directory being moved). A folder that is
// the same as one already watched answers Same before any other overlap; then
// the first of `watched` in order that overlaps. With `data_dir` (resolved),
// a folder inside it and one holding it do not overlap. Nothing when it
// overlaps none. Never touches the file system.
std::optional<FolderOverlap> find_overlap(const std::vector<WatchedFolder>& watched, std::string_view path,
                                          std::string_view resolved, bool recursive,
                                          const std::optional<WatchedFolderKey>& except = std::nullopt,
                                          std::string_view data_dir = {});

// Whether one of two resolved folders lies strictly inside `data_dir` and
// the other is `data_dir` or holds it. False without a `data_dir`.
bool across_data_directory(std::string_view data_dir, std::string_view first, std::string_view second);

// Whether `inner` lies strictly below `outer`, both resolved, by whole components.
bool strictly_below(std::string_view outer, std::string_view inner);

}  // namespace quillmarsh::db
