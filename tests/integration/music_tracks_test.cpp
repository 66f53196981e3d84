// The track listing and the single track through the real server: the
// record of a track, the one listing order, paging (also at the 64-bit
// edges), every filter key, and tracks of real tagged files brought in by
// a scan of a folder added through the directories route.
#include "services/task_queue.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/music_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Checks the track listing and the single-track route in two ways. MusicTracks writes rows
// straight into the library through rows_, which gives exact control over nulls, ties and
// availability, and compares the answers with the ids kept from those inserts. MusicTracksScanned
// starts the task queue, posts a folder of real audio files and polls the listing until the scan
// has brought them in. Album routes are asked as well where they have to agree with the track
// records or fail in the same way.
class MusicTracks : public test::MusicListingTest {
 protected:
  MusicTracks() : MusicListingTest("tracks") {}
};

// Rows are inserted out of order on purpose, so that insertion order cannot pass for the listing
// order. The order expected is track artist, album title, disc, track number, with case ignored in
// the names: "ALPHA" and "alpha" are one artist, and Beta comes before delta.
TEST_F(MusicTracks, ListsAvailableTracksInTheOneOrderWithExactRecords) {
  const auto zeta = rows_.album({.title = "zeta", .artist = "Various"});
  const auto beta = rows_.album({.title = "Beta", .artist = "alpha", .artwork = "/music/one/cover.jpg"});
  const auto delta = rows_.album({.title = "delta", .artist = "Alpha"});
  const auto late = rows_.track({.album_id = beta, .title = "d2t1", .artist = "alpha", .disc = 2, .number = 1});
  const auto tie_a = rows_.track({.album_id = beta, .title = "d1t2a", .artist = "ALPHA", .disc = 1, .number = 2});
  const auto first = rows_.track({.album_id = beta, .title = "d1t1", .artist = "Alpha", .disc = 1, .number = 1});
  // Same artist, album, disc and number as tie_a, so only what comes after those keys can separate
  // the two; the row inserted earlier is expected first.
  const auto tie_b = rows_.track({.album_id = beta, .title = "d1t2b", .artist = "alpha", .disc = 1, .number = 2});
  const auto other_album = rows_.track({.album_id = delta, .title = "x", .artist = "alpha", .number = 1});
  const auto bravo = rows_.track({.album_id = zeta, .title = "b", .artist = "bravo"});
  // Its artist would sort before all the others, so if unavailable tracks were listed it would
  // take the first place and raise the total to 7.
  rows_.track({.album_id = zeta, .title = "gone", .artist = "aaa", .available = false});

  const auto answer = get("/api/music/tracks");
  EXPECT_EQ(answer["page"], 1);
  EXPECT_EQ(answer["per_page"], 48);
  EXPECT_EQ(answer["total"], 6);
  // The four keys are page, per_page, total and tracks.
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(ids(""), (std::vector<std::int64_t>{first, tie_a, tie_b, late, other_album, bravo}));

  const auto record = answer["tracks"][0];
  const std::string id = std::to_string(first);
  // Comparing the dumped text also tells 1 from 1.0, which json equality does not. The artwork URL
  // names the track although the picture is set on its album.
  EXPECT_EQ(record.dump(),
            json::parse(R"({"album":"Beta","album_id":)" + std::to_string(beta) +
                        R"(,"artist":"Alpha","artwork_url":"/api/music/tracks/)" + id + "/artwork?library_id=" +
                        uuid() + R"(","directory_id":)" + std::to_string(folder_) +
                        R"(,"disc_number":1,"duration":null,"genre":null,"id":)" + id +
                        R"(,"is_favorite":false,"library_id":")" + uuid() + R"(","stream_url":"/api/music/tracks/)" +
                        id + "/file?library_id=" + uuid() + R"(","title":"d1t1","track_number":1,"year":null})")
                .dump());
  // The key order of the body itself is the byte order.
  const std::string body = server_.request("GET", "/api/music/tracks?per_page=1").body;
  // json sorts its keys when it parses, so the comparison above cannot see the order in which the
  // server wrote them. Only the raw body shows that; position 0 means it starts with this text.
  EXPECT_EQ(body.find(R"({"page":1,"per_page":1,"total":6,"tracks":[{"album":"Beta","album_id":)"), 0u) << body;

  // The library named as "primary", by its uuid or not at all: the same answer.
  EXPECT_EQ(get("/api/music/tracks?library_id=primary"), answer);
  EXPECT_EQ(get("/api/music/tracks?library_id=" + uuid()), answer);
}

// Each row has one property that is easy to get wrong in a record: a whole-number duration, an
// infinite one, an empty artwork path, or artwork that only the album has.
TEST_F(MusicTracks, RecordsCarryDurationArtworkFavouriteAndNulls) {
  const auto bare = rows_.album({.title = "Bare", .artist = "A"});
  const auto covered = rows_.album({.title = "Covered", .artist = "B", .artwork = "/music/one/folder.jpg"});
  // Stored as an integer, yet it has to come out as 181.0 like any other duration.
  const auto whole = rows_.track({.album_id = bare, .title = "whole", .artist = "A", .duration = 181,
                                  .integer_duration = true});
  const auto real = rows_.track({.album_id = bare, .title = "real", .artist = "A", .genre = "Jazz", .year = 1971,
                                 .duration = 12.5, .favorite = true});
  // An empty path is not the same as none: this track gets an artwork URL, while "whole", with no
  // path on itself or its album, gets null.
  const auto empty_art = rows_.track({.album_id = bare, .title = "empty", .artist = "A", .artwork = ""});
  const auto from_album = rows_.track({.album_id = covered, .title = "from album", .artist = "B"});

  // JSON has no way to write infinity, so the record must carry null instead.
  const auto endless = rows_.track({.album_id = bare, .title = "endless", .artist = "A",
                                    .duration = std::numeric_limits<double>::infinity()});

  // Fetches anew on each call, which is why the change made to "whole" further down shows in its
  // next record.
  auto record = [&](std::int64_t id) { return get("/api/music/tracks/" + std::to_string(id))["track"]; };
  EXPECT_TRUE(record(endless)["duration"].is_null());
  // Compared as text because json treats 181 and 181.0 as equal.
  EXPECT_EQ(record(whole)["duration"].dump(), "181.0");
  EXPECT_TRUE(record(whole)["artwork_url"].is_null());
  EXPECT_EQ(record(real)["duration"].dump(), "12.5");
  EXPECT_EQ(record(real)["genre"], "Jazz");
  EXPECT_EQ(record(real)["year"], 1971);
  EXPECT_EQ(record(real)["is_favorite"], true);
  EXPECT_EQ(record(empty_art)["artwork_url"],
            "/api/music/tracks/" + std::to_string(empty_art) + "/artwork?library_id=" + uuid());
  EXPECT_EQ(record(from_album)["artwork_url"],
            "/api/music/tracks/" + std::to_string(from_album) + "/artwork?library_id=" + uuid());

  // A picture of the artwork cache is named by its content: its URL carries that name.
  const std::string sha(64, 'c');
  // Only the path matters here; no picture is written. The name without its extension is what ends
  // up after "&v=".
  const auto cached = library().root() / "music-artwork" / (sha + ".png");
  rows_.exec("UPDATE music_tracks SET artwork_path = '" + cached.string() + "' WHERE id = " + std::to_string(whole));
  EXPECT_EQ(record(whole)["artwork_url"],
            "/api/music/tracks/" + std::to_string(whole) + "/artwork?library_id=" + uuid() + "&v=" + sha);
  // The single track: one key, the same record as the listing's.
  const auto single = get("/api/music/tracks/" + std::to_string(real));
  EXPECT_EQ(single.size(), 1u);
  // The search must find this one track, so no other title or album in this test may contain
  // "real".
  EXPECT_EQ(single["track"], get("/api/music/tracks?q=real")["tracks"][0]);
}

TEST_F(MusicTracks, AnUnavailableOrUnknownTrackIsNotFound) {
  const auto album = rows_.album({.title = "A"});
  const auto gone = rows_.track({.album_id = album, .title = "gone", .available = false});
  // An id that exists but is unavailable, one that was never given out, and a negative one, which
  // is still a valid number and so is not a bad request. All three must be answered alike.
  for (const auto& target : {"/api/music/tracks/" + std::to_string(gone), std::string("/api/music/tracks/999999"),
                             std::string("/api/music/tracks/-1")}) {
    const auto answer = server_.request("GET", target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, R"({"detail":"Track not found"})") << target;
  }
}

TEST_F(MusicTracks, AMountedLibraryIsAddressedByItsUuid) {
  // Declared before the library opened in it, so that at the end of the test the local handle is
  // released before the directory is removed.
  test::TempDir other_root;
  auto other = db::library::Library::open(other_root.path(), "Other");
  server_.state().libraries.register_mounted(other);
  const test::MusicRows other_rows(*other);
  const auto album = other_rows.album({.title = "Elsewhere"});
  const auto track = other_rows.track({.album_id = album, .title = "there"});
  // The same text is sent as the query and expected at the end of the stream URL, so a client
  // following that URL stays in the mounted library.
  const std::string query = "?library_id=" + other->uuid();

  const auto tracks = get("/api/music/tracks" + query)["tracks"];
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]["library_id"], other->uuid());
  EXPECT_EQ(tracks[0]["stream_url"], "/api/music/tracks/" + std::to_string(track) + "/file" + query);
  EXPECT_EQ(get("/api/music/tracks/" + std::to_string(track) + query)["track"], tracks[0]);
  EXPECT_EQ(get("/api/music/albums" + query)["albums"][0]["library_id"], other->uuid());
  // The album's detail must list the very records that the track listing gives.
  EXPECT_EQ(get("/api/music/albums/" + std::to_string(album) + query)["tracks"], tracks);
  // The primary library holds none of it.
  EXPECT_EQ(get("/api/music/tracks")["total"], 0);
  // The same ids without library_id are looked up in the primary library, where nothing was
  // inserted.
  EXPECT_EQ(server_.request("GET", "/api/music/tracks/" + std::to_string(track)).status, 404);
  EXPECT_EQ(server_.request("GET", "/api/music/albums/" + std::to_string(album)).status, 404);
}

TEST_F(MusicTracks, UnreadableRowsAndFailingStatementsAreDatabaseErrors) {
  const auto album = rows_.album({.title = "A"});
  rows_.track({.album_id = album, .title = "fine", .number = 1});
  const auto broken = rows_.track({.album_id = album, .title = "broken", .number = 2});
  // A blob literal keeps its type in SQLite even in a text column, so reading the title as text
  // fails while the row itself remains valid.
  rows_.exec("UPDATE music_tracks SET title = X'00ff' WHERE id = " + std::to_string(broken));
  const std::vector<std::string> reading_it{"/api/music/tracks", "/api/music/tracks/" + std::to_string(broken),
                                           "/api/music/albums/" + std::to_string(album)};
  // Listing, single track and album detail all read the broken title and must report it with the
  // same message.
  for (const auto& target : reading_it) {
    const auto answer = server_.request("GET", target);
    EXPECT_EQ(answer.status, 500) << target;
    EXPECT_EQ(answer.json()["detail"], "Database error: column 1 is not text") << target << " " << answer.body;
  }
  // The first page holds only the readable row.
  EXPECT_EQ(get("/api/music/tracks?per_page=1")["total"], 2);

  // Takes away a table that the collection filter needs, so the statement itself fails rather than
  // the reading of a row.
  rows_.exec("DROP TABLE music_collection_items");
  for (const std::string target : {"/api/music/tracks?collection_id=1", "/api/music/albums?collection_id=1"}) {
    const auto answer = server_.request("GET", target);
    EXPECT_EQ(answer.status, 500) << target;
    EXPECT_EQ(answer.json()["detail"], "Database error: no such table: music_collection_items")
        << target << " " << answer.body;
  }
}

TEST_F(MusicTracks, PagingClampsAndAHugePageIsEmptyWithTheTrueTotal) {
  const auto album = rows_.album({.title = "A"});
  std::vector<std::int64_t> all;
  // The titles are equal, so the track number alone sets the order and all[i] is the track at
  // offset i.
  for (int i = 1; i <= 5; ++i) all.push_back(rows_.track({.album_id = album, .title = "t", .number = i}));

  struct Case {
    std::string query;
    // Both need 64 bits, since the answer repeats the page it was asked for even when that is the
    // largest signed value.
    std::int64_t page, per_page;
    std::vector<std::int64_t> tracks;
  };
  // Page sizes are held between 1 and 200 and pages start at 1; values outside are moved to the
  // nearest bound, not refused. "%2B2" is "+2" and is read as 2. In the last case page - 1 is
  // 2^62, and times 2 that gives 2^63, one more than a signed 64-bit number can hold. A wrapped
  // offset would be negative, which SQLite treats as zero, and the first tracks would appear on a
  // page far past the end.
  const std::vector<Case> cases{
      {"?per_page=1000", 1, 200, all},
      {"?page=-3&per_page=2", 1, 2, {all[0], all[1]}},
      {"?page=0&per_page=2", 1, 2, {all[0], all[1]}},
      {"?page=%2B2&per_page=2", 2, 2, {all[2], all[3]}},
      {"?page=3&per_page=2", 3, 2, {all[4]}},
      {"?page=4&per_page=2", 4, 2, {}},
      {"?per_page=0", 1, 1, {all[0]}},
      {"?per_page=-9223372036854775808&page=5", 5, 1, {all[4]}},
      {"?page=9223372036854775807", 9223372036854775807, 48, {}},
      {"?page=9223372036854775807&per_page=1", 9223372036854775807, 1, {}},
      {"?page=4611686018427387905&per_page=2", 4611686018427387905, 2, {}},
  };
  for (const auto& c : cases) {
    const auto answer = get("/api/music/tracks" + c.query);
    EXPECT_EQ(answer["page"], c.page) << c.query;
    EXPECT_EQ(answer["per_page"], c.per_page) << c.query;
    // The total does not depend on the page, so it is 5 even where the page is empty.
    EXPECT_EQ(answer["total"], 5) << c.query;
    std::vector<std::int64_t> listed;
    for (const auto& track : answer["tracks"]) listed.push_back(track["id"]);
    EXPECT_EQ(listed, c.tracks) << c.query;
  }
}

// The rows are built so that a filter looking only at the track, or only at its album, gives a
// wrong list.
TEST_F(MusicTracks, EveryFilterKeyNarrowsTheListingAndItsTotal) {
  const auto other = rows_.directory("/music/two", std::nullopt);
  // Carries the artist, genre and year that on_mix lacks or has differently, so on_mix can be
  // found by "X", "Pop" and 2001 only through its album.
  const auto compilation = rows_.album({.title = "Mix", .artist = "X", .genre = "Pop", .year = 2001});
  const auto plain = rows_.album({.title = "Plain", .artist = "Y"});
  const auto abc = rows_.track({.album_id = plain, .title = "abc", .artist = "Y", .genre = "Rock", .year = 1999});
  const auto own = rows_.track({.album_id = plain, .title = "own", .artist = "X", .favorite = true});
  const auto on_mix = rows_.track({.album_id = compilation, .title = "a b", .artist = "Z", .directory_id = other});
  const auto rain = rows_.track({.album_id = plain, .title = "Rain", .artist = "Y", .genre = "Pop", .year = 2001});
  // Matches many filters below by its artist or its album, but being unavailable it must not
  // appear in a list or a total.
  const auto gone_on_mix = rows_.track({.album_id = compilation, .title = "gone", .artist = "X", .available = false});
  // By the track's own artist: X, then Y (one album, same disc and number: by id), then Z.
  const auto everything = std::vector<std::int64_t>{own, abc, rain, on_mix};
  // Checked first, because the cases with an empty or blank value are expected to give this same
  // list.
  ASSERT_EQ(ids(""), everything);

  rows_.exec("INSERT INTO music_collections (id, name) VALUES (5, 'C'), (6, 'D')");
  // Collection 5 holds one track directly and one album, which must stand for the available tracks
  // on it. Collection 6 holds only the unavailable track, so it is expected to be empty.
  rows_.exec("INSERT INTO music_collection_items (collection_id, item_type, item_id, sort_order) VALUES "
             "(5, 'track', " + std::to_string(abc) + ", 1), (5, 'album', " + std::to_string(compilation) +
             ", 2), (6, 'track', " + std::to_string(gone_on_mix) + ", 1)");

  struct Case {
    std::string query;
    std::vector<std::int64_t> tracks;
  };
  // In "a_c" the underscore matches any one character, so it finds "abc". A plus sign in the query
  // is a space, hence "a b". Search ignores case and outer blanks and also looks at album titles,
  // whereas artist must match in case: "x" finds nothing. An empty value filters nothing, and an
  // unknown collection gives an empty list, not an error. Several keys must all hold: Pop and 2001
  // give two tracks, and adding album Plain leaves only rain.
  const std::vector<Case> cases{
      {"?q=a_c", {abc}},
      {"?q=%20%20", everything},
      {"?q=", everything},
      {"?q=%20Rain%20", {rain}},
      {"?q=RAIN", {rain}},
      {"?q=a+b", {on_mix}},
      {"?q=mix", {on_mix}},
      {"?artist=X", {own, on_mix}},
      {"?artist=x", {}},
      {"?artist=", everything},
      {"?album=Plain", {own, abc, rain}},
      {"?album=", everything},
      {"?genre=Pop", {rain, on_mix}},
      {"?year=2001", {rain, on_mix}},
      {"?year=%2B1999", {abc}},
      {"?favorites_only=true", {own}},
      {"?favorites_only=false", everything},
      {"?directory_id=" + std::to_string(other), {on_mix}},
      {"?collection_id=5", {abc, on_mix}},
      {"?collection_id=6", {}},
      {"?collection_id=7", {}},
      {"?genre=Pop&year=2001&album=Plain", {rain}},
      {"?artist=X&favorites_only=true&q=ow", {own}},
  };
  for (const auto& c : cases) {
    const auto answer = get("/api/music/tracks" + c.query);
    std::vector<std::int64_t> listed;
    for (const auto& track : answer["tracks"]) listed.push_back(track["id"]);
    EXPECT_EQ(listed, c.tracks) << c.query;
    // The total must count the filtered tracks, not the whole library.
    EXPECT_EQ(answer["total"], c.tracks.size()) << c.query;
  }
}

// Real tagged files, added as a folder through the directories route and
// brought in by its scan.
class MusicTracksScanned : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TempDir>();
    pictures_ = std::make_unique<test::TempDir>();
    // Kept apart from the music folder, so the scan can meet the cover only inside the audio files
    // and not as a picture lying beside them.
    const fs::path cover_ = pictures_->path() / "cover.png";
    test::write_picture(cover_, 24, 24, {200, 40, 40}, ".png");
    // Written before the first track, and with the artist in another case, so the expected order
    // depends on the track numbers and on "Band" and "band" sorting together.
    test::write_tagged_audio(folder_->path() / "b.mp3", 1.0,
                             {{"title", "Second"}, {"artist", "Band"}, {"album", "Record"}, {"track", "2"}}, cover_);
    test::write_tagged_audio(folder_->path() / "a.flac", 1.0,
                             {{"title", "First"}, {"artist", "band"}, {"album", "Record"}, {"track", "1"}}, cover_);
    // Has neither album nor cover. Its artist, Anna, puts it ahead of the band.
    test::write_tagged_audio(folder_->path() / "c.ogg", 1.0, {{"title", "abc"}, {"artist", "Anna"}});
  }
  static void TearDownTestSuite() {
    folder_.reset();
    pictures_.reset();
  }

  // The body runs before server_ is destroyed, so the queue and the pool are finished while the
  // state they work on still exists. The queue is stopped before the pool is joined, so that its
  // workers are not handing over new work by then.
  ~MusicTracksScanned() override {
    services::task_queue::stop_task_queue(server_.state());
    server_.state().blocking_pool->join();
  }

  // Shared by the suite and set in SetUpTestSuite; the server below is new for each test.
  inline static std::unique_ptr<test::TempDir> folder_;
  inline static std::unique_ptr<test::TempDir> pictures_;
  test::TestServer server_;
};

TEST_F(MusicTracksScanned, AFolderAddedAndScannedIsListedInOrderWithTheLibraryUuid) {
  services::task_queue::QueueOptions options;
  options.worker_count = 1;
  // Shortens the pause of an idle worker, so the test does not spend long waiting for the scan to
  // be picked up.
  options.timings.idle_wait = 50ms;
  services::task_queue::start_task_queue(server_.state_ptr(), options);
  // The answer only confirms that the folder was added. The scan goes on in the queue's worker, so
  // the tracks appear some time later.
  const auto added = server_.request("POST", "/api/directories", {{"Content-Type", "application/json"}},
                                     json{{"path", folder_->path().string()}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;

  json listing;
  // Asks again until all three files are listed or 60 seconds have passed. The answer is left in
  // listing, for the message on failure and for the checks that follow.
  ASSERT_TRUE(test::eventually_is(
      [&] { return server_.request("GET", "/api/music/tracks?library_id=primary").json(); },
      [](const json& answer) { return answer["total"] == 3; }, 60s, &listing))
      << listing.dump();
  EXPECT_EQ(listing["page"], 1);
  EXPECT_EQ(listing["per_page"], 48);
  std::vector<std::string> titles;
  for (const auto& track : listing["tracks"]) titles.push_back(track["title"]);
  // Anna comes before the band, whose two tracks follow by number.
  EXPECT_EQ(titles, (std::vector<std::string>{"abc", "First", "Second"}));
  const std::string uuid = server_.state().libraries.primary()->uuid();
  for (const auto& track : listing["tracks"]) {
    EXPECT_EQ(track.size(), 15u);
    EXPECT_EQ(track["stream_url"],
              "/api/music/tracks/" + std::to_string(track["id"].get<std::int64_t>()) + "/file?library_id=" + uuid);
    EXPECT_EQ(track["library_id"], uuid);
    EXPECT_TRUE(track["duration"].is_number());
  }
  // The embedded cover is cached by its content, and its URL says so.
  const std::string artwork = listing["tracks"][1]["artwork_url"];
  EXPECT_NE(artwork.find("&v="), std::string::npos) << artwork;
  // Tracks brought in by a scan are found by the same pattern search as inserted rows.
  EXPECT_EQ(server_.request("GET", "/api/music/tracks?q=a_c").json()["tracks"][0]["title"], "abc");
}

}  // namespace
