/*
 * Holds the share sessions in memory, spread over separately locked shards by the hash of their
 * token, and counts creations per address. An inserted entry carries the event channel through
 * which sync passes playback states to subscribers. Lookups treat an entry as gone from its expiry
 * on, even while it still sits in its shard; a background thread started by the first insert
 * clears such entries out. Taking an entry out also gives up its channel, and this is done after
 * the shard's lock is released.
 */
#include "services/share/sessions.h"

#include "util/uuid.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace quillmarsh::services::share {

CreationLimiter::CreationLimiter(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}

// Counts in fixed windows that start with an address's first request. With a window opened at 0 s,
// a request at 60 s still counts in it, and one at 61 s opens a new window with a count of 1.
// Refused requests count too but do not prolong the window.
bool CreationLimiter::admit(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto found = windows_.find(address);
  if (found == windows_.end()) {
    // Pruning drops just the windows that have run out, so an address still being counted keeps
    // its count.
    if (windows_.size() >= LIMITER_PRUNE_AT)
      std::erase_if(windows_, [&](const auto& item) { return now - item.second.start > CREATE_WINDOW; });
    found = windows_.emplace(address, Window{now, 0}).first;
  }
  auto& window = found->second;
  // The 60th second still belongs to the window.
  if (now - window.start > CREATE_WINDOW) window = Window{now, 0};
  // Stops at the maximum, because wrapping round to 0 would admit the address again.
  if (window.count < UINT32_MAX) ++window.count;
  return window.count <= CREATES_PER_WINDOW;
}

std::size_t CreationLimiter::tracked_addresses() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

ShareSessions::ShareSessions() : ShareSessions(Options{}) {}

// The limiter copies the steady clock out of clock_, so clock_ must be declared before limiter_ in
// the class. Expiry uses the wall clock instead.
ShareSessions::ShareSessions(Options options)
    : clock_(std::move(options.clock)), sweep_interval_(options.sweep_interval), limiter_(clock_.steady) {}

ShareSessions::~ShareSessions() {
  {
    // Set under the mutex so that the sweeper cannot miss it between testing the flag and going to
    // sleep.
    std::lock_guard lock(sweeper_mutex_);
    stopping_ = true;
  }
  sweeper_wake_.notify_all();
  // Not joinable when no session was ever inserted, as the thread was then not started.
  if (sweeper_.joinable()) sweeper_.join();
}

ShareSessions::Shard& ShareSessions::shard_of(std::string_view token) const {
  return shards_[std::hash<std::string_view>{}(token) % SHARD_COUNT];
}

ShareSession ShareSessions::insert(const NewSession& request) {
  ShareSession session;
  session.token = util::make_uuid_v4();
  session.image_id = request.image_id;
  session.directory_id = request.directory_id;
  session.created_at = clock_.wall();
  session.created_by_ip = request.created_by_ip;
  session.creator_scope = request.creator_scope;
  // Reaching this moment already counts as expired: with a lifetime of 60 s the session is found
  // at 59 s and gone at 60 s.
  session.expires_at = session.created_at + request.lifetime;
  session.playback.updated_at = session.created_at;
  // Nobody listens yet: what is sent before the first subscriber is dropped.
  Entry entry{session, events::make_channel(EVENT_CAPACITY)};
  {
    auto& shard = shard_of(session.token);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(session.token, std::move(entry));
  }
  start_sweeper();
  return session;
}

std::optional<ShareSession> ShareSessions::find(std::string_view token) const {
  const auto now = clock_.wall();
  auto& shard = shard_of(token);
  std::shared_lock lock(shard.mutex);
  // An expired entry is left in place, since a shared lock does not allow erasing it.
  const auto found = shard.entries.find(std::string(token));
  if (found == shard.entries.end() || now >= found->second.session.expires_at) return std::nullopt;
  return found->second.session;
}

bool ShareSessions::remove(std::string_view token) {
  const auto now = clock_.wall();
  std::optional<Entry> removed;  // its channel closes once the lock is released
  auto& shard = shard_of(token);
  {
    std::unique_lock lock(shard.mutex);
    const auto found = shard.entries.find(std::string(token));
    if (found == shard.entries.end()) return false;
    // An expired entry is erased as well but reported as not there, so deleting it answers like an
    // unknown token.
    const bool live = now < found->second.session.expires_at;
    removed.emplace(std::move(found->second));
    shard.entries.erase(found);
    if (!live) return false;
  }
  return true;
}

bool ShareSessions::sync(std::string_view token, bool is_playing, double current_time) {
  const auto now = clock_.wall();
  std::optional<events::EventSender> sender;
  PlaybackState stored;
  {
    auto& shard = shard_of(token);
    std::unique_lock lock(shard.mutex);
    const auto found = shard.entries.find(std::string(token));
    if (found == shard.entries.end() || now >= found->second.session.expires_at) return false;
    auto& playback = found->second.session.playback;
    playback = PlaybackState{is_playing, current_time, now};
    stored = playback;
    // The sender is copied so that sending happens outside the lock and does not hold up other
    // sessions of the shard; the copy stays usable if the entry is removed meanwhile.
    sender = found->second.channel;
  }
  sender->send(playback_message("playback_sync", stored, stored.updated_at));
  return true;
}

std::optional<ShareSessions::Subscription> ShareSessions::subscribe(std::string_view token) const {
  const auto now = clock_.wall();
  auto& shard = shard_of(token);
  // Under the write lock: a sync cannot store its state between the copy and
  // the subscription, so a subscriber sees every report after its "connected".
  std::unique_lock lock(shard.mutex);
  const auto found = shard.entries.find(std::string(token));
  if (found == shard.entries.end() || now >= found->second.session.expires_at) return std::nullopt;
  return Subscription{found->second.session, found->second.channel.subscribe()};
}

// Locks one shard at a time, leaving the others usable, and measures them all against the same
// moment.
std::size_t ShareSessions::sweep_expired() {
  const auto now = clock_.wall();
  std::size_t dropped = 0;
  for (auto& shard : shards_) {
    std::vector<Entry> expired;  // closed after the lock is released
    {
      std::unique_lock lock(shard.mutex);
      for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        if (now >= it->second.session.expires_at) {
          expired.push_back(std::move(it->second));
          it = shard.entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    dropped += expired.size();
  }
  return dropped;
}

// Includes expired entries not yet swept. The shards are counted one after another, so concurrent
// changes can make the total differ from any single moment's.
std::size_t ShareSessions::size() const {
  std::size_t total = 0;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

void ShareSessions::start_sweeper() {
  // Concurrent first inserts still start a single thread.
  std::call_once(sweeper_started_, [this] { sweeper_ = std::thread([this] { sweep_loop(); }); });
}

void ShareSessions::sweep_loop() {
  std::unique_lock lock(sweeper_mutex_);
  while (!stopping_) {
    sweeper_wake_.wait_for(lock, sweep_interval_, [this] { return stopping_; });
    if (stopping_) break;
    // Released during the sweep so that the destructor can set stopping_ without waiting for it;
    // the loop condition then sees the flag.
    lock.unlock();
    sweep_expired();
    lock.lock();
  }
}

// A token shorter than 8 characters comes back whole.
std::string token_prefix(std::string_view token) { return std::string(token.substr(0, 8)); }

// "connected" and "playback_sync" share this payload, so a recipient can apply both in the same
// way.
std::string playback_message(std::string_view type, const PlaybackState& playback,
                             std::chrono::system_clock::time_point at) {
  const nlohmann::json data{{"current_time", playback.current_time}, {"is_playing", playback.is_playing}};
  return events::channel_message(events::render_envelope(type, data, at));
}

}  // namespace quillmarsh::services::share
