/*
 * The constructor settles on one folder of the asked kind and records how it was obtained, so that
 * the destructor undoes just that; a caller looks at skip_reason() before using path().
 */
#include "support/file_systems.h"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace quillmarsh::test {
namespace {

bool is_tmpfs(const std::filesystem::path& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

}  // namespace

FileSystemFolder::FileSystemFolder(const std::string& kind) {
  if (kind != "tmpfs") {
    folder_ = dir_.path();
    return;
  }
  const auto mount_point = dir_.path() / "mnt";
  std::filesystem::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0) {
    mounted_ = mount_point;
    folder_ = mount_point;
  } else if (is_tmpfs("/dev/shm")) {
    // The process id keeps test programs running at once apart, and the counter keeps folders
    // within one program apart.
    static std::atomic<int> serial{0};
    shared_ = std::filesystem::path("/dev/shm") / fmt::format("quillmarsh-test-{}-{}", ::getpid(), ++serial);
    std::filesystem::create_directories(*shared_);
    folder_ = *shared_;
  } else {
    skip_reason_ = "no tmpfs: mounting one is not permitted and /dev/shm is not one";
  }
}

FileSystemFolder::~FileSystemFolder() {
  // This body runs before dir_ is destroyed, so the mount is gone before its surrounding folder
  // goes; MNT_DETACH succeeds even while files there are open.
  if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  if (shared_) {
    std::error_code ignored;
    std::filesystem::remove_all(*shared_, ignored);
  }
}

}  // namespace quillmarsh::test
