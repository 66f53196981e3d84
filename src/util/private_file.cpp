/*
 * Replaces files atomically: the bytes go to a temporary file in the target's folder, are synced,
 * and then take the target's name by a rename. The public writers share that core and differ in
 * file mode, in whether they create or restrict the folder, and in whether the folder is synced
 * afterwards. A guard object cleans up on every early exit from the core. The credential helper
 * just builds a path and touches no file.
 */
#include "util/private_file.h"

#include "util/owner_only.h"
#include "util/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillmarsh::util {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFileGuard {
  int fd = -1;
  std::filesystem::path path;
  // True when the name at `path` is not ours to remove: the open failed, or the rename has already
  // moved the file away.
  bool keep = false;
  ~TempFileGuard() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

// Writes `bytes` to an exclusive temporary file beside `target`, syncs it
// and renames it over `target`.
void replace_through_temporary(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  TempFileGuard temp;
  // The same folder means the same file system, which rename needs. A target without a folder
  // gives a plain name in the current directory.
  temp.path = target.parent_path() / work_file_name(".tmp");

  temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (temp.fd < 0) {
    temp.keep = true;  // nothing was created; never remove a file we did not make
    throw_errno("cannot create " + temp.path.string());
  }

  // write may take fewer bytes than it was offered, so the loop moves on by what was accepted.
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(temp.fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write " + temp.path.string());
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The contents must reach the disk before the rename, or a crash could leave the target's name
  // on an incomplete file.
  while (::fsync(temp.fd) != 0) {
    if (errno != EINTR) throw_errno("cannot sync " + temp.path.string());
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) throw_errno("cannot replace " + target.string());
  temp.keep = true;
}

// Makes a rename in `folder` durable; a folder that cannot be synced does not
// undo a write that already happened.
void sync_folder(const std::filesystem::path& folder) {
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace

void write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               bool private_mode) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "path has no parent");

  std::filesystem::create_directories(parent);
  // The folder is closed to others before the file appears in it, and an existing folder is
  // changed too.
  if (private_mode && ::chmod(parent.c_str(), OWNER_ONLY_FOLDER_MODE) != 0)
    throw_errno("cannot restrict " + parent.string());

  replace_through_temporary(target, bytes, private_mode ? OWNER_ONLY_FILE_MODE : 0666);

  sync_folder(parent);
}

void write_owner_only_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (target.parent_path().empty() || !target.has_filename())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "path has no parent");
  std::filesystem::create_directories(target.parent_path());
  replace_through_temporary(target, bytes, OWNER_ONLY_FILE_MODE);
  sync_folder(target.parent_path());
}

void write_cache_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // A bare file name is accepted here, unlike in the other writers, because no folder is created
  // or synced.
  if (!target.has_filename())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "path has no file name");
  replace_through_temporary(target, bytes, 0666);
}

void write_file_atomic_in_existing_folder(const std::filesystem::path& target, std::string_view bytes) {
  if (target.parent_path().empty() || !target.has_filename())
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "path has no parent");
  replace_through_temporary(target, bytes, 0666);
  sync_folder(target.parent_path());
}

std::filesystem::path credential_path(const std::filesystem::path& data_dir, std::string_view reference) {
  // "." and ".." would name folders, a slash would leave the credentials folder, and a NUL would
  // cut the path short in system calls.
  if (reference.empty() || reference == "." || reference == ".." ||
      reference.find('/') != std::string_view::npos || reference.find('\0') != std::string_view::npos)
    throw InvalidCredentialReference();
  return data_dir / "online-credentials" / std::string(reference);
}

}  // namespace quillmarsh::util
