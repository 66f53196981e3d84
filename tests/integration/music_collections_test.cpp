// Music collections through the real server: records, the list's order, the
// detail's albums and tracks, item order and the checks of every route, who
// sees which items, and what holds while other clients write or the pool
// is busy. Tracks are generated audio files indexed by the real importer;
// rows are written by hand only where tags cannot say it (an unavailable
// track, a failing statement).
#include "services/importer/music.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/music_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The routes that take a body insist on this header; a POST without it is expected to give 415
// further down.
const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};

// name -> tags; generated once for the suite.
struct AudioFixture {
  // The name also decides the folder: the constructor puts hotel.mp3 into folder 2 and the others
  // into folder 1.
  std::string file;
  std::string title;
  std::string album;
  std::string track;
};
// Titles and album names must stay unique, since track() and album() find rows by them. The tests
// also rely on the numbers: Alpha has two tracks, and there are six tracks in all.
const std::vector<AudioFixture> AUDIO = {
    {"alpha1.mp3", "Alpha One", "Alpha", "1"}, {"alpha2.mp3", "Alpha Two", "Alpha", "2"},
    {"tango.mp3", "Tango", "Singles", "1"},    {"uniform.mp3", "Uniform", "Singles", "2"},
    {"victor.mp3", "Victor", "Singles", "3"},  {"hotel.mp3", "Hotel", "Hidden Album", "1"},
};

// The audio files are shared by the suite, but every test has its own server and imports them
// again, so changes to rows do not carry over. Requests go through call() and ok(), while
// library_exec() and scalar() reach the same database through the library's pool, behind the
// routes' back.
class MusicCollections : public ::testing::Test {
 protected:
  // Runs once before the first test, because the constructor of every test imports from this
  // directory.
  static void SetUpTestSuite() {
    audio_ = new test::TempDir();
    for (const auto& fixture : AUDIO)
      test::write_tagged_audio(audio_->path() / fixture.file, 0.2,
                               {{"title", fixture.title},
                                {"artist", "Ann"},
                                {"album", fixture.album},
                                {"album_artist", "Ann"},
                                {"track", fixture.track}});
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
  }

  // The folders are inserted with fixed ids before the import, which files each track under id 1
  // or 2.
  MusicCollections() {
    // Folder 1 is seen by everyone; folder 2 neither by the local network
    // nor under the family-mode lock.
    library_exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '/music/open', 'open')");
    library_exec(
        "INSERT INTO watch_directories (id, path, name, lan_visible, family_safe) VALUES "
        "(2, '/music/hidden', 'hidden', 0, 0)");
    // Only Hotel, and with it Hidden Album, lands in the folder that restricted callers may not
    // see.
    for (const auto& fixture : AUDIO)
      services::importer::import_music_track(library(), fixture.file == "hotel.mp3" ? 2 : 1,
                                             audio_->path() / fixture.file, false);
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  std::string uuid() { return library().uuid(); }
  // The borrowed connection is a temporary that ends with the statement, so the helper does not
  // keep one from the server afterwards.
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }
  // Reads the first column of the first row. A query without a row throws, so a mistyped title
  // ends the test instead of giving id 0. The connection is named so that it outlives the column
  // being read.
  std::int64_t scalar(const std::string& sql) {
    auto connection = library().pool().get();
    return connection->execAndGet(sql).getInt64();
  }
  // The title is pasted into the SQL as it is, so it must not contain a single quote.
  std::int64_t track(const std::string& title) {
    return scalar(fmt::format("SELECT id FROM music_tracks WHERE title = '{}'", title));
  }
  std::int64_t album(const std::string& title) {
    return scalar(fmt::format("SELECT id FROM music_albums WHERE title = '{}'", title));
  }

  // An empty body is sent without a content type. Any status is handed back, which is why the
  // refusal tests use this and not ok().
  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return server_.request(method, target, body.empty() ? test::Headers{} : JSON_TYPE, body);
  }
  // A status other than 200 is recorded as a failure and gives a null json, so the test goes on
  // until it needs a real value from the answer.
  json ok(const std::string& method, const std::string& target, const std::string& body = {}) {
    const auto answer = call(method, target, body);
    EXPECT_EQ(answer.status, 200) << method << " " << target << " " << body << ": " << answer.body;
    return answer.status == 200 ? answer.json() : json();
  }
  // If the request was refused, reading a number out of the null json throws, so no later step
  // works with a made-up id.
  std::int64_t create(const std::string& name) {
    return ok("POST", "/api/music/collections", json{{"name", name}}.dump())["collection"]["id"].get<std::int64_t>();
  }
  // Returns the whole answer; the updated record is under "collection".
  json add(std::int64_t collection, const std::string& type, std::int64_t id) {
    return ok("POST", fmt::format("/api/music/collections/{}/items", collection),
              json{{"item_type", type}, {"item_id", id}}.dump());
  }
  // Rows come in the order of their ids, not of sort_order, so a place number that does not follow
  // the order of adding shows up in the comparison.
  std::vector<std::int64_t> sort_orders(std::int64_t collection) {
    std::vector<std::int64_t> orders;
    auto connection = library().pool().get();
    SQLite::Statement query(*connection,
                            "SELECT sort_order FROM music_collection_items WHERE collection_id = ?1 ORDER BY id");
    query.bind(1, collection);
    while (query.executeStep()) orders.push_back(query.getColumn(0).getInt64());
    return orders;
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // membership.
  static std::vector<std::int64_t> ids(const json& records) {
    std::vector<std::int64_t> out;
    for (const auto& record : records) out.push_back(record["id"].get<std::int64_t>());
    return out;
  }
  // The cover address carries the library's uuid even when the request named no library.
  std::string cover_of(std::int64_t track_id) {
    return fmt::format("/api/music/tracks/{}/artwork?library_id={}", track_id, uuid());
  }
  // Moves updated_at back, so that the next change gives another second.
  void age(std::int64_t collection) {
    // created_at moves too, because a collection that was never changed keeps NULL in updated_at
    // and has no other time to go by.
    library_exec(fmt::format(
        "UPDATE music_collections SET created_at = datetime('now', '-1 hour'), updated_at = "
        "CASE WHEN updated_at IS NULL THEN NULL ELSE datetime('now', '-1 hour') END WHERE id = {}",
        collection));
  }

  // Held by pointer so that the suite hooks decide its lifetime: it is made before the first
  // fixture object and deleted after the last.
  static test::TempDir* audio_;
  // Other libraries' folders; they outlive the server that mounts them.
  test::TempDir places_;
  test::TestServer server_;
};

test::TempDir* MusicCollections::audio_ = nullptr;

TEST_F(MusicCollections, ARoadCollectionIsBuiltFilledAndDeleted) {
  // Creating trims the name, unlike the update tested further down, and leaves updated_at null
  // until the first change.
  const auto created = ok("POST", "/api/music/collections", R"({"name":"  Road  "})")["collection"];
  EXPECT_EQ(created["name"], "Road");
  EXPECT_TRUE(created["updated_at"].is_null());
  EXPECT_EQ(created["item_count"], 0);
  EXPECT_TRUE(created["artwork_url"].is_null());
  EXPECT_TRUE(created["description"].is_null());
  EXPECT_EQ(created["library_id"], uuid());
  // The whole key set is compared, so a field that is added, renamed or dropped fails here even if
  // no other check reads it.
  const std::set<std::string> keys = {"artwork_url", "created_at", "description", "id",
                                      "item_count",  "library_id", "name",        "updated_at"};
  std::set<std::string> seen;
  for (auto it = created.begin(); it != created.end(); ++it) seen.insert(it.key());
  EXPECT_EQ(seen, keys);
  const auto road = created["id"].get<std::int64_t>();

  const auto a = album("Alpha");
  add(road, "album", a);
  add(road, "track", track("Tango"));
  add(road, "track", track("Uniform"));
  EXPECT_EQ(sort_orders(road), (std::vector<std::int64_t>{1, 2, 3}));
  // Taking out the middle item leaves a gap that is not closed: 1, 2, 3 becomes 1, 3.
  ok("DELETE", fmt::format("/api/music/collections/{}/items", road),
     json{{"item_type", "track"}, {"item_id", track("Tango")}}.dump());
  add(road, "track", track("Victor"));
  // Victor gets the highest place plus one, 3 + 1 = 4. Counting the two remaining items would have
  // given 3 and collided with Uniform.
  EXPECT_EQ(sort_orders(road), (std::vector<std::int64_t>{1, 3, 4}));
  // Adding an item that is already there succeeds, but neither adds a row nor moves the old one.
  const auto again = add(road, "album", a)["collection"];
  EXPECT_EQ(again["item_count"], 3);
  EXPECT_EQ(sort_orders(road), (std::vector<std::int64_t>{1, 3, 4}));

  const auto detail = ok("GET", fmt::format("/api/music/collections/{}", road));
  EXPECT_EQ(ids(detail["albums"]), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(detail["albums"][0]["track_count"], 2);
  // Only tracks added on their own are listed here; the two tracks of Alpha show up just as the
  // album's track_count.
  EXPECT_EQ(ids(detail["tracks"]), (std::vector<std::int64_t>{track("Uniform"), track("Victor")}));
  EXPECT_EQ(detail["tracks"][0]["title"], "Uniform");
  // The first item gives the cover. Here it is an album, which is represented by its track with
  // the lowest id.
  EXPECT_EQ(detail["collection"]["artwork_url"],
            cover_of(scalar(fmt::format("SELECT MIN(id) FROM music_tracks WHERE album_id = {}", a))));
  EXPECT_EQ(detail["collection"]["item_count"], 3);

  EXPECT_EQ(ok("DELETE", fmt::format("/api/music/collections/{}", road)), (json{{"deleted", true}}));
  const auto second = call("DELETE", fmt::format("/api/music/collections/{}", road));
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.json(), (json{{"detail", "Music collection not found"}}));
  // The items must go with their collection, and no foreign id may be left behind in the item
  // table.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM music_collection_items WHERE collection_id = {}", road)), 0);
}

TEST_F(MusicCollections, RefusalsComeInTheRoutesOrder) {
  const auto road = create("Road");
  const std::string items = fmt::format("/api/music/collections/{}/items", road);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  };
  // Several cases carry two mistakes, and the expected answer tells which check comes first.
  // Creating looks at the name before the library, updating at the library before the name, and
  // adding an item at the collection before item_type. "Album" with a capital is no valid type.
  const std::vector<Case> cases = {
      {"POST", "/api/music/collections?library_id=nope", R"({"name":"  "})", 400, "Collection name is required"},
      {"POST", "/api/music/collections", R"({"description":"d"})", 400, "Collection name is required"},
      {"POST", "/api/music/collections", R"({"name":null})", 400, "Collection name is required"},
      {"PATCH", fmt::format("/api/music/collections/{}?library_id=nope", road), R"({"name":" "})", 404,
       "Library 'nope' not found or not mounted"},
      {"PATCH", fmt::format("/api/music/collections/{}", road), R"({"name":" "})", 400,
       "Collection name cannot be empty"},
      {"GET", "/api/music/collections?library_id=", "", 404, "Library '' not found or not mounted"},
      {"GET", "/api/music/collections/999", "", 404, "Music collection not found"},
      {"PATCH", "/api/music/collections/999", R"({"name":"x"})", 404, "Music collection not found"},
      {"DELETE", "/api/music/collections/999", "", 404, "Music collection not found"},
      {"POST", "/api/music/collections/999/items", R"({"item_type":"Album","item_id":1})", 404,
       "Music collection not found"},
      {"DELETE", "/api/music/collections/999/items", R"({"item_type":"album","item_id":1})", 404,
       "Music collection not found"},
      {"POST", items, R"({"item_type":"Album","item_id":1})", 400, "item_type must be album or track"},
      {"POST", items, R"({"item_type":"album","item_id":99999})", 404, "Music item not found"},
      {"POST", items, R"({"item_type":"track","item_id":99999})", 404, "Music item not found"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << answer.body;
    EXPECT_EQ(answer.json(), (json{{"detail", c.detail}})) << c.method << " " << c.target << " " << c.body;
  }
  // Nothing of the refused calls was written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM music_collections"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM music_collection_items"), 0);
  // A refused update or add must not touch the time either, so it is still null as after creation.
  EXPECT_EQ(scalar(fmt::format("SELECT updated_at IS NULL FROM music_collections WHERE id = {}", road)), 1);

  // Reading the request comes first.
  EXPECT_EQ(call("GET", "/api/music/collections/abc").status, 400);
  EXPECT_EQ(call("GET", "/api/music/collections?page=abc").status, 400);
  // Goes past call(), which would have added the content type whose absence is tested here.
  EXPECT_EQ(server_.request("POST", "/api/music/collections", {}, R"({"name":"x"})").status, 415);
  // The body is valid JSON but lacks item_id, which gives 422 and not the 400 of an unreadable
  // path or query.
  EXPECT_EQ(call("POST", items, R"({"item_type":"album"})").status, 422);
}

TEST_F(MusicCollections, TheListPutsTheLatestChangeFirstAndEveryLibraryNameReachesIt) {
  EXPECT_EQ(ok("GET", "/api/music/collections"), (json{{"collections", json::array()}}));
  // Ageing each collection before the next is created keeps the newest one clearly ahead, although
  // times are stored in whole seconds.
  const auto first = create("First");
  age(first);
  const auto second = create("Second");
  age(second);
  const auto third = create("Third");
  EXPECT_EQ(ids(ok("GET", "/api/music/collections")["collections"]), (std::vector<std::int64_t>{third, second, first}));
  age(third);  // equal times: the higher id first

  // An update of nothing still moves it to the head, and changes only updated_at.
  const auto before = ok("GET", fmt::format("/api/music/collections/{}", first))["collection"];
  const auto updated = ok("PATCH", fmt::format("/api/music/collections/{}", first), "{}")["collection"];
  EXPECT_EQ(updated["name"], "First");
  EXPECT_TRUE(updated["description"].is_null());
  EXPECT_FALSE(updated["updated_at"].is_null());
  // The earlier record was read after the ageing, so this compares with the shifted creation time.
  EXPECT_EQ(updated["created_at"], before["created_at"]);
  const auto list = ok("GET", "/api/music/collections")["collections"];
  EXPECT_EQ(ids(list), (std::vector<std::int64_t>{first, third, second}));
  // The update and the list must describe the same collection with identical records.
  EXPECT_EQ(list[0], updated);

  // Names are stored untrimmed by an update; an empty description is kept as such.
  const auto renamed =
      ok("PATCH", fmt::format("/api/music/collections/{}", second), R"({"name":" Two ","description":""})");
  EXPECT_EQ(renamed["collection"]["name"], " Two ");
  EXPECT_EQ(renamed["collection"]["description"], "");
  // A null description means "not given" and leaves the stored empty string alone; it does not
  // clear the field to null.
  const auto kept = ok("PATCH", fmt::format("/api/music/collections/{}", second), R"({"description":null})");
  EXPECT_EQ(kept["collection"]["description"], "");

  // No library_id, the word primary and the uuid all reach the same library, and the records name
  // it by uuid each time.
  for (const std::string& name : std::vector<std::string>{"", "?library_id=primary", "?library_id=" + uuid()}) {
    const auto answer = ok("GET", "/api/music/collections" + name)["collections"];
    EXPECT_EQ(answer.size(), 3u) << name;
    for (const auto& record : answer) EXPECT_EQ(record["library_id"], uuid()) << name;
  }
}

TEST_F(MusicCollections, AMountedLibraryKeepsCollectionsOfItsOwn) {
  // The new library is created inside places_, which is declared before the server and therefore
  // destroyed after it.
  const auto added = call("POST", "/api/libraries",
                          json{{"path", (places_.path() / "second").string()}, {"name", "Second"}, {"create_new", true}}
                              .dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string second = added.json()["uuid"].get<std::string>();
  const auto mine = create("Mine");
  const auto theirs = ok("POST", "/api/music/collections?library_id=" + second, R"({"name":"Theirs"})")["collection"];
  // Both are the first collection of their own database, so the ids agree. The refused add below
  // depends on it: the id exists in the second library, and the 404 is about the track.
  EXPECT_EQ(theirs["id"], mine);  // ids are per library
  EXPECT_EQ(theirs["library_id"], second);
  const auto listed = ok("GET", "/api/music/collections?library_id=" + second)["collections"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Theirs");
  const auto primary = ok("GET", "/api/music/collections")["collections"];
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_EQ(primary[0]["name"], "Mine");
  // A track of the primary library is no item of the other one.
  const auto refused = call("POST", fmt::format("/api/music/collections/{}/items?library_id={}", mine, second),
                            json{{"item_type", "track"}, {"item_id", track("Tango")}}.dump());
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json()["detail"], "Music item not found");
}

TEST_F(MusicCollections, UnavailableItemsCountAndCoverButAreLeftOutOfTheDetail) {
  const auto road = create("Road");
  // Both tracks of Alpha become unavailable, so the album as a whole has nothing left to play.
  library_exec(fmt::format("UPDATE music_tracks SET is_available = 0 WHERE album_id = {}", album("Alpha")));
  library_exec(fmt::format("UPDATE music_tracks SET is_available = 0 WHERE id = {}", track("Victor")));
  add(road, "album", album("Alpha"));
  const auto added = add(road, "track", track("Victor"))["collection"];
  EXPECT_EQ(added["item_count"], 2);
  const auto alpha_first = scalar(fmt::format("SELECT MIN(id) FROM music_tracks WHERE album_id = {}", album("Alpha")));
  // The cover still comes from the album's first track, available or not.
  EXPECT_EQ(added["artwork_url"], cover_of(alpha_first));
  const auto detail = ok("GET", fmt::format("/api/music/collections/{}", road));
  EXPECT_EQ(detail["albums"], json::array());
  EXPECT_EQ(detail["tracks"], json::array());

  // Removing the first item moves the cover to the next one.
  const auto removed = ok("DELETE", fmt::format("/api/music/collections/{}/items", road),
                          json{{"item_type", "album"}, {"item_id", album("Alpha")}}.dump())["collection"];
  EXPECT_EQ(removed["artwork_url"], cover_of(track("Victor")));
  // Removing what is not there still answers the record, with a new updated_at.
  library_exec(fmt::format("UPDATE music_collections SET updated_at = '2000-01-01 00:00:00' WHERE id = {}", road));
  // Removing does not check item_type, whereas adding refuses an unknown one with 400.
  const auto nothing = ok("DELETE", fmt::format("/api/music/collections/{}/items", road),
                          R"({"item_type":"whatever","item_id":12345})")["collection"];
  EXPECT_EQ(nothing["item_count"], 1);
  // The time was set to a fixed old value just before, so any touch is visible without waiting for
  // the next second.
  EXPECT_NE(nothing["updated_at"], "2000-01-01 00:00:00");

  // An album without any track gives no cover, and no album in the detail.
  library_exec("INSERT INTO music_albums (album_key, title, artist) VALUES ('empty', 'Empty', 'Nobody')");
  // The import makes albums only from tracks, so an album without one has to be inserted by hand.
  const auto bare = create("Bare");
  const auto empty = add(bare, "album", album("Empty"))["collection"];
  EXPECT_EQ(empty["item_count"], 1);
  EXPECT_TRUE(empty["artwork_url"].is_null());
  EXPECT_EQ(ok("GET", fmt::format("/api/music/collections/{}", bare))["albums"], json::array());

  // A first item naming a track whose row is gone gives no cover, even when
  // an album happens to have that id.
  const auto gone = create("Gone");
  // Albums and tracks have separate ids, so the album's number can be used as a track id. The
  // DELETE below makes sure that no track has it, while the album stays. A cover lookup that
  // ignored item_type would find Alpha.
  const std::int64_t lost = album("Alpha");
  library_exec(fmt::format("INSERT INTO music_collection_items (collection_id, item_type, item_id, sort_order) "
                           "VALUES ({}, 'track', {}, 1)",
                           gone, lost));
  library_exec(fmt::format("DELETE FROM music_tracks WHERE id = {}", lost));
  const auto record = ok("GET", fmt::format("/api/music/collections/{}", gone))["collection"];
  // The count goes by item rows, so an item whose track is gone still counts.
  EXPECT_EQ(record["item_count"], 1);
  EXPECT_TRUE(record["artwork_url"].is_null()) << record.dump();
}

// Who asks: the local network with a token, or this machine under the
// family-mode lock. Both may not see folder 2.
TEST_F(MusicCollections, RestrictedCallersSeeAndAddOnlyVisibleMusic) {
  // This caller is unrestricted, so the hidden items get in. Hidden and visible ones alternate,
  // and the filter has to leave exactly one album and one track.
  const auto road = create("Road");
  add(road, "album", album("Hidden Album"));
  add(road, "track", track("Hotel"));
  add(road, "album", album("Alpha"));
  add(road, "track", track("Tango"));
  // Kept as the reference for the loop: restricted callers must get an equal collection record, so
  // its item count is not lowered for them.
  const auto all = ok("GET", fmt::format("/api/music/collections/{}", road));
  EXPECT_EQ(ids(all["albums"]), (std::vector<std::int64_t>{album("Hidden Album"), album("Alpha")}));
  EXPECT_EQ(ids(all["tracks"]), (std::vector<std::int64_t>{track("Hotel"), track("Tango")}));
  const auto other = create("Other");

  // Without a peer the request comes from this machine, and then only the lock restricts it.
  struct Restricted {
    std::string name;
    std::optional<std::string> peer;
    bool family_locked;
  };
  for (const auto& caller :
       {Restricted{"local network", test::MUSIC_LAN_PEER, false}, Restricted{"family lock", {}, true}}) {
    // The lock is set directly in the server's state and taken back at the end of the round, so
    // that each round tests one restriction alone.
    server_.state().family_mode_locked = caller.family_locked;
    test::Headers headers = caller.peer ? test::lan_token(server_) : test::Headers{};
    headers.insert(JSON_TYPE.begin(), JSON_TYPE.end());
    const auto detail =
        server_.request("GET", fmt::format("/api/music/collections/{}", road), headers, {}, caller.peer);
    ASSERT_EQ(detail.status, 200) << caller.name << ": " << detail.body;
    const auto seen = detail.json();
    EXPECT_EQ(ids(seen["albums"]), (std::vector<std::int64_t>{album("Alpha")})) << caller.name;
    EXPECT_EQ(ids(seen["tracks"]), (std::vector<std::int64_t>{track("Tango")})) << caller.name;
    // The collection itself is the same for everyone.
    EXPECT_EQ(seen["collection"], all["collection"]) << caller.name;

    // album() and track() read the database directly, so they find the hidden ids even while the
    // lock is on.
    for (const auto& [type, id] : {std::pair<std::string, std::int64_t>{"album", album("Hidden Album")},
                                   std::pair<std::string, std::int64_t>{"track", track("Hotel")}}) {
      const auto refused = server_.request("POST", fmt::format("/api/music/collections/{}/items", other), headers,
                                           json{{"item_type", type}, {"item_id", id}}.dump(), caller.peer);
      EXPECT_EQ(refused.status, 404) << caller.name << " " << type;
      // The body is the same as for an id that does not exist, so the answer does not give away
      // that the hidden item is there.
      EXPECT_EQ(refused.body, R"({"detail":"Music item not found"})") << caller.name << " " << type;
    }
    // Both callers add the same album. The second add changes nothing, which is why a single row
    // is expected after the loop.
    const auto visible = server_.request("POST", fmt::format("/api/music/collections/{}/items", other), headers,
                                         json{{"item_type", "album"}, {"item_id", album("Alpha")}}.dump(), caller.peer);
    EXPECT_EQ(visible.status, 200) << caller.name << ": " << visible.body;
    server_.state().family_mode_locked = false;
  }
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM music_collection_items WHERE collection_id = {}", other)), 1);
}

TEST_F(MusicCollections, TheDetailAnswersAtOnceWhileTheLibraryPoolIsAlmostExhausted) {
  const auto road = create("Road");
  for (const auto* title : {"Tango", "Uniform", "Victor"}) add(road, "track", track(title));
  // Every connection but one is taken by someone else.
  std::vector<db::DbPool::Connection> held;
  // The collection is filled before this, so the request alone has to manage with what is left. A
  // handler that kept one connection while asking for a second would be stuck.
  for (int i = 0; i < 9; ++i) held.push_back(library().pool().get());
  const auto started = std::chrono::steady_clock::now();
  const auto detail = call("GET", fmt::format("/api/music/collections/{}", road));
  const auto took = std::chrono::steady_clock::now() - started;
  // The connections must go back before the checks, because track() borrows from the same pool.
  held.clear();
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(ids(detail.json()["tracks"]),
            (std::vector<std::int64_t>{track("Tango"), track("Uniform"), track("Victor")}));
  // A generous limit: it only has to tell an answer from a wait for a connection.
  EXPECT_LT(took, 5s);
}

TEST_F(MusicCollections, TheListNeverFailsWhileAnotherClientDeletes) {
  for (int i = 0; i < 5; ++i) create("Keep " + std::to_string(i));
  std::atomic<bool> done{false};
  // Creates and deletes without pause, so that the list is read at every stage of a collection's
  // short life.
  std::thread deleter([&] {
    while (!done) {
      const auto id = create("Doomed");
      call("DELETE", fmt::format("/api/music/collections/{}", id));
    }
  });
  for (int i = 0; i < 60; ++i) {
    const auto list = call("GET", "/api/music/collections");
    ASSERT_EQ(list.status, 200) << list.body;
    // The five kept collections must be in every answer; the doomed one may or may not be caught,
    // so five is a lower bound.
    EXPECT_GE(list.json()["collections"].size(), 5u);
  }
  // The flag has to be set before the join, or the thread would never leave its loop.
  done = true;
  deleter.join();
}

TEST_F(MusicCollections, AFailingStatementLeavesItemsAndUpdatedAtAsTheyWere) {
  const auto road = create("Road");
  add(road, "track", track("Tango"));
  // Has to come before the trigger, which would refuse this update as well.
  library_exec(fmt::format("UPDATE music_collections SET updated_at = '2000-01-01 00:00:00' WHERE id = {}", road));
  // The trigger lets the item table change but aborts the update of the collection's time. Only
  // when both belong to one transaction does the item change vanish too.
  library_exec(
      "CREATE TRIGGER refuse_touch BEFORE UPDATE ON music_collections "
      "BEGIN SELECT RAISE(ABORT, 'touch refused'); END");
  const std::string items = fmt::format("/api/music/collections/{}/items", road);
  // Uniform is not in the collection and Tango is, so either call would really change a row if its
  // first statement were kept.
  for (const auto& [method, title] : {std::pair<std::string, std::string>{"POST", "Uniform"},
                                      std::pair<std::string, std::string>{"DELETE", "Tango"}}) {
    const auto answer = call(method, items, json{{"item_type", "track"}, {"item_id", track(title)}}.dump());
    EXPECT_EQ(answer.status, 500) << method;
    // The trigger's own message proves that the call failed at the intended statement.
    EXPECT_EQ(answer.json()["detail"], "Database error: touch refused") << method;
  }
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM music_collection_items WHERE collection_id = {} AND "
                               "item_type = 'track' AND item_id = {}",
                               road, track("Tango"))),
            1);
  // Together with the check above this rules out both leftovers: Tango was not removed, and
  // Uniform was not added.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM music_collection_items WHERE collection_id = {}", road)), 1);
  EXPECT_EQ(scalar(fmt::format("SELECT updated_at = '2000-01-01 00:00:00' FROM music_collections WHERE id = {}",
                               road)),
            1);
}

TEST_F(MusicCollections, ConcurrentAddsGetTheirOwnPlaces) {
  const auto road = create("Road");
  std::vector<std::int64_t> items;
  // All six tracks are used, Hotel included, since the callers here are unrestricted.
  for (const auto& fixture : AUDIO) items.push_back(track(fixture.title));
  std::vector<std::thread> adders;
  std::atomic<int> answered{0};
  for (const auto id : items)
    adders.emplace_back([&, id] {
      // Each thread captures its id by value because the loop variable changes, while road may be
      // shared by reference as it outlives the joins.
      const auto answer = call("POST", fmt::format("/api/music/collections/{}/items", road),
                               json{{"item_type", "track"}, {"item_id", id}}.dump());
      if (answer.status == 200) ++answered;
    });
  for (auto& adder : adders) adder.join();
  // Every add must succeed; none may be turned away because another one is writing.
  EXPECT_EQ(answered, static_cast<int>(items.size()));
  auto orders = sort_orders(road);
  // The threads finish in any order, so only the set of places is fixed. Two adds that read the
  // same highest place would show up as a duplicate, such as 1, 2, 2.
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
