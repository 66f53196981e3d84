// The folders only the program writes: the data directory as a whole, and in
// every open library root the thumbnails, preview frames, per-directory
// databases and music artwork. Media found there is the program's own
// output; a watched folder that holds one of them (a home folder holding the
// default ~/.quillmarsh) would otherwise feed the library its own thumbnails,
// more of them with every generation.
//
// Every walk and watch of a watched tree asks the same question here, "is
// this path program-owned?", and it compares resolved paths: a folder reached
// through a link (or a link to the data directory itself) is still known.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::db {

// The program's folders inside library root `root`: thumbnails, previews,
// directories, music-artwork (whether they exist yet or not).
std::vector<std::filesystem::path> library_program_folders(const std::filesystem::path& root);

class ProgramOwnedPaths {
 public:
  ProgramOwnedPaths() = default;
  // Each folder is resolved as far as it exists (links followed), the rest
  // taken as written, so a folder made later is known too. Blocking.
  explicit ProgramOwnedPaths(const std::vector<std::filesystem::path>& folders);

  // Whether `resolved` (absolute, without links, "." or "..") is one of the
  // folders or lies below one. Never touches the file system.
  bool owns_resolved(std::string_view resolved) const;
  // The same for any path: resolved first, as far as it exists. Blocking.
  bool owns(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> folders_;  // resolved, without a trailing separator
};

// `path` resolved as far as it exists (links followed), the rest taken as
// written, absolute; the text owns_resolved expects. Blocking.
std::string resolve_existing_part(const std::filesystem::path& path);

// The current set of a registry whose libraries come and go, shared with
// long-lived users (the watch thread) that must not hold the registry.
class ProgramOwnedSlot {
 public:
  std::shared_ptr<const ProgramOwnedPaths> get() const;
  void set(std::shared_ptr<const ProgramOwnedPaths> paths);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProgramOwnedPaths> paths_ = std::make_shared<const ProgramOwnedPaths>();
};

}  // namespace quillmarsh::db
