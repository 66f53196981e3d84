// Files the program is moving itself, so that the directory watcher does not
// mistake its own renames for files that vanished or appeared.
//
// A feature that renames files under watched directories (the adjustments'
// atomic exchange, curation, batch moves, the prune) registers every path it
// touches before the rename, and tells the guard once its database change
// has committed:
//
//   auto guard = state.suppressed_paths->suppress({original, replacement});
//   renameat2(..., RENAME_EXCHANGE);
//   ... update the database ...
//   guard.committed();
//
// What is suppressed is the program's own files, not the names: the
// registration notes which file (device and inode) each path holds, and an
// event at a registered path is dropped only while that path holds one of
// those files, holds nothing, or (for a path that was free when registered,
// a destination) holds what the move put there. So a different file that
// someone puts at a path the program just moved a file away from is seen at
// once, while the program's own events are dropped. The registrations stay
// for a short linger after the guard is committed or released, long enough
// for the rename's inotify events to be handled.
//
// A guard released without committed() (an error on the way) lingers as
// well, since the rename may have happened. Paths are compared as exact
// text, as the watcher reports them. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmarsh::services::file_tracker {

class SuppressedPaths {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultLinger{5000};

  explicit SuppressedPaths(std::chrono::milliseconds linger = kDefaultLinger) : linger_(linger) {}
  SuppressedPaths(const SuppressedPaths&) = delete;
  SuppressedPaths& operator=(const SuppressedPaths&) = delete;

  // One file, as the file system tells files apart.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Starts the linger now; later calls do nothing.
    void committed();

   private:
    friend class SuppressedPaths;
    Guard(SuppressedPaths* owner, std::vector<std::string> paths, std::vector<bool> were_free)
        : owner_(owner), paths_(std::move(paths)), were_free_(std::move(were_free)) {}
    SuppressedPaths* owner_;
    std::vector<std::string> paths_;
    std::vector<bool> were_free_;  // per path: nothing was there when it was registered
  };

  // Registers the files now at `paths` (and the paths that are free, which
  // the move is to fill) until the guard is committed or released, plus the
  // linger. The registry must outlive the guard. Reads the file system.
  [[nodiscard]] Guard suppress(std::vector<std::string> paths);

  // Whether an event at `path` is the program's own: the path is registered
  // and holds nothing, or one of the files registered with it, or (while
  // its guard is held) anything at all when it was free when registered.
  // Reads the file system when the path is registered.
  bool is_suppressed(std::string_view path) const;

 private:
  struct Entry {
    std::size_t holders = 0;
    // Guards holding the path that found it free: the move may still be
    // putting its file there (a copy across file systems is a new file).
    std::size_t filling = 0;
    Clock::time_point until{};
    std::vector<FileIdentity> files;  // the program's files seen at the registering guards' paths
  };
  void release(const std::vector<std::string>& paths, const std::vector<bool>& were_free);

  std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillmarsh::services::file_tracker
