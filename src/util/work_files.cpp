/*
 * Names temporary files, recognises those names again, and cleans up such files once they are
 * older than a given time. Names are built and parsed by matching rules, because the cleaners
 * choose what to touch by name, type and modification time alone. Plain work files are simply
 * removed, while a backup may carry its picture's name in hex so that it can be renamed back. Both
 * cleaners list a folder completely before they change it, so the changes cannot disturb the
 * listing.
 */
#include "util/work_files.h"

#include "util/uuid.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace quillmarsh::util {
namespace {

constexpr std::string_view PREFIX = ".quillmarsh-partial-";
constexpr std::size_t RANDOM_BYTES = 16;
constexpr std::size_t RANDOM_DIGITS = RANDOM_BYTES * 2;

// Dynamic initialisation runs before main, so this is the start of the
// process as far as any file of ours can tell.
const std::chrono::system_clock::time_point PROCESS_START = std::chrono::system_clock::now();

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_suffix_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'; }

// A lone "." is refused, as is anything with capitals, a slash or a hyphen; an empty suffix is
// valid.
bool is_valid_suffix(std::string_view suffix) {
  if (suffix.empty()) return true;
  return suffix.size() >= 2 && suffix.front() == '.' && std::all_of(suffix.begin(), suffix.end(), is_suffix_character);
}

// Keeps the nanoseconds, so that a file changed within the same second as the cutoff still falls
// on the right side of it.
std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

constexpr std::string_view BACKUP_END = ".quillmarsh-backup";
// A name carried in hex must leave the whole name within the 255 bytes a
// file name may have.
constexpr std::size_t MAX_CARRIED_NAME = 100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "{pid}-{nanos}" and what follows it; nothing when the digits are not there.
std::optional<std::string_view> after_stamp(std::string_view rest) {
  // Given "12-345.quillmarsh-adjusting", this returns ".quillmarsh-adjusting". Both numbers need
  // at least one digit, and the second takes every digit up to the suffix.
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash), is_digit)) return std::nullopt;
  rest.remove_prefix(dash + 1);
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  return rest.substr(digits);
}

// Reverses the encoding in backup_suffix: "612e6a7067" gives "a.jpg". Empty input, an odd length
// or an upper-case digit gives nothing.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (const char c : hex.substr(i, 2)) {
      if (!is_lower_hex(c)) return std::nullopt;
      value = value * 16 + (is_digit(c) ? c - '0' : c - 'a' + 10);
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// A decoded name becomes a rename target relative to the folder, so it must not lead elsewhere
// through a slash or a dot name. An embedded NUL would cut it short when passed as a C string.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string backup_suffix(std::string_view picture_name) {
  // Without a carried name the backup is still recognised, but read_adjustment_name returns an
  // empty picture and it cannot be put back.
  if (picture_name.empty() || picture_name.size() > MAX_CARRIED_NAME) return std::string(BACKUP_END);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string suffix = ".";
  // Hex keeps every byte of the name, whatever its encoding, and adds no dots that could confuse
  // the parser: "a.jpg" gives ".612e6a7067.quillmarsh-backup".
  for (const char c : picture_name) {
    const auto byte = static_cast<unsigned char>(c);
    suffix.push_back(DIGITS[byte >> 4]);
    suffix.push_back(DIGITS[byte & 0x0f]);
  }
  suffix += BACKUP_END;
  return suffix;
}

AdjustmentName read_adjustment_name(std::string_view name) {
  if (name.starts_with(ADJUST_PREFIX)) {
    const auto rest = after_stamp(name.substr(ADJUST_PREFIX.size()));
    if (rest && *rest == ADJUST_SUFFIX) return {AdjustmentLeftover::Adjusting, {}};
    return {};
  }
  if (!name.starts_with(BACKUP_PREFIX)) return {};
  const auto rest = after_stamp(name.substr(BACKUP_PREFIX.size()));
  if (!rest) return {};
  if (*rest == PARTIAL_BACKUP_SUFFIX) return {AdjustmentLeftover::PartialBackup, {}};
  // Must come before the hex case: for this bare ending the length computed there, 18 - 1 - 18,
  // would wrap around.
  if (*rest == BACKUP_END) return {AdjustmentLeftover::Backup, {}};
  if (rest->size() < 2 || rest->front() != '.' || !rest->ends_with(BACKUP_END)) return {};
  // Drops the leading dot and the ending: a rest of 29 bytes leaves 10 hex digits, a five-byte
  // name.
  const auto hex = rest->substr(1, rest->size() - 1 - BACKUP_END.size());
  const auto picture = from_hex(hex);
  if (!picture || !is_plain_file_name(*picture)) return {};
  return {AdjustmentLeftover::Backup, *picture};
}

std::size_t settle_adjustment_leftovers(const std::filesystem::path& folder,
                                        std::chrono::system_clock::time_point before) {
  // Keeps the folder open so that the calls below resolve bare names against this one directory,
  // and so that it can be synced at the end.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::vector<std::pair<std::string, AdjustmentName>> found;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    auto shape = read_adjustment_name(name);
    if (shape.kind != AdjustmentLeftover::None) found.emplace_back(std::move(name), std::move(shape));
  }
  std::size_t settled = 0;
  for (const auto& [name, shape] : found) {
    struct stat info {};
    // Only files: a link or a folder of this shape is not ours.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    // A file at or after the cutoff may belong to an adjustment still running.
    if (modified_at(info) >= before) continue;
    if (shape.kind == AdjustmentLeftover::Backup && !shape.picture.empty()) {
      struct stat picture {};
      if (::fstatat(dir, shape.picture.c_str(), &picture, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (::renameat2(dir, name.c_str(), dir, shape.picture.c_str(), RENAME_NOREPLACE) == 0) {
          ++settled;
          continue;
        }
      }
    }
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++settled;
  }
  // Syncing the directory makes the renames and removals themselves durable; it is skipped when
  // nothing changed.
  if (settled > 0) ::fsync(dir);
  return settled;
}

std::size_t settle_adjustments_below(const std::filesystem::path& folder, bool recursive,
                                     std::chrono::system_clock::time_point before) {
  if (folder.empty()) return 0;
  // The walk below does not yield its starting folder, so that one is settled here and is not
  // counted twice.
  std::size_t settled = settle_adjustment_leftovers(folder, before);
  if (!recursive) return settled;
  std::error_code error;
  // Without this option the first unreadable subfolder would end the walk with an error.
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
  if (error) return settled;
  for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    // is_directory follows links, so the second test is needed to leave linked folders alone. Each
    // folder is settled before the increment descends into it.
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error))
      settled += settle_adjustment_leftovers(it->path(), before);
  }
  return settled;
}

std::string work_file_name(std::string_view suffix) {
  std::string name(PREFIX);
  name += random_hex(RANDOM_BYTES);
  // An invalid suffix such as "tmp" or ".JPG" is dropped without an error, so the name returned
  // still passes is_work_file_name.
  if (is_valid_suffix(suffix)) name += suffix;
  return name;
}

bool is_work_file_name(std::string_view name) {
  if (!name.starts_with(PREFIX)) return false;
  name.remove_prefix(PREFIX.size());
  if (name.size() < RANDOM_DIGITS || !std::all_of(name.begin(), name.begin() + RANDOM_DIGITS, is_lower_hex))
    return false;
  // What follows the 32 digits must be empty or start with a dot, so a 33rd hex digit makes the
  // name foreign.
  return is_valid_suffix(name.substr(RANDOM_DIGITS));
}

std::chrono::system_clock::time_point process_start_time() { return PROCESS_START; }

std::size_t remove_stale_work_files(const std::filesystem::path& folder,
                                    std::chrono::system_clock::time_point before) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::vector<std::filesystem::path> stale;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (!is_work_file_name(path.filename().native())) continue;
    struct stat info {};
    // lstat reads the age of a link itself, not of its target.
    if (::lstat(path.c_str(), &info) == 0 && modified_at(info) < before) stale.push_back(path);
  }
  std::size_t removed = 0;
  for (const auto& path : stale) {
    std::error_code ignored;
    // remove_all takes a link itself, never what it points to.
    if (std::filesystem::remove_all(path, ignored) > 0 && !ignored) ++removed;
  }
  return removed;
}

}  // namespace quillmarsh::util
