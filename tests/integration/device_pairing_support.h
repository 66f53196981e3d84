// What the device-pairing tests share: accounts and their tokens, a desktop
// with its two key pairs, and the requests of the grant road.
#pragma once

#include "server/middleware/tokens.h"
#include "services/device_pairing/keys.h"
#include "support/desktop_keys.h"
#include "support/test_server.h"
#include "util/encoding.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::test::pairing {

inline const std::string LAN_PEER = "192.168.1.50";
inline const std::string PUBLIC_PEER = "203.0.113.5";

// Whole seconds since the Unix epoch, the unit in which add_account sets a token's expiry.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds an account and gives a login-style token for it.
inline std::string add_account(TestServer& server, std::int64_t id, const std::string& username, bool can_write,
                               const std::string& level = "local_network") {
  // The row goes straight into library.db instead of through a sign-up route. The stored hash is
  // the plain letter x, so tests act for the account through the returned token. A repeated id
  // would violate a unique key and throw.
  auto connection = server.state().libraries.primary()->pool().get();
  SQLite::Statement insert(*connection,
                           "INSERT INTO users (id, username, password_hash, access_level, can_write) "
                           "VALUES (?1, ?2, 'x', ?3, ?4)");
  insert.bind(1, static_cast<std::int64_t>(id));
  insert.bind(2, username);
  insert.bind(3, level);
  insert.bind(4, can_write ? 1 : 0);
  insert.exec();
  // The claims repeat the values just stored, so the token and the row agree on level and write
  // permission.
  server::middleware::tokens::Claims claims;
  claims.user_id = id;
  claims.username = username;
  claims.access_level = level;
  claims.can_write = can_write;
  // One hour ahead, so the token does not run out during a test.
  claims.exp = unix_now() + 3600;
  // Signed with the running server's own secret, so a token from one TestServer does not suit
  // another with a different secret.
  return server::middleware::tokens::encode_claims(claims, server.state().jwt_secret);
}

inline Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}
inline const Headers JSON{{"Content-Type", "application/json"}};

// A desktop's key set: the signing key it proves, its encryption key.
struct Desktop {
  // Members are initialised in declaration order: signing is derived from signing_key, and
  // fingerprint from signing and encryption. Moving one above its source would read it before it
  // exists.
  PkeyPtr signing_key = generate_p256_key();
  std::string signing = standard_base64(spki_der(signing_key.get()));
  std::string encryption;
  std::string fingerprint;

  explicit Desktop(const std::string& encryption_spki)
      : encryption(encryption_spki),
        fingerprint(services::device_pairing::desktop_key_fingerprint(signing, encryption)) {}

  // Signs the challenge text exactly as given and encodes the raw signature as base64url, unlike
  // the public keys, which are standard base64.
  std::string sign(const std::string& challenge) const {
    return util::base64url_encode(sign_raw(signing_key.get(), challenge));
  }
};

// One RSA-2048 key for every desktop of the process: only its text is used.
inline const std::string& shared_encryption_spki() {
  // A function-local static is built once, on first use, which spares each desktop a slow RSA
  // generation. The key pair itself is released at the end of this statement.
  static const std::string spki = standard_base64(spki_der(generate_rsa_key(2048).get()));
  return spki;
}

inline nlohmann::json grant_body(const Desktop& desktop, const std::string& session_id = "session-1",
                                 const std::string& name = "Studio desktop") {
  return {{"displayName", name},
          {"desktopSessionId", session_id},
          {"requestedScope", "local_network_write"},
          {"signingPublicKeySpki", desktop.signing},
          {"publicKeyFingerprint", desktop.fingerprint},
          {"encryptionPublicKeySpki", desktop.encryption}};
}

inline HttpResponse issue_grant(TestServer& server, const std::string& token, const nlohmann::json& body,
                          std::optional<std::string> peer = std::nullopt) {
  return server.request("POST", "/api/device-pairing/grants", bearer(token), body.dump(), std::move(peer));
}

// Sends no bearer token: the grant's id, its secret and the signature in the body speak for the
// desktop. The default peer is a public address, while issue_grant leaves the peer unset.
inline HttpResponse exchange_grant(TestServer& server, const nlohmann::json& body,
                             std::optional<std::string> peer = PUBLIC_PEER) {
  return server.request("POST", "/api/device-pairing/exchange", JSON, body.dump(), std::move(peer));
}

// The grant is the parsed answer to a successful issue_grant. It must hold all three fields, since
// the const lookup does not check for a missing key.
inline nlohmann::json exchange_body(const nlohmann::json& grant, const Desktop& desktop) {
  return {{"grantId", grant["grantId"]},
          {"grantSecret", grant["grantSecret"]},
          {"signature", desktop.sign(grant["challenge"].get<std::string>())}};
}

// A count from library.db.
inline std::int64_t count_rows(TestServer& server, const std::string& sql) {
  auto connection = server.state().libraries.primary()->pool().get();
  SQLite::Statement query(*connection, sql);
  // The statement must yield a row whose first column is a number, as SELECT COUNT(*) does.
  query.executeStep();
  return query.getColumn(0).getInt64();
}

inline void run_sql(TestServer& server, const std::string& sql) {
  auto connection = server.state().libraries.primary()->pool().get();
  connection->exec(sql);
}

}  // namespace quillmarsh::test::pairing
