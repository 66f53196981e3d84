// NetworkPinLimit: one limit on family-mode PIN guesses over every caller
// but the host machine, beside the lock-out per address (pin_attempts.h).
// Many addresses each staying under their own lock-out would otherwise guess
// without bound. At most MAX_FAILURES wrong PINs of the network in any
// WINDOW; past them every network caller is refused until the oldest leaves
// the window. Each guess takes its place before it is verified, under one
// mutex, so guesses sent in parallel from many addresses cannot slip past;
// a right PIN, or a guess that tested nothing, gives its place back.
//
// One limit serves the process (network_pin_limit()), as the lock-outs per
// address last for the life of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quillmarsh::services::accounts {

class NetworkPinLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t MAX_FAILURES = 10;
  static constexpr std::chrono::minutes WINDOW{10};

  explicit NetworkPinLimit(Clock clock = {});

  // The seconds, rounded up, until a guess may be made again, while the limit holds.
  std::optional<std::int64_t> refused() const;

  // Refuses (the seconds, as refused) while the limit holds; else counts the
  // guess as a wrong PIN and gives nothing.
  std::optional<std::int64_t> begin_attempt();

  // A guess begun with begin_attempt was no wrong PIN: its place is given back.
  void take_back();

  // Tests: the clock from now on (the steady clock when empty), and no guess counted.
  void set_clock(Clock clock);
  void reset();

 private:
  std::optional<std::int64_t> remaining(std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  Clock clock_;
  // When each wrong PIN still in the window was counted, oldest first.
  mutable std::deque<std::chrono::steady_clock::time_point> failures_;
};

NetworkPinLimit& network_pin_limit();

}  // namespace quillmarsh::services::accounts
