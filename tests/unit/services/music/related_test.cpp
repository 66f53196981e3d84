/*
 * Checks how related tracks are scored and then picked, from parsing genre and exclusion text up
 * to whole picker runs. One score table drives two tests, first through related_score and then
 * through RelatedPicker, so both paths must agree. A picker gets its seed and excluded ids first,
 * then candidates through add; scored answers in the order of adding, pick in spread order. Since
 * equal scores may come in varying order, those tests compare sets or repeat the call.
 */
#include "services/music/related.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh::services::music;

namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(RelatedScoring, GenreTextsSplitIntoTrimmedLowerCaseTokens) {
  struct Case {
    std::string text;
    GenreSet expected;
  };
  // Slash, semicolon, comma and bar separate tokens; a space or ampersand inside one does not.
  // Empty pieces vanish, so "//" acts like one separator. Trimming and lower-casing reach beyond
  // ASCII, which makes both spellings of électro one token.
  const Case cases[] = {
      {"Rock / Pop;rock", {"rock", "pop"}},
      {",,", {}},
      {"", {}},
      {"a|b", {"a", "b"}},
      {"ROCK; Indie", {"rock", "indie"}},
      {"Hip Hop", {"hip hop"}},
      {"\u00a0Électro\u3000,ÉLECTRO", {"électro"}},
      {"Drum & Bass//Jungle", {"drum & bass", "jungle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_genres(c.text), c.expected);
  }
}

TEST(RelatedScoring, ExcludedIdsKeepOnlyWellFormedSignedIntegers) {
  struct Case {
    std::string text;
    IdSet expected;
  };
  // A bad piece is dropped alone and its neighbours stay: the first row still yields 3, 4 and 0. A
  // value past either end of the 64-bit range is dropped, not clamped. One sign and leading zeros
  // are accepted; a second sign, an inner space or a non-ASCII digit is not.
  const Case cases[] = {
      {"3,abc,, +4,-0,12345678901234567890", {3, 4, 0}},
      {"", {}},
      {"+,-,+-5,1 2,0x10,5.0,٣", {}},
      {"9223372036854775807,-9223372036854775808", {I64_MAX, I64_MIN}},
      {"9223372036854775808,-9223372036854775809", {}},
      {"\u00a07\u3000,\t8 ,007", {7, 8}},
      {"-12,+12", {-12, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_exclude_ids(c.text), c.expected);
  }
}

TEST(RelatedScoring, TheWantedCountIsTheLimitWithinOneToAHundred) {
  EXPECT_EQ(wanted_count(std::nullopt), 20u);
  EXPECT_EQ(wanted_count(0), 1u);
  EXPECT_EQ(wanted_count(1), 1u);
  EXPECT_EQ(wanted_count(37), 37u);
  EXPECT_EQ(wanted_count(100), 100u);
  EXPECT_EQ(wanted_count(101), 100u);
  EXPECT_EQ(wanted_count(std::numeric_limits<std::uint64_t>::max()), 100u);
}

struct Track {
  std::string artist;
  std::optional<std::string> genre;
  std::optional<std::int64_t> year;

  TrackTraits traits() const {
    return track_traits(artist, genre ? std::optional<std::string_view>(*genre) : std::nullopt, year);
  }
};

struct ScoreCase {
  std::string name;
  Track seed;
  Track candidate;
  std::int64_t excluded_by_artist;
  // No value means the candidate is not related at all, which differs from a score of 0 or below:
  // those candidates stay in the answer.
  std::optional<std::int64_t> expected;
};

// Each shared token gives 10, the same artist 5, years at most five apart 2, and each excluded
// track by the candidate's artist takes 5 away. So "everything" is 2 * 10 + 5 + 2 = 27, and
// "negative scores stay" is 5 - 2 * 5 = -5. Close years alone do not make a track related. The
// rows at the 64-bit ends would overflow a plain subtraction of years.
const std::vector<ScoreCase> SCORE_CASES = {
    {"two shared tokens in any case and order", {"S", "indie / rock", {}}, {"C", "ROCK; Indie", {}}, 0, 20},
    {"same artist in another case, no genre", {"Björk", "Pop", {}}, {"BJÖRK", "Jazz", {}}, 0, 5},
    {"same artist, year within five", {"Björk", {}, 2000}, {"björk", {}, 1995}, 0, 7},
    {"years five apart", {"S", "Rock", 2000}, {"C", "rock", 2005}, 0, 12},
    {"years six apart", {"S", "Rock", 2000}, {"C", "rock", 1994}, 0, 10},
    {"seed without a year", {"S", "Rock", {}}, {"C", "rock", 2000}, 0, 10},
    {"candidate without a year", {"S", "Rock", 2000}, {"C", "rock", {}}, 0, 10},
    {"everything", {"S", "Rock/Pop", 1980}, {"s", "pop|rock|jazz", 1984}, 0, 27},
    {"unknown artist is nobody's", {"Unknown Artist", {}, {}}, {"unknown artist", {}, {}}, 0, std::nullopt},
    {"unknown artist with a shared token", {"Unknown Artist", "Folk", {}}, {"Unknown Artist", "folk", {}}, 0, 10},
    {"no token, another artist", {"S", "Rock", 2000}, {"C", "Jazz", 2000}, 0, std::nullopt},
    {"null genres, another artist", {"S", {}, 2000}, {"C", {}, 2000}, 0, std::nullopt},
    {"two excluded tracks by the artist", {"S", "Rock", {}}, {"X", "rock", {}}, 2, 0},
    {"negative scores stay", {"S", {}, {}}, {"s", {}, {}}, 2, -5},
    {"final sigma", {"ΟΔΥΣΣΕΥΣ", {}, {}}, {"οδυσσευς", {}, {}}, 0, 5},
    {"years at the 64-bit ends", {"S", "Rock", I64_MIN}, {"C", "rock", I64_MAX}, 0, 10},
    {"years near the top", {"S", "Rock", I64_MAX}, {"C", "rock", I64_MAX - 5}, 0, 12},
    {"years near the bottom", {"S", "Rock", I64_MIN + 6}, {"C", "rock", I64_MIN}, 0, 10},
};

TEST(RelatedScoring, ScoresFollowTheTable) {
  for (const auto& c : SCORE_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(related_score(c.seed.traits(), c.candidate.traits(), c.excluded_by_artist), c.expected);
  }
}

TEST(RelatedScoring, ThePickerScoresEachCandidateAsTheTableDoes) {
  // The picker caches per artist and genre text; one candidate per case
  // with its own seed must give the table's score.
  for (const auto& c : SCORE_CASES) {
    SCOPED_TRACE(c.name);
    IdSet excluded;
    const auto genre = c.candidate.genre ? std::optional<std::string_view>(*c.candidate.genre) : std::nullopt;
    // History ids start at 100 to stay clear of the candidate's id 1, which would otherwise be
    // excluded itself.
    for (std::int64_t k = 0; k < c.excluded_by_artist; ++k) excluded.insert(100 + k);
    RelatedPicker with_history(c.seed.traits(), excluded);
    // The excluded tracks must be added too: the picker learns their artist from add, as the id
    // set holds no artists.
    for (std::int64_t k = 0; k < c.excluded_by_artist; ++k) with_history.add(100 + k, c.candidate.artist, {}, {});
    with_history.add(1, c.candidate.artist, genre, c.candidate.year);
    const auto scored = with_history.scored();
    if (!c.expected) {
      EXPECT_TRUE(scored.empty());
      continue;
    }
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].id, 1);
    EXPECT_EQ(scored[0].score, *c.expected);
  }
}

TEST(RelatedScoring, ManyCandidatesSharingTextsScoreAsEachAlone) {
  const Track seed{"Seed", "Jazz / Blues", 2000};
  // Artists and genre texts repeat in varying pairs, so a result cached for one track and wrongly
  // reused for another would show. The two "Other" tracks share neither artist nor token with the
  // seed and drop out.
  const std::vector<Track> tracks = {
      {"Seed", "Pop", 2001},     {"SEED", "pop", 1990},  {"P", "Jazz", 1990},     {"p", "Jazz", 2000},
      {"P", "jazz;blues", {}},   {"Q", "Jazz", 1990},    {"Other", "Metal", 2000}, {"Other", {}, 2000},
      {"Seed", {}, {}},          {"Q", "Blues", 2004},
  };
  RelatedPicker picker(seed.traits(), {});
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto& t = tracks[k];
    picker.add(static_cast<std::int64_t>(k), t.artist, t.genre ? std::optional<std::string_view>(*t.genre) : std::nullopt,
               t.year);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> expected, got;
  for (std::size_t k = 0; k < tracks.size(); ++k)
    if (auto score = related_score(seed.traits(), tracks[k].traits(), 0))
      expected.emplace_back(static_cast<std::int64_t>(k), *score);
  for (const auto& candidate : picker.scored()) got.emplace_back(candidate.id, candidate.score);
  EXPECT_EQ(got, expected);
  // Ten tracks less the two by "Other"; the fixed number also rules out two equally empty lists.
  EXPECT_EQ(got.size(), 8u);
}

// Both excluded tracks count against X although one is spelled "x" and shares no genre. Tracks 9
// and 11 therefore score 10 - 2 * 5 = 0, while Y keeps its 10 and comes first.
TEST(RelatedScoring, ExcludedTracksAreNotAnsweredAndCountAgainstTheirArtist) {
  const Track seed{"S", "Rock", {}};
  RelatedPicker picker(seed.traits(), {7, 8});
  picker.add(7, "X", "Rock", {});
  picker.add(8, "x", "Pop", {});
  picker.add(9, "X", "rock", {});
  picker.add(10, "Y", "rock", {});
  picker.add(11, "X", "Rock/Pop", {});
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& candidate : picker.scored()) got.emplace_back(candidate.id, candidate.score);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{9, 0}, {10, 10}, {11, 0}}));
  const auto picked = picker.pick(20);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0], 10);
  EXPECT_EQ(std::set<std::int64_t>({picked[1], picked[2]}), (std::set<std::int64_t>{9, 11}));
}

// Each pick is the best remaining candidate whose artist is not among the last two picked; if
// there is none, the best remaining one is taken anyway. For A1 A2 A3 B1, A1 goes first, A2 is
// passed over for B1, then the window holds A and B, so A2 and A3 follow in score order: 1, 4, 2,
// 3.
TEST(RelatedScoring, PicksSpreadArtistsOverAWindowOfTwo) {
  struct Case {
    std::string name;
    std::vector<ScoredCandidate> candidates;  // already in score order
    std::size_t wanted;
    std::vector<std::int64_t> expected;
  };
  // Artists: 0 = A, 1 = B, 2 = C.
  const Case cases[] = {
      {"A1 A2 A3 B1", {{30, 0, 1}, {30, 0, 2}, {30, 0, 3}, {10, 1, 4}}, 4, {1, 4, 2, 3}},
      {"two artists back", {{9, 0, 1}, {9, 0, 2}, {8, 1, 3}, {8, 1, 4}, {7, 2, 5}}, 5, {1, 3, 5, 2, 4}},
      {"one artist only", {{5, 0, 1}, {5, 0, 2}, {5, 0, 3}}, 3, {1, 2, 3}},
      {"fewer wanted", {{30, 0, 1}, {30, 0, 2}, {30, 0, 3}, {10, 1, 4}}, 2, {1, 4}},
      {"more wanted than there are", {{1, 0, 1}, {1, 1, 2}}, 100, {1, 2}},
      {"none", {}, 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_spread(c.candidates, c.wanted), c.expected);
  }
}

TEST(RelatedScoring, AFirstPickOfArtistAIsFollowedByBThenTheOtherAs) {
  // A1, A2, A3 share three tokens (30), B1 one (10); the A track picked
  // first varies, B1 always comes second.
  const Track seed{"Seed", "g1/g2/g3", {}};
  std::set<std::int64_t> firsts;
  // A new picker per call gives each round its own tie order; a uniform choice among three would
  // repeat one first pick 40 times with a chance of 3 to the power of -39.
  for (int call = 0; call < 40; ++call) {
    RelatedPicker picker(seed.traits(), {});
    picker.add(1, "A", "g1/g2/g3", {});
    picker.add(2, "A", "g3;g2;g1", {});
    picker.add(3, "a", "G1|G2|G3", {});
    picker.add(4, "B", "g2", {});
    const auto picked = picker.pick(wanted_count(4));
    ASSERT_EQ(picked.size(), 4u);
    EXPECT_EQ(picked[1], 4);
    EXPECT_EQ(std::set<std::int64_t>({picked[0], picked[2], picked[3]}), (std::set<std::int64_t>{1, 2, 3}));
    firsts.insert(picked[0]);
  }
  EXPECT_GT(firsts.size(), 1u);
}

TEST(RelatedScoring, EqualScoresComeInVaryingOrderWhileScoresNeverRise) {
  std::vector<ScoredCandidate> base;
  for (std::int64_t id = 0; id < 24; ++id)
    base.push_back({id % 3 == 0 ? 20 : (id % 3 == 1 ? 10 : -5), static_cast<std::uint32_t>(id), id});
  std::set<std::vector<std::int64_t>> orders;
  for (int call = 0; call < 30; ++call) {
    auto candidates = base;
    order_by_score(candidates);
    ASSERT_EQ(candidates.size(), base.size());
    for (std::size_t k = 1; k < candidates.size(); ++k) ASSERT_GE(candidates[k - 1].score, candidates[k].score);
    std::vector<std::int64_t> ids;
    for (const auto& candidate : candidates) ids.push_back(candidate.id);
    std::vector<std::int64_t> sorted = ids;
    // Sorting a copy brings equal ids together, so a duplicate shows up, while ids keeps the order
    // that is being compared between calls.
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), 24u);
    ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    orders.insert(ids);
  }
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
