// Related tracks through the real server: tagged audio files made once for
// the suite, indexed by the real importer into each test's library, then
// asked for by seed with limits, exclusions and callers that may not see
// every folder.
#include "services/importer/music.h"
#include "support/media_fixtures.h"
#include "support/music_library.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


// Checks which tracks the related route answers, in what order and to whom. SONGS is the table
// behind it: the suite setup turns each row into an audio file, add() registers a folder and
// imports that folder's songs, and the helpers translate between titles and database ids so that
// the tests can speak in titles. A test has to call add() before it asks for a seed by title,
// since a title that is not indexed makes id_of throw. The files are shared by the whole suite,
// while the index, the availability marks and the family lock belong to the server of a single
// test.
struct Song {
  std::string folder;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> genre;
  std::optional<int> year;
};

// Against "Seed Song" (Seed, Jazz / Blues, 2000): "Both" scores 22, the five
// "Jazz n" 10 each, "Seed Pop" 7 and "Metal" nothing. Against "Folk Seed":
// the X and Y tracks 10 each.
const std::vector<Song> SONGS = {
    {"open", "Seed Song", "Seed", "Jazz / Blues", 2000},
    {"open", "Both", "Q", "blues; JAZZ", 2003},
    {"open", "Jazz 1", "P1", "Jazz", 1990},
    {"open", "Jazz 2", "P2", "Jazz", 1990},
    {"open", "Jazz 3", "P3", "Jazz", 1990},
    {"open", "Jazz 4", "P4", "Jazz", 1990},
    {"open", "Jazz 5", "P5", "Jazz", 1990},
    {"open", "Seed Pop", "seed", "Pop", 2001},
    {"open", "Metal", "Other", "Metal", 2000},
    {"open", "Folk Seed", "Fseed", "Folk", std::nullopt},
    {"open", "X 1", "X", "Folk", std::nullopt},
    {"open", "X 2", "X", "Folk", std::nullopt},
    {"open", "X 3", "X", "Folk", std::nullopt},
    {"open", "Y 1", "Y", "folk", std::nullopt},
    {"open", "Nameless 1", std::nullopt, std::nullopt, std::nullopt},
    {"open", "Nameless 2", std::nullopt, std::nullopt, std::nullopt},
    {"hidden", "Hidden Seed", "Seed", "Jazz", std::nullopt},
    {"hidden", "Hidden Both", "H", "Jazz / Blues", 2000},
    {"lone", "Lone", "L", "Jazz", std::nullopt},
};

// Directory id, folder, and who may see it.
struct Folder {
  // Chosen here rather than by the database, so a test can pass it to the importer calls without a
  // lookup.
  std::int64_t id;
  std::string name;
  bool lan_visible;
  bool family_safe;
};
const Folder OPEN{1, "open", true, true};
const Folder HIDDEN{2, "hidden", false, false};
const Folder LONE{3, "lone", true, true};

// Compared with the answer character by character, both as a JSON value and inside a raw body.
const std::string NOTHING = "No further related tracks in this library";

class MusicRelated : public ::testing::Test {
 protected:
  // Runs once before the first test. An absent optional writes no tag at all, which is how the
  // nameless songs come to have neither artist nor genre. media_ must be set before the loop,
  // because file_of builds its paths from it.
  static void SetUpTestSuite() {
    media_ = std::make_unique<test::TempDir>();
    for (const auto& song : SONGS) {
      std::vector<std::pair<std::string, std::string>> tags{{"title", song.title}};
      if (song.artist) tags.emplace_back("artist", *song.artist);
      if (song.genre) tags.emplace_back("genre", *song.genre);
      if (song.year) tags.emplace_back("date", std::to_string(*song.year));
      fs::create_directories(media_->path() / song.folder);
      test::write_tagged_audio(file_of(song.title), 0.2, tags);
    }
  }
  static void TearDownTestSuite() { media_.reset(); }

  // The file name is the title, so titles in SONGS must be unique: the first match wins. An
  // unknown title throws, which turns a typing error in a test into a failure at once.
  static fs::path file_of(const std::string& title) {
    for (const auto& song : SONGS)
      if (song.title == title) return media_->path() / song.folder / (title + ".mp3");
    throw std::logic_error("no song " + title);
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  void library_exec(const std::string& sql) { library().pool().get()->exec(sql); }

  // The folder as a watched directory, its songs indexed by the importer.
  void add(const Folder& folder) {
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (id, path, name, lan_visible, public_access, family_safe) "
                             "VALUES (?1, ?2, ?3, ?4, 0, ?5)");
    insert.bind(1, folder.id);
    // This path must be the parent of what file_of returns for the folder's songs, because the
    // loop below imports them under this directory's id.
    insert.bind(2, (media_->path() / folder.name).string());
    insert.bind(3, folder.name);
    insert.bind(4, folder.lan_visible ? 1 : 0);
    insert.bind(5, folder.family_safe ? 1 : 0);
    insert.exec();
    for (const auto& song : SONGS)
      if (song.folder == folder.name)
        services::importer::import_music_track(library(), folder.id, file_of(song.title), false);
  }

  // Looks across all folders and does not filter on availability, so a test can still get the id
  // of a track that is hidden from the caller or has been marked unavailable.
  std::int64_t id_of(const std::string& title) {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, "SELECT id FROM music_tracks WHERE title = ?1");
    query.bind(1, title);
    if (!query.executeStep()) throw std::logic_error("not indexed: " + title);
    return query.getColumn(0).getInt64();
  }
  // Searches in the order of SONGS with one query per song. id_of throws for a song that is not
  // indexed, so the wanted song must stand before any unindexed one; with only OPEN added this
  // holds, as its songs come first.
  std::string title_of(std::int64_t id) {
    for (const auto& song : SONGS)
      if (id_of(song.title) == id) return song.title;
    return "?";
  }

  enum class Caller { Host, HostLocked, Lan };
  test::HttpResponse related(const std::string& seed, const std::string& query = "", Caller caller = Caller::Host) {
    // Set on every call, not only for HostLocked, so a lock from an earlier request in the same
    // test does not carry over to the next caller.
    server_.state().family_mode_locked = caller == Caller::HostLocked;
    test::Headers headers;
    std::optional<std::string> peer;
    // Only this caller gets a token and a peer address; the other two send neither and differ from
    // each other just by the lock above.
    if (caller == Caller::Lan) {
      headers = test::lan_token(server_);
      peer = test::MUSIC_LAN_PEER;
    }
    // The seed is text so that a test can send one that is no number. The query is pasted in as it
    // stands, so callers must percent-encode it themselves.
    const std::string target =
        fmt::format("/api/music/tracks/{}/related{}{}", seed, query.empty() ? "" : "?", query);
    return server_.request("GET", target, headers, {}, peer);
  }
  test::HttpResponse related_to(const std::string& title, const std::string& query = "",
                                Caller caller = Caller::Host) {
    return related(std::to_string(id_of(title)), query, caller);
  }

  // The titles of an answer's tracks, in order.
  std::vector<std::string> titles(const test::HttpResponse& answer) {
    std::vector<std::string> out;
    const json body = answer.json();
    // at() throws if the key is missing, as in an error body, so the tests check the status before
    // they ask for titles.
    for (const auto& track : body.at("tracks")) out.push_back(title_of(track.at("id").get<std::int64_t>()));
    return out;
  }

  // Static because the suite setup has no fixture object to store it in. It is released in
  // TearDownTestSuite, after the last test's server is gone.
  static inline std::unique_ptr<test::TempDir> media_;
  test::TestServer server_;
};

// One fixed order cannot be expected here, as five tracks tie. The test pins the two ends,
// compares the middle as a set, and collects the middles of 30 calls to see that they differ.
TEST_F(MusicRelated, BestMatchesComeFirstAndEqualMatchesVaryBetweenCalls) {
  add(OPEN);
  const std::int64_t seed = id_of("Seed Song");
  const std::set<std::string> jazz = {"Jazz 1", "Jazz 2", "Jazz 3", "Jazz 4", "Jazz 5"};
  std::set<std::vector<std::string>> middles;
  for (int call = 0; call < 30; ++call) {
    const auto answer = related_to("Seed Song");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json body = answer.json();
    // The three keys are reason, seed_track_id and tracks.
    EXPECT_EQ(body.size(), 3u);
    EXPECT_TRUE(body.at("reason").is_null());
    EXPECT_EQ(body.at("seed_track_id"), seed);
    for (const auto& track : body.at("tracks")) {
      EXPECT_EQ(track.size(), 15u);
      EXPECT_EQ(track.at("stream_url"),
                fmt::format("/api/music/tracks/{}/file?library_id={}", track.at("id").get<std::int64_t>(),
                            library().uuid()));
    }
    const auto got = titles(answer);
    // One best match, five ties and one weaker match make 7. This has to be an ASSERT: the lines
    // below take the front, the back and the range between them, which an empty answer does not
    // have.
    ASSERT_EQ(got.size(), 7u) << body.dump();
    EXPECT_EQ(got.front(), "Both");
    EXPECT_EQ(got.back(), "Seed Pop");
    const std::vector<std::string> middle(got.begin() + 1, got.end() - 1);
    // The middle holds 7 - 2 = 5 titles, so being equal to a set of five also rules out a title
    // answered twice.
    EXPECT_EQ(std::set<std::string>(middle.begin(), middle.end()), jazz);
    middles.insert(middle);
  }
  // Five tied tracks have 120 possible orders. With an even shuffle, 30 calls giving the same one
  // is too unlikely to make this check flaky.
  EXPECT_GT(middles.size(), 1u);
  // The track record is the one every music answer gives.
  const auto one = related_to("Seed Song", "limit=1").json().at("tracks").at(0);
  // With limit=1 the answer is predictable despite the shuffling, because "Both" ties with no
  // other track.
  EXPECT_EQ(one.at("title"), "Both");
  EXPECT_EQ(one.at("artist"), "Q");
  EXPECT_EQ(one.at("genre"), "blues; JAZZ");
  EXPECT_EQ(one.at("year"), 2003);
  EXPECT_EQ(one.at("library_id"), library().uuid());
}

TEST_F(MusicRelated, TheLimitBoundsTheAnswer) {
  add(OPEN);
  struct Case {
    std::string query;
    std::size_t size;
  };
  // Zero is raised to 1 rather than refused or read as no limit. The two large values, the last
  // being the highest unsigned 64-bit number, are accepted and give the 7 related tracks there
  // are.
  for (const auto& c : {Case{"", 7}, Case{"limit=2", 2}, Case{"limit=0", 1}, Case{"limit=1", 1},
                        Case{"limit=101", 7}, Case{"limit=18446744073709551615", 7}}) {
    SCOPED_TRACE(c.query);
    const auto answer = related_to("Seed Song", c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto got = titles(answer);
    ASSERT_EQ(got.size(), c.size);
    EXPECT_EQ(got.front(), "Both");
  }
  // Unlike a number that is out of range, a value that cannot be read as an unsigned number is
  // refused, and so is a key given twice.
  for (const std::string query : {"limit=-1", "limit=", "limit=x", "limit=1&limit=2"}) {
    SCOPED_TRACE(query);
    const auto answer = related_to("Seed Song", query);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
  }
}

TEST_F(MusicRelated, ExcludedTracksAreNeverAnsweredAndCountAgainstTheirArtist) {
  add(OPEN);
  // X 1 and X 2 excluded: X 3 drops from 10 to 0, below Y 1.
  const auto folk = related_to("Folk Seed", fmt::format("exclude_ids={},%20abc,,%2B{},-0", id_of("X 1"), id_of("X 2")));
  // Decoded, the list reads "<X 1>, abc,,+<X 2>,-0". The plus sign still names X 2, while the
  // word, the empty entry and the -0 are passed over without spoiling the rest.
  ASSERT_EQ(folk.status, 200) << folk.body;
  // X 3 stays in the answer even at 0: excluding tracks of its artist moves it down but does not
  // remove it. The order is fixed here because the two scores differ.
  EXPECT_EQ(titles(folk), (std::vector<std::string>{"Y 1", "X 3"}));
  const auto all = titles(related_to("Folk Seed"));
  // Without exclusions all four tie, so only the set can be compared.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{"X 1", "X 2", "X 3", "Y 1"}));
  // Two excluded, limit 0: at most one track, never an excluded one.
  for (int call = 0; call < 10; ++call) {
    // "Both" would otherwise be the sole first choice. With it gone the remaining Jazz tracks tie
    // for the single place, so several calls are made to catch an excluded track that turns up
    // only now and then.
    const auto one = related_to("Seed Song", fmt::format("exclude_ids={},{}&limit=0", id_of("Both"), id_of("Jazz 1")));
    ASSERT_EQ(one.status, 200) << one.body;
    const auto got = titles(one);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == "Jazz 2" || got[0] == "Jazz 3" || got[0] == "Jazz 4" || got[0] == "Jazz 5") << got[0];
  }
}

TEST_F(MusicRelated, AnEmptyAnswerSaysWhy) {
  add(OPEN);
  add(LONE);
  // Unknown Artist without a genre: nothing shares a token, nobody is the same artist.
  const auto nameless = related_to("Nameless 1");
  ASSERT_EQ(nameless.status, 200) << nameless.body;
  // "Nameless 2" lacks the same tags, yet two missing artists do not count as one shared artist.
  EXPECT_EQ(nameless.json().at("reason"), NOTHING);
  EXPECT_TRUE(nameless.json().at("tracks").empty());
  // Only the seed available.
  services::importer::mark_directory_music_unavailable(library(), OPEN.id);
  // The Jazz tracks of the open folder share a genre with "Lone" and would be answered if they had
  // not just been marked unavailable.
  const auto lone = related_to("Lone");
  ASSERT_EQ(lone.status, 200) << lone.body;
  // Compares the raw text, so it also pins the order of the keys. Doubled braces are how fmt
  // writes a single one.
  EXPECT_EQ(lone.body, fmt::format(R"({{"reason":"{}","seed_track_id":{},"tracks":[]}})", NOTHING, id_of("Lone")));
}

TEST_F(MusicRelated, ASeedThatIsMissingOrUnavailableIsNotFound) {
  add(OPEN);
  const auto missing = related("999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Track not found"})");
  // The row stays in the table, so id_of still finds it below; the route answers exactly as it
  // does for an id that was never there.
  services::importer::mark_music_track_unavailable(library(), file_of("Seed Song"));
  const auto unavailable = related_to("Seed Song");
  EXPECT_EQ(unavailable.status, 404);
  EXPECT_EQ(unavailable.body, R"({"detail":"Track not found"})");
  // Nor is an unavailable track ever a candidate.
  const auto after = titles(related_to("Both"));
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
            (std::set<std::string>{"Jazz 1", "Jazz 2", "Jazz 3", "Jazz 4", "Jazz 5"}));
  // An id that is no number fails as a bad request, not as a missing track.
  const auto bad_id = related("x");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_TRUE(bad_id.body.starts_with("Invalid URL")) << bad_id.body;
  const auto no_library = related_to("Both", "library_id=nope");
  EXPECT_EQ(no_library.status, 404);
  EXPECT_EQ(no_library.body, R"({"detail":"Library 'nope' not found or not mounted"})");
}

// The one hidden folder has both lan_visible and family_safe off, so it serves the locked caller
// and the network caller alike.
TEST_F(MusicRelated, TracksOfHiddenFoldersDoNotExistForCallersThatMayNotSeeThem) {
  add(OPEN);
  add(HIDDEN);
  struct Case {
    std::string name;
    Caller caller;
    bool sees_hidden;
  };
  const Case cases[] = {
      {"this machine", Caller::Host, true},
      {"this machine, family mode locked", Caller::HostLocked, false},
      {"local network with a token", Caller::Lan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = related_to("Seed Song", "", c.caller);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto got = titles(answer);
    const std::set<std::string> answered(got.begin(), got.end());
    EXPECT_EQ(answered.contains("Hidden Both"), c.sees_hidden);
    EXPECT_EQ(answered.contains("Hidden Seed"), c.sees_hidden);
    // The 7 tracks of the open folder, plus the two hidden ones for a caller who may see them.
    EXPECT_EQ(got.size(), c.sees_hidden ? 9u : 7u);

    const auto hidden_seed = related_to("Hidden Seed", "", c.caller);
    if (c.sees_hidden) {
      EXPECT_EQ(hidden_seed.status, 200) << hidden_seed.body;
      EXPECT_FALSE(hidden_seed.json().at("tracks").empty());
    } else {
      // The same status and body as for an unknown id, so the answer does not reveal that the
      // track exists.
      EXPECT_EQ(hidden_seed.status, 404);
      EXPECT_EQ(hidden_seed.body, R"({"detail":"Track not found"})");
    }
    // A hidden track named in the exclusions counts for nothing.
    const auto excluding = related_to("Seed Song", fmt::format("exclude_ids={}", id_of("Hidden Both")), c.caller);
    ASSERT_EQ(excluding.status, 200);
    const auto without = titles(excluding);
    EXPECT_EQ(std::count(without.begin(), without.end(), "Hidden Both"), 0);
    // The host loses one of 9. The others still get their 7, since the excluded track was not
    // among them.
    EXPECT_EQ(without.size(), c.sees_hidden ? 8u : 7u);
  }
}

}  // namespace
