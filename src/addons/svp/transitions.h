// The order of the players' smooth-motion starts and stops. Several open
// pages (and several quick clicks in one) race to start and stop the one
// interpolated stream; every accepted start or stop is a transition with a
// generation, one above the last, which is what the sidecar is told. A start
// that sees the generation move on while it waits gives up, so an older click
// never starts a stream after a newer one, and only the session of the last
// accepted transition (the owner) may stop.
//
// A page names itself with `client_session_id` and numbers its own clicks
// with `client_transition_id`; a click numbered below the session's last
// accepted one is refused. The per-session record is bounded: past
// MAX_SESSION_KEYS sessions, a new one evicts the session whose last accepted
// transition is the oldest (never the owner), whose next click then counts as
// its first.
//
// Thread-safety: every member may be called from any thread. The lock is
// held only inside begin(); generation() reads without it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmarsh::addons::svp {

// The page's session id of a request body: absent when the body is no object
// or lacks `client_session_id`; the text when it is a string of 1 to 128
// bytes. Otherwise throws server::AppError BadRequest "client_session_id must
// be a nonempty string of at most 128 bytes".
std::optional<std::string> read_client_session_id(const nlohmann::json& body);

// The page's transition number of a request body: absent when the body is no
// object or lacks `client_transition_id`; the value when it is an integer
// written without fraction or exponent, from 1 to 2^64-1. Otherwise throws
// server::AppError BadRequest "client_transition_id must be a positive
// integer".
std::optional<std::uint64_t> read_client_transition_id(const nlohmann::json& body);

class SvpTransitionRegistry {
 public:
  static constexpr std::size_t MAX_SESSION_KEYS = 4096;

  explicit SvpTransitionRegistry(std::size_t max_session_keys = MAX_SESSION_KEYS);
  SvpTransitionRegistry(const SvpTransitionRegistry&) = delete;
  SvpTransitionRegistry& operator=(const SvpTransitionRegistry&) = delete;

  // Begins a transition for `session_key` (the empty text for pages that
  // send no session id). Refused when `owner_required` and the session is
  // not the owner, or when `transition_id` is below the session's last
  // accepted one (an equal one passes). Accepted: the id is remembered, the
  // session becomes the owner and the generation goes up by one; the answer
  // is the new generation. Refused: nothing changes.
  std::optional<std::uint64_t> begin_svp_transition(std::optional<std::uint64_t> transition_id,
                                                    std::string_view session_key, bool owner_required);

  // The generation of the last accepted transition (0 before any).
  std::uint64_t generation() const { return generation_.load(); }

  // For tests: how many sessions are remembered, and a session's last id.
  std::size_t session_count() const;
  std::optional<std::uint64_t> last_transition_id(std::string_view session_key) const;

 private:
  struct Session {
    std::uint64_t last_id = 0;
    // The generation of the session's last accepted transition.
    std::uint64_t accepted_at = 0;
  };

  void touch(std::unordered_map<std::string, Session>::iterator entry, std::uint64_t generation);
  void evict_one();

  const std::size_t max_session_keys_;
  mutable std::mutex mutex_;
  std::optional<std::string> owner_;
  std::unordered_map<std::string, Session> sessions_;
  // The sessions by the generation of their last accepted transition,
  // oldest first (generations are unique).
  std::map<std::uint64_t, std::string> by_age_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quillmarsh::addons::svp
