// The limit on PIN guesses over all network callers, on a clock the test
// moves: ten wrong PINs fill the window, each leaves it ten minutes after it
// was counted, and a guess given back frees its place at once.
#include "services/accounts/network_pin_limit.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using services::accounts::NetworkPinLimit;
using namespace std::chrono_literals;

TEST(NetworkPinLimit, TenWrongPinsInTenMinutesThenTheOldestFreesAPlace) {
  std::chrono::steady_clock::time_point now{};
  NetworkPinLimit limit([&] { return now; });
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(limit.begin_attempt()) << i;
    now += 10s;
  }
  // The first was counted 100 s ago.
  EXPECT_EQ(limit.refused(), 500);
  EXPECT_EQ(limit.begin_attempt(), 500) << "refused, not counted";
  now += 500s - 500ms;
  EXPECT_EQ(limit.refused(), 1) << "rounded up";
  now += 500ms;
  EXPECT_FALSE(limit.refused());
  EXPECT_FALSE(limit.begin_attempt());
  EXPECT_EQ(limit.refused(), 10) << "the second leaves next";

  // A guess given back (a right PIN) is no wrong one.
  limit.take_back();
  EXPECT_FALSE(limit.refused());
  limit.reset();
  for (int i = 0; i < 9; ++i) limit.begin_attempt();
  EXPECT_FALSE(limit.refused());
}
