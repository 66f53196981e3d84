// Files dropped onto the main window: which ones the page may read back, and
// for how long. The window-event handler records the latest drop here; the
// command that hands a dropped file's bytes to the page takes the record out
// and checks it first. A record pins the file's identity at drop time
// (canonical path, size, modification time, device, inode), so a file swapped
// afterwards is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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
// A drop is readable this long after it was recorded (this long exactly still counts).
inline constexpr std::chrono::seconds DROP_READ_WINDOW{90};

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

// What a successful read hands the page.
struct DroppedFile {
  std::string name;  // the final component of the path as dropped
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// The records of the latest drop. A std::mutex cannot be poisoned, so an
// exception that escapes while the lock is held marks the registry broken
// instead: from then on nothing is recorded and every read answers "The file
// drop is unavailable.", and the program goes on.
class FileDropRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` stamps drops and judges their age; tests move time with it.
  explicit FileDropRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Replaces the recorded drop with the acceptable files among the first 16
  // `paths`: a known type, a path that resolves, a regular file of 1 byte or
  // more (one past the type's limit is kept so that its read can say so).
  // Keys are the paths as dropped. Never throws.
  void record(const std::vector<std::string>& paths);

  // A copy of the record of a dropped path (compared as paths, component by
  // component); the record stays.
  std::optional<FileDrop> find(const std::filesystem::path& dropped_path) const;

  // Takes the record of `path` out (each drop is read at most once, whatever
  // the outcome) and reads the file it pins. Blocking. Throws CommandError
  // with the text the page receives.
  DroppedFile read(const std::string& path);

 private:
  FileDrop take(const std::string& path);

  Clock clock_;
  mutable std::mutex mutex_;
  bool broken_ = false;
  std::map<std::filesystem::path, FileDrop> drops_;
};

// The process's registry, shared by the window-event handler and the command.
FileDropRegistry& create_file_drops();

void record_create_file_drops(const std::vector<std::string>& paths);
std::optional<FileDrop> find_create_file_drop(const std::filesystem::path& dropped_path);
// create_file_drops().read(path).
DroppedFile read_dropped_file(const std::string& path);

// The page's answer {"name":…,"mime":…,"bytes":[…]} as JSON text, written
// straight from the bytes: one JSON value per byte would cost many times the
// file's size before a single character is written.
std::string dropped_file_json(const DroppedFile& file);

}  // namespace quillmarsh::commands
