// The collection routes through the real server: the record and its list,
// typed membership over directories whose image ids collide, all-or-nothing
// adds, removal by what the page was shown, and every refusal with its
// exact answer.
#include "server/middleware/access_control.h"
#include "services/importer/import.h"
#include "support/image_library.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Default headers for call(), which sends them only together with a body.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// Builds the shape of the server's JSON refusals. Comparing it with a parsed answer makes the test
// independent of key spacing, yet an extra key beside "detail" would still fail it.
json detail(const std::string& text) { return {{"detail", text}}; }

// Shared base of the two fixtures below. googletest constructs a new fixture object for each test,
// so a test starts with its own server, and the first collection it creates gets id 1. Many tests
// write that number straight into their URLs, so adding a create() call ahead of the existing one
// would shift them.
class CollectionRoutes : public ::testing::Test {
 protected:
  CollectionRoutes() : fixture_(*server_.state().libraries.primary()) {}

  // An empty body also drops the headers, so a bodiless GET or DELETE goes out without a
  // Content-Type. To send an empty JSON object, pass "{}" as the PATCH test does.
  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                          const test::Headers& headers = JSON_TYPE) {
    return server_.request(method, target, body.empty() ? test::Headers{} : headers, body);
  }
  test::HttpResponse send(const std::string& method, const std::string& target, const json& body) {
    return call(method, target, body.dump());
  }

  // Leaves the media_type key out when no type is given, which makes an untyped collection. The
  // check is an EXPECT because googletest's ASSERT macros need a function returning void.
  std::int64_t create(const std::string& name, const std::optional<std::string>& media_type) {
    json body = {{"name", name}};
    if (media_type) body["media_type"] = *media_type;
    const auto answer = send("POST", "/api/collections", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::int64_t>();
  }

  // The full name of a member. An image id is unique only within its directory, and a directory id
  // only within its library, so all three parts are needed to tell two members apart.
  static json locator(std::int64_t image, std::int64_t directory, const std::string& library) {
    return {{"image_id", image}, {"directory_id", directory}, {"library_id", library}};
  }

  std::string uuid() { return server_.state().libraries.primary()->uuid(); }

  // Reads the first column of the first row straight from the primary library's database, so a
  // test can compare what is stored with what the routes report.
  std::int64_t scalar(const std::string& sql) {
    auto connection = server_.state().libraries.primary()->pool().get();
    return connection->execAndGet(sql).getInt64();
  }
  // Writes past the routes. A member row inserted this way gets no type test and leaves the stored
  // item_count as it was, which several tests below rely on.
  void library_exec(const std::string& sql) { server_.state().libraries.primary()->pool().get()->exec(sql); }

  // "image_id|directory_id|library_id|sort_order" of every member, in collection order.
  std::vector<std::string> member_rows(std::int64_t collection_id) {
    auto connection = server_.state().libraries.primary()->pool().get();
    // IFNULL turns the missing directory and library of a bare id into the text null, so a legacy
    // member reads like "7|null|null|3". The row id breaks ties between equal sort_order values
    // and keeps the result stable.
    SQLite::Statement rows(*connection,
                           "SELECT image_id, IFNULL(directory_id, 'null'), IFNULL(library_id, 'null'), sort_order "
                           "FROM collection_items WHERE collection_id = ?1 ORDER BY sort_order, id");
    rows.bind(1, collection_id);
    std::vector<std::string> out;
    while (rows.executeStep())
      out.push_back(fmt::format("{}|{}|{}|{}", rows.getColumn(0).getString(), rows.getColumn(1).getString(),
                                rows.getColumn(2).getString(), rows.getColumn(3).getString()));
    return out;
  }

  // The query argument brings its own question mark. The records stay in the server's order,
  // latest change first, so index 0 is the collection touched last.
  json listed(const std::string& query = "") {
    const auto answer = call("GET", "/api/collections" + query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["collections"];
  }

  // Must stay declared before fixture_: members are constructed in declaration order, and the
  // constructor builds fixture_ from this server's primary library.
  test::TestServer server_;
  test::ImageLibrary fixture_;
};

// Directories 1 and 2 hold a clip with id 1 each, directory 3 pictures 1 to 4
// (3 only missing, 4 only discarded): records written through the schema code.
class Collections : public CollectionRoutes {
 protected:
  // Runs after the base constructor, so server_ and fixture_ are ready. Image id 1 exists in all
  // three directories, twice as a clip and once as a picture; a route that looked at the image id
  // alone would therefore pick the wrong file or the wrong type.
  Collections() {
    using File = test::FixtureFile;
    fixture_.add_directory(1);
    fixture_.add_directory(2);
    fixture_.add_directory(3);
    // Every directory numbers its images from 1.
    fixture_.add_image(1, {.id = 1, .original_filename = "a.mp4", .files = {File{.extension = "mp4"}}});
    fixture_.add_image(2, {.id = 1, .original_filename = "b.mp4", .files = {File{.extension = "mp4"}}});
    fixture_.add_image(3, {.id = 1, .original_filename = "c.png", .files = {File{.extension = "png"}}});
    fixture_.add_image(3, {.id = 2, .original_filename = "d.png", .files = {File{.extension = "png"}}});
    fixture_.add_image(3, {.id = 3, .original_filename = "gone.png", .files = {File{.extension = "png", .status = "missing"}}});
    fixture_.add_image(3, {.id = 4, .original_filename = "binned.png", .files = {File{.extension = "png", .discarded = true}}});
  }
};

TEST_F(Collections, CreateAnswersTheNewRecordAndTheListShowsNineKeys) {
  const auto created = send("POST", "/api/collections", {{"name", "Trip"}, {"media_type", "video"}});
  ASSERT_EQ(created.status, 200);
  // Comparing the raw text also fixes the key order and shows that unset fields are sent as null,
  // not left out.
  EXPECT_EQ(created.body, R"({"description":null,"id":1,"item_count":0,"media_type":"video","name":"Trip"})");

  const json list = listed();
  ASSERT_EQ(list.size(), 1u);
  const json& record = list[0];
  // The nine keys are each read below, so this count is what rules out an additional one.
  EXPECT_EQ(record.size(), 9u);
  const std::string created_at = record["created_at"].get<std::string>();
  // The offset has to be written as +00:00, so a time ending in Z fails. The fraction may be
  // absent or have three to nine digits: "2025-01-01T00:00:00+00:00" and
  // "2025-01-01T00:00:00.123+00:00" pass, while ".12" in that place does not.
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00)")))
      << created_at;
  // Creating a collection does not count as a change: this stays null until the first add or
  // update.
  EXPECT_EQ(record["updated_at"], nullptr);
  EXPECT_EQ(record["cover_image_id"], nullptr);
  EXPECT_EQ(record["cover_thumbnail_url"], nullptr);
  EXPECT_EQ(record["description"], nullptr);
  EXPECT_EQ(record["id"], 1);
  EXPECT_EQ(record["item_count"], 0);
  EXPECT_EQ(record["media_type"], "video");
  EXPECT_EQ(record["name"], "Trip");

  // Without a type, with an empty name, with a null type.
  const auto legacy = send("POST", "/api/collections", {{"name", ""}, {"media_type", nullptr}, {"description", "d"}});
  EXPECT_EQ(legacy.body, R"({"description":"d","id":2,"item_count":0,"media_type":null,"name":""})");
}

// The two clips share image id 1 and differ only in their directory, so the count of 2 proves that
// the directory is part of a member's identity.
TEST_F(Collections, TypedMembershipKeepsCollidingIdsApart) {
  const std::int64_t trip = create("Trip", "video");
  const json both = {{"items", {locator(1, 1, uuid()), locator(1, 2, uuid())}}};
  auto answer = send("POST", "/api/collections/1/items", both);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"added":2,"success":true})");
  // Repeating the same request is not an error. Members already held are skipped and left out of
  // "added", which drops from 2 to 0.
  answer = send("POST", "/api/collections/1/items", both);
  EXPECT_EQ(answer.body, R"({"added":0,"success":true})");

  // Image 1 of directory 3 is a picture, although image 1 of directories 1 and 2 is a clip. The
  // refusal shows that the type is looked up in the directory the locator names.
  answer = send("POST", "/api/collections/1/items", {{"items", {locator(1, 3, uuid())}}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), detail("Collection accepts video media only"));
  EXPECT_EQ(listed()[0]["item_count"], 2);
  EXPECT_EQ(member_rows(trip).size(), 2u);

  const json video = listed("?media_type=video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["item_count"], 2);
  EXPECT_EQ(video[0]["cover_image_id"], 1);
  // The cover is the first member in collection order. Its link has to carry the directory and the
  // library, because image id 1 by itself would fit either member.
  EXPECT_EQ(video[0]["cover_thumbnail_url"], "/api/images/1/thumbnail?directory_id=1&library_id=" + uuid());
  EXPECT_TRUE(listed("?media_type=image").empty());  // a video collection is not an image one
}

TEST_F(Collections, TheTypeTestAppliesToEveryMemberBeforeAnyRowIsWritten) {
  const std::int64_t photos = create("Photos", "image");
  struct Case {
    const char* why;
    json body;
    int status;
    json answer;
  };
  // The first case puts the acceptable picture ahead of the clip, so a route that wrote rows while
  // checking them would leave one behind. The others show that a typed collection gives the same
  // answer for a file that is not present, a discarded one, a locator without a library and an id
  // that names no image.
  const std::vector<Case> cases = {
      {"a video among images", {{"items", {locator(1, 3, uuid()), locator(1, 1, uuid())}}}, 400,
       detail("Collection accepts image media only")},
      {"a missing file", {{"items", {locator(3, 3, uuid())}}}, 400, detail("Collection accepts image media only")},
      {"a discarded file", {{"items", {locator(4, 3, uuid())}}}, 400, detail("Collection accepts image media only")},
      {"an empty library", {{"items", {locator(1, 3, "")}}}, 400, detail("Collection accepts image media only")},
      {"a bare id of no image", {{"image_ids", {99}}}, 400, detail("Collection accepts image media only")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto answer = send("POST", "/api/collections/1/items", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json(), c.answer);
    // Checked after each refusal on the same collection, so a stray row is reported under the case
    // that wrote it.
    EXPECT_TRUE(member_rows(photos).empty());
  }
  // "primary" names the primary library: stored by its uuid, and it passes.
  const auto answer = send("POST", "/api/collections/1/items", {{"items", {locator(2, 3, "primary")}}});
  EXPECT_EQ(answer.body, R"({"added":1,"success":true})");
  // The place is 1, so the refused requests before it used up no positions.
  EXPECT_EQ(member_rows(photos), (std::vector<std::string>{"2|3|" + uuid() + "|1"}));
  // The same member by its uuid is already there.
  EXPECT_EQ(send("POST", "/api/collections/1/items", {{"items", {locator(2, 3, uuid())}}}).body,
            R"({"added":0,"success":true})");
}

TEST_F(Collections, AnUntypedAddIsAllOrNothing) {
  const std::int64_t mixed = create("Mixed", std::nullopt);
  // The faulty locator comes last, after two good ones, so the refusal must also cover members
  // that had passed. Without a media type there is no type test, and the answer names the missing
  // library_id instead.
  const auto refused = send("POST", "/api/collections/1/items",
                            {{"items", {locator(1, 1, uuid()), locator(1, 2, uuid()), locator(1, 3, "")}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), detail("Collection item requires a library_id"));
  EXPECT_TRUE(member_rows(mixed).empty());
  // Neither the stored count nor the change time moves on a refused add.
  EXPECT_EQ(listed()[0]["item_count"], 0);
  EXPECT_EQ(listed()[0]["updated_at"], nullptr);

  // Exact members first, then bare ids; a bare id already held is skipped but keeps its place.
  const auto added = send("POST", "/api/collections/1/items",
                          {{"items", {locator(1, 1, uuid()), locator(1, 3, "primary")}}, {"image_ids", {7, 7}}});
  // Two exact members plus the id 7 make 3; the second 7 in the same request is a duplicate and
  // adds nothing.
  EXPECT_EQ(added.body, R"({"added":3,"success":true})");
  EXPECT_EQ(member_rows(mixed), (std::vector<std::string>{"1|1|" + uuid() + "|1", "1|3|" + uuid() + "|2",
                                                          "7|null|null|3"}));
  EXPECT_EQ(listed()[0]["item_count"], 3);
  EXPECT_NE(listed()[0]["updated_at"], nullptr);
}

TEST_F(Collections, RemovingMatchesThePrimaryLibraryEitherWay) {
  const std::int64_t mixed = create("Mixed", std::nullopt);
  // The rows go in by SQL because the add route replaces "primary" with the uuid, so a row that
  // holds the word itself cannot be made through it. The last two rows share image id 5, one bare
  // and one with a directory.
  library_exec(fmt::format(
      "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) VALUES "
      "({0}, 1, 1, 'primary', 1), ({0}, 1, 2, '{1}', 2), ({0}, 2, 3, '{1}', 3), ({0}, 5, NULL, NULL, 4), "
      "({0}, 5, 1, '{1}', 5)",
      mixed, uuid()));
  // A row stored as "primary", removed by the uuid the detail shows; and the reverse.
  auto answer = send("DELETE", "/api/collections/1/items",
                     {{"items", {locator(1, 1, uuid()), locator(2, 3, "primary")}}, {"image_ids", {5}}});
  EXPECT_EQ(answer.body, R"({"success":true})");
  // Of the five rows the locators take the first and the third, and the bare id 5 takes only the
  // row without a directory; image 5 of directory 1 stays. The remaining rows keep places 2 and 5:
  // removal does not close the gaps.
  EXPECT_EQ(member_rows(mixed), (std::vector<std::string>{"1|2|" + uuid() + "|2", "5|1|" + uuid() + "|5"}));
  // The SQL insert left the stored count at 0, so the right answer can only come from counting the
  // rows afresh. Subtracting the three removed rows would have given -3.
  EXPECT_EQ(listed()[0]["item_count"], 2);
  // A locator that matches nothing changes nothing but the fresh count.
  answer = send("DELETE", "/api/collections/1/items", {{"items", {locator(9, 9, "elsewhere")}}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true})");
  EXPECT_EQ(member_rows(mixed).size(), 2u);
}

// Guards the choice of sort_order when adds overlap: two requests that read the same highest place
// before either wrote would hand out equal numbers.
TEST_F(Collections, ConcurrentAddsTakeDistinctPlaces) {
  const std::int64_t mixed = create("Mixed", std::nullopt);
  constexpr int WRITERS = 4;
  std::vector<std::future<test::HttpResponse>> answers;
  // The launch policy is given because the default one may defer the work until get(), which would
  // run the requests one after another and test nothing.
  for (int writer = 0; writer < WRITERS; ++writer)
    answers.push_back(std::async(std::launch::async, [this, writer] {
      json ids = json::array();
      // Writers use separate ranges, 0 to 4, 100 to 104, 200 to 204 and 300 to 304. No id is a
      // duplicate of another, so each request must report exactly 5 added.
      for (int k = 0; k < 5; ++k) ids.push_back(writer * 100 + k);
      return send("POST", "/api/collections/1/items", {{"image_ids", ids}});
    }));
  // get() waits for its request, so the rows below are read after the four adds have finished.
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, R"({"added":5,"success":true})");
  // A set drops repeated values, so it reaches 20 entries only when the 20 rows have 20 different
  // places.
  std::set<std::int64_t> places;
  auto connection = server_.state().libraries.primary()->pool().get();
  SQLite::Statement rows(*connection, "SELECT sort_order FROM collection_items WHERE collection_id = 1");
  while (rows.executeStep()) places.insert(rows.getColumn(0).getInt64());
  EXPECT_EQ(places.size(), static_cast<std::size_t>(WRITERS * 5));
  // The stored count is updated by each request too; a lost update between two writers would leave
  // it below 20.
  EXPECT_EQ(scalar("SELECT item_count FROM collections WHERE id = 1"), WRITERS * 5);
  EXPECT_EQ(member_rows(mixed).size(), static_cast<std::size_t>(WRITERS * 5));
}

TEST_F(Collections, UpdateAndDelete) {
  create("Trip", "video");
  const std::int64_t other = create("Other", "video");
  EXPECT_EQ(send("POST", "/api/collections/1/items", {{"items", {locator(1, 1, uuid())}}}).status, 200);

  // An empty body sets only updated_at; a null description leaves it.
  EXPECT_EQ(call("PATCH", "/api/collections/2", "{}").body, R"({"success":true})");
  EXPECT_NE(listed()[0]["updated_at"], nullptr);
  EXPECT_EQ(listed()[0]["name"], "Other");  // the latest change first
  EXPECT_EQ(send("PATCH", "/api/collections/1", {{"name", "Walk"}, {"description", "by the sea"}}).status, 200);
  EXPECT_EQ(send("PATCH", "/api/collections/1", {{"description", nullptr}}).status, 200);
  // Collection 1 is first again, because its two updates are later than the one to collection 2.
  // The description survives the null sent in the second of them.
  json first = listed()[0];
  EXPECT_EQ(first["name"], "Walk");
  EXPECT_EQ(first["description"], "by the sea");
  // The cover refers to the legacy image table: one of its rows is taken.
  library_exec("INSERT INTO images (id, filename, file_hash) VALUES (7, 'a.jpg', 'h7')");
  // Row 7 has to exist beforehand: a cover id that is not in that table is refused with 404, as
  // the next test shows.
  EXPECT_EQ(send("PATCH", "/api/collections/1", {{"cover_image_id", 7}}).body, R"({"success":true})");
  EXPECT_EQ(scalar("SELECT cover_image_id FROM collections WHERE id = 1"), 7);

  EXPECT_EQ(call("DELETE", "/api/collections/1").body, R"({"success":true})");
  // Deleting a collection takes its member rows with it. One was added above, so this would be 1
  // if they were left behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collection_items WHERE collection_id = 1"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections"), 1);
  EXPECT_EQ(listed()[0]["id"], other);
}

TEST_F(Collections, UpdatesAndDeletesThatNameNothingAreRefusedWithTheirReason) {
  const std::int64_t trip = create("Trip", "image");
  struct Case {
    std::string method;
    std::string target;
    std::optional<json> body;
    int status;
    std::string detail;
  };
  const std::string collection = "/api/collections/" + std::to_string(trip);
  // The cases also fix the order of the checks. A cover id of 0 or less is a 400, while a positive
  // unknown one is a 404. With both the collection and the cover unknown, the collection is named.
  // The case with a valid name beside an unknown cover shows that the update is refused as a
  // whole.
  const std::vector<Case> cases = {
      {"PATCH", collection, json{{"cover_image_id", -1}}, 400, "cover_image_id must be a positive image id"},
      {"PATCH", collection, json{{"cover_image_id", 0}}, 400, "cover_image_id must be a positive image id"},
      {"PATCH", collection, json{{"cover_image_id", 99999}}, 404, "Cover image not found"},
      {"PATCH", collection, json{{"name", "Walk"}, {"cover_image_id", 99999}}, 404, "Cover image not found"},
      {"PATCH", "/api/collections/99", json{{"name", "x"}}, 404, "Collection not found"},
      {"PATCH", "/api/collections/99", json::object(), 404, "Collection not found"},
      {"PATCH", "/api/collections/99", json{{"cover_image_id", 99999}}, 404, "Collection not found"},
      {"DELETE", "/api/collections/99", std::nullopt, 404, "Collection not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + (c.body ? c.body->dump() : ""));
    // The DELETE case has no body and goes through call(); json::object() is a body all the same
    // and is sent as "{}".
    const auto answer = c.body ? send(c.method, c.target, *c.body) : call(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), detail(c.detail));
  }
  // Nothing of the refused changes was written.
  const json record = listed()[0];
  EXPECT_EQ(record["name"], "Trip");
  EXPECT_EQ(record["cover_image_id"], nullptr);
  EXPECT_EQ(record["updated_at"], nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections"), 1);
}

TEST_F(Collections, TheListsMediaTypeViewCountsOnlyMembersOfTheType) {
  const std::int64_t legacy = create("Old", std::nullopt);
  const std::int64_t empty = create("Empty", std::nullopt);
  // In order: a picture, a clip whose library is stored as "primary", a bare id that the primary
  // library resolves to a picture, and an image whose file is missing. By type that makes two
  // pictures and one clip; the missing file counts for neither.
  library_exec(fmt::format(
      "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) VALUES "
      "({0}, 1, 3, '{1}', 1), ({0}, 1, 1, 'primary', 2), ({0}, 2, NULL, NULL, 3), ({0}, 3, 3, '{1}', 4)",
      legacy, uuid()));
  // Keys the records by id so that the checks do not depend on the list's order.
  const auto by_id = [](const json& list) {
    std::map<std::int64_t, json> out;
    for (const auto& record : list) out[record["id"].get<std::int64_t>()] = record;
    return out;
  };
  auto images = by_id(listed("?media_type=image"));
  // The image view keeps an untyped collection with nothing in it and shows a count of 0, while
  // the video view below drops it. An empty untyped collection is therefore listed among the
  // pictures.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[legacy]["item_count"], 2);  // 1 in directory 3 and the bare id 2
  EXPECT_EQ(images[legacy]["cover_thumbnail_url"], "/api/images/1/thumbnail?directory_id=3&library_id=" + uuid());
  EXPECT_EQ(images[empty]["item_count"], 0);
  EXPECT_EQ(images[empty]["cover_image_id"], nullptr);
  auto videos = by_id(listed("?media_type=video"));
  ASSERT_EQ(videos.size(), 1u);  // an untyped collection without videos is left out
  EXPECT_EQ(videos[legacy]["item_count"], 1);  // the row stored as "primary"
  // The list's cover link repeats the library as the row stores it, here the word "primary". The
  // detail route, by contrast, shows the uuid for such a row.
  EXPECT_EQ(videos[legacy]["cover_thumbnail_url"], "/api/images/1/thumbnail?directory_id=1&library_id=primary");
  // Without a type: the stored count.
  EXPECT_EQ(by_id(listed())[legacy]["item_count"], 0);
}

TEST_F(Collections, BadInputGetsItsExactAnswer) {
  create("Trip", "video");
  struct Case {
    std::string method;
    std::string target;
    // Kept as raw text and not as a json value, because some cases cannot be built as one: a body
    // with the key image_ids twice, and one that stops after the opening brace.
    std::optional<std::string> body;  // sent as JSON
    int status;
    std::string answer;               // the whole body, or its beginning when it ends in "…"
  };
  const std::string refusal = R"({"detail":"media_type must be image or video"})";
  // The cases separate the kinds of failure. The type is case-sensitive, and an empty one is
  // refused rather than treated as absent. A collection id that is not a number is a 400, an
  // unknown number a 404. Unparseable JSON is a 400, but JSON of the wrong shape is a 422: a null
  // list, a repeated key, or an item without its directory_id.
  const std::vector<Case> cases = {
      {"GET", "/api/collections?media_type=Image", {}, 400, refusal},
      {"GET", "/api/collections?media_type=", {}, 400, refusal},
      {"GET", "/api/collections?media_type=audio", {}, 400, refusal},
      {"POST", "/api/collections", R"({"name":"x","media_type":"Image"})", 400, refusal},
      {"POST", "/api/collections", R"({"name":"x","media_type":""})", 400, refusal},
      {"GET", "/api/collections?media_type=image&media_type=video", {}, 400, "Failed to deserialize query string: …"},
      {"POST", "/api/collections/99/items", R"({"image_ids":[1]})", 404, R"({"detail":"Collection not found"})"},
      {"POST", "/api/collections/abc/items", R"({"image_ids":[1]})", 400, "Invalid URL: …"},
      {"PATCH", "/api/collections/abc", R"({})", 400, "Invalid URL: …"},
      {"DELETE", "/api/collections/abc", {}, 400, "Invalid URL: …"},
      {"POST", "/api/collections/1/items", R"({"image_ids":null})", 422,
       "Failed to deserialize the JSON body into the target type…"},
      {"POST", "/api/collections/1/items", R"({"items":[{"image_id":1,"library_id":"x"}]})", 422,
       "Failed to deserialize the JSON body into the target type…"},
      {"DELETE", "/api/collections/1/items", R"({"image_ids":null})", 422,
       "Failed to deserialize the JSON body into the target type…"},
      {"POST", "/api/collections/1/items", R"({"image_ids":[1],"image_ids":[2]})", 422,
       "Failed to deserialize the JSON body into the target type…"},
      {"POST", "/api/collections/1/items", "{", 400, "Failed to parse the request body as JSON…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.value_or(""));
    const auto answer = c.body ? call(c.method, c.target, *c.body) : call(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const std::string ellipsis = "…";
    // The mark takes several bytes in UTF-8, so the prefix is cut by the mark's own size() and not
    // by one character.
    if (c.answer.ends_with(ellipsis))
      EXPECT_TRUE(answer.body.starts_with(c.answer.substr(0, c.answer.size() - ellipsis.size()))) << answer.body;
    else
      EXPECT_EQ(answer.body, c.answer);
  }
  // A body without the JSON content type.
  const auto untyped = server_.request("POST", "/api/collections/1/items", {{"Content-Type", "text/plain"}},
                                       R"({"image_ids":[1]})");
  EXPECT_EQ(untyped.status, 415);
  // This refusal is plain text, not a JSON object with "detail", so the body is compared as it
  // stands.
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  // Counts over all collections, so it covers the cases above as well as the request with the
  // wrong content type.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM collection_items"), 0);
}

// Real files imported by the program's importer: directories 1 and 2 of the
// primary library each hold one clip with id 1, directory 3 twelve pictures
// numbered from 1, and a mounted library one picture.
class CollectionDetail : public CollectionRoutes {
 protected:
  CollectionDetail() {}

  // The preparation is in SetUp and not in the constructor because it uses ASSERT macros, which
  // cannot be used in a constructor. If one of them fails here, googletest skips the test body.
  void SetUp() override {
    for (std::int64_t directory = 1; directory <= 3; ++directory) add_directory(directory);
    test::write_video(folder(1) / "a.mp4", 1.0, 64, 48);
    test::write_video(folder(2) / "b.mp4", 1.0, 64, 48);
    // The importer numbers images per directory, so both clips get id 1. The checks stop the setup
    // at once if that changes, since the tests below address images by these numbers.
    ASSERT_EQ(import(folder(1) / "a.mp4", 1), 1);
    ASSERT_EQ(import(folder(2) / "b.mp4", 2), 1);
    for (int k = 1; k <= 12; ++k) {
      const fs::path path = folder(3) / fmt::format("p{:02}.png", k);
      // The first colour value runs from 10 to 120, so the twelve pictures differ in content.
      // Image k comes from the file named with k, as p07.png is image 7, which the paging test
      // uses to find the file again.
      test::write_picture(path, 32, 24, {static_cast<double>(k * 10), 90, 40}, ".png");
      ASSERT_EQ(import(path, 3), k);
    }
    const auto created = send("POST", "/api/libraries",
                              {{"path", (drive_.path() / "lib").string()}, {"name", "Drive"}, {"create_new", true}});
    ASSERT_EQ(created.status, 200) << created.body;
    drive_uuid_ = created.json()["uuid"].get<std::string>();
    auto drive = server_.state().libraries.get_library(drive_uuid_);
    test::ImageLibrary drive_fixture(*drive);
    // The mounted library repeats directory 1 and image 1 of the primary one, so only the library
    // id tells these two images apart.
    drive_fixture.add_directory(1);
    drive_fixture.add_image(1, {.id = 1, .original_filename = "far.png"});
  }

  db::library::Library& primary() { return *server_.state().libraries.primary(); }
  fs::path folder(std::int64_t directory) { return media_.path() / ("d" + std::to_string(directory)); }

  // Prepares what an import needs: the folder on disk, the row with a chosen id in the library's
  // database, and the directory's own database, which the open mode creates if it is not there
  // yet.
  void add_directory(std::int64_t id) {
    fs::create_directories(folder(id));
    auto connection = primary().pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, 'Folder')");
    insert.bind(1, id);
    insert.bind(2, folder(id).string());
    insert.exec();
    primary().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
  }

  std::int64_t import(const fs::path& path, std::int64_t directory) {
    auto result = services::importer::import_file(server_.state(), primary(), path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    // Falls back to 0 when the result has no image id. SetUp expects ids from 1 upwards, so the
    // fallback fails there and cannot pass for a real image.
    return result.image_id.value_or(0);
  }

  // Twelve pictures of directory 3, added one by one.
  std::int64_t twelve_pictures() {
    const std::int64_t id = create("Pictures", "image");
    // One request per picture makes the order certain: picture k takes place k, which the page and
    // reorder tests count on.
    for (int k = 1; k <= 12; ++k)
      EXPECT_EQ(send("POST", fmt::format("/api/collections/{}/items", id), {{"items", {locator(k, 3, uuid())}}}).status,
                200);
    return id;
  }

  // Without a peer the request counts as coming from the host machine. With one it appears to come
  // from that address and carries a token for a local-network user.
  json detail_of(const std::string& target, const std::optional<std::string>& peer = std::nullopt) {
    test::Headers headers;
    if (peer) headers["Authorization"] = "Bearer " + lan_token();
    const auto answer = server_.request("GET", target, headers, {}, peer);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
    return answer.json();
  }

  static std::vector<std::int64_t> ids(const json& detail) {
    std::vector<std::int64_t> out;
    for (const auto& image : detail["images"]) out.push_back(image["id"].get<std::int64_t>());
    return out;
  }

  std::string lan_token() {
    // OR IGNORE lets a test ask for a token more than once without colliding on user 50. The
    // claims repeat the row's id, name and access level.
    library_exec("INSERT OR IGNORE INTO users (id, username, password_hash, access_level, can_write) "
                 "VALUES (50, 'user50', 'x', 'local_network', 1)");
    server::middleware::access_control::Claims claims{
        50, "user50", "local_network", true, std::time(nullptr) + 3600, std::nullopt, std::nullopt, std::nullopt};
    // Made with the running server's own secret, so that this server can verify the token.
    return encode_claims(claims, server_.state().jwt_secret);
  }

  // Keyed by image id alone, so it suits a collection whose ids do not repeat, such as the twelve
  // pictures of one directory. Members that share an id would overwrite each other here.
  std::map<std::int64_t, std::int64_t> sort_orders(std::int64_t collection_id) {
    auto connection = primary().pool().get();
    SQLite::Statement rows(*connection, "SELECT image_id, sort_order FROM collection_items WHERE collection_id = ?1");
    rows.bind(1, collection_id);
    std::map<std::int64_t, std::int64_t> out;
    while (rows.executeStep()) out[rows.getColumn(0).getInt64()] = rows.getColumn(1).getInt64();
    return out;
  }

  test::TempDir media_;
  test::TempDir drive_;
  std::string drive_uuid_;
};

TEST_F(CollectionDetail, PagesResolveToImagesWhoseThumbnailsAndFilesAnswer) {
  const std::int64_t pictures = twelve_pictures();
  // The URLs below write the collection id out as 1, so the test stops if it is a different one.
  ASSERT_EQ(pictures, 1);
  // Page 3 of 5 skips (3 - 1) * 5 = 10 members and leaves 11 and 12. Three pages reach 15, past
  // the 12 members, so has_more is false.
  const json last = detail_of("/api/collections/1?per_page=5&page=3");
  EXPECT_EQ(ids(last), (std::vector<std::int64_t>{11, 12}));
  EXPECT_EQ(last["has_more"], false);
  EXPECT_EQ(last["item_count"], 12);
  EXPECT_EQ(last["page"], 3);
  EXPECT_EQ(last["per_page"], 5);
  // Uses contains() because reading an absent key of a const json object through operator[] is
  // undefined behaviour.
  EXPECT_FALSE(last.contains("cover_thumbnail_url"));
  // Each link is compared as text and then requested, so it is shown both to have the right form
  // and to lead to the right image. The file must come back byte for byte as it was written to
  // disk.
  for (const auto& image : last["images"]) {
    const std::string hash = image["file_hash"];
    const std::string query = fmt::format("directory_id=3&library_id={}&file_hash={}", uuid(), hash);
    EXPECT_EQ(image["thumbnail_url"], fmt::format("/api/images/{}/thumbnail?{}", image["id"].get<int>(), query));
    EXPECT_EQ(image["url"], fmt::format("/api/images/{}/file?{}", image["id"].get<int>(), query));
    EXPECT_EQ(image["library_id"], uuid());
    EXPECT_EQ(image["directory_id"], 3);
    EXPECT_EQ(image["collection_legacy_member"], false);
    EXPECT_EQ(image["original_filename"], fmt::format("p{:02}.png", image["id"].get<int>()));
    const auto thumbnail = server_.request("GET", image["thumbnail_url"].get<std::string>());
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.headers.at("content-type"), "image/webp");
    const auto file = server_.request("GET", image["url"].get<std::string>());
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, test::read_file(folder(3) / image["original_filename"].get<std::string>()));
  }

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    bool has_more;
    std::int64_t page;
    std::int64_t per_page;
  };
  // per_page defaults to 50 and is held between 1 and 200; a page below 1 becomes 1, but a page
  // past the end is echoed back with an empty list. With per_page=0 the size becomes 1, so page 12
  // holds picture 12 alone. The largest 64-bit page times 200 does not fit in 64 bits, and must
  // still give an empty page rather than an error or a wrapped offset.
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, 1, 50},
      {"?per_page=5&page=2", {6, 7, 8, 9, 10}, true, 2, 5},
      {"?per_page=5&page=0", {1, 2, 3, 4, 5}, true, 1, 5},
      {"?per_page=5&page=-3", {1, 2, 3, 4, 5}, true, 1, 5},
      {"?per_page=0&page=12", {12}, false, 12, 1},
      {"?per_page=1000", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, 1, 200},
      {"?page=9", {}, false, 9, 50},
      {"?page=9223372036854775807&per_page=200", {}, false, 9223372036854775807, 200},
      {"?per_page=5&page=1&media_type=image", {1, 2, 3, 4, 5}, true, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json page = detail_of("/api/collections/1" + c.query);
    EXPECT_EQ(ids(page), c.ids);
    EXPECT_EQ(page["has_more"], c.has_more);
    EXPECT_EQ(page["page"], c.page);
    EXPECT_EQ(page["per_page"], c.per_page);
    // The total over the whole collection, whichever page is asked for.
    EXPECT_EQ(page["item_count"], 12);
  }
}

TEST_F(CollectionDetail, MembersThatDoNotResolveAreCountedAndHoldTheirPlace) {
  create("Mixed", std::nullopt);
  // A missing-only image, a discarded-only one, a legacy id, an image of directory 1 and a gone directory.
  primary().directory_dbs().get_pool(3).get()->exec(
      "UPDATE image_files SET file_status = 'missing' WHERE image_id = 4;"
      "UPDATE image_files SET curation_discarded_at = '2025-01-01T00:00:00+00:00' WHERE image_id = 5");
  library_exec(fmt::format(
      "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, sort_order) VALUES "
      "(1, 4, 3, '{0}', 1), (1, 5, 3, '{0}', 2), (1, 77, NULL, NULL, 3), (1, 1, 1, 'primary', 4), "
      "(1, 1, 9, '{0}', 5), (1, 6, NULL, NULL, 6)",
      uuid()));
  const json all = detail_of("/api/collections/1");
  EXPECT_EQ(all["item_count"], 6);
  // Six rows, four entries. Image 4 is missing and directory 9 does not exist, so both drop out,
  // while the bare id 77 stays as a stub with just its id and the legacy flag. The remaining
  // entries keep their collection order.
  ASSERT_EQ(all["images"].size(), 4u);
  EXPECT_EQ(all["images"][0]["id"], 5);  // discarded files still resolve without a media filter
  EXPECT_EQ(all["images"][1], json({{"collection_legacy_member", true}, {"id", 77}}));
  EXPECT_EQ(all["images"][2]["library_id"], uuid());  // stored as "primary", shown by uuid
  EXPECT_EQ(all["images"][2]["directory_id"], 1);
  EXPECT_EQ(all["images"][3]["directory_id"], 3);  // the legacy id 6: the first directory that has it
  // Looking up a member of an unknown directory must not create an empty database file for it.
  EXPECT_FALSE(fs::exists(primary().directory_dbs().base_dir() / "9.db"));

  const json images = detail_of("/api/collections/1?media_type=image");
  // With a type the count covers the matching members instead of all six rows. The discarded image
  // 5, shown without a filter, is not counted here.
  EXPECT_EQ(images["item_count"], 1);  // only the legacy id 6 is a present picture
  const json videos = detail_of("/api/collections/1?media_type=video");
  EXPECT_EQ(videos["item_count"], 1);  // the clip stored as "primary"
}

TEST_F(CollectionDetail, RefusalsOfTheDetail) {
  create("Trip", "image");
  struct Case {
    std::string target;
    int status;
    std::string answer;  // a beginning when it ends in "…"
  };
  // An unknown collection and one of the other type are both a 404 but differ in wording. A page
  // that is not a number, or is given twice, fails while the query is read, before the collection
  // is looked up.
  const std::vector<Case> cases = {
      {"/api/collections/99", 404, R"({"detail":"Collection not found"})"},
      {"/api/collections/1?media_type=video", 404, R"({"detail":"Collection not found in this library"})"},
      {"/api/collections/1?media_type=Image", 400, R"({"detail":"media_type must be image or video"})"},
      {"/api/collections/1?media_type=", 400, R"({"detail":"media_type must be image or video"})"},
      {"/api/collections/abc", 400, "Invalid URL: …"},
      {"/api/collections/1?page=x", 400, "Failed to deserialize query string: …"},
      {"/api/collections/1?page=1&page=2", 400, "Failed to deserialize query string: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = server_.request("GET", c.target);
    EXPECT_EQ(answer.status, c.status);
    const std::string ellipsis = "…";
    if (c.answer.ends_with(ellipsis))
      EXPECT_TRUE(answer.body.starts_with(c.answer.substr(0, c.answer.size() - ellipsis.size()))) << answer.body;
    else
      EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(CollectionDetail, ReorderingAPageKeepsTheRestInPlaceAndWritesOnlyChangedRows) {
  const std::int64_t pictures = twelve_pictures();
  const auto before = sort_orders(pictures);
  json page_two = json::array();
  // The locators are built from what the detail route showed, just as a page would send them back,
  // so this also checks that the shown fields are enough to name a member.
  const json shown = detail_of("/api/collections/1?per_page=5&page=2");
  for (const auto& image : shown["images"])
    page_two.push_back(locator(image["id"].get<std::int64_t>(), image["directory_id"].get<std::int64_t>(),
                               image["library_id"].get<std::string>()));
  ASSERT_EQ(page_two.size(), 5u);
  // The places 6 to 10 now go to images 10, 9, 8, 7 and 6. The request names no offset, so the
  // route has to work out from the named members which places they share.
  std::reverse(page_two.begin(), page_two.end());
  const auto answer = send("PATCH", "/api/collections/1/items/reorder", {{"items", page_two}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true})");

  EXPECT_EQ(ids(detail_of("/api/collections/1?per_page=5&page=1")), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(detail_of("/api/collections/1?per_page=5&page=2")), (std::vector<std::int64_t>{10, 9, 8, 7, 6}));
  EXPECT_EQ(ids(detail_of("/api/collections/1?per_page=5&page=3")), (std::vector<std::int64_t>{11, 12}));
  const auto after = sort_orders(pictures);
  std::set<std::int64_t> changed;
  for (const auto& [image, order] : after)
    if (before.at(image) != order) changed.insert(image);
  // Image 8 is in the middle of the five and gets its own place 8 back, so four rows change and
  // not five. Pages 1 and 3 do not appear at all.
  EXPECT_EQ(changed, (std::set<std::int64_t>{6, 7, 9, 10}));

  // Ids that name no member, and an unknown collection, change nothing.
  EXPECT_EQ(send("PATCH", "/api/collections/1/items/reorder", {{"image_ids", {99, 98}}}).body, R"({"success":true})");
  EXPECT_EQ(send("PATCH", "/api/collections/42/items/reorder", {{"image_ids", {1}}}).body, R"({"success":true})");
  EXPECT_EQ(sort_orders(pictures), after);
  // The item has neither directory_id nor library_id, so it is refused as a body of the wrong
  // shape, unlike a complete request that matches no member.
  const auto malformed = call("PATCH", "/api/collections/1/items/reorder", R"({"items":[{"image_id":1}]})");
  EXPECT_EQ(malformed.status, 422);
}

TEST_F(CollectionDetail, ScopeAndUnmount) {
  const std::int64_t trip = create("Trip", "video");
  ASSERT_EQ(send("POST", "/api/collections/1/items", {{"items", {locator(1, 1, uuid()), locator(1, 2, uuid())}}}).body,
            R"({"added":2,"success":true})");
  // Makes directory 1 visible on the local network and directory 2 not, which splits the two clips
  // of this collection.
  library_exec("UPDATE watch_directories SET lan_visible = CASE id WHEN 1 THEN 1 ELSE 0 END");
  const json lan = detail_of("/api/collections/1", "192.168.1.20");
  // The count still covers both members; only the list of images is narrowed to what the caller
  // may see.
  EXPECT_EQ(lan["item_count"], 2);
  ASSERT_EQ(lan["images"].size(), 1u);
  EXPECT_EQ(lan["images"][0]["directory_id"], 1);
  EXPECT_EQ(detail_of("/api/collections/1")["images"].size(), 2u);  // the host machine sees both
  // Under the family-mode lock only family-safe directories resolve.
  library_exec("UPDATE watch_directories SET family_safe = CASE id WHEN 2 THEN 1 ELSE 0 END");
  server_.state().family_mode_locked = true;
  const json locked = detail_of("/api/collections/1");
  // Switched back before the assertions: a failing ASSERT leaves the test at once, and the
  // requests further down need the unlocked state.
  server_.state().family_mode_locked = false;
  ASSERT_EQ(locked["images"].size(), 1u);
  EXPECT_EQ(locked["images"][0]["directory_id"], 2);
  EXPECT_EQ(locked["item_count"], 2);

  // A member of a mounted library, then that library unmounted.
  const std::int64_t walk = create("Walk", std::nullopt);
  // Both members are image 1, in different directories of different libraries, so a lookup that
  // ignored the library would mix them up with the clip in the primary library's directory 1.
  ASSERT_EQ(send("POST", fmt::format("/api/collections/{}/items", walk),
                 {{"items", {locator(1, 3, uuid()), locator(1, 1, drive_uuid_)}}})
                .status,
            200);
  const json mounted = detail_of(fmt::format("/api/collections/{}", walk));
  ASSERT_EQ(mounted["images"].size(), 2u);
  EXPECT_EQ(mounted["images"][1]["library_id"], drive_uuid_);
  EXPECT_EQ(server_.request("POST", "/api/libraries/" + drive_uuid_ + "/unmount").status, 200);
  const json unmounted = detail_of(fmt::format("/api/collections/{}", walk));
  // Unmounting leaves the membership row alone: the member is still counted but no longer resolves
  // to an image.
  EXPECT_EQ(unmounted["item_count"], 2);
  ASSERT_EQ(unmounted["images"].size(), 1u);
  EXPECT_EQ(unmounted["images"][0]["library_id"], uuid());
  (void)trip;
}

}  // namespace
