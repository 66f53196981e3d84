/*
 * Scores the tracks of a library against one seed track and picks a random but spread-out
 * selection of the related ones. related_tracks drives it inside one database snapshot: it loads
 * the seed, streams the candidate rows into a RelatedPicker, then builds full records for just the
 * ids picked. The picker keeps compact rows and per-artist facts while rows arrive, and subtracts
 * the penalty for excluded tracks once they are all in. So every add must come before scored or
 * pick. The scoring functions use no database, and the picker and related_score share
 * combine_score.
 */
#include "services/music/related.h"

#include "services/catalog/filters.h"
#include "services/music/records.h"
#include "util/domain_error.h"
#include "util/random.h"
#include "util/text.h"

#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

namespace quillmarsh::services::music {

using nlohmann::json;

// The piece after the last separator is handled before the loop ends, so text without a separator
// gives one token and a trailing separator gives an empty piece that is dropped.
GenreSet split_genres(std::string_view genre) {
  GenreSet tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = genre.find_first_of(",/;|", start);
    const std::string_view token = util::trim_unicode_whitespace(
        genre.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!token.empty()) tokens.insert(util::to_lower_unicode(token));
    if (end == std::string_view::npos) break;
    // May equal the text's length after a trailing separator; find_first_of then finds nothing and
    // substr gives an empty view instead of throwing.
    start = end + 1;
  }
  return tokens;
}

namespace {

// The digits are checked apart from the sign, so "+-5" fails: taking off the "+" leaves "-5",
// whose "-" is no digit. "+5" is read from "5", and "-5" is read whole.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = !text.empty() && (negative || text.front() == '+') ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars reads a "-" itself and refuses a "+", which was taken off above.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still exceed 64 bits, which from_chars reports as an error; such an item
  // counts as no id.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

IdSet parse_exclude_ids(std::string_view text) {
  IdSet ids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(',', start);
    const std::string_view item =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (const auto id = signed_decimal(util::trim_unicode_whitespace(item))) ids.insert(*id);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ids;
}

// A limit of 0 gives 1 and 500 gives 100. Clamping happens in 64 bits, before the cast to size_t
// could cut a large value.
std::size_t wanted_count(const std::optional<std::uint64_t>& limit) {
  if (!limit) return 20;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 100));
}

TrackTraits track_traits(std::string_view artist, const std::optional<std::string_view>& genre,
                         const std::optional<std::int64_t>& year) {
  return {util::to_lower_unicode(artist), genre ? split_genres(*genre) : GenreSet{}, year};
}

// Walks the smaller set and looks up in the larger one, so the cost follows the shorter genre
// list. As both are sets, a token repeated in a genre text counts once.
std::size_t shared_tokens(const GenreSet& a, const GenreSet& b) {
  const GenreSet& smaller = a.size() <= b.size() ? a : b;
  const GenreSet& larger = a.size() <= b.size() ? b : a;
  return static_cast<std::size_t>(
      std::count_if(smaller.begin(), smaller.end(), [&](const std::string& token) { return larger.contains(token); }));
}

// Compares exactly, so both names must already be lower-cased. Testing one side for "unknown
// artist" is enough, since the two are equal by then.
bool same_artist(std::string_view seed_artist, std::string_view candidate_artist) {
  return candidate_artist == seed_artist && candidate_artist != "unknown artist";
}

// An unknown year on either side is never close. 1990 and 1995 are close, 1990 and 1996 are not.
bool years_close(const std::optional<std::int64_t>& seed_year, const std::optional<std::int64_t>& candidate_year) {
  if (!seed_year || !candidate_year) return false;
  const auto [low, high] = std::minmax(*seed_year, *candidate_year);
  // The exact difference in unsigned arithmetic: no signed overflow at the 64-bit ends.
  return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) <= 5;
}

// A close year only adds to a relation and never makes one. Two shared tokens, the same artist, a
// close year and one excluded track give 20 + 5 + 2 - 5 = 22.
std::optional<std::int64_t> combine_score(std::size_t shared, bool same, bool close, std::int64_t excluded_by_artist) {
  if (shared == 0 && !same) return std::nullopt;
  return 10 * static_cast<std::int64_t>(shared) + (same ? 5 : 0) + (close ? 2 : 0) - 5 * excluded_by_artist;
}

std::optional<std::int64_t> related_score(const TrackTraits& seed, const TrackTraits& candidate,
                                          std::int64_t excluded_by_artist) {
  return combine_score(shared_tokens(seed.genres, candidate.genres), same_artist(seed.artist, candidate.artist),
                       years_close(seed.year, candidate.year), excluded_by_artist);
}

void order_by_score(std::vector<ScoredCandidate>& candidates) {
  util::shuffle(std::span<ScoredCandidate>(candidates));
  // The sort must be stable: it keeps the shuffled order among equal scores, which is what varies
  // the answer between calls.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
}

// Greedy: each pick scans from the best candidate still left. With artists A, A, B, A, C in score
// order and five wanted, the picks are A, B, C, A, A; the last repeats an artist because nothing
// else remains.
std::vector<std::int64_t> pick_spread(const std::vector<ScoredCandidate>& candidates, std::size_t wanted) {
  std::vector<std::int64_t> picked;
  std::vector<bool> taken(candidates.size(), false);
  std::size_t first_left = 0;  // every candidate before it is taken
  std::array<std::uint32_t, 2> window{};
  std::size_t window_size = 0;  // the artists of the last picks, oldest first
  // Searches just the filled slots: the array starts zeroed and 0 is a valid artist key, so an
  // empty slot would otherwise block that artist.
  const auto in_window = [&](std::uint32_t artist) {
    return std::find(window.begin(), window.begin() + window_size, artist) != window.begin() + window_size;
  };
  while (picked.size() < wanted) {
    while (first_left < candidates.size() && taken[first_left]) ++first_left;
    if (first_left == candidates.size()) break;
    // Falls back to the best one left when every remaining artist is in the window, so the spread
    // never shortens the answer.
    std::size_t choice = first_left;
    for (std::size_t k = first_left; k < candidates.size(); ++k) {
      if (!taken[k] && !in_window(candidates[k].artist)) {
        choice = k;
        break;
      }
    }
    taken[choice] = true;
    picked.push_back(candidates[choice].id);
    // A full window drops its oldest artist before the new one is appended.
    if (window_size == window.size()) {
      window[0] = window[1];
      window_size = 1;
    }
    window[window_size++] = candidates[choice].artist;
  }
  return picked;
}

RelatedPicker::RelatedPicker(const TrackTraits& seed, IdSet excluded) : seed_(seed), excluded_(std::move(excluded)) {}

// Looks up the exact spelling first, which saves lower-casing on repeats, then the lower-cased
// name. "ABBA" and "Abba" are two entries in the first map but share one key.
std::uint32_t RelatedPicker::artist_key(std::string_view artist) {
  if (const auto known = artist_of_text_.find(artist); known != artist_of_text_.end()) return known->second;
  std::string lower = util::to_lower_unicode(artist);
  // The key offered is the current size of artists_, so the push_back below puts the new artist's
  // facts at exactly that index. Both steps must stay paired.
  auto [entry, added] = artist_of_lower_.try_emplace(lower, static_cast<std::uint32_t>(artists_.size()));
  if (added) artists_.push_back({same_artist(seed_.artist, lower), 0});
  artist_of_text_.emplace(std::string(artist), entry->second);
  return entry->second;
}

// Zero results are remembered too. Without a seed token nothing can be shared, so the cache is
// skipped.
std::size_t RelatedPicker::shared_with_seed(const std::optional<std::string_view>& genre) {
  if (!genre || seed_.genres.empty()) return 0;
  if (const auto known = shared_of_genre_.find(*genre); known != shared_of_genre_.end()) return known->second;
  const std::size_t shared = shared_tokens(seed_.genres, split_genres(*genre));
  shared_of_genre_.emplace(std::string(*genre), shared);
  return shared;
}

// An excluded track yields no row but counts against its artist, which is why the key is needed
// before the exclusion test. The score is stored with a penalty of 0, since excluded tracks of the
// same artist may still follow.
void RelatedPicker::add(std::int64_t id, std::string_view artist, const std::optional<std::string_view>& genre,
                        const std::optional<std::int64_t>& year) {
  const std::uint32_t key = artist_key(artist);
  if (!excluded_.empty() && excluded_.contains(id)) {
    ++artists_[key].excluded;
    return;
  }
  const auto score = combine_score(shared_with_seed(genre), artists_[key].same_as_seed, years_close(seed_.year, year), 0);
  if (score) rows_.push_back({id, key, *score});
}

// Applies the final penalty: a row stored with 15 whose artist has two excluded tracks comes out
// as 5. Rows stay in even when the result is negative.
std::vector<ScoredCandidate> RelatedPicker::scored() const {
  std::vector<ScoredCandidate> scored;
  scored.reserve(rows_.size());
  for (const Row& row : rows_) scored.push_back({row.score - 5 * artists_[row.artist].excluded, row.artist, row.id});
  return scored;
}

std::vector<std::int64_t> RelatedPicker::pick(std::size_t wanted) const {
  auto candidates = scored();
  order_by_score(candidates);
  return pick_spread(candidates, wanted);
}

namespace {

constexpr const char* NOTHING_RELATED = "No further related tracks in this library";

// A column the score reads, checked as the track record checks it.
[[noreturn]] void unreadable_column(int index, std::string_view expected) {
  throw util::DomainError::internal(fmt::format("Database error: column {} is not {}", index, expected));
}

// The type is checked first because sqlite3_column_text would convert a number to text silently.
// The view points into SQLite's memory and ends with the next step of the statement, so whoever
// keeps the text must copy it.
std::string_view text_at(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_TEXT) unreadable_column(index, "text");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(row, index))};
}

// NULL means no value; any other type than text still raises the error.
std::optional<std::string_view> optional_text_at(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::nullopt;
  return text_at(row, index);
}

std::optional<std::int64_t> optional_integer_at(sqlite3_stmt* row, int index) {
  const int type = sqlite3_column_type(row, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) unreadable_column(index, "an integer");
  return sqlite3_column_int64(row, index);
}

// The views point into the seed record, and track_traits copies what it keeps. A null genre or
// year becomes nothing, so a seed without genre can relate only through its artist.
TrackTraits seed_traits(const json& seed) {
  const json& artist = seed.at("artist");
  const json& genre = seed.at("genre");
  const json& year = seed.at("year");
  return track_traits(artist.is_string() ? artist.get_ref<const std::string&>() : std::string_view(),
                      genre.is_string() ? std::optional<std::string_view>(genre.get_ref<const std::string&>())
                                        : std::nullopt,
                      year.is_number_integer() ? std::optional<std::int64_t>(year.get<std::int64_t>()) : std::nullopt);
}

// The records of the picked tracks, in pick order.
json picked_records(SQLite::Database& db, const db::library::Library& library, const std::vector<std::int64_t>& ids) {
  json tracks = json::array();
  if (ids.empty()) return tracks;
  SQLite::Statement query(db, std::string(TRACK_SELECT) + " WHERE t.id IN (SELECT value FROM json_each(?1))");
  query.bind(1, catalog::json_id_array(ids));
  // The IN query promises no row order, so records are gathered by id and then emitted in the
  // order of the picks. Each is moved out, so an id must occur once in the list.
  std::unordered_map<std::int64_t, json> records;
  while (query.executeStep()) {
    json record = track_row_to_json(query, library);
    const auto id = record["id"].get<std::int64_t>();
    records.emplace(id, std::move(record));
  }
  for (const std::int64_t id : ids)
    if (auto found = records.find(id); found != records.end()) tracks.push_back(std::move(found->second));
  return tracks;
}

}  // namespace

// The seed is loaded before any candidate is read, so an unknown or hidden seed ends the call with
// load_track's error. Excluded ids count against an artist only if the candidate query returns
// them: the seed's own id, or that of an unavailable or hidden track, lowers no score.
json related_tracks(const db::library::Library& library, const visibility::Viewer& viewer, std::int64_t seed_id,
                    const std::optional<std::uint64_t>& limit, const std::optional<std::string>& exclude_ids) {
  auto connection = library_connection(library);
  SQLite::Database& db = *connection;
  // The seed, the candidates and the picked records are read from one
  // snapshot, so a track changed meanwhile is seen the same by all three.
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  const Visible visible = visible_directories(db, viewer);
  const json seed = load_track(db, library, seed_id, visible);

  RelatedPicker picker(seed_traits(seed), exclude_ids ? parse_exclude_ids(*exclude_ids) : IdSet{});
  // Only the columns the score reads are taken from each row: the records
  // of the few picked tracks are built afterwards.
  std::string sql = std::string(TRACK_SELECT) + " WHERE t.is_available = 1 AND t.id != ?1";
  if (visible) sql += " AND t.directory_id IN (SELECT value FROM json_each(?2))";
  catalog::RowScan candidates(db, sql);
  // Values go in parameter order: the seed id is ?1, and the directory array is ?2, added under
  // the same condition as its clause above.
  std::vector<catalog::SqlValue> values{seed_id};
  if (visible) values.emplace_back(visible_json(*visible));
  candidates.bind(values);
  sqlite3_stmt* row = candidates.raw();
  while (candidates.step()) {
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER) unreadable_column(0, "an integer");
    picker.add(sqlite3_column_int64(row, 0), text_at(row, 2), optional_text_at(row, 5), optional_integer_at(row, 6));
  }

  json tracks = picked_records(db, library, picker.pick(wanted_count(limit)));
  snapshot.commit();
  json reason = tracks.empty() ? json(NOTHING_RELATED) : json(nullptr);
  return json{{"reason", std::move(reason)}, {"seed_track_id", seed_id}, {"tracks", std::move(tracks)}};
}

}  // namespace quillmarsh::services::music
