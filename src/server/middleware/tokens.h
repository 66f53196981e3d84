// The program's signed tokens: their claims, signing and checking, whether
// the identity behind one is still allowed, and reading one from a request's
// Authorization header. Who may call what from a token is the access layer's
// decision (access_control.h), not this module's.
#pragma once

#include "db/pool.h"
#include "server/http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::server::middleware::tokens {

// The JWT claims of every token the program signs (HS256). Members keep this
// order when a token is written.
struct Claims {
  std::int64_t user_id = 0;
  std::string username;
  std::string access_level;
  bool can_write = false;
  std::optional<std::int64_t> exp;
  std::optional<std::string> scope;
  std::optional<std::string> device_id;
  // The account's credential_version when the token was issued; a token
  // without it counts as version 0 (tokens issued before the version existed).
  std::optional<std::int64_t> credential_version;
};

// Seconds an expired token is still honoured, for clocks that disagree a little.
inline constexpr std::int64_t EXPIRY_LEEWAY_SECONDS = 60;

// Verifies and decodes a token; throws AppError::unauthorized("Invalid or
// expired token") for every failure. Only HS256 is accepted and the
// signature is always checked. A token must carry `exp` (a token that never
// expires cannot be taken back), and is refused once exp < now - 60.
// user_id, username, access_level and can_write are required; a member of
// the wrong JSON type, any member given twice, or an `aud` member refuses
// the token; other unknown members are ignored. credential_version is an
// optional integer (null counts as absent).
Claims decode_claims(std::string_view token, std::string_view secret);
// The same against a given clock (seconds since the Unix epoch).
Claims decode_claims(std::string_view token, std::string_view secret, std::int64_t now_seconds);
// Signs claims into a compact HS256 token: header {"typ":"JWT","alg":"HS256"},
// payload members in the declared order of Claims, absent optionals written
// as null, except credential_version, which is left out when absent. Throws
// (nlohmann::json::type_error) for text that is not UTF-8.
std::string encode_claims(const Claims& claims, std::string_view secret);

// Confirms against library.db that the identity behind the claims is still
// allowed and refreshes the user's rights; nothing when it is not (or the
// database cannot be consulted). A device token is good while its
// paired_devices row exists and is not revoked; any other token needs an
// active users row whose credential_version equals the token's (0 when the
// token has none: a password change ends every token issued before it), and
// that row's username, access_level, can_write and credential_version
// replace the claimed ones. The old QR-pairing form (user_id 0, username
// "qr_paired_device", no device_id) is no longer honoured: such devices pair
// again. Blocking.
std::optional<Claims> verify_credential_active(Claims claims, const db::DbPool& pool);

// The request's first Authorization header read as a bearer credential.
struct BearerHeader {
  enum class Status {
    Missing,    // no header, or a byte outside tab and 0x20..0x7E
    Malformed,  // not "Bearer " / "bearer " followed by the token
    Present,
  };
  Status status = Status::Missing;
  std::string_view token;  // the rest after the 7-byte prefix, untrimmed (Present only)
};
BearerHeader read_bearer_header(const Request& request);

}  // namespace quillmarsh::server::middleware::tokens
