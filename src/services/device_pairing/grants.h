// Pairing a desktop by key exchange: a caller with write access issues a
// grant for the desktop's two public keys (valid for 120 seconds), and the
// desktop trades the grant, its secret and a signature over the challenge
// for a device token. Grants live only in device_pairing_grants; a secret
// is kept only as its SHA-256.
#pragma once

#include "db/pool.h"
#include "server/rate_limiter.h"
#include "services/device_pairing/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::device_pairing {

inline constexpr std::int64_t GRANT_LIFETIME_SECONDS = 120;
inline constexpr std::uint32_t GRANT_ISSUE_MAX_ATTEMPTS = 30;
inline constexpr std::uint32_t GRANT_EXCHANGE_MAX_ATTEMPTS = 12;
inline constexpr std::uint32_t UNAUTHENTICATED_MAX_ATTEMPTS = 1000;
inline constexpr std::uint64_t PAIRING_RATE_WINDOW_SECONDS = 120;
// Shared by every caller of the token-free pairing routes.
inline constexpr std::string_view UNAUTHENTICATED_RATE_KEY = "device-pairing:unauthenticated";

// Whoever issues the grant, as its confirmed token says.
struct GrantIssuer {
  std::string username;
  std::int64_t user_id = 0;
  std::optional<std::string> device_id;
  bool can_write = false;
};

struct IssueGrantRequest {
  std::string display_name;
  std::string desktop_session_id;
  std::string requested_scope;
  std::string signing_public_key_spki;
  std::string public_key_fingerprint;
  std::string encryption_public_key_spki;
};

struct IssuedGrant {
  std::string grant_id;
  std::string grant_secret;
  std::string challenge;
  std::int64_t expires_at = 0;
};

// Counts the attempt on "device-pairing:issue:<username>" (30 per 120 s)
// before anything else, so refused attempts count too; then the write flag,
// the scope, the name, the session id and the keys; then prunes spent and
// expired grants, stores the new one and audits it. Throws AppError with
// the refusal's status and text. Blocking.
IssuedGrant issue_pairing_grant(const db::DbPool& library_pool, server::RateLimiter& limiter,
                                const PairingClock& clock, const GrantIssuer& issuer,
                                const IssueGrantRequest& request);

struct ExchangeGrantRequest {
  std::string grant_id;
  std::string grant_secret;
  std::string signature;
};

struct ExchangedGrant {
  std::string device_id;
  std::string token;
};

// The exchange: size caps, then the rate limits (the shared key unless
// `count_on_shared_key` is false, this computer's own requests; then
// "device-pairing:exchange:<grantId>", 12 per 120 s), then one BEGIN
// IMMEDIATE transaction: the grant read, its secret compared at once (a
// wrong one answers like an unknown grant, whatever the grant's state), then
// used, expired, the issuer's authority now, the proof, the device row
// (re-pairing the same keys takes the row over under a new id), the grant
// consumed and the audit row, committed; then the device token. Blocking.
ExchangedGrant exchange_pairing_grant(const db::DbPool& library_pool, server::RateLimiter& limiter,
                                      const PairingClock& clock, std::string_view jwt_secret,
                                      const ExchangeGrantRequest& request, bool count_on_shared_key = true);

}  // namespace quillmarsh::services::device_pairing
