#include "util/owner_only.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmarsh::util {

std::optional<mode_t> narrow_mode(const std::filesystem::path& path, mode_t allowed) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const mode_t permissions = info.st_mode & 07777;
  if ((permissions & ~allowed) == 0) return std::nullopt;
  if (::chmod(path.c_str(), permissions & allowed) != 0) return std::nullopt;
  return permissions;
}

bool ensure_owner_only_file(const std::filesystem::path& path) {
  // O_EXCL: a file that appears meanwhile is someone else's creation, and is
  // only narrowed below.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OWNER_ONLY_FILE_MODE));
  if (fd) {
    // The umask may have taken bits away, never added any; this only makes
    // sure of the exact mode.
    ::fchmod(fd.get(), OWNER_ONLY_FILE_MODE);
    return true;
  }
  if (errno != EEXIST) return false;
  narrow_mode(path, OWNER_ONLY_FILE_MODE);
  return true;
}

}  // namespace quillmarsh::util
