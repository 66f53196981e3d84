/*
 * Closes the held descriptor in two ways: one ignores the result, the other returns its error.
 */
#include "util/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace quillmarsh::util {

void UniqueFd::reset(int fd) noexcept {
  const int previous = fd_;
  fd_ = fd < 0 ? -1 : fd;
  // Resetting to the descriptor already held must not close it.
  if (previous >= 0 && previous != fd_) ::close(previous);
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace quillmarsh::util
