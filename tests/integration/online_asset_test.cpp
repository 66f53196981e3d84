// The asset route against the fake board: posts are put into the item
// cache directly (as browsing would leave them), and their media are asked
// for through the program. Ranges, the copied headers and the safety
// headers, the media types that may show inline, redirects and their
// refusals, size caps, the stall limit and the program's own ports.
#include "addons/catalog.h"
#include "online/asset.h"
#include "online/db.h"
#include "online/items.h"
#include "online/limits.h"
#include "online/security.h"
#include "routes/online/router.h"
#include "server/router.h"
#include "support/eventually.h"
#include "support/fake_board.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Asks the program for media that a fake board serves, and checks both the relayed answer and the
// requests the board logged. A test scripts the board, plants a post in the item cache or browses
// for it, then requests one variant of that post; the route looks up the source and the cached
// item before it fetches the URL stored there. Limits and the resolver are process-wide, so guards
// put them back after a test. Most refusals are confirmed twice, by the answer's detail and by the
// count of requests that reached the board.
std::string generated(std::size_t count) {
  std::string bytes(count, 'a');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Starts 3, 10, 17 and wraps past 255, so byte 36 is 255 and byte 37 is 6. As 7 shares no factor
// with 256, the pattern repeats only after 256 bytes, and a slice taken a little off its offset
// does not compare equal.
std::string picture_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

// Restores the shipped limits whatever a test shortened.
struct LimitsGuard {
  // A destructor, so the limits come back even when an ASSERT leaves the test early or something
  // throws. They are shared by the whole process and would otherwise leak into the next test.
  ~LimitsGuard() { online::set_remote_limits_for_tests(online::RemoteLimits{}); }
};

// The harness's resolver seam, unset again at the end.
struct ResolverGuard {
  // There is one resolver for the whole process, so two of these guards must not overlap: the
  // first to end would unset the other's.
  explicit ResolverGuard(online::security::ResolverForTests resolver) {
    online::security::set_resolver_for_tests(std::move(resolver));
  }
  ~ResolverGuard() { online::security::set_resolver_for_tests(nullptr); }
};

// Null means the header was not sent, or that its value is not a string. The pointer leads into
// `logged`, which must outlive it. Names are compared exactly, and callers use lower case.
const std::string* header_of(const json& logged, const std::string& name) {
  const auto& headers = logged.at("headers");
  const auto found = headers.find(name);
  if (found == headers.end()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Leaves a post in the item cache as a browse would: one variant per
// (kind, URL) pair, in this order.
void cache_media(const std::filesystem::path& data_dir, const std::string& source_id, const std::string& post_id,
                 const std::vector<std::pair<std::string, std::string>>& variants) {
  online::RemoteItem item;
  item.source_id = source_id;
  item.remote_post_id = post_id;
  item.canonical_url = "https://board.example/posts/" + post_id;
  for (const auto& [kind, url] : variants) {
    online::RemoteMediaVariant variant;
    variant.kind = kind;
    variant.asset_url = url;
    item.media.push_back(std::move(variant));
  }
  // Writes to the same database the running server reads, so the row is there for the next request
  // without a browse.
  auto db = online::open_online_db(data_dir);
  // REPLACE lets a test store the same post again, as the one for corrupt rows does with post 10.
  SQLite::Statement insert(*db,
                           "INSERT OR REPLACE INTO remote_item_cache(source_id, remote_post_id, item_json, fetched_at) "
                           "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z')");
  insert.bind(1, source_id);
  insert.bind(2, post_id);
  // Goes through the program's own writer, so the row has the form the route expects to read.
  insert.bind(3, online::write_remote_item(item));
  insert.exec();
}

// Registers with allow_local_network set, because the board listens on a loopback address. A
// failed registration is reported here, and an answer without an id yields an empty string.
std::string register_local_source(test::TestServer& server, const std::string& base_url) {
  const json body{{"provider_family", "danbooru"},
                  {"display_name", "Local"},
                  {"base_url", base_url},
                  {"allow_local_network", true}};
  const auto answer = server.request("POST", "/api/online/sources", {{"Content-Type", "application/json"}}, body.dump());
  EXPECT_EQ(answer.status, 201) << answer.body;
  return answer.json().value("source_id", "");
}

// A test's world: the program (in-process), a fake board on 127.0.0.1 and a
// local-network source registered for it.
class OnlineAsset : public ::testing::Test {
 protected:
  // The options let a derived fixture start the server with a router of its own.
  explicit OnlineAsset(test::TestServer::Options options = {}) : server_(std::move(options)) {}

  // Registration needs both the board's address and a running server, so it waits until the
  // members have been built.
  void SetUp() override { source_id_ = add_source(board_.base_url()); }

  std::string add_source(const std::string& base_url) { return register_local_source(server_, base_url); }

  void add_account(const std::string& secret) {
    const json body{{"auth_kind", "bearer"}, {"secret", secret}};
    const auto answer = server_.request("POST", "/api/online/sources/" + source_id_ + "/connections",
                                        {{"Content-Type", "application/json"}}, body.dump());
    // An ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_EQ(answer.status, 201) << answer.body;
  }

  // Without a source id the post belongs to the fixture's own source.
  void cache_post(const std::string& post_id, const std::vector<std::pair<std::string, std::string>>& variants,
                  std::optional<std::string> source_id = std::nullopt) {
    cache_media(server_.data_dir(), source_id.value_or(source_id_), post_id, variants);
  }

  // Stores the text exactly as given, to plant rows that the program's writer would not produce,
  // such as a lone brace.
  void put_cache_row(const std::string& source_id, const std::string& post_id, const std::string& item_json) {
    auto db = online::open_online_db(server_.data_dir());
    SQLite::Statement insert(*db,
                             "INSERT OR REPLACE INTO remote_item_cache(source_id, remote_post_id, item_json, fetched_at) "
                             "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z')");
    insert.bind(1, source_id);
    insert.bind(2, post_id);
    insert.bind(3, item_json);
    insert.exec();
  }

  std::string asset_path(const std::string& post_id, const std::string& kind) const {
    return "/api/online/sources/" + source_id_ + "/items/" + post_id + "/asset/" + kind;
  }

  // Both the id and the kind go into the path unescaped, so tests must choose values that need no
  // escaping.
  test::HttpResponse asset(const std::string& post_id, const std::string& kind, test::Headers headers = {}) {
    return server_.request("GET", asset_path(post_id, kind), std::move(headers));
  }

  // A post whose original is the fake's `path`, scripted with `behaviour`.
  void media_post(const std::string& post_id, const std::string& path, json behaviour) {
    // The path is scripted before the post is cached, so the board is ready for the first request.
    board_.script(path, std::move(behaviour));
    cache_post(post_id, {{"original", board_.base_url() + path}});
  }

  // Declared first and so destroyed last: the limits change back only after the server and the
  // board are gone. The server is declared after the board and shuts down before it.
  LimitsGuard limits_guard_;
  test::FakeBoard board_;
  test::TestServer server_;
  std::string source_id_;
};

// Used on answers that may be relayed media instead of an error. If the body is no JSON object,
// the raw text is returned with a prefix, which makes the failed comparison readable.
std::string detail_of(const test::HttpResponse& answer) {
  try {
    return answer.json().value("detail", "");
  } catch (...) {
    return "(not JSON) " + answer.body;
  }
}

// --- Viewing media --------------------------------------------------------

TEST(OnlineAssetRange, OnlyBytesRangesInVisibleAsciiArePassedOn) {
  struct Case {
    std::optional<std::string> range;
    bool passed_on;
  };
  // The prefix must be exactly "bytes=" in lower case; what follows is checked for its characters
  // and not as a range, so "bytes=" alone passes. "~" is the last visible ASCII character and 0x7f
  // just after it fails, while a tab is allowed. The case with a zero byte gives its length of 10,
  // as a plain literal would stop after 9 and look valid.
  const std::vector<Case> cases{
      {std::nullopt, false},
      {"bytes=0-99", true},
      {"bytes=", true},
      {"bytes=0-9,\t20-29", true},
      {"bytes=0-~", true},
      {"Bytes=0-99", false},
      {"bytes 0-99", false},
      {"bytes=0-9\x7f", false},
      {"bytes=0-9\x80", false},
      {"bytes=0-9\xff", false},
      {"bytes=0-9\n", false},
      {std::string("bytes=0-9\0", 10), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    const auto passed = online::forwardable_range(c.range);
    EXPECT_EQ(passed.has_value(), c.passed_on);
    // The second condition avoids reading an empty optional when the expectation above has failed.
    if (c.passed_on && passed) {
      EXPECT_EQ(*passed, *c.range);
    }
  }
}

TEST_F(OnlineAsset, RangeIsRelayedAsPartialContent) {
  const auto bytes = picture_bytes(1000);
  board_.add_file("5.png", bytes);
  media_post("5", "/media/5.png", {{"file", "5.png"}, {"content_type", "image/png"}});

  const auto answer = asset("5", "original", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(answer.status, 206) << answer.body;
  // header() gives a null pointer for a missing header, so each dereference needs an ASSERT before
  // it.
  ASSERT_NE(answer.header("content-range"), nullptr);
  EXPECT_EQ(*answer.header("content-range"), "bytes 0-99/1000");
  ASSERT_NE(answer.header("content-length"), nullptr);
  // Both ends of a range are included: 99 - 0 + 1 = 100 bytes.
  EXPECT_EQ(*answer.header("content-length"), "100");
  ASSERT_NE(answer.header("content-disposition"), nullptr);
  EXPECT_EQ(*answer.header("content-disposition"), "inline");
  ASSERT_NE(answer.header("x-content-type-options"), nullptr);
  EXPECT_EQ(*answer.header("x-content-type-options"), "nosniff");
  ASSERT_NE(answer.header("content-security-policy"), nullptr);
  // If the answer is opened as a page of its own, the sandbox stops scripts and the default source
  // of none stops it from loading anything.
  EXPECT_EQ(*answer.header("content-security-policy"), "sandbox; default-src 'none'");
  ASSERT_NE(answer.header("content-type"), nullptr);
  EXPECT_EQ(*answer.header("content-type"), "image/png");
  EXPECT_EQ(answer.body, bytes.substr(0, 100));

  const auto logged = board_.wait_for_requests(1);
  // Exactly one: the program does not ask for the head or the size in a request of its own first.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("path", ""), "/media/5.png");
  ASSERT_NE(header_of(logged[0], "range"), nullptr);
  EXPECT_EQ(*header_of(logged[0], "range"), "bytes=0-99");
}

// The way the page meets it: a browse fills the item cache from the board's
// answer (relative file URLs made absolute), then the post's media is viewed.
TEST_F(OnlineAsset, BrowsedPostsAreViewedThroughTheProgram) {
  const auto bytes = picture_bytes(1000);
  board_.add_file("5.png", bytes);
  board_.script("/media/5.png", {{"file", "5.png"}, {"content_type", "image/png"}});
  // The board names the program's own address as a file. Browsing still succeeds with such a post
  // in the list; the refusal comes when its media is asked for.
  const auto own = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/images";
  board_.script("/posts.json",
                {{"json", json::array({json{{"id", 5},
                                            {"tag_string", "cat"},
                                            {"rating", "g"},
                                            {"file_url", "/media/5.png"},
                                            {"image_width", 10},
                                            {"image_height", 10}},
                                       json{{"id", 6},
                                            {"tag_string", "cat"},
                                            {"rating", "g"},
                                            {"file_url", own},
                                            {"image_width", 10},
                                            {"image_height", 10}}})}});
  const auto page = server_.request("GET", "/api/online/sources/" + source_id_ + "/browse");
  ASSERT_EQ(page.status, 200) << page.body;
  // Only the listing was fetched: browsing does not load the media it finds.
  ASSERT_EQ(board_.wait_for_requests(1).size(), 1u);

  const auto partial = asset("5", "original", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(partial.status, 206) << partial.body;
  ASSERT_NE(partial.header("content-range"), nullptr);
  EXPECT_EQ(*partial.header("content-range"), "bytes 0-99/1000");
  ASSERT_NE(partial.header("content-disposition"), nullptr);
  EXPECT_EQ(*partial.header("content-disposition"), "inline");
  ASSERT_NE(partial.header("x-content-type-options"), nullptr);
  EXPECT_EQ(*partial.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(partial.body, bytes.substr(0, 100));

  // The capital B keeps the range from being passed on, so the whole file comes back with 200
  // instead of an error.
  const auto whole = asset("5", "original", {{"Range", "Bytes=0-99"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);

  const auto wrong_case = asset("5", "Original");
  EXPECT_EQ(wrong_case.status, 404);
  EXPECT_EQ(wrong_case.body, R"({"detail":"Requested media variant is unavailable"})");
  // The cache is the only source of asset URLs. The board is not searched for a post that was
  // never listed.
  const auto never_browsed = asset("77", "original");
  EXPECT_EQ(never_browsed.status, 404);
  EXPECT_EQ(never_browsed.body, R"({"detail":"Remote item is not in the browse cache"})");

  // Counted just before the request, so that the comparison covers this refusal alone.
  const auto requests_before = board_.requests().size();
  const auto own_service = asset("6", "original");
  EXPECT_EQ(own_service.status, 403);
  EXPECT_EQ(own_service.body, R"({"detail":"Remote sources cannot reach this program's own services"})");
  EXPECT_EQ(board_.requests().size(), requests_before);
}

TEST_F(OnlineAsset, OnlyAnExactBytesRangeIsPassedOn) {
  const auto bytes = picture_bytes(1000);
  board_.add_file("5.png", bytes);
  media_post("5", "/media/5.png", {{"file", "5.png"}, {"content_type", "image/png"}});

  struct Case {
    std::string range;
    bool passed_on;
  };
  // "bytes=0-0" is the smallest range, a single byte. A range in another unit or spelling is
  // dropped and not refused, so the viewer still gets the complete file.
  const std::vector<Case> cases{
      {"bytes=10-19", true},
      {"bytes=0-0", true},
      {"Bytes=0-99", false},
      {"BYTES=0-99", false},
      {"bytes=0-9\xff", false},
      {"bytes=0-9\x80", false},
      {"items=0-9", false},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto answer = asset("5", "original", {{"Range", c.range}});
    // The log grows over the whole test, so the expected total is raised before the wait and the
    // newest entry is the one for this case.
    const auto logged = board_.wait_for_requests(++seen);
    ASSERT_EQ(logged.size(), seen);
    const auto* range = header_of(logged.back(), "range");
    if (c.passed_on) {
      ASSERT_NE(range, nullptr);
      EXPECT_EQ(*range, c.range);
      EXPECT_EQ(answer.status, 206);
    } else {
      EXPECT_EQ(range, nullptr);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, bytes);
      EXPECT_EQ(answer.header("content-range"), nullptr);
    }
  }
}

TEST_F(OnlineAsset, VariantIsChosenByItsExactKind) {
  board_.script("/media/7-sample.jpg", {{"body_text", "sample bytes"}, {"content_type", "image/jpeg"}});
  board_.script("/media/7.jpg", {{"body_text", "original bytes"}, {"content_type", "image/jpeg"}});
  // The original comes first, so a route that simply took the first variant would fail the
  // "sample" case.
  cache_post("7", {{"original", board_.base_url() + "/media/7.jpg"},
                   {"sample", board_.base_url() + "/media/7-sample.jpg"}});

  struct Case {
    std::string kind;
    int status;
    std::string body_or_detail;
  };
  // Kinds differ by case, and a kind the post lacks is an error; no other variant is offered in
  // its place.
  const std::vector<Case> cases{
      {"original", 200, "original bytes"},
      {"sample", 200, "sample bytes"},
      {"Original", 404, "Requested media variant is unavailable"},
      {"thumbnail", 404, "Requested media variant is unavailable"},
      {"SAMPLE", 404, "Requested media variant is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto answer = asset("7", c.kind);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200)
      EXPECT_EQ(answer.body, c.body_or_detail);
    else
      EXPECT_EQ(detail_of(answer), c.body_or_detail);
  }
}

TEST_F(OnlineAsset, LookupRefusals) {
  // The cache accepts this text like any other URL. It is parsed only when the media is requested,
  // which makes it a 400 and not a corrupt row.
  cache_post("8", {{"original", "not a url"}});
  put_cache_row(source_id_, "9", "{");
  cache_post("10", {{"original", board_.base_url() + "/media/10.png"}});
  // Appends a second JSON value to a row that was valid, so the parser has to reject trailing
  // text. The lambda runs and releases its database handle before put_cache_row opens another to
  // write.
  put_cache_row(source_id_, "10", [&] {
    auto db = online::open_online_db(server_.data_dir());
    SQLite::Statement query(*db, "SELECT item_json FROM remote_item_cache WHERE remote_post_id='10'");
    query.executeStep();
    return query.getColumn(0).getString() + " []";
  }());

  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  // The unknown source is reported as such, ahead of the question whether the item is cached.
  const std::vector<Case> cases{
      {asset_path("404", "original"), 404, "Remote item is not in the browse cache"},
      {"/api/online/sources/00000000-0000-4000-8000-000000000000/items/8/asset/original", 404,
       "Remote source not found"},
      {asset_path("8", "original"), 400, "Invalid remote asset URL"},
      {asset_path("9", "original"), 500, "Remote item cache is corrupt"},
      {asset_path("10", "original"), 500, "Remote item cache is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = server_.request("GET", c.path);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // Not even post 10 led to a fetch, although the first part of its row holds a usable URL.
  EXPECT_TRUE(board_.requests().empty());
}

TEST_F(OnlineAsset, DisabledSourceStillShowsItsCachedPosts) {
  media_post("11", "/media/11.webp", {{"body_text", "webp bytes"}, {"content_type", "image/webp"}});
  // Switches the source off after its post has been cached; the flag does not block media that is
  // already known.
  const auto patch = server_.request("PATCH", "/api/online/sources/" + source_id_,
                                     {{"Content-Type", "application/json"}}, R"({"enabled":false})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  const auto answer = asset("11", "original");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "webp bytes");
}

// --- What may show as media ----------------------------------------------

TEST_F(OnlineAsset, OnlyMediaTypesShowInline) {
  struct Case {
    std::string upstream_type;
    std::string relayed_type;
    std::string disposition;
  };
  // The check ignores case, outer spaces and parameters, but an inline type is relayed as the
  // board spelled it. It needs a whole "image", "video" or "audio", a slash and a subtype, so
  // "imagery/png", "image/" and "video" fail. SVG is an image that can carry script, so it is sent
  // as a download.
  const std::vector<Case> cases{
      {"image/png", "image/png", "inline"},
      {"IMAGE/JPEG; q=1", "IMAGE/JPEG; q=1", "inline"},
      {"video/mp4", "video/mp4", "inline"},
      {"audio/ogg", "audio/ogg", "inline"},
      {"text/html", "application/octet-stream", "attachment"},
      {"text/html; charset=utf-8", "application/octet-stream", "attachment"},
      {"image/svg+xml", "application/octet-stream", "attachment"},
      {" Image/SVG+XML ; charset=utf-8", "application/octet-stream", "attachment"},
      {"application/javascript", "application/octet-stream", "attachment"},
      {"application/octet-stream", "application/octet-stream", "attachment"},
      {"imagery/png", "application/octet-stream", "attachment"},
      {"image/", "application/octet-stream", "attachment"},
      {"video", "application/octet-stream", "attachment"},
  };
  // Each case gets a post and a path of its own (100, 101 and so on), so no case sees the script
  // of another.
  int post = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream_type);
    const auto id = std::to_string(post++);
    // The same SVG markup goes out under each type. The decision rests on the declared type, and
    // the bytes must arrive unchanged even when they do not match it.
    media_post(id, "/media/" + id, {{"body_text", "<svg onload=alert(1)>"}, {"content_type", c.upstream_type}});
    const auto answer = asset(id, "original");
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_NE(answer.header("content-type"), nullptr);
    EXPECT_EQ(*answer.header("content-type"), c.relayed_type);
    ASSERT_NE(answer.header("content-disposition"), nullptr);
    EXPECT_EQ(*answer.header("content-disposition"), c.disposition);
    ASSERT_NE(answer.header("x-content-type-options"), nullptr);
    EXPECT_EQ(*answer.header("x-content-type-options"), "nosniff");
    ASSERT_NE(answer.header("content-security-policy"), nullptr);
    EXPECT_EQ(*answer.header("content-security-policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(answer.body, "<svg onload=alert(1)>");
  }
}

TEST_F(OnlineAsset, OnlyTheListedHeadersAreCopied) {
  media_post("12", "/media/12.gif",
             {{"body_text", "gif bytes"},
              {"content_type", "image/gif"},
              {"headers",
               {{"ETag", "\"tag\u00ff\""},
                {"Set-Cookie", "board=1"},
                {"Access-Control-Allow-Origin", "*"},
                {"Accept-Ranges", "bytes"},
                {"X-Board", "yes"}}}});
  const auto answer = asset("12", "original");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Relayed, this would set the board's cookie on the program's own origin.
  EXPECT_EQ(answer.header("set-cookie"), nullptr);
  // The value sent here contains a character outside ASCII.
  EXPECT_EQ(answer.header("etag"), nullptr);
  EXPECT_EQ(answer.header("x-board"), nullptr);
  // Copying the board's wildcard would allow pages of other sites to read the program's answer.
  EXPECT_EQ(answer.header("access-control-allow-origin"), nullptr);
  ASSERT_NE(answer.header("accept-ranges"), nullptr);
  EXPECT_EQ(*answer.header("accept-ranges"), "bytes");
  EXPECT_EQ(answer.body, "gif bytes");
}

// --- Redirects ------------------------------------------------------------

TEST_F(OnlineAsset, RedirectsAreFollowedUpToThree) {
  // The three hops use the three forms a Location can take: an absolute path, a relative one ("3"
  // seen from /hop/2 is /hop/3) and a full URL.
  board_.script("/hop/1", {{"redirect", "/hop/2"}});
  board_.script("/hop/2", {{"redirect", "3"}});
  board_.script("/hop/3", {{"redirect", board_.base_url() + "/hop/4"}});
  board_.script("/hop/4", {{"body_text", "arrived"}, {"content_type", "image/png"}});
  // Four redirects in a row, one more than allowed, over a mix of redirect statuses.
  board_.script("/loop/1", {{"redirect", "/loop/2"}, {"redirect_status", 301}});
  board_.script("/loop/2", {{"redirect", "/loop/3"}, {"redirect_status", 307}});
  board_.script("/loop/3", {{"redirect", "/loop/4"}, {"redirect_status", 308}});
  board_.script("/loop/4", {{"redirect", "/loop/5"}});
  board_.script("/loop/5", {{"body_text", "never"}, {"content_type", "image/png"}});
  cache_post("20", {{"original", board_.base_url() + "/hop/1"}});
  cache_post("21", {{"original", board_.base_url() + "/loop/1"}});

  // The scripted text is served whole with 200 despite the range, and the route relays that status
  // as it is.
  const auto followed = asset("20", "original", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(followed.status, 200) << followed.body;
  EXPECT_EQ(followed.body, "arrived");
  auto logged = board_.wait_for_requests(4);
  // Three redirects and the final answer make four requests.
  ASSERT_EQ(logged.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(logged[i].value("path", ""), "/hop/" + std::to_string(i + 1));
    // The range goes with every hop.
    ASSERT_NE(header_of(logged[i], "range"), nullptr);
    EXPECT_EQ(*header_of(logged[i], "range"), "bytes=0-3");
  }

  const auto refused = asset("21", "original");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(detail_of(refused), "Remote media exceeded redirect limit");
  logged = board_.wait_for_requests(8);
  // Four more than before. The fourth redirect was received but not followed, so /loop/5 was never
  // requested.
  ASSERT_EQ(logged.size(), 8u);
  EXPECT_EQ(logged.back().value("path", ""), "/loop/4");
}

TEST_F(OnlineAsset, BadRedirectsAreRefused) {
  struct Case {
    std::string name;
    json behaviour;
    std::string detail;
  };
  // A Location with a byte outside ASCII is treated like a missing one. The others are present,
  // but they either name a scheme other than HTTP or cannot be parsed, here because of an unclosed
  // IPv6 bracket.
  const std::vector<Case> cases{
      {"no-location", {{"redirect", "/x"}, {"omit_location", true}}, "Remote redirect omitted Location"},
      {"high-byte", {{"raw_location", "/media/\u00ff"}}, "Remote redirect omitted Location"},
      {"file", {{"redirect", "file:///etc/passwd"}}, "Remote redirect was invalid"},
      {"ftp", {{"redirect", "ftp://127.0.0.1/x"}}, "Remote redirect was invalid"},
      {"javascript", {{"redirect", "javascript:alert(1)"}}, "Remote redirect was invalid"},
      {"unparsable", {{"redirect", "http://[::1"}}, "Remote redirect was invalid"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media_post(c.name, "/bad/" + c.name, c.behaviour);
    const auto answer = asset(c.name, "original");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
    // Only the redirecting request reached the board.
    const auto logged = board_.wait_for_requests(++seen);
    EXPECT_EQ(logged.size(), seen);
  }
}

TEST_F(OnlineAsset, CredentialGoesOnlyToTheSourceOrigin) {
  // Added before the fetch, so the source has a credential that could leak to another origin.
  add_account("tok");
  test::FakeBoardOptions second_origin;
  // A second loopback address gives the other board a different host, and with it a different
  // origin, on the same machine.
  second_origin.address = "127.0.0.2";
  test::FakeBoard cdn(second_origin);
  // The chain leaves the source's origin and comes back: board, second board, board. That is two
  // redirects, within the limit.
  board_.script("/media/30.png", {{"redirect", cdn.base_url() + "/cdn/30.png"}});
  cdn.script("/cdn/30.png", {{"redirect", board_.base_url() + "/final/30.png"}});
  board_.script("/final/30.png", {{"body_text", "thirty"}, {"content_type", "image/png"}});
  cache_post("30", {{"original", board_.base_url() + "/media/30.png"}});

  const auto answer = asset("30", "original");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "thirty");

  const auto at_board = board_.wait_for_requests(2);
  const auto at_cdn = cdn.wait_for_requests(1);
  ASSERT_EQ(at_board.size(), 2u);
  ASSERT_EQ(at_cdn.size(), 1u);
  // Both requests to the source carry the token, the one after the detour included. So the choice
  // is made for each hop, and leaving the origin once does not lose the credential for good.
  for (const auto& logged : at_board) {
    ASSERT_NE(header_of(logged, "authorization"), nullptr);
    EXPECT_EQ(*header_of(logged, "authorization"), "Bearer tok");
    ASSERT_NE(header_of(logged, "user-agent"), nullptr);
    EXPECT_EQ(*header_of(logged, "user-agent"), "Hollowmere/2.1.0");
  }
  // Both header forms are checked, so that a credential sent the other way would be noticed too.
  EXPECT_EQ(header_of(at_cdn[0], "authorization"), nullptr);
  EXPECT_EQ(header_of(at_cdn[0], "x-api-key"), nullptr);
}

// Each hop connects to the address its own check approved: "cdn.test" is
// known only to the seam, so reaching the second board proves the system
// resolver was never asked. A name nobody knows is refused before asking.
TEST_F(OnlineAsset, EachHopConnectsToTheAddressItsCheckApproved) {
  // An empty result means that the name does not resolve, which is the case for every name but
  // "cdn.test".
  ResolverGuard resolver([](const std::string& host) -> std::optional<std::vector<boost::asio::ip::address>> {
    if (host == "cdn.test") return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.2")};
    return std::nullopt;
  });
  test::FakeBoardOptions second_origin;
  second_origin.address = "127.0.0.2";
  test::FakeBoard cdn(second_origin);
  cdn.script("/cdn/31.mp4", {{"body_text", "video bytes"}, {"content_type", "video/mp4"}});
  // The second board's port has to be in the URL, since the resolver supplies only an address.
  media_post("31", "/media/31.mp4", {{"redirect", "http://cdn.test:" + std::to_string(cdn.port()) + "/cdn/31.mp4"}});
  media_post("32", "/media/32.mp4", {{"redirect", "http://nowhere.test/32.mp4"}});

  const auto answer = asset("31", "original");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "video bytes");
  const auto at_cdn = cdn.requests();
  ASSERT_EQ(at_cdn.size(), 1u);
  ASSERT_NE(header_of(at_cdn[0], "host"), nullptr);
  EXPECT_EQ(*header_of(at_cdn[0], "host"), "cdn.test:" + std::to_string(cdn.port()));

  // The first hop succeeds and the redirect target does not resolve, so the error comes from the
  // check on the second hop.
  const auto unknown = asset("32", "original");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(detail_of(unknown), "Could not resolve source host");
}

// --- Answers that are not media -----------------------------------------

TEST_F(OnlineAsset, UnsuccessfulStatusesBecome503) {
  struct Case {
    std::string name;
    json behaviour;
    std::string detail;
  };
  // "missing" has no behaviour: its path is never scripted, and the board answers 404 for that.
  // Status 599 has no standard reason phrase, so the message shows a placeholder.
  const std::vector<Case> cases{
      {"missing", nullptr, "Remote media returned 404 Not Found"},
      {"broken", {{"status", 500}}, "Remote media returned 500 Internal Server Error"},
      {"gone", {{"status", 410}}, "Remote media returned 410 Gone"},
      {"odd", {{"status", 599}}, "Remote media returned 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.behaviour.is_null())
      cache_post(c.name, {{"original", board_.base_url() + "/nothing/" + c.name}});
    else
      media_post(c.name, "/status/" + c.name, c.behaviour);
    const auto answer = asset(c.name, "original");
    // The board's status moves into the detail text. Relayed as it is, a 404 could be mistaken for
    // the route's own answer about an unknown item.
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
}

TEST_F(OnlineAsset, DeclaredLengthAboveTwoGibibytesIsRefused) {
  // 2 GiB is 2,147,483,648 bytes, so this is one more. The declared length alone leads to the
  // refusal, as no body is ever sent.
  media_post("40", "/huge/40", {{"declared_length", 2147483649LL}, {"no_body", true}, {"content_type", "video/mp4"}});
  const auto answer = asset("40", "original");
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(detail_of(answer), "Remote media exceeds size limit");

  // Exactly 2 GiB passes: the head goes out with that length, and the body
  // breaks off when the board hangs up without sending it.
  media_post("41", "/huge/41", {{"declared_length", 2147483648LL}, {"no_body", true}, {"content_type", "video/mp4"}});
  // Read as a stream, because the answer promises 2 GiB and ends without any of it.
  const auto relayed = server_.stream(asset_path("41", "original"), 30s);
  EXPECT_EQ(relayed.status, 200);
  ASSERT_NE(relayed.header("content-length"), nullptr);
  EXPECT_EQ(*relayed.header("content-length"), "2147483648");
  EXPECT_TRUE(relayed.body.empty());
}

TEST_F(OnlineAsset, BodiesEndAtTheCap) {
  // Starts from the shipped limits and changes one, so the others stay as in normal use.
  auto limits = online::RemoteLimits{};
  limits.media_body_cap = 1000;
  online::set_remote_limits_for_tests(limits);

  // 1001 declared bytes against a cap of 1000: refused before the answer has begun, so an error
  // status is still possible.
  media_post("50", "/cap/declared-over", {{"generate_bytes", 1001}, {"content_type", "image/png"}});
  const auto over = asset("50", "original");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(detail_of(over), "Remote media exceeds size limit");

  // The cap itself is allowed; only more than 1000 is too much.
  media_post("51", "/cap/declared-at", {{"generate_bytes", 1000}, {"content_type", "image/png"}});
  const auto at = asset("51", "original");
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.body, generated(1000));

  // Without a declared length the relay counts and stops at the cap.
  media_post("52", "/cap/undeclared",
             {{"generate_bytes", 5000}, {"no_length", true}, {"content_type", "image/png"}});
  const auto undeclared = server_.stream(asset_path("52", "original"), 30s);
  EXPECT_EQ(undeclared.status, 200);
  EXPECT_EQ(undeclared.header("content-length"), nullptr);
  // The 200 has already gone out, so the relay can only cut the body short. How much arrives
  // before the cut may vary, hence an upper bound and a comparison with the matching start of the
  // pattern.
  EXPECT_LE(undeclared.body.size(), 1000u);
  EXPECT_EQ(undeclared.body, generated(5000).substr(0, undeclared.body.size()));
}

// --- Time limits ------------------------------------------------------------

TEST_F(OnlineAsset, StalledStreamEndsAndSteadyOneHasNoTotalLimit) {
  auto limits = online::RemoteLimits{};
  // Set as low as the stall window, so that the steady stream below can show that this limit ends
  // once the head has arrived.
  limits.media_head = 1s;
  limits.stall_window = 1s;
  // A stream has to deliver at least this many bytes in each one-second window.
  limits.stall_min_bytes = 200;
  online::set_remote_limits_for_tests(limits);

  // 10 bytes every 100 ms: about 100 bytes a window, under the minimum.
  media_post("60", "/slow/60",
             {{"generate_bytes", 20000}, {"drip_bytes", 10}, {"drip_interval_ms", 100}, {"content_type", "video/mp4"}});
  // Complete delivery would take 2000 drips of 100 ms, or 200 s. The 30 s allowed here is enough
  // only if the relay gives up on the stream.
  const auto stalled = server_.stream(asset_path("60", "original"), 30s);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_LT(stalled.body.size(), 20000u);
  EXPECT_EQ(stalled.body, generated(20000).substr(0, stalled.body.size()));

  // 400 bytes every 50 ms keeps going well past the head limit of 1 s.
  media_post("61", "/steady/61",
             {{"generate_bytes", 24000}, {"drip_bytes", 400}, {"drip_interval_ms", 50}, {"content_type", "video/mp4"}});
  // 60 drips of 50 ms take about 3 s, three times the head limit, at about 8000 bytes a second.
  // That is far above the minimum, so the whole body has to arrive.
  const auto steady = server_.stream(asset_path("61", "original"), 30s);
  EXPECT_EQ(steady.status, 200);
  EXPECT_EQ(steady.body, generated(24000));
}

TEST_F(OnlineAsset, TransportFailuresAnswerWithTheirText) {
  auto limits = online::RemoteLimits{};
  limits.media_head = 500ms;
  online::set_remote_limits_for_tests(limits);

  // The board takes the request and never answers, so the shortened head limit is what ends the
  // wait.
  media_post("70", "/silent/70", {{"silent", true}});
  const auto silent = asset("70", "original");
  EXPECT_EQ(silent.status, 503) << silent.body;
  // The wording comes from the transport, so it is not compared in full. It must only exist and
  // differ from the route's own "Remote media" messages.
  EXPECT_FALSE(detail_of(silent).empty());
  EXPECT_FALSE(detail_of(silent).starts_with("Remote media")) << detail_of(silent);

  media_post("71", "/gone/71", {{"body_text", "x"}, {"content_type", "image/png"}});
  // Stopped only after the post is cached, because the stored URL needs the port the board had.
  // The fetch then meets a port where nothing listens.
  board_.stop();
  const auto refused = asset("71", "original");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(detail_of(refused).empty());
  EXPECT_FALSE(detail_of(refused).starts_with("Remote media")) << detail_of(refused);
}

TEST_F(OnlineAsset, StreamsInFlightLeaveTheBlockingPoolFree) {
  // More relayed streams at once than the blocking pool has threads: each
  // is mid-body while a route that needs the pool still answers.
  const std::size_t streams = std::max<std::size_t>(4, std::thread::hardware_concurrency()) + 1;
  // 2000 drips of 50 ms last about 100 s, so no stream is finished while the test runs.
  media_post("90", "/video/90.mp4",
             {{"generate_bytes", 400000}, {"drip_bytes", 200}, {"drip_interval_ms", 50}, {"content_type", "video/mp4"}});
  std::vector<test::ClientConnection> viewers;
  for (std::size_t i = 0; i < streams; ++i) {
    viewers.push_back(server_.connect());
    // Written raw, because the request must be sent without waiting for the end of its body.
    viewers.back().write_raw("GET " + asset_path("90", "original") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server_.port()) + "\r\n\r\n");
  }
  for (auto& viewer : viewers) {
    // Reads up to the blank line that ends the head. After this loop each stream is known to have
    // started, and the check below cannot run too early.
    const auto head = viewer.read_raw(30s, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  }
  const auto listed = server_.request("GET", "/api/online/sources");
  EXPECT_EQ(listed.status, 200) << listed.body;
  // Hangs up now, as none of the streams would end by itself for a long time yet.
  for (auto& viewer : viewers) viewer.close();
}

// --- The program's own services ---------------------------------------------

// The program's online routes beside a stand-in for one of its own routes,
// which counts every request it gets.
std::atomic<int> own_route_requests{0};

// Mounts the real online routes, so sources and assets work as usual, and puts a counting handler
// on the path that the forbidden URLs name.
test::TestServer::Options with_counted_own_route() {
  test::TestServer::Options options;
  options.router = [](const std::shared_ptr<app::AppState>&) {
    server::Router router;
    router.mount("/api/online", routes::online::router());
    router.route(
        "GET", "/api/images",
        [](server::RequestContext&) -> boost::asio::awaitable<server::Response> {
          // Counts before answering, so any request that gets through leaves a trace even if the
          // route discards the reply.
          ++own_route_requests;
          co_return server::Response::json(json{{"items", json::array()}});
        },
        {.access = server::Access::Token});
    return router;
  };
  return options;
}

class OnlineAssetOwnServices : public OnlineAsset {
 protected:
  OnlineAssetOwnServices() : OnlineAsset(with_counted_own_route()) {}
};

TEST_F(OnlineAssetOwnServices, OwnPortsAreNeverFetched) {
  // The counter is shared by the whole process, so it is reset before the test relies on it.
  own_route_requests = 0;
  const auto own = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/images";
  std::optional<std::uint16_t> catalogue_port;
  // Keeps the port of the last catalogue entry that has one; which entry that is does not matter.
  // The assertion below stops the test if none has a port.
  for (const auto& addon : addons::manager::ADDON_CATALOG)
    if (addon.port) catalogue_port = addon.port;
  ASSERT_TRUE(catalogue_port);
  board_.script("/redirect/own", {{"redirect", own}});
  board_.script("/redirect/catalogue",
                {{"redirect", "http://127.0.0.1:" + std::to_string(*catalogue_port) + "/status"}});

  struct Case {
    std::string name;
    std::string url;
    // How much the board's log grows: 0 when the stored URL is refused at once, 1 when the refusal
    // comes at the redirect target.
    std::size_t board_requests;  // redirects the board answered
  };
  // "localhost" has to be recognized like the numeric address. Port 8790 is the default from the
  // settings and is refused although this server listens on a port of its own. The redirect cases
  // show that the check is repeated for the target of a hop.
  const std::vector<Case> cases{
      {"own", own, 0},
      {"own-localhost", "http://localhost:" + std::to_string(server_.port()) + "/api/images", 0},
      {"configured", "http://127.0.0.1:8790/api/images", 0},
      {"catalogue", "http://127.0.0.1:" + std::to_string(*catalogue_port) + "/status", 0},
      {"own-by-redirect", board_.base_url() + "/redirect/own", 1},
      {"catalogue-by-redirect", board_.base_url() + "/redirect/catalogue", 1},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_post(c.name, {{"original", c.url}});
    const auto answer = asset(c.name, "original");
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(detail_of(answer), "Remote sources cannot reach this program's own services");
    // The log is never cleared, so the expected count adds up over the cases.
    seen += c.board_requests;
    EXPECT_EQ(board_.requests().size(), seen);
  }
  // The answers came after the refusals, so any request would have been
  // counted by now.
  EXPECT_EQ(own_route_requests.load(), 0);
}

TEST_F(OnlineAsset, SourceOnTheNetworkCannotReachThisComputer) {
  // Nothing has to answer at this address: registering a source does not contact it, and the test
  // never fetches from it.
  const auto lan_source = add_source("http://192.168.1.20:8080");
  ASSERT_FALSE(lan_source.empty());
  board_.script("/media/80.png", {{"body_text", "x"}, {"content_type", "image/png"}});
  // Stores a loopback URL under the LAN source. The board would serve the file, so the refusal is
  // due only to which source the post belongs to.
  cache_post("80", {{"original", board_.base_url() + "/media/80.png"}}, lan_source);
  const auto answer =
      server_.request("GET", "/api/online/sources/" + lan_source + "/items/80/asset/original");
  // Permission for the local network does not extend to this computer itself; a source elsewhere
  // on the network is still kept from it.
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_EQ(detail_of(answer), "Only sources on this computer may reach loopback addresses");
  EXPECT_TRUE(board_.requests().empty());
}

// --- TLS ----------------------------------------------------------------------

TEST(OnlineAssetTls, MediaComesOverHttpsOnlyFromAVerifiedBoard) {
  test::TempDir certificates;
  // The certificate covers both names, so in the failing case below the host name is not what is
  // wrong.
  const auto trusted = test::make_test_ca(certificates.path() / "good", {"localhost", "127.0.0.1"});
  const auto bytes = picture_bytes(500);
  struct Case {
    std::string name;
    std::optional<std::string> cert_file;
    int status;
  };
  // Both boards present the same certificate. Only the authority the program is told to accept
  // differs.
  const std::vector<Case> cases{
      {"trusted", trusted.ca_cert.string(), 206},
      {"unknown authority", std::nullopt, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBoardOptions options;
    options.tls = trusted;
    test::FakeBoard board(options);
    board.add_file("1.png", bytes);
    board.script("/media/1.png", {{"file", "1.png"}, {"content_type", "image/png"}});
    // Set before the server is built, so that the program finds it whenever it loads its
    // authorities, and put back when the case ends.
    test::ScopedEnv env("SSL_CERT_FILE", c.cert_file);
    test::TestServer server;
    // Uses the name and not the address; "localhost" is one of the names in the certificate.
    const auto base = "https://localhost:" + std::to_string(board.port());
    const auto id = register_local_source(server, base);
    cache_media(server.data_dir(), id, "1", {{"original", base + "/media/1.png"}});

    const auto answer = server.request("GET", "/api/online/sources/" + id + "/items/1/asset/original",
                                       {{"Range", "bytes=100-199"}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 206) {
      // Range 100-199 is 100 bytes from offset 100, so ranges work over TLS as they do over plain
      // HTTP.
      EXPECT_EQ(answer.body, bytes.substr(100, 100));
      EXPECT_EQ(board.requests().size(), 1u);
    } else {
      EXPECT_NE(detail_of(answer).find("certificate verify failed"), std::string::npos) << answer.body;
      // Verification fails during the handshake, before any HTTP request is sent, so the board has
      // nothing to log.
      EXPECT_TRUE(board.requests().empty());
    }
  }
}

}  // namespace
