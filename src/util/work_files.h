// Work files: what a writer makes under a temporary name beside its
// destination before the rename that publishes it (thumbnails, video frames,
// preview-frame folders, atomically replaced documents).
//
// Every such name has one shape, ".quillmarsh-partial-" then 32 lower-case
// hexadecimal digits, then an optional suffix of a dot and lower-case letters,
// digits and dots (".tmp", ".webp"). No published file is named like that, so
// a start-up pass can remove what a killed process left behind without any
// risk to real files.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmarsh::util {

// A fresh work name ending in `suffix` ("" or a dot and [a-z0-9.]).
std::string work_file_name(std::string_view suffix = "");

// Whether `name` (a file name, not a path) has the shape of a work name.
bool is_work_file_name(std::string_view name);

// When this process started (taken before main runs).
std::chrono::system_clock::time_point process_start_time();

// Removes the entries directly inside `folder` that have a work name and
// were last modified before `before`: files, links (never followed) and
// whole folders. The number removed; a folder that cannot be listed gives 0,
// an entry that cannot be removed is left.
std::size_t remove_stale_work_files(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point before);

// The work files an adjustment makes beside a picture, each
// "{prefix}{pid}-{nanos}{suffix}":
//   ADJUST_PREFIX ... ADJUST_SUFFIX            the new content being written
//   BACKUP_PREFIX ... PARTIAL_BACKUP_SUFFIX    a copy of the previous content being written
//   BACKUP_PREFIX ... backup_suffix(name)      that copy, whole and verified; the suffix carries
//                                              the picture's name (".{hex of the name}.quillmarsh-backup",
//                                              or ".quillmarsh-backup" alone for a very long name)
inline constexpr std::string_view ADJUST_PREFIX = ".quillmarsh-adjust-";
inline constexpr std::string_view ADJUST_SUFFIX = ".quillmarsh-adjusting";
inline constexpr std::string_view BACKUP_PREFIX = ".quillmarsh-backup-";
inline constexpr std::string_view PARTIAL_BACKUP_SUFFIX = ".quillmarsh-backup-partial";
std::string backup_suffix(std::string_view picture_name);

// What an adjustment work name is.
enum class AdjustmentLeftover { None, Adjusting, PartialBackup, Backup };
struct AdjustmentName {
  AdjustmentLeftover kind = AdjustmentLeftover::None;
  std::string picture;  // a whole backup's picture name, when it carries one
};
AdjustmentName read_adjustment_name(std::string_view name);

// Settles what adjustments killed before they finished left directly inside
// `folder`, last modified before `before`: a whole backup whose picture is
// missing is put back under the picture's name (never over another file);
// every other work file of these shapes is removed. Links, folders and
// names of any other shape are never touched. The number settled.
std::size_t settle_adjustment_leftovers(const std::filesystem::path& folder,
                                        std::chrono::system_clock::time_point before);

// settle_adjustment_leftovers in `folder` and, when `recursive`, in every
// folder below it (links to folders are not followed). Blocking.
std::size_t settle_adjustments_below(const std::filesystem::path& folder, bool recursive,
                                     std::chrono::system_clock::time_point before);

}  // namespace quillmarsh::util
