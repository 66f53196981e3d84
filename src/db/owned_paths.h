// What every walk and watch of a watched tree leaves out.
//
// The folders only the program writes: the data directory as a whole, and in
// every open library root the thumbnails, preview frames, per-directory
// databases and music artwork. Media found there is the program's own
// output; a watched folder that holds one of them (a home folder holding the
// default ~/.quillmarsh) would otherwise feed the library its own thumbnails,
// more of them with every generation.
//
// One folder inside the data directory is the user's: the primary library's
// "Created Images", where the studio saves pictures (its root is the data
// directory). It is admitted by its own name under the resolved data
// directory, never through a link: a "Created Images" that is a link resolves
// elsewhere, and a link inside it that leads back into the data directory
// resolves to a folder that stays left out. Walks that start outside never
// reach it, since they leave out the data directory around it.
//
// The watched roots: every watched directory of every open library, by its
// resolved path, with whether it is watched with its subfolders. A folder
// reached through a symbolic link whose target one of them already covers
// (the walk's own directory included) is not entered: its files are listed
// once, under the watched directory that holds them. A plain subfolder of the
// walked directory is never judged this way; only links, and what lies below
// a link, are.
//
// Every walk and watch of a watched tree asks the same question here, "is
// this folder left out?", and it compares resolved paths: a folder reached
// through a link (or a link to the data directory itself) is still known.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::db {

// The program's folders inside library root `root`: thumbnails, previews,
// directories, music-artwork (whether they exist yet or not).
std::vector<std::filesystem::path> library_program_folders(const std::filesystem::path& root);

// `path` resolved as far as it exists (links followed), the rest taken as
// written, absolute; the text owns_resolved and covers_resolved expect. Blocking.
std::string resolve_existing_part(const std::filesystem::path& path);

class WatchedRoots {
 public:
  struct Root {
    std::filesystem::path folder;
    bool recursive = true;
  };

  WatchedRoots() = default;
  // Each folder is resolved as far as it exists (links followed). A folder
  // listed twice counts as recursive when either entry is. Blocking.
  explicit WatchedRoots(const std::vector<Root>& roots);

  // Whether `resolved` (absolute, without links, "." or "..") is a watched
  // directory or lies below one watched with its subfolders. Below a flat
  // one it does not: those folders' files are nobody's. Never touches the
  // file system; costs one lookup per component of `resolved`.
  bool covers_resolved(std::string_view resolved) const;
  bool empty() const { return roots_.empty(); }

 private:
  std::map<std::string, bool, std::less<>> roots_;  // resolved path, without a trailing separator: recursive
};

// The name of the folder of a library root where created pictures are saved.
inline constexpr std::string_view CREATED_IMAGES_FOLDER = "Created Images";

// `folder` as admitted_resolved compares it: its parent resolved as far as it
// exists, then its own last component as written (never followed). Blocking.
std::string resolve_parent_part(const std::filesystem::path& folder);

class ProgramOwnedPaths {
 public:
  ProgramOwnedPaths() = default;
  // Each folder is resolved as far as it exists (links followed), the rest
  // taken as written, so a folder made later is known too. `admitted` are
  // folders inside those that are not the program's after all, each judged
  // by resolve_parent_part. No watched roots. Blocking.
  explicit ProgramOwnedPaths(const std::vector<std::filesystem::path>& folders,
                             const std::vector<std::filesystem::path>& admitted = {});

  // Whether `resolved` (absolute, without links, "." or "..") is one of the
  // folders or lies below one, and not in an admitted folder. Never touches
  // the file system.
  bool owns_resolved(std::string_view resolved) const;
  // The same for any path: resolved first, as far as it exists. Blocking.
  bool owns(const std::filesystem::path& path) const;

  // Whether a walk or watch leaves out the folder at `resolved`: a program
  // folder, or, when `through_link` (the folder is a link, or lies below one
  // reached from the walk's start), a folder the watched roots cover. Never
  // touches the file system.
  bool leaves_out(std::string_view resolved, bool through_link) const;

  const WatchedRoots& watched_roots() const { return *watched_; }
  // The same program folders with `roots` as the watched roots.
  std::shared_ptr<const ProgramOwnedPaths> with_watched_roots(std::shared_ptr<const WatchedRoots> roots) const;

 private:
  std::vector<std::string> folders_;   // resolved, without a trailing separator
  std::vector<std::string> admitted_;  // resolve_parent_part, without a trailing separator
  std::shared_ptr<const WatchedRoots> watched_ = std::make_shared<const WatchedRoots>();
};

// The current set of a registry whose libraries and watched directories come
// and go, shared with long-lived users (the watch thread) that must not hold
// the registry. The program folders and the watched roots are replaced
// independently; each read sees both as last stored.
class ProgramOwnedSlot {
 public:
  std::shared_ptr<const ProgramOwnedPaths> get() const;
  // Replaces the program folders; the watched roots stay.
  void set(std::shared_ptr<const ProgramOwnedPaths> paths);
  // Replaces the watched roots with what `read` answers (resolved here,
  // outside the readers' lock). Refreshes run one at a time, each reading
  // after the one before it stored, so the last one stored read last. Blocking.
  void refresh_watched_roots(const std::function<std::vector<WatchedRoots::Root>()>& read);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProgramOwnedPaths> paths_ = std::make_shared<const ProgramOwnedPaths>();
  std::shared_ptr<const WatchedRoots> roots_ = std::make_shared<const WatchedRoots>();
  std::mutex refreshing_;
};

}  // namespace quillmarsh::db
