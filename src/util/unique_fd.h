// The one owner of a file descriptor: move-only, closes what it holds when it goes, so an early return or an
// exception cannot leak a descriptor. Errors of the implicit close are ignored (the descriptor is gone either
// way on Linux); `close()` reports them for the callers whose data depends on it (a written file).
#pragma once

namespace quillmarsh::util {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd` (a negative value holds nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor held, or -1.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it from then on.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes what is held (ignoring errors) and holds `fd` instead.
  void reset(int fd = -1) noexcept;

  // Closes what is held and holds nothing; 0, or the errno of a failed close (EBADF when nothing was held).
  // The descriptor is released even when the close fails: retrying a close on Linux could close another's.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quillmarsh::util
