// The family-mode PIN lock-out, on a clock the test moves: the steps from
// 15 s to 900 s, the count that survives an expired lock-out, the keys by
// client and the bounded table.
#include "services/accounts/pin_attempts.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillmarsh;
using services::accounts::PinAttemptTracker;
using namespace std::chrono_literals;

namespace {

// Time stands still until a test adds to `now`. The returned function holds a pointer to this
// object, so the clock has to outlive the tracker; the tests declare it first, which destroys it
// last.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  PinAttemptTracker::Clock function() {
    return [this] { return now; };
  }
};

TEST(PinAttemptTracker, LocksOutFromTheSixthFailureDoublingUpTo900Seconds) {
  ManualClock clock;
  PinAttemptTracker tracker(clock.function());
  const std::string key = "192.168.1.20";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tracker.begin_attempt(key)) << i;
  EXPECT_FALSE(tracker.locked_out(key));
  // The step each further failure starts, counted after the one before expired.
  for (const std::int64_t seconds : {15, 30, 60, 120, 240, 480, 900, 900}) {
    // The attempt that starts a lock-out is itself let through: the sixth starts 15 s, the seventh
    // 30 s, and so on to the twelfth, where doubling 480 would give 960 but the cap makes it 900.
    EXPECT_FALSE(tracker.begin_attempt(key)) << seconds;
    EXPECT_EQ(tracker.locked_out(key), seconds) << "the seconds left, rounded up";
    clock.now += std::chrono::seconds(seconds) - 500ms;
    EXPECT_EQ(tracker.locked_out(key), 1) << seconds;
    // Had this refused attempt counted, the next round would find a longer step than its row says.
    EXPECT_EQ(tracker.begin_attempt(key), 1) << "refused, not counted";
    clock.now += 500ms;
    EXPECT_FALSE(tracker.locked_out(key)) << seconds;
  }
  tracker.clear(key);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tracker.begin_attempt(key));
  EXPECT_FALSE(tracker.locked_out(key)) << "a right PIN starts the count again";
}

TEST(PinAttemptTracker, KeysAnIpv6ClientByItsSlash64AndAMappedAddressAsIpv4) {
  auto key = [](const char* text) { return PinAttemptTracker::client_key(boost::asio::ip::make_address(text)); };
  EXPECT_EQ(key("192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(key("::ffff:192.168.1.20"), "192.168.1.20");
  // Both texts share the first four groups, 2001:db8:1:2, which are the 64 bits of the key. The
  // address compared next differs in the fourth group.
  EXPECT_EQ(key("2001:db8:1:2::10"), key("2001:db8:1:2:aaaa:bbbb:cccc:dddd"));
  EXPECT_NE(key("2001:db8:1:2::10"), key("2001:db8:1:3::10"));
}

TEST(PinAttemptTracker, AFullTableForgetsCountingAddressesBeforeLockedOutOnes) {
  ManualClock clock;
  PinAttemptTracker tracker(clock.function(), 3);
  for (int i = 0; i < 6; ++i) tracker.begin_attempt("locked");
  tracker.begin_attempt("counting-1");
  tracker.begin_attempt("counting-2");
  // A fourth key for a table of three: one of the two counting keys has to go, while "locked"
  // stays.
  tracker.begin_attempt("newcomer");
  EXPECT_EQ(tracker.size(), 3u);
  EXPECT_TRUE(tracker.locked_out("locked"));
  for (int i = 0; i < 6; ++i) tracker.begin_attempt("second-locked");
  tracker.begin_attempt("third");
  EXPECT_LE(tracker.size(), 3u);
  EXPECT_TRUE(tracker.locked_out("second-locked"));
}

}  // namespace
