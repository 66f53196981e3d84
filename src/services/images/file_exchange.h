// Replacing a user's file in a watched folder with new content, safely.
//
// The new content is prepared in a sibling of the file, then the two
// directory entries are swapped in one atomic step (renameat2 with
// RENAME_EXCHANGE), so the file's path never goes missing and is never half
// written. The content hash (the quick hash of services/importer/hashing.h)
// is compared before and after every move: a file that someone else changed
// meanwhile is never overwritten or deleted; the move is undone, and a file
// that cannot be put back, or turns out to be someone else's newer version,
// stays on disk with its path in the error.
//
// Errors are util::DomainError: Invalid (400) "Image changed since the
// adjustment operation started", everything else Internal. Nothing here
// logs, locks or keeps state; every call blocks.
#pragma once

#include "util/domain_error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillmarsh::services::images {

inline constexpr std::string_view IMAGE_CHANGED = "Image changed since the adjustment operation started";

// A temporary file that is removed (errors ignored) when the guard goes while
// still armed. Its owner disarms it once the file was moved into place or
// removed, or when it must stay on disk. A default guard holds no path yet
// (for files made only in some cases).
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }
  // Removes the file now when armed (errors ignored) and disarms.
  void remove_now();

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

// The moves, removals, hashes and folder flushes a file exchange makes,
// replaceable so that tests can fail a step or change a file between two
// steps.
struct ExchangeSteps {
  // exchange_paths
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Removes one directory entry (unlink); throws std::system_error.
  std::function<void(const std::filesystem::path&)> remove;
  // services::importer::compute_quick_hash
  std::function<std::string(const std::filesystem::path&)> quick_hash;
  // sync_parent_folder
  std::function<void(const std::filesystem::path&)> sync_folder;

  // The real ones.
  static const ExchangeSteps& system();
};

// Nanoseconds since 1970-01-01 in decimal ("0" when the clock is earlier).
std::string unix_time_nanos();

// The sibling of `file` named "{prefix}{pid}-{nanos}{suffix}", in the file's
// own folder (so that renames stay on one file system).
std::filesystem::path sibling_path(const std::filesystem::path& file, std::string_view prefix,
                                   std::string_view suffix);

// ".quillmarsh-backup-{pid}-{nanos}.quillmarsh-backup" beside `file`.
std::filesystem::path backup_path_for(const std::filesystem::path& file);

// Internal "Hash error: {}" when the file cannot be hashed; Invalid
// IMAGE_CHANGED when its quick hash is not `expected`, byte for byte.
void ensure_file_hash_unchanged(const std::filesystem::path& path, std::string_view expected,
                                const ExchangeSteps& steps = ExchangeSteps::system());

// Opens the existing file for writing (no create, no truncate), fsyncs it
// (again while interrupted) and closes it. Throws std::system_error; a file
// without its owner's write bit fails for an unprivileged process.
void sync_file_to_disk(const std::filesystem::path& path);

// Flushes the folder holding `path` (fsync of the directory), so that the
// renames in it survive a power cut. Throws std::system_error.
void sync_parent_folder(const std::filesystem::path& path);

// Swaps the two directory entries atomically. Both must exist on one file
// system; no fallback where the kernel or file system cannot (its error is
// thrown). A path holding a NUL fails before any system call. Throws
// std::system_error.
void exchange_paths(const std::filesystem::path& first, const std::filesystem::path& second);

// Puts the replacement (the guard's path P) in the place of `target` (T),
// which should hold content `expected_hash`, and removes what T held:
//   1. hash P (failure: "IO error: {}", nothing moved);
//   2. exchange P and T (failure: "Failed to atomically exchange image: {}");
//   3. verify that P (now what T held) is `expected_hash`, then remove it
//      and disarm the guard.
// When step 3 fails (IMAGE_CHANGED, "Hash error: {}" or "Failed to remove
// replaced image: {}") the move is undone by restore_after_failed_exchange
// and its error is thrown.
void exchange_into_place(TempFileGuard& replacement, const std::filesystem::path& target,
                         std::string_view expected_hash, const ExchangeSteps& steps = ExchangeSteps::system());

// Swaps P and T back after `cause`, and returns the error to report:
//   - the swap fails: the guard is disarmed (P holds what T held) and the
//     error is "Failed to restore captured image after {cause}: {io}";
//   - P verifies as `replacement_hash`: T holds again what it held, the guard
//     stays armed (the replacement goes with it), and the error is `cause`;
//   - otherwise (someone wrote T between the two swaps, or P cannot be
//     hashed): the guard is disarmed so that the file at P stays, and the
//     error is "A newer external image was preserved at {P} while restoring
//     after {cause}".
// `cause` is named by its text ("Bad request: ...", "Internal error: ...").
util::DomainError restore_after_failed_exchange(TempFileGuard& replacement, const std::filesystem::path& target,
                                                std::string_view replacement_hash, const util::DomainError& cause,
                                                const ExchangeSteps& steps = ExchangeSteps::system());

}  // namespace quillmarsh::services::images
