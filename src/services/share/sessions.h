// Share sessions: a link through which another device plays one item of the
// primary library and follows the host's playback.
//
// A session is held only in memory, keyed by its token (a random UUID v4,
// the only proof a recipient carries). It remembers the one image and the
// directory it was found in, who made it (address and access class, so that
// every later request can be checked against what the creator may see), its
// playback state and a broadcast channel on which each reported play, pause
// or position goes out to the recipients' event streams.
//
// Sessions expire: from `expires_at` on a token is treated as unknown, and a
// sweep (at least once a minute) drops expired sessions, which closes their
// channels and so ends their event streams. Creation is bounded per client
// address by a fixed-window limiter.
//
// Thread-safety: every member may be called from any thread. The map is
// divided into shards with a reader-writer lock each, held only for one
// lookup or update, never across a wait or while sending on a channel.
#pragma once

#include "server/middleware/access_control.h"
#include "services/events.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace quillmarsh::services::share {

using server::middleware::access_control::AccessScope;

// How many messages a session's channel holds for a subscriber that is behind.
inline constexpr std::size_t EVENT_CAPACITY = 64;

inline constexpr std::int64_t MIN_EXPIRES_IN = 60;
inline constexpr std::int64_t MAX_EXPIRES_IN = 604800;
inline constexpr std::int64_t DEFAULT_EXPIRES_IN = 86400;

inline constexpr std::uint32_t CREATES_PER_WINDOW = 30;
inline constexpr std::chrono::seconds CREATE_WINDOW{60};
// From this many addresses on, the limiter forgets those whose window ended.
inline constexpr std::size_t LIMITER_PRUNE_AT = 10000;

inline constexpr std::chrono::seconds SWEEP_INTERVAL{30};

// Where the session map and the limiter read the time; tests move it.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

struct PlaybackState {
  bool is_playing = false;
  double current_time = 0.0;
  std::chrono::system_clock::time_point updated_at;
};

// A copy of a session as it stood when it was read.
struct ShareSession {
  std::string token;
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::chrono::system_clock::time_point created_at;
  std::string created_by_ip;
  AccessScope creator_scope = AccessScope::Public;
  std::chrono::system_clock::time_point expires_at;
  PlaybackState playback;
};

// A fixed window per client address: CREATES_PER_WINDOW requests within
// CREATE_WINDOW of the window's first; refused requests count too, so a
// client that keeps trying stays refused until its window has passed.
class CreationLimiter {
 public:
  explicit CreationLimiter(std::function<std::chrono::steady_clock::time_point()> now);

  // Counts one request from `address`; false when it is over the limit.
  bool admit(const std::string& address);
  std::size_t tracked_addresses() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  std::function<std::chrono::steady_clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

class ShareSessions {
 public:
  struct Options {
    Clock clock{};
    std::chrono::milliseconds sweep_interval = SWEEP_INTERVAL;
  };

  ShareSessions();
  explicit ShareSessions(Options options);
  ~ShareSessions();
  ShareSessions(const ShareSessions&) = delete;
  ShareSessions& operator=(const ShareSessions&) = delete;

  struct NewSession {
    std::int64_t image_id = 0;
    std::int64_t directory_id = 0;
    std::string created_by_ip;
    AccessScope creator_scope = AccessScope::Public;
    std::chrono::seconds lifetime{DEFAULT_EXPIRES_IN};
  };
  // Makes a session with a fresh token; the sweep starts with the first one.
  ShareSession insert(const NewSession& session);

  // The live session of `token`; nothing when unknown or expired.
  std::optional<ShareSession> find(std::string_view token) const;

  // Removes the session; false when there was none (expired counts as none).
  bool remove(std::string_view token);

  // Stores the report and sends "playback_sync" to the subscribers; false
  // when there is no live session.
  bool sync(std::string_view token, bool is_playing, double current_time);

  // A receiver of the session's channel taken together with the state it
  // joins at, so that no report falls between the two.
  struct Subscription {
    ShareSession session;
    events::EventReceiver receiver;
  };
  std::optional<Subscription> subscribe(std::string_view token) const;

  // Drops every expired session (closing its channel); returns how many.
  std::size_t sweep_expired();

  std::size_t size() const;
  CreationLimiter& limiter() { return limiter_; }
  std::chrono::system_clock::time_point now() const { return clock_.wall(); }

 private:
  struct Entry {
    ShareSession session;
    events::EventSender channel;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr std::size_t SHARD_COUNT = 16;

  Shard& shard_of(std::string_view token) const;
  void start_sweeper();
  void sweep_loop();

  Clock clock_;
  std::chrono::milliseconds sweep_interval_;
  CreationLimiter limiter_;
  mutable std::array<Shard, SHARD_COUNT> shards_;

  std::once_flag sweeper_started_;
  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The first 8 characters of a token or id: all that a log line shows of it.
std::string token_prefix(std::string_view token);

// The channel message of one share event: {"data":{"current_time","is_playing"},
// "timestamp","type"} framed as one server-sent event.
std::string playback_message(std::string_view type, const PlaybackState& playback,
                             std::chrono::system_clock::time_point at);

}  // namespace quillmarsh::services::share
