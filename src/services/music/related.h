// Related tracks of a seed track: the answer read from the library, and how
// its tracks are chosen apart from the database (scoring, the random order
// among equal scores, and the artist spread).
//
// A candidate is related when it shares a genre token with the seed or is
// by the seed's artist ("unknown artist" is nobody's). Its score:
//   +10 per shared genre token, +5 same artist, +2 year within 5 of the
//   seed's, -5 per excluded track by its artist.
// Negative scores stay. Candidates are shuffled, then sorted stably by score
// (highest first), then picked so that an artist does not follow itself
// while another one is left: a pick avoids the artists of the last two picks
// when it can.
//
// Artists compare by their full Unicode lower case; genre texts are cut at
// ",", "/", ";" and "|" into trimmed, lower-cased tokens.
#pragma once

#include "db/library.h"
#include "services/visibility.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmarsh::services::music {

using GenreSet = std::unordered_set<std::string>;
using IdSet = std::unordered_set<std::int64_t>;

// "Rock / Pop;rock" gives {rock, pop}; empty tokens are dropped.
GenreSet split_genres(std::string_view genre);

// The ids of a comma-separated list: each trimmed item that is an optional
// "+" or "-" and then only the digits 0-9, within 64 bits. Other items are
// skipped.
IdSet parse_exclude_ids(std::string_view text);

// How many tracks an answer may hold: `limit` within 1..100, 20 without one.
std::size_t wanted_count(const std::optional<std::uint64_t>& limit);

// What scoring reads of a track.
struct TrackTraits {
  std::string artist;  // lower-cased
  GenreSet genres;
  std::optional<std::int64_t> year;
};
TrackTraits track_traits(std::string_view artist, const std::optional<std::string_view>& genre,
                         const std::optional<std::int64_t>& year);

// The terms of a score.
std::size_t shared_tokens(const GenreSet& a, const GenreSet& b);
bool same_artist(std::string_view seed_artist, std::string_view candidate_artist);
bool years_close(const std::optional<std::int64_t>& seed_year, const std::optional<std::int64_t>& candidate_year);
// Nothing when the candidate is not related at all (no shared token, other artist).
std::optional<std::int64_t> combine_score(std::size_t shared, bool same_artist, bool years_close,
                                          std::int64_t excluded_by_artist);

// The score of one candidate against the seed, with `excluded_by_artist`
// excluded tracks by the candidate's artist; nothing when unrelated.
std::optional<std::int64_t> related_score(const TrackTraits& seed, const TrackTraits& candidate,
                                          std::int64_t excluded_by_artist);

// A scored candidate; `artist` is a key standing for its lower-cased artist.
struct ScoredCandidate {
  std::int64_t score = 0;
  std::uint32_t artist = 0;
  std::int64_t id = 0;
};

// Shuffles, then sorts by score, highest first, keeping the random order
// among equal scores.
void order_by_score(std::vector<ScoredCandidate>& candidates);

// Up to `wanted` ids from candidates in their given order, each pick the
// first one whose artist is not among the last two picked, else the first.
std::vector<std::int64_t> pick_spread(const std::vector<ScoredCandidate>& candidates, std::size_t wanted);

// The whole choice over a stream of candidate rows. Lower-casing, genre
// splitting and the seed comparison run once per distinct text, however many
// tracks share it.
class RelatedPicker {
 public:
  RelatedPicker(const TrackTraits& seed, IdSet excluded);

  // One available candidate (not the seed), in any order.
  void add(std::int64_t id, std::string_view artist, const std::optional<std::string_view>& genre,
           const std::optional<std::int64_t>& year);

  // The scored candidates, artist history applied, in candidate order.
  std::vector<ScoredCandidate> scored() const;
  // The ids to answer, in pick order.
  std::vector<std::int64_t> pick(std::size_t wanted) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct ArtistFacts {
    bool same_as_seed = false;
    std::int64_t excluded = 0;  // excluded tracks by this artist
  };
  struct Row {
    std::int64_t id = 0;
    std::uint32_t artist = 0;
    std::int64_t score = 0;  // before the artist history
  };

  std::uint32_t artist_key(std::string_view artist);
  std::size_t shared_with_seed(const std::optional<std::string_view>& genre);

  TrackTraits seed_;
  IdSet excluded_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> artist_of_text_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> artist_of_lower_;
  std::vector<ArtistFacts> artists_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> shared_of_genre_;
  std::vector<Row> rows_;
};

// {"reason", "seed_track_id", "tracks"}: up to wanted_count(limit) records of
// available tracks the viewer may see, related to the seed and not among
// `exclude_ids` (parse_exclude_ids), in pick order; the reason is "No
// further related tracks in this library" when there are none, else null.
// The seed is NotFound "Track not found" when it is no available track the
// viewer may see. The seed, the candidates and the picked records are read
// from one snapshot. Blocking.
nlohmann::json related_tracks(const db::library::Library& library, const visibility::Viewer& viewer,
                              std::int64_t seed_id, const std::optional<std::uint64_t>& limit,
                              const std::optional<std::string>& exclude_ids);

}  // namespace quillmarsh::services::music
