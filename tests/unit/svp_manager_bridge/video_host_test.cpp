#include "svp_manager_bridge/video_host.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

using namespace quillmarsh;
namespace bridge = quillmarsh::svp_manager_bridge;

namespace {

TEST(SvpHostIds, PrefixThenOneToEightyLettersDigitsOrDashes) {
  const std::string prefix(bridge::HOST_ID_PREFIX);
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases{
      {prefix + "a", true},
      {prefix + "Ab-9", true},
      {prefix + std::string(80, 'z'), true},  // 100 bytes
      {prefix, false},                         // 20 bytes
      {prefix + std::string(81, 'z'), false},  // 101 bytes
      {prefix + "a_b", false},
      {prefix + "a/b", false},
      {prefix + "\xc3\xa9", false},
      {"Quillmarsh-svp-host-a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(bridge::valid_host_id(c.id).has_value(), c.valid);
  }
}

TEST(SvpPoisonLock, OnlyAnExceptionLeavingTheHolderMarksIt) {
  bridge::PoisonLock<int> lock;
  {
    auto guard = lock.lock();
    *guard = 3;
    try {
      throw std::runtime_error("caught inside");
    } catch (const std::runtime_error&) {
    }
  }
  {
    auto guard = lock.lock();
    guard.unlock();
  }
  EXPECT_FALSE(lock.lock().poisoned());
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 3);  // still reachable; callers decide not to trust it
}

}  // namespace
