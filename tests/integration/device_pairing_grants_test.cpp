// Pairing a desktop by key exchange, through the program's HTTP server:
// issuing grants, exchanging them with real signatures, their refusals,
// lifetimes, limits and races.
#include "integration/device_pairing_support.h"

#include "server/middleware/tokens.h"
#include "services/device_pairing/clock.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using namespace test::pairing;
using test::TestServer;

std::vector<std::string> keys_in_order(const std::string& body) {
  const auto document = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto member = document.begin(); member != document.end(); ++member) keys.push_back(member.key());
  return keys;
}

nlohmann::json payload_of(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return nlohmann::json::parse(*util::base64url_decode(token.substr(first + 1, second - first - 1)));
}

TEST(DevicePairingGrants, IssueAndExchangeWithRealSignatures) {
  test::LogCapture log;
  TestServer server;
  server.state().pairing_clock->freeze();
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto& library = server.state().libraries.primary();

  const auto issued = issue_grant(server, alice, grant_body(desktop, "sess-42"));
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(keys_in_order(issued.body),
            (std::vector<std::string>{"serverId", "serverName", "grantId", "grantSecret", "challenge", "expiresAt"}));
  const auto grant = issued.json();
  EXPECT_EQ(grant["serverId"], library->uuid());
  EXPECT_EQ(grant["serverName"], "Local Library");
  EXPECT_EQ(grant["grantId"].get<std::string>().size(), 36u);
  EXPECT_EQ(grant["grantSecret"].get<std::string>().size(), 43u);
  EXPECT_EQ(grant["challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(grant["expiresAt"].get<std::int64_t>() - server.state().pairing_clock->unix_seconds(), 120);

  // Only the secret's hash is kept.
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_grants WHERE grant_secret_hash = '" +
                                   services::device_pairing::secret_hash(grant["grantSecret"].get<std::string>()) +
                                   "' AND authorized_by = 'alice' AND authorized_by_user_id = 1 AND "
                                   "authorized_by_device_id IS NULL AND display_name = 'Studio desktop'"),
            1);

  const auto sent = exchange_body(grant, desktop);
  const auto exchanged = exchange_grant(server, sent, PUBLIC_PEER);
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  EXPECT_EQ(keys_in_order(exchanged.body),
            (std::vector<std::string>{"deviceId", "serverId", "serverName", "success", "token"}));
  const auto answer = exchanged.json();
  EXPECT_EQ(answer["serverId"], library->uuid());
  EXPECT_EQ(answer["serverName"], "Local Library");
  EXPECT_EQ(answer["success"], true);
  const std::string device_id = answer["deviceId"];
  const std::string token = answer["token"];
  EXPECT_EQ(device_id.size(), 36u);

  const auto claims = payload_of(token);
  EXPECT_EQ(claims["user_id"], 0);
  EXPECT_EQ(claims["username"], "Studio desktop");
  EXPECT_EQ(claims["access_level"], "local_network");
  EXPECT_EQ(claims["can_write"], true);
  EXPECT_EQ(claims["device_id"], device_id);
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - server.state().pairing_clock->unix_seconds(), 31'536'000);

  // The token admits a local-network peer, not a public one.
  const auto addresses = server.request("GET", "/api/network/addresses", bearer(token), {}, "10.1.2.3");
  EXPECT_EQ(addresses.status, 200) << addresses.body;
  EXPECT_EQ(addresses.json()["server_id"], library->uuid());
  EXPECT_EQ(server.request("GET", "/api/network/addresses", bearer(token), {}, PUBLIC_PEER).status, 401);
  EXPECT_EQ(server.request("GET", "/api/tags", bearer(token), {}, LAN_PEER).status, 200);

  // Spent: the right secret learns it was used, a wrong one learns nothing.
  const auto again = exchange_grant(server, exchange_body(grant, desktop));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["detail"], "Pairing grant has already been used");
  auto wrong = exchange_body(grant, desktop);
  wrong["grantSecret"] = services::device_pairing::random_pairing_token();
  const auto wrong_answer = exchange_grant(server, wrong);
  EXPECT_EQ(wrong_answer.status, 404);
  EXPECT_EQ(wrong_answer.json()["detail"], "Pairing grant does not exist");

  // The audit: one row per event, as the statements write them.
  auto connection = library->pool().get();
  SQLite::Statement audit(*connection,
                          "SELECT event_type, device_id, public_key_fingerprint, detail FROM device_pairing_audit "
                          "ORDER BY id");
  ASSERT_TRUE(audit.executeStep());
  EXPECT_EQ(audit.getColumn(0).getString(), "grant_issued");
  EXPECT_TRUE(audit.getColumn(1).isNull());
  EXPECT_EQ(audit.getColumn(2).getString(), desktop.fingerprint);
  EXPECT_EQ(audit.getColumn(3).getString(), "authorized by alice for session sess-42");
  ASSERT_TRUE(audit.executeStep());
  EXPECT_EQ(audit.getColumn(0).getString(), "grant_exchanged");
  EXPECT_EQ(audit.getColumn(1).getString(), device_id);
  EXPECT_EQ(audit.getColumn(2).getString(), desktop.fingerprint);
  EXPECT_EQ(audit.getColumn(3).getString(), "desktop credential issued");
  EXPECT_FALSE(audit.executeStep());

  // No secret of the road reaches the log.
  for (const std::string& secret : {grant["grantSecret"].get<std::string>(), token,
                                    sent["signature"].get<std::string>(), alice}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
  }
}

TEST(DevicePairingGrants, PairingTheSameKeysAgainTakesTheRowOver) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());

  const auto first_grant = issue_grant(server, alice, grant_body(desktop, "s1", "Old name")).json();
  const auto first = exchange_grant(server, exchange_body(first_grant, desktop)).json();
  run_sql(server, "UPDATE paired_devices SET created_at = '2020-01-01 00:00:00', revoked_at = datetime('now')");

  const auto second_grant = issue_grant(server, alice, grant_body(desktop, "s2", "  New name  ")).json();
  const auto second_answer = exchange_grant(server, exchange_body(second_grant, desktop));
  ASSERT_EQ(second_answer.status, 200) << second_answer.body;
  const auto second = second_answer.json();
  EXPECT_NE(first["deviceId"], second["deviceId"]);

  auto connection = server.state().libraries.primary()->pool().get();
  SQLite::Statement rows(*connection,
                         "SELECT device_id, display_name, created_at, revoked_at IS NULL, last_seen_at IS NOT NULL "
                         "FROM paired_devices");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), second["deviceId"].get<std::string>());
  EXPECT_EQ(rows.getColumn(1).getString(), "New name");
  EXPECT_EQ(rows.getColumn(2).getString(), "2020-01-01 00:00:00");
  EXPECT_EQ(rows.getColumn(3).getInt(), 1);
  EXPECT_EQ(rows.getColumn(4).getInt(), 1);
  EXPECT_FALSE(rows.executeStep());

  // The first token's device id is gone.
  const auto old_token = server.request("GET", "/api/tags", bearer(first["token"].get<std::string>()), {}, LAN_PEER);
  EXPECT_EQ(old_token.status, 401);
  EXPECT_EQ(server.request("GET", "/api/tags", bearer(second["token"].get<std::string>()), {}, LAN_PEER).status, 200);
}

struct IssueCase {
  std::string name;
  // The Authorization header: "writer", "reader", "media", "revoked-device", "device", or the text itself.
  std::string credential;
  std::optional<std::string> peer;
  std::function<void(nlohmann::json&)> change;
  int status;
  std::string detail;
  bool plain_text = false;
};

TEST(DevicePairingGrants, IssueRefusals) {
  TestServer server;
  const std::string writer = add_account(server, 1, "alice", true);
  const std::string reader = add_account(server, 2, "bob", false);
  // A paired device and a revoked one, by way of the road itself.
  const Desktop paired(shared_encryption_spki());
  const auto device_grant = issue_grant(server, writer, grant_body(paired)).json();
  const auto device = exchange_grant(server, exchange_body(device_grant, paired)).json();
  const Desktop gone(shared_encryption_spki());
  const auto revoked_grant = issue_grant(server, writer, grant_body(gone)).json();
  const auto revoked = exchange_grant(server, exchange_body(revoked_grant, gone)).json();
  ASSERT_EQ(server.request("DELETE", "/api/device-pairing/devices/" + revoked["deviceId"].get<std::string>()).status,
            200);
  server::middleware::tokens::Claims media{1, "alice", "local_network", true, unix_now() + 3600, "media",
                                           std::nullopt, std::nullopt};
  const std::string media_token = server::middleware::tokens::encode_claims(media, server.state().jwt_secret);

  const Desktop desktop(shared_encryption_spki());
  const auto with_keys = [&desktop](std::string signing, std::string encryption) {
    return [signing, encryption](nlohmann::json& body) {
      body["signingPublicKeySpki"] = signing;
      body["encryptionPublicKeySpki"] = encryption;
      body["publicKeyFingerprint"] = services::device_pairing::desktop_key_fingerprint(signing, encryption);
    };
  };
  const auto set = [](std::string key, nlohmann::json value) {
    return [key, value](nlohmann::json& body) { body[key] = value; };
  };
  std::string eighty_accented;
  for (int i = 0; i < 80; ++i) eighty_accented += "\u00e9";
  const std::string rsa1024 = test::standard_base64(test::spki_der(test::generate_rsa_key(1024).get()));
  const std::string rsa8192 = test::standard_base64(
      test::rsa_spki_from_parts(test::random_odd_modulus(8192), test::big_endian(65537)));
  const std::string other_signing = test::standard_base64(test::spki_der(test::generate_p256_key().get()));
  const std::string scope_text = "Unsupported desktop pairing scope";
  const std::string name_text = "Device name must be between 1 and 80 characters";

  const std::vector<IssueCase> cases = {
      {"no Authorization header", "", std::nullopt, {}, 401, "Missing Authorization header"},
      {"not a bearer header", "Token abc", std::nullopt, {}, 401,
       "Invalid Authorization header format. Expected: Bearer <token>"},
      {"a media token", "media", std::nullopt, {}, 401, "Scoped token cannot be used for authenticated requests"},
      {"a revoked device", "revoked-device", LAN_PEER, {}, 401, "Credential identity is disabled or revoked"},
      {"a device token from the internet", "device", PUBLIC_PEER, {}, 401,
       "Credential is not allowed from this network"},
      {"401 before the body is read", "", std::nullopt, [](nlohmann::json& body) { body = 5; }, 401,
       "Missing Authorization header"},
      {"a read-only account on this computer", "reader", std::nullopt, {}, 403,
       "Pairing another device requires write access"},
      {"scope with a trailing blank", "writer", std::nullopt, set("requestedScope", "local_network_write "), 400,
       scope_text},
      {"scope in capitals", "writer", std::nullopt, set("requestedScope", "LOCAL_NETWORK_WRITE"), 400, scope_text},
      {"a blank name", "writer", std::nullopt, set("displayName", " "), 400, name_text},
      {"81 characters", "writer", std::nullopt, set("displayName", std::string(81, 'n')), 400, name_text},
      {"80 non-ASCII characters", "writer", std::nullopt, set("displayName", eighty_accented), 200, ""},
      {"128-byte session id", "writer", std::nullopt, set("desktopSessionId", std::string(128, 's')), 200, ""},
      {"129-byte session id", "writer", std::nullopt, set("desktopSessionId", std::string(129, 's')), 400,
       "Desktop pairing session ID is too large"},
      {"an oversized signing key", "writer", std::nullopt, set("signingPublicKeySpki", std::string(2049, 'A')), 400,
       "Pairing public key is too large"},
      {"a signing key without padding", "writer", std::nullopt,
       with_keys(desktop.signing.substr(0, desktop.signing.find('=')), desktop.encryption), 400,
       "Invalid signing public key encoding"},
      {"an RSA signing key", "writer", std::nullopt, with_keys(desktop.encryption, desktop.encryption), 400,
       "Signing key must be a P-256 public key"},
      {"an encryption key not base64", "writer", std::nullopt, with_keys(desktop.signing, "%%%%"), 400,
       "Invalid encryption public key encoding"},
      {"8192-bit RSA", "writer", std::nullopt, with_keys(desktop.signing, rsa8192), 400,
       "Encryption key must be an RSA public key"},
      {"1024-bit RSA", "writer", std::nullopt, with_keys(desktop.signing, rsa1024), 400,
       "Encryption key must be at least 2048-bit RSA"},
      {"a fingerprint over other keys", "writer", std::nullopt,
       set("publicKeyFingerprint",
           services::device_pairing::desktop_key_fingerprint(other_signing, desktop.encryption)),
       400, "Desktop key fingerprint does not match its public keys"},
      {"a member missing", "writer", std::nullopt, [](nlohmann::json& body) { body.erase("requestedScope"); }, 422,
       "Failed to deserialize the JSON body into the target type", true},
      {"a member not a string", "writer", std::nullopt, set("displayName", 5), 422,
       "Failed to deserialize the JSON body into the target type", true},
  };
  for (const IssueCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = grant_body(desktop);
    if (c.change) c.change(body);
    test::Headers headers = JSON;
    const std::string token = c.credential == "writer"           ? writer
                              : c.credential == "reader"         ? reader
                              : c.credential == "media"          ? media_token
                              : c.credential == "device"         ? device["token"].get<std::string>()
                              : c.credential == "revoked-device" ? revoked["token"].get<std::string>()
                                                                 : std::string();
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    else if (!c.credential.empty()) headers["Authorization"] = c.credential;
    const auto answer = server.request("POST", "/api/device-pairing/grants", headers, body.dump(), c.peer);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.plain_text) {
      EXPECT_EQ(answer.body.rfind(c.detail, 0), 0u) << answer.body;
    } else if (c.status != 200) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
    }
  }
  // Not JSON at all.
  test::Headers plain{{"Authorization", "Bearer " + writer}, {"Content-Type", "text/plain"}};
  const auto unsupported = server.request("POST", "/api/device-pairing/grants", plain, grant_body(desktop).dump());
  EXPECT_EQ(unsupported.status, 415);
  EXPECT_EQ(unsupported.body, "Expected request with `Content-Type: application/json`");
}

TEST(DevicePairingGrants, ReadOnlyCredentialFromAnotherDeviceMeetsTheAccessLayerFirst) {
  TestServer server;
  const std::string reader = add_account(server, 2, "bob", false);
  const Desktop desktop(shared_encryption_spki());
  const auto answer = issue_grant(server, reader, grant_body(desktop), LAN_PEER);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json()["error"], "Write access required");
}

TEST(DevicePairingGrants, DeviceTokensIssueGrantsInTheirOwnName) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop first(shared_encryption_spki());
  const auto laptop_grant = issue_grant(server, alice, grant_body(first, "s", "Laptop")).json();
  const auto device = exchange_grant(server, exchange_body(laptop_grant, first)).json();
  const Desktop second(shared_encryption_spki());
  const auto issued = issue_grant(server, device["token"].get<std::string>(), grant_body(second, "s2"), LAN_PEER);
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id = '" +
                                   issued.json()["grantId"].get<std::string>() +
                                   "' AND authorized_by = 'Laptop' AND authorized_by_user_id IS NULL AND "
                                   "authorized_by_device_id = '" + device["deviceId"].get<std::string>() + "'"),
            1);
  EXPECT_EQ(exchange_grant(server, exchange_body(issued.json(), second)).status, 200);
}

TEST(DevicePairingGrants, TheThirtyFirstIssueWithinTwoMinutesIsRefused) {
  TestServer server;
  // Refused attempts count: a read-only account spends its 30 on 403s.
  const std::string reader = add_account(server, 2, "bob", false);
  const Desktop desktop(shared_encryption_spki());
  for (int i = 0; i < 30; ++i) {
    const auto answer = issue_grant(server, reader, grant_body(desktop));
    ASSERT_EQ(answer.status, 403) << i;
  }
  const auto refused = issue_grant(server, reader, grant_body(desktop));
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(std::regex_match(refused.json()["detail"].get<std::string>(),
                               std::regex("Rate limit exceeded\\. Try again in [0-9]+ seconds")))
      << refused.body;
  // Another account has its own count.
  const std::string alice = add_account(server, 1, "alice", true);
  EXPECT_EQ(issue_grant(server, alice, grant_body(desktop)).status, 200);
}

TEST(DevicePairingGrants, RecordsAsArraysAndCallersOnTheInternet) {
  TestServer server;
  // An account whose level admits every network issues from the internet;
  // the desktop exchanges from there too.
  const std::string roaming = add_account(server, 3, "carol", true, "public");
  const Desktop desktop(shared_encryption_spki());
  const nlohmann::json issue_array = {"Desk", "sess", "local_network_write", desktop.signing, desktop.fingerprint,
                                      desktop.encryption};
  const auto issued = issue_grant(server, roaming, issue_array, PUBLIC_PEER);
  ASSERT_EQ(issued.status, 200) << issued.body;
  const auto grant = issued.json();
  const nlohmann::json exchange_array = {grant["grantId"], grant["grantSecret"],
                                         desktop.sign(grant["challenge"].get<std::string>())};
  const auto exchanged = exchange_grant(server, exchange_array, PUBLIC_PEER);
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  EXPECT_EQ(payload_of(exchanged.json()["token"].get<std::string>())["username"], "Desk");
}

struct ExchangeCase {
  std::string name;
  // Changes the grant (in the database) or the request before the exchange.
  std::function<void(TestServer&, const nlohmann::json& grant, nlohmann::json& request)> prepare;
  int status;
  std::string detail;
};

TEST(DevicePairingGrants, ExchangeRefusals) {
  TestServer server;
  server.state().pairing_clock->freeze();
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto sql = [](std::string statement) {
    return [statement](TestServer& s, const nlohmann::json& grant, nlohmann::json&) {
      run_sql(s, std::regex_replace(statement, std::regex("GRANT"), grant["grantId"].get<std::string>()));
    };
  };
  const auto field = [](std::string key, std::string value) {
    return [key, value](TestServer&, const nlohmann::json&, nlohmann::json& request) { request[key] = value; };
  };
  const auto wrong_secret_after = [](std::string statement) {
    return [statement](TestServer& s, const nlohmann::json& grant, nlohmann::json& request) {
      if (!statement.empty()) {
        run_sql(s, std::regex_replace(statement, std::regex("GRANT"), grant["grantId"].get<std::string>()));
      }
      request["grantSecret"] = services::device_pairing::random_pairing_token();
    };
  };
  const auto signature = [&desktop](std::function<std::string(const std::string& raw)> shape) {
    return [shape, &desktop](TestServer&, const nlohmann::json& grant, nlohmann::json& request) {
      request["signature"] = shape(*util::base64url_decode(desktop.sign(grant["challenge"].get<std::string>())));
    };
  };
  const std::string order("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
                          "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51",
                          32);
  const std::string missing = "Pairing grant does not exist";
  const std::string too_large = "Pairing exchange field is too large";
  const std::string revoked = "Pairing authorization was revoked";

  const std::vector<ExchangeCase> cases = {
      {"the proof as asked", {}, 200, ""},
      {"a 65-byte grant id", field("grantId", std::string(65, 'g')), 400, too_large},
      {"a 129-byte secret", field("grantSecret", std::string(129, 's')), 400, too_large},
      {"a 257-byte signature", field("signature", std::string(257, 'A')), 400, too_large},
      {"an unknown grant", field("grantId", "00000000-0000-4000-8000-000000000000"), 404, missing},
      {"a wrong secret", wrong_secret_after(""), 404, missing},
      {"a wrong secret on a used grant", wrong_secret_after("UPDATE device_pairing_grants SET consumed_at = "
                                                            "datetime('now') WHERE grant_id = 'GRANT'"),
       404, missing},
      {"a wrong secret on an expired grant",
       wrong_secret_after("UPDATE device_pairing_grants SET expires_at = 0 WHERE grant_id = 'GRANT'"), 404, missing},
      {"a wrong secret once the issuer lost write access",
       wrong_secret_after("UPDATE users SET can_write = 0 WHERE id = 1"), 404, missing},
      {"a used grant", sql("UPDATE device_pairing_grants SET consumed_at = datetime('now') WHERE grant_id = 'GRANT'"),
       400, "Pairing grant has already been used"},
      {"the issuer's write flag withdrawn", sql("UPDATE users SET can_write = 0 WHERE id = 1"), 401, revoked},
      {"the issuer disabled", sql("UPDATE users SET is_active = 0 WHERE id = 1"), 401, revoked},
      {"no issuer at all",
       sql("UPDATE device_pairing_grants SET authorized_by_user_id = NULL WHERE grant_id = 'GRANT'"), 401, revoked},
      {"a padded signature", signature([](const std::string& raw) { return util::base64url_encode(raw) + "="; }), 400,
       "Invalid pairing proof encoding"},
      {"a signature with '+'", signature([](const std::string&) { return std::string(85, 'A') + "+"; }), 400,
       "Invalid pairing proof encoding"},
      {"a signature with '/'", signature([](const std::string&) { return "/" + std::string(85, 'A'); }), 400,
       "Invalid pairing proof encoding"},
      {"a DER signature",
       [&desktop](TestServer&, const nlohmann::json& grant, nlohmann::json& request) {
         request["signature"] =
             util::base64url_encode(test::sign_der(desktop.signing_key.get(), grant["challenge"].get<std::string>()));
       },
       400, "Invalid pairing proof"},
      {"63 bytes", signature([](const std::string& raw) { return util::base64url_encode(raw.substr(0, 63)); }), 400,
       "Invalid pairing proof"},
      {"r = 0",
       signature([](const std::string& raw) { return util::base64url_encode(std::string(32, '\0') + raw.substr(32)); }),
       400, "Invalid pairing proof"},
      {"s = n",
       signature([order](const std::string& raw) { return util::base64url_encode(raw.substr(0, 32) + order); }),
       400, "Invalid pairing proof"},
      {"a valid signature by another key",
       [](TestServer&, const nlohmann::json& grant, nlohmann::json& request) {
         const Desktop other(shared_encryption_spki());
         request["signature"] = other.sign(grant["challenge"].get<std::string>());
       },
       401, "Desktop proof-of-possession failed"},
      {"a signature over the secret instead",
       [&desktop](TestServer&, const nlohmann::json& grant, nlohmann::json& request) {
         request["signature"] = desktop.sign(grant["grantSecret"].get<std::string>());
       },
       401, "Desktop proof-of-possession failed"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql(server, "UPDATE users SET can_write = 1, is_active = 1 WHERE id = 1");
    const auto issued = issue_grant(server, alice, grant_body(desktop));
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto grant = issued.json();
    nlohmann::json request = exchange_body(grant, desktop);
    if (c.prepare) c.prepare(server, grant, request);
    const auto answer = exchange_grant(server, request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.json()["detail"], c.detail);
      // A refused exchange pairs nothing: only the first case's exchange is recorded.
      EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'grant_exchanged'"),
                1);
    }
  }
  // Not JSON.
  const auto unsupported = server.request("POST", "/api/device-pairing/exchange", {{"Content-Type", "text/plain"}},
                                          "{}", PUBLIC_PEER);
  EXPECT_EQ(unsupported.status, 415);
}

TEST(DevicePairingGrants, AGrantLivesUntilItsExpiryAndNotAtIt) {
  TestServer server;
  auto& clock = *server.state().pairing_clock;
  clock.freeze();
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());

  const auto late = issue_grant(server, alice, grant_body(desktop)).json();
  const auto in_time = issue_grant(server, alice, grant_body(desktop)).json();
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(exchange_grant(server, exchange_body(in_time, desktop)).status, 200);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(clock.unix_seconds(), late["expiresAt"].get<std::int64_t>());
  const auto expired = exchange_grant(server, exchange_body(late, desktop));
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.json()["detail"], "Pairing grant has expired");

  // The next issue prunes what is spent or past its expiry; the expired one
  // is still kept at its expiry instant, and gone one second later.
  issue_grant(server, alice, grant_body(desktop));
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id = '" +
                                   in_time["grantId"].get<std::string>() + "'"),
            0);
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id = '" +
                                   late["grantId"].get<std::string>() + "'"),
            1);
  clock.advance(std::chrono::seconds(1));
  issue_grant(server, alice, grant_body(desktop));
  EXPECT_EQ(exchange_grant(server, exchange_body(late, desktop)).json()["detail"], "Pairing grant does not exist");
}

TEST(DevicePairingGrants, TheThirteenthAttemptOnOneGrantIsRefused) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto grant = issue_grant(server, alice, grant_body(desktop)).json();
  auto wrong = exchange_body(grant, desktop);
  wrong["grantSecret"] = "not-the-secret";
  for (int i = 0; i < 12; ++i) ASSERT_EQ(exchange_grant(server, wrong).status, 404) << i;
  // Even the right secret and signature now.
  const auto refused = exchange_grant(server, exchange_body(grant, desktop));
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(std::regex_match(refused.json()["detail"].get<std::string>(),
                               std::regex("Rate limit exceeded\\. Try again in [0-9]+ seconds")));
  // Another grant has its own count.
  const auto other = issue_grant(server, alice, grant_body(desktop)).json();
  EXPECT_EQ(exchange_grant(server, exchange_body(other, desktop)).status, 200);
}

TEST(DevicePairingGrants, TwoExchangesOfOneGrantGiveOneToken) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto grant = issue_grant(server, alice, grant_body(desktop)).json();
    const auto body = exchange_body(grant, desktop);
    auto first = std::async(std::launch::async, [&] { return exchange_grant(server, body); });
    auto second = std::async(std::launch::async, [&] { return exchange_grant(server, body); });
    std::vector<test::HttpResponse> answers{first.get(), second.get()};
    std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.status < b.status; });
    EXPECT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(answers[1].status, 400) << answers[1].body;
    EXPECT_EQ(answers[1].json()["detail"], "Pairing grant has already been used");
    EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'grant_exchanged'"),
              round + 1);
  }
}

}  // namespace
}  // namespace quillmarsh
