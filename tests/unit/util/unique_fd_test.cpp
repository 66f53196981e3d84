#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

using quillmarsh::util::UniqueFd;

namespace {

// A pipe whose write end is owned by the descriptor under test: the read end sees end-of-file exactly when the
// write end is really closed, whatever number the kernel hands out next.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() { ::close(read_end); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool write_end_closed() const {
    if (::fcntl(write_end, F_GETFD) != -1 || errno != EBADF) return false;
    char byte;
    return ::read(read_end, &byte, 1) == 0;
  }
  bool write_end_open() const { return ::fcntl(write_end, F_GETFD) != -1; }
};

}  // namespace

TEST(UniqueFd, ClosesOnDestructionAndHoldsNothingByDefault) {
  Pipe pipe;
  {
    UniqueFd fd(pipe.write_end);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), pipe.write_end);
    EXPECT_TRUE(pipe.write_end_open());
  }
  EXPECT_TRUE(pipe.write_end_closed());

  const UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
  EXPECT_FALSE(UniqueFd(-5));
  EXPECT_EQ(UniqueFd(-5).get(), -1);
}

TEST(UniqueFd, MovingHandsOverOwnershipAndClosesWhatTheTargetHeld) {
  Pipe moved, replaced;
  UniqueFd source(moved.write_end);
  UniqueFd constructed(std::move(source));
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(constructed.get(), moved.write_end);

  UniqueFd target(replaced.write_end);
  target = std::move(constructed);
  EXPECT_TRUE(replaced.write_end_closed());
  EXPECT_FALSE(constructed);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.get(), moved.write_end);
  EXPECT_TRUE(moved.write_end_open());

  auto& self = target;
  target = std::move(self);
  EXPECT_EQ(target.get(), moved.write_end);
  EXPECT_TRUE(moved.write_end_open());

  target.reset();
  EXPECT_TRUE(moved.write_end_closed());
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndReleaseClosesNothing) {
  Pipe first, second;
  UniqueFd fd(first.write_end);
  fd.reset(second.write_end);
  EXPECT_TRUE(first.write_end_closed());
  EXPECT_EQ(fd.get(), second.write_end);

  fd.reset(second.write_end);  // the same descriptor again stays open
  EXPECT_TRUE(second.write_end_open());

  const int released = fd.release();
  EXPECT_EQ(released, second.write_end);
  EXPECT_FALSE(fd);
  fd.reset();
  EXPECT_TRUE(second.write_end_open());
  ::close(released);
  EXPECT_TRUE(second.write_end_closed());
}

TEST(UniqueFd, ExplicitCloseReportsTheErrorAndHoldsNothingAfterwards) {
  Pipe pipe;
  UniqueFd fd(pipe.write_end);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(pipe.write_end_closed());
  EXPECT_EQ(fd.close(), EBADF);

  // A descriptor closed behind the owner's back: the failure is reported, not hidden.
  Pipe other;
  UniqueFd stale(other.write_end);
  ::close(other.write_end);
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_FALSE(stale);
}
