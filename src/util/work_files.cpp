#include "util/work_files.h"

#include "util/uuid.h"

#include <sys/stat.h>

#include <algorithm>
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

bool is_valid_suffix(std::string_view suffix) {
  if (suffix.empty()) return true;
  return suffix.size() >= 2 && suffix.front() == '.' && std::all_of(suffix.begin(), suffix.end(), is_suffix_character);
}

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

std::string work_file_name(std::string_view suffix) {
  std::string name(PREFIX);
  name += random_hex(RANDOM_BYTES);
  if (is_valid_suffix(suffix)) name += suffix;
  return name;
}

bool is_work_file_name(std::string_view name) {
  if (!name.starts_with(PREFIX)) return false;
  name.remove_prefix(PREFIX.size());
  if (name.size() < RANDOM_DIGITS || !std::all_of(name.begin(), name.begin() + RANDOM_DIGITS, is_lower_hex))
    return false;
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
