// A fast walk of a directory tree for the rescan: depth-first, each
// directory's entries in the order the system lists them, a directory before
// its contents. Symbolic links are followed (to files and directories, the
// starting path included) and a directory already visited is not entered
// again, so link cycles end. Entries that cannot be read are skipped.
//
// Only what the directory listing cannot tell costs a stat: plain files and
// directories are classed by the listing's entry type, so callers that
// filter by name first stat only the files they keep. Skipping program-owned
// folders costs nothing for plain directories (their resolved path is the
// parent's joined with the name); only links are resolved. The same holds for
// the watched roots: a directory link whose target a watched directory covers
// (this walk's own start included) is not entered, nor is any directory below
// a followed link that one covers, so no file is reached under a second path;
// a plain subfolder of the start is never judged that way.
#pragma once

#include "db/owned_paths.h"
#include "services/containment.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillmarsh::services::file_tracker {

class WalkEntry {
 public:
  WalkEntry(const std::string& path, int dir_fd, const char* name, bool stat_done, const struct stat& info)
      : path_(path), dir_fd_(dir_fd), name_(name), stat_done_(stat_done), info_(info) {}

  // The full path: the starting path joined with the names below it.
  const std::string& path() const { return path_; }
  std::string_view name() const { return name_; }
  // The entry's status, following links (read once, on first use); false
  // when it cannot be read.
  bool status(struct stat& out) const;

 private:
  const std::string& path_;
  int dir_fd_;
  const char* name_;
  mutable bool stat_done_;
  mutable struct stat info_;
  mutable bool stat_ok_ = true;
};

struct WalkOptions {
  // false: only the starting directory's own entries.
  bool recursive = true;
  // Directories with this exact name are not entered (nor is a start that has
  // such a component); empty: every directory is entered.
  std::string_view skip_directory_name;
  // Program-owned folders (compared resolved) are not entered, nor is a start
  // inside one, and files reached through links into them are passed over.
  // Directories reached through a link that its watched roots cover are not
  // entered either (ProgramOwnedPaths::leaves_out); links to files are
  // followed as before. Null: nothing is skipped for these reasons.
  const db::ProgramOwnedPaths* skip_owned = nullptr;
  // A file reached through a link (its own, or a folder's followed from the
  // start) is visited only when it, resolved, lies inside these folders (the
  // walked library's): a link planted in a watched folder never brings a file
  // from elsewhere in. Null: links are followed wherever they lead.
  const containment::WatchedFolders* file_links_inside = nullptr;
};

// Calls `visit` for every regular file (after following links). A start
// that cannot be opened as a directory visits nothing.
void walk_files(const std::string& start, const WalkOptions& options,
                const std::function<void(const WalkEntry&)>& visit);

// Whether a component of `path` is exactly `name` (byte for byte).
bool has_path_component(std::string_view path, std::string_view name);

}  // namespace quillmarsh::services::file_tracker
