// The add-on routes without any sidecar running: who may call them, and the
// refusals that come before an add-on is touched.
#include "support/test_server.h"

#include "server/middleware/access_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace quillmarsh {
namespace {

// Drives the add-on routes over HTTP on an in-process test server and compares status codes and
// JSON bodies. The first group of fixtures signs tokens with the server's own secret and sends
// requests with or without a local-network peer address, so the tests can tell an access refusal
// from one given by the route itself. The second fixture sends requests that name no peer and
// checks the catalogue records and the refusals for start, stop and uninstall. A test gets its own
// server, so a status or user row left by one does not reach the next.
constexpr const char* LAN_PEER = "192.168.1.20";
// Matched word for word against the "error" field of a 403. The routes' own refusals use "detail"
// instead, so the key also tells which layer answered.
constexpr const char* LOCALHOST_ONLY = "This endpoint is only accessible from localhost";

// The server is built in the constructor, so settings have to be handed over there. The derived
// fixture does so through the base constructor.
class AddonRoutesAccess : public ::testing::Test {
 protected:
  // The default of nullopt leaves the constructor callable without arguments, which TEST_F needs
  // to create the fixture.
  explicit AddonRoutesAccess(std::optional<std::string> settings = std::nullopt)
      : server_(test::TestServer::Options{.settings_json = std::move(settings)}) {}

  // A signed token of an active local-network account.
  std::string token(std::int64_t user, bool can_write) {
    // The account row must exist as well as the signature: a well-signed token for user 99, who
    // has no row, is refused further down. OR IGNORE lets a test ask for the same user twice, but
    // the row then keeps the can_write of the first call.
    server_.state().libraries.primary()->pool().get()->exec(
        fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                    "VALUES ({0}, 'user{0}', 'x', 'local_network', {1})",
                    user, can_write ? 1 : 0));
    // The claims repeat the row's name, level and write right, and expire an hour from now, so
    // nothing but what a test varies can cause a refusal.
    server::middleware::access_control::Claims claims{user,          "user" + std::to_string(user),
                                                      "local_network", can_write,
                                                      std::time(nullptr) + 3600, std::nullopt,
                                                      std::nullopt,  std::nullopt};
    // The call is unqualified and is found through the namespace of its argument types. Signing
    // with this server's secret matters, as the token has to verify on the same instance.
    return encode_claims(claims, server_.state().jwt_secret);
  }
  test::Headers bearer(const std::string& value) { return {{"Authorization", "Bearer " + value}}; }

  test::TestServer server_;
};

class AddonRoutesAccessAllowedOverLan : public AddonRoutesAccess {
 protected:
  // Same server and same helpers, with only this one setting changed, so a different answer from
  // the base fixture's comes from the setting.
  AddonRoutesAccessAllowedOverLan() : AddonRoutesAccess(R"({"network":{"allow_settings_local_network":true}})") {}
};

// No token and no peer are given, which the routes treat as a local call. That lets the request
// get past access control to the refusal under test.
TEST_F(AddonRoutesAccess, RefusalsThatNeedNoAddon) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* detail;
  };
  // An unknown id and a known one without the feature get the same probe refusal. 'LADA' is
  // refused like an unknown id because ids are case-sensitive, while 'lada' has a cancellable
  // installer and is refused only because none is in progress. The proxy answers 503 alike for
  // unknown ids and add-ons that are not running, and a query string does not become part of the
  // id.
  const Case cases[] = {
      {"POST", "/api/addons/nope/probe", 400, "Addon 'nope' does not expose a managed runtime probe"},
      {"POST", "/api/addons/svp/probe", 400, "Addon 'svp' does not expose a managed runtime probe"},
      {"POST", "/api/addons/LADA/probe", 400, "Addon 'LADA' does not expose a managed runtime probe"},
      {"POST", "/api/addons/nope/install/cancel", 400,
       "Addon 'nope' does not expose a cancellable managed installer"},
      {"POST", "/api/addons/lada/install/cancel", 400, "No LADA installation is in progress"},
      {"GET", "/api/addons/nope/api/x", 503, "Addon 'nope' is not running or not found"},
      {"POST", "/api/addons/cast/api/devices/refresh?x=1", 503, "Addon 'cast' is not running or not found"},
      {"DELETE", "/api/addons/curation-game/api/x", 503, "Addon 'curation-game' is not running or not found"},
      {"GET", "/api/addons/tarvo-create/api/health", 503, "Addon 'tarvo-create' is not running or not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const auto answer = server_.request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    // The whole body is compared, so an extra field fails too. The outer parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", c.detail}}));
  }
}

TEST_F(AddonRoutesAccess, ALocalNetworkDeviceMayReadButNotManage) {
  const auto writer = bearer(token(40, true));
  EXPECT_EQ(server_.request("GET", "/api/addons", writer, {}, LAN_PEER).status, 200);
  EXPECT_EQ(server_.request("GET", "/api/addons/cast", writer, {}, LAN_PEER).status, 200);
  // The same read without a token is 401, so the two 200s above depend on the token and not on the
  // address alone.
  EXPECT_EQ(server_.request("GET", "/api/addons", {}, {}, LAN_PEER).status, 401);
  // The token carries the write right, so the 403 can only come from where the caller is.
  for (const char* action : {"start", "stop", "uninstall", "probe", "install/cancel", "install", "update"}) {
    SCOPED_TRACE(action);
    const auto answer = server_.request("POST", fmt::format("/api/addons/cast/{}", action), writer, {}, LAN_PEER);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json()["error"], LOCALHOST_ONLY);
  }
}

TEST_F(AddonRoutesAccessAllowedOverLan, ALocalNetworkDeviceManagesWhenTheUserAllowsIt) {
  const auto writer = bearer(token(40, true));
  const auto probe = server_.request("POST", "/api/addons/svp/probe", writer, {}, LAN_PEER);
  // A 400 is the sign of success here: the request passed the access check and was refused by the
  // route itself, where the base fixture gets 403.
  EXPECT_EQ(probe.status, 400);
  EXPECT_EQ(probe.json()["detail"], "Addon 'svp' does not expose a managed runtime probe");
  const auto cancel = server_.request("POST", "/api/addons/lada/install/cancel", writer, {}, LAN_PEER);
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(cancel.json()["detail"], "No LADA installation is in progress");
  // A reader still may not act.
  const auto reader = server_.request("POST", "/api/addons/svp/probe", bearer(token(41, false)), {}, LAN_PEER);
  // The address and the setting are the same as for the writer, so the missing write right
  // decides. The setting opens management to the network but does not replace that right.
  EXPECT_EQ(reader.status, 403);
}

// The most favourable caller on the network, a writer with the setting on, is still refused. The
// unknown id gets 403 and not 503, which shows that the peer is checked before the add-on is
// looked up.
TEST_F(AddonRoutesAccessAllowedOverLan, TheProxyStaysTheHostsWhateverTheSettingAndToken) {
  const auto writer = bearer(token(40, true));
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
    // %74 is the escape for 't', so the last target names tarvo-create. Spelt this way it is
    // refused to the network, while the plain spelling lets a network writer through to the 503 in
    // the next test.
    for (const char* target : {"/api/addons/cast/api/status", "/api/addons/nope/api/x", "/api/addons/lada/api/x",
                               "/api/addons/%74arvo-create/api/x"}) {
      SCOPED_TRACE(fmt::format("{} {}", method, target));
      const auto answer = server_.request(method, target, writer, {}, LAN_PEER);
      EXPECT_EQ(answer.status, 403);
      // An answer to HEAD carries no body, so there is no JSON to parse and only the status can be
      // checked.
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(answer.json()["error"], LOCALHOST_ONLY);
      }
    }
  }
}

TEST_F(AddonRoutesAccess, TheCreationAddonsProxyAsksForItsOwnCredential) {
  // This call also creates the row of user 40, which the expired and the scoped token below rely
  // on. Their account exists and may write, so only the expiry or the scope can be the reason for
  // refusal.
  const auto writer = token(40, true);
  const auto reader = token(41, false);
  // Signed like the others, for an account that does not exist (or no longer does).
  server::middleware::access_control::Claims gone{99, "gone", "local_network", true, std::time(nullptr) + 3600,
                                                  std::nullopt, std::nullopt, std::nullopt};
  // No row is inserted for user 99, so the signature and the expiry hold and only the account is
  // missing.
  const auto revoked = encode_claims(gone, server_.state().jwt_secret);
  server::middleware::access_control::Claims old{40, "user40", "local_network", true, std::time(nullptr) - 3600,
                                                 std::nullopt, std::nullopt, std::nullopt};
  const auto expired = encode_claims(old, server_.state().jwt_secret);
  server::middleware::access_control::Claims media{40, "user40", "local_network", true, std::time(nullptr) + 3600,
                                                   std::string("media"), std::nullopt, std::nullopt};
  // The scope is the only difference from a writer's token, yet the answer is 401 as for an
  // invalid credential, not the 403 a reader gets.
  const auto scoped = encode_claims(media, server_.state().jwt_secret);
  struct Case {
    const char* name;
    const char* method;
    // No value stands for a loopback caller.
    std::optional<std::string> peer;
    test::Headers headers;
    int status;
    const char* detail;
  };
  const std::string target = "/api/addons/tarvo-create/api/generate";
  const Case cases[] = {
      {"loopback, an invalid token", "POST", std::nullopt, bearer("nonsense"), 401,
       "Invalid or revoked creation credential"},
      {"loopback, a revoked token", "POST", std::nullopt, bearer(revoked), 401,
       "Invalid or revoked creation credential"},
      {"local network, a revoked token", "GET", LAN_PEER, bearer(revoked), 401,
       "Invalid or revoked creation credential"},
      {"local network, a reader's token", "GET", LAN_PEER, bearer(reader), 403, "Creation requires write access"},
      {"local network, a reader's POST", "POST", LAN_PEER, bearer(reader), 403, "Creation requires write access"},
      {"local network, no credential", "POST", LAN_PEER, {}, 401, "Creation requires write access"},
      {"IPv4-mapped loopback, no credential", "POST", "::ffff:127.0.0.1", {}, 401, "Creation requires write access"},
      {"loopback, an expired token", "POST", std::nullopt, bearer(expired), 401,
       "Invalid or revoked creation credential"},
      {"loopback, a malformed header", "POST", std::nullopt, {{"Authorization", "Bearer"}}, 401,
       "Invalid or revoked creation credential"},
      {"local network, a scoped token", "GET", LAN_PEER, bearer(scoped), 401, "Invalid or revoked creation credential"},
      // Past the credential, the add-on is not running.
      {"loopback, no credential", "POST", std::nullopt, {}, 503, "Addon 'tarvo-create' is not running or not found"},
      {"local network, a writer's token", "POST", LAN_PEER, bearer(writer), 503,
       "Addon 'tarvo-create' is not running or not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server_.request(c.method, target, c.headers, "{}", c.peer);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", c.detail}}));
  }
  // The id spelt with an escape reaches the generic entry, and the check still runs.
  const auto escaped = server_.request("GET", "/api/addons/%74arvo-create/api/x", bearer("nonsense"));
  // The caller is on loopback, so without the credential check this would be the 503 of an add-on
  // that is not running.
  EXPECT_EQ(escaped.status, 401);
  EXPECT_EQ(escaped.json()["detail"], "Invalid or revoked creation credential");
}

TEST_F(AddonRoutesAccess, AnUnknownPathUnderTheAreaIsTheHostsToo) {
  const auto writer = bearer(token(40, true));
  // The network caller gets 403 for a path that does not exist, and only the local one learns that
  // with a 404. The access check therefore has to cover the whole area and not just the registered
  // routes.
  EXPECT_EQ(server_.request("POST", "/api/addons/cast/reinstall", writer, {}, LAN_PEER).status, 403);
  EXPECT_EQ(server_.request("POST", "/api/addons/cast/reinstall").status, 404);
}

}  // namespace
}  // namespace quillmarsh

namespace quillmarsh {
namespace {

// The records and the manager's refusals, with no add-on installed.
class AddonRoutesRecords : public ::testing::Test {
 protected:
  test::TestServer server_;
};

TEST_F(AddonRoutesRecords, TheListHasTheNineAddonsInCatalogueOrder) {
  const auto answer = server_.request("GET", "/api/addons");
  ASSERT_EQ(answer.status, 200);
  const auto body = answer.json();
  // "addons" is the only key at the top level.
  ASSERT_EQ(body.size(), 1u);
  const auto& records = body.at("addons");
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.at("id"));
  // Order counts as well as content, and the indexes 3, 5 and 7 used below for cast, lada and
  // curation-game depend on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"auto-tagger", "age-detector", "whisper-subtitles", "cast", "svp", "lada",
                                           "tarvo-create", "curation-game", "wd14-sidecar"}));
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    // Only presence is checked, as a value may be null: an add-on without a port still has the
    // "port" key.
    for (const char* key :
         {"id", "name", "description", "runtime", "installation", "port", "requires_start", "status", "installed"})
      EXPECT_TRUE(record.contains(key)) << key;
    // LADA is left out because it alone carries a licence and a readiness block; it is checked by
    // itself below.
    if (record["id"] != "lada") {
      EXPECT_FALSE(record.contains("license"));
      EXPECT_FALSE(record.contains("source_url"));
      EXPECT_FALSE(record.contains("readiness"));
      EXPECT_EQ(record["status"], "not_installed");
      EXPECT_EQ(record["installed"], false);
    }
  }
  const auto& cast = records[3];
  EXPECT_EQ(cast["name"], "Chromecast/DLNA");
  EXPECT_EQ(cast["port"], 18006);
  EXPECT_EQ(cast["requires_start"], true);
  EXPECT_EQ(cast["runtime"], "sidecar");
  EXPECT_EQ(cast["installation"], "python_venv");
  const auto& lada = records[5];
  EXPECT_EQ(lada["license"], "AGPL-3.0-only");
  // The default build pins no release, so there is no source to link.
  EXPECT_FALSE(lada.contains("source_url"));
  EXPECT_EQ(lada["port"], nullptr);
  EXPECT_EQ(lada["requires_start"], false);
  EXPECT_EQ(lada["installed"], false);
  // Comparing parsed JSON makes key order and the line break inside the literal irrelevant.
  EXPECT_EQ(lada["readiness"], nlohmann::json::parse(R"({"active_backend":null,"configured_backend":"auto",
      "probe_evidence":null,"reason":"Install the LADA add-on to enable video restoration","status":"not_installed"})"));
  EXPECT_EQ(records[7]["port"], nullptr);
  EXPECT_EQ(records[7]["runtime"], "builtin");
  EXPECT_EQ(records[7]["installation"], "builtin");
}

TEST_F(AddonRoutesRecords, ShowAnswersTheRecordAndTheStatusOrNotFound) {
  const auto cast = server_.request("GET", "/api/addons/cast");
  ASSERT_EQ(cast.status, 200);
  EXPECT_EQ(cast.json()["addon"]["id"], "cast");
  EXPECT_EQ(cast.json()["status"], "not_installed");
  const auto creation = server_.request("GET", "/api/addons/tarvo-create");
  ASSERT_EQ(creation.status, 200);
  EXPECT_EQ(creation.json()["addon"]["port"], 18009);
  // The id is matched exactly after unescaping: "cast%20" becomes "cast " with its trailing space,
  // which is neither trimmed nor taken for cast, and the message shows the unescaped form.
  for (const char* id : {"nope", "LADA", "cast%20"}) {
    SCOPED_TRACE(id);
    const auto answer = server_.request("GET", fmt::format("/api/addons/{}", id));
    EXPECT_EQ(answer.status, 404);
    const std::string shown = std::string(id) == "cast%20" ? "cast " : id;
    EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", fmt::format("Addon '{}' not found", shown)}}));
  }
}

TEST_F(AddonRoutesRecords, StartStopAndUninstallRefusals) {
  struct Case {
    const char* target;
    int status;
    const char* detail;
  };
  // Start and stop put the route's prefix before the manager's reason and answer 500 even for an
  // unknown id, while uninstall answers 404. LADA is not installed here either, yet it gets the
  // playback-session reason where cast is told it is not installed, so that rule is reported
  // first.
  const Case cases[] = {
      {"/api/addons/nope/start", 500, "Failed to start addon 'nope': Unknown addon: nope"},
      {"/api/addons/nope/stop", 500, "Failed to stop addon 'nope': Unknown addon: nope"},
      {"/api/addons/nope/uninstall", 404, "Addon 'nope' not found"},
      {"/api/addons/LADA/uninstall", 404, "Addon 'LADA' not found"},
      {"/api/addons/cast/start", 500, "Failed to start addon 'cast': Addon 'cast' is not installed"},
      {"/api/addons/lada/start", 500,
       "Failed to start addon 'lada': Addon 'lada' is started only for an owned playback session"},
      {"/api/addons/lada/stop", 500,
       "Failed to stop addon 'lada': Addon 'lada' is stopped with its owned playback session"},
      {"/api/addons/curation-game/start", 500,
       "Failed to start addon 'curation-game': Addon 'curation-game' does not require a sidecar"},
      {"/api/addons/curation-game/stop", 500,
       "Failed to stop addon 'curation-game': Addon 'curation-game' does not require a sidecar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = server_.request("POST", c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json(), (nlohmann::json{{"detail", c.detail}}));
  }
}

TEST_F(AddonRoutesRecords, TheLadaProbeAnswersItsReadiness) {
  const auto answer = server_.request("POST", "/api/addons/lada/probe");
  ASSERT_EQ(answer.status, 200);
  // This is the same readiness block as in the list's record, wrapped in one key. Not being
  // installed is a normal 200 answer here, not an error.
  EXPECT_EQ(answer.json(), nlohmann::json::parse(R"({"readiness":{"active_backend":null,"configured_backend":"auto",
      "probe_evidence":null,"reason":"Install the LADA add-on to enable video restoration","status":"not_installed"}})"));
}

TEST_F(AddonRoutesRecords, UninstallingAnAddonThatIsNotInstalledSettlesItAsNotInstalled) {
  const auto answer = server_.request("POST", "/api/addons/wd14-sidecar/uninstall");
  ASSERT_EQ(answer.status, 200);
  // Uninstalling what is absent succeeds, so a repeated call does no harm. The answer says
  // "uninstalled", while the record read afterwards goes back to "not_installed".
  EXPECT_EQ(answer.json(), (nlohmann::json{{"addon_id", "wd14-sidecar"}, {"status", "uninstalled"}}));
  EXPECT_EQ(server_.request("GET", "/api/addons/wd14-sidecar").json()["status"], "not_installed");
}

}  // namespace
}  // namespace quillmarsh
