// The keyed sliding-window limiter, against a clock the test moves, and the
// login route's use of it (429 text, key per socket peer).
#include "server/rate_limiter.h"

#include "routes/users.h"
#include "server/app_error.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using namespace quillmarsh;
using namespace std::chrono_literals;
using server::RateLimiter;

namespace {

// A limiter whose clock reads `now`, which the test sets.
struct ManualLimiter {
  std::shared_ptr<RateLimiter::Clock::time_point> now =
      std::make_shared<RateLimiter::Clock::time_point>(RateLimiter::Clock::time_point{} + 1000h);
  RateLimiter limiter{[clock = now] { return *clock; }};

  void advance(RateLimiter::Clock::duration by) { *now += by; }
  std::optional<std::uint64_t> attempt(const std::string& key, std::uint32_t max = 5, std::uint64_t window = 900) {
    return limiter.try_record(key, max, window);
  }
};

TEST(UsersRateLimit, WaitCountsFromTheOldestAttemptInTheWindow) {
  struct Case {
    RateLimiter::Clock::duration oldest_age;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {500ms, 900},     {100s, 801},        {100400ms, 800}, {899500ms, 1},
      {900s, std::nullopt},  // the oldest attempt has left the window
  };
  for (const auto& c : cases) {
    ManualLimiter clock;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(clock.attempt("login:10.0.0.1"), std::nullopt);
    clock.advance(c.oldest_age);
    EXPECT_EQ(clock.attempt("login:10.0.0.1"), c.expected) << c.oldest_age.count();
  }
}

TEST(UsersRateLimit, RefusalsRecordNothingAndTheWindowSlides) {
  ManualLimiter clock;
  ASSERT_EQ(clock.attempt("k"), std::nullopt);  // t = 0
  clock.advance(300s);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(clock.attempt("k"), std::nullopt);  // t = 300
  for (int i = 0; i < 20; ++i) {
    clock.advance(10s);
    EXPECT_TRUE(clock.attempt("k").has_value());
  }
  clock.advance(600s);  // t = 1100: the first attempt is gone, the four of t = 300 remain
  EXPECT_EQ(clock.attempt("k"), std::nullopt);
  EXPECT_EQ(clock.attempt("k"), 101u);  // the four of t = 300 leave at t = 1200
  clock.advance(100s);
  EXPECT_EQ(clock.attempt("k"), std::nullopt);
}

TEST(UsersRateLimit, KeysAndLimitsAreIndependent) {
  ManualLimiter clock;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(clock.attempt("login:192.168.1.20"), std::nullopt);
  EXPECT_TRUE(clock.attempt("login:192.168.1.20").has_value());
  EXPECT_EQ(clock.attempt("login:192.168.1.21"), std::nullopt);
  // Another caller's prefix and limit on the same map.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(clock.attempt("pairing:192.168.1.20", 10, 60), std::nullopt);
  EXPECT_EQ(clock.attempt("pairing:192.168.1.20", 10, 60), 61u);  // age 0: the whole window, plus one
  EXPECT_EQ(clock.attempt("never", 0, 30), 30u);
}

TEST(UsersRateLimit, PrunesStaleKeysOnlyAboveAThousand) {
  ManualLimiter clock;
  // Recorded under a long window, but stale for the pruning caller's short one.
  ASSERT_EQ(clock.attempt("long-window", 5, 86400), std::nullopt);
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(clock.attempt("old:" + std::to_string(i)), std::nullopt);
  clock.advance(900s);
  EXPECT_EQ(clock.limiter.key_count(), 1000u);
  ASSERT_EQ(clock.attempt("old:1"), std::nullopt);  // an existing key: still 1000, no prune
  EXPECT_EQ(clock.limiter.key_count(), 1000u);

  ASSERT_EQ(clock.attempt("fresh"), std::nullopt);  // 1001 keys: prune
  EXPECT_EQ(clock.limiter.key_count(), 2u);         // "old:1" and "fresh" have attempts inside the window
  // The long-window key went with the others, so its limit starts over.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(clock.attempt("long-window", 5, 86400), std::nullopt);
}

TEST(UsersRateLimit, CheckRateLimitRefusesWithTheWait) {
  RateLimiter limiter;
  for (int i = 0; i < 2; ++i) routes::users::check_rate_limit(limiter, "login:203.0.113.5", 2, 900);
  try {
    routes::users::check_rate_limit(limiter, "login:203.0.113.5", 2, 900);
    FAIL() << "a third attempt passed";
  } catch (const server::AppError& error) {
    EXPECT_EQ(error.kind(), server::AppError::Kind::TooManyRequests);
    EXPECT_EQ(error.status(), 429);
    EXPECT_EQ(error.message(), "Rate limit exceeded. Try again in 900 seconds");
  }
}

TEST(UsersRateLimit, LoginKeyIsTheSocketPeerOnly) {
  auto key_for = [](std::optional<std::string> address, std::optional<std::string> forwarded = std::nullopt) {
    server::Request request;
    if (address)
      request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(*address), 51234);
    if (forwarded) request.headers.set("X-Forwarded-For", *forwarded);
    return routes::users::login_rate_limit_key(request);
  };
  EXPECT_EQ(key_for("192.168.1.20"), "login:192.168.1.20");
  EXPECT_EQ(key_for("127.0.0.1", "203.0.113.5, 10.0.0.1"), "login:127.0.0.1");
  EXPECT_EQ(key_for("::ffff:10.0.0.7"), "login:::ffff:10.0.0.7");
  EXPECT_EQ(key_for("2001:db8:0:0:0:0:0:1"), "login:2001:db8::1");
  EXPECT_EQ(key_for(std::nullopt), "login:0.0.0.0");
}

}  // namespace
