/*
 * Tells a deleted file from one whose drive or folder cannot be seen, using stat and directory
 * listings. Callers combine the lookup of the file with the state of its root through
 * counts_as_deleted; the path-only checks climb the ancestors instead. Failures come back as enum
 * values, except in the one database update, which throws.
 */
#include "services/file_tracker/presence.h"

#include <SQLiteCpp/Statement.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace quillmarsh::services::file_tracker {

FileLookup look_up_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return FileLookup::Present;
  return errno == ENOENT || errno == ENOTDIR ? FileLookup::Missing : FileLookup::Unknown;
}

bool is_path_reachable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  auto current = path;
  for (;;) {
    auto parent = current.parent_path();
    // Stops below the root, which exists even with no drive attached. For /mnt/usb/photos the
    // paths tried are that one, /mnt/usb and /mnt.
    if (parent.empty() || parent == current || parent == parent.root_path()) return false;
    if (::stat(parent.c_str(), &info) == 0) return true;
    current = std::move(parent);
  }
}

PathAvailability classify_missing_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return PathAvailability::Present;
  // has_relative_path is false for "/" and for an empty path, which ends the climb before either
  // could count as an existing folder.
  for (auto ancestor = path.parent_path(); ancestor.has_relative_path(); ancestor = ancestor.parent_path()) {
    if (::stat(ancestor.c_str(), &info) == 0) return PathAvailability::Missing;
    if (ancestor == ancestor.parent_path()) break;
  }
  return PathAvailability::DriveOffline;
}

RootState check_root(const std::filesystem::path& root, bool held_files) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? RootState::Absent : RootState::Unreadable;
  if (!S_ISDIR(info.st_mode)) return RootState::Unreadable;

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(root.c_str()), &::closedir);
  if (!listing) return RootState::Unreadable;
  // readdir returns null both at the end and on an error, so errno is cleared here to tell the two
  // apart after the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // A real directory lists these two even when it holds nothing, so they do not prove that the
    // drive is there.
    if (name != "." && name != "..") return RootState::Online;
  }
  if (errno != 0) return RootState::Unreadable;
  return held_files ? RootState::Empty : RootState::Online;
}

const char* root_state_text(RootState state) {
  switch (state) {
    case RootState::Online:
      return "online";
    case RootState::Absent:
      return "absent";
    case RootState::Unreadable:
      return "unreadable";
    case RootState::Empty:
      // Leaves the switch so that the final return also covers a value outside the enum.
      break;
  }
  return "empty";
}

void mark_file_available(SQLite::Database& db, std::int64_t file_id) {
  SQLite::Statement update(db, "UPDATE image_files SET file_status = 'available' WHERE id = ?1");
  update.bind(1, file_id);
  update.exec();
}

bool lies_under(const std::string& root, const std::string& path) {
  std::string prefix = root;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (path == prefix) return true;
  // The closing slash makes the match end at a whole component: root /a/b holds /a/b/c.jpg but not
  // /a/bc.jpg.
  if (prefix != "/") prefix += '/';
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace quillmarsh::services::file_tracker
