// The album listing and the single album through the real server: albums
// exist only through their available tracks, aggregates follow the filters,
// untagged albums show their least track title, covers come from the
// right track, and paging over albums equal in artist and title lists each
// exactly once.
#include "support/music_library.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;

namespace {

class MusicAlbums : public test::MusicListingTest {
 protected:
  MusicAlbums() : MusicListingTest("albums") {}

  // Looks only at the page the query returns, 48 albums by default, so a test with more albums has
  // to ask for a larger page.
  json album_in_listing(std::int64_t id, const std::string& query = "") {
    const json answer = get("/api/music/albums" + query);
    for (const auto& album : answer["albums"])
      if (album["id"] == id) return album;
    // Becomes a JSON null. Indexing that yields null again, so a caller that expected the album
    // gets a failed comparison and not a crash.
    return nullptr;
  }
  // The plain form of a cover address. For pictures in the library's own artwork folder the tests
  // append `&v=` and the hash themselves.
  std::string cover_url(std::int64_t track) {
    return "/api/music/tracks/" + std::to_string(track) + "/artwork?library_id=" + uuid();
  }
};

TEST_F(MusicAlbums, ListsAlbumsWithAvailableTracksByArtistThenTitleWithExactRecords) {
  // The three listed albums are made in the reverse of the expected order, so a listing in
  // creation order would fail.
  const auto later = rows_.album({.title = "b", .artist = "beta"});
  // `alpha` and `Alpha` tie when case is ignored, so the titles decide: apple, then Blue.
  // Comparing titles by bytes would turn them round, since `B` comes before `a`.
  const auto blue = rows_.album({.title = "Blue", .artist = "alpha", .genre = "Jazz", .year = 1959});
  const auto apple = rows_.album({.title = "apple", .artist = "Alpha"});
  // This album has no track and the next only an unavailable one. Their artist `aaa` would put
  // both at the top if they were listed.
  const auto empty = rows_.album({.title = "Empty", .artist = "aaa"});
  const auto gone = rows_.album({.title = "Gone", .artist = "aaa"});
  for (int i = 0; i < 3; ++i) rows_.track({.album_id = blue, .title = "t" + std::to_string(i)});
  // Blue's fourth track is unavailable, so its expected track_count is 3.
  rows_.track({.album_id = blue, .title = "gone", .available = false});
  rows_.track({.album_id = apple, .title = "x"});
  rows_.track({.album_id = later, .title = "y"});
  rows_.track({.album_id = gone, .title = "z", .available = false});
  (void)empty;

  const auto answer = get("/api/music/albums");
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer["page"], 1);
  EXPECT_EQ(answer["per_page"], 48);
  EXPECT_EQ(answer["total"], 3);
  EXPECT_EQ(ids(""), (std::vector<std::int64_t>{apple, blue, later}));
  // Comparing the dumps is stricter than comparing the values: a year sent as 1959.0 would equal
  // 1959 as JSON but differ as text.
  EXPECT_EQ(answer["albums"][1].dump(),
            json::parse(R"({"artist":"alpha","artwork_url":null,"display_title":"Blue","genre":"Jazz","id":)" +
                        std::to_string(blue) + R"(,"library_id":")" + uuid() +
                        R"(","title":"Blue","track_count":3,"year":1959})")
                .dump());
  // Parsing sorts the keys, so the order in which the server writes them can only be seen in the
  // raw body.
  const std::string body = server_.request("GET", "/api/music/albums?per_page=1").body;
  // Position 0 means that the body starts with this text.
  EXPECT_EQ(body.find(R"({"albums":[{"artist":"Alpha","artwork_url":null,"display_title":"apple",)"), 0u) << body;
  EXPECT_NE(body.find(R"(],"page":1,"per_page":1,"total":3})"), std::string::npos) << body;
  EXPECT_EQ(get("/api/music/albums?library_id=" + uuid()), answer);
}

TEST_F(MusicAlbums, TheSingleAlbumListsItsTracksInPlayingOrder) {
  const auto album = rows_.album({.title = "Double", .artist = "D"});
  // Created with the last disc first, so creation order cannot pass for playing order.
  const auto d2t1 = rows_.track({.album_id = album, .title = "d2t1", .disc = 2, .number = 1});
  const auto d1t2 = rows_.track({.album_id = album, .title = "d1t2", .disc = 1, .number = 2});
  const auto d1t1a = rows_.track({.album_id = album, .title = "d1t1a", .disc = 1, .number = 1});
  // Same disc and number as the track before it; the tie must come out in creation order.
  const auto d1t1b = rows_.track({.album_id = album, .title = "d1t1b", .disc = 1, .number = 1});
  // Number 0 would place it first on disc 1, so it would show up at once if unavailable tracks
  // were included.
  rows_.track({.album_id = album, .title = "gone", .disc = 1, .number = 0, .available = false});

  const auto answer = get("/api/music/albums/" + std::to_string(album));
  EXPECT_EQ(answer.size(), 2u);
  std::vector<std::int64_t> order;
  for (const auto& track : answer["tracks"]) order.push_back(track["id"]);
  EXPECT_EQ(order, (std::vector<std::int64_t>{d1t1a, d1t1b, d1t2, d2t1}));
  EXPECT_EQ(answer["album"]["track_count"], 4);
  // Both routes must give the same record for an album, and the next check asks the same of a
  // track here and on its own route.
  EXPECT_EQ(answer["album"], album_in_listing(album));
  EXPECT_EQ(answer["tracks"][0], get("/api/music/tracks/" + std::to_string(d1t1a))["track"]);
}

TEST_F(MusicAlbums, AnAlbumWithoutAvailableTracksIsInNoListingAndNotFound) {
  const auto gone = rows_.album({.title = "Gone", .artist = "G"});
  rows_.track({.album_id = gone, .title = "a", .available = false});
  rows_.track({.album_id = gone, .title = "b", .available = false});
  const auto empty = rows_.album({.title = "Empty", .artist = "E"});
  // Filters that name the album exactly must not bring it back either.
  for (const auto& query : {"", "?artist=G", "?album=Gone", "?q=Gone"})
    EXPECT_EQ(get(std::string("/api/music/albums") + query)["total"], 0) << query;
  // Three different reasons, only unavailable tracks, no tracks and an id that was not made, share
  // one answer. The braces give 999 the type of the other ids, as the list needs a single type.
  for (const auto id : {gone, empty, std::int64_t{999}}) {
    const auto answer = server_.request("GET", "/api/music/albums/" + std::to_string(id));
    EXPECT_EQ(answer.status, 404) << id;
    EXPECT_EQ(answer.body, R"({"detail":"Album not found"})") << id;
  }
}

TEST_F(MusicAlbums, AnUntaggedAlbumShowsItsLeastTrackTitle) {
  const auto untagged =
      rows_.album({.key = "untagged:/music/one", .title = "Unknown Album", .artist = "Unknown Artist"});
  const auto tagged = rows_.album({.title = "Named", .artist = "N"});
  // Zebra is made first, so choosing the first track instead of the least title would fail.
  rows_.track({.album_id = untagged, .title = "Zebra"});
  const auto apple = rows_.track({.album_id = untagged, .title = "Apple"});
  // Aardvark sorts before Named, yet an album with a title of its own must keep showing that.
  rows_.track({.album_id = tagged, .title = "Aardvark"});

  const auto album = get("/api/music/albums/" + std::to_string(untagged))["album"];
  EXPECT_EQ(album["display_title"], "Apple");
  EXPECT_EQ(album["title"], "Unknown Album");
  EXPECT_EQ(album_in_listing(tagged)["display_title"], "Named");
  // The title shown comes from the tracks that match.
  EXPECT_EQ(album_in_listing(untagged, "?q=unknown")["display_title"], "Apple");
  // The title is worked out from the tracks available at the time of the request: with Apple gone,
  // Zebra is the least one left.
  rows_.exec("UPDATE music_tracks SET is_available = 0 WHERE id = " + std::to_string(apple));
  EXPECT_EQ(album_in_listing(untagged)["display_title"], "Zebra");
}

TEST_F(MusicAlbums, AggregatesCountOnlyTheMatchingTracks) {
  const auto other = rows_.directory("/music/two", "Two");
  const auto mix = rows_.album({.title = "Mix", .artist = "Various", .genre = "Pop", .year = 1990});
  rows_.track({.album_id = mix, .title = "x1", .artist = "X"});
  rows_.track({.album_id = mix, .title = "x2", .artist = "X", .favorite = true});
  // The only track of this album with its own genre, year and directory, so the filters on Rock,
  // 1991 and that directory each leave a count of 1.
  rows_.track({.album_id = mix, .title = "y1", .artist = "Y", .directory_id = other, .genre = "Rock", .year = 1991,
               .favorite = true});
  // Would match several filters but is unavailable. If it counted, `artist=Y` would give 2 instead
  // of 1 and the favourites 3 instead of 2.
  rows_.track({.album_id = mix, .title = "y2", .artist = "Y", .favorite = true, .available = false});
  const auto solo = rows_.album({.title = "Solo", .artist = "Y"});
  rows_.track({.album_id = solo, .title = "s", .artist = "Y", .genre = "Rock"});

  struct Case {
    std::string query;
    std::int64_t total;
    std::int64_t mix_count;  // 0: not listed
  };
  // `total` counts albums and `mix_count` the matching tracks of Mix. The album's own values match
  // for its tracks too: `artist=Various` gives 3, and `genre=Pop` also gives 3, although y1 itself
  // is Rock.
  const std::vector<Case> cases{
      {"", 2, 3},
      {"?artist=X", 1, 2},
      {"?artist=Various", 1, 3},
      {"?artist=Y", 2, 1},
      {"?favorites_only=true", 1, 2},
      {"?directory_id=" + std::to_string(other), 1, 1},
      {"?genre=Rock", 2, 1},
      {"?genre=Pop", 1, 3},
      {"?year=1991", 1, 1},
      {"?album=Mix", 1, 3},
      {"?q=vari", 1, 3},
      {"?q=x1", 0, 0},  // the album search reads album title and artist only
      {"?q=sol", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get("/api/music/albums" + c.query)["total"], c.total) << c.query;
    const auto listed = album_in_listing(mix, c.query);
    if (c.mix_count == 0)
      EXPECT_TRUE(listed.is_null()) << c.query;
    else
      EXPECT_EQ(listed["track_count"], c.mix_count) << c.query;
  }
}

TEST_F(MusicAlbums, TheCoverIsTheLowestTrackWithArtworkAndCachedPicturesAreVersioned) {
  const auto third_only = rows_.album({.title = "Third", .artist = "A"});
  const auto first = rows_.track({.album_id = third_only, .title = "1", .favorite = true});
  rows_.track({.album_id = third_only, .title = "2", .favorite = true});
  const auto third = rows_.track({.album_id = third_only, .title = "3", .artwork = "/music/one/3.jpg"});
  // The album's own picture serves all its tracks, so the cover address names track 1 even though
  // only track 2 has artwork of its own.
  const auto own_art = rows_.album({.title = "Own", .artist = "B", .artwork = "/music/one/folder.jpg"});
  const auto lowest = rows_.track({.album_id = own_art, .title = "1"});
  rows_.track({.album_id = own_art, .title = "2", .artwork = "/music/one/2.jpg"});
  // 64 characters, the length of a SHA-256 in hex. As the file name in the library's artwork
  // folder it becomes the version in the address.
  const std::string sha(64, 'a');
  const auto cached = rows_.album(
      {.title = "Cached", .artist = "C", .artwork = (library().root() / "music-artwork" / (sha + ".png")).string()});
  const auto cached_track = rows_.track({.album_id = cached, .title = "1"});
  const auto bare = rows_.album({.title = "Bare", .artist = "D"});
  rows_.track({.album_id = bare, .title = "1"});

  EXPECT_EQ(album_in_listing(third_only)["artwork_url"], cover_url(third));
  EXPECT_EQ(album_in_listing(own_art)["artwork_url"], cover_url(lowest));
  EXPECT_EQ(album_in_listing(cached)["artwork_url"], cover_url(cached_track) + "&v=" + sha);
  EXPECT_EQ(get("/api/music/albums/" + std::to_string(cached))["album"]["artwork_url"],
            cover_url(cached_track) + "&v=" + sha);
  EXPECT_TRUE(album_in_listing(bare)["artwork_url"].is_null());
  // Filtered to its tracks without artwork, the album has no cover.
  const auto favourites = album_in_listing(third_only, "?favorites_only=true");
  // The filter leaves tracks 1 and 2, so the cover of track 3 must not be borrowed from outside
  // the matching tracks.
  EXPECT_EQ(favourites["track_count"], 2);
  EXPECT_TRUE(favourites["artwork_url"].is_null());
  // Now a matching track has artwork. The file lies outside the library's artwork folder, so the
  // expected address carries no version.
  rows_.exec("UPDATE music_tracks SET artwork_path = '/music/one/1.jpg' WHERE id = " + std::to_string(first));
  EXPECT_EQ(album_in_listing(third_only, "?favorites_only=true")["artwork_url"], cover_url(first));
}

TEST_F(MusicAlbums, PagingOneByOneOverEqualAlbumsListsEachOnce) {
  std::set<std::int64_t> made;
  for (int i = 0; i < 6; ++i) {
    // Artist and title are equal for all six; only the keys differ. Without a fixed order among
    // equals, an album could appear on two pages and another on none.
    const auto album = rows_.album(
        {.key = "untagged:/music/one/" + std::to_string(i), .title = "Unknown Album", .artist = "Unknown Artist"});
    rows_.track({.album_id = album, .title = "t" + std::to_string(i)});
    made.insert(album);
  }
  std::vector<std::int64_t> seen;
  // One page more than there are albums: the seventh must add nothing, which the size check below
  // confirms.
  for (int page = 1; page <= 7; ++page) {
    const auto answer = get("/api/music/albums?per_page=1&page=" + std::to_string(page));
    EXPECT_EQ(answer["total"], 6);
    for (const auto& album : answer["albums"]) seen.push_back(album["id"]);
  }
  EXPECT_EQ(seen.size(), 6u);
  // Six entries that form the same set as the six made: none is missing and none came twice.
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()), made);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The page is the largest signed 64-bit number, so multiplying it by 200 for an offset would
  // overflow. The answer must be an empty page that still gives the true total.
  const auto far = get("/api/music/albums?page=9223372036854775807&per_page=200");
  EXPECT_EQ(far["albums"], json::array());
  EXPECT_EQ(far["total"], 6);
  EXPECT_EQ(far["per_page"], 200);
}

}  // namespace
