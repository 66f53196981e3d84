/*
 * Counts guesses as timestamps in a deque, oldest first. Expired entries are dropped whenever the
 * limit is asked about, so no timer is needed. begin_attempt checks and counts under one lock, and
 * take_back removes an entry again.
 */
#include "services/accounts/network_pin_limit.h"

namespace quillmarsh::services::accounts {

using std::chrono::steady_clock;

namespace {

NetworkPinLimit::Clock or_steady(NetworkPinLimit::Clock clock) {
  return clock ? std::move(clock) : NetworkPinLimit::Clock([] { return steady_clock::now(); });
}

}  // namespace

NetworkPinLimit::NetworkPinLimit(Clock clock) : clock_(or_steady(std::move(clock))) {}

// Needs mutex_ held, as it trims failures_ even though it is const.
std::optional<std::int64_t> NetworkPinLimit::remaining(steady_clock::time_point now) const {
  while (!failures_.empty() && failures_.front() + WINDOW <= now) failures_.pop_front();
  if (failures_.size() < MAX_FAILURES) return std::nullopt;
  // Entries that reached the window's end are gone, so this is at least 1. With the oldest counted
  // 9 min 30.5 s ago, 29.5 s remain and 30 is returned.
  return std::chrono::ceil<std::chrono::seconds>(failures_.front() + WINDOW - now).count();
}

std::optional<std::int64_t> NetworkPinLimit::refused() const {
  std::lock_guard lock(mutex_);
  return remaining(clock_());
}

std::optional<std::int64_t> NetworkPinLimit::begin_attempt() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (auto left = remaining(now)) return left;
  failures_.push_back(now);
  return std::nullopt;
}

void NetworkPinLimit::take_back() {
  std::lock_guard lock(mutex_);
  // The latest stands for the guess in hand: guesses in flight together
  // were counted within one verification of each other.
  if (!failures_.empty()) failures_.pop_back();
}

void NetworkPinLimit::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = or_steady(std::move(clock));
}

void NetworkPinLimit::reset() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

NetworkPinLimit& network_pin_limit() {
  static NetworkPinLimit limit;
  return limit;
}

}  // namespace quillmarsh::services::accounts
