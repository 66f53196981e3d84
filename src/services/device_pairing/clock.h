// The clock of the pairing lifetimes (QR nonces, grants, desktop sessions).
// It reads the system's clocks unless a test froze it; a frozen clock moves
// only when told to, so a test can stand at exactly the last valid instant
// and then one millisecond past it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillmarsh::services::device_pairing {

class PairingClock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  Steady::time_point steady_now() const;
  Wall::time_point wall_now() const;
  // Whole seconds since the Unix epoch on the wall clock (expiries on the wire).
  std::int64_t unix_seconds() const;

  // Tests: from now on both clocks stand still at the present instant.
  void freeze();
  // Tests: moves a frozen clock (both readings) forward by `step`.
  void advance(std::chrono::nanoseconds step);

 private:
  std::atomic<bool> frozen_{false};
  std::atomic<std::int64_t> steady_ns_{0};
  std::atomic<std::int64_t> wall_ns_{0};
};

}  // namespace quillmarsh::services::device_pairing
