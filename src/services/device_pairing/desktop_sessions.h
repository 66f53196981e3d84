// The desktop pairing sessions this computer holds open (120 s each): the
// code another server authorizes, the deliveries it drops in, and the
// callback key that proves the session's address. Memory only.
//
// The map is split into shards, each behind a reader-writer lock. Poll and
// verify answer under the shard's shared lock (verify signs under it);
// deliver appends under the exclusive lock, so concurrent deliveries to one
// session cannot overrun its 32 servers; cancel tests under the shared lock
// and removes under the exclusive one. Pruning collects under shared locks
// only and removes one id at a time. The rate limits are always counted
// before any session lock is taken, and no lock is held across a wait.
//
// Every refusal is a server::AppError with the text the caller is shown. A
// missing session, an expired one, a wrong secret and a wrong fingerprint
// all answer 404 "Pairing session expired or does not exist".
#pragma once

#include "services/device_pairing/callback_signer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmarsh::services::device_pairing {

class PairingClock;

inline constexpr std::chrono::seconds DESKTOP_SESSION_LIFETIME{120};
inline constexpr std::size_t DESKTOP_SESSION_MAX_SERVERS = 32;
inline constexpr std::size_t DESKTOP_SESSION_FIELD_LIMIT = 128;
inline constexpr std::size_t DESKTOP_SESSION_PAYLOAD_LIMIT = 16384;
inline constexpr std::size_t DESKTOP_SESSION_CHALLENGE_MIN = 16;
inline constexpr std::string_view PAIRING_SECRET_HEADER = "x-quillmarsh-pairing-secret";
inline constexpr std::string_view SESSION_GONE = "Pairing session expired or does not exist";

// Counts one attempt under a rate-limit key (key, most attempts, window in
// seconds) or throws the limiter's 429.
using RateCheck = std::function<void(std::string_view key, std::uint32_t max, std::uint64_t window_seconds)>;

struct CreateDesktopSessionRequest {
  std::string displayName;
  std::string signingPublicKeySpki;
  std::string publicKeyFingerprint;
  std::string encryptionPublicKeySpki;
};

struct DeliverRequest {
  std::string sessionSecret;
  std::string encryptedPayload;
  std::string serverId;
};

struct VerifyDesktopCallbackRequest {
  std::string sessionSecret;
  std::string callbackChallenge;
  std::string publicKeyFingerprint;
};

// Who is asking. This computer is counted only on a session's own keys, not
// on the key all unauthenticated pairing callers share: otherwise any peer
// could spend that key and lock the desktop's own polling out.
struct PairingCaller {
  bool this_computer = false;
};

// The callback URLs of the pairing code: the local-network address first
// when local networking is on and this computer has one, then always the
// loopback address.
std::vector<std::string> desktop_callback_urls(std::uint16_t port, bool local_network_enabled,
                                               const std::optional<std::string>& local_address);

// The header test of poll and cancel: present, only tab and visible ASCII,
// and its digest equal to the session's. Throws the 404 otherwise.
void check_pairing_secret_header(std::optional<std::string_view> value,
                                 const std::array<std::uint8_t, 32>& secret_hash);

class DesktopPairingSessions {
 public:
  explicit DesktopPairingSessions(std::shared_ptr<const PairingClock> clock);
  ~DesktopPairingSessions();
  DesktopPairingSessions(const DesktopPairingSessions&) = delete;
  DesktopPairingSessions& operator=(const DesktopPairingSessions&) = delete;

  // A new session: the pairing code without its callbackUrls (members in
  // key order; the caller adds them). Rate limit, name and keys first.
  nlohmann::json create(const CreateDesktopSessionRequest& request, const RateCheck& rate);
  // Status and deliveries; `header_secret` is the pairing-secret header.
  nlohmann::json poll(std::string_view id, std::optional<std::string_view> header_secret, PairingCaller caller,
                      const RateCheck& rate);
  // Ends a session, even one that expired and was not yet pruned.
  void cancel(std::string_view id, std::optional<std::string_view> header_secret);
  void deliver(std::string_view id, const DeliverRequest& request, PairingCaller caller,
               const RateCheck& rate);
  // The callback signature over the caller's challenge.
  nlohmann::json verify(std::string_view id, const VerifyDesktopCallbackRequest& request, PairingCaller caller,
                        const RateCheck& rate);

  // Drops every session older than the lifetime.
  void prune_expired_desktop_sessions();
  // Sessions held now, expired ones not yet pruned included (tests).
  std::size_t size() const;

 private:
  struct PairingDelivery {
    std::string server_id;
    std::string encrypted_payload;
  };
  struct DesktopPairingSession {
    std::string display_name;
    std::string public_key_fingerprint;
    std::vector<PairingDelivery> deliveries;
    std::unordered_set<std::string> delivered_server_ids;
    std::chrono::steady_clock::time_point created_at;
    std::array<std::uint8_t, 32> secret_hash{};
    CallbackKey callback_key;
    std::int64_t expires_at = 0;
  };
  static constexpr std::size_t SHARD_COUNT = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<DesktopPairingSession>> sessions;
  };

  Shard& shard_for(std::string_view id);
  const Shard& shard_for(std::string_view id) const;
  bool expired(const DesktopPairingSession& session) const;
  // Removes the id's entry and hands it back, so that it is dropped (and its
  // key wiped) outside the lock.
  std::unique_ptr<DesktopPairingSession> take(std::string_view id);

  std::shared_ptr<const PairingClock> clock_;
  std::array<Shard, SHARD_COUNT> shards_;
};

}  // namespace quillmarsh::services::device_pairing
