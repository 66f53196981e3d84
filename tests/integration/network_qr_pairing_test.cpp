// Pairing a phone by QR code over the real router: the payload with its
// nonce, the handshake on the test clock, the device token it hands out and
// the device row behind it.
#include "services/device_pairing/clock.h"
#include "services/network/nonces.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "util/encoding.h"
#include "util/time.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the QR payload and handshake routes through an in-process server, then checks what they
// leave in the database, the nonce store and the log. The fixture issues a nonce with one request
// and spends it with another; a nonce is good for one successful handshake, so tests take a new
// one for each pairing. Tests that depend on age freeze the server's pairing clock before they
// issue anything and then move it by hand. Row counts rely on the fixture giving each test its own
// server with no devices paired yet.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
constexpr const char* PHONE = "192.168.1.50";
constexpr const char* INVALID_NONCE = "Invalid handshake nonce. It may have already been used or never existed.";

class NetworkQrPairing : public ::testing::Test {
 protected:
  // The default argument keeps the fixture constructible without arguments, which TEST_F needs,
  // while a derived fixture can still pass its own settings.
  explicit NetworkQrPairing(std::optional<std::string> settings = std::nullopt)
      : server_(test::TestServer::Options{.settings_json = std::move(settings)}) {
    // Replaces the outbound address lookup, so the payload's local URL does not depend on the
    // machine's interfaces. A test may put in another lookup later, as long as it does so before
    // its request.
    server_.state().local_ip_lookup = [] { return std::optional<std::string>("192.0.2.10"); };
  }

  std::string issue_nonce() {
    const auto answer = server_.request("GET", "/api/network/qr-data");
    // EXPECT and not ASSERT, because ASSERT macros return without a value and need a void
    // function. After a bad status the parse below still runs.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["nonce"].get<std::string>();
  }
  // The last argument is the address the request appears to come from; the default is a private
  // one, like a phone on the same network.
  test::HttpResponse handshake(const std::string& nonce, const char* peer = PHONE) {
    return server_.request("POST", "/api/network/verify-handshake", JSON_BODY, json{{"nonce", nonce}}.dump(), peer);
  }
  static json error_of(const char* detail) { return json{{"detail", detail}}; }

  // Reads the first column of the first row, so the SQL must yield one. COUNT(*) does so even on
  // an empty table, with 0.
  std::int64_t scalar(const std::string& sql) {
    auto connection = server_.state().libraries.primary()->pool().get();
    SQLite::Statement query(*connection, sql);
    EXPECT_TRUE(query.executeStep());
    return query.getColumn(0).getInt64();
  }

  test::TestServer server_;
};

TEST_F(NetworkQrPairing, ThePayloadsMembersInOrder) {
  const auto answer = server_.request("GET", "/api/network/qr-data");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // ordered_json keeps the members as they stand in the text. The plain json type sorts its keys
  // and would hide a change of order.
  const auto payload = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "cert_fingerprint", "fingerprint", "local", "name", "nonce",
                                            "nonce_expires", "public", "tailscale", "type", "version"}));
  EXPECT_EQ(payload["auth"], true);
  EXPECT_EQ(payload["cert_fingerprint"], nullptr);
  EXPECT_EQ(payload["fingerprint"], nullptr);
  EXPECT_EQ(payload["public"], nullptr);
  EXPECT_EQ(payload["local"], fmt::format("http://192.0.2.10:{}", server_.port()));
  EXPECT_EQ(payload["name"], "Hollowmere");
  EXPECT_EQ(payload["type"], "quillmarsh");
  EXPECT_EQ(payload["version"], 2);
  const auto nonce = payload["nonce"].get<std::string>();
  EXPECT_EQ(nonce.size(), 36u);
  // In the 36-character UUID form, index 14 is the version digit: 8 digits, a hyphen, 4 digits and
  // a hyphen come before it. A 4 marks a random UUID.
  EXPECT_EQ(nonce[14], '4');
  EXPECT_TRUE(payload["nonce_expires"].get<std::string>().ends_with("+00:00"));
  EXPECT_NE(issue_nonce(), nonce);
}

TEST_F(NetworkQrPairing, ThePayloadOnTheFrozenClockExpiresFiveMinutesOn) {
  // Frozen before the time is read, so the test and the request see the same instant and the
  // expiry can be compared exactly, as text.
  server_.state().pairing_clock->freeze();
  const auto now = server_.state().pairing_clock->wall_now();
  const auto answer = server_.request("GET", "/api/network/qr-data");
  const auto expected = util::format_rfc3339_utc(now + 300s);
  EXPECT_EQ(answer.json()["nonce_expires"], expected);
}

TEST_F(NetworkQrPairing, WithoutAnOutboundAddressLocalIsNull) {
  server_.state().local_ip_lookup = [] { return std::optional<std::string>(); };
  EXPECT_EQ(server_.request("GET", "/api/network/qr-data").json()["local"], nullptr);
}

struct AuthCase {
  const char* settings;
  bool auth;
};

// Has no server of its own: the settings differ by case and go in through the options, so the test
// body builds one.
class NetworkQrPairingAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(NetworkQrPairingAuth, AuthFollowsTheRequiredLevel) {
  test::TestServer server(test::TestServer::Options{.settings_json = std::string(GetParam().settings)});
  EXPECT_EQ(server.request("GET", "/api/network/qr-data").json()["auth"], GetParam().auth);
}

// A missing section counts as the default level and asks for auth. A level that is present but
// null or a number does not fall back to that default and gives false, just as "public" and "none"
// do.
INSTANTIATE_TEST_SUITE_P(Cases, NetworkQrPairingAuth,
                         ::testing::Values(AuthCase{"{}", true},
                                           AuthCase{R"({"network":{"auth_required_level":"always"}})", true},
                                           AuthCase{R"({"network":{"auth_required_level":"local_network"}})", true},
                                           AuthCase{R"({"network":{"auth_required_level":"public"}})", false},
                                           AuthCase{R"({"network":{"auth_required_level":"none"}})", false},
                                           AuthCase{R"({"network":{"auth_required_level":null}})", false},
                                           AuthCase{R"({"network":{"auth_required_level":1}})", false}));

TEST_F(NetworkQrPairing, AHandshakeRecordsThePhoneAndHandsOutAYearLongDeviceToken) {
  // Must exist before the nonce is issued, or lines logged by that first request would escape the
  // check at the end.
  test::LogCapture log;
  const auto nonce = issue_nonce();
  const auto answer = handshake(nonce);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serverId", "serverName", "success", "token", "verified"}));
  EXPECT_EQ(body["serverId"], server_.state().libraries.primary()->uuid());
  EXPECT_EQ(body["serverName"], "Local Library");
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["verified"], true);

  const auto token = body["token"].get<std::string>();
  const auto first_dot = token.find('.');
  // With no dot at all, first_dot is npos and npos + 1 wraps to 0; the search then finds nothing
  // either, so the assertion below covers that case too.
  const auto second_dot = token.find('.', first_dot + 1);
  ASSERT_NE(second_dot, std::string::npos);
  EXPECT_EQ(token.find('='), std::string::npos);
  // Cuts out the middle part. For "ab.cde.f" the dots are at 2 and 6, so this takes 6 - 2 - 1 = 3
  // characters from index 3: "cde".
  const auto payload_text = util::base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
  ASSERT_TRUE(payload_text);
  const auto payload = nlohmann::ordered_json::parse(*payload_text);
  keys.clear();
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "access_level", "can_write", "exp", "scope",
                                            "device_id"}));
  EXPECT_EQ(payload["user_id"], 0);
  EXPECT_EQ(payload["username"], "Android device");
  EXPECT_EQ(payload["access_level"], "local_network");
  EXPECT_EQ(payload["can_write"], true);
  EXPECT_EQ(payload["scope"], nullptr);
  // 365 days of 86,400 seconds. The token's time was taken a little earlier than the one read
  // here, hence the tolerance of 5 seconds.
  EXPECT_NEAR(payload["exp"].get<std::int64_t>() - std::time(nullptr), 31'536'000, 5);
  const auto device_id = payload["device_id"].get<std::string>();
  EXPECT_EQ(device_id.size(), 36u);

  auto connection = server_.state().libraries.primary()->pool().get();
  // The two NULL tests come back as 1 or 0, so the last two columns read as "has been seen" and
  // "is not revoked".
  SQLite::Statement row(*connection,
                        "SELECT display_name, public_key_spki, public_key_fingerprint, last_seen_at IS NOT NULL, "
                        "revoked_at IS NULL FROM paired_devices WHERE device_id = ?1");
  row.bind(1, device_id);
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "Android device");
  EXPECT_EQ(row.getColumn(1).getString(), "");
  EXPECT_EQ(row.getColumn(2).getString(), "legacy-qr:" + device_id);
  EXPECT_EQ(row.getColumn(3).getInt(), 1);
  EXPECT_EQ(row.getColumn(4).getInt(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_pairing_audit"), 0);

  // The token works from the local network until the row is revoked; its next request then fails.
  const test::Headers bearer{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(server_.request("GET", "/api/network/addresses", bearer, {}, PHONE).status, 200);
  // The same token from a public address gets 401: its access level is local_network.
  EXPECT_EQ(server_.request("GET", "/api/network/addresses", bearer, {}, "203.0.113.9").status, 401);
  // Written straight to the table after the token has already worked once, so the 401 that follows
  // shows that revocation is checked again on a later request.
  connection->exec("UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = '" + device_id + "'");
  EXPECT_EQ(server_.request("GET", "/api/network/addresses", bearer, {}, PHONE).status, 401);

  const auto again = handshake(nonce);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), error_of(INVALID_NONCE));

  // Neither the nonce nor the token is ever written to the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find(nonce), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
    // The part after the last dot is the signature. It is searched for alone, since a line could
    // hold a piece of the token without the whole.
    EXPECT_EQ(line.message.find(token.substr(token.rfind('.') + 1)), std::string::npos) << line.message;
  }
}

TEST_F(NetworkQrPairing, ANonceLivesExactlyFiveMinutes) {
  auto& clock = *server_.state().pairing_clock;
  clock.freeze();
  // Both are issued at the same frozen instant, so one can be spent on the limit and the other
  // just past it.
  const auto on_time = issue_nonce();
  const auto late = issue_nonce();
  // An age of exactly 300 s is still accepted; the extra millisecond below makes it 300.001 s and
  // expired.
  clock.advance(300s);
  EXPECT_EQ(handshake(on_time).status, 200);
  clock.advance(1ms);
  const auto stale = handshake(late);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.json(), error_of("Handshake nonce has expired"));
  // The refusal as expired also removed the nonce, so a second try is answered as if it had never
  // existed.
  const auto gone = handshake(late);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.json(), error_of(INVALID_NONCE));
}

TEST_F(NetworkQrPairing, AStaleNonceIsForgottenAtTheNextIssue) {
  auto& clock = *server_.state().pairing_clock;
  clock.freeze();
  const auto stale = issue_nonce();
  clock.advance(300s);
  const auto kept = issue_nonce();  // the first is exactly 300 s old: not yet stale
  EXPECT_EQ(server_.state().pairing_nonces->size(), 2u);
  clock.advance(1ms);
  // Issuing drops the first nonce, now 300.001 s old, and adds a third: 2 - 1 + 1 = 2. Without the
  // purge the store would hold 3.
  issue_nonce();
  EXPECT_EQ(server_.state().pairing_nonces->size(), 2u);
  EXPECT_EQ(handshake(stale).json(), error_of(INVALID_NONCE));
  EXPECT_EQ(handshake(kept).status, 200);
}

TEST_F(NetworkQrPairing, RefusedHandshakesLeaveTheNoncePending) {
  const auto nonce = issue_nonce();
  struct Case {
    test::Headers headers;
    std::string body;
    int status;
  };
  // A wrong or missing content type gives 415, JSON of the wrong shape 422, and text that is not
  // JSON 400. The repeated member is refused even though both copies hold the valid nonce.
  const Case cases[] = {
      {{}, json{{"nonce", nonce}}.dump(), 415},
      {{{"Content-Type", "text/plain"}}, json{{"nonce", nonce}}.dump(), 415},
      {JSON_BODY, R"({"nonce":5})", 422},
      {JSON_BODY, "{}", 422},
      {JSON_BODY, "[]", 422},
      {JSON_BODY, fmt::format(R"({{"nonce":"{0}","nonce":"{0}"}})", nonce), 422},
      {JSON_BODY, R"({"nonce":)", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = server_.request("POST", "/api/network/verify-handshake", c.headers, c.body, PHONE);
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  std::string upper = nonce;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // uppercased nonce must fail, so the lookup is case-sensitive.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& wrong : {upper, std::string("not-a-nonce"), std::string()}) {
    const auto answer = handshake(wrong);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), error_of(INVALID_NONCE));
  }
  // An unknown member is ignored. This success also proves that none of the refusals above used up
  // the nonce.
  const auto with_extra = server_.request("POST", "/api/network/verify-handshake", JSON_BODY,
                                          json{{"nonce", nonce}, {"device", "phone"}}.dump(), PHONE);
  EXPECT_EQ(with_extra.status, 200) << with_extra.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM paired_devices"), 1);
}

TEST_F(NetworkQrPairing, TwoHandshakesWithOneNonceGiveOnePairing) {
  for (int round = 0; round < 10; ++round) {
    const auto nonce = issue_nonce();
    // Holds both threads until the second arrives, so that the handshakes overlap as closely as
    // possible; ten rounds give a race more chances to show.
    std::barrier start(2);
    int statuses[2] = {0, 0};
    std::vector<std::thread> phones;
    for (int i = 0; i < 2; ++i)
      phones.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own slot and the test reads them after the joins, so the
        // array needs no lock.
        statuses[i] = handshake(nonce).status;
      });
    for (auto& phone : phones) phone.join();
    // Either phone may win, so the pair is compared by its minimum and maximum: one 200 and one
    // 400 in whichever order.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200) << round;
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 400) << round;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM paired_devices"), 10);
}

TEST_F(NetworkQrPairing, HandshakesPassFromAnyPeerWithoutAToken) {
  for (const char* peer : {"127.0.0.1", PHONE, "203.0.113.9"}) {
    SCOPED_TRACE(peer);
    // A new nonce for each peer, since the first success would spend a shared one.
    EXPECT_EQ(handshake(issue_nonce(), peer).status, 200);
  }
}

}  // namespace
}  // namespace quillmarsh
