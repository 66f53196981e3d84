// RateLimiter: keyed sliding windows of attempt instants, shared by the login
// route and device pairing. Each caller puts its own prefix on its keys
// ("login:<address>") and passes its own limit and window; the map lives in
// memory only, so a restart clears it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmarsh::server {

class RateLimiter {
 public:
  // Monotonic: wall-clock jumps must neither lift nor extend a refusal.
  using Clock = std::chrono::steady_clock;
  using ClockSource = std::function<Clock::time_point()>;

  static constexpr std::size_t SHARD_COUNT = 16;
  // Above this many keys, a recording call drops every key whose attempts
  // have all left its window.
  static constexpr std::size_t PRUNE_THRESHOLD = 1000;

  RateLimiter();
  // For tests: read `clock` instead of the steady clock.
  explicit RateLimiter(ClockSource clock);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Records an attempt under `key` unless `max` attempts younger than
  // `window_seconds` are already recorded there. Nothing when the attempt was
  // recorded; otherwise the whole seconds until the oldest of them leaves
  // the window, plus one. A refused attempt records nothing, so refusals do
  // not extend the wait. `max` 0 refuses every attempt.
  std::optional<std::uint64_t> try_record(std::string_view key, std::uint32_t max, std::uint64_t window_seconds);

  // The number of keys held now (one shard at a time: a momentary total).
  std::size_t key_count() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Attempts = std::deque<Clock::time_point>;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Attempts, KeyHash, std::equal_to<>> attempts;
  };

  Shard& shard_for(std::string_view key);
  // Drops the keys none of whose attempts is younger than `window`.
  void prune(Clock::duration window);

  ClockSource clock_;
  std::array<Shard, SHARD_COUNT> shards_;
};

}  // namespace quillmarsh::server
