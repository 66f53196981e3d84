// Owner-only files and folders. What holds private records (databases with
// password hashes, settings, secrets, the log) is created with mode 0600, its
// folder 0700, and one that already exists with a wider mode is narrowed when
// the program opens it. Nothing here ever widens a mode.
//
// Modes are set at creation, never through the umask: the umask is
// process-wide, and changing it would race with every other thread's files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quillmarsh::util {

inline constexpr mode_t OWNER_ONLY_FILE_MODE = 0600;
inline constexpr mode_t OWNER_ONLY_FOLDER_MODE = 0700;

// Clears every permission bit of `path` (links followed) that `allowed` does
// not hold. Returns the permission bits it had when they were narrowed;
// nothing when they were within `allowed` already, or when `path` is missing
// or cannot be changed (not ours): callers that must know look again.
std::optional<mode_t> narrow_mode(const std::filesystem::path& path, mode_t allowed);

// Creates `path` as an empty file with mode 0600 unless something exists
// there; an existing file is narrowed to 0600 instead. False when the file
// could not be created (a missing folder, no permission): the caller's own
// open of the file then reports why.
bool ensure_owner_only_file(const std::filesystem::path& path);

}  // namespace quillmarsh::util
