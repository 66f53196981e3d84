// The paired-device list and revocation as the host's settings page uses
// them, and what revoking a device does to its token and its grants.
#include "integration/device_pairing_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using namespace test::pairing;
using test::TestServer;

// Pairs desktops through grants, then lists and revokes them and checks what becomes of their
// tokens, grants and audit rows. Each test has its own TestServer, where an account's token issues
// the first grant and pair_desktop turns it into a device id and token. That device token can
// issue grants in turn, which is how the tests reach grants whose issuer has been revoked. Where
// the endpoints would not produce a needed state, the database is changed directly. Requests
// without a peer address come from this computer, the only place from which devices are listed and
// revoked.
struct PairedDesktop {
  std::string device_id;
  std::string token;
};

// Issues a grant with the given token and exchanges it at once, so the grant is already used on
// return. The issuer may be an account or a device paired earlier. Failures are recorded without
// stopping, since a function that returns a value cannot use ASSERT.
PairedDesktop pair_desktop(TestServer& server, const std::string& issuer_token, const Desktop& desktop,
                           const std::string& name = "Studio desktop") {
  const auto grant = issue_grant(server, issuer_token, grant_body(desktop, "s", name));
  EXPECT_EQ(grant.status, 200) << grant.body;
  const auto answer = exchange_grant(server, exchange_body(grant.json(), desktop));
  EXPECT_EQ(answer.status, 200) << answer.body;
  return {answer.json()["deviceId"], answer.json()["token"]};
}

// Counts events of all types, so a comparison before and after also notices an event of an
// unexpected kind.
std::int64_t audit_rows(TestServer& server) { return count_rows(server, "SELECT COUNT(*) FROM device_pairing_audit"); }

TEST(DevicePairingDevices, AnEmptyListAndTheListedMembers) {
  TestServer server;
  const auto empty = server.request("GET", "/api/device-pairing/devices");
  ASSERT_EQ(empty.status, 200);
  // The exact body shows that no devices means an empty array, not null or a missing member.
  EXPECT_EQ(empty.body, R"({"devices":[]})");

  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto paired = pair_desktop(server, alice, desktop);
  // Written straight into the table to get a device with an empty key that was never seen. The
  // date in 2020 settles its place behind the desktop paired just now.
  run_sql(server,
          "INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, created_at, "
          "last_seen_at) VALUES ('11111111-1111-4111-8111-111111111111', 'Android device', '', "
          "'legacy-qr:11111111-1111-4111-8111-111111111111', '2020-01-01 00:00:00', NULL)");

  const auto listed = server.request("GET", "/api/device-pairing/devices");
  ASSERT_EQ(listed.status, 200);
  // The key is searched for by its column name and, on the next line, by the first 40 characters
  // of its value, so it would also be found under another member name.
  EXPECT_EQ(listed.body.find("public_key_spki"), std::string::npos);
  EXPECT_EQ(listed.body.find(desktop.signing.substr(0, 40)), std::string::npos);
  const auto devices = listed.json()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  // Newest first: the desktop paired just now, then the phone of 2020.
  const auto& desktop_entry = devices[0];
  // The JSON object yields its members in alphabetical order, so this compares the complete set
  // and fails when a member is added or dropped.
  std::vector<std::string> keys;
  for (const auto& [key, value] : desktop_entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "deviceId", "displayName", "lastSeenAt",
                                            "publicKeyFingerprint", "revokedAt"}));
  EXPECT_EQ(desktop_entry["deviceId"], paired.device_id);
  EXPECT_EQ(desktop_entry["displayName"], "Studio desktop");
  EXPECT_EQ(desktop_entry["publicKeyFingerprint"], desktop.fingerprint);
  EXPECT_EQ(desktop_entry["createdAt"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS
  // Set although the device's token has not been used yet, so pairing itself counts as being seen.
  EXPECT_TRUE(desktop_entry["lastSeenAt"].is_string());
  EXPECT_TRUE(desktop_entry["revokedAt"].is_null());
  const auto& phone = devices[1];
  EXPECT_EQ(phone["displayName"], "Android device");
  EXPECT_EQ(phone["publicKeyFingerprint"], "legacy-qr:11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(phone["createdAt"], "2020-01-01 00:00:00");
  EXPECT_TRUE(phone["lastSeenAt"].is_null());
}

TEST(DevicePairingDevices, RevokingEndsTheTokenAtItsNextRequest) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto paired = pair_desktop(server, alice, desktop);
  // An old date makes it possible to tell later whether revoking kept the pairing time or wrote a
  // new one.
  run_sql(server, "UPDATE paired_devices SET created_at = '2021-06-01 12:00:00'");
  // The token has to work before the revocation, or the 401 afterwards would prove nothing.
  ASSERT_EQ(server.request("GET", "/api/tags", bearer(paired.token), {}, LAN_PEER).status, 200);

  const auto revoked = server.request("DELETE", "/api/device-pairing/devices/" + paired.device_id);
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"success":true})");
  EXPECT_EQ(server.request("GET", "/api/tags", bearer(paired.token), {}, LAN_PEER).status, 401);

  // The row stays, revoked, with its first pairing time.
  const auto devices = server.request("GET", "/api/device-pairing/devices").json()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0]["revokedAt"].is_string());
  EXPECT_EQ(devices[0]["createdAt"], "2021-06-01 12:00:00");

  auto connection = server.state().libraries.primary()->pool().get();
  // The statement is declared after the connection it uses and is therefore destroyed first.
  SQLite::Statement audit(*connection,
                          "SELECT device_id, public_key_fingerprint IS NULL, detail FROM device_pairing_audit WHERE "
                          "event_type = 'device_revoked'");
  ASSERT_TRUE(audit.executeStep());
  EXPECT_EQ(audit.getColumn(0).getString(), paired.device_id);
  // The query selects IS NULL, so 1 means that the audit row records no fingerprint.
  EXPECT_EQ(audit.getColumn(1).getInt(), 1);
  EXPECT_EQ(audit.getColumn(2).getString(), "revoked from host settings");
  // A second step without a row shows that the revocation was recorded exactly once.
  EXPECT_FALSE(audit.executeStep());
}

TEST(DevicePairingDevices, UnknownOrAlreadyRevokedDevicesAreNotFound) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto paired = pair_desktop(server, alice, desktop);
  ASSERT_EQ(server.request("DELETE", "/api/device-pairing/devices/" + paired.device_id).status, 200);
  // Counted after the successful revocation, so its own audit row is part of the starting number
  // and only the failed attempts could change it.
  const auto before = audit_rows(server);
  // Besides the revoked id and an unknown one, the list has the real id with a prefix and with a
  // trailing blank: ids are matched whole and are not trimmed. All four get the same text, so an
  // unknown device is not told apart from a revoked one.
  for (const std::string& id : {paired.device_id, std::string("no-such-device"),
                                "legacy-qr:" + paired.device_id, paired.device_id + " "}) {
    SCOPED_TRACE(id);
    // The blank and the colon have to be escaped to arrive as part of the id in the path.
    const auto answer = server.request("DELETE", "/api/device-pairing/devices/" + util::encode_uri_component(id));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.json()["detail"], "Paired device does not exist or is already revoked");
  }
  EXPECT_EQ(audit_rows(server), before);
}

TEST(DevicePairingDevices, TwoRevocationsOfOneDeviceGiveOneSuccess) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop desktop(shared_encryption_spki());
  const auto paired = pair_desktop(server, alice, desktop);
  const std::string path = "/api/device-pairing/devices/" + paired.device_id;
  // The async policy gives each request its own thread. Without it the calls could be deferred and
  // run one after the other.
  auto first = std::async(std::launch::async, [&] { return server.request("DELETE", path); });
  auto second = std::async(std::launch::async, [&] { return server.request("DELETE", path); });
  std::vector<int> statuses{first.get().status, second.get().status};
  // Either request may win, so the statuses are sorted before they are compared. The audit count
  // below shows that the losing one recorded nothing.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 404}));
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = 'device_revoked'"), 1);
}

TEST(DevicePairingDevices, GrantsOfARevokedDeviceDieWithIt) {
  TestServer server;
  const std::string alice = add_account(server, 1, "alice", true);
  const Desktop laptop(shared_encryption_spki());
  // The laptop is both a paired device and an issuer: its token, not the account's, issues the
  // grants below.
  const auto issuer = pair_desktop(server, alice, laptop, "Laptop");

  // One grant of the laptop's already exchanged, one still open.
  const Desktop earlier(shared_encryption_spki());
  const auto through_laptop = pair_desktop(server, issuer.token, earlier, "Earlier");
  const Desktop pending(shared_encryption_spki());
  const auto open_grant = issue_grant(server, issuer.token, grant_body(pending), LAN_PEER);
  ASSERT_EQ(open_grant.status, 200) << open_grant.body;
  const Desktop exchanged_desktop(shared_encryption_spki());
  // Issued and exchanged step by step instead of with pair_desktop, because the grant's id is
  // needed afterwards and pair_desktop does not return it.
  const auto used_grant = issue_grant(server, issuer.token, grant_body(exchanged_desktop), LAN_PEER);
  ASSERT_EQ(exchange_grant(server, exchange_body(used_grant.json(), exchanged_desktop)).status, 200);

  ASSERT_EQ(server.request("DELETE", "/api/device-pairing/devices/" + issuer.device_id).status, 200);
  // Revoking removed the open grant, so the exchange finds nothing and answers 404. A grant that
  // is still stored but whose issuer is gone gets 401 instead, as the next test shows.
  const auto answer = exchange_grant(server, exchange_body(open_grant.json(), pending));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.json()["detail"], "Pairing grant does not exist");
  // The exchanged grant and the devices paired through the laptop stay.
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM device_pairing_grants WHERE grant_id = '" +
                                   used_grant.json()["grantId"].get<std::string>() + "'"),
            1);
  EXPECT_EQ(server.request("GET", "/api/tags", bearer(through_laptop.token), {}, LAN_PEER).status, 200);
}

// The exchange looks at the issuer again and does not rely on its state when the grant was issued.
// It refuses both when the issuer's row is marked revoked and when no row has its id any more.
TEST(DevicePairingDevices, AGrantMeetingARevokedOrReplacedIssuerIsRefused) {
  struct Case {
    std::string name;
    std::string change;  // run on library.db after the issue, DEVICE standing for the issuer's id
  };
  const std::vector<Case> cases = {
      // A grant that a failed deletion left behind meets the revoked row.
      {"the issuer revoked", "UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = 'DEVICE'"},
      {"the issuer paired anew under another id",
       "UPDATE paired_devices SET device_id = 'another-id' WHERE device_id = 'DEVICE'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    const std::string alice = add_account(server, 1, "alice", true);
    const Desktop laptop(shared_encryption_spki());
    const auto issuer = pair_desktop(server, alice, laptop, "Laptop");
    const Desktop desktop(shared_encryption_spki());
    const auto grant = issue_grant(server, issuer.token, grant_body(desktop), LAN_PEER);
    ASSERT_EQ(grant.status, 200) << grant.body;
    std::string change = c.change;
    // Each statement holds the upper-case word once, and the search respects case, so the column
    // name device_id is left alone. The 6 is the length of DEVICE.
    change.replace(change.find("DEVICE"), 6, issuer.device_id);
    // Done in SQL because the revoke endpoint would also delete the open grant, and the exchange
    // would then end in 404 without reaching this check.
    run_sql(server, change);
    const auto answer = exchange_grant(server, exchange_body(grant.json(), desktop));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.json()["detail"], "Pairing authorization was revoked");
  }
}

TEST(DevicePairingDevices, OnlyThisComputerListsAndRevokes) {
  // Runs with the setting off and on: even when settings are allowed over the local network, these
  // two endpoints stay closed to it.
  for (const bool allowed_over_lan : {false, true}) {
    SCOPED_TRACE(allowed_over_lan);
    TestServer::Options options;
    options.settings_json = std::string(R"({"network":{"allow_settings_local_network":)") +
                            (allowed_over_lan ? "true" : "false") + "}}";
    TestServer server(options);
    const std::string alice = add_account(server, 1, "alice", true);
    const Desktop desktop(shared_encryption_spki());
    const auto paired = pair_desktop(server, alice, desktop);
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/device-pairing/devices"}, {"DELETE", "/api/device-pairing/devices/" + paired.device_id}}) {
      SCOPED_TRACE(method);
      // Both tokens are valid, so the refusal comes from the address and not from missing
      // credentials.
      for (const std::string& token : {alice, paired.token}) {
        const auto answer = server.request(method, path, bearer(token), {}, LAN_PEER);
        EXPECT_EQ(answer.status, 403) << answer.body;
        EXPECT_EQ(answer.json()["error"], "This endpoint is only accessible from localhost");
      }
    }
    // Asked from this computer, the list shows the device still unrevoked, so the refused DELETE
    // requests had no effect.
    EXPECT_TRUE(server.request("GET", "/api/device-pairing/devices").json()["devices"][0]["revokedAt"].is_null());
  }
}

}  // namespace
}  // namespace quillmarsh
