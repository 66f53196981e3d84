// The process umask for one scope, for tests of files whose modes must not
// depend on it. The umask is the whole process's: only tests that do not run
// beside other threads creating files may change it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace quillmarsh::test {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace quillmarsh::test
