// The probe of a source against the fake board: a one-post search for both
// families, TarvoBooru's capabilities document deciding `upload`, the probe
// time recorded on the source and its connections, and nothing stored when
// the search fails.
#include "support/fake_board.h"
#include "support/test_server.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;

namespace {

const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

// Registers the source with allow_local_network set, because base_url is the fake board's own
// address. The checks here are EXPECT, not ASSERT, since a gtest ASSERT returns without a value
// and cannot be used in a function that returns one. If source_id is missing the result is an
// empty string, so a later request fails too.
std::string register_source(test::TestServer& server, const std::string& base_url, const std::string& family) {
  const json body{{"provider_family", family},
                  {"display_name", "Local"},
                  {"base_url", base_url},
                  {"allow_local_network", true}};
  const auto answer = server.request("POST", "/api/online/sources", JSON_BODY, body.dump());
  EXPECT_EQ(answer.status, 201) << answer.body;
  return answer.json().value("source_id", "");
}

// Each account gets the same secret, so a probe with a credential sends "Bearer tok" whichever
// connection it picks.
std::string add_account(test::TestServer& server, const std::string& source_id) {
  const auto answer = server.request("POST", "/api/online/sources/" + source_id + "/connections", JSON_BODY,
                                     R"({"auth_kind":"bearer","secret":"tok"})");
  EXPECT_EQ(answer.status, 201) << answer.body;
  return answer.json().value("connection_id", "");
}

// Returns the whole response without checking its status, so the failure tests can look at 503 and
// 404 answers as well.
test::HttpResponse probe(test::TestServer& server, const std::string& source_id) {
  return server.request("POST", "/api/online/sources/" + source_id + "/probe");
}

json connections(test::TestServer& server, const std::string& source_id) {
  const auto answer = server.request("GET", "/api/online/sources/" + source_id + "/connections");
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json()["connections"];
}

// Finds the record by scanning the list of sources, and adds a test failure before returning null
// when the id is absent.
json source_record(test::TestServer& server, const std::string& source_id) {
  const auto answer = server.request("GET", "/api/online/sources");
  EXPECT_EQ(answer.status, 200) << answer.body;
  const json list = answer.json();
  // Takes either a bare array or an object holding "sources". This is a reference into the local
  // list, which must therefore outlive the loop.
  const json& sources = list.is_array() ? list : list["sources"];
  for (const auto& source : sources) {
    if (source["source_id"] == source_id) return source;
  }
  ADD_FAILURE() << "no source " << source_id << " in " << answer.body;
  return json{};
}

struct StoredSource {
  std::optional<std::string> last_probe_at;
  std::string capabilities_json;
};
// Reads the row straight from the server's database file, so a test sees what was persisted and
// not just what the API answers. A NULL last_probe_at becomes nullopt, which is how a source that
// was never probed is told apart from a probed one.
StoredSource stored_source(const test::TestServer& server, const std::string& source_id) {
  SQLite::Database db((server.data_dir() / "online.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement row(db, "SELECT last_probe_at, capabilities_json FROM remote_sources WHERE source_id=?1");
  // Bind indexes start at 1, while the column indexes below start at 0.
  row.bind(1, source_id);
  EXPECT_TRUE(row.executeStep());
  StoredSource stored;
  if (!row.getColumn(0).isNull()) stored.last_probe_at = row.getColumn(0).getString();
  stored.capabilities_json = row.getColumn(1).getString();
  return stored;
}

// The smallest page the TarvoBooru search needs here: one image and a total of 1. json::array is
// spelled out so that the one-element list cannot be read as anything but an array.
json tarvo_page() {
  return json{{"images", json::array({json{{"id", 1}, {"tags", "a b"}, {"url", "/i/1.png"}}})}, {"total", 1}};
}

// gtest builds a new fixture for each test, so each starts with no sources and an empty request
// log. That is what lets the tests compare exact request counts.
class OnlineProbe : public ::testing::Test {
 protected:
  test::TestServer server;
  test::FakeBoard board;
};

TEST_F(OnlineProbe, ATarvoBooruThatPublishesTakesUploadsAndItsConnectionsAreVerified) {
  board.script("/images", {{"json", tarvo_page()}});
  board.script("/api/client/v1/capabilities", {{"json", {{"capabilities", {{"publish", true}}}}}});
  const std::string id = register_source(server, board.base_url(), "tarvobooru");
  const std::string connection = add_account(server, id);

  const auto answer = probe(server, id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json result = answer.json();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["capabilities"]["upload"], true);
  EXPECT_EQ(result["capabilities"].size(), 11u);
  // This has to be an ASSERT: converting a null to std::string on the next line would throw.
  ASSERT_TRUE(result["last_probe_at"].is_string());
  // Kept to show that one and the same time reaches the account, the database row and the source
  // list.
  const std::string probed_at = result["last_probe_at"];
  // Keys in ascending order, at both levels.
  EXPECT_EQ(answer.body.rfind(R"({"capabilities":{"authenticate":)", 0), 0u) << answer.body;
  // Pins upload as the last capability and last_probe_at as the key straight after the
  // capabilities object.
  EXPECT_NE(answer.body.find(R"("upload":true},"last_probe_at":)"), std::string::npos) << answer.body;

  const auto logged = board.requests();
  // Exactly two requests also proves that registering the source and adding the account did not
  // contact the board.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["target"], "/images?page=1&per_page=1&sort_by=date&sort_order=desc&tags=");
  EXPECT_EQ(logged[1]["target"], "/api/client/v1/capabilities");
  for (const auto& request : logged) EXPECT_EQ(request["headers"].value("authorization", ""), "Bearer tok");

  const json accounts = connections(server, id);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["connection_id"], connection);
  EXPECT_EQ(accounts[0]["trust_state"], "verified");
  EXPECT_EQ(accounts[0]["last_probe_at"], probed_at);

  const StoredSource stored = stored_source(server, id);
  EXPECT_EQ(stored.last_probe_at, probed_at);
  // The stored text begins with browse and then search, unlike the sorted response, which begins
  // with authenticate. The next check requires it to be compact, without spaces.
  EXPECT_EQ(stored.capabilities_json.rfind(R"({"browse":true,"search":true)", 0), 0u) << stored.capabilities_json;
  EXPECT_EQ(stored.capabilities_json.find(' '), std::string::npos);
  EXPECT_NE(stored.capabilities_json.find(R"("upload":true)"), std::string::npos);
  EXPECT_EQ(source_record(server, id)["last_probe_at"], probed_at);
}

TEST_F(OnlineProbe, AnythingButABooleanPublishLeavesUploadsOff) {
  struct Case {
    std::string name;
    json script;
  };
  // In each case the search itself works and only the capabilities request varies, so the probe
  // must still answer 200 with ok true. In the second case publish is true but sits at the top
  // level, where it must not count.
  const std::vector<Case> cases = {
      {"text", {{"json", {{"capabilities", {{"publish", "yes"}}}}}}},
      {"no capabilities member", {{"json", {{"publish", true}}}}},
      {"capabilities an array", {{"json", {{"capabilities", json::array({true})}}}}},
      {"no document", {{"status", 404}}},
      {"not json", {{"body_text", "publish"}}},
      {"redirect loop", {{"redirect", "/api/client/v1/capabilities"}}},
  };
  // Scripted once and served for all twelve searches, two probes in each of the six cases.
  board.script("/images", {{"json", tarvo_page()}});
  const std::string id = register_source(server, board.base_url(), "tarvobooru");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A probe that did take uploads first: a later one turns them off again.
    board.script("/api/client/v1/capabilities", {{"json", {{"capabilities", {{"publish", true}}}}}});
    ASSERT_EQ(probe(server, id).json()["capabilities"]["upload"], true);
    // Replaces the publishing script set above for the same path, so the second probe sees this
    // case's answer.
    board.script("/api/client/v1/capabilities", c.script);
    const auto answer = probe(server, id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["ok"], true);
    EXPECT_EQ(answer.json()["capabilities"]["upload"], false);
    EXPECT_NE(stored_source(server, id).capabilities_json.find(R"("upload":false)"), std::string::npos);
  }
}

TEST_F(OnlineProbe, ADanbooruKeepsItsCapabilitiesAndAsksOnlyTheSearch) {
  board.script("/posts.json", {{"json", json::array({json{{"id", 1}}})}});
  const std::string id = register_source(server, board.base_url(), "danbooru");
  add_account(server, id);
  add_account(server, id);
  // Taken before the probe as the baseline: the answer must repeat these capabilities unchanged.
  const json before = source_record(server, id)["capabilities"];

  const auto answer = probe(server, id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["capabilities"], before);
  const auto logged = board.requests();
  // One request although there are two accounts: the source is searched once, and the loop below
  // expects both connections to be marked with that result.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["target"], "/posts.json?page=1&limit=1&tags=");
  for (const auto& account : connections(server, id)) {
    EXPECT_EQ(account["trust_state"], "verified");
    EXPECT_EQ(account["last_probe_at"], answer.json()["last_probe_at"]);
  }
}

TEST_F(OnlineProbe, ADisabledSourceWithoutAccountsIsProbedWithoutACredential) {
  // An empty array is a valid answer, so a search that finds no posts still counts as a successful
  // probe.
  board.script("/posts.json", {{"json", json::array()}});
  const std::string id = register_source(server, board.base_url(), "danbooru");
  ASSERT_EQ(server.request("PATCH", "/api/online/sources/" + id, JSON_BODY, R"({"enabled":false})").status, 200);
  const auto answer = probe(server, id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto logged = board.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_FALSE(logged[0]["headers"].contains("authorization"));
}

TEST_F(OnlineProbe, AFailedSearchStoresNothing) {
  struct Case {
    std::string family;
    std::string path;
    json script;
    int status;
    std::string detail;
  };
  // All four cases answer 503, whatever the board did; the detail tells them apart. A 502 from the
  // board, for example, becomes a 503 whose detail names the 502.
  const std::vector<Case> cases = {
      {"danbooru", "/posts.json", {{"json", json::object()}}, 503, "Invalid Danbooru response"},
      {"tarvobooru", "/images", {{"json", {{"images", nullptr}}}}, 503, "Invalid TarvoBooru response"},
      {"danbooru", "/posts.json", {{"status", 502}}, 503, "Remote source returned 502 Bad Gateway"},
      {"danbooru", "/posts.json", {{"body_text", "nope"}}, 503, "Remote source returned invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    board.script(c.path, c.script);
    // The capabilities document offers publishing, so a TarvoBooru probe that went on after its
    // failed search could show up as changed capabilities.
    board.script("/api/client/v1/capabilities", {{"json", {{"capabilities", {{"publish", true}}}}}});
    const std::string id = register_source(server, board.base_url(), c.family);
    add_account(server, id);
    const StoredSource before = stored_source(server, id);

    const auto answer = probe(server, id);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json().value("detail", ""), c.detail);
    const StoredSource after = stored_source(server, id);
    EXPECT_EQ(after.last_probe_at, std::nullopt);
    EXPECT_EQ(after.capabilities_json, before.capabilities_json);
    for (const auto& account : connections(server, id)) {
      EXPECT_EQ(account["trust_state"], "unverified");
      EXPECT_TRUE(account["last_probe_at"].is_null());
    }
    // Removes the source so that the next case registers the same board address from a clean
    // state.
    ASSERT_EQ(server.request("DELETE", "/api/online/sources/" + id).status, 204);
  }
}

TEST_F(OnlineProbe, AnUnknownSourceIsNotFound) {
  // A well-formed id that matches nothing, as this test registers no source. The board must not be
  // contacted at all.
  const auto answer = probe(server, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.json().value("detail", ""), "Remote source not found");
  EXPECT_TRUE(board.requests().empty());
}

}  // namespace
