// The tag routes through the real server: names normalised as stored, the
// list's paging and sorts, autocomplete's order, detail, category changes
// and statistics, every refusal with its exact answer, and what callers
// other than the unlocked host machine may learn: only the tags of images
// they may see, with those counts, and never a database file made for them.
#include "server/middleware/access_control.h"
#include "support/image_library.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Seeds a library straight in its databases, sends requests to a test server and compares status
// codes and JSON bodies, often byte for byte. The base fixture sends each request either as the
// host machine or as a given peer with a freshly signed token. One derived fixture supplies a
// fixed vocabulary for matching and ordering, the others supply directories of rated, tagged
// images for the visibility rules. Because seeding bypasses the routes, stored counts and actual
// image links can differ on purpose, and which of the two an answer shows is much of what is
// checked. GoogleTest builds a new fixture object for each test, so nothing carries over between
// them.
class Tags : public ::testing::Test {
 protected:
  Tags() : fixture_(*server_.state().libraries.primary()) {}

  // Without a peer the request goes out as the host machine, with no Authorization header. With
  // one, an account and token that fit the peer's address are made first, and the same address is
  // handed to the server as the origin of the request.
  test::HttpResponse call(const std::string& method, const std::string& target,
                          const std::optional<std::string>& peer = std::nullopt) {
    test::Headers headers;
    if (peer) headers["Authorization"] = "Bearer " + token(*peer);
    return server_.request(method, target, headers, {}, peer);
  }
  test::HttpResponse get(const std::string& target, const std::optional<std::string>& peer = std::nullopt) {
    return call("GET", target, peer);
  }

  // An active account whose access level admits the peer's network.
  std::string token(const std::string& peer) {
    const bool lan = peer.starts_with("192.168.") || peer.starts_with("::ffff:192.168.");
    const std::string level = lan ? "local_network" : "public";
    const std::int64_t user = lan ? 50 : 51;
    // OR IGNORE lets a test call this again for the same kind of peer: the row with id 50 or 51 is
    // made once and later calls leave it as it is.
    library_exec(fmt::format("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                             "VALUES ({0}, 'user{0}', 'x', '{1}', 1)",
                             user, level));
    // The claims repeat the id, name and access level of the row just ensured, so token and
    // account agree. The expiry lies 3600 seconds ahead of now, well beyond the length of a test.
    server::middleware::access_control::Claims claims{
        user, "user" + std::to_string(user), level, true, std::time(nullptr) + 3600, std::nullopt, std::nullopt,
        std::nullopt};
    // Signed with the server's own secret, so the token is checked by the real access control
    // instead of a test shortcut.
    return encode_claims(claims, server_.state().jwt_secret);
  }

  // Runs SQL on library.db below the routes. It also takes several statements separated by
  // semicolons, which ScopedTags uses to set two counts in one call.
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }

  // Stores the name exactly as given, without the normalising that the routes apply to what a
  // caller types, so a test must pass the stored form. The fixed default date makes tags tie under
  // the newest sort unless a test gives them dates of their own.
  std::int64_t add_tag(const std::string& name, std::int64_t post_count, const std::string& category = "general",
                       const std::string& created_at = "2024-01-01 00:00:00") {
    // One connection is held for the whole method because SQLite remembers the last inserted row
    // id per connection; asking another pooled connection could return a different id.
    auto connection = server_.state().libraries.primary()->pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO tags (name, category, post_count, created_at) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, name);
    insert.bind(2, category);
    insert.bind(3, static_cast<int64_t>(post_count));
    insert.bind(4, created_at);
    insert.exec();
    return connection->getLastInsertRowid();
  }

  // Counts rows in the database itself, so a tag created by mistake is noticed whatever the list
  // route would show.
  std::int64_t tag_rows() {
    auto connection = server_.state().libraries.primary()->pool().get();
    return connection->execAndGet("SELECT COUNT(*) FROM tags").getInt64();
  }

  // A snapshot to take before and after a group of requests. As a set it does not depend on the
  // order in which the directory is read, and equality of two snapshots shows that no file was
  // added or removed.
  std::set<std::string> database_files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(server_.data_dir() / "directories"))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Keeps the order of the items, so comparing the result with an expected vector checks the
  // ranking as well as the content.
  static std::vector<std::string> names(const json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["name"].get<std::string>());
    return out;
  }

  // Must be declared before fixture_: members are built in declaration order, and fixture_ takes a
  // reference to the primary library that this server owns.
  test::TestServer server_;
  test::ImageLibrary fixture_;
};

// The names the issue's fixture starts from, and the acceptance's counts.
class TagVocabulary : public Tags {
 protected:
  // The order of insertion matters, because the exact list body expects ids 1 to 4 for the first
  // four tags. Other tests rely on the total of 11, on the distinct counts at the top (20, 9, 8)
  // and on the three dates that differ from the default.
  TagVocabulary() {
    add_tag("blue_eyes", 5);
    add_tag("blue-eyes", 3);
    add_tag("blue_eyes_closed", 9);
    add_tag("light_blue_eyes", 20);
    add_tag("\xC3\xA9t\xC3\xA9", 2);                                  // été
    add_tag("\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82", 4);  // σοφιας, final sigma
    add_tag("100%_cotton", 1);
    add_tag("a/b", 6);
    add_tag("blue_sky", 7, "general", "2024-03-01 00:00:00");
    add_tag("_sky", 0, "meta", "2023-01-01 00:00:00");
    add_tag("tab\tkept", 8, "character", "2025-01-01 00:00:00");
  }
};

// The path segment is percent-decoded, lower-cased and has its blanks turned into underscores,
// then must equal a stored name in full. For example Blue%20Sky decodes to "Blue Sky" and finds
// blue_sky.
TEST_F(TagVocabulary, NamesAreNormalisedAsStoredWithoutTrimming) {
  struct Case {
    const char* segment;
    std::optional<std::string> found;  // nothing: 404 "Tag not found"
  };
  // The Greek case needs context-aware lower-casing: the first capital sigma becomes the ordinary
  // small letter (CF 83) and the last one the word-final form (CF 82). Mapping letter by letter
  // without context would give a name that is not stored.
  const std::vector<Case> cases = {
      {"Blue%20Sky", "blue_sky"},
      {"blue_sky", "blue_sky"},
      {"BLUE_SKY", "blue_sky"},
      {"%20sky", "_sky"},                    // a leading blank becomes a leading '_'
      {"blue%20sky%20", std::nullopt},       // and a trailing one a trailing '_'
      {"blue%20%20sky", std::nullopt},       // two blanks, two underscores
      {"%C3%89T%C3%89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"%CE%A3%CE%9F%CE%A6%CE%99%CE%91%CE%A3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"},  // ΣΟΦΙΑΣ
      {"TAB%09KEPT", "tab\tkept"},           // a tab stays a tab
      {"tab%20kept", std::nullopt},
      {"a%2Fb", "a/b"},                      // one segment that decodes to a/b
      {"100%25_COTTON", "100%_cotton"},
      {"100%25%20cotton", "100%_cotton"},
      {"100%25cotton", std::nullopt},        // no LIKE here: '%' is itself
  };
  // The trace adds the segment to a failure message, which would otherwise not tell which row of
  // the table failed. A 404 body has no name to compare, hence the early continue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    const auto answer = get(std::string("/api/tags/") + c.segment);
    if (!c.found) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, R"({"detail":"Tag not found"})");
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["name"], *c.found);
  }
}

// The typed text is normalised like a name but then used as a LIKE pattern that may match anywhere
// in a name. "Blue+Eyes" becomes blue_eyes, whose underscore also matches the hyphen of blue-eyes,
// and it is found inside light_blue_eyes too.
TEST_F(TagVocabulary, AutocompleteNormalisesTheTypedTextAndKeepsLikeWildcards) {
  struct Case {
    const char* q;
    std::vector<std::string> expected;
  };
  // Names that match from their start come first, and use counts order the names within each
  // group. So for "%20sky" the tag _sky with count 0 precedes blue_sky with count 7, which matches
  // only from its fifth character on.
  const std::vector<Case> cases = {
      {"Blue+Eyes", {"blue_eyes_closed", "blue_eyes", "blue-eyes", "light_blue_eyes"}},
      {"blue%20eyes", {"blue_eyes_closed", "blue_eyes", "blue-eyes", "light_blue_eyes"}},
      {"%C3%89T", {"\xC3\xA9t\xC3\xA9"}},
      {"%CE%A3%CE%9F%CE%A6%CE%99%CE%91%CE%A3", {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"}},
      {"100%25c", {"100%_cotton"}},  // '%' matches anything, '_' any one character
      {"a/", {"a/b"}},
      {"TAB%09", {"tab\tkept"}},
      {"%20sky", {"_sky", "blue_sky"}},  // the blank became '_', which matches any one character
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto answer = get(std::string("/api/tags/autocomplete?q=") + c.q);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(names(answer.json()), c.expected);
  }
  // '%' alone: the most used tags, up to the limit.
  EXPECT_EQ(names(get("/api/tags/autocomplete?q=%25&limit=3").json()),
            (std::vector<std::string>{"light_blue_eyes", "blue_eyes_closed", "tab\tkept"}));
}

// Ranking in numbers: the three names that begin with the pattern come as 9, 5, 3, and
// light_blue_eyes follows last in spite of its 20 uses. The exact body also fixes the shape of a
// suggestion, which carries no id.
TEST_F(TagVocabulary, AutocompleteAnswersPrefixMatchesFirstMostUsedFirst) {
  library_exec("DELETE FROM tags WHERE name NOT LIKE '%blue%eyes%'");
  EXPECT_EQ(get("/api/tags/autocomplete?q=Blue+Eyes").body,
            R"([{"category":"general","name":"blue_eyes_closed","post_count":9},)"
            R"({"category":"general","name":"blue_eyes","post_count":5},)"
            R"({"category":"general","name":"blue-eyes","post_count":3},)"
            R"({"category":"general","name":"light_blue_eyes","post_count":20}])");
}

TEST_F(Tags, AutocompleteLimitIsClamped) {
  // Sixty matches are more than the cap of 50, so an answer of 50 items shows the limit at work
  // and not a lack of tags. Counts rise with the number, which puts filler_59 first at each limit.
  for (int n = 0; n < 60; ++n) add_tag(fmt::format("filler_{:02}", n), n);
  struct Case {
    const char* limit;
    std::size_t items;
  };
  // Without a limit 10 items come back; a given limit is brought into the range 1 to 50. Zero and
  // negative values become 1, and the largest 64-bit integer becomes 50 instead of failing.
  for (const auto& c : std::vector<Case>{{"", 10}, {"&limit=0", 1}, {"&limit=-5", 1}, {"&limit=1", 1},
                                         {"&limit=50", 50}, {"&limit=500", 50}, {"&limit=9223372036854775807", 50}}) {
    SCOPED_TRACE(c.limit);
    const auto answer = get(std::string("/api/tags/autocomplete?q=filler") + c.limit);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json().size(), c.items);
    EXPECT_EQ(answer.json()[0]["name"], "filler_59");
  }
}

TEST_F(Tags, ListPagesAreClampedAndCounted) {
  for (int n = 0; n < 205; ++n) add_tag(fmt::format("tag_{:03}", n), n);
  struct Case {
    const char* query;
    std::int64_t page;
    std::int64_t per_page;
    std::size_t items;
  };
  // per_page is brought into 1 to 200 and defaults to 50, while page is raised to at least 1 but
  // has no upper bound: page 999 is echoed with no items. With 205 tags, page 2 of 200 holds the
  // remaining 5. The last two rows ask for the largest 64-bit page, where a plain (page - 1) *
  // per_page with 200 would overflow; the answer must be an empty page with the total intact.
  const std::vector<Case> cases = {
      {"", 1, 50, 50},
      {"?per_page=0", 1, 1, 1},
      {"?per_page=-7", 1, 1, 1},
      {"?per_page=1000&page=0", 1, 200, 200},
      {"?per_page=200&page=2", 2, 200, 5},
      {"?page=-3", 1, 50, 50},
      {"?page=5", 5, 50, 5},
      {"?page=999", 999, 50, 0},
      {"?page=9223372036854775807&per_page=200", 9223372036854775807, 200, 0},
      {"?page=9223372036854775807&per_page=1", 9223372036854775807, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = get(std::string("/api/tags") + c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json body = answer.json();
    EXPECT_EQ(body["page"], c.page);
    EXPECT_EQ(body["per_page"], c.per_page);
    EXPECT_EQ(body["tags"].size(), c.items);
    EXPECT_EQ(body["total"], 205);
  }
  // Pages follow each other without overlap.
  EXPECT_EQ(get("/api/tags?per_page=2&page=3").json()["tags"][0]["name"], "tag_200");
  // '_' in q is any one character: tag_1xx, and no tag_01x.
  EXPECT_EQ(get("/api/tags?q=tag_1&per_page=200").json()["total"], 100);
}

TEST_F(TagVocabulary, ListSortsFiltersAndWritesItsItems) {
  struct Case {
    const char* sort;
    std::vector<std::string> first;
  };
  // An unknown sort falls back to the count order, and the value is case-sensitive, so "Name" is
  // unknown as well. By name the order is that of the bytes: '1', then '_', then 'a'. The newest
  // case lists two names because the tags behind them share one date and their order is not
  // settled by it.
  const std::vector<Case> cases = {
      {"", {"light_blue_eyes", "blue_eyes_closed", "tab\tkept"}},
      {"&sort=count", {"light_blue_eyes", "blue_eyes_closed", "tab\tkept"}},
      {"&sort=Name", {"light_blue_eyes", "blue_eyes_closed", "tab\tkept"}},
      {"&sort=oldest", {"light_blue_eyes", "blue_eyes_closed", "tab\tkept"}},
      {"&sort=name", {"100%_cotton", "_sky", "a/b"}},
      {"&sort=newest", {"tab\tkept", "blue_sky"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    const auto tags = get(std::string("/api/tags?per_page=200") + c.sort).json()["tags"];
    ASSERT_EQ(tags.size(), 11u);
    std::vector<std::string> first = names(tags);
    // Cuts the answer down to the length of the expected beginning, so that a case names only the
    // positions it cares about. The size check above makes sure that this shortens the vector and
    // never pads it.
    first.resize(c.first.size());
    EXPECT_EQ(first, c.first);
  }
  // The hyphen sorts before the underscore, which puts id 2 ahead of id 1. Unlike a suggestion, a
  // list item carries its id.
  EXPECT_EQ(get("/api/tags?q=Blue+Eyes&sort=name").body,
            R"({"page":1,"per_page":50,"tags":[)"
            R"({"category":"general","id":2,"name":"blue-eyes","post_count":3},)"
            R"({"category":"general","id":1,"name":"blue_eyes","post_count":5},)"
            R"({"category":"general","id":3,"name":"blue_eyes_closed","post_count":9},)"
            R"({"category":"general","id":4,"name":"light_blue_eyes","post_count":20}],"total":4})");
  EXPECT_EQ(names(get("/api/tags?category=meta").json()["tags"]), std::vector<std::string>{"_sky"});
  // An empty q is a filter every tag passes.
  EXPECT_EQ(get("/api/tags?q=").json()["total"], 11);
}

TEST_F(Tags, DetailCategoryAndStatistics) {
  EXPECT_EQ(get("/api/tags/stats/overview").body, R"({"by_category":{},"top_tags":[],"total":0})");

  add_tag("blue_sky", 4, "general", "2024-05-06 07:08:09");
  add_tag("sea", 2);
  // Gives neither category nor count, so the column defaults apply: the tag reads as count 0 below
  // and is one of the two counted under general.
  library_exec("INSERT INTO tags (name) VALUES ('fresh')");
  const auto detail = get("/api/tags/Blue%20Sky");
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body,
            R"({"category":"general","created_at":"2024-05-06 07:08:09","id":1,"name":"blue_sky","post_count":4})");
  EXPECT_EQ(get("/api/tags/fresh").json()["post_count"], 0);

  const auto changed = call("PATCH", "/api/tags/Blue%20Sky/category?category=artist");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"category":"artist","name":"blue_sky"})");
  // The same category again is a change like any other.
  EXPECT_EQ(call("PATCH", "/api/tags/blue_sky/category?category=artist").body, changed.body);
  EXPECT_EQ(get("/api/tags/blue_sky").json()["category"], "artist");

  EXPECT_EQ(get("/api/tags/stats/overview").body,
            R"({"by_category":{"artist":1,"general":2},"top_tags":[{"count":4,"name":"blue_sky"},)"
            R"({"count":2,"name":"sea"},{"count":0,"name":"fresh"}],"total":3})");
  // The library's uuid, the word "primary" and no library_id at all must lead to the same library.
  const std::string uuid = server_.state().libraries.primary()->uuid();
  EXPECT_EQ(get("/api/tags/stats/overview?library_id=primary").body, get("/api/tags/stats/overview").body);
  EXPECT_EQ(get("/api/tags/stats/overview?library_id=" + uuid).body, get("/api/tags/stats/overview").body);
  EXPECT_EQ(get("/api/tags?library_id=" + uuid).json()["total"], 3);
}

TEST_F(TagVocabulary, BadInputGetsItsExactAnswer) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const auto detail = [](const std::string& text) { return json({{"detail", text}}).dump(); };
  // Several rows carry two faults at once to pin down which check comes first. Autocomplete
  // refuses an empty q before it looks for the library; the list looks for the library before the
  // category (404 for General with nowhere); the category change does it the other way round (400
  // for Artist with nowhere). Faults found while the query string is parsed answer in plain text,
  // the later ones as JSON with a detail.
  const std::vector<Case> cases = {
      {"GET", "/api/tags/autocomplete?q=", 400, detail("Query parameter 'q' is required")},
      {"GET", "/api/tags/autocomplete?q=&library_id=Primary", 400, detail("Query parameter 'q' is required")},
      {"GET", "/api/tags/autocomplete", 400, "Failed to deserialize query string: missing field `q`"},
      {"GET", "/api/tags/autocomplete?q=a&q=b", 400, "Failed to deserialize query string: duplicate field `q`"},
      {"GET", "/api/tags?category=General", 400, detail("Invalid category: General")},
      {"GET", "/api/tags?category=", 400, detail("Invalid category: ")},
      {"GET", "/api/tags?category=General&library_id=nowhere", 404,
       detail("Library 'nowhere' not found or not mounted")},
      {"GET", "/api/tags?library_id=Primary", 404, detail("Library 'Primary' not found or not mounted")},
      {"GET", "/api/tags?library_id=", 404, detail("Library '' not found or not mounted")},
      {"GET", "/api/tags/autocomplete?q=a&library_id=Primary", 404,
       detail("Library 'Primary' not found or not mounted")},
      {"GET", "/api/tags/blue_sky?library_id=Primary", 404, detail("Library 'Primary' not found or not mounted")},
      {"GET", "/api/tags/stats/overview?library_id=", 404, detail("Library '' not found or not mounted")},
      {"PATCH", "/api/tags/blue_sky/category", 400, "Failed to deserialize query string: missing field `category`"},
      {"PATCH", "/api/tags/blue_sky/category?category=Artist", 400, detail("Invalid category: Artist")},
      {"PATCH", "/api/tags/blue_sky/category?category=Artist&library_id=nowhere", 400,
       detail("Invalid category: Artist")},
      {"PATCH", "/api/tags/blue_sky/category?category=artist&library_id=nowhere", 404,
       detail("Library 'nowhere' not found or not mounted")},
      {"PATCH", "/api/tags/no_such_tag/category?category=artist", 404, detail("Tag not found")},
      {"GET", "/api/tags/no_such_tag", 404, detail("Tag not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto answer = call(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Only the beginning of these messages is compared, while the status must be 400. The last
  // target is a whole number too large for 64 bits, which is refused, unlike the largest value
  // that fits: that one is accepted as a page.
  for (const char* target : {"/api/tags/autocomplete?q=a&limit=abc", "/api/tags?page=x", "/api/tags?per_page=1.5",
                             "/api/tags?page=99999999999999999999"}) {
    SCOPED_TRACE(target);
    const auto answer = get(target);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << answer.body;
  }
  // No tag was made by the refused change, and no category changed.
  EXPECT_EQ(tag_rows(), 11);
  EXPECT_EQ(get("/api/tags/blue_sky").json()["category"], "general");

  const auto wrong_method = call("PATCH", "/api/tags");
  EXPECT_EQ(wrong_method.status, 405);
  // header() returns a pointer, so this stops the test before the next line would dereference a
  // null one.
  ASSERT_NE(wrong_method.header("allow"), nullptr);
  EXPECT_EQ(*wrong_method.header("allow"), "GET,HEAD");
}

TEST_F(TagVocabulary, StaticSegmentsWinOverTagNames) {
  add_tag("autocomplete", 1);
  add_tag("stats", 1);
  // Without q the autocomplete route refuses; the tag of that name is not read.
  EXPECT_EQ(get("/api/tags/autocomplete").status, 400);
  // Thirteen are the 11 tags of the vocabulary and the two added here. The path has a segment
  // after "stats" and reaches the statistics route, while "stats" alone is read as a tag name.
  EXPECT_EQ(get("/api/tags/stats/overview").json()["total"], 13);
  EXPECT_EQ(get("/api/tags/stats").json()["name"], "stats");
  const auto head = call("HEAD", "/api/tags");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

// Directory 1 lets the network in, 2 does not; 3 is family-safe and public.
class ScopedTags : public Tags {
 protected:
  ScopedTags() {
    fixture_.add_directory(1, {.lan_visible = true, .public_access = false, .family_safe = false});
    fixture_.add_directory(2, {.lan_visible = false, .public_access = false, .family_safe = false});
    // The links give t three images in directory 1 and two in directory 2, and u two in directory
    // 2. A peer that sees directory 1 must therefore be told t:3, one that sees directory 2 t:2
    // and u:2, and the unlocked host machine the stored 5 and 2.
    for (int n = 0; n < 3; ++n) fixture_.add_image(1, {.rating = "r", .tags = {"t"}});
    for (int n = 0; n < 2; ++n) fixture_.add_image(2, {.tags = {"t"}});
    for (int n = 0; n < 2; ++n) fixture_.add_image(2, {.tags = {"u"}});
    // Stored counts as the tagging keeps them: every image, seen or not.
    library_exec("UPDATE tags SET post_count = 5 WHERE name = 't'; UPDATE tags SET post_count = 2 WHERE name = 'u'");
  }
};

// Network peers get counts made from the directories open to them, here t:3, instead of the stored
// 5. A hidden tag answers exactly like one that does not exist, for reading and for changing
// alike, so that a peer cannot learn of it from the difference.
TEST_F(ScopedTags, LocalNetworkPeersSeeOnlyTheTagsOfDirectoriesTheyMaySee) {
  for (const char* peer : {"192.168.1.20", "::ffff:192.168.1.20"}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(get("/api/tags", peer).body,
              R"({"page":1,"per_page":50,"tags":[{"category":"general","id":1,"name":"t","post_count":3}],"total":1})");
    EXPECT_EQ(get("/api/tags/autocomplete?q=%25", peer).body, R"([{"category":"general","name":"t","post_count":3}])");
    EXPECT_EQ(get("/api/tags/t", peer).json()["post_count"], 3);
    const auto hidden = get("/api/tags/u", peer);
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body, R"({"detail":"Tag not found"})");
    const auto change = call("PATCH", "/api/tags/u/category?category=meta", peer);
    EXPECT_EQ(change.status, 404);
    EXPECT_EQ(change.body, R"({"detail":"Tag not found"})");
    EXPECT_EQ(get("/api/tags/stats/overview", peer).body,
              R"({"by_category":{"general":1},"top_tags":[{"count":3,"name":"t"}],"total":1})");
    EXPECT_EQ(get("/api/tags?category=general&q=t", peer).json()["total"], 1);
    // The order of checks holds for them too: the library, then the category.
    EXPECT_EQ(get("/api/tags?category=General&library_id=nowhere", peer).status, 404);
    EXPECT_EQ(get("/api/tags?category=General", peer).status, 400);
  }
  // The hidden tag was left as it was; the host machine sees it with its stored count.
  const auto u = get("/api/tags/u");
  ASSERT_EQ(u.status, 200);
  EXPECT_EQ(u.json()["category"], "general");
  EXPECT_EQ(u.json()["post_count"], 2);
  EXPECT_EQ(get("/api/tags/t").json()["post_count"], 5);
  EXPECT_EQ(get("/api/tags/stats/overview").json()["total"], 2);
  // A visible tag may be changed from the network.
  EXPECT_EQ(call("PATCH", "/api/tags/t/category?category=meta", "192.168.1.20").body,
            R"({"category":"meta","name":"t"})");

  // A damaged stored count of a hidden tag tells the network nothing; the host machine hears of it.
  library_exec("UPDATE tags SET post_count = 1099511627776 WHERE name = 'u'");
  // The count just stored is 2 to the power of 40, beyond 32 bits. The peer's answer must stay the
  // plain 404: an error here would reveal that the tag exists.
  EXPECT_EQ(get("/api/tags/u", "192.168.1.20").body, R"({"detail":"Tag not found"})");
  const auto damaged = get("/api/tags/u");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.json()["detail"], "Database error: post_count is not a 32-bit integer");
}

// A caller who may see no directory gets ordinary empty answers with status 200, and 404 only for
// a single tag. The snapshots around the loop show that answering created no database file.
TEST_F(ScopedTags, PublicPeersWithoutPublicDirectoriesSeeNoTags) {
  const auto before = database_files();
  for (const char* peer : {"100.128.0.1", "8.8.8.8"}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(get("/api/tags", peer).body, R"({"page":1,"per_page":50,"tags":[],"total":0})");
    EXPECT_EQ(get("/api/tags/autocomplete?q=t", peer).body, "[]");
    EXPECT_EQ(get("/api/tags/t", peer).status, 404);
    EXPECT_EQ(get("/api/tags/stats/overview", peer).body, R"({"by_category":{},"top_tags":[],"total":0})");
  }
  EXPECT_EQ(database_files(), before);

  // Opens directory 2 below the routes. The next answers must already follow it, with t counted as
  // 2 because directory 1 stays closed to public peers.
  library_exec("UPDATE watch_directories SET public_access = 1 WHERE id = 2");
  EXPECT_EQ(names(get("/api/tags?sort=name", "8.8.8.8").json()["tags"]), (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(get("/api/tags/t", "8.8.8.8").json()["post_count"], 2);
}

TEST_F(ScopedTags, TheLockLimitsEvenTheHostMachineToFamilySafeRatings) {
  library_exec("UPDATE watch_directories SET family_safe = 1 WHERE id = 2");
  // Adds one image that counts under the lock and one that does not. So u goes from 2 to 3, while
  // t stays at 2, since its new image is rated x and its three images in directory 1 are outside a
  // family-safe folder.
  fixture_.add_image(2, {.rating = "pg13", .tags = {"u"}});
  fixture_.add_image(2, {.rating = "x", .tags = {"u", "t"}});
  server_.state().family_mode_locked = true;
  // Directory 1 is not family-safe; in 2 the pg and pg13 images count.
  const json list = get("/api/tags?sort=name").json();
  EXPECT_EQ(list["total"], 2);
  ASSERT_EQ(list["tags"].size(), 2u);
  EXPECT_EQ(list["tags"][0]["name"], "t");
  EXPECT_EQ(list["tags"][0]["post_count"], 2);
  EXPECT_EQ(list["tags"][1]["name"], "u");
  EXPECT_EQ(list["tags"][1]["post_count"], 3);
  EXPECT_EQ(get("/api/tags/stats/overview").body,
            R"({"by_category":{"general":2},"top_tags":[{"count":3,"name":"u"},{"count":2,"name":"t"}],"total":2})");
  // Under the lock a network peer needs both switches.
  EXPECT_EQ(get("/api/tags", "192.168.1.20").json()["total"], 0);
  server_.state().family_mode_locked = false;
  // Four images carry u by now, yet the answer is 2: without the lock the host machine is told the
  // stored count, which the added images did not move.
  EXPECT_EQ(get("/api/tags/u").json()["post_count"], 2);
}

TEST_F(ScopedTags, AVisibleDirectoryWithoutItsDatabaseIsSkippedAndNotCreated) {
  fixture_.add_directory_row(3, {.lan_visible = true, .public_access = true});
  const auto before = database_files();
  // Guards the premise of the test: the row for directory 3 exists but its file must not, or the
  // comparison at the end would prove nothing.
  ASSERT_FALSE(before.contains("3.db"));
  for (const char* peer : {"192.168.1.20", "8.8.8.8"}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(get("/api/tags", peer).status, 200);
    EXPECT_EQ(get("/api/tags/autocomplete?q=t", peer).status, 200);
    EXPECT_EQ(get("/api/tags/stats/overview", peer).status, 200);
    // The local peer still finds t through directory 1. For the public peer directory 3 is the
    // only open one, and without a database it contributes no tags, so the answer is 404.
    EXPECT_EQ(get("/api/tags/t", peer).status, std::string(peer) == "8.8.8.8" ? 404 : 200);
    EXPECT_EQ(call("PATCH", "/api/tags/u/category?category=meta", peer).status, 404);
  }
  EXPECT_EQ(database_files(), before);
  EXPECT_EQ(get("/api/tags/t", "192.168.1.20").json()["post_count"], 3);
}

// Under the family-mode lock the visible counts are kept between requests
// (counting them asks every directory database); whatever changes them shows
// in the very next answer, through the routes that make the change or
// written straight into a database as an add-on does.
class LockedTagCounts : public Tags {
 protected:
  // Both folders are family-safe, so the rating alone decides what counts: sky has three visible
  // images and sea one. The image rated x would add a second sea and the only night, so these two
  // show whether hidden images leak in. The three kept ids are the images that later steps change.
  LockedTagCounts() {
    fixture_.add_directory(1, {.family_safe = true});
    fixture_.add_directory(2, {.family_safe = true});
    first_ = fixture_.add_image(1, {.tags = {"sky"}});
    fixture_.add_image(1, {.rating = "pg13", .tags = {"sky", "sea"}});
    second_ = fixture_.add_image(2, {.tags = {"sky"}});
    explicit_ = fixture_.add_image(2, {.rating = "x", .tags = {"sea", "night"}});
    server_.state().family_mode_locked = true;
  }

  // Writes to one directory's database without telling the server through a route, so the kept
  // counts can only be right if the change is noticed in the database itself.
  void directory_exec(std::int64_t directory_id, const std::string& sql) {
    server_.state().libraries.primary()->directory_dbs().get_pool(directory_id).get()->exec(sql);
  }

  // "name:count" of every tag the locked list answers (by name), checked
  // against what autocomplete and each tag's detail answer for the same tags.
  std::string seen() {
    // One page of 200 is meant to hold the whole list; the comparison of total with the number of
    // distinct names fails if a tag is missing or appears twice.
    const json list = get("/api/tags?sort=name&per_page=200").json();
    std::string out;
    std::map<std::string, std::int64_t> listed;
    for (const auto& tag : list["tags"]) {
      const std::string name = tag["name"];
      listed[name] = tag["post_count"];
      out += fmt::format("{}{}:{}", out.empty() ? "" : " ", name, listed[name]);
    }
    EXPECT_EQ(list["total"], listed.size());
    std::map<std::string, std::int64_t> suggested;
    // Suggestions come in another order than the name-sorted list, so both go into maps and are
    // compared by name and count only.
    for (const auto& tag : get("/api/tags/autocomplete?q=%25&limit=50").json())
      suggested[tag["name"].get<std::string>()] = tag["post_count"];
    EXPECT_EQ(suggested, listed) << "autocomplete";
    for (const auto& [name, count] : listed) EXPECT_EQ(get("/api/tags/" + name).json()["post_count"], count) << name;
    return out;
  }

  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  std::int64_t explicit_ = 0;
};

TEST_F(LockedTagCounts, EveryChangeShowsInTheNextAnswer) {
  struct Case {
    const char* change;
    std::function<void()> make;
    std::string seen;  // the locked answers after it
  };
  // Goes to the server directly because call() has no way to send a body. The assertion leaves
  // only this lambda when it fails; the test then goes on and reports the wrong counts as well.
  const auto patch_directory = [this](std::int64_t id, const char* body) {
    const auto answer = server_.request("PATCH", "/api/directories/" + std::to_string(id),
                                        {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  };
  // The steps build on one another and cannot be reordered or dropped singly. For instance, rating
  // second_ as r takes sky from 4 to 3, and deleting first_, which by then carries sky and sea,
  // takes sky to 2 and sea to 1.
  const std::vector<Case> cases = {
      {"nothing yet", [] {}, "sea:1 sky:3"},
      {"a tag put on a visible image",
       [&] {
         directory_exec(1, fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, {})", first_,
                                       fixture_.tag_id("sea")));
       },
       "sea:2 sky:3"},
      {"a new image with a new tag in a visible folder", [&] { fixture_.add_image(2, {.tags = {"sun", "sky"}}); },
       "sea:2 sky:4 sun:1"},
      {"an image rated above the lock's ratings",
       [&] {
         const auto answer = call(
             "PATCH", fmt::format("/api/images/{}/rating?rating=r&directory_id=2&library_id=primary", second_));
         ASSERT_EQ(answer.status, 200) << answer.body;
       },
       "sea:2 sky:3 sun:1"},
      {"a hidden image rated within them",
       [&] { directory_exec(2, fmt::format("UPDATE images SET rating = 'pg' WHERE id = {}", explicit_)); },
       "night:1 sea:3 sky:3 sun:1"},
      {"a tag taken off an image",
       [&] { directory_exec(2, fmt::format("DELETE FROM image_tags WHERE image_id = {}", explicit_)); },
       "sea:2 sky:3 sun:1"},
      {"an image deleted",
       [&] {
         const auto answer = call("DELETE", fmt::format("/api/images/{}?directory_id=1&library_id=primary", first_));
         ASSERT_EQ(answer.status, 200) << answer.body;
       },
       "sea:1 sky:2 sun:1"},
      {"a folder hidden", [&] { patch_directory(2, R"({"family_safe":false})"); }, "sea:1 sky:1"},
      {"a tag put on an image of the hidden folder",
       [&] {
         // The id of the image made with sun and sky was not kept, so it is picked as the one
         // image of directory 2 that is neither second_ nor explicit_. The tag stays invisible
         // until the folder is shown again, when sea rises from 1 to 2.
         directory_exec(2, fmt::format("INSERT INTO image_tags (image_id, tag_id) SELECT id, {} FROM images "
                                       "WHERE id NOT IN ({}, {})",
                                       fixture_.tag_id("sea"), second_, explicit_));
       },
       "sea:1 sky:1"},
      {"the folder shown again (unlocked: a locked caller cannot see it to change it)",
       [&] {
         server_.state().family_mode_locked = false;
         patch_directory(2, R"({"family_safe":true})");
         server_.state().family_mode_locked = true;
       },
       "sea:2 sky:2 sun:1"},
      {"a tag added while unlocked, then the lock again",
       [&] {
         server_.state().family_mode_locked = false;
         EXPECT_EQ(names(get("/api/tags?sort=name").json()["tags"]),
                   (std::vector<std::string>{"night", "sea", "sky", "sun"}));
         fixture_.add_image(2, {.rating = "pg13", .tags = {"night"}});
         server_.state().family_mode_locked = true;
       },
       "night:1 sea:2 sky:2 sun:1"},
      {"a folder's database removed",
       [&] { server_.state().libraries.primary()->directory_dbs().delete_database(2); }, "sea:1 sky:1"},
      {"a database made anew in its place",
       [&] {
         // The new database starts empty, so the former links to sky and sun do not come back and
         // directory 2 adds just moon.
         server_.state().libraries.primary()->directory_dbs().get_pool(2, db::OpenMode::OpenOrCreate);
         fixture_.add_image(2, {.tags = {"moon"}});
       },
       "moon:1 sea:1 sky:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_NE(seen(), "");  // the counts before the change, kept
    c.make();
    EXPECT_EQ(seen(), c.seen);
  }
  server_.state().family_mode_locked = false;
  // Unlocked, the list shows the rows of the tags table itself, including night and sun, whose
  // images went with the removed database.
  EXPECT_EQ(names(get("/api/tags?sort=name").json()["tags"]),
            (std::vector<std::string>{"moon", "night", "sea", "sky", "sun"}));
}

// The locked list keeps, with its counts, the visible tags in each query's
// order; a change to library.db's tags alone (no directory database moves)
// shows in the very next answer of every query, as do the changes that make
// other counts.
TEST_F(LockedTagCounts, TheListFollowsEveryChangeToTheTagsTable) {
  fixture_.add_image(1, {.tags = {"sun", "moon"}});
  // The stored counts are set far from the visible ones to tell their roles apart: the locked list
  // is ordered by the stored count but displays the visible one. Hence sky:3 and sea:1 lead (40
  // and 30), then sun:1 and moon:1 (20 and 10), while night has the highest stored count and is
  // not listed.
  library_exec("UPDATE tags SET post_count = CASE name WHEN 'night' THEN 50 WHEN 'sky' THEN 40 WHEN 'sea' THEN 30 "
               "WHEN 'sun' THEN 20 WHEN 'moon' THEN 10 END");
  const std::int64_t moon = fixture_.tag_id("moon");
  const std::int64_t night = fixture_.tag_id("night");
  // By stored count (two pages), by name, a name filter, a category.
  const std::vector<std::string> queries = {"?per_page=2", "?per_page=2&page=2", "?sort=name", "?q=s&sort=name",
                                            "?category=meta&sort=name"};
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& query : queries) {
      const json body = get("/api/tags" + query).json();
      std::string line;
      for (const auto& tag : body["tags"])
        line += fmt::format("{}:{} ", tag["name"].get<std::string>(), tag["post_count"].get<std::int64_t>());
      // Puts the total in brackets after the items, so a page past the end, "(1)", differs from a
      // query that matches nothing, "(0)".
      out.push_back(fmt::format("{}({})", line, body["total"].get<std::int64_t>()));
    }
    return out;
  };
  const auto set_lock = [this](bool locked) { server_.state().family_mode_locked = locked; };
  const auto patch_directory = [this](std::int64_t id, const char* body) {
    const auto answer = server_.request("PATCH", "/api/directories/" + std::to_string(id),
                                        {{"Content-Type", "application/json"}}, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  };
  using Answers = std::vector<std::string>;
  // The state once night is on a visible image. It is expected again after the folder or the lock
  // has been switched off and on, which must bring back the same answers.
  const Answers all_visible = {"night:1 sea:1 (5)", "dawn:1 moon:1 (5)", "dawn:1 moon:1 night:1 sea:1 sky:3 (5)",
                               "sea:1 sky:3 (2)", "sea:1 (1)"};
  struct Case {
    const char* change;
    std::function<void()> make;
    Answers answers;
  };
  // The steps build on one another here too. Raising moon's stored count from 10 to 35 moves it
  // between sky (40) and sea (30), so the first page becomes sky, moon although no visible count
  // changed.
  const std::vector<Case> cases = {
      {"nothing yet",
       [] {},
       {"sky:3 sea:1 (4)", "sun:1 moon:1 (4)", "moon:1 sea:1 sky:3 sun:1 (4)", "sea:1 sky:3 sun:1 (3)", "(0)"}},
      {"a stored count changed, which reorders",
       [&] { library_exec("UPDATE tags SET post_count = 35 WHERE name = 'moon'"); },
       {"sky:3 moon:1 (4)", "sea:1 sun:1 (4)", "moon:1 sea:1 sky:3 sun:1 (4)", "sea:1 sky:3 sun:1 (3)", "(0)"}},
      {"a tag renamed",
       [&] { library_exec("UPDATE tags SET name = 'dawn' WHERE name = 'sun'"); },
       {"sky:3 moon:1 (4)", "sea:1 dawn:1 (4)", "dawn:1 moon:1 sea:1 sky:3 (4)", "sea:1 sky:3 (2)", "(0)"}},
      {"a category changed through the route",
       [&] {
         const auto answer = call("PATCH", "/api/tags/sea/category?category=meta");
         ASSERT_EQ(answer.status, 200) << answer.body;
       },
       {"sky:3 moon:1 (4)", "sea:1 dawn:1 (4)", "dawn:1 moon:1 sea:1 sky:3 (4)", "sea:1 sky:3 (2)", "sea:1 (1)"}},
      {"a tag removed",
       [&] { library_exec("DELETE FROM tags WHERE name = 'moon'"); },
       {"sky:3 sea:1 (3)", "dawn:1 (3)", "dawn:1 sea:1 sky:3 (3)", "sea:1 sky:3 (2)", "sea:1 (1)"}},
      {"the tag added again under its id, which its images still carry",
       [&] {
         // Reuses the old id on purpose: the links in the directory databases refer to tags by id,
         // so moon is visible with count 1 again at once. Its new stored count of 5 puts it behind
         // dawn (20).
         library_exec(fmt::format(
             "INSERT INTO tags (id, name, category, post_count) VALUES ({}, 'moon', 'general', 5)", moon));
       },
       {"sky:3 sea:1 (4)", "dawn:1 moon:1 (4)", "dawn:1 moon:1 sea:1 sky:3 (4)", "sea:1 sky:3 (2)", "sea:1 (1)"}},
      {"more name filters asked than are kept, then a stored count changed",
       [&] {
         // Twelve further filters are meant to push the earlier queries out of what is kept. Those
         // must then be answered correctly from scratch, with sky now last by its stored count of
         // 1.
         for (const char* typed : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "k", "l", "m"})
           EXPECT_EQ(get(std::string("/api/tags?q=") + typed).status, 200);
         library_exec("UPDATE tags SET post_count = 1 WHERE name = 'sky'");
       },
       {"sea:1 dawn:1 (4)", "moon:1 sky:3 (4)", "dawn:1 moon:1 sea:1 sky:3 (4)", "sea:1 sky:3 (2)", "sea:1 (1)"}},
      {"an image tagged",
       [&] {
         directory_exec(1, fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, {})", first_, night));
       },
       all_visible},
      {"a folder hidden",
       [&] { patch_directory(1, R"({"family_safe":false})"); },
       {"sky:1 (1)", "(1)", "sky:1 (1)", "sky:1 (1)", "(0)"}},
      {"the folder shown again (unlocked: a locked caller cannot see it to change it)",
       [&] {
         set_lock(false);
         patch_directory(1, R"({"family_safe":true})");
         set_lock(true);
       },
       all_visible},
      {"the lock turned off",
       [&] { set_lock(false); },
       {"night:50 sea:30 (5)", "dawn:20 moon:5 (5)", "dawn:20 moon:5 night:50 sea:30 sky:1 (5)",
        "sea:30 sky:1 (2)", "sea:30 (1)"}},
      {"the lock turned on again", [&] { set_lock(true); }, all_visible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Asks each query before the change, so that there is an older answer which could wrongly be
    // served again afterwards. Without this call a stale result could go unnoticed.
    EXPECT_EQ(answers().size(), queries.size());  // the answers before the change, kept
    c.make();
    EXPECT_EQ(answers(), c.answers);
  }
  set_lock(false);
}

// The locked list pages through the tags a locked caller may see only: its
// total and pages skip a tag only hidden images carry.
TEST_F(LockedTagCounts, PagesHoldOnlyWhatTheCallerMaySee) {
  // Makes three visible tags, sea, sky and sun, beside the hidden night. If paging ran before the
  // hidden tag was dropped, the first page by name would come out empty and the total would be 4.
  fixture_.add_image(1, {.tags = {"sun"}});
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"?sort=name&per_page=1&page=1", {"sea"}},
      {"?sort=name&per_page=1&page=2", {"sky"}},
      {"?sort=name&per_page=2&page=2", {"sun"}},
      {"?sort=name&per_page=1&page=4", {}},
      {"?sort=name&per_page=1&page=9223372036854775807", {}},
      {"?per_page=1", {"sky"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json body = get(std::string("/api/tags") + c.query).json();
    EXPECT_EQ(names(body["tags"]), c.names);
    EXPECT_EQ(body["total"], 3);
  }
  // The name filter and the visibility rule apply before the page is cut: sea and sky fill the
  // first page of two, which leaves sun for the second.
  const json filtered = get("/api/tags?q=s&sort=name&per_page=2&page=2").json();
  EXPECT_EQ(names(filtered["tags"]), (std::vector<std::string>{"sun"}));
  EXPECT_EQ(filtered["total"], 3);
  EXPECT_EQ(get("/api/tags?q=night").json()["total"], 0);
}

// Many locked requests at once, right after a change: every one answers the new counts.
TEST_F(LockedTagCounts, ParallelRequestsAfterAChangeAllSeeIt) {
  // This first request makes the server count sky as 3, so the parallel ones start with an
  // outdated result at hand.
  EXPECT_EQ(get("/api/tags/autocomplete?q=sky").body, R"([{"category":"general","name":"sky","post_count":3}])");
  fixture_.add_image(2, {.tags = {"sky"}});
  std::vector<std::future<std::string>> answers;
  // The async policy runs each request on a thread of its own; the default policy could defer them
  // and run them one after another inside get(). An old 3 in any of the eight answers fails the
  // test.
  for (int n = 0; n < 8; ++n)
    answers.push_back(std::async(std::launch::async, [this] { return get("/api/tags/autocomplete?q=sky").body; }));
  for (auto& answer : answers) EXPECT_EQ(answer.get(), R"([{"category":"general","name":"sky","post_count":4}])");
}

}  // namespace
