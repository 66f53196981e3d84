// GET /api/music/facets through the real server, over tracks made by ffmpeg
// and indexed by the real importer.
#include "music_media_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillmarsh;
using namespace quillmarsh::test::music;
using nlohmann::json;

namespace {

class MusicFacets : public ::testing::Test, protected MusicServer {
 protected:
  json facets(const Caller& caller = HOST, const std::string& query = {}) {
    auto answer = call(caller, "GET", "/api/music/facets" + query);
    EXPECT_EQ(answer.status, 200) << caller.name << ": " << answer.body;
    EXPECT_EQ(answer.header("content-type") ? *answer.header("content-type") : "", "application/json");
    return answer.json();
  }

  // Two folders seen by everyone ("Records", and one without a name) and one
  // hidden from the local network and from family mode.
  void fill() {
    const auto records = add_directory(1, "Records");
    const auto unnamed = add_directory(2, std::nullopt);
    const auto hidden = add_directory(3, "Secret", HIDDEN);
    add_track(1, records / "waterloo.mp3", "abba-upper.mp3",
              {{"title", "Waterloo"}, {"artist", "ABBA"}, {"album", "Gold"}, {"genre", "Pop"}, {"date", "1974"}});
    add_track(1, records / "sos.mp3", "abba-lower.mp3",
              {{"title", "SOS"}, {"artist", "Abba"}, {"album", "Gold"}, {"genre", "pop"}, {"date", "1975"}});
    add_track(2, unnamed / "zed.mp3", "zed.mp3", {{"title", "Zed"}, {"artist", "Zed"}, {"album", "alpha"}});
    add_track(3, hidden / "night.mp3", "night.mp3",
              {{"title", "Night"}, {"artist", "Owl"}, {"album", "Dark"}, {"genre", "Ambient"}, {"date", "1990"}});
    // A track whose file went away counts for nothing.
    const auto gone = add_track(1, records / "gone.mp3", "gone.mp3",
                                {{"title", "Gone"}, {"artist", "Ghost"}, {"album", "Lost"}, {"genre", "Jazz"},
                                 {"date", "2001"}});
    const auto elsewhere = add_directory(4, "Elsewhere");
    const auto away = add_track(4, elsewhere / "away.mp3", "away.mp3", {{"title", "Away"}, {"artist", "Ghost"}});
    exec(fmt::format("UPDATE music_tracks SET is_available = 0 WHERE id IN ({}, {})", gone, away));
  }
};

TEST_F(MusicFacets, ALibraryWithoutTracksAnswersFiveEmptyArrays) {
  auto answer = get("/api/music/facets");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"albums":[],"artists":[],"folders":[],"genres":[],"years":[]})");
}

TEST_F(MusicFacets, FacetsListTheValuesOfTheAvailableTracks) {
  fill();
  const json all = facets();
  ASSERT_EQ(all.size(), 5u) << all.dump();

  // NOCASE order; values equal under it come in no fixed order, but together.
  const json artists = all["artists"];
  ASSERT_EQ(artists.size(), 4u) << artists.dump();
  const json first_two = {artists[0], artists[1]};
  EXPECT_TRUE(first_two == json({"ABBA", "Abba"}) || first_two == json({"Abba", "ABBA"})) << artists.dump();
  EXPECT_EQ(artists[2], "Owl");
  EXPECT_EQ(artists[3], "Zed");

  // Two albums titled Gold are one value.
  EXPECT_EQ(all["albums"], json({"alpha", "Dark", "Gold"})) << all["albums"].dump();
  // Pop and pop are two genres; a track without one adds nothing.
  const json genres = all["genres"];
  ASSERT_EQ(genres.size(), 3u) << genres.dump();
  EXPECT_EQ(genres[0], "Ambient");
  EXPECT_TRUE(json({genres[1], genres[2]}) == json({"Pop", "pop"}) || json({genres[1], genres[2]}) == json({"pop", "Pop"}))
      << genres.dump();
  EXPECT_EQ(all["years"], json({1990, 1975, 1974}));
  // By display text in byte order: the unnamed folder shows its path ("/..."),
  // which sorts before letters; a folder of unavailable tracks only is absent.
  const std::string unnamed_path = (media_ / "folder2").string();
  EXPECT_EQ(all["folders"], json({{{"id", 2}, {"name", unnamed_path}},
                                  {{"id", 1}, {"name", "Records"}},
                                  {{"id", 3}, {"name", "Secret"}}}));
  // The answer's keys in byte order, as every music answer.
  const std::string body = get("/api/music/facets").body;
  EXPECT_LT(body.find("\"albums\""), body.find("\"artists\""));
  EXPECT_LT(body.find("\"genres\""), body.find("\"years\""));
}

TEST_F(MusicFacets, FacetsComeFromTheDirectoriesTheCallerMaySee) {
  fill();
  const json full = facets(HOST);
  for (const Caller& caller : {LAN, HOST_LOCKED}) {
    const json seen = facets(caller);
    EXPECT_EQ(seen["artists"].size(), 3u) << caller.name << seen.dump();
    EXPECT_EQ(std::count(seen["artists"].begin(), seen["artists"].end(), "Owl"), 0) << caller.name;
    EXPECT_EQ(seen["albums"], json({"alpha", "Gold"})) << caller.name;
    EXPECT_EQ(seen["genres"].size(), 2u) << caller.name << seen["genres"].dump();
    EXPECT_EQ(seen["years"], json({1975, 1974})) << caller.name;
    ASSERT_EQ(seen["folders"].size(), 2u) << caller.name << seen["folders"].dump();
    EXPECT_EQ(seen["folders"][0]["id"], 2) << caller.name;
    EXPECT_EQ(seen["folders"][1]["id"], 1) << caller.name;
  }
  // Unlocked again, this machine sees everything once more.
  EXPECT_EQ(facets(HOST), full);
}

TEST_F(MusicFacets, TheLibraryIsResolvedFromTheQuery) {
  fill();
  EXPECT_EQ(facets(HOST, "?library_id=primary"), facets(HOST, "?library_id=" + uuid()));
  const auto unknown = get("/api/music/facets?library_id=nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Library 'nope' not found or not mounted"})");
  EXPECT_EQ(get("/api/music/facets?library_id=").body, R"({"detail":"Library '' not found or not mounted"})");
  const auto repeated = get("/api/music/facets?library_id=primary&library_id=primary");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_TRUE(repeated.body.starts_with("Failed to deserialize query string: ")) << repeated.body;
}

}  // namespace
