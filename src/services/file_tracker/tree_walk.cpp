#include "services/file_tracker/tree_walk.h"

#include "util/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <utility>

namespace quillmarsh::services::file_tracker {
namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

struct Walk {
  const WalkOptions& options;
  const std::function<void(const WalkEntry&)>& visit;
  std::set<DirectoryId> visited;

  // The resolved path of `name` in a directory resolved as `parent`: only a
  // link (or an entry of unknown type) needs the file system.
  std::string resolved_child(const std::string& parent, const std::string& child_path, std::string_view name,
                             bool plain) const {
    if (plain) return parent == "/" ? parent + std::string(name) : parent + '/' + std::string(name);
    return db::resolve_existing_part(child_path);
  }

  // Whether the entry is itself a symbolic link (its listing type, or a
  // look at the entry when the listing cannot tell).
  static bool is_link(int dir_fd, const dirent* entry) {
    if (entry->d_type == DT_LNK) return true;
    struct stat info {};
    return ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  }

  bool owned(const std::string& resolved) const {
    return options.skip_owned && options.skip_owned->owns_resolved(resolved);
  }

  // `fd` is a directory opened at `path`; `resolved` is its
  // resolved path (empty when nothing is skipped), `through_link` whether it
  // is a link or lies below one followed from the start.
  void directory(util::UniqueFd fd, const std::string& path, const std::string& resolved, bool through_link) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !visited.insert({info.st_dev, info.st_ino}).second) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd.get()), &::closedir);
    if (!listing) return;
    fd.release();  // the listing closes it
    const int dir_fd = ::dirfd(listing.get());
    std::string child = path;
    if (child.empty() || child.back() != '/') child += '/';
    const std::size_t base = child.size();

    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      child.resize(base);
      child.append(name);

      bool is_directory = entry->d_type == DT_DIR;
      bool is_file = entry->d_type == DT_REG;
      const bool plain = is_directory || is_file;
      bool stat_done = false;
      struct stat child_info {};
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, entry->d_name, &child_info, 0) != 0) continue;
        stat_done = true;
        is_directory = S_ISDIR(child_info.st_mode);
        is_file = S_ISREG(child_info.st_mode);
      }
      if (is_file) {
        // A plain file lies in its folder, which was checked when it was entered.
        if (!plain && options.skip_owned && owned(resolved_child(resolved, child, name, false))) continue;
        // A file reached through a link, its own or a folder's, is listed
        // only where it really lies inside the library's watched folders.
        if (options.file_links_inside && (through_link || (!plain && is_link(dir_fd, entry))) &&
            !containment::file_lies_inside(*options.file_links_inside, child))
          continue;
        visit(WalkEntry(child, dir_fd, entry->d_name, stat_done, child_info));
      } else if (is_directory && options.recursive) {
        if (!options.skip_directory_name.empty() && name == options.skip_directory_name) continue;
        std::string child_resolved;
        bool child_through_link = through_link;
        if (options.skip_owned) {
          child_resolved = resolved_child(resolved, child, name, plain);
          // An entry of unknown type that resolves beside its name is a plain folder after all.
          if (!plain && child_resolved != resolved_child(resolved, child, name, true)) child_through_link = true;
          if (options.skip_owned->leaves_out(child_resolved, child_through_link)) continue;
        }
        util::UniqueFd sub(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (sub) directory(std::move(sub), child, child_resolved, child_through_link);
      }
    }
  }
};

}  // namespace

bool WalkEntry::status(struct stat& out) const {
  if (!stat_done_) {
    stat_ok_ = ::fstatat(dir_fd_, name_, &info_, 0) == 0;
    stat_done_ = true;
  }
  if (stat_ok_) out = info_;
  return stat_ok_;
}

bool has_path_component(std::string_view path, std::string_view name) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

void walk_files(const std::string& start, const WalkOptions& options,
                const std::function<void(const WalkEntry&)>& visit) {
  if (!options.skip_directory_name.empty() && has_path_component(start, options.skip_directory_name)) return;
  std::string resolved;
  if (options.skip_owned) {
    resolved = db::resolve_existing_part(start);
    if (options.skip_owned->owns_resolved(resolved)) return;
  }
  util::UniqueFd fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  Walk walk{options, visit, {}};
  walk.directory(std::move(fd), start, resolved, false);
}

}  // namespace quillmarsh::services::file_tracker
