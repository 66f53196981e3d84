/*
 * Keeps the issued pairing nonces with their time of issue, spread over shards that each have
 * their own mutex. issue() first drops the stale ones through prune(), then records a new one;
 * take() removes a nonce and judges its age afterwards. Ages come from the clock's steady time,
 * and no method holds two shard locks at once.
 */
#include "services/network/nonces.h"

#include "services/device_pairing/clock.h"
#include "util/uuid.h"

#include <functional>
#include <utility>
#include <vector>

namespace quillmarsh::services::network {

PairingNonces::PairingNonces(std::shared_ptr<const device_pairing::PairingClock> clock) : clock_(std::move(clock)) {}
PairingNonces::~PairingNonces() = default;

PairingNonces::Shard& PairingNonces::shard_of(std::string_view nonce) {
  // The same text gives the same shard within a run, which is how issue(), take() and prune() find
  // each other's entries.
  return shards_[std::hash<std::string_view>{}(nonce) % SHARDS];
}

bool PairingNonces::is_stale(Instant created, Instant now) const {
  // A nonce made "after" now (clocks read on two threads) is simply new.
  if (created >= now) return false;
  return now - created > PAIRING_NONCE_LIFETIME;
}

void PairingNonces::prune() {
  const auto now = clock_->steady_now();
  // Collect first, one shard at a time, then remove: a nonce taken in
  // between is simply absent when its removal comes.
  std::vector<std::string> stale;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [nonce, created] : shard.created)
      if (is_stale(created, now)) stale.push_back(nonce);
  }
  for (const auto& nonce : stale) {
    auto& shard = shard_of(nonce);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.created.find(nonce);
    // The lock was released since the first pass, so the entry is looked up and its age tested
    // again before it goes.
    if (found != shard.created.end() && is_stale(found->second, now)) shard.created.erase(found);
  }
}

std::string PairingNonces::issue() {
  // Must run before the shard lock below: prune() locks every shard in turn, and locking a
  // std::mutex twice in one thread is undefined and usually hangs.
  prune();
  auto nonce = util::make_uuid_v4();
  auto& shard = shard_of(nonce);
  std::lock_guard lock(shard.mutex);
  shard.created.insert_or_assign(nonce, clock_->steady_now());
  return nonce;
}

PairingNonces::Taken PairingNonces::take(std::string_view nonce) {
  auto& shard = shard_of(nonce);
  Instant created;
  {
    std::lock_guard lock(shard.mutex);
    const auto found = shard.created.find(std::string(nonce));
    if (found == shard.created.end()) return Taken::Unknown;
    created = found->second;
    // Found and erased under one lock, so of two calls with the same nonce only one gets it and
    // the other sees Unknown. The time is copied first because erasing ends the iterator.
    shard.created.erase(found);
  }
  return is_stale(created, clock_->steady_now()) ? Taken::Stale : Taken::Fresh;
}

std::size_t PairingNonces::size() const {
  std::size_t total = 0;
  // Shards are counted one after another, so the total may mix moments while other threads issue
  // or take.
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    total += shard.created.size();
  }
  return total;
}

}  // namespace quillmarsh::services::network
