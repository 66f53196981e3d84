/*
 * Feeds queries, JSON answers and ratings to the provider functions and compares what comes out,
 * without a board or a network. JSON text is parsed first, then turned into a page of items by the
 * rules of the named family, which differ in keys, search syntax and post URLs. A page can then be
 * filtered in place by the rating policy, or written as text and read back. Small helpers fix the
 * source, base URL and paging so that the tables below hold only what varies.
 */
#include "online/providers.h"

#include "server/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using quillmarsh::online::absolute_remote_url;
using quillmarsh::online::apply_rating_policy;
using quillmarsh::online::build_search_path;
using quillmarsh::online::parse_remote_page;
using quillmarsh::online::parse_remote_tags;
using quillmarsh::online::rating_allowed;
using quillmarsh::online::RatingMode;
using quillmarsh::online::read_remote_page;
using quillmarsh::online::RemoteItem;
using quillmarsh::online::RemoteMediaVariant;
using quillmarsh::online::RemotePage;
using quillmarsh::online::write_remote_page;
using quillmarsh::server::AppError;

namespace {

const std::string SOURCE = "0f0e0d0c-0b0a-4908-8706-050403020100";
// The base has a path of its own, so the expected URLs also show that joining keeps "/booru".
const std::string BASE = "https://board.example/booru";

// The status and detail of the AppError that `call` throws, or 0 and "".
template <typename Call>
std::pair<int, std::string> failure_of(Call call) {
  // Only AppError is turned into a result. An exception of another type passes through and fails
  // the test that made the call.
  try {
    call();
  } catch (const AppError& error) {
    return {error.status(), error.message()};
  }
  return {0, ""};
}

// Page 3 and size 20 are arbitrary but fixed: the parser must copy them into the result, and the
// test of answer shapes looks for exactly these numbers.
RemotePage parse(const std::string& family, const json& answer) {
  return parse_remote_page(family, SOURCE, BASE, answer, 3, 20);
}

// The one item a danbooru answer of one post gives.
RemoteItem danbooru_post(const json& post) {
  const RemotePage page = parse("danbooru", json::array({post}));
  EXPECT_EQ(page.items.size(), 1u) << post.dump();
  // The expectation above does not stop the function, so an empty page has to be handled here:
  // front() on an empty vector is undefined.
  return page.items.empty() ? RemoteItem{} : page.items.front();
}

// An item with its identifying fields and a rating, and everything else left at its default. That
// is enough for the policy and round-trip tests.
RemoteItem rated(const std::optional<std::string>& rating, const std::string& id) {
  RemoteItem item;
  item.source_id = SOURCE;
  item.remote_post_id = id;
  item.canonical_url = BASE + "/posts/" + id;
  item.rating = rating;
  return item;
}

// Keeps the order of the page, so comparing with a list of ids checks which items remain and in
// what sequence.
std::vector<std::string> ids_of(const RemotePage& page) {
  std::vector<std::string> ids;
  for (const RemoteItem& item : page.items) ids.push_back(item.remote_post_id);
  return ids;
}

}  // namespace

// The families treat the query differently. For tarvobooru it is split at white space and joined
// with commas, so " cat  dog" becomes "cat%2Cdog" and a blank query leaves the value empty. For
// danbooru the text is sent as typed, with outer spaces kept as plus signs.
TEST(OnlineProviders, SearchPathsOfBothFamilies) {
  struct Case {
    const char* family;
    std::string q;
    std::uint32_t page;
    std::uint32_t per_page;
    std::string path;
  };
  // Letters, digits and the characters * - . _ stay, a space becomes a plus, and each other byte
  // becomes a percent sign with two upper-case digits, so an accented letter takes two escapes.
  // The string literals with \xA0 and \x80 are split because the following b or c would otherwise
  // be read as part of the hex escape.
  const Case cases[] = {
      {"tarvobooru", " cat  dog", 2, 40, "/images?page=2&per_page=40&sort_by=date&sort_order=desc&tags=cat%2Cdog"},
      {"danbooru", "cat dog", 1, 20, "/posts.json?page=1&limit=20&tags=cat+dog"},
      {"tarvobooru", "", 1, 40, "/images?page=1&per_page=40&sort_by=date&sort_order=desc&tags="},
      {"tarvobooru", " \t\n\v\f\r ", 1, 40, "/images?page=1&per_page=40&sort_by=date&sort_order=desc&tags="},
      // No-break space, ideographic space and line separator are white space too.
      {"tarvobooru", "a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8", 1, 1,
       "/images?page=1&per_page=1&sort_by=date&sort_order=desc&tags=a%2Cb%2Cc"},
      {"tarvobooru", "a,b", 1, 40, "/images?page=1&per_page=40&sort_by=date&sort_order=desc&tags=a%2Cb"},
      {"danbooru", "  cat ", 1, 40, "/posts.json?page=1&limit=40&tags=++cat+"},
      {"danbooru", "", 4294967295u, 100, "/posts.json?page=4294967295&limit=100&tags="},
      {"danbooru", "a&b=c+d~e", 1, 1, "/posts.json?page=1&limit=1&tags=a%26b%3Dc%2Bd%7Ee"},
      {"danbooru", "*-._", 1, 1, "/posts.json?page=1&limit=1&tags=*-._"},
      {"danbooru", "caf\xC3\xA9", 1, 1, "/posts.json?page=1&limit=1&tags=caf%C3%A9"},
      {"danbooru", "/?#%\t", 1, 1, "/posts.json?page=1&limit=1&tags=%2F%3F%23%25%09"},
      {"danbooru", "rating:s", 10, 5, "/posts.json?page=10&limit=5&tags=rating%3As"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_search_path(c.family, c.q, c.page, c.per_page), c.path) << c.q;
}

// Family names are matched exactly, including case and spaces. Building a path and parsing an
// answer must refuse an unknown name with the same status and words.
TEST(OnlineProviders, UnsupportedFamiliesAreRefusedByBothOperations) {
  for (const char* family : {"Danbooru", "TarvoBooru", " danbooru", "danbooru ", "", "moebooru"}) {
    EXPECT_EQ(failure_of([&] { build_search_path(family, "cat", 1, 1); }),
              std::make_pair(400, std::string("Unsupported provider family")))
        << family;
    EXPECT_EQ(failure_of([&] { parse(family, json::array()); }),
              std::make_pair(400, std::string("Unsupported provider family")))
        << family;
  }
}

TEST(OnlineProviders, AnswerShapesOfEachFamily) {
  struct Case {
    const char* name;
    const char* family;
    std::string answer;
    int status;  // 0: parses
    std::string detail;
    std::optional<std::uint64_t> total;
  };
  // A wrong outer shape fails the whole answer, but an unusable total only leaves the total empty.
  // It has to be a non-negative integer that fits in 64 bits, so 1e3 is not taken although its
  // value is whole, because JSON parsing makes it a floating-point number.
  const Case cases[] = {
      {"danbooru array", "danbooru", "[]", 0, "", std::nullopt},
      {"danbooru object", "danbooru", R"({"posts":[]})", 503, "Invalid Danbooru response", std::nullopt},
      {"danbooru null", "danbooru", "null", 503, "Invalid Danbooru response", std::nullopt},
      {"tarvobooru array", "tarvobooru", "[]", 503, "Invalid TarvoBooru response", std::nullopt},
      {"tarvobooru images null", "tarvobooru", R"({"images":null})", 503, "Invalid TarvoBooru response", std::nullopt},
      {"tarvobooru no images", "tarvobooru", R"({"total":3})", 503, "Invalid TarvoBooru response", std::nullopt},
      {"tarvobooru images object", "tarvobooru", R"({"images":{}})", 503, "Invalid TarvoBooru response",
       std::nullopt},
      {"tarvobooru without total", "tarvobooru", R"({"images":[]})", 0, "", std::nullopt},
      {"total 1234", "tarvobooru", R"({"images":[],"total":1234})", 0, "", 1234},
      {"total 0", "tarvobooru", R"({"images":[],"total":0})", 0, "", 0},
      {"total above 32 bits", "tarvobooru", R"({"images":[],"total":18446744073709551615})", 0, "",
       18446744073709551615u},
      {"total -1", "tarvobooru", R"({"images":[],"total":-1})", 0, "", std::nullopt},
      {"total 12.5", "tarvobooru", R"({"images":[],"total":12.5})", 0, "", std::nullopt},
      {"total 1e3", "tarvobooru", R"({"images":[],"total":1e3})", 0, "", std::nullopt},
      {"total string", "tarvobooru", R"({"images":[],"total":"1234"})", 0, "", std::nullopt},
      {"total null", "tarvobooru", R"({"images":[],"total":null})", 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(c.answer);
    EXPECT_EQ(failure_of([&] { parse(c.family, answer); }), std::make_pair(c.status, c.detail)) << c.name;
    // A refused answer has no page to look at, and calling parse again outside failure_of would
    // throw.
    if (c.status != 0) continue;
    const RemotePage page = parse(c.family, answer);
    EXPECT_EQ(page.total, c.total) << c.name;
    EXPECT_EQ(page.page, 3u);
    EXPECT_EQ(page.per_page, 20u);
    EXPECT_FALSE(page.stale);
    EXPECT_FALSE(page.next_cursor);
    EXPECT_TRUE(page.items.empty());
  }
}

TEST(OnlineProviders, PostsWithoutAnIdOrNotObjectsAreSkippedInOrder) {
  // One bad entry must not cost the rest of the page. Only an object with an id member counts as a
  // post, and the kept ones stay in the order of the answer.
  const json posts = json::parse(R"([{"id":1},{"no_id":true},"a string",7,null,[1],{"id":2},{"id":"x"}])");
  EXPECT_EQ(ids_of(parse("danbooru", posts)), (std::vector<std::string>{"1", "2", "x"}));
  EXPECT_EQ(ids_of(parse("tarvobooru", json{{"images", posts}})), (std::vector<std::string>{"1", "2", "x"}));
}

// The id is taken as its JSON text and then loses all quote characters at either end. The string
// a"b is written "a\"b" in JSON, so the backslash stays in the result. For "x\"" two quotes stand
// at the end and both go, leaving x and a backslash. A null id is still an id, with the text null.
TEST(OnlineProviders, PostIdsAreTheIdsJsonTextWithoutOuterQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"123", "123"},
      {R"("abc")", "abc"},
      {R"("00123")", "00123"},
      {"null", "null"},
      {"1.5", "1.5"},
      {"-4", "-4"},
      {"true", "true"},
      {R"("a\"b")", R"(a\"b)"},
      {R"("x\"")", R"(x\)"},
      {R"("")", ""},
      {R"("a/b c")", "a/b c"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& [id, post_id] : cases) {
    const RemoteItem item = danbooru_post(json{{"id", json::parse(id)}});
    EXPECT_EQ(item.remote_post_id, post_id) << id;
    // The id goes into the URL as it is, without escaping: "a/b c" keeps its slash and space.
    EXPECT_EQ(item.canonical_url, BASE + "/posts/" + post_id) << id;
  }
  // The other family's post pages are under /images instead of /posts.
  const RemotePage page = parse("tarvobooru", json::parse(R"({"images":[{"id":77}]})"));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].canonical_url, BASE + "/images/77");
  EXPECT_EQ(page.items[0].source_id, SOURCE);
}

TEST(OnlineProviders, MediaUrlsAreJoinedToTheBaseAsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/a.jpg", BASE + "/data/a.jpg"},
      {"a.jpg", BASE + "/a.jpg"},
      {"HTTP://cdn.example/a.jpg", BASE + "/HTTP://cdn.example/a.jpg"},
      {"http://cdn.example/a.jpg", "http://cdn.example/a.jpg"},
      {"https://cdn.example/a b.jpg", "https://cdn.example/a b.jpg"},
      {"", BASE + "/"},
      {"//cdn.example/a.jpg", BASE + "//cdn.example/a.jpg"},
      {"../a.jpg", BASE + "/../a.jpg"},
      {"https:a.jpg", BASE + "/https:a.jpg"},
  };
  for (const auto& [value, absolute] : cases) {
    EXPECT_EQ(absolute_remote_url(BASE, value), absolute) << value;
    // The same value is sent through the parser as well, to show that media members use this same
    // join.
    const RemoteItem item = danbooru_post(json{{"id", 1}, {"file_url", value}});
    ASSERT_EQ(item.media.size(), 1u) << value;
    EXPECT_EQ(item.media[0].asset_url, absolute) << value;
  }
}

// The order is original, sample, thumbnail, whatever the order of the keys in the post. Each
// variant carries the width and height of the post, and a member that is missing or not a string
// gives no variant at all.
TEST(OnlineProviders, MediaVariantsComeInOrderAndCarryThePostsSize) {
  struct Case {
    const char* name;
    const char* family;
    json post;
    std::vector<RemoteMediaVariant> media;
  };
  const Case cases[] = {
      {"danbooru all three",
       "danbooru",
       json::parse(R"({"id":1,"preview_file_url":"/t.jpg","file_url":"/o.png","large_file_url":"/s.jpg",
                       "image_width":640,"image_height":480})"),
       {{"original", BASE + "/o.png", std::nullopt, 640, 480},
        {"sample", BASE + "/s.jpg", std::nullopt, 640, 480},
        {"thumbnail", BASE + "/t.jpg", std::nullopt, 640, 480}}},
      {"tarvobooru all three",
       "tarvobooru",
       json::parse(R"({"id":1,"thumbnail_url":"t.jpg","url":"https://cdn.example/o.png","sample_url":"/s.jpg",
                       "width":10,"height":20})"),
       {{"original", "https://cdn.example/o.png", std::nullopt, 10, 20},
        {"sample", BASE + "/s.jpg", std::nullopt, 10, 20},
        {"thumbnail", BASE + "/t.jpg", std::nullopt, 10, 20}}},
      {"only a thumbnail", "tarvobooru", json::parse(R"({"id":1,"thumbnail_url":"/t.jpg"})"),
       {{"thumbnail", BASE + "/t.jpg", std::nullopt, std::nullopt, std::nullopt}}},
      {"no media keys", "danbooru", json::parse(R"({"id":1,"image_width":5})"), {}},
      {"a number, null and an object give no variant", "danbooru",
       json::parse(R"({"id":1,"file_url":5,"large_file_url":null,"preview_file_url":{"u":"/t"}})"), {}},
      {"the other family's keys are ignored", "danbooru",
       json::parse(R"({"id":1,"url":"/o.png","sample_url":"/s","thumbnail_url":"/t","width":3})"), {}},
  };
  for (const Case& c : cases) {
    // Wraps the post in the outer shape its family expects. The inner braces around one object
    // make a JSON array of one element.
    const json answer = std::string(c.family) == "danbooru" ? json::array({c.post}) : json{{"images", {c.post}}};
    const RemotePage page = parse(c.family, answer);
    ASSERT_EQ(page.items.size(), 1u) << c.name;
    EXPECT_EQ(page.items[0].media, c.media) << c.name;
  }
}

// An unsigned 64-bit integer is cut to its low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while
// 2^64 - 1 gives 4294967295. One more than that no longer fits 64 bits, is read as a
// floating-point number and so gives no size, like negative numbers and strings.
TEST(OnlineProviders, SizesKeepTheirLowThirtyTwoBits) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> width;
  };
  const Case cases[] = {
      {"1920", 1920},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"4294967297", 1},
      {"18446744073709551615", 4294967295u},
      {"18446744073709551616", std::nullopt},
      {"1920.0", std::nullopt},
      {"1.92e3", std::nullopt},
      {"\"1920\"", std::nullopt},
      {"-5", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.value);
    const RemoteItem danbooru = danbooru_post(json{{"id", 1}, {"image_width", value}, {"image_height", value}});
    EXPECT_EQ(danbooru.width, c.width) << c.value;
    EXPECT_EQ(danbooru.height, c.width) << c.value;
    const RemotePage page = parse("tarvobooru", json{{"images", {{{"id", 1}, {"width", value}, {"height", value}}}}});
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].width, c.width) << c.value;
    EXPECT_EQ(page.items[0].height, c.width) << c.value;
  }
}

// Text is kept exactly, including a leading space and the empty string, which is not the same as
// absent. A member of the wrong type counts as absent and does not drop the post. A duration may
// be an integer: 12 is read as 12.0.
TEST(OnlineProviders, TextMembersAndDurationsByTheirRules) {
  struct Case {
    const char* name;
    std::string post;
    std::optional<std::string> rating;
    std::optional<std::string> source_url;
    std::optional<double> duration;
  };
  const Case cases[] = {
      {"all present", R"({"id":1,"rating":"Q","source":"https://a.example/1","duration":12.5})", "Q",
       "https://a.example/1", 12.5},
      {"integer duration", R"({"id":1,"duration":12})", std::nullopt, std::nullopt, 12.0},
      {"wrong types", R"({"id":1,"rating":1,"source":null,"duration":"12"})", std::nullopt, std::nullopt,
       std::nullopt},
      {"rating kept unchanged", R"({"id":1,"rating":" s","source":""})", " s", "", std::nullopt},
      {"the other family's source key", R"({"id":1,"source_url":"https://a.example/1"})", std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const RemoteItem item = danbooru_post(json::parse(c.post));
    EXPECT_EQ(item.rating, c.rating) << c.name;
    EXPECT_EQ(item.source_url, c.source_url) << c.name;
    EXPECT_EQ(item.duration, c.duration) << c.name;
    EXPECT_FALSE(item.remote_revision) << c.name;
    EXPECT_FALSE(item.title) << c.name;
  }
  // With both keys present, this family takes source_url and ignores source, the reverse of the
  // danbooru rows above.
  const RemotePage page =
      parse("tarvobooru", json::parse(R"({"images":[{"id":1,"source_url":"https://a.example/2","source":"x"}]})"));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].source_url, "https://a.example/2");
}

// A string is split at white space, with duplicates and case kept. An array is taken element by
// element: strings stay whole, so "x y" is one tag and an empty string is kept, an object gives
// its name if that is a string, and other elements are dropped. Any other value gives no tags.
TEST(OnlineProviders, TagsFromStringsAndArrays) {
  struct Case {
    const char* value;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {R"(["a","",{"name":"b"},{"label":"c"},7,null,["d"],{"name":5},"x y"])", {"a", "", "b", "x y"}},
      {R"("  a \t b  ")", {"a", "b"}},
      {R"("Cat cat cat")", {"Cat", "cat", "cat"}},
      {R"("")", {}},
      {"null", {}},
      {"5", {}},
      {R"({"name":"a"})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_remote_tags(json::parse(c.value)), c.tags) << c.value;
    EXPECT_EQ(danbooru_post(json{{"id", 1}, {"tag_string", json::parse(c.value)}}).tags, c.tags) << c.value;
    const RemotePage page = parse("tarvobooru", json{{"images", {{{"id", 1}, {"tags", json::parse(c.value)}}}}});
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].tags, c.tags) << c.value;
  }
  // Danbooru tags are read from tag_string only, so a member called tags has no effect here.
  EXPECT_TRUE(danbooru_post(json{{"id", 1}, {"tags", "a b"}}).tags.empty());
}

// Strict keeps a fixed set of ratings, while AdultHidden removes a fixed set, so an unknown value
// is refused by the first and kept by the second. Both ignore ASCII case but do not trim: " s" is
// not "s", and "explicit " is not "explicit". An absent or empty rating passes in each mode.
TEST(OnlineProviders, RatingsKeptByEachMode) {
  struct Case {
    std::optional<std::string> rating;
    bool strict;
    bool adult_hidden;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"", true, true},          {"g", true, true},         {"s", true, true},
      {"pg", true, true},         {"safe", true, true},      {"pg13", true, true},      {"general", true, true},
      {"General", true, true},    {"SAFE", true, true},      {"q", false, true},        {"questionable", false, true},
      {"sensitive", false, true}, {" s", false, true},       {"s ", false, true},       {"e", false, false},
      {"E", false, false},        {"x", false, false},       {"r", false, false},       {"xxx", false, false},
      {"adult", false, false},    {"Explicit", false, false}, {"explicit ", false, true},
      // Only A to Z are lower-cased: a capital with an accent stays as it is.
      {"\xC3\x89", false, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.rating ? "\"" + *c.rating + "\"" : "absent";
    EXPECT_EQ(rating_allowed(RatingMode::Strict, c.rating), c.strict) << name;
    EXPECT_EQ(rating_allowed(RatingMode::AdultHidden, c.rating), c.adult_hidden) << name;
    EXPECT_TRUE(rating_allowed(RatingMode::Open, c.rating)) << name;
  }
}

// The lock forces the strict mode whatever the profile says. Without it the profile must match
// exactly, and any of the other strings in the table filters nothing: "Safe" with a capital keeps
// all five items.
TEST(OnlineProviders, RatingPolicyByProfileAndFamilyModeLock) {
  RemotePage page;
  // The ratings are chosen so that each mode keeps a different set: strict drops items 2 and 5,
  // adult-hidden drops only 5, and the open mode keeps all.
  page.items = {rated("s", "1"), rated("Q", "2"), rated(std::nullopt, "3"), rated("General", "4"), rated("e", "5")};
  page.page = 2;
  page.per_page = 5;
  page.total = 99;
  struct Case {
    const char* profile;
    bool locked;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"safe", false, {"1", "3", "4"}},
      {"adult-hidden", false, {"1", "2", "3", "4"}},
      {"unrestricted", false, {"1", "2", "3", "4", "5"}},
      {"Safe", false, {"1", "2", "3", "4", "5"}},
      {"adult-hidden ", false, {"1", "2", "3", "4", "5"}},
      {"", false, {"1", "2", "3", "4", "5"}},
      {"safe", true, {"1", "3", "4"}},
      {"adult-hidden", true, {"1", "3", "4"}},
      {"unrestricted", true, {"1", "3", "4"}},
  };
  for (const Case& c : cases) {
    // The policy changes the page it is given, so each row works on a fresh copy.
    RemotePage filtered = page;
    apply_rating_policy(filtered, c.profile, c.locked);
    EXPECT_EQ(ids_of(filtered), c.kept) << c.profile << (c.locked ? " locked" : "");
    // The total stays as the board reported it and is not lowered to the number of items kept, and
    // the paging stays too.
    EXPECT_EQ(filtered.total, 99u);
    EXPECT_EQ(filtered.page, 2u);
    EXPECT_EQ(filtered.per_page, 5u);
    EXPECT_FALSE(filtered.stale);
    for (const RemoteItem& item : filtered.items) {
      if (item.remote_post_id == "4") {
        // Comparing without regard to case must not rewrite the stored rating.
        EXPECT_EQ(item.rating, "General");
      }
    }
  }
}

// Compares a whole item at once, so a field filled by mistake is noticed too. Members the parser
// has no use for, such as score, leave no trace.
TEST(OnlineProviders, AFullDanbooruPostBecomesOneRecord) {
  const json answer = json::parse(R"([{"id":5,"tag_string":"cat dog","rating":"g","source":"https://a.example/p",
      "image_width":1000,"image_height":800,"file_url":"/media/5.png","large_file_url":"/media/5s.jpg",
      "preview_file_url":"/media/5t.jpg","score":12,"md5":"x"}])");
  const RemotePage page = parse_remote_page("danbooru", SOURCE, "http://127.0.0.1:4567", answer, 1, 100);
  RemoteItem expected;
  expected.source_id = SOURCE;
  expected.remote_post_id = "5";
  expected.canonical_url = "http://127.0.0.1:4567/posts/5";
  expected.tags = {"cat", "dog"};
  expected.rating = "g";
  expected.source_url = "https://a.example/p";
  expected.width = 1000;
  expected.height = 800;
  expected.media = {{"original", "http://127.0.0.1:4567/media/5.png", std::nullopt, 1000, 800},
                    {"sample", "http://127.0.0.1:4567/media/5s.jpg", std::nullopt, 1000, 800},
                    {"thumbnail", "http://127.0.0.1:4567/media/5t.jpg", std::nullopt, 1000, 800}};
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0], expected);
  EXPECT_EQ(page.page, 1u);
  EXPECT_EQ(page.per_page, 100u);
  EXPECT_FALSE(page.total);
}

TEST(OnlineRemotePage, WritesSixKeysAndReadsThemBack) {
  RemotePage empty;
  empty.page = 1;
  empty.per_page = 40;
  // Optional members are written as null and not left out, and the keys come in a fixed order.
  EXPECT_EQ(write_remote_page(empty), R"({"items":[],"page":1,"per_page":40,"total":null,"stale":false,"next_cursor":null})");

  RemotePage full;
  full.items = {rated("s", "1"), rated(std::nullopt, "2")};
  // 0.1 has no exact binary form, so the round trip below holds only if enough digits are written
  // to read back the same double.
  full.items[0].duration = 0.1;
  // This and the total below are the largest values of their types, which would show a loss in a
  // narrower or signed conversion.
  full.page = 4294967295u;
  full.per_page = 100;
  full.total = 18446744073709551615u;
  full.stale = true;
  // The quotes in the cursor make the round trip cover escaping as well.
  full.next_cursor = "after \"2\"";
  const std::string text = write_remote_page(full);
  EXPECT_TRUE(text.starts_with(R"({"items":[{"source_id":")")) << text;
  EXPECT_TRUE(text.ends_with(
      R"(],"page":4294967295,"per_page":100,"total":18446744073709551615,"stale":true,"next_cursor":"after \"2\""})"))
      << text;
  EXPECT_EQ(text.find(' '), text.find("after ") + 5);  // compact: the only space is inside the cursor
  EXPECT_EQ(read_remote_page(text), full);
  EXPECT_EQ(read_remote_page(write_remote_page(empty)), empty);
}

// The object form may leave out total and next_cursor, ignores unknown keys and takes any order.
// The array form goes by position and must have exactly six entries, with null where there is no
// value. Types are not converted in either: 1.0 is no page number and 0 is no boolean.
TEST(OnlineRemotePage, ReadsTheObjectOrTheArrayFormStrictly) {
  // An item with the members that suffice for reading. Its other fields are simply absent.
  const std::string item = R"({"source_id":"s","remote_post_id":"1","canonical_url":"u","tags":[],"media":[]})";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The rows with a repeated key need attention when the reader is changed: parsing into a JSON
  // tree would silently keep one of the two values, so repeats have to be caught while the text is
  // read, inside items too. The page 4294967296 is one above the 32-bit limit and is refused here,
  // not cut down like a media size.
  const Case cases[] = {
      {"object", R"({"items":[],"page":1,"per_page":40,"total":null,"stale":false,"next_cursor":null})", true},
      {"object in another order", R"({"stale":true,"per_page":40,"page":1,"items":[]})", true},
      {"object without total and cursor", R"({"items":[],"page":1,"per_page":40,"stale":false})", true},
      {"unknown key skipped", R"({"items":[],"page":1,"per_page":40,"stale":false,"more":[1,{}]})", true},
      {"with an item", R"({"items":[)" + item + R"(],"page":1,"per_page":40,"stale":false})", true},
      {"items missing", R"({"page":1,"per_page":40,"stale":false})", false},
      {"page missing", R"({"items":[],"per_page":40,"stale":false})", false},
      {"per_page missing", R"({"items":[],"page":1,"stale":false})", false},
      {"stale missing", R"({"items":[],"page":1,"per_page":40})", false},
      {"stale null", R"({"items":[],"page":1,"per_page":40,"stale":null})", false},
      {"stale a number", R"({"items":[],"page":1,"per_page":40,"stale":0})", false},
      {"page 4294967296", R"({"items":[],"page":4294967296,"per_page":40,"stale":false})", false},
      {"page 1.0", R"({"items":[],"page":1.0,"per_page":40,"stale":false})", false},
      {"per_page -1", R"({"items":[],"page":1,"per_page":-1,"stale":false})", false},
      {"total -1", R"({"items":[],"page":1,"per_page":40,"total":-1,"stale":false})", false},
      {"total a string", R"({"items":[],"page":1,"per_page":40,"total":"3","stale":false})", false},
      {"cursor a number", R"({"items":[],"page":1,"per_page":40,"stale":false,"next_cursor":3})", false},
      {"key twice", R"({"items":[],"page":1,"page":2,"per_page":40,"stale":false})", false},
      {"key twice inside an item",
       R"({"items":[{"source_id":"s","source_id":"t","remote_post_id":"1","canonical_url":"u","tags":[],"media":[]}],)"
       R"("page":1,"per_page":40,"stale":false})",
       false},
      {"an item that does not read", R"({"items":[{"source_id":"s"}],"page":1,"per_page":40,"stale":false})", false},
      {"items an object", R"({"items":{},"page":1,"per_page":40,"stale":false})", false},
      {"array form", "[[" + item + "],2,20,7,false,\"c\"]", true},
      {"array form with nulls", "[[],1,40,null,true,null]", true},
      {"array of five", "[[],1,40,null,true]", false},
      {"array of seven", "[[],1,40,null,true,null,1]", false},
      {"array with a wrong type", "[[],\"1\",40,null,true,null]", false},
      {"not JSON", "{\"items\":", false},
      {"trailing text", R"({"items":[],"page":1,"per_page":40,"stale":false} x)", false},
      {"a string", R"("page")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_remote_page(c.text).has_value(), c.reads) << c.name;

  // Reads the array form again to check that each position lands in its field: 2 is the page, 20
  // the size, 7 the total, false the stale mark and "c" the cursor.
  const auto from_array = read_remote_page("[[" + item + "],2,20,7,false,\"c\"]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->items.size(), 1u);
  EXPECT_EQ(from_array->page, 2u);
  EXPECT_EQ(from_array->per_page, 20u);
  EXPECT_EQ(from_array->total, 7u);
  EXPECT_FALSE(from_array->stale);
  EXPECT_EQ(from_array->next_cursor, "c");
}
