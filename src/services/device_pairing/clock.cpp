/*
 * Gives the pairing code steady and wall time, live from the system until freeze() and from two
 * stored nanosecond counts afterwards.
 */
#include "services/device_pairing/clock.h"

namespace quillmarsh::services::device_pairing {

namespace {

template <typename Clock>
std::int64_t ns_of(typename Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Converting to the clock's own tick cuts off any finer remainder: on a microsecond clock 1500 ns
// becomes 1 µs.
template <typename Clock>
typename Clock::time_point at_ns(std::int64_t ns) {
  return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

PairingClock::Steady::time_point PairingClock::steady_now() const {
  if (!frozen_.load(std::memory_order_acquire)) return Steady::now();
  return at_ns<Steady>(steady_ns_.load(std::memory_order_acquire));
}

PairingClock::Wall::time_point PairingClock::wall_now() const {
  if (!frozen_.load(std::memory_order_acquire)) return Wall::now();
  return at_ns<Wall>(wall_ns_.load(std::memory_order_acquire));
}

std::int64_t PairingClock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

// The flag is set last, so a reader that sees it set also sees the stored readings and not their
// initial zeros.
void PairingClock::freeze() {
  steady_ns_.store(ns_of<Steady>(Steady::now()), std::memory_order_release);
  wall_ns_.store(ns_of<Wall>(Wall::now()), std::memory_order_release);
  frozen_.store(true, std::memory_order_release);
}

// Has no effect on a running clock, and a later freeze() overwrites the step.
void PairingClock::advance(std::chrono::nanoseconds step) {
  steady_ns_.fetch_add(step.count(), std::memory_order_acq_rel);
  wall_ns_.fetch_add(step.count(), std::memory_order_acq_rel);
}

}  // namespace quillmarsh::services::device_pairing
