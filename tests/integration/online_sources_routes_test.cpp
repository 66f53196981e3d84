// The sources and connections routes under /api/online through the real
// server: creation with its address rules, the list and its order, changes,
// deletion with its cascade and credential files, the connections with
// their files and refusals, the request readers' refusals, and callers on
// other devices.
#include "server/middleware/access_control.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Requests that carry a body send this header; without it the readers answer 415 and the handler
// is not reached.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};
// Used with regex_match, which must match the whole string, so the pattern needs no anchors. It
// accepts lower-case digits only, with the version digit fixed at 4 and the variant digit at 8, 9,
// a or b.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission bits with setuid, setgid and sticky. If the call fails,
// the test is marked failed and the zeroed struct yields 0, which matches none of the expected
// modes.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Accepts an object whose one and only member is a string "detail". Parsing runs with exceptions
// off, so a plain-text body becomes a discarded value and fails is_object. Anything else comes
// back as a marker holding the whole body, so the caller's comparison fails and prints what really
// arrived.
std::string detail_of(const test::HttpResponse& answer) {
  const auto body = json::parse(answer.body, nullptr, false);
  if (!body.is_object() || body.size() != 1 || !body.contains("detail") || !body["detail"].is_string())
    return "<not a detail answer: " + answer.body + ">";
  return body["detail"];
}

// The parameters run address, name, family, unlike the record's own order, so that a test can give
// just the address. The policy and the local-network flag are left out on purpose: tests that need
// them add the keys, the rest exercise the defaults.
json source_body(const std::string& base_url, const std::string& name = "Board",
                 const std::string& family = "danbooru") {
  return {{"provider_family", family}, {"display_name", name}, {"base_url", base_url}};
}

// Sends through server.request, which stands for a caller on this computer; tests for other
// devices use connect_from instead. The body goes through dump, so text that is not valid JSON, or
// has a key twice, has to be sent by hand.
test::HttpResponse post_source(test::TestServer& server, const json& body) {
  return server.request("POST", "/api/online/sources", JSON_BODY, body.dump());
}

// A created source's id, the creation asserted.
std::string add_source(test::TestServer& server, const std::string& base_url, const std::string& name = "Board") {
  const auto answer = post_source(server, source_body(base_url, name));
  // EXPECT and not ASSERT, because gtest's fatal form cannot be used in a function that returns a
  // value. After a refusal the test therefore runs on, with an empty id if the answer is an object
  // without source_id.
  EXPECT_EQ(answer.status, 201) << answer.body;
  return answer.json().value("source_id", "");
}

// The id is put into the path as it stands, without escaping, which suits UUIDs and plain words
// such as "nothing".
test::HttpResponse post_connection(test::TestServer& server, const std::string& source_id, const json& body) {
  return server.request("POST", "/api/online/sources/" + source_id + "/connections", JSON_BODY, body.dump());
}

// Opens a connection of the test's own to the database file. Without the create flag a missing
// file throws, so some request must have made the server create the database first. The caller
// owns the connection; tests that plant rows close it by scope before the next request.
std::unique_ptr<SQLite::Database> online_db(const test::TestServer& server) {
  return std::make_unique<SQLite::Database>((server.data_dir() / "online.db").string(), SQLite::OPEN_READWRITE);
}

// SQLite cannot bind a table name as a parameter, hence the concatenation; callers pass literals.
// The connection closes on return, so each count reads the state after the last finished request.
std::int64_t count_rows(const test::TestServer& server, const std::string& table) {
  auto db = online_db(server);
  return db->execAndGet("SELECT count(*) FROM " + table).getInt64();
}

// A folder that does not exist counts as no files, as before the first connection is stored.
// Directory order is unspecified, so callers compare the number of names, or a list of at most
// one.
std::vector<std::string> credential_files(const test::TestServer& server) {
  std::vector<std::string> names;
  const fs::path folder = server.data_dir() / "online-credentials";
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Reads the first row of an unordered query, so the result is meaningful just when the whole
// database holds exactly one connection, whatever its source. With no row execAndGet throws.
// Comparing it with credential_files shows that the surviving row and the surviving file belong
// together.
std::string only_credential_ref(const test::TestServer& server) {
  auto db = online_db(server);
  return db->execAndGet("SELECT credential_ref FROM remote_connections").getString();
}

// --- creation ----------------------------------------------------------------

TEST(OnlineSourcesRoutes, ANewSourceIsStoredNormalisedInAPrivateWalDatabase) {
  test::TestServer server;
  const auto created = post_source(server, source_body("HTTPS://Board.Example:443/booru/", " Test "));
  ASSERT_EQ(created.status, 201) << created.body;
  const json source = created.json();
  EXPECT_TRUE(std::regex_match(source["source_id"].get<std::string>(), UUID_V4)) << source;
  // The record's own order on the wire.
  EXPECT_EQ(created.body,
            fmt::format(R"({{"source_id":"{}","provider_family":"danbooru","display_name":"Test",)"
                        R"("normalized_base_url":"https://board.example/booru","policy_profile":"unrestricted",)"
                        R"("enabled":true,"allow_local_network":false,"capabilities":{{"browse":true,"search":true,)"
                        R"("fetch_detail":true,"fetch_original":true,"authenticate":false,"upload":false,)"
                        R"("edit_metadata":false,"delete_remote":false,"favorite":false,"moderation_state":false,)"
                        R"("byte_ranges":true}},"last_probe_at":null}})",
                        source["source_id"].get<std::string>()));
  EXPECT_EQ(*created.header("content-type"), "application/json");

  // Written without the port and in lower case, this address has the same normal form as the first
  // one, so it is refused although the name differs.
  const auto again = post_source(server, source_body("https://board.example/booru/", "Other"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(detail_of(again), "A source with this origin already exists");

  const fs::path file = server.data_dir() / "online.db";
  // The comparison is exact, so one extra bit for group or others fails it.
  EXPECT_EQ(mode_of(file), 0600u);
  auto db = online_db(server);
  // WAL mode is recorded in the database file itself, so this second connection sees what the
  // server chose.
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  // The count covers all tables in the schema, SQLite's internal ones included, so adding or
  // dropping a table means changing this number.
  EXPECT_EQ(db->execAndGet("SELECT count(*) FROM sqlite_master WHERE type='table'").getInt(), 7);
  // The column holds the same compact text, in the same key order, as the capabilities in the
  // answer above; it is compared as text, so a reordering would show.
  EXPECT_EQ(db->execAndGet("SELECT capabilities_json FROM remote_sources").getString(),
            R"({"browse":true,"search":true,"fetch_detail":true,"fetch_original":true,"authenticate":false,)"
            R"("upload":false,"edit_metadata":false,"delete_remote":false,"favorite":false,"moderation_state":false,)"
            R"("byte_ranges":true})");
  EXPECT_FALSE(db->execAndGet("SELECT created_at FROM remote_sources").getString().empty());
  // SQLite normally removes the -wal file when the last connection closes, so this check relies on
  // db still being open. On Unix the -wal file takes its permissions from the main file, which is
  // why both are expected to be 0600.
  EXPECT_TRUE(fs::exists(server.data_dir() / "online.db-wal"));
  EXPECT_EQ(mode_of(server.data_dir() / "online.db-wal"), 0600u);
}

TEST(OnlineSourcesRoutes, BaseUrlsAreStoredInTheirNormalForm) {
  test::TestServer server;
  struct Case {
    const char* base_url;
    bool allow_local_network;
    const char* stored;
  };
  // One server takes all the cases, so their normal forms must differ or the duplicate rule would
  // refuse a later one. Empty credentials as in ":@" are dropped, "/x/../y/" resolves to "/y",
  // port 8443 stays because it is not the default, and 80 goes for http. The plain http addresses
  // need the local-network flag.
  const Case cases[] = {
      {"https://a.example", false, "https://a.example"},
      {"  https://b.example/  ", false, "https://b.example"},
      {"https://c.example/booru//", false, "https://c.example/booru"},
      {"https://:@d.example/", false, "https://d.example"},
      {"https://e.example:8443/x/../y/", false, "https://e.example:8443/y"},
      {"http://192.168.1.20:8080/", true, "http://192.168.1.20:8080"},
      {"http://127.0.0.1:80/", true, "http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    json body = source_body(c.base_url);
    body["allow_local_network"] = c.allow_local_network;
    const auto answer = post_source(server, body);
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(answer.json()["normalized_base_url"], c.stored);
    EXPECT_EQ(answer.json()["allow_local_network"], c.allow_local_network);
  }
  // The other spelling of an existing origin is that origin.
  const auto twice = post_source(server, source_body("https://a.example/"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(detail_of(twice), "A source with this origin already exists");
  EXPECT_EQ(post_source(server, source_body("https://a.example/other")).status, 201);
}

TEST(OnlineSourcesRoutes, RefusedCreationsAnswerTheFirstFailingCheckAndWriteNothing) {
  test::TestServer server;
  struct Case {
    const char* name;
    json body;
    int status;
    const char* detail;
  };
  // Takes the arguments in the order family, name, address, so that the table reads like the
  // record; source_body wants the address first.
  auto body = [](const char* family, const char* name, const char* base_url) {
    return source_body(base_url, name, family);
  };
  // Each body fails in one place, except "blank name and bad URL", which fails in two and shows
  // that the address is checked before the name. A bare "?" or "#" is refused even though nothing
  // follows it. The blank name ends in U+3000, the ideographic space, so trimming has to know more
  // than ASCII blanks.
  const Case cases[] = {
      {"family with a capital", body("Danbooru", "B", "https://x.example"), 400,
       "Supported provider families are tarvobooru and danbooru"},
      {"unknown family", body("gelbooru", "B", "https://x.example"), 400,
       "Supported provider families are tarvobooru and danbooru"},
      {"relative", body("danbooru", "B", "board.example/x"), 400, "Source URL must be an absolute http(s) URL"},
      {"empty", body("danbooru", "B", ""), 400, "Source URL must be an absolute http(s) URL"},
      {"empty host", body("danbooru", "B", "https://"), 400, "Source URL must be an absolute http(s) URL"},
      {"user name", body("danbooru", "B", "https://user@x.example"), 400, "Source URLs cannot contain credentials"},
      {"password", body("danbooru", "B", "https://:pw@x.example"), 400, "Source URLs cannot contain credentials"},
      {"plain http", body("danbooru", "B", "http://192.168.1.20:8080/"), 400, "Internet sources must use HTTPS"},
      {"ftp", body("danbooru", "B", "ftp://x.example"), 400, "Only http and https sources are supported"},
      {"query", body("danbooru", "B", "https://x.example/?a=1"), 400,
       "Source base URL cannot contain query or fragment"},
      {"bare question mark", body("danbooru", "B", "https://x.example?"), 400,
       "Source base URL cannot contain query or fragment"},
      {"bare number sign", body("danbooru", "B", "https://x.example#"), 400,
       "Source base URL cannot contain query or fragment"},
      {"blank name and bad URL", body("danbooru", "   ", "board.example"), 400,
       "Source URL must be an absolute http(s) URL"},
      {"blank name", body("danbooru", " \t\u3000", "https://x.example"), 400, "Display name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post_source(server, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // One listing after the loop covers all the cases, since a single stored row would change this
  // text.
  EXPECT_EQ(server.request("GET", "/api/online/sources").body, R"({"sources":[]})");
}

TEST(OnlineSourcesRoutes, PolicyProfilesAndFamiliesStartAsGiven) {
  test::TestServer server;
  struct Case {
    const char* base_url;
    const char* family;
    // Needed to tell three inputs apart: key absent, key present as null, and key present as a
    // string. The first two give "unrestricted", while an empty string is a value of its own and
    // is stored empty.
    std::optional<json> policy;  // absent when empty
    const char* stored_policy;
    // Expected value of the four flags that differ between the two families: true for tarvobooru,
    // false for danbooru.
    bool tarvo_set;
  };
  const Case cases[] = {
      {"https://a.example", "danbooru", std::nullopt, "unrestricted", false},
      {"https://b.example", "danbooru", json(nullptr), "unrestricted", false},
      {"https://c.example", "danbooru", json(""), "", false},
      {"https://d.example", "tarvobooru", json("safe"), "safe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    json body = source_body(c.base_url, "B", c.family);
    // The key is added just when the case has one, so the first case really sends a body without
    // it.
    if (c.policy) body["policy_profile"] = *c.policy;
    const auto answer = post_source(server, body);
    ASSERT_EQ(answer.status, 201) << answer.body;
    const json source = answer.json();
    EXPECT_EQ(source["policy_profile"], c.stored_policy);
    EXPECT_EQ(source["provider_family"], c.family);
    const json& capabilities = source["capabilities"];
    for (const char* flag : {"authenticate", "edit_metadata", "delete_remote", "moderation_state"})
      EXPECT_EQ(capabilities[flag], c.tarvo_set) << flag;
    // These two stay false for both families, and the reading flags below stay true for both.
    for (const char* flag : {"upload", "favorite"}) EXPECT_EQ(capabilities[flag], false) << flag;
    for (const char* flag : {"browse", "search", "fetch_detail", "fetch_original", "byte_ranges"})
      EXPECT_EQ(capabilities[flag], true) << flag;
  }
}

// --- list, change, delete ----------------------------------------------------

TEST(OnlineSourcesRoutes, TheListIsInByteOrderOfNamesAndReadsDamagedCapabilitiesAsTheBasicSet) {
  test::TestServer server;
  EXPECT_EQ(server.request("GET", "/api/online/sources").body, R"({"sources":[]})");
  // Created as beta, Beta, alpha and expected as Beta, alpha, beta: "B" is 0x42, "a" 0x61 and "b"
  // 0x62. Creation order would put beta first, and an order that ignores case would put alpha
  // first, so either mistake shows.
  add_source(server, "https://1.example", "beta");
  add_source(server, "https://2.example", "Beta");
  const std::string alpha = add_source(server, "https://3.example", "alpha");
  {
    auto db = online_db(server);
    // Damages the stored text of one source behind the server's back. The enclosing block closes
    // this connection before the next request. The list must still answer 200 with all three
    // sources.
    db->exec("UPDATE remote_sources SET capabilities_json='{not json' WHERE source_id='" + alpha + "'");
  }
  const auto listed = server.request("GET", "/api/online/sources");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json sources = listed.json()["sources"];
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0]["display_name"], "Beta");
  EXPECT_EQ(sources[1]["display_name"], "alpha");
  EXPECT_EQ(sources[2]["display_name"], "beta");
  // The damaged source falls back to the same flags a danbooru source starts with. The comparison
  // is between JSON values, so key order plays no part here.
  EXPECT_EQ(sources[1]["capabilities"],
            (json{{"browse", true}, {"search", true}, {"fetch_detail", true}, {"fetch_original", true},
                  {"authenticate", false}, {"upload", false}, {"edit_metadata", false}, {"delete_remote", false},
                  {"favorite", false}, {"moderation_state", false}, {"byte_ranges", true}}));
  // Nine members in each record, the damaged one included, so an added or lost field shows.
  for (const auto& source : sources) EXPECT_EQ(source.size(), 9u) << source;
}

TEST(OnlineSourcesRoutes, PatchesReplaceOnlyWhatTheyGive) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example", "Name");
  const std::string path = "/api/online/sources/" + id;
  struct Step {
    const char* body;
    const char* name;
    bool enabled;
    const char* policy;
  };
  // The steps build on each other. Null means the same as absent, so "enabled" stays false in the
  // third. Names are stored untrimmed and may be empty, unlike at creation, and the unknown key
  // "other" is ignored. The array fills name, enabled and policy by position; its null leaves
  // "safe" from the step before.
  const Step steps[] = {
      {"{}", "Name", true, "unrestricted"},
      {R"({"enabled":false})", "Name", false, "unrestricted"},
      {R"({"enabled":null,"display_name":"  Spaced  "})", "  Spaced  ", false, "unrestricted"},
      {R"({"display_name":"","policy_profile":"safe","other":1})", "", false, "safe"},
      {R"(["Array", true, null])", "Array", true, "safe"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const auto answer = server.request("PATCH", path, JSON_BODY, step.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"({"source_id":")")) << answer.body;
    const json source = answer.json();
    EXPECT_EQ(source["display_name"], step.name);
    EXPECT_EQ(source["enabled"], step.enabled);
    EXPECT_EQ(source["policy_profile"], step.policy);
    EXPECT_EQ(source["normalized_base_url"], "https://a.example");
    // Reads the source back through the list, so the answer to the change must equal what was
    // stored and not merely echo the request.
    EXPECT_EQ(server.request("GET", "/api/online/sources").json()["sources"][0], source);
  }
  // Even a change that gives nothing looks the source up first, so an unknown id is a 404 and not
  // an empty success.
  const auto missing = server.request("PATCH", "/api/online/sources/nothing", JSON_BODY, "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "Remote source not found");
}

TEST(OnlineSourcesRoutes, DeletingASourceTakesItsConnectionsPagesAndFilesButLeavesItsItems) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  const std::string kept = add_source(server, "https://b.example");
  for (const char* name : {"one", "two"})
    ASSERT_EQ(post_connection(server, id, {{"account_display_name", name}, {"auth_kind", "bearer"}, {"secret", "tok"}})
                  .status,
              201);
  ASSERT_EQ(post_connection(server, kept, {{"auth_kind", "bearer"}, {"secret", "kept"}}).status, 201);
  // Two connections on the source to be deleted and one on the other make three files, one file
  // per connection.
  ASSERT_EQ(credential_files(server).size(), 3u);
  {
    auto db = online_db(server);
    // Plants one cached page and one cached item for the source directly in the tables. VALUES
    // without column names depends on the number and order of the columns, so a schema change must
    // be carried over here.
    db->exec("INSERT INTO remote_cache VALUES('" + id + ":1:40:','" + id + "','{}',NULL,'t','t')");
    db->exec("INSERT INTO remote_item_cache VALUES('" + id + "','5','{}','t')");
  }

  const auto deleted = server.request("DELETE", "/api/online/sources/" + id);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(count_rows(server, "remote_sources"), 1);
  EXPECT_EQ(count_rows(server, "remote_connections"), 1);
  EXPECT_EQ(count_rows(server, "remote_cache"), 0);
  // The page row goes with its source, but the item row stays although its source no longer
  // exists; nothing may assume that each cached item has a source.
  EXPECT_EQ(count_rows(server, "remote_item_cache"), 1);
  // One connection row is left at this point, so the helper's single-row rule holds, and the one
  // file left is the one that row names.
  EXPECT_EQ(credential_files(server), std::vector<std::string>{only_credential_ref(server)});

  const auto again = server.request("DELETE", "/api/online/sources/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "Remote source not found");

  // Its secrets already gone by hand: the source still goes.
  fs::remove(server.data_dir() / "online-credentials" / only_credential_ref(server));
  EXPECT_EQ(server.request("DELETE", "/api/online/sources/" + kept).status, 204);
  EXPECT_EQ(count_rows(server, "remote_sources"), 0);

  // The same address again is a new source.
  const std::string renewed = add_source(server, "https://a.example");
  // The id is made afresh and not derived from the address, so old references to the deleted
  // source do not attach to the new one.
  EXPECT_NE(renewed, id);
}

TEST(OnlineSourcesRoutes, ADamagedCredentialReferenceIsAnInternalErrorAfterTheRowIsGone) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  const std::string other = add_source(server, "https://b.example");
  {
    auto db = online_db(server);
    // The planted references hold a path, the first leading out of the credentials folder and the
    // second into a subfolder. Neither may be used as a file name. The two rows belong to
    // different sources so that both delete routes get one each.
    db->exec("INSERT INTO remote_connections VALUES('c1','" + id + "',NULL,'../escape.json','unverified',NULL)");
    db->exec("INSERT INTO remote_connections VALUES('c2','" + other + "',NULL,'a/b','unverified',NULL)");
  }
  const auto connection = server.request("DELETE", "/api/online/sources/" + id + "/connections/c1");
  EXPECT_EQ(connection.status, 500);
  EXPECT_EQ(connection.body, R"({"detail":"Invalid credential reference"})");
  // The one row left is c2: c1 was removed although the answer was 500. A caller must not read
  // this error as "nothing was deleted".
  EXPECT_EQ(count_rows(server, "remote_connections"), 1);

  const auto source = server.request("DELETE", "/api/online/sources/" + other);
  EXPECT_EQ(source.status, 500);
  EXPECT_EQ(detail_of(source), "Invalid credential reference");
  // The same holds for a whole source: the row of the second source and its connection c2 are
  // gone, and the first source remains.
  EXPECT_EQ(count_rows(server, "remote_sources"), 1);
  EXPECT_EQ(count_rows(server, "remote_connections"), 0);
}

TEST(OnlineSourcesRoutes, ADatabaseThatCannotBeOpenedIsADatabaseError) {
  test::TestServer server;
  // SQLite cannot open a directory as a database, so each request below fails at opening. The
  // directory has to be there before the first request that would create the file.
  fs::create_directory(server.data_dir() / "online.db");
  // The id "x" does not exist, yet the answers are 500 and not 404, because the database is needed
  // before a source can be looked up.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/online/sources"}, {"DELETE", "/api/online/sources/x"},
           {"GET", "/api/online/sources/x/connections"}}) {
    SCOPED_TRACE(method + " " + target);
    const auto answer = server.request(method, target);
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(detail_of(answer).starts_with("Database error: ")) << answer.body;
  }
}

// --- connections -------------------------------------------------------------

TEST(OnlineConnectionsRoutes, AConnectionKeepsItsSecretInAPrivateFileOfItsOwn) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  const auto created = post_connection(server, id, {{"auth_kind", "bearer"}, {"secret", "tok"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json connection = created.json();
  const std::string connection_id = connection["connection_id"];
  EXPECT_TRUE(std::regex_match(connection_id, UUID_V4));
  // Unlike the source record, this answer has its keys in alphabetical order. The name was not
  // given and appears as null, and the secret shows just as has_credential.
  EXPECT_EQ(created.body, fmt::format(R"({{"account_display_name":null,"connection_id":"{}","has_credential":true,)"
                                      R"("source_id":"{}","trust_state":"unverified"}})",
                                      connection_id, id));

  const std::string reference = only_credential_ref(server);
  // 36 characters of UUID and 5 of ".json" make 41.
  EXPECT_EQ(reference.size(), 41u);
  EXPECT_TRUE(std::regex_match(reference.substr(0, 36), UUID_V4)) << reference;
  EXPECT_TRUE(reference.ends_with(".json"));
  // The file has an id of its own, so its name cannot be worked out from the connection_id that
  // callers see.
  EXPECT_NE(reference.substr(0, 36), connection_id);
  const fs::path folder = server.data_dir() / "online-credentials";
  EXPECT_EQ(credential_files(server), std::vector<std::string>{reference});
  // The kind and the secret are stored together, so this file alone is enough to build the
  // authentication. The text is compared exactly, with no line break at the end.
  EXPECT_EQ(test::read_file(folder / reference), R"({"auth_kind":"bearer","secret":"tok"})");
  EXPECT_EQ(mode_of(folder / reference), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The secret is nowhere in the database.
  EXPECT_EQ(test::read_file(server.data_dir() / "online.db").find("\"tok\""), std::string::npos);

  const auto listed = server.request("GET", "/api/online/sources/" + id + "/connections");
  ASSERT_EQ(listed.status, 200);
  // The listing's entries leave out source_id, which the path already gives, and add
  // last_probe_at; otherwise they match the creation answer.
  EXPECT_EQ(listed.body, fmt::format(R"({{"connections":[{{"account_display_name":null,"connection_id":"{}",)"
                                     R"("has_credential":true,"last_probe_at":null,"trust_state":"unverified"}}]}})",
                                     connection_id));

  EXPECT_EQ(server.request("DELETE", "/api/online/sources/" + id).status, 204);
  EXPECT_FALSE(fs::exists(folder / reference));
}

TEST(OnlineConnectionsRoutes, TheListIsOrderedByNameWithTheNamelessFirst) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  const std::string other = add_source(server, "https://b.example");
  EXPECT_EQ(server.request("GET", "/api/online/sources/" + id + "/connections").body, R"({"connections":[]})");
  // Created as b, A, null and expected back as null, A, b, so creation order cannot pass for the
  // sorted one.
  for (const json& name : {json("b"), json("A"), json(nullptr)})
    ASSERT_EQ(post_connection(server, id, {{"account_display_name", name}, {"auth_kind", "api_key_header"}, {"secret", "k"}})
                  .status,
              201);
  // The name keeps its spaces, unlike a source name at creation. This connection belongs to the
  // other source, so the count of three below also shows that lists do not mix sources.
  ASSERT_EQ(post_connection(server, other, {{"account_display_name", " x "}, {"auth_kind", "bearer"}, {"secret", "k"}})
                .json()["account_display_name"],
            " x ");
  const json connections = server.request("GET", "/api/online/sources/" + id + "/connections").json()["connections"];
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(connections[0]["account_display_name"], nullptr);
  EXPECT_EQ(connections[1]["account_display_name"], "A");
  EXPECT_EQ(connections[2]["account_display_name"], "b");

  const auto missing = server.request("GET", "/api/online/sources/nothing/connections");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "Remote source not found");
}

TEST(OnlineConnectionsRoutes, RefusedConnectionsAnswerTheFirstFailingCheckAndWriteNothing) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  struct Case {
    const char* name;
    std::string source_id;
    json body;
    int status;
    const char* detail;
  };
  // 16383 one-byte letters plus one two-byte letter. A limit counted in characters would let this
  // through; counted in bytes it is one over 16384.
  const std::string two_byte_overflow = std::string(16383, 'a') + "\xc3\xa9";  // 16384 characters, 16385 bytes
  // The order of the checks is source, then kind, then secret: the first case fails all three and
  // gets the 404, and "kind before secret" fails two and hears about the kind. Kinds must match
  // exactly, case included. The oversized secrets still fit the body limit, so they get the
  // handler's 400 and not a 413.
  const Case cases[] = {
      {"unknown source before everything", "nothing", {{"auth_kind", "Bearer"}, {"secret", ""}}, 404,
       "Remote source not found"},
      {"kind with capitals", id, {{"auth_kind", "Bearer"}, {"secret", "s"}}, 400,
       "Authentication kind must be bearer or api_key_header"},
      {"kind upper case", id, {{"auth_kind", "API_KEY_HEADER"}, {"secret", "s"}}, 400,
       "Authentication kind must be bearer or api_key_header"},
      {"kind before secret", id, {{"auth_kind", "basic"}, {"secret", ""}}, 400,
       "Authentication kind must be bearer or api_key_header"},
      {"empty secret", id, {{"auth_kind", "bearer"}, {"secret", ""}}, 400, "Credential is empty or too large"},
      {"16385 bytes", id, {{"auth_kind", "bearer"}, {"secret", std::string(16385, 's')}}, 400,
       "Credential is empty or too large"},
      {"16384 characters in 16385 bytes", id, {{"auth_kind", "bearer"}, {"secret", two_byte_overflow}}, 400,
       "Credential is empty or too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post_connection(server, c.source_id, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  EXPECT_EQ(count_rows(server, "remote_connections"), 0);
  // A refused connection must not leave a secret on disk, so the files are checked as well as the
  // rows.
  EXPECT_TRUE(credential_files(server).empty());
}

TEST(OnlineConnectionsRoutes, ASecretOfTheLargestSizeFitsEvenWhenEveryByteIsEscaped) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  std::string escaped;
  for (int i = 0; i < 16384; ++i) escaped += "\\u0061";
  const std::string body = R"({"auth_kind":"bearer","secret":")" + escaped + R"(","account_display_name":"big"})";
  // These bounds keep the test meaningful: the body must exceed 96 KiB to show that the room for
  // escapes is there, and stay under 128 KiB.
  ASSERT_GT(body.size(), 96u * 1024);
  ASSERT_LT(body.size(), 128u * 1024);
  const auto answer = server.request("POST", "/api/online/sources/" + id + "/connections", JSON_BODY, body);
  ASSERT_EQ(answer.status, 201) << answer.body.substr(0, 200);
  // The file holds the decoded letters, 16384 bytes of secret, so the secret's own limit applies
  // after the escapes are resolved.
  EXPECT_EQ(test::read_file(server.data_dir() / "online-credentials" / only_credential_ref(server)),
            R"({"auth_kind":"bearer","secret":")" + std::string(16384, 'a') + R"("})");

  // The other bodies keep the small limit.
  const std::string large = source_body("https://b.example", std::string(65 * 1024, 'n')).dump();
  // The name alone is 66560 bytes, smaller than the connection body accepted above, yet this route
  // answers 413: the larger limit belongs to the connections route.
  EXPECT_EQ(server.request("POST", "/api/online/sources", JSON_BODY, large).status, 413);
}

TEST(OnlineConnectionsRoutes, DeletingAConnectionTakesItsRowThenItsFile) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  const std::string other = add_source(server, "https://b.example");
  const std::string first = post_connection(server, id, {{"auth_kind", "bearer"}, {"secret", "1"}}).json()["connection_id"];
  const std::string second = post_connection(server, id, {{"auth_kind", "bearer"}, {"secret", "2"}}).json()["connection_id"];
  ASSERT_EQ(credential_files(server).size(), 2u);

  // The connection exists but belongs to the first source, so the path through the other one is a
  // 404. The deletion that follows succeeds, which shows that this attempt left it alone.
  const auto elsewhere = server.request("DELETE", "/api/online/sources/" + other + "/connections/" + first);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(detail_of(elsewhere), "Remote connection not found");

  const auto deleted = server.request("DELETE", "/api/online/sources/" + id + "/connections/" + first);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  // The second connection is now the single row in the database, and its file must be the one that
  // stayed.
  EXPECT_EQ(credential_files(server), std::vector<std::string>{only_credential_ref(server)});
  const auto twice = server.request("DELETE", "/api/online/sources/" + id + "/connections/" + first);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(detail_of(twice), "Remote connection not found");

  // A file already gone does not keep the row.
  fs::remove(server.data_dir() / "online-credentials" / only_credential_ref(server));
  EXPECT_EQ(server.request("DELETE", "/api/online/sources/" + id + "/connections/" + second).status, 204);
  EXPECT_EQ(count_rows(server, "remote_connections"), 0);
}

TEST(OnlineConnectionsRoutes, ACredentialThatCannotBeWrittenLeavesNoRow) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  // Works because no connection has been stored yet, so the folder does not exist and its name is
  // free. The server can then neither create the folder nor write into it.
  test::write_file(server.data_dir() / "online-credentials", "a file where the folder belongs");
  const auto answer = post_connection(server, id, {{"auth_kind", "bearer"}, {"secret", "hidden-secret"}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(detail_of(answer).starts_with("IO error: ")) << answer.body;
  // The answer carries the text of the underlying error, so it is searched for the secret that was
  // being written.
  EXPECT_EQ(answer.body.find("hidden-secret"), std::string::npos);
  EXPECT_EQ(count_rows(server, "remote_connections"), 0);
  EXPECT_EQ(server.request("GET", "/api/online/sources/" + id + "/connections").body, R"({"connections":[]})");
}

// --- the request readers -----------------------------------------------------

TEST(OnlineSourcesRoutes, BodiesTheReaderRefusesNeverReachTheHandler) {
  test::TestServer server;
  const std::string id = add_source(server, "https://a.example");
  const std::string sources = "/api/online/sources";
  const std::string patch = "/api/online/sources/" + id;
  const std::string connections = patch + "/connections";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    test::Headers headers;
    std::string body;
    int status;
    std::string prefix;  // the whole text when it ends in a back-quote
  };
  // The bodies sent with this type, or with none, are valid records, so the 415 can come from the
  // header alone.
  const test::Headers text_plain{{"Content-Type", "text/plain"}};
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // The statuses split by stage: 415 for the content type, 400 for text that is not JSON, 422 for
  // JSON of the wrong shape. An empty body is a 400 even for a change, where "{}" would do. A key
  // given twice is a 422, so neither value silently wins; those bodies are raw text because a json
  // object cannot hold a key twice.
  const Case cases[] = {
      {"source as text", "POST", sources, text_plain, source_body("https://b.example").dump(), 415, unsupported},
      {"source without a type", "POST", sources, {}, source_body("https://b.example").dump(), 415, unsupported},
      {"patch as text", "PATCH", patch, text_plain, "{}", 415, unsupported},
      {"connection as text", "POST", connections, text_plain, R"({"auth_kind":"bearer","secret":"s"})", 415,
       unsupported},
      {"source not JSON", "POST", sources, JSON_BODY, "{not json", 400, syntax},
      {"patch not JSON", "PATCH", patch, JSON_BODY, "", 400, syntax},
      {"connection not JSON", "POST", connections, JSON_BODY, "[", 400, syntax},
      {"source missing base_url", "POST", sources, JSON_BODY, R"({"provider_family":"danbooru","display_name":"B"})",
       422, shape},
      {"source name a number", "POST", sources, JSON_BODY,
       R"({"provider_family":"danbooru","display_name":5,"base_url":"https://b.example"})", 422, shape},
      {"source key twice", "POST", sources, JSON_BODY,
       R"({"provider_family":"danbooru","display_name":"B","base_url":"https://b.example","base_url":"https://c.example"})",
       422, shape},
      {"source flag a string", "POST", sources, JSON_BODY,
       R"({"provider_family":"danbooru","display_name":"B","base_url":"https://b.example","allow_local_network":"yes"})",
       422, shape},
      {"patch enabled a number", "PATCH", patch, JSON_BODY, R"({"enabled":1})", 422, shape},
      {"patch not a record", "PATCH", patch, JSON_BODY, R"("name")", 422, shape},
      {"connection without secret", "POST", connections, JSON_BODY, R"({"auth_kind":"bearer"})", 422, shape},
      {"connection key twice", "POST", connections, JSON_BODY,
       R"({"auth_kind":"bearer","secret":"a","secret":"b"})", 422, shape},
      {"connection name a number", "POST", connections, JSON_BODY,
       R"({"account_display_name":1,"auth_kind":"bearer","secret":"a"})", 422, shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The last character of the expected text picks the comparison. The content-type message is
    // fixed and must match whole; the others continue with the parser's own detail, so it is
    // enough that they start as expected and that something follows.
    if (c.prefix.ends_with('`')) {
      EXPECT_EQ(answer.body, c.prefix);
    } else {
      EXPECT_TRUE(answer.body.starts_with(c.prefix) && answer.body.size() > c.prefix.size()) << answer.body;
    }
    // Refusals by the readers are plain text, unlike the handlers' JSON "detail" answers, so a
    // client has to cope with both.
    EXPECT_EQ(*answer.header("content-type"), "text/plain; charset=utf-8");
  }
  // The single source is the one made at the start; with its name unchanged below, neither the
  // refused creations nor the refused changes had any effect.
  EXPECT_EQ(count_rows(server, "remote_sources"), 1);
  EXPECT_EQ(count_rows(server, "remote_connections"), 0);
  EXPECT_EQ(server.request("GET", "/api/online/sources").json()["sources"][0]["display_name"], "Board");
}

TEST(OnlineSourcesRoutes, RecordsMayComeAsArraysInMemberOrder) {
  test::TestServer server;
  // The positions are family, name, address, policy. The array stops there, so the optional
  // allow_local_network may be missing at the end just as it may be missing from an object.
  const auto source =
      server.request("POST", "/api/online/sources", JSON_BODY, R"(["tarvobooru","Arr","https://a.example","safe"])");
  ASSERT_EQ(source.status, 201) << source.body;
  EXPECT_EQ(source.json()["policy_profile"], "safe");
  EXPECT_EQ(source.json()["provider_family"], "tarvobooru");
  const std::string id = source.json()["source_id"];
  // Here the order is name, kind, secret. The name comes first though it is optional, so an array
  // has to hold its place with null.
  const auto connection = server.request("POST", "/api/online/sources/" + id + "/connections", JSON_BODY,
                                         R"([null,"api_key_header","key"])");
  ASSERT_EQ(connection.status, 201) << connection.body;
  EXPECT_EQ(test::read_file(server.data_dir() / "online-credentials" / only_credential_ref(server)),
            R"({"auth_kind":"api_key_header","secret":"key"})");
}

TEST(OnlineSourcesRoutes, ABrowseQueryIsRefusedBeforeTheSourceIsLookedUp) {
  test::TestServer server;
  const std::string prefix = "Failed to deserialize query string: ";
  // The source does not exist, so a 400 and not a 404 proves that the query is read first.
  // Negative numbers, words and repeated keys are refused, and 4294967296 is 2^32, one more than
  // an unsigned 32-bit number can hold.
  for (const char* query : {"page=-1", "per_page=abc", "page=1&page=2", "q=a&q=b", "per_page=4294967296"}) {
    SCOPED_TRACE(query);
    const auto answer = server.request("GET", std::string("/api/online/sources/nothing/browse?") + query);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(prefix)) << answer.body;
  }
  // A query that reads goes on to the look-up (a leading "+" is a sign).
  const auto read = server.request("GET", "/api/online/sources/nothing/browse?q=cat&page=%2B2&per_page=5&other=1");
  EXPECT_EQ(read.status, 404) << read.body;
  EXPECT_EQ(detail_of(read), "Remote source not found");
}

// --- other devices -----------------------------------------------------------

constexpr const char* OTHER_DEVICE = "127.0.0.2";

std::string lan_token(test::TestServer& server, bool can_write) {
  // Writers and readers get different user ids, so tokens of both kinds can exist on one server.
  // INSERT OR IGNORE lets a test ask for the same kind twice.
  const int id = can_write ? 41 : 42;
  server.state().libraries.primary()->pool().get()->exec(fmt::format(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES ({0}, 'user{0}', 'x', 'local_network', {1})",
      id, can_write ? 1 : 0));
  // The claims repeat the id, name, access level and write flag of the row just inserted, so token
  // and database agree. The token runs for an hour from now, well beyond the length of a test.
  server::middleware::access_control::Claims claims{
      id, fmt::format("user{}", id), "local_network", can_write, std::time(nullptr) + 3600,
      std::nullopt, std::nullopt, std::nullopt};
  // Signed with the running server's own secret, so the token belongs to this server instance and
  // cannot be shared between tests.
  return server::middleware::access_control::encode_claims(claims, server.state().jwt_secret);
}

// The client connects from a second loopback address, and this map makes the server see such a
// connection as coming from 192.168.1.50. Requests made without connect_from keep counting as this
// computer, so one test can play both roles.
test::TestServer::Options other_device() {
  return test::TestServer::Options{.peer_addresses = {{OTHER_DEVICE, "192.168.1.50"}}};
}

TEST(OnlineSourcesPeers, OnlyThisComputerRegistersLocalNetworkSources) {
  test::TestServer server(other_device());
  const test::Headers writer{{"Authorization", "Bearer " + lan_token(server, true)},
                             {"Content-Type", "application/json"}};
  // Opens a new connection for each call and sends the write token with it, so a refusal below is
  // not for want of a right to write.
  auto from_other = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return server.connect_from(OTHER_DEVICE).request(method, target, writer, body);
  };

  json local = source_body("http://192.168.1.20:8080");
  local["allow_local_network"] = true;
  const auto refused = from_other("POST", "/api/online/sources", local.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"detail":"Local-network sources can only be added on this computer"})");
  // The flag alone decides: a public https address with allow_local_network set is refused from
  // another device just like a local one.
  json flagged_https = source_body("https://board.example");
  flagged_https["allow_local_network"] = true;
  EXPECT_EQ(from_other("POST", "/api/online/sources", flagged_https.dump()).status, 403);
  // Refused before anything was opened.
  EXPECT_FALSE(fs::exists(server.data_dir() / "online.db"));
  EXPECT_EQ(server.request("GET", "/api/online/sources").body, R"({"sources":[]})");

  // Internet sources, accounts and deletion stay open to a write token.
  json internet = source_body("https://board.example");
  internet["allow_local_network"] = false;
  const auto created = from_other("POST", "/api/online/sources", internet.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["source_id"];
  const auto connection =
      from_other("POST", "/api/online/sources/" + id + "/connections", R"({"auth_kind":"bearer","secret":"tok"})");
  EXPECT_EQ(connection.status, 201) << connection.body;
  EXPECT_EQ(from_other("GET", "/api/online/sources").json()["sources"].size(), 1u);
  EXPECT_EQ(from_other("PATCH", "/api/online/sources/" + id, R"({"enabled":false})").status, 200);
  EXPECT_EQ(from_other("DELETE", "/api/online/sources/" + id).status, 204);

  // This computer registers the local one.
  EXPECT_EQ(post_source(server, local).status, 201);
}

TEST(OnlineSourcesPeers, AnotherDeviceIsRefusedBeforeItsBodyIsRead) {
  test::TestServer server(other_device());
  const std::string id = add_source(server, "https://board.example");
  const std::string reader = lan_token(server, false);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    // No value means that the request has no Authorization header at all, which is the 401 case; a
    // valid token without the right to write gives 403.
    std::optional<std::string> token;
    int status;
  };
  const Case cases[] = {
      {"no token, new source", "POST", "/api/online/sources", std::nullopt, 401},
      {"no token, connection", "POST", "/api/online/sources/" + id + "/connections", std::nullopt, 401},
      {"no token, change", "PATCH", "/api/online/sources/" + id, std::nullopt, 401},
      {"read-only, new source", "POST", "/api/online/sources", reader, 403},
      {"read-only, connection", "POST", "/api/online/sources/" + id + "/connections", reader, 403},
      {"read-only, change", "PATCH", "/api/online/sources/" + id, reader, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because the promised body is never sent and the connection
    // cannot carry another request.
    auto connection = server.connect_from(OTHER_DEVICE);
    // A head that announces a body which never comes: only an answer given
    // before the body is read can arrive.
    std::string head = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n";
    if (c.token) head += "Authorization: Bearer " + *c.token + "\r\n";
    // The extra line break ends the headers. From here on the server has a complete head and would
    // wait for 1000 bytes if it tried to read the body first.
    connection.write_raw(head + "\r\n");
    // The limit turns a server that waits for the body into a failed test instead of one that
    // hangs.
    const auto answer = connection.read_response(std::chrono::seconds(30));
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  // A read-only token still lists.
  const auto listed = server.connect_from(OTHER_DEVICE).request(
      "GET", "/api/online/sources", {{"Authorization", "Bearer " + reader}});
  // The listing goes through with the same token that was refused above, so those refusals concern
  // writing and not the token itself.
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(count_rows(server, "remote_connections"), 0);
}

}  // namespace
}  // namespace quillmarsh
