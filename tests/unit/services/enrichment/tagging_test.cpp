/*
 * Runs the tagging code against a temporary library with its SQLite databases and against a fake
 * sidecar on a loopback port. Plain table tests feed JSON straight to the parsers. The fixture
 * tests set up rows and files, call the task, and compare the stored links, post_count and
 * tagged_count with what the predictions should leave behind. Tag names and counts live in the
 * library database while links live in one database per directory, so much of the checking
 * compares the two. The last tests cover concurrent work, broken locks and the path through the
 * task queue.
 */
#include "services/enrichment/tagging.h"

#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/image_library.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::task_queue;
using namespace std::chrono_literals;
using nlohmann::json;
using services::task_queue::TagRequest;
using util::DomainError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// With this token co_await yields a tuple that starts with the error code instead of throwing, so
// a client that hangs up ends its coroutine quietly.
constexpr auto with_error = asio::as_tuple(asio::use_awaitable);
// Handed out by the lookups below; the prediction test expects it back in the request's token
// header.
constexpr const char* TOKEN = "sesame";

// What the fake tagger saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string token;
  std::string content_type;
  // A discarded JSON value when the request body did not parse, since the server parses without
  // exceptions.
  json body;
};

// What it answers.
struct Answer {
  unsigned status = 200;
  std::string body;
  // An initialiser that gives just a status and a body keeps this type; the charset cases override
  // it.
  std::string content_type = "application/json";
};

// An Auto Tagger sidecar on a loopback port: answers every request with what
// `answer` gives for it (called on one of the server's threads, so it may
// wait) and records them all.
class FakeTagger {
 public:
  using Respond = std::function<Answer(const Seen&)>;

  // The function is moved into place before the server member starts, so no server thread can find
  // it empty.
  explicit FakeTagger(Respond respond) : respond_(std::move(respond)) {}

  std::string url() const { return server_.url(); }

  // Returns a copy made under the lock, because server threads may still be appending while a test
  // looks.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Captures the URL by value, so the returned function holds no pointer to this object, though
  // the URL answers just as long as the server runs. A slash is added at the end, yet the
  // prediction test expects the target "/predict", so the task has to cope with slashes there.
  services::SidecarLookup lookup() const {
    return [url = url()](std::string_view) -> std::variant<services::SidecarAccess, std::string> {
      return services::SidecarAccess{url + "/", TOKEN, nullptr};
    };
  }

 private:
  // A waiting answer holds up one server thread. Eight threads match the eight workers of the
  // concurrency test, so each worker can have a request in progress.
  static test::LoopbackHttpServer::Options options() {
    test::LoopbackHttpServer::Options options;
    options.threads = 8;
    return options;
  }

  // Handles one request per call: read, record, ask `respond_`, write. The order matters, because
  // a test that has its answer may look at `seen()` at once and must find the request there.
  asio::awaitable<void> serve(beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The buffer and the request are locals of the coroutine and stay alive across the suspension.
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, with_error);
    if (read_error) co_return;
    Seen seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    seen.token = std::string(request["X-Quillmarsh-Sidecar-Token"]);
    seen.content_type = std::string(request[http::field::content_type]);
    // The last argument turns exceptions off: a malformed body becomes a discarded value and the
    // request is still recorded and answered.
    seen.body = json::parse(request.body(), nullptr, false);
    {
      // The lock covers just the append. Held across `respond_`, it would make a slow answer block
      // the other requests and `seen()`.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    // Runs synchronously on the server thread, which is what lets a test delay the answer or
    // change the database while the task waits.
    const Answer answer = respond_(seen);
    // The 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    response.set(http::field::content_type, answer.content_type);
    response.body() = answer.body;
    // Sets the Content-Length from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    // The write error is dropped on purpose: in the "too slow" case the client has given up by the
    // time the answer is ready.
    co_await http::async_write(stream, response, with_error);
  }

  // Members are built in this order and destroyed in reverse, so the callback, the mutex and the
  // list exist before the server starts and outlast its threads.
  Respond respond_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Last: its threads end before what they touch goes.
  test::LoopbackHttpServer server_{options(), [this](beast::tcp_stream& stream) { return serve(stream); }};
};

// Fills the string alternative of the variant, which the task reads as "no access" and quotes as
// the status in its error.
services::SidecarLookup not_running(std::string status) {
  return [status](std::string_view) -> std::variant<services::SidecarAccess, std::string> { return status; };
}

// A port with nothing listening: connections are refused.
std::string closed_url() {
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns, so
  // the number names a port that was just released.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// `tags` goes in unchecked, so malformed elements reach the parser under test. The extra "rating"
// key must not disturb it.
std::string tagger_answer(const json& tags) { return json{{"rating", "general"}, {"tags", tags}}.dump(); }

// A library whose directories 1 to 3 have databases and whose image 7 of
// directory 3 is a picture on disk.
class Tagging : public ::testing::Test {
 protected:
  // The added directories take the ids 2 and 3, in this order; the tests rely on "third" being
  // directory 3.
  Tagging() {
    fixture.add_directory(fixture.media / "second");
    fixture.add_directory(fixture.media / "third");
    picture_path = fixture.media / "third" / "picture.png";
    fixture.picture(picture_path, 10);
    // The id is fixed at 7 so that requests and expected error texts can name it literally.
    images.add_image(3, {.id = 7, .files = {{.path = picture_path.string()}}});
  }

  const db::library::Library& library() const { return *fixture.library; }

  // Columns come back joined by '|': a category and a post_count read as "character|1".
  std::string library_row(const std::string& sql) const {
    auto connection = fixture.library_db();
    return test::LibraryFixture::row(*connection, sql);
  }
  // Gives the single integer a query selects, so it serves for ids as well as for counts.
  std::int64_t library_count(const std::string& sql) const {
    auto connection = fixture.library_db();
    return test::LibraryFixture::count(*connection, sql);
  }
  std::string directory_row(std::int64_t directory_id, const std::string& sql) const {
    auto connection = fixture.directory_db(directory_id);
    return test::LibraryFixture::row(*connection, sql);
  }
  std::int64_t directory_count(std::int64_t directory_id, const std::string& sql) const {
    auto connection = fixture.directory_db(directory_id);
    return test::LibraryFixture::count(*connection, sql);
  }
  // Raw SQL touches just the rows it names. Neither post_count nor tagged_count follows, so tests
  // that need them right set them afterwards.
  void directory_exec(std::int64_t directory_id, const std::string& sql) const {
    fixture.directory_db(directory_id)->exec(sql);
  }
  void library_exec(const std::string& sql) const { fixture.library_db()->exec(sql); }

  // Links over every directory database to the tag named `name`.
  std::int64_t links_to(const std::string& name) const {
    // Tag ids are shared by the whole library, so one id finds the links in each directory
    // database. The sum is what post_count should hold.
    const auto id = library_count("SELECT id FROM tags WHERE name = '" + name + "'");
    std::int64_t links = 0;
    for (std::int64_t directory = 1; directory <= 3; ++directory)
      links += directory_count(directory, "SELECT COUNT(*) FROM image_tags WHERE tag_id = " + std::to_string(id));
    return links;
  }

  // A manual link of the image to the tag `name` (created with post_count 0 when new).
  void link_manually(std::int64_t directory_id, std::int64_t image_id, const std::string& name,
                     const std::string& confidence = "NULL") {
    // The link is added without raising post_count; a test that compares counts sets it itself.
    const auto tag = images.tag_id(name);
    // `confidence` is pasted in as SQL text, so both "NULL" and a number such as "0.25" work.
    directory_exec(directory_id, fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) "
                                             "VALUES ({}, {}, {}, 1)",
                                             image_id, tag, confidence));
  }

  // Every directory's tagged_count as the rescans count it.
  void recount_tagged() {
    // The count comes from one database and is written to another. DISTINCT makes an image with
    // several links count once.
    for (std::int64_t directory = 1; directory <= 3; ++directory)
      library_exec(fmt::format("UPDATE watch_directories SET tagged_count = {} WHERE id = {}",
                               directory_count(directory, "SELECT COUNT(DISTINCT image_id) FROM image_tags"),
                               directory));
  }

  std::int64_t tagged_count(std::int64_t directory_id) const {
    return library_count("SELECT tagged_count FROM watch_directories WHERE id = " + std::to_string(directory_id));
  }

  // The text of the error the task ends with; "" when it succeeds.
  static std::string outcome(const std::function<void()>& task) {
    // Catches DomainError alone. Another kind of exception passes through, so it cannot be
    // mistaken for an expected failure text.
    try {
      task();
      return "";
    } catch (const DomainError& error) {
      return error.text();
    }
  }

  test::LibraryFixture fixture;
  // Refers to the fixture's library, so it has to be declared after `fixture`.
  test::ImageLibrary images{*fixture.library};
  std::filesystem::path picture_path;
};

// ---------------------------------------------------------------------------
// Reading a prediction
// ---------------------------------------------------------------------------

TEST(TagPrediction, ElementsAreCheckedNormalisedMergedAndOrdered) {
  struct Case {
    std::string elements;  // the `tags` array as JSON text
    // The expected result in its final order; left empty when the case expects an error.
    std::vector<PredictedTag> tags;
    std::string error;  // the DomainError text when rejected
  };
  const std::string no_name = "Internal error: Auto Tagger returned a tag without a name";
  // The text carries the normalised name, which is why the element named " X " is reported as 'x'.
  const std::string bad_confidence = "Internal error: Auto Tagger returned invalid confidence for tag 'x'";
  // In the last case the order is that of UTF-8 bytes: "ä" begins with 0xC3, which is above "z" at
  // 0x7A, so "äpfel_baum" follows "zeta". A category, unlike a name, is neither trimmed nor
  // lower-cased: "General" and " meta" are refused, while a null or a number falls back to
  // "general".
  const std::vector<Case> cases = {
      {"[]", {}, ""},
      // Three spellings of one name: the highest confidence wins with its category.
      {R"([{"confidence":0.4,"name":"Long Hair"},{"category":"character","confidence":0.9,"name":" long hair "},
          {"confidence":0.5,"name":"long_hair"}])",
       {{"long_hair", "character", 0.9}},
       ""},
      {R"([{"name":" \t\u3000 ","confidence":0.5}])", {}, no_name},
      {R"([{"name":"","confidence":0.5}])", {}, no_name},
      {R"([{"confidence":0.5}])", {}, no_name},
      {R"([{"name":5,"confidence":0.5}])", {}, no_name},
      {R"(["x"])", {}, no_name},
      {R"([{"name":"ok","confidence":0.5},{"name":"  "}])", {}, no_name},
      // Confidences.
      {R"([{"name":"x","confidence":1}])", {{"x", "general", 1.0}}, ""},
      {R"([{"name":"x","confidence":0}])", {{"x", "general", 0.0}}, ""},
      {R"([{"name":"x","confidence":-0.0}])", {{"x", "general", 0.0}}, ""},
      {R"([{"name":"x","confidence":1.0}])", {{"x", "general", 1.0}}, ""},
      {R"([{"name":"x","confidence":1.0001}])", {}, bad_confidence},
      {R"([{"name":"x","confidence":-0.5}])", {}, bad_confidence},
      {R"([{"name":"x","confidence":"0.9"}])", {}, bad_confidence},
      {R"([{"name":"x","confidence":true}])", {}, bad_confidence},
      {R"([{"name":"x"}])", {}, bad_confidence},
      {R"([{"name":" X ","confidence":2}])", {}, bad_confidence},
      // Categories.
      {R"([{"name":"x","confidence":0.5}])", {{"x", "general", 0.5}}, ""},
      {R"([{"name":"x","confidence":0.5,"category":null}])", {{"x", "general", 0.5}}, ""},
      {R"([{"name":"x","confidence":0.5,"category":5}])", {{"x", "general", 0.5}}, ""},
      {R"([{"name":"x","confidence":0.5,"category":"meta"}])", {{"x", "meta", 0.5}}, ""},
      {R"([{"name":"x","confidence":0.5,"category":"General"}])", {},
       "Internal error: Auto Tagger returned invalid category 'General' for tag 'x'"},
      {R"([{"name":"x","confidence":0.5,"category":" meta"}])", {},
       "Internal error: Auto Tagger returned invalid category ' meta' for tag 'x'"},
      // Equal confidences keep the first; a lower one never replaces.
      {R"([{"name":"a","confidence":0.5,"category":"artist"},{"name":"A","confidence":0.5,"category":"meta"},
          {"name":"a","confidence":0.1,"category":"copyright"}])",
       {{"a", "artist", 0.5}},
       ""},
      // Unicode lower case, byte order of the names, other keys ignored.
      {R"([{"name":"Zeta","confidence":0.1},{"name":"ÄPFEL Baum","confidence":0.2,"extra":1},
          {"name":"alpha","confidence":0.3}])",
       {{"alpha", "general", 0.3}, {"zeta", "general", 0.1}, {"äpfel_baum", "general", 0.2}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elements);
    const auto elements = json::parse(c.elements);
    try {
      const auto tags = parse_predicted_tags(elements);
      // Reached when nothing was thrown, so a case that expects an error fails here. The catch
      // below covers the opposite: a text where none was expected.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(tags, c.tags);
      // -0.0 compares equal to 0.0, so the comparison above cannot tell them apart. The sign bit
      // shows that negative zero was really turned into plain zero.
      for (const auto& tag : tags) EXPECT_FALSE(std::signbit(tag.confidence));
    } catch (const DomainError& error) {
      EXPECT_EQ(error.text(), c.error);
    }
  }
}

// The parser must insist on integers without judging their value: negative ids pass, while strings
// and floats count as missing.
TEST(TagPayload, ImageAndDirectoryAreRequiredIntegersAndOtherKeysAreIgnored) {
  struct Case {
    json payload;
    std::string error;
    // Compared just for accepted payloads; rejected cases leave it at its defaults.
    TagRequest request;
  };
  // 7.0 is a float in JSON and therefore refused although its value is whole. 9223372036854775808
  // is 2^63, one more than a signed 64-bit id can hold. The null payload lacks both ids and is
  // reported for image_id, so that one is checked first.
  const std::vector<Case> cases = {
      {json{{"directory_id", 3}, {"image_id", 7}}, "", {7, 3, std::nullopt}},
      {json{{"directory_id", -3}, {"image_id", -7}, {"library_id", "abc"}, {"image_path", "/a.png"}},
       "",
       {-7, -3, std::string("abc")}},
      {json{{"directory_id", 3}}, "Internal error: Missing image_id in tag task", {}},
      {json{{"directory_id", 3}, {"image_id", 7.0}}, "Internal error: Missing image_id in tag task", {}},
      {json{{"directory_id", 3}, {"image_id", 9223372036854775808ULL}}, "Internal error: Missing image_id in tag task",
       {}},
      {json{{"image_id", 7}}, "Internal error: Missing directory_id in tag task", {}},
      {json{{"image_id", 7}, {"directory_id", "3"}}, "Internal error: Missing directory_id in tag task", {}},
      {nullptr, "Internal error: Missing image_id in tag task", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    try {
      const auto request = TagRequest::parse(c.payload);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(request.image_id, c.request.image_id);
      EXPECT_EQ(request.directory_id, c.request.directory_id);
      EXPECT_EQ(request.library_id, c.request.library_id);
    } catch (const DomainError& error) {
      EXPECT_EQ(error.text(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// The body
// ---------------------------------------------------------------------------

TEST_F(Tagging, APredictionReplacesAutomaticLinksKeepsManualOnesAndRecountsEveryDirectory) {
  // Image 7 of directory 3 has only a manual link to sky.
  link_manually(3, 7, "sky", "0.25");
  // Matches the one link made above, so the counts start out consistent.
  library_exec("UPDATE tags SET post_count = 1 WHERE name = 'sky'");
  // Image 1 of directory 2 has no tags yet.
  const auto second_path = fixture.media / "second" / "other.png";
  // The file has to exist on disk, since a row alone does not make an image available.
  fixture.picture(second_path, 20);
  images.add_image(2, {.id = 1, .files = {{.path = second_path.string()}}});
  // Gives the starting point asserted next: directory 3 counts image 7 through its manual link,
  // directory 2 counts nothing.
  recount_tagged();
  ASSERT_EQ(tagged_count(3), 1);
  ASSERT_EQ(tagged_count(2), 0);
  // A directory database that cannot be opened is left out of the counts.
  test::write_file(fixture.library->directory_dbs().base_dir() / "99.db", "not a database at all");

  // Image 7 gets three spellings of one name; another image gets the same tag with a different
  // category, plus sky.
  FakeTagger tagger([](const Seen& seen) {
    if (seen.body.value("image_id", 0) == 7)
      return Answer{200, R"({"rating":"general","tags":[{"confidence":0.4,"name":"Long Hair"},)"
                         R"({"category":"character","confidence":0.9,"name":" long hair "},)"
                         R"({"confidence":0.5,"name":"long_hair"}]})"};
    return Answer{200, tagger_answer({{{"name", "long_hair"}, {"confidence", 0.6}, {"category", "general"}},
                                      {{"name", "sky"}, {"confidence", 0.7}}})};
  });
  test::LogCapture logs;
  // The request lists the image before the directory. The braced 2s is the time allowed for the
  // sidecar's answer.
  run_tag_task(tagger.lookup(), library(), {7, 3, std::nullopt}, {2s});

  const auto seen = tagger.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/predict");
  EXPECT_EQ(seen[0].token, TOKEN);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compares the whole object, so an additional key in the request would fail too.
  EXPECT_EQ(seen[0].body, (json{{"file_path", picture_path.string()}, {"image_id", 7}}));

  // "character" comes from the spelling with confidence 0.9, the highest of the three. The merged
  // tag has one link, hence the count of 1.
  EXPECT_EQ(library_row("SELECT category, post_count FROM tags WHERE name = 'long_hair'"), "character|1");
  const auto long_hair = library_count("SELECT id FROM tags WHERE name = 'long_hair'");
  const auto sky = library_count("SELECT id FROM tags WHERE name = 'sky'");
  EXPECT_EQ(directory_row(3, "SELECT image_id, confidence, is_manual FROM image_tags WHERE tag_id = " +
                                 std::to_string(long_hair)),
            "7|0.9|0");
  // Sky was not predicted for image 7, yet its manual link stays, with its own confidence.
  EXPECT_EQ(directory_row(3, "SELECT image_id, confidence, is_manual FROM image_tags WHERE tag_id = " +
                                 std::to_string(sky)),
            "7|0.25|1");
  // One automatic and one manual link: the three predicted elements became a single row.
  EXPECT_EQ(directory_count(3, "SELECT COUNT(*) FROM image_tags"), 2);
  // The log counts the elements the sidecar sent, 3 here, and not the one tag left after merging.
  EXPECT_TRUE(logs.contains("[TaskQueue] Tagged directory #3 image #7 with 3 automatic tags"));
  // Image 7 was already counted for its manual link, so a second tag on it changes nothing.
  EXPECT_EQ(tagged_count(3), 1);

  // The same tag from another directory: the stored category stays, the count covers both databases, a tag the
  // image has manually elsewhere gets its automatic link here, and the directory counts its first tagged image.
  run_tag_task(tagger.lookup(), library(), {1, 2, std::nullopt}, {2s});
  // The second answer says "general", but the stored tag keeps "character". One link in directory
  // 3 and one in directory 2 make 2.
  EXPECT_EQ(library_row("SELECT category, post_count FROM tags WHERE name = 'long_hair'"), "character|2");
  // The manual link in directory 3 and the new automatic one in directory 2; both kinds count.
  EXPECT_EQ(library_row("SELECT post_count FROM tags WHERE name = 'sky'"), "2");
  EXPECT_EQ(links_to("long_hair"), 2);
  EXPECT_EQ(links_to("sky"), 2);
  EXPECT_EQ(tagged_count(2), 1);
  EXPECT_TRUE(logs.contains("[TaskQueue] Skipping unavailable directory #99 during tag count refresh"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Tagged directory #2 image #1 with 2 automatic tags"));
}

TEST_F(Tagging, AnEmptyPredictionRemovesAutomaticLinksKeepsManualOnesAndRecountsWhatItRemoved) {
  // `.tags` links image 8 to cloud. That link and the one inserted for image 7 below make up the
  // post_count of 2.
  images.add_image(3, {.id = 8, .files = {{.path = picture_path.string() + ".b.png"}}, .tags = {"cloud"}});
  fixture.picture(picture_path.string() + ".b.png", 30);
  // This link is what keeps image 7 tagged after the empty prediction has taken its automatic one.
  link_manually(3, 7, "sky");
  const auto cloud = images.tag_id("cloud");
  // is_manual is left to its column default, and the test needs this link to count as automatic.
  directory_exec(3, fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence) VALUES (7, {}, 0.8)", cloud));
  library_exec("UPDATE tags SET post_count = 2 WHERE name = 'cloud'");
  recount_tagged();
  ASSERT_EQ(tagged_count(3), 2);

  FakeTagger tagger([](const Seen&) { return Answer{200, R"({"tags":[]})"}; });
  test::LogCapture logs;
  run_tag_task(tagger.lookup(), library(), {7, 3, std::nullopt}, {2s});
  // A leftover cloud link would add a second entry to the concatenation, so one comparison shows
  // both what was removed and what was kept.
  EXPECT_EQ(directory_row(3, "SELECT group_concat(tag_id || ':' || is_manual) FROM image_tags WHERE image_id = 7"),
            std::to_string(images.tag_id("sky")) + ":1");
  // Cloud is not in the new prediction; its count falls because the recount also covers tags that
  // lost a link.
  EXPECT_EQ(library_row("SELECT post_count FROM tags WHERE name = 'cloud'"), "1");
  EXPECT_TRUE(logs.contains("[TaskQueue] Tagged directory #3 image #7 with 0 automatic tags"));
  // Image 7 still has sky and image 8 still has cloud, so both stay counted.
  EXPECT_EQ(tagged_count(3), 2);

  // The only automatic link of image 8 goes: the directory has one tagged image less, the tag stays with count 0.
  run_tag_task(tagger.lookup(), library(), {8, 3, std::nullopt}, {2s});
  EXPECT_EQ(tagged_count(3), 1);
  // The row must still exist to give "0". Losing the last link does not delete a tag that was
  // there before the attempt.
  EXPECT_EQ(library_row("SELECT post_count FROM tags WHERE name = 'cloud'"), "0");
}

TEST_F(Tagging, AVideoCompletesAtOnceWithoutAskingTheSidecar) {
  // The mixed capitals check that the extension is compared without regard to case.
  for (const std::string name : {"clip.MP4", "clip.webm", "clip.Mkv"}) {
    SCOPED_TRACE(name);
    const auto path = fixture.media / "third" / name;
    test::write_file(path, "video bytes");
    const auto id = images.add_image(3, {.files = {{.extension = "mp4", .path = path.string()}}});
    std::atomic<int> asked{0};
    // Answers "Stopped", so a task that did ask would also fail with the not-running error,
    // besides raising the counter.
    services::SidecarLookup lookup = [&](std::string_view) -> std::variant<services::SidecarAccess, std::string> {
      ++asked;
      return std::string("Stopped");
    };
    // An empty outcome means the task finished as a success and not as a failure that the queue
    // would retry.
    EXPECT_EQ(outcome([&] { run_tag_task(lookup, library(), {id, 3, std::nullopt}, {2s}); }), "");
    EXPECT_EQ(asked.load(), 0);
  }
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM tags"), 0);
}

// Each row sets up one way for the sidecar or its answer to go wrong. After each, the tags, links
// and counts must be just as before.
TEST_F(Tagging, EachFailureHasItsTextAndStoresNothing) {
  link_manually(3, 7, "sky", "0.5");
  // A tag without links. The "blank name" case predicts it ahead of a broken element, so storing
  // elements one by one as they are read would show up in the link snapshot.
  images.tag_id("old");
  recount_tagged();
  struct Case {
    std::string name;
    // Takes the case's own fake because its URL is not known until that server has started.
    std::function<services::SidecarLookup(const FakeTagger&)> lookup;
    Answer answer;
    std::string error;
    bool prefix = false;  // the error starts with `error` (the rest is the client's or parser's text)
    // The time the task may wait for the sidecar; the "too slow" case lowers it to 300 ms against
    // a delay of 1500 ms.
    std::chrono::milliseconds timeout = 2s;
    std::chrono::milliseconds delay{0};
  };
  const auto running = [](const FakeTagger& tagger) { return tagger.lookup(); };
  const std::string long_body(5000, 'a');
  std::string umlauts;
  // The two bytes are "ä" in UTF-8, so the string holds 5000 characters in 10000 bytes.
  for (int i = 0; i < 5000; ++i) umlauts += "\xC3\xA4";
  // Error bodies are cut to 2048 characters after decoding. For the ASCII body that is 2048 bytes;
  // for the umlauts it is 4096, as each takes two. The charset case sends "é" as the single byte
  // E9 and expects C3 A9. An empty lookup function is treated like a stopped sidecar.
  const std::vector<Case> cases = {
      {"not installed", [](const FakeTagger&) { return not_running("NotInstalled"); }, {},
       "Internal error: Auto Tagger is not running for directory 3, image 7 (status: NotInstalled)"},
      {"stopped", [](const FakeTagger&) { return not_running("Stopped"); }, {},
       "Internal error: Auto Tagger is not running for directory 3, image 7 (status: Stopped)"},
      {"error status", [](const FakeTagger&) { return not_running("Error(\"said \\\"no\\\"\\nthen\")"); }, {},
       "Internal error: Auto Tagger is not running for directory 3, image 7 "
       "(status: Error(\"said \\\"no\\\"\\nthen\"))"},
      {"no lookup", [](const FakeTagger&) { return services::SidecarLookup(); }, {},
       "Internal error: Auto Tagger is not running for directory 3, image 7 (status: Stopped)"},
      {"no url",
       [](const FakeTagger&) -> services::SidecarLookup {
         return [](std::string_view) -> std::variant<services::SidecarAccess, std::string> {
           // Nothing remains of this URL once its slashes are stripped, which has to count as
           // having no URL.
           return services::SidecarAccess{"///", TOKEN, nullptr};
         };
       },
       {},
       "Internal error: Auto Tagger URL is unavailable for directory 3, image 7"},
      {"refused",
       [](const FakeTagger&) -> services::SidecarLookup {
         // The port is picked once, when the lookup is made, and stays fixed for later calls.
         return [url = closed_url()](std::string_view) -> std::variant<services::SidecarAccess, std::string> {
           return services::SidecarAccess{url, TOKEN, nullptr};
         };
       },
       {},
       "Internal error: Failed to reach Auto Tagger for directory 3, image 7: ",
       true},
      {"too slow", running, {200, R"({"tags":[]})"},
       "Internal error: Failed to reach Auto Tagger for directory 3, image 7: ", true, 300ms, 1500ms},
      {"model not loaded", running, {503, R"({"detail":"Model not loaded"})"},
       "Internal error: Auto Tagger returned 503 Service Unavailable for directory 3, image 7: "
       R"({"detail":"Model not loaded"})"},
      {"long error body", running, {500, long_body, "text/plain"},
       "Internal error: Auto Tagger returned 500 Internal Server Error for directory 3, image 7: " +
           long_body.substr(0, 2048)},
      {"characters, not bytes", running, {404, umlauts, "text/plain; charset=utf-8"},
       "Internal error: Auto Tagger returned 404 Not Found for directory 3, image 7: " + umlauts.substr(0, 4096)},
      {"named charset", running, {500, "caf\xE9", "text/plain; charset=\"ISO-8859-1\""},
       "Internal error: Auto Tagger returned 500 Internal Server Error for directory 3, image 7: caf\xC3\xA9"},
      {"empty error body", running, {502, ""},
       "Internal error: Auto Tagger returned 502 Bad Gateway for directory 3, image 7: "},
      {"not json", running, {200, "not json"},
       "Internal error: Failed to parse Auto Tagger response for directory 3, image 7: [json.exception.parse_error",
       true},
      {"no tags", running, {200, R"({"rating":"general"})"},
       "Internal error: Auto Tagger response omitted tags for directory 3, image 7"},
      {"tags not an array", running, {200, R"({"tags":{"x":1}})"},
       "Internal error: Auto Tagger response omitted tags for directory 3, image 7"},
      {"array answer", running, {200, "[]"},
       "Internal error: Auto Tagger response omitted tags for directory 3, image 7"},
      {"blank name", running, {200, tagger_answer({{{"name", "old"}, {"confidence", 0.5}}, {{"name", " "}}})},
       "Internal error: Auto Tagger returned a tag without a name"},
      {"confidence above 1", running, {200, R"({"tags":[{"confidence":1.5,"name":"x"}]})"},
       "Internal error: Auto Tagger returned invalid confidence for tag 'x'"},
      {"capital category", running, {200, R"({"tags":[{"confidence":0.5,"name":"x","category":"General"}]})"},
       "Internal error: Auto Tagger returned invalid category 'General' for tag 'x'"},
      {"answer over 16 MiB", running, {200, std::string(kMaxTaggerAnswerBytes + 1, ' ')},
       "Internal error: Failed to reach Auto Tagger for directory 3, image 7: answer exceeds 16 MiB"},
  };
  // Snapshots taken before the loop. Each case is compared with the same state, so damage done by
  // one case shows at that case.
  const auto tags_before = library_row("SELECT group_concat(name || ':' || post_count) FROM tags");
  const auto links_before = directory_row(3, "SELECT group_concat(tag_id || ':' || is_manual) FROM image_tags");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, declared inside the loop, so a delayed answer has finished
    // before the next case begins.
    FakeTagger tagger([&](const Seen&) {
      if (c.delay.count() > 0) std::this_thread::sleep_for(c.delay);
      return c.answer;
    });
    const auto text = outcome([&] { run_tag_task(c.lookup(tagger), library(), {7, 3, std::nullopt}, {c.timeout}); });
    if (c.prefix) {
      EXPECT_THAT(text, StartsWith(c.error));
      // A prefix match would accept the bare prefix; the text must also go on to say what went
      // wrong.
      EXPECT_GT(text.size(), c.error.size());
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(library_row("SELECT group_concat(name || ':' || post_count) FROM tags"), tags_before);
    EXPECT_EQ(directory_row(3, "SELECT group_concat(tag_id || ':' || is_manual) FROM image_tags"), links_before);
    EXPECT_EQ(tagged_count(3), 1);
  }
}

// Availability is settled before the sidecar is asked, and the image row is checked again once the
// answer is in.
TEST_F(Tagging, WithoutAFileOrAnImageRowTheTaskFailsAndNothingIsStored) {
  FakeTagger tagger([&](const Seen&) {
    // The image goes while the tagger works on it.
    directory_exec(3, "DELETE FROM images WHERE id = 7");
    // The answer itself is valid, so the failure can come just from the deleted row.
    return Answer{200, tagger_answer({{{"name", "brand_new"}, {"confidence", 0.5}}})};
  });
  EXPECT_EQ(outcome([&] { run_tag_task(tagger.lookup(), library(), {7, 3, std::nullopt}, {2s}); }),
            "Not found: Image 7 was not found in directory 3");
  // The request did go out, so the failure comes after the prediction and not from the file
  // lookup.
  EXPECT_EQ(tagger.seen().size(), 1u);
  // "brand_new" must not stay behind as a tag without an image.
  EXPECT_EQ(library_count("SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(tagged_count(3), 0);

  // Files that are discarded, offline, missing on disk or not regular files do not count.
  const auto folder = fixture.media / "third" / "folder.png";
  // The directory has a picture's name, so a check of existence or extension alone would accept
  // it.
  std::filesystem::create_directories(folder);
  // Puts image 7 back with four files, each ruled out for a different reason.
  images.add_image(3, {.id = 7,
                       .files = {{.discarded = true, .path = picture_path.string() + ".discarded"},
                                 {.status = "drive_offline", .path = picture_path.string() + ".offline"},
                                 {.path = (fixture.media / "gone.png").string()},
                                 {.path = folder.string()}}});
  // These two files do exist, so it is the discarded flag and the offline status that rule them
  // out, not a missing file.
  for (const auto& suffix : {".discarded", ".offline"}) test::write_file(picture_path.string() + suffix, "x");
  EXPECT_EQ(outcome([&] { run_tag_task(tagger.lookup(), library(), {7, 3, std::nullopt}, {2s}); }),
            "Not found: No available file for image 7 in directory 3");
  // An unknown image gives the same text as an image without a usable file.
  EXPECT_EQ(outcome([&] { find_available_image_path(library(), 3, 70); }),
            "Not found: No available file for image 70 in directory 3");
  // A missing directory database is a different error from a missing file, and of another
  // category.
  EXPECT_EQ(outcome([&] { find_available_image_path(library(), 42, 7); }),
            "Internal error: Directory database does not exist for directory 42");
  // Still the one request from the first part: without a file the sidecar is not asked.
  EXPECT_EQ(tagger.seen().size(), 1u);

  // The first qualifying file in row order is the one asked about.
  directory_exec(3, "INSERT INTO image_files (image_id, original_path) VALUES (7, '" + picture_path.string() + "')");
  // The new row comes after the four unusable ones, so finding it shows that the search passes
  // over them.
  EXPECT_EQ(find_available_image_path(library(), 3, 7), picture_path.string());
}

// Names are stored in the library database and links in the directory's, so a failure at the links
// comes when new tags already exist and have to be taken out again.
TEST_F(Tagging, ALinkReplacementThatFailsRemovesTheTagsItCreatedAndKeepsOlderOnes) {
  const auto old_tag = images.tag_id("old");  // no links, post_count 0: never removed by this attempt
  link_manually(3, 7, "sky", "0.5");
  // Refuses automatic links alone. Manual ones could still be inserted, so the failure falls on
  // the replacement step.
  directory_exec(3,
                 "CREATE TRIGGER refuse_links BEFORE INSERT ON image_tags WHEN NEW.is_manual = 0 "
                 "BEGIN SELECT RAISE(ABORT, 'links refused'); END");
  FakeTagger tagger([](const Seen&) {
    return Answer{200, tagger_answer({{{"name", "old"}, {"confidence", 0.5}},
                                      {{"name", "fresh"}, {"confidence", 0.6}},
                                      {{"name", "fresher"}, {"confidence", 0.7}}})};
  });
  EXPECT_EQ(outcome([&] { run_tag_task(tagger.lookup(), library(), {7, 3, std::nullopt}, {2s}); }),
            "Internal error: Database error: links refused");
  // The inner ORDER BY fixes the order of the concatenation. "fresh" and "fresher" came from this
  // attempt and are gone.
  EXPECT_EQ(library_row("SELECT group_concat(name) FROM (SELECT name FROM tags ORDER BY name)"), "old,sky");
  // The same id as before: the tag was kept, not deleted and created anew.
  EXPECT_EQ(library_count("SELECT id FROM tags WHERE name = 'old'"), old_tag);
  // The manual link has survived the aborted replacement with its confidence.
  EXPECT_EQ(directory_row(3, "SELECT group_concat(image_id || ':' || confidence || ':' || is_manual) FROM image_tags"),
            "7:0.5:1");
}

// Many workers tag while another thread links by hand and recounts. No step in between is checked;
// what counts is that the totals agree once the threads have ended.
TEST_F(Tagging, StorageStaysConsistentUnderConcurrentTaggingAndManualLinks) {
  constexpr int kImages = 200;
  constexpr int kThreads = 8;
  struct Work {
    std::int64_t directory_id;
    std::int64_t image_id;
    std::string path;
  };
  std::vector<Work> work;
  // Filled before the server starts and just read afterwards, so its threads need no lock.
  std::map<std::string, json> answers;  // by file path
  const auto seed = images.tag_id("seed");
  // Created up front, so the person thread below merely looks the id up.
  images.tag_id("manual_pick");
  // Predicted for every image, so no attempt creates it while the person below links to it.
  images.tag_id("common");
  std::vector<Work> seeded;
  for (int n = 0; n < kImages; ++n) {
    // Deals the images out in turn: n = 0, 1, 2, 3 go to directories 1, 2, 3, 1. Consecutive work
    // therefore touches different databases.
    const std::int64_t directory = 1 + n % 3;
    const auto path = fixture.media / fmt::format("image-{}.png", n);
    test::write_file(path, "picture");
    const auto id = images.add_image(directory, {.files = {{.path = path.string()}}});
    work.push_back({directory, id, path.string()});
    // The names overlap to different degrees: "common" on each image, "Shared" in 7 groups,
    // "group" in 13, and "only_n" on a single image. The last kind shows whether a failed attempt
    // cleaned up after itself.
    answers[path.string()] = json::array({{{"name", "common"}, {"confidence", 0.5}},
                                          {{"name", fmt::format("Shared {}", n % 7)}, {"confidence", 0.25}},
                                          {{"name", fmt::format("group_{}", n % 13)}, {"confidence", 0.75}},
                                          {{"name", fmt::format("only_{}", n)}, {"confidence", 1}}});
    // Every fourth image, 0, 4 up to 196, gets a manual link: 50 in all.
    if (n % 4 == 0) {
      directory_exec(directory, fmt::format("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) "
                                            "VALUES ({}, {}, NULL, 1)",
                                            id, seed));
      seeded.push_back(work.back());
    }
  }
  // The links were inserted by raw SQL, so the count is set here to match before the threads
  // start.
  library_exec(fmt::format("UPDATE tags SET post_count = {} WHERE id = {}", seeded.size(), seed));
  recount_tagged();
  // Directory 2 refuses the automatic links of every tenth image id: those attempts fail after their names were
  // stored.
  directory_exec(2,
                 "CREATE TRIGGER refuse_links BEFORE INSERT ON image_tags "
                 "WHEN NEW.is_manual = 0 AND NEW.image_id % 10 = 0 "
                 "BEGIN SELECT RAISE(ABORT, 'links refused'); END");
  // Keyed by path because both the failure check and the final name check look images up that way.
  std::set<std::string> refused_paths;
  for (const auto& w : work)
    if (w.directory_id == 2 && w.image_id % 10 == 0) refused_paths.insert(w.path);
  // Without at least one refused image the clean-up of failed attempts would go untested while the
  // test still passed.
  ASSERT_FALSE(refused_paths.empty());

  // `at` throws for an unknown path and, unlike operator[], cannot insert into the map the threads
  // share.
  FakeTagger tagger([&](const Seen& seen) {
    return Answer{200, tagger_answer(answers.at(seen.body.at("file_path").get<std::string>()))};
  });

  std::atomic<int> failures{0};
  std::atomic<bool> tagging_done{false};
  std::mutex errors_mutex;
  std::vector<std::string> unexpected;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop variable moves on while the thread runs.
    workers.emplace_back([&, t] {
      // Worker t takes the items t, t + 8, t + 16 and so on: worker 3 gets 3, 11, 19. The shares
      // are disjoint, 25 images each.
      for (std::size_t i = static_cast<std::size_t>(t); i < work.size(); i += kThreads) {
        const auto& w = work[i];
        const TagRequest request{w.image_id, w.directory_id, std::nullopt};
        const auto text = outcome([&] { run_tag_task(tagger.lookup(), library(), request, {5s}); });
        if (text.empty()) continue;
        ++failures;
        // A failure is expected just when both the text and the path fit; a busy database, for
        // one, would land in the list.
        if (text != "Internal error: Database error: links refused" || !refused_paths.contains(w.path)) {
          std::lock_guard lock(errors_mutex);
          unexpected.push_back(w.path + ": " + text);
        }
      }
    });
  }
  // A person adds manual links meanwhile (to images that are tagged already, so no directory's tagged count
  // changes), some to a tag the tagger also predicts, and has the tags recounted as the program does.
  std::thread person([&] {
    std::size_t round = 0;
    // Goes on until the tagging is done and each seeded image has had at least one turn, so all 50
    // have their manual links even if the workers finish first.
    do {
      const auto& w = seeded[round++ % seeded.size()];
      // A connection of its own each round, so its writes compete with those of the workers.
      auto connection = fixture.directory_db(w.directory_id);
      std::set<std::int64_t> tags;
      for (const auto& name : {std::string("manual_pick"), std::string("common")}) {
        const auto tag = images.tag_id(name);
        tags.insert(tag);
        // The upsert copes with either order of events: it adds the link, or turns an automatic
        // one into a manual one and clears its confidence. Further rounds leave the same row.
        connection->exec(fmt::format(
            "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES ({}, {}, NULL, 1) "
            "ON CONFLICT(image_id, tag_id) DO UPDATE SET is_manual = 1, confidence = NULL",
            w.image_id, tag));
      }
      // Recounts after the inserts, for these two tags alone; a recount made earlier would miss
      // the new links.
      refresh_tag_post_counts(library(), tags);
    } while (!tagging_done.load() || round < seeded.size());
  });
  // The flag may be raised just after the workers have ended, or the person could stop while
  // tagging goes on. Joining the person before raising it would wait forever.
  for (auto& worker : workers) worker.join();
  tagging_done = true;
  person.join();

  EXPECT_THAT(unexpected, ::testing::IsEmpty());
  // Each refused image fails once and no other does.
  EXPECT_EQ(failures.load(), static_cast<int>(refused_paths.size()));
  // One request per image: a failed attempt is not repeated inside the task.
  EXPECT_EQ(tagger.seen().size(), work.size());

  // Every tag's count equals its links over all directory databases; no tag is left without links.
  auto library_connection = fixture.library_db();
  SQLite::Statement all_tags(*library_connection, "SELECT name, post_count FROM tags ORDER BY name");
  std::set<std::string> names;
  while (all_tags.executeStep()) {
    const auto name = all_tags.getColumn(0).getString();
    names.insert(name);
    SCOPED_TRACE(name);
    // Catches an update lost between two recounts as well as a link that no recount noticed.
    EXPECT_EQ(all_tags.getColumn(1).getInt64(), links_to(name));
    // Tags created by the refused attempts must be gone, unless another image uses them.
    EXPECT_GT(links_to(name), 0);
  }
  // work[n] belongs to image n since the list was filled in that order. Its private tag exists
  // exactly when its attempt was not refused.
  for (int n = 0; n < kImages; ++n)
    EXPECT_EQ(names.contains(fmt::format("only_{}", n)), !refused_paths.contains(work[n].path)) << n;
  // Predicted as "Shared 3", so this confirms that the normalised name is what was stored.
  EXPECT_TRUE(names.contains("shared_3"));

  // Manual links are all there, untouched by the tagging.
  for (const auto& w : seeded) {
    // The three are seed, manual_pick and common. The tagger predicts common with 0.5 too, but a
    // manual link must keep its NULL confidence.
    EXPECT_EQ(directory_count(w.directory_id,
                              fmt::format("SELECT COUNT(*) FROM image_tags WHERE image_id = {} AND is_manual = 1 "
                                          "AND confidence IS NULL",
                                          w.image_id)),
              3)
        << w.path;
  }
  // Each directory counts its tagged images as a rescan would.
  for (std::int64_t directory = 1; directory <= 3; ++directory)
    EXPECT_EQ(tagged_count(directory), directory_count(directory, "SELECT COUNT(DISTINCT image_id) FROM image_tags"))
        << directory;
}

// A DomainError leaves a lock usable, while another exception marks it broken for later callers.
// The two locks fail differently: a broken recount is logged, a broken persistence lock fails the
// task.
TEST_F(Tagging, ABrokenLockFailsEveryLaterCallerWithItsOwnText) {
  // In this style the test program is started again for the child instead of merely forked. The
  // broken locks stay in that process and do not reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
    std::vector<std::string> problems;
    // Collects failures by hand, because the child reports to the parent through its exit code and
    // stderr.
    const auto expect = [&](bool holds, const std::string& what) {
      if (!holds) problems.push_back(what);
    };
    const std::vector<PredictedTag> tags = {{"blue", "general", 0.5}};
    // The task's own errors leave the lock whole.
    expect(outcome([] { tag_persistence_lock().hold([] { throw DomainError::internal("own"); }); }) ==
               "Internal error: own",
           "own error passes");
    expect(outcome([&] { persist_predicted_tags(library(), 3, 7, tags); }).empty(), "works after own error");

    // A failure of another kind in the recount breaks its lock: later recounts fail, storing still succeeds.
    try {
      // `hold` lets the exception through after marking the lock, so the empty catch merely keeps
      // the child going.
      tag_count_refresh_lock().hold([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    // The tag exists by now, stored by the successful call above.
    const std::set<std::int64_t> blue = {images.tag_id("blue")};
    expect(outcome([&] { refresh_tag_post_counts(library(), blue); }) ==
               "Internal error: Tag count refresh lock was poisoned",
           "refresh poisoned");
    // Shows that an empty set returns before the lock is taken, even when it is broken.
    expect(outcome([&] { refresh_tag_post_counts(library(), {}); }).empty(), "empty refresh takes no lock");
    test::LogCapture logs;
    // The links are stored before the recount and are kept when it fails; counts can be refreshed
    // later, so the caller sees success.
    expect(outcome([&] { persist_predicted_tags(library(), 3, 7, tags); }).empty(), "stored without recount");
    expect(logs.contains("[TaskQueue] Failed to refresh tag post counts after tagging directory #3 image #7: "
                         "Internal error: Tag count refresh lock was poisoned"),
           "refresh failure logged");

    // The persistence lock likewise, and the task reports it.
    try {
      tag_persistence_lock().hold([] { throw std::logic_error("half done"); });
    } catch (const std::logic_error&) {
    }
    const std::string poisoned = "Internal error: Tag persistence lock was poisoned";
    expect(outcome([&] { persist_predicted_tags(library(), 3, 7, tags); }) == poisoned, "persist poisoned");
    // Even an empty prediction goes through the persistence lock, as it may have links to remove.
    FakeTagger tagger([](const Seen&) { return Answer{200, R"({"tags":[]})"}; });
    expect(outcome([&] { run_tag_task(tagger.lookup(), library(), {7, 3, std::nullopt}, {2s}); }) == poisoned,
           "task poisoned");
    for (const auto& problem : problems) std::fprintf(stderr, "problem: %s\n", problem.c_str());
    std::fflush(stderr);
    // Leaves at once, without running destructors or exit handlers; the exit code carries the
    // verdict, hence the flush before it.
    std::_Exit(problems.empty() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// In the queue
// ---------------------------------------------------------------------------

TEST_F(Tagging, TheQueueTagsThroughTheSidecarsItIsGivenAndRetriesARefusedPrediction) {
  services::task_queue::QueueOptions options;
  // Lets the retries follow one another without a pause, so the test does not wait through a
  // growing delay.
  options.timings.retry_base_delay = 0s;
  options.timings.idle_wait = 50ms;
  options.worker_count = 2;
  // Written by the test and read by the server's threads, therefore atomic.
  std::atomic<bool> refuse{true};
  FakeTagger tagger([&](const Seen&) {
    return refuse ? Answer{200, R"({"tags":[{"confidence":1.5,"name":"x"}]})"}
                  : Answer{200, tagger_answer({{{"name", "x"}, {"confidence", 0.5}}})};
  });
  options.sidecars = tagger.lookup();
  link_manually(3, 7, "sky");
  // Queued before the workers start; the dereference relies on the task having been accepted.
  const auto refused = *services::task_queue::enqueue_task(*fixture.state, "tag",
                                                           json{{"directory_id", 3}, {"image_id", 7}});
  services::task_queue::start_task_queue(fixture.state, std::move(options));
  const auto status = [&](std::int64_t id) {
    return library_row("SELECT status, attempts, error_message FROM task_queue WHERE id = " + std::to_string(id));
  };
  EXPECT_TRUE(test::eventually_is([&] { return status(refused); },
                                  [](const std::string& row) { return row.starts_with("failed|"); }));
  // The row reads status, attempts, error: three attempts were made before the task was given up,
  // and the text of the last one is kept.
  EXPECT_EQ(status(refused), "failed|3|Internal error: Auto Tagger returned invalid confidence for tag 'x'");
  EXPECT_EQ(library_row("SELECT group_concat(name) FROM tags"), "sky");
  EXPECT_EQ(directory_count(3, "SELECT COUNT(*) FROM image_tags WHERE image_id = 7 AND is_manual = 0"), 0);

  // Switched over only after the first task has failed for good; earlier, one of its retries could
  // have succeeded.
  refuse = false;
  // A new task for the same image is accepted after the failed one. The additional image_path is
  // ignored.
  const auto accepted = *services::task_queue::enqueue_task(
      *fixture.state, "tag", json{{"directory_id", 3}, {"image_id", 7}, {"image_path", "ignored"}});
  EXPECT_TRUE(test::eventually_is([&] { return status(accepted); },
                                  [](const std::string& row) { return row.starts_with("completed|"); }));
  // Stops the workers before the final checks and before the tagger and the flag they reach go out
  // of scope.
  services::task_queue::stop_task_queue(*fixture.state);
  EXPECT_EQ(library_row("SELECT category, post_count FROM tags WHERE name = 'x'"), "general|1");
  // Three refused attempts of the first task and one successful attempt of the second.
  EXPECT_EQ(tagger.seen().size(), 4u);
}

}  // namespace
