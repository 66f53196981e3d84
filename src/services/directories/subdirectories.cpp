/*
 * Reads one level of a folder through opendir and readdir, keeps the entries that stat reports as
 * folders, and returns them sorted by raw entry name.
 */
#include "services/directories/subdirectories.h"

#include "util/text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace quillmarsh::services::directories {

std::optional<std::vector<Subdirectory>> list_subdirectories(const std::filesystem::path& parent,
                                                             std::string* error) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(parent.c_str()), &::closedir);
  if (!listing) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, Subdirectory>> found;  // by entry name, for the sort
  while (const dirent* entry = ::readdir(listing.get())) {
    // The view points into readdir's own buffer, which the next call may overwrite, so what
    // outlives this turn is copied.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Subdirectory folder;
    folder.listed = parent / std::string(name);
    struct stat info {};
    if (::stat(folder.listed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // realpath allocates the buffer, hence free; a null result falls back to the listed path.
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(folder.listed.c_str(), nullptr), &std::free);
    folder.path = util::utf8_lossy(canonical ? std::string(canonical.get()) : folder.listed.native());
    folder.name = util::is_valid_utf8(name) ? std::string(name) : "Unknown";
    // The raw name is the sort key because folder.name may be "Unknown" for several entries and
    // would lose their order.
    found.emplace_back(std::string(name), std::move(folder));
  }
  // Siblings share every component but the last, so their path order is the
  // byte order of their names.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Subdirectory> folders;
  folders.reserve(found.size());
  for (auto& [name, folder] : found) folders.push_back(std::move(folder));
  return folders;
}

}  // namespace quillmarsh::services::directories
