/*
 * Lowers the process's own soft descriptor limit, checks that raising it reaches the hard limit,
 * then restores the original.
 */
#include "util/open_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

using namespace quillmarsh;

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  // The minimum keeps the soft limit valid when the hard one is below 256.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(util::raise_open_file_limit(), original.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  EXPECT_EQ(now.rlim_max, original.rlim_max);
  // Already raised: nothing changes.
  EXPECT_EQ(util::raise_open_file_limit(), original.rlim_max);

  ::setrlimit(RLIMIT_NOFILE, &original);
}
