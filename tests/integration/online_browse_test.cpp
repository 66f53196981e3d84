// Browsing a remote board through the program: the JSON fetch (redirects by
// hand, the per-hop address check and its pinned addresses, the credential
// only towards the source's own origin, the size cap, the time limits, TLS)
// and the page and item caches with the saved copy. Against the fake board
// on loopback, through the in-process server with a real online.db.
#include "support/fake_board.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "online/limits.h"
#include "online/security.h"
#include "server/middleware/access_control.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Goes with the JSON bodies of the POST and PATCH calls below; the GET requests are sent without
// it.
const test::Headers JSON_BODY{{"Content-Type", "application/json"}};

// A Danbooru post as the board answers it.
json danbooru_post(int id, const std::string& rating = "g") {
  // Only the id and the rating differ from post to post. The tags stay "cat dog" whatever search a
  // test sends, so the tests tell pages apart by their ids.
  return json{{"id", id},
              {"tag_string", "cat dog"},
              {"rating", rating},
              {"file_url", "/media/" + std::to_string(id) + ".png"},
              {"preview_file_url", "/thumbs/" + std::to_string(id) + ".png"},
              {"image_width", 10},
              {"image_height", 20}};
}

// Keeps the order of the ids, which lets post_ids() be compared as a list. Starting from
// json::array() matters for an empty list: a default json would be dumped as null and not as [].
json danbooru_page(std::initializer_list<int> ids) {
  json posts = json::array();
  for (const int id : ids) posts.push_back(danbooru_post(id));
  return posts;
}

// Registers a board and hands back its source id. It returns a value, so it can only use EXPECT:
// GoogleTest's ASSERT needs a void function. After a failed registration the test goes on, with an
// empty id if the answer names none. The local flag defaults to true because the fake boards
// listen on loopback.
std::string register_source(test::TestServer& server, const std::string& base_url,
                            const std::string& family = "danbooru", bool local = true) {
  const json body{{"provider_family", family},
                  {"display_name", "Local"},
                  {"base_url", base_url},
                  {"allow_local_network", local}};
  const auto answer = server.request("POST", "/api/online/sources", JSON_BODY, body.dump());
  EXPECT_EQ(answer.status, 201) << answer.body;
  return answer.json().value("source_id", "");
}

// Gives the source a bearer account, which makes later fetches carry "Bearer tok". ASSERT here
// leaves only this helper and not the calling test, so a test goes on after a failed connection
// and reports its own failures too.
void add_account(test::TestServer& server, const std::string& source_id, const std::string& secret = "tok") {
  const json body{{"auth_kind", "bearer"}, {"secret", secret}};
  const auto answer =
      server.request("POST", "/api/online/sources/" + source_id + "/connections", JSON_BODY, body.dump());
  ASSERT_EQ(answer.status, 201) << answer.body;
  // The answer says only that a credential exists, and a new account starts as unverified even
  // though the browse tests can use it at once.
  EXPECT_EQ(answer.json()["has_credential"], true);
  EXPECT_EQ(answer.json()["trust_state"], "unverified");
}

// The query has to be percent-encoded by the caller: "q=cat%20dog" goes out as typed. An empty
// query drops the question mark as well, so the defaults for page and per_page are what gets
// tested.
test::HttpResponse browse(test::TestServer& server, const std::string& source_id, const std::string& query = "") {
  return server.request("GET", "/api/online/sources/" + source_id + "/browse" + (query.empty() ? "" : "?" + query));
}

// An answer that is not a JSON object, or whose detail is not a string, gives an empty text. A
// comparison then fails with both values printed and no exception ends the test.
std::string detail(const test::HttpResponse& answer) {
  try {
    return answer.json().value("detail", "");
  } catch (const std::exception&) {
    return "";
  }
}

// Returns a pointer into the logged entry, so that entry must outlive it. The name is matched
// exactly and callers pass it in lower case. A null result means the header is absent or not a
// string, which is how the tests check that no credential was sent.
const std::string* header(const json& logged, const std::string& name) {
  const auto& headers = logged["headers"];
  const auto found = headers.find(name);
  if (found == headers.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Keeps the page's order. The ids have to be strings in the answer: get<std::string>() throws on a
// number, although the board itself sends numbers.
std::vector<std::string> post_ids(const json& page) {
  std::vector<std::string> ids;
  for (const auto& item : page["items"]) ids.push_back(item["remote_post_id"].get<std::string>());
  return ids;
}

// Opens a second connection to the running server's database. Read-only means it can neither
// change what the server sees nor create the file, so a missing database throws here.
SQLite::Database online_db(const test::TestServer& server) {
  return SQLite::Database((server.data_dir() / "online.db").string(), SQLite::OPEN_READONLY);
}

test::FakeBoardOptions second_origin() {
  test::FakeBoardOptions options;
  options.address = "127.0.0.2";
  return options;
}
// The board serves the certificate made by the test; which authority the program trusts is set
// apart from this, through SSL_CERT_FILE.
test::FakeBoardOptions over_tls(const test::TestCertificates& certificates) {
  test::FakeBoardOptions options;
  options.tls = certificates;
  return options;
}

// Puts the process-wide test settings back however the test ends.
struct LimitsGuard {
  LimitsGuard() = default;
  explicit LimitsGuard(const online::RemoteLimits& limits) { online::set_remote_limits_for_tests(limits); }
  // Puts back default limits and not the ones found at construction, so an inner guard would also
  // undo the limits of an outer one.
  ~LimitsGuard() { online::set_remote_limits_for_tests(online::RemoteLimits{}); }
};
// Swaps the name lookup of the address check for the test's own function. The function may be
// called until this guard is destroyed, so whatever its lambda captures by reference must be
// declared before the guard.
struct ResolverGuard {
  explicit ResolverGuard(online::security::ResolverForTests resolver) {
    online::security::set_resolver_for_tests(std::move(resolver));
  }
  ~ResolverGuard() { online::security::set_resolver_for_tests(nullptr); }
};

// GoogleTest builds a new fixture for each test, so the database starts without sources and the
// board's request log starts empty. The tests rely on this when they check exact request counts.
class OnlineBrowse : public ::testing::Test {
 protected:
  test::TestServer server;
  test::FakeBoard board;
};

TEST_F(OnlineBrowse, BrowsesAPageWithTheAccountsCredentialAndCachesItTwice) {
  // The inner quotes belong to the ETag value; the cache row is expected to hold them as well.
  board.script("/posts.json", {{"json", danbooru_page({5, 7})}, {"headers", {{"ETag", "\"v1\""}}}});
  const std::string id = register_source(server, board.base_url());
  add_account(server, id);

  // per_page=500 is over the limit, so 100 is expected in the answer, in the request to the board
  // and in the cache key.
  const auto answer = browse(server, id, "q=cat%20dog&per_page=500");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json page = answer.json();
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["per_page"], 100);
  EXPECT_EQ(page["stale"], false);
  // The board answers with a bare array that carries no count, so the total is null and not a
  // guess such as 2.
  EXPECT_TRUE(page["total"].is_null());
  EXPECT_EQ(post_ids(page), (std::vector<std::string>{"5", "7"}));
  // The posts carry no link of their own. It is built from the source's base URL and the id, so
  // post 5 gives the base URL followed by "/posts/5".
  for (const auto& item : page["items"]) {
    EXPECT_EQ(item["canonical_url"], board.base_url() + "/posts/" + item["remote_post_id"].get<std::string>());
  }

  const auto logged = board.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "GET");
  // The space arrives as %20, is decoded, and is encoded again as "+" for the board. Page and
  // limit are sent even when the caller left the page out.
  EXPECT_EQ(logged[0]["target"], "/posts.json?page=1&limit=100&tags=cat+dog");
  ASSERT_NE(header(logged[0], "authorization"), nullptr);
  EXPECT_EQ(*header(logged[0], "authorization"), "Bearer tok");
  ASSERT_NE(header(logged[0], "user-agent"), nullptr);
  EXPECT_EQ(*header(logged[0], "user-agent"), "Hollowmere/2.1.0");

  auto db = online_db(server);
  SQLite::Statement row(db, "SELECT source_id, payload_json, etag, fetched_at, expires_at FROM remote_cache "
                            "WHERE cache_key=?1");
  // The key joins the source id, the page, the bounded page size and the decoded search with
  // colons. Here it ends in ":1:100:cat dog", so neither the 500 asked for nor the %20 shows up in
  // it.
  row.bind(1, id + ":1:100:cat dog");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), id);
  // The saved payload equals the whole fresh answer, including "stale": false. The flag therefore
  // has to be set when a saved copy is answered.
  EXPECT_EQ(json::parse(row.getColumn(1).getString()), page);
  EXPECT_EQ(row.getColumn(2).getString(), "\"v1\"");
  // Checks only that an expiry apart from the fetch time was stored; it does not fix how long a
  // page lasts.
  EXPECT_NE(row.getColumn(3).getString(), row.getColumn(4).getString());
  SQLite::Statement items(db, "SELECT remote_post_id, item_json, fetched_at FROM remote_item_cache "
                              "WHERE source_id=?1 ORDER BY remote_post_id");
  items.bind(1, id);
  std::vector<std::string> cached;
  while (items.executeStep()) {
    cached.push_back(items.getColumn(0).getString());
    // The page and its items carry one and the same fetch time. The page statement still stands on
    // its row, so its column can be read while the item statement steps.
    EXPECT_EQ(items.getColumn(2).getString(), row.getColumn(3).getString());
  }
  EXPECT_EQ(cached, (std::vector<std::string>{"5", "7"}));
}

TEST_F(OnlineBrowse, AnswersTheSavedCopyWhenTheBoardIsGoneAndOnlyForTheSameSearch) {
  board.script("/posts.json", {{"json", danbooru_page({1, 2, 3})}});
  const std::string id = register_source(server, board.base_url());
  add_account(server, id);
  const auto fresh = browse(server, id, "q=cat%20dog&per_page=500");
  ASSERT_EQ(fresh.status, 200) << fresh.body;

  // Nothing listens any more, so the next fetch fails and the saved row is all that is left to
  // answer with.
  board.stop();
  const auto saved = browse(server, id, "q=cat%20dog&per_page=500");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["stale"], true);
  // The saved copy gives back the same items; what tells the two answers apart is the stale flag.
  EXPECT_EQ(saved.json()["items"], fresh.json()["items"]);
  EXPECT_EQ(saved.json()["per_page"], 100);

  // per_page 100 is the same bounded request, and so the same saved row.
  EXPECT_EQ(browse(server, id, "q=cat%20dog&per_page=100").json()["stale"], true);

  // This search was never fetched, so it has no saved row and the failure itself becomes the
  // answer.
  const auto other = browse(server, id, "q=bird");
  EXPECT_EQ(other.status, 503) << other.body;
  // rfind with position 0 tests for a prefix. The text after it comes from the failed connection
  // and is left open, since it can differ between systems.
  EXPECT_EQ(detail(other).rfind("Remote source request failed: ", 0), 0u) << other.body;
  // The tag text is part of the key as typed: a trailing space is another search.
  EXPECT_EQ(browse(server, id, "q=cat%20dog%20&per_page=100").status, 503);
}

TEST_F(OnlineBrowse, BoundsThePagingBeforeItIsSentAndAnswered) {
  board.script("/posts.json", {{"json", json::array()}});
  const std::string id = register_source(server, board.base_url());
  // One query with the values expected in the answer and the exact target the board should log, so
  // both sides of the bounding are checked.
  struct Case {
    std::string query;
    std::uint32_t page;
    std::uint32_t per_page;
    std::string target;
  };
  // Zero is raised to 1 for page and per_page, and 101 is cut to 100. "%2B3" decodes to "+3" and
  // reads as 3. 4294967295 is the largest 32-bit value and passes as a page number, and the
  // unknown parameter "extra" is ignored.
  const std::vector<Case> cases = {
      {"", 1, 40, "/posts.json?page=1&limit=40&tags="},
      {"page=0&per_page=0", 1, 1, "/posts.json?page=1&limit=1&tags="},
      {"page=%2B3&per_page=101", 3, 100, "/posts.json?page=3&limit=100&tags="},
      {"page=4294967295&q=a&extra=1", 4294967295, 40, "/posts.json?page=4294967295&limit=40&tags=a"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = browse(server, id, c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["page"], c.page);
    EXPECT_EQ(answer.json()["per_page"], c.per_page);
    const auto logged = board.requests();
    // The count grows by exactly one each round, so each browse asked the board once and none was
    // answered from the cache.
    ASSERT_EQ(logged.size(), ++sent);
    EXPECT_EQ(logged.back()["target"], c.target);
  }
}

TEST_F(OnlineBrowse, RefusesAnUnreadableQueryBeforeTheSourceIsLookedUp) {
  // A well-formed id that no source has. With it, a 400 can only mean that the query was read
  // before the source was looked up.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  // A negative number, a word, a repeated parameter, and 4294967296, which is one more than 32
  // bits can hold. Numbers out of bounds are adjusted, but these cannot be read at all and are
  // refused.
  for (const std::string query : {"page=-1", "per_page=abc", "page=1&page=2", "per_page=4294967296"}) {
    SCOPED_TRACE(query);
    const auto answer = browse(server, missing, query);
    EXPECT_EQ(answer.status, 400) << answer.body;
  }
  // The same id with a readable query gets as far as the lookup, and only now does the answer
  // become 404.
  const auto unknown = browse(server, missing, "page=2");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), "Remote source not found");
}

TEST_F(OnlineBrowse, ADisabledSourceIsRefusedEvenWithSavedPages) {
  board.script("/posts.json", {{"json", danbooru_page({1})}});
  const std::string id = register_source(server, board.base_url());
  // This browse saves page 1, so there is a copy that the refusal below has to leave unused.
  ASSERT_EQ(browse(server, id).status, 200);
  const auto patched =
      server.request("PATCH", "/api/online/sources/" + id, JSON_BODY, R"({"enabled":false})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  // With the board gone, a fetch would end in the saved copy and a 200. The 403 shows that the
  // enabled flag is checked first.
  board.stop();
  const auto answer = browse(server, id);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(detail(answer), "Remote source is disabled");
}

// Every failure to fetch falls back to the saved copy of the same request;
// a board that answers the wrong shape is an answer and never does.
TEST_F(OnlineBrowse, FetchFailuresFallBackToTheSavedCopyAndWrongShapesDoNot) {
  // Each case is run twice, once without and once with a saved copy. The status and detail
  // describe the first run; falls_back says whether the second answers the copy or repeats the
  // same error.
  struct Case {
    std::string name;
    json script;
    int status_without_copy;
    std::string detail;
    bool falls_back;
  };
  // 599 has no standard reason phrase, so the detail carries a placeholder in its place. The last
  // case is valid JSON, but an object where this family sends an array, and it is the only one
  // that must not open the saved copy.
  const std::vector<Case> cases = {
      {"server error", {{"status", 500}}, 503, "Remote source returned 500 Internal Server Error", true},
      {"not found", {{"status", 404}}, 503, "Remote source returned 404 Not Found", true},
      {"unknown status", {{"status", 599}}, 503, "Remote source returned 599 <unknown status code>", true},
      {"not json", {{"body_text", "<html>"}, {"content_type", "text/html"}}, 503,
       "Remote source returned invalid JSON", true},
      {"redirect without location", {{"redirect", "/x"}, {"omit_location", true}}, 503,
       "Remote redirect omitted Location", true},
      {"object for danbooru", {{"json", {{"posts", json::array()}}}}, 503, "Invalid Danbooru response", false},
  };
  const std::string id = register_source(server, board.base_url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A search of its own per case: its own saved row.
    const std::string query = "q=case" + std::to_string(i);
    board.script("/posts.json", c.script);
    // Nothing has been saved for this search yet, so the failure shows with its own detail.
    const auto without = browse(server, id, query);
    EXPECT_EQ(without.status, c.status_without_copy) << without.body;
    EXPECT_EQ(detail(without), c.detail);

    board.script("/posts.json", {{"json", danbooru_page({9})}});
    // A good answer for the same query writes the saved row, with post 9 as its mark.
    ASSERT_EQ(browse(server, id, query).status, 200);
    board.script("/posts.json", c.script);
    // The row was saved a moment ago, yet the board is asked again: a saved page is a fallback and
    // does not spare the fetch. Otherwise the wrong-shape case would answer 200 here.
    const auto with = browse(server, id, query);
    if (c.falls_back) {
      ASSERT_EQ(with.status, 200) << with.body;
      EXPECT_EQ(with.json()["stale"], true);
      EXPECT_EQ(post_ids(with.json()), std::vector<std::string>{"9"});
    } else {
      // The copy with post 9 exists but is not used, so the answer is the same as it was without
      // one.
      EXPECT_EQ(with.status, c.status_without_copy) << with.body;
      EXPECT_EQ(detail(with), c.detail);
    }
  }
}

// The address check and the credential lookup are part of the fetch: their
// failures open the saved copy too.
TEST_F(OnlineBrowse, AddressAndCredentialFailuresAlsoFallBackToTheSavedCopy) {
  // Atomic because the resolver may read it on a server thread while the test thread changes it.
  // It is declared before the guard, whose lambda holds a reference to it.
  std::atomic<bool> resolvable{true};
  // An empty optional stands for a name that does not resolve, which is how the test takes
  // "localhost" away without touching the system's resolver.
  ResolverGuard resolver([&](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
    if (host == "localhost" && resolvable) {
      return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    }
    return std::nullopt;
  });
  board.script("/posts.json", {{"json", danbooru_page({1, 2})}});
  // The source is registered by name and not by address, so each browse has to pass the resolver
  // above.
  const std::string id = register_source(server, "http://localhost:" + std::to_string(board.port()));
  add_account(server, id);
  ASSERT_EQ(browse(server, id).status, 200);

  resolvable = false;
  const auto unresolved = browse(server, id);
  ASSERT_EQ(unresolved.status, 200) << unresolved.body;
  EXPECT_EQ(unresolved.json()["stale"], true);
  // The saved page hides the cause of the failure. A search without a saved row brings it to light
  // and shows that the lookup was what failed.
  EXPECT_EQ(detail(browse(server, id, "q=new")), "Could not resolve source host");

  // The name resolves again, so the next failure can come only from the missing credential.
  resolvable = true;
  // Removes the stored secrets but leaves the account in the database, so the fetch still looks
  // for a credential and fails to read it.
  for (const auto& entry : std::filesystem::directory_iterator(server.data_dir() / "online-credentials")) {
    std::filesystem::remove(entry.path());
  }
  const auto no_file = browse(server, id);
  ASSERT_EQ(no_file.status, 200) << no_file.body;
  EXPECT_EQ(no_file.json()["stale"], true);
  EXPECT_EQ(post_ids(no_file.json()), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(detail(browse(server, id, "q=new")).rfind("IO error: ", 0), 0u);
  // Five browses and one request: a failed lookup and an unreadable credential both end the fetch
  // before anything is sent.
  EXPECT_EQ(board.requests().size(), 1u);
}

TEST_F(OnlineBrowse, APostOnTwoPagesKeepsOneItemRowWrittenLast) {
  const std::string id = register_source(server, board.base_url());
  json first = danbooru_page({1, 2});
  board.script("/posts.json", {{"json", first}});
  ASSERT_EQ(browse(server, id, "q=a").status, 200);
  // Post 2 comes back on another search's page with the rating "s" where it had "g", which makes
  // the later write visible.
  json second = json::array({danbooru_post(2, "s")});
  board.script("/posts.json", {{"json", second}});
  ASSERT_EQ(browse(server, id, "q=b").status, 200);

  auto db = online_db(server);
  SQLite::Statement rows(db, "SELECT remote_post_id, item_json FROM remote_item_cache WHERE source_id=?1 "
                             "ORDER BY remote_post_id");
  rows.bind(1, id);
  std::vector<std::string> seen;
  while (rows.executeStep()) {
    seen.push_back(rows.getColumn(0).getString());
    // The item cache is kept per source and post, not per search. Post 2 has a single row with the
    // later rating, and post 1 stays although the second page lacks it.
    if (seen.back() == "2") {
      EXPECT_EQ(json::parse(rows.getColumn(1).getString())["rating"], "s");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST_F(OnlineBrowse, FollowsThreeRedirectsAndRefusesAFourth) {
  const std::string id = register_source(server, board.base_url());
  // The three hops use three forms of Location: a path with a query, a relative name and a full
  // URL. "hop2" is resolved against "/hop1?x=1" and becomes "/hop2", without the old query.
  board.script("/posts.json", {{"redirect", "/hop1?x=1"}});
  board.script("/hop1", {{"redirect", "hop2"}, {"redirect_status", 301}});
  board.script("/hop2", {{"redirect", board.base_url() + "/hop3"}, {"redirect_status", 307}});
  board.script("/hop3", {{"json", danbooru_page({3})}});
  const auto three = browse(server, id);
  ASSERT_EQ(three.status, 200) << three.body;
  EXPECT_EQ(post_ids(three.json()), std::vector<std::string>{"3"});
  const auto logged = board.requests();
  // The first request and three redirects make four; the last of them brings the page.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1]["target"], "/hop1?x=1");
  EXPECT_EQ(logged[2]["target"], "/hop2");
  EXPECT_EQ(logged[3]["target"], "/hop3");

  // 399 is not a registered status, but it is followed like the other 3xx answers, so this turns
  // the third hop's answer into a fourth redirect.
  board.script("/hop3", {{"redirect", "/hop4"}, {"redirect_status", 399}});
  board.script("/hop4", {{"json", danbooru_page({4})}});
  // Page 1 now has a saved copy that would hide the failure, so this asks for page 2, which has
  // none.
  const auto four = browse(server, id, "page=2");
  EXPECT_EQ(four.status, 503) << four.body;
  EXPECT_EQ(detail(four), "Remote source exceeded redirect limit");
  // Four requests from before and four now, up to /hop3. The fourth redirect is refused before
  // /hop4 is asked.
  EXPECT_EQ(board.requests().size(), 8u);
}

TEST_F(OnlineBrowse, RefusesRedirectsItCannotFollowBeforeSendingAnything) {
  const std::string id = register_source(server, board.base_url());
  struct Case {
    std::string name;
    json script;
    std::string detail;
  };
  // Two schemes other than http and https, an IPv6 host without its closing bracket, and a
  // Location with a non-ASCII letter. The last is treated as no Location at all, hence its
  // different detail.
  const std::vector<Case> cases = {
      {"file target", {{"redirect", "file:///etc/passwd"}}, "Remote redirect was invalid"},
      {"ftp target", {{"redirect", "ftp://127.0.0.1/x"}}, "Remote redirect was invalid"},
      {"unparsable", {{"redirect", "http://[::1/x"}}, "Remote redirect was invalid"},
      {"byte above 126", {{"redirect", "/x"}, {"raw_location", "/caf\u00e9"}}, "Remote redirect omitted Location"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board.script("/posts.json", c.script);
    const auto answer = browse(server, id);
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(detail(answer), c.detail);
    // Each case costs one request, the one that brought the redirect. No browse here succeeds, so
    // no saved copy can mask a refusal even though all cases use the same search.
    sent += 1;
    EXPECT_EQ(board.requests().size(), sent);
  }
}

TEST_F(OnlineBrowse, TheCredentialGoesOnlyToTheSourcesOwnOrigin) {
  test::FakeBoard other(second_origin());
  other.script("/posts.json", {{"json", danbooru_page({1})}});
  // The first board sends the browse on to another host, with a target that has only page=1 in its
  // query.
  board.script("/posts.json", {{"redirect", other.base_url() + "/posts.json?page=1"}});
  const std::string id = register_source(server, board.base_url());
  add_account(server, id, "secret-token");

  const auto answer = browse(server, id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto first = board.requests();
  const auto second = other.requests();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_NE(header(first[0], "authorization"), nullptr);
  EXPECT_EQ(*header(first[0], "authorization"), "Bearer secret-token");
  // The same browse that sent the token to the source's board leaves it out here, because the
  // redirect crossed to another origin.
  EXPECT_EQ(header(second[0], "authorization"), nullptr);
  // The redirect's target is used as it stands; the limit and tags of the first request are not
  // added to it.
  EXPECT_EQ(second[0]["target"], "/posts.json?page=1");
}

// The redirect's host is known only to the check's resolver: reaching the
// second board shows the connection used the addresses the check approved.
TEST_F(OnlineBrowse, ARedirectConnectsToTheAddressItsCheckApproved) {
  // Gives no address for any other host. The first hop still works, so the source's own numeric
  // address does not depend on this resolver.
  ResolverGuard resolver([](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
    if (host == "cdn.test") return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.2")};
    return std::nullopt;
  });
  test::FakeBoard cdn(second_origin());
  cdn.script("/pages/1", {{"json", danbooru_page({42})}});
  board.script("/posts.json", {{"redirect", "http://cdn.test:" + std::to_string(cdn.port()) + "/pages/1"}});
  const std::string id = register_source(server, board.base_url());

  const auto answer = browse(server, id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(post_ids(answer.json()), std::vector<std::string>{"42"});
  const auto logged = cdn.requests();
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_NE(header(logged[0], "host"), nullptr);
  EXPECT_EQ(*header(logged[0], "host"), "cdn.test:" + std::to_string(cdn.port()));
}

TEST_F(OnlineBrowse, ARedirectToTheProgramsOwnPortIsRefusedAndFallsBack) {
  const std::string id = register_source(server, board.base_url());
  // The source may reach loopback and the board itself is there, so it is the server's own port
  // that makes this target forbidden.
  board.script("/posts.json", {{"redirect", "http://127.0.0.1:" + std::to_string(server.port()) + "/api/images"}});
  const auto answer = browse(server, id);
  // A refused address is a 403 with its own text and not the 503 of a failed fetch.
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_EQ(detail(answer), "Remote sources cannot reach this program's own services");
}

// A board on the internet whose name now points at this computer is never
// contacted, neither directly nor through a redirect of a local board.
TEST_F(OnlineBrowse, AnInternetSourceNeverReachesThisComputer) {
  ResolverGuard resolver([](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
    if (host == "board.test") return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    return std::nullopt;
  });
  // Registered without local access, while the name already points at loopback. Registration still
  // succeeds, so the refusal comes from the check made at browse time.
  const std::string id = register_source(server, "https://board.test:" + std::to_string(board.port()), "danbooru",
                                         false);
  const auto answer = browse(server, id);
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_EQ(detail(answer), "Internet source resolved to a private or reserved address");
  EXPECT_TRUE(board.requests().empty());
}

TEST_F(OnlineBrowse, TakesABodyOfEightMebibytesAndRefusesOneByteMore) {
  const std::size_t cap = 8u * 1024 * 1024;
  // Spaces between the brackets are valid JSON, so both files parse as an empty array and only
  // their size differs. Two brackets and cap - 2 spaces make 8388608 bytes; cap - 1 spaces make
  // 8388609.
  board.add_file("exact.json", "[" + std::string(cap - 2, ' ') + "]");
  board.add_file("over.json", "[" + std::string(cap - 1, ' ') + "]");
  const std::string id = register_source(server, board.base_url());

  board.script("/posts.json", {{"file", "exact.json"}, {"content_type", "application/json"}});
  const auto exact = browse(server, id);
  // On a failure only the first 200 characters are printed, since the body can be large.
  ASSERT_EQ(exact.status, 200) << exact.body.substr(0, 200);
  EXPECT_EQ(exact.json()["items"], json::array());

  board.script("/posts.json", {{"file", "over.json"}, {"content_type", "application/json"}});
  // Another page than before, so the saved copy of page 1 cannot stand in for the refused answer.
  const auto over = browse(server, id, "page=2");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(detail(over), "Remote response exceeded size limit");
}

TEST_F(OnlineBrowse, KeepsOnlyAnETagOfVisibleText) {
  const std::string id = register_source(server, board.base_url());
  struct Case {
    std::string query;
    std::string etag;
    std::optional<std::string> stored;
  };
  // A weak tag is kept whole, with its W/ prefix and quotes. The second value holds a non-ASCII
  // character: the page is still answered and saved, and only its etag column stays NULL.
  const std::vector<Case> cases = {
      {"q=a", "W/\"abc\"", "W/\"abc\""},
      {"q=b", "x\u00ffy", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    board.script("/posts.json", {{"json", json::array()}, {"headers", {{"ETag", c.etag}}}});
    ASSERT_EQ(browse(server, id, c.query).status, 200);
    auto db = online_db(server);
    SQLite::Statement row(db, "SELECT etag FROM remote_cache WHERE cache_key=?1");
    // substr(2) cuts off "q=", so "q=a" gives a key ending in ":1:40:a", with the default page
    // size of 40.
    row.bind(1, id + ":1:40:" + c.query.substr(2));
    ASSERT_TRUE(row.executeStep());
    if (c.stored) {
      EXPECT_EQ(row.getColumn(0).getString(), *c.stored);
    } else {
      EXPECT_TRUE(row.getColumn(0).isNull());
    }
  }
}

TEST_F(OnlineBrowse, ABoardThatNeverAnswersFailsWithinTheShortenedLimit) {
  // Limits not named here keep their defaults. The connect limit is longer than the total, so it
  // is the one-second total that ends the wait for an answer.
  online::RemoteLimits limits;
  limits.connect = 2s;
  limits.json_total = 1s;
  LimitsGuard guard(limits);
  board.script("/posts.json", {{"silent", true}});
  const std::string id = register_source(server, board.base_url());
  const auto answer = browse(server, id);
  EXPECT_EQ(answer.status, 503) << answer.body;
  const std::string text = detail(answer);
  EXPECT_EQ(text.rfind("Remote source request failed: ", 0), 0u) << text;
  // There has to be a reason after the prefix, but its wording is left open.
  EXPECT_GT(text.size(), std::string("Remote source request failed: ").size());
}

TEST_F(OnlineBrowse, ATrickledBodyEndsWithinTheShortenedLimit) {
  online::RemoteLimits limits;
  limits.json_total = 1s;
  LimitsGuard guard(limits);
  // One byte every 50 ms would need 5000 seconds for 100000 bytes. Data never stops for long, so
  // only a limit on the whole exchange can end this.
  board.script("/posts.json", {{"generate_bytes", 100000}, {"drip_bytes", 1}, {"drip_interval_ms", 50}});
  const std::string id = register_source(server, board.base_url());
  const auto answer = browse(server, id);
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_FALSE(detail(answer).empty());
}

TEST_F(OnlineBrowse, TheSavedCopyPassesTodaysRatingRule) {
  json posts = json::array({danbooru_post(1, "g"), danbooru_post(2, "q"), danbooru_post(3, "e")});
  board.script("/posts.json", {{"json", posts}});
  const std::string id = register_source(server, board.base_url());
  // By default all three ratings are shown. This also saves all three posts, so the shorter lists
  // below come from filtering the saved page.
  ASSERT_EQ(post_ids(browse(server, id).json()), (std::vector<std::string>{"1", "2", "3"}));
  board.stop();

  // Family mode locked: the strict rule, whatever the profile says.
  server.state().family_mode_locked = true;
  auto locked = browse(server, id);
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.json()["stale"], true);
  EXPECT_EQ(post_ids(locked.json()), std::vector<std::string>{"1"});
  // Unlocked again, because the lock would otherwise hide the effect of the profile tested next.
  server.state().family_mode_locked = false;

  const auto patched =
      server.request("PATCH", "/api/online/sources/" + id, JSON_BODY, R"({"policy_profile":"adult-hidden"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  // This profile drops the post rated "e" but keeps "q", which the lock also hid. The board is
  // still stopped, so the rule was applied to the saved page as it was read.
  EXPECT_EQ(post_ids(browse(server, id).json()), (std::vector<std::string>{"1", "2"}));
}

TEST_F(OnlineBrowse, AnotherDeviceWithAReadOnlyTokenBrowses) {
  test::TestServer lan_server(test::TestServer::Options{.peer_addresses = {{"127.0.0.2", "192.168.1.50"}}});
  board.script("/posts.json", {{"json", danbooru_page({1})}});
  const std::string id = register_source(lan_server, board.base_url());
  // Written straight into the primary library because the token names user 41. The password hash
  // is never used, since the test signs its own token and does not log in.
  lan_server.state().libraries.primary()->pool().get()->exec(
      "INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
      "VALUES (41, 'viewer', 'x', 'local_network', 0)");
  // Matches the row above: the same id, name and access level, and no right to write. The token is
  // valid for an hour from now.
  server::middleware::access_control::Claims claims{
      41, "viewer", "local_network", false, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
  const std::string token = encode_claims(claims, lan_server.state().jwt_secret);

  const auto answer = lan_server.connect_from("127.0.0.2")
                          .request("GET", "/api/online/sources/" + id + "/browse",
                                   {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(post_ids(answer.json()), std::vector<std::string>{"1"});

  const auto anonymous =
      lan_server.connect_from("127.0.0.2").request("GET", "/api/online/sources/" + id + "/browse");
  EXPECT_EQ(anonymous.status, 401);
  // Only the browse with the token reached the board; the anonymous one was turned away before any
  // fetch.
  EXPECT_EQ(board.requests().size(), 1u);
}

// --- TLS ---------------------------------------------------------------------

class OnlineBrowseTls : public ::testing::Test {
 protected:
  // Held by the fixture, so the certificate files outlive the boards and servers created in the
  // test bodies.
  test::TempDir certificates;
};

TEST_F(OnlineBrowseTls, BrowsesABoardOnThisComputerOverHttpsWithTheTestAuthority) {
  const auto made = test::make_test_ca(certificates.path() / "good", {"localhost", "127.0.0.1"});
  test::FakeBoard board(over_tls(made));
  board.script("/posts.json", {{"json", danbooru_page({1})}});
  // Set before the server is created, so the test authority is in place whenever the program loads
  // its trusted roots.
  test::ScopedEnv env("SSL_CERT_FILE", made.ca_cert.string());
  test::TestServer server;
  const std::string id = register_source(server, "https://localhost:" + std::to_string(board.port()));
  add_account(server, id);
  const auto answer = browse(server, id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(post_ids(answer.json()), std::vector<std::string>{"1"});
  const auto logged = board.requests();
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_NE(header(logged[0], "authorization"), nullptr);
}

TEST_F(OnlineBrowseTls, RefusesACertificateItCannotVerifyBeforeSendingTheRequest) {
  const auto trusted = test::make_test_ca(certificates.path() / "good", {"localhost", "127.0.0.1"});
  // A certificate from an authority of its own that names only other.test, while the source is
  // reached as localhost.
  const auto wrong_name = test::make_test_ca(certificates.path() / "other", {"other.test"});
  struct Case {
    std::string name;
    test::TestCertificates served;
    std::optional<std::string> cert_file;
  };
  // Each case fails for one reason. The first certificate has the right name but its authority is
  // not trusted; the second has its authority trusted but carries the wrong name.
  const std::vector<Case> cases = {
      {"unknown authority", trusted, std::nullopt},
      {"another name", wrong_name, wrong_name.ca_cert.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBoard board(over_tls(c.served));
    board.script("/posts.json", {{"json", danbooru_page({1})}});
    // An empty optional leaves SSL_CERT_FILE unset. Board, variable and server are made anew for
    // each case, so no trust carries over.
    test::ScopedEnv env("SSL_CERT_FILE", c.cert_file);
    test::TestServer server;
    const std::string id = register_source(server, "https://localhost:" + std::to_string(board.port()));
    add_account(server, id);
    const auto answer = browse(server, id);
    EXPECT_EQ(answer.status, 503) << answer.body;
    const std::string text = detail(answer);
    EXPECT_EQ(text.rfind("Remote source request failed: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Remote source request failed: ").size());
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    // The account's secret is "tok"; it must not turn up in the error text.
    EXPECT_EQ(text.find("tok"), std::string::npos);
    // The handshake failed, so neither the request nor its Authorization header was sent.
    EXPECT_TRUE(board.requests().empty());
  }
}

}  // namespace
