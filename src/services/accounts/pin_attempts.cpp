/*
 * Counts PIN guesses per key in a map and turns each count into a growing lock-out. begin_attempt
 * runs before the PIN is tested and books the guess as a failure at once; the caller then reports
 * a right PIN with clear or an untested one with withdraw_attempt, and a wrong one needs no
 * further call. The public methods that touch the table take mutex_ themselves, while remaining
 * and make_room expect it to be held already, since std::mutex cannot be locked twice by one
 * thread.
 */
#include "services/accounts/pin_attempts.h"

#include "util/client_key.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quillmarsh::services::accounts {

using std::chrono::steady_clock;

PinAttemptTracker::PinAttemptTracker(Clock clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string PinAttemptTracker::client_key(const boost::asio::ip::address& address) { return util::client_key(address); }

std::chrono::seconds PinAttemptTracker::lockout_for(std::uint32_t failures) {
  if (failures <= FREE_FAILURES) return std::chrono::seconds(0);
  // The early return above keeps this unsigned subtraction from wrapping. The shift stops at 6
  // because 15 << 6 = 960 already passes the 900 s limit, and a large count would shift beyond the
  // type's width. Failure 6 gives 15 s, failure 7 gives 30 s, failure 11 gives 480 s and failure
  // 12 gives 900 s.
  const auto steps = std::min<std::uint32_t>(failures - FREE_FAILURES - 1, 6);
  return std::chrono::seconds(std::min<std::int64_t>(15LL << steps, 900));
}

std::optional<std::int64_t> PinAttemptTracker::remaining(const Entry& entry, steady_clock::time_point now) const {
  if (!entry.locked_until || *entry.locked_until <= now) return std::nullopt;
  // Rounding up means a lock-out with 200 ms left reads as 1, not as 0.
  return std::chrono::ceil<std::chrono::seconds>(*entry.locked_until - now).count();
}

std::optional<std::int64_t> PinAttemptTracker::locked_out(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return remaining(found->second, clock_());
}

std::optional<std::int64_t> PinAttemptTracker::begin_attempt(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    if (auto left = remaining(found->second, now)) return left;
  } else {
    // Room is made before the insertion, so the new entry cannot be the one evicted.
    make_room(now);
    found = entries_.emplace(key, Entry{}).first;
  }
  auto& entry = found->second;
  // The count stops at its maximum; wrapping to 0 would hand out free guesses again.
  if (entry.failed_attempts < UINT32_MAX) ++entry.failed_attempts;
  if (entry.failed_attempts > FREE_FAILURES) entry.locked_until = now + lockout_for(entry.failed_attempts);
  return std::nullopt;
}

void PinAttemptTracker::make_room(steady_clock::time_point now) {
  if (entries_.size() < capacity_) return;
  // Addresses that are only counting go first: forgetting them costs at most
  // five free guesses, while a lock-out forgotten would be one escaped.
  for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= capacity_;) {
    if (!remaining(it->second, now))
      it = entries_.erase(it);
    else
      ++it;
  }
  if (entries_.size() < capacity_) return;
  // Getting here means the loop saw every entry and each is locked out, so locked_until is set in
  // all of them. The one that ends soonest gives up the least waiting time.
  auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.locked_until < b.second.locked_until;
  });
  entries_.erase(soonest);
}

void PinAttemptTracker::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

void PinAttemptTracker::withdraw_attempt(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  auto& entry = found->second;
  if (entry.failed_attempts > 0) --entry.failed_attempts;
  entry.locked_until.reset();
  // An entry with no failures left says nothing a missing one does not, so it gives its place
  // back.
  if (entry.failed_attempts == 0) entries_.erase(found);
}

void PinAttemptTracker::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::size_t PinAttemptTracker::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillmarsh::services::accounts
