// Files dropped onto the main window: which ones the page may read back, and
// for how long. The window-event handler records the latest drop here; the
// command that hands a dropped file's bytes to the page checks it first. A
// record pins the file's identity at drop time (canonical path, size,
// modification time, device, inode), so a file swapped afterwards is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::commands {

struct DropFileType {
  std::string_view mime;
  std::uint64_t size_limit = 0;
};

inline constexpr std::uint64_t DROP_IMAGE_LIMIT = 32ULL * 1024 * 1024;
inline constexpr std::uint64_t DROP_JSON_LIMIT = 4ULL * 1024 * 1024;
// At most this many files of one drop are recorded.
inline constexpr std::size_t MAX_RECORDED_DROPS = 16;

// By the extension of the path's last component (case-insensitive): PNG,
// JPEG, GIF, BMP, TIFF and WebP images up to 32 MiB, JSON up to 4 MiB;
// nothing for anything else (no extension, a leading-dot name, "..").
std::optional<DropFileType> drop_file_mime_type(std::string_view path);

struct FileDrop {
  std::filesystem::path canonical_path;
  std::chrono::steady_clock::time_point registered_at;
  std::optional<std::chrono::nanoseconds> modified;  // since the epoch
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Replaces the recorded drop with the acceptable files among the first 16
// `paths`: a known type, a path that resolves, a regular file of 1 byte up to
// the type's limit. Keys are the paths as dropped.
void record_create_file_drops(const std::vector<std::string>& paths);

// The record of a dropped path (compared as paths, component by component).
std::optional<FileDrop> find_create_file_drop(const std::filesystem::path& dropped_path);

}  // namespace quillmarsh::commands
