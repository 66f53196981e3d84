/*
 * Issues pairing grants and trades them for device tokens, with the grant row as the only state
 * that links the two calls. Issuing validates the request, stores a hash of a random secret beside
 * a random challenge, and hands both plain values back once. The exchange looks the row up by id,
 * checks the secret, the grant's state, the issuer and the signature in that order, then records
 * the device and spends the grant in a single transaction. The token is signed only after that
 * transaction has committed.
 */
#include "services/device_pairing/grants.h"

#include "server/app_error.h"
#include "services/device_pairing/device_token.h"
#include "services/device_pairing/devices.h"
#include "services/device_pairing/keys.h"
#include "util/uuid.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>

namespace quillmarsh::services::device_pairing {
namespace {

using server::AppError;

// These caps count bytes of the text as sent, before any decoding. A 64-byte signature takes at
// most 88 base64url characters, well within 256.
constexpr std::size_t MAX_SESSION_ID_BYTES = 128;
constexpr std::size_t MAX_GRANT_ID_BYTES = 64;
constexpr std::size_t MAX_GRANT_SECRET_BYTES = 128;
constexpr std::size_t MAX_SIGNATURE_BYTES = 256;
constexpr std::string_view DESKTOP_SCOPE = "local_network_write";

// Spent grants are deleted as well as expired ones, so a used grant answers "already been used"
// only until the next issue prunes it; after that it does not exist.
constexpr const char* PRUNE_GRANTS =
    "DELETE FROM device_pairing_grants WHERE expires_at < ?1 OR consumed_at IS NOT NULL";
constexpr const char* INSERT_GRANT =
    "INSERT INTO device_pairing_grants (grant_id, grant_secret_hash, desktop_session_id, display_name, "
    "public_key_spki, public_key_fingerprint, challenge, authorized_by, authorized_by_user_id, "
    "authorized_by_device_id, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* READ_GRANT =
    "SELECT grant_secret_hash, display_name, public_key_spki, public_key_fingerprint, challenge, expires_at, "
    "consumed_at, authorized_by_user_id, authorized_by_device_id FROM device_pairing_grants WHERE grant_id = ?1";
// Gives 1 for an active device and 0 for a revoked one. An id that was replaced by re-pairing
// finds no row at all, which issuer_still_authorized also treats as a refusal.
constexpr const char* DEVICE_ACTIVE = "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1";
constexpr const char* USER_MAY_WRITE = "SELECT is_active AND can_write FROM users WHERE id = ?1";
// The fingerprint identifies the device. When it is already known, the row gets the new id and
// name and its revocation is cleared, so pairing again reactivates a revoked device; created_at is
// not among the updated columns.
constexpr const char* RECORD_DEVICE =
    "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, last_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(public_key_fingerprint) DO UPDATE SET device_id = "
    "excluded.device_id, display_name = excluded.display_name, public_key_spki = excluded.public_key_spki, "
    "last_seen_at = datetime('now'), revoked_at = NULL";
constexpr const char* READ_DEVICE_ID = "SELECT device_id FROM paired_devices WHERE public_key_fingerprint = ?1";
constexpr const char* CONSUME_GRANT =
    "UPDATE device_pairing_grants SET consumed_at = datetime('now') WHERE grant_id = ?1 AND consumed_at IS NULL";

// An empty result from the limiter means the attempt may go on; a value is the number of seconds
// to wait, which goes into the refusal text.
void check_rate(server::RateLimiter& limiter, std::string_view key, std::uint32_t max) {
  if (auto wait = limiter.try_record(key, max, PAIRING_RATE_WINDOW_SECONDS)) {
    throw AppError::too_many_requests("Rate limit exceeded. Try again in " + std::to_string(*wait) + " seconds");
  }
}

db::DbPool::Connection checkout(const db::DbPool& pool) {
  try {
    return pool.get();
  } catch (const std::exception& error) {
    throw server::api_error_from_pool_error(error);
  }
}

struct PairingGrant {
  std::string secret_hash;
  std::string display_name;
  std::string signing_spki;
  std::string fingerprint;
  std::string challenge;
  std::int64_t expires_at = 0;
  bool consumed = false;
  // Issuing stores one of these two and leaves the other NULL, depending on whether the issuer's
  // token was bound to a device.
  std::optional<std::int64_t> issuer_user_id;
  std::optional<std::string> issuer_device_id;
};

// Returns nothing for an unknown id. The column numbers follow READ_GRANT, and of consumed_at only
// its presence is kept, not the time.
std::optional<PairingGrant> read_grant(SQLite::Database& db, const std::string& grant_id) {
  SQLite::Statement query(db, READ_GRANT);
  query.bind(1, grant_id);
  if (!query.executeStep()) return std::nullopt;
  PairingGrant grant;
  grant.secret_hash = query.getColumn(0).getString();
  grant.display_name = query.getColumn(1).getString();
  grant.signing_spki = query.getColumn(2).getString();
  grant.fingerprint = query.getColumn(3).getString();
  grant.challenge = query.getColumn(4).getString();
  grant.expires_at = query.getColumn(5).getInt64();
  grant.consumed = !query.getColumn(6).isNull();
  if (!query.getColumn(7).isNull()) grant.issuer_user_id = query.getColumn(7).getInt64();
  if (!query.getColumn(8).isNull()) grant.issuer_device_id = query.getColumn(8).getString();
  return grant;
}

// The issuer's authority as it stands now: the issuing device still paired
// under its id, or the issuing account still active and writing.
bool issuer_still_authorized(SQLite::Database& db, const PairingGrant& grant) {
  // Optional because the statement is prepared in just one of the branches below. The device is
  // tried first, so a grant issued by a device depends on that device and not on an account.
  std::optional<SQLite::Statement> query;
  if (grant.issuer_device_id) {
    query.emplace(db, DEVICE_ACTIVE);
    query->bind(1, *grant.issuer_device_id);
  } else if (grant.issuer_user_id) {
    query.emplace(db, USER_MAY_WRITE);
    query->bind(1, *grant.issuer_user_id);
  } else {
    return false;
  }
  if (!query->executeStep()) return false;
  const SQLite::Column answer = query->getColumn(0);
  // NULL counts as a refusal, for example when one of the user's flags is NULL and the other is
  // true.
  return !answer.isNull() && answer.getInt64() != 0;
}

}  // namespace

IssuedGrant issue_pairing_grant(const db::DbPool& library_pool, server::RateLimiter& limiter,
                                const PairingClock& clock, const GrantIssuer& issuer,
                                const IssueGrantRequest& request) {
  check_rate(limiter, "device-pairing:issue:" + issuer.username, GRANT_ISSUE_MAX_ATTEMPTS);
  if (!issuer.can_write) throw AppError::forbidden("Pairing another device requires write access");
  if (request.requested_scope != DESKTOP_SCOPE) throw AppError::bad_request("Unsupported desktop pairing scope");
  // The trimmed name is what gets stored, and it later becomes the username in the device token.
  const std::string display_name = validate_device_name(request.display_name);
  if (request.desktop_session_id.size() > MAX_SESSION_ID_BYTES) {
    throw AppError::bad_request("Desktop pairing session ID is too large");
  }
  // The encryption key is checked here and tied in through the fingerprint, but the grant row
  // keeps only the signing key.
  validate_desktop_keys(request.signing_public_key_spki, request.encryption_public_key_spki,
                        request.public_key_fingerprint);

  IssuedGrant grant;
  grant.grant_id = util::make_uuid_v4();
  grant.grant_secret = random_pairing_token();
  grant.challenge = random_pairing_token();
  // A grant issued at second 1,000 expires at 1,120; the exchange accepts it up to 1,119, because
  // it refuses once expires_at <= now.
  grant.expires_at = clock.unix_seconds() + GRANT_LIFETIME_SECONDS;
  const std::string hash = secret_hash(grant.grant_secret);

  auto connection = checkout(library_pool);
  try {
    SQLite::Statement prune(*connection, PRUNE_GRANTS);
    prune.bind(1, static_cast<std::int64_t>(clock.unix_seconds()));
    prune.exec();

    SQLite::Statement insert(*connection, INSERT_GRANT);
    insert.bind(1, grant.grant_id);
    insert.bind(2, hash);
    insert.bind(3, request.desktop_session_id);
    insert.bind(4, display_name);
    insert.bind(5, request.signing_public_key_spki);
    insert.bind(6, request.public_key_fingerprint);
    insert.bind(7, grant.challenge);
    insert.bind(8, issuer.username);
    if (issuer.device_id) {
      // Binding an index without a value stores NULL. Device tokens are issued with user id 0, so
      // for a device the user column stays NULL and does not point at an account.
      insert.bind(9);
      insert.bind(10, *issuer.device_id);
    } else {
      insert.bind(9, static_cast<std::int64_t>(issuer.user_id));
      insert.bind(10);
    }
    insert.bind(11, static_cast<std::int64_t>(grant.expires_at));
    insert.exec();

    audit_grant_issued(*connection, request.public_key_fingerprint,
                       "authorized by " + issuer.username + " for session " + request.desktop_session_id);
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  return grant;
}

ExchangedGrant exchange_pairing_grant(const db::DbPool& library_pool, server::RateLimiter& limiter,
                                      const PairingClock& clock, std::string_view jwt_secret,
                                      const ExchangeGrantRequest& request, bool count_on_shared_key) {
  if (request.grant_id.size() > MAX_GRANT_ID_BYTES || request.grant_secret.size() > MAX_GRANT_SECRET_BYTES ||
      request.signature.size() > MAX_SIGNATURE_BYTES) {
    throw AppError::bad_request("Pairing exchange field is too large");
  }
  if (count_on_shared_key) check_rate(limiter, UNAUTHENTICATED_RATE_KEY, UNAUTHENTICATED_MAX_ATTEMPTS);
  // The size check above bounds this key: a 24-byte prefix plus at most 64 bytes of id. Attempts
  // on ids that do not exist are counted too, since the grant has not been read yet.
  check_rate(limiter, "device-pairing:exchange:" + request.grant_id, GRANT_EXCHANGE_MAX_ATTEMPTS);
  // Taken before the connection and the write lock, so time spent waiting for either does not
  // count against the grant's lifetime.
  const std::int64_t now = clock.unix_seconds();

  auto connection = checkout(library_pool);
  ExchangedGrant exchanged;
  std::string display_name;
  try {
    // Rolled back unless committed: every refusal inside the exchange leaves the grant as it was.
    SQLite::Transaction transaction(*connection, SQLite::TransactionBehavior::IMMEDIATE);
    // IMMEDIATE takes the write lock before this read. Two exchanges of the same grant therefore
    // run one after the other, and the second one sees consumed_at set.
    const auto grant = read_grant(*connection, request.grant_id);
    if (!grant) throw AppError::not_found("Pairing grant does not exist");
    // Before anything about the grant's state: a wrong secret learns nothing.
    if (!constant_time_equal(secret_hash(request.grant_secret), grant->secret_hash)) {
      throw AppError::not_found("Pairing grant does not exist");
    }
    if (grant->consumed) throw AppError::bad_request("Pairing grant has already been used");
    if (grant->expires_at <= now) throw AppError::bad_request("Pairing grant has expired");
    if (!issuer_still_authorized(*connection, *grant)) {
      throw AppError::unauthorized("Pairing authorization was revoked");
    }
    // The signed message is the challenge text exactly as it was issued, not the bytes it encodes.
    verify_possession_proof(grant->signing_spki, grant->challenge, request.signature);

    SQLite::Statement record(*connection, RECORD_DEVICE);
    // A fresh id is used for a new row and for a taken-over one alike, so tokens bound to the
    // device's former id no longer match the row.
    record.bind(1, util::make_uuid_v4());
    record.bind(2, grant->display_name);
    record.bind(3, grant->signing_spki);
    record.bind(4, grant->fingerprint);
    record.exec();

    SQLite::Statement read_back(*connection, READ_DEVICE_ID);
    read_back.bind(1, grant->fingerprint);
    // The upsert should have left exactly this row; if it cannot be found, the throw rolls the
    // whole exchange back.
    if (!read_back.executeStep()) {
      throw AppError::internal("Database error: the paired device was not found after it was recorded");
    }
    exchanged.device_id = read_back.getColumn(0).getString();

    SQLite::Statement consume(*connection, CONSUME_GRANT);
    consume.bind(1, request.grant_id);
    // The changed-row count needs no check: the grant was seen unused under the same write lock.
    consume.exec();
    audit_grant_exchanged(*connection, exchanged.device_id, grant->fingerprint);
    transaction.commit();
    // Copied out because the grant goes out of scope with the try block, while the token below
    // still needs the name.
    display_name = grant->display_name;
  } catch (const SQLite::Exception& error) {
    throw server::api_error_from_sqlite(error);
  }
  // Signing after the commit means no token is made for a device row that was rolled back. If
  // signing throws, the grant is already spent and the desktop needs a new one.
  exchanged.token = issue_device_token(exchanged.device_id, display_name, jwt_secret, clock.unix_seconds());
  return exchanged;
}

}  // namespace quillmarsh::services::device_pairing
