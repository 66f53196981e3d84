#include "server/rate_limiter.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmarsh::server {

namespace {

// Windows are held as steady-clock durations (nanoseconds); longer ones than
// a century are cut to a century rather than overflowing.
constexpr std::uint64_t LONGEST_WINDOW_SECONDS = 100ull * 366 * 24 * 3600;

RateLimiter::Clock::duration window_duration(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, LONGEST_WINDOW_SECONDS)));
}

// An instant later than `now` (a clock read by another thread just before
// ours) counts as brand new.
RateLimiter::Clock::duration age(RateLimiter::Clock::time_point now, RateLimiter::Clock::time_point instant) {
  return instant > now ? RateLimiter::Clock::duration::zero() : now - instant;
}

}  // namespace

RateLimiter::RateLimiter() : RateLimiter(ClockSource{[] { return Clock::now(); }}) {}

RateLimiter::RateLimiter(ClockSource clock) : clock_(std::move(clock)) {}

RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) { return shards_[KeyHash{}(key) % SHARD_COUNT]; }

std::optional<std::uint64_t> RateLimiter::try_record(std::string_view key, std::uint32_t max,
                                                     std::uint64_t window_seconds) {
  const auto now = clock_();
  const auto window = window_duration(window_seconds);
  {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto found = shard.attempts.find(key);
    if (found == shard.attempts.end()) found = shard.attempts.emplace(std::string(key), Attempts{}).first;
    Attempts& attempts = found->second;
    std::erase_if(attempts, [&](Clock::time_point instant) { return age(now, instant) >= window; });
    if (attempts.size() >= max) {
      if (attempts.empty()) return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(window).count());
      const auto oldest_age = age(now, attempts.front());
      if (oldest_age >= window) return 0;
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(window - oldest_age).count()) + 1;
    }
    attempts.push_back(now);
  }
  if (key_count() > PRUNE_THRESHOLD) prune(window);
  return std::nullopt;
}

std::size_t RateLimiter::key_count() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    count += shard.attempts.size();
  }
  return count;
}

void RateLimiter::prune(Clock::duration window) {
  const auto now = clock_();
  std::vector<std::string> stale;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, attempts] : shard.attempts) {
      const bool all_aged = std::all_of(attempts.begin(), attempts.end(),
                                        [&](Clock::time_point instant) { return age(now, instant) >= window; });
      if (all_aged) stale.push_back(key);
    }
  }
  // Removed without a second look: an attempt recorded in between goes with
  // its key, which costs that caller one free attempt at most.
  for (const auto& key : stale) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    shard.attempts.erase(key);
  }
}

}  // namespace quillmarsh::server
