/*
 * Decides whether files lie in permitted folders by comparing paths whose links have already been
 * followed. Checks by name resolve the path with realpath, while the opening functions ask the
 * descriptor where its file is, so their answer concerns the very file they return. A path that
 * cannot be resolved counts as outside.
 */
#include "services/containment.h"

#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quillmarsh::services::containment {

// A default-constructed object has no roots and covers nothing.
bool WatchedFolders::covers_folder(std::string_view folder) const {
  return roots_ && roots_->covers_resolved(folder);
}

// "/a/b.png" asks about "/a" and "/b.png" asks about "/"; a name without a slash is refused.
bool WatchedFolders::covers_file(std::string_view file) const {
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return false;
  return covers_folder(slash == 0 ? file.substr(0, 1) : file.substr(0, slash));
}

WatchedFolders load_watched_folders(const db::library::Library& library) {
  std::vector<db::WatchedRoots::Root> roots;
  try {
    auto connection = library.pool().get();
    SQLite::Statement query(*connection, "SELECT path FROM watch_directories ORDER BY id");
    while (query.executeStep()) {
      if (!query.getColumn(0).isText()) continue;
      const std::string path = query.getColumn(0).getString();
      // An embedded NUL would cut the path short in system calls and so name a different folder.
      if (path.empty() || path.find('\0') != std::string::npos) continue;
      roots.push_back({path, true});
    }
  } catch (const std::exception&) {
    // What could be read stands; an unreadable library covers nothing more.
  }
  // WatchedRoots resolves each folder (after the connection went back).
  return WatchedFolders(std::make_shared<const db::WatchedRoots>(roots));
}

std::optional<std::string> resolve_fully(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool file_lies_inside(const WatchedFolders& folders, const std::filesystem::path& path) {
  const auto resolved = resolve_fully(path);
  return resolved && folders.covers_file(*resolved);
}

// Pipes and sockets have targets such as "pipe:[123]", which do not start with a slash and give
// nothing.
std::optional<std::string> descriptor_path(int fd) {
  if (fd < 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::nullopt;
  std::string target(buffer, static_cast<std::size_t>(length));
  // A file deleted since it was opened is no longer anywhere.
  if (target.ends_with(" (deleted)") || target.empty() || target.front() != '/') return std::nullopt;
  return target;
}

util::UniqueFd open_inside(const WatchedFolders& folders, const std::filesystem::path& path, int extra_flags) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) {
    // Other failures, such as a denied permission, are also reported as a missing file.
    errno = ENOENT;
    return {};
  }
  const auto where = descriptor_path(fd.get());
  if (!where || !folders.covers_file(*where)) {
    errno = ENOENT;
    return {};
  }
  return fd;
}

bool link_leads_outside(const WatchedFolders& folders, const std::filesystem::path& path) {
  struct stat info {};
  // lstat examines the link itself, where stat would already follow it.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  return !file_lies_inside(folders, path);
}

util::UniqueFd open_in_folder(const std::filesystem::path& folder, const std::filesystem::path& path,
                              int extra_flags) {
  const auto resolved_folder = resolve_fully(folder);
  util::UniqueFd fd;
  // Without a resolved folder nothing is opened, and the npos test below returns before
  // *resolved_folder is read.
  if (resolved_folder) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  const auto where = fd ? descriptor_path(fd.get()) : std::nullopt;
  const auto slash = where ? where->rfind('/') : std::string::npos;
  // The parent must equal the folder exactly: for "/art", "/art/a.png" passes and "/art/x/a.png"
  // does not.
  if (slash == std::string::npos || std::string_view(*where).substr(0, slash == 0 ? 1 : slash) != *resolved_folder) {
    errno = ENOENT;
    return {};
  }
  return fd;
}

}  // namespace quillmarsh::services::containment
