#include "commands/file_drops.h"

#include "commands/arguments.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quillmarsh::commands {
namespace {

constexpr std::string_view UNAVAILABLE = "The file drop is unavailable.";
constexpr std::string_view NOT_DROPPED = "Drop this file into the studio before reading it.";
constexpr std::string_view EXPIRED = "The file drop expired. Drop the file again.";
constexpr std::string_view CHANGED = "The dropped file changed. Drop it again.";
// The studio's own rule, so that a file over its type's limit is refused in words the user can act on.
constexpr std::string_view TOO_LARGE = "Drop one workflow JSON up to 4 MiB or an image up to 32 MiB.";

std::optional<std::chrono::nanoseconds> modified_of(const struct stat& info) {
  return std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
}

// Everything but the time stamp, which is taken under the registry's lock.
std::optional<FileDrop> inspect(const std::string& dropped) {
  const auto type = drop_file_mime_type(dropped);
  if (!type) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(dropped, error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // One over the limit is still recorded: its read refuses it by the rule, and never reads a byte of it.
  if (size < 1) return std::nullopt;

  FileDrop drop;
  drop.canonical_path = std::move(canonical);
  drop.modified = modified_of(info);
  drop.size = size;
  drop.device = static_cast<std::uint64_t>(info.st_dev);
  drop.inode = static_cast<std::uint64_t>(info.st_ino);
  return drop;
}

// Keys compare as paths, component by component; a trailing separator
// names no component of its own either.
std::filesystem::path drop_key(std::string_view dropped) {
  std::filesystem::path key(dropped);
  while (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
  return key;
}

bool same_length_and_time(const FileDrop& drop, const struct stat& info) {
  return static_cast<std::uint64_t>(info.st_size) == drop.size && modified_of(info) == drop.modified;
}

// Reads until `buffer` is full or the file ends; the count read, or -1 on an error.
ssize_t read_fully(int fd, std::uint8_t* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const auto n = ::read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

struct ByteText {
  std::array<char, 4> digits{};
  std::uint8_t length = 0;
};

constexpr std::array<ByteText, 256> BYTE_TEXT = [] {
  std::array<ByteText, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    auto& entry = table[value];
    if (value >= 100) entry.digits[entry.length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.digits[entry.length++] = static_cast<char>('0' + value / 10 % 10);
    entry.digits[entry.length++] = static_cast<char>('0' + value % 10);
  }
  return table;
}();

}  // namespace

std::optional<DropFileType> drop_file_mime_type(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().native();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension = name.substr(dot + 1);
  if (extension.empty() || !util::is_valid_utf8(extension)) return std::nullopt;

  const std::string lowered = util::ascii_lower(extension);
  struct Entry {
    std::string_view extension;
    std::string_view mime;
    std::uint64_t limit;
  };
  static constexpr Entry TABLE[] = {
      {"png", "image/png", DROP_IMAGE_LIMIT},   {"jpg", "image/jpeg", DROP_IMAGE_LIMIT},
      {"jpeg", "image/jpeg", DROP_IMAGE_LIMIT}, {"gif", "image/gif", DROP_IMAGE_LIMIT},
      {"bmp", "image/bmp", DROP_IMAGE_LIMIT},   {"tif", "image/tiff", DROP_IMAGE_LIMIT},
      {"tiff", "image/tiff", DROP_IMAGE_LIMIT}, {"webp", "image/webp", DROP_IMAGE_LIMIT},
      {"json", "application/json", DROP_JSON_LIMIT},
  };
  for (const auto& entry : TABLE)
    if (entry.extension == lowered) return DropFileType{entry.mime, entry.limit};
  return std::nullopt;
}

FileDropRegistry::FileDropRegistry(Clock clock) : clock_(std::move(clock)) {}

void FileDropRegistry::record(const std::vector<std::string>& paths) {
  // The files are looked at before the lock is taken, so a slow disk never
  // holds up the reader of an earlier drop.
  std::map<std::filesystem::path, FileDrop> accepted;
  try {
    const auto count = std::min(paths.size(), MAX_RECORDED_DROPS);
    for (std::size_t i = 0; i < count; ++i)
      if (auto drop = inspect(paths[i])) accepted.insert_or_assign(drop_key(paths[i]), std::move(*drop));
  } catch (const std::exception&) {
    // Out of memory while looking: this drop records nothing, as the
    // recording never fails as a whole; the earlier drop still goes below.
    accepted.clear();
  }

  std::lock_guard lock(mutex_);
  if (broken_) return;
  drops_.clear();
  try {
    const auto now = clock_();
    for (auto& entry : accepted) entry.second.registered_at = now;
    drops_ = std::move(accepted);
  } catch (...) {
    broken_ = true;
    drops_.clear();
  }
}

std::optional<FileDrop> FileDropRegistry::find(const std::filesystem::path& dropped_path) const {
  const auto key = drop_key(dropped_path.native());
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  auto found = drops_.find(key);
  if (found == drops_.end()) return std::nullopt;
  return found->second;
}

FileDrop FileDropRegistry::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (broken_) throw CommandError(std::string(UNAVAILABLE));
  std::optional<FileDrop> drop;
  try {
    auto node = drops_.extract(drop_key(path));
    if (node) drop = std::move(node.mapped());
  } catch (...) {
    broken_ = true;
    throw CommandError(std::string(UNAVAILABLE));
  }
  if (!drop) throw CommandError(std::string(NOT_DROPPED));
  return std::move(*drop);
}

DroppedFile FileDropRegistry::read(const std::string& path) {
  const FileDrop drop = take(path);

  const auto elapsed = std::max(clock_() - drop.registered_at, std::chrono::steady_clock::duration::zero());
  if (elapsed > DROP_READ_WINDOW) throw CommandError(std::string(EXPIRED));

  std::error_code error;
  const auto canonical = std::filesystem::canonical(path, error);
  if (error || canonical != drop.canonical_path) throw CommandError(std::string(CHANGED));

  const auto type = drop_file_mime_type(path);
  if (!type) throw CommandError("Drop a supported image or workflow JSON.");
  if (drop.size > type->size_limit) throw CommandError(std::string(TOO_LARGE));

  std::string name = std::filesystem::path(path).filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) throw CommandError("The dropped filename is invalid.");

  // Always the file resolved at drop time: the page's path only finds the
  // record and must still lead there.
  util::UniqueFd fd(::open(drop.canonical_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw CommandError("The dropped file could not be opened.");

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw CommandError("The dropped file could not be inspected.");
  if (!S_ISREG(info.st_mode) || !same_length_and_time(drop, info) || drop.size > type->size_limit ||
      static_cast<std::uint64_t>(info.st_dev) != drop.device || static_cast<std::uint64_t>(info.st_ino) != drop.inode)
    throw CommandError(std::string(CHANGED));

  // Sized to the recorded length up front; one byte past it tells a file
  // that grew meanwhile, and nothing past the type's limit is ever read.
  DroppedFile file;
  file.bytes.resize(drop.size);
  const auto got = read_fully(fd.get(), file.bytes.data(), file.bytes.size());
  if (got < 0) throw CommandError("The dropped file could not be read.");
  std::uint64_t count = static_cast<std::uint64_t>(got);
  if (count == drop.size && drop.size < type->size_limit + 1) {
    std::uint8_t extra = 0;
    const auto more = read_fully(fd.get(), &extra, 1);
    if (more < 0) throw CommandError("The dropped file could not be read.");
    count += static_cast<std::uint64_t>(more);
  }
  if (count != drop.size) throw CommandError("The dropped file changed or exceeds its size limit.");

  if (::fstat(fd.get(), &info) != 0) throw CommandError("The dropped file could not be inspected after reading.");
  if (!same_length_and_time(drop, info)) throw CommandError("The dropped file changed while being read. Drop it again.");

  file.name = std::move(name);
  file.mime = std::string(type->mime);
  return file;
}

FileDropRegistry& create_file_drops() {
  // Never destroyed: a read may still run on the blocking pool while the
  // process ends.
  static auto* instance = new FileDropRegistry();
  return *instance;
}

void record_create_file_drops(const std::vector<std::string>& paths) { create_file_drops().record(paths); }

std::optional<FileDrop> find_create_file_drop(const std::filesystem::path& dropped_path) {
  return create_file_drops().find(dropped_path);
}

DroppedFile read_dropped_file(const std::string& path) { return create_file_drops().read(path); }

std::string dropped_file_json(const DroppedFile& file) {
  const std::string head = R"({"name":)" + nlohmann::json(file.name).dump() + R"(,"mime":)" +
                           nlohmann::json(file.mime).dump() + R"(,"bytes":[)";
  std::size_t length = head.size() + 2 + (file.bytes.empty() ? 0 : file.bytes.size() - 1);
  for (auto byte : file.bytes) length += BYTE_TEXT[byte].length;

  // Three spare bytes let every number be copied as one four-byte block.
  std::string text(length + 3, '\0');
  char* out = text.data();
  std::memcpy(out, head.data(), head.size());
  out += head.size();
  bool first = true;
  for (auto byte : file.bytes) {
    if (!first) *out++ = ',';
    first = false;
    const auto& entry = BYTE_TEXT[byte];
    std::memcpy(out, entry.digits.data(), 4);
    out += entry.length;
  }
  *out++ = ']';
  *out++ = '}';
  text.resize(length);
  return text;
}

}  // namespace quillmarsh::commands
