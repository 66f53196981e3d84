// Paths the program is moving itself, so that the directory watcher does not
// mistake its own renames for files that vanished or appeared.
//
// A feature that renames files under watched directories (the adjustments'
// atomic exchange, curation, batch moves) registers every path it touches
// before the rename, and tells the guard once its database change has
// committed; the paths then stay suppressed for a short linger, long enough
// for the rename's inotify events to be handled and dropped:
//
//   auto guard = state.suppressed_paths->suppress({original, replacement});
//   renameat2(..., RENAME_EXCHANGE);
//   ... update the database ...
//   guard.committed();
//
// A guard released without committed() (an error on the way) lingers as
// well, since the rename may have happened. Paths are compared as exact
// text, as the watcher reports them. Thread-safe.
#pragma once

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
    Guard(SuppressedPaths* owner, std::vector<std::string> paths) : owner_(owner), paths_(std::move(paths)) {}
    SuppressedPaths* owner_;
    std::vector<std::string> paths_;
  };

  // Suppresses `paths` until the guard is committed or released, plus the
  // linger. The registry must outlive the guard.
  [[nodiscard]] Guard suppress(std::vector<std::string> paths);

  bool is_suppressed(std::string_view path) const;

 private:
  struct Entry {
    std::size_t holders = 0;
    Clock::time_point until{};
  };
  void release(const std::vector<std::string>& paths);

  std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillmarsh::services::file_tracker
