/*
 * Keeps two descriptions of each image order in step: the SQL text handed to a directory database,
 * and the C++ comparison that merges the rows coming back. A sort name is parsed to an
 * ImageSortOrder, sort_sql gives its key column and ORDER BY, read_sort_key loads that column into
 * a MergeCandidate, and select_page cuts one page out of the lists. The candidate field that
 * read_sort_key fills has to be the one compare_primary reads for the same order. Unseeded random
 * has no key, so its pages are drawn from a random generator and not compared.
 */
#include "services/catalog/sort.h"

#include "util/random.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace quillmarsh::services::catalog {
namespace {

// A new order needs a row here and a case in the switches below; direction_of would otherwise
// silently take it as descending.
constexpr std::array<std::pair<std::string_view, ImageSortOrder>, 13> ORDER_NAMES = {{
    {"newest", ImageSortOrder::Newest},
    {"oldest", ImageSortOrder::Oldest},
    {"random", ImageSortOrder::Random},
    {"folder_desc", ImageSortOrder::FolderDesc},
    {"folder_asc", ImageSortOrder::FolderAsc},
    {"duration_shortest", ImageSortOrder::DurationShortest},
    {"duration_longest", ImageSortOrder::DurationLongest},
    {"resolution_low", ImageSortOrder::ResolutionLow},
    {"resolution_high", ImageSortOrder::ResolutionHigh},
    {"filesize_smallest", ImageSortOrder::FilesizeSmallest},
    {"filesize_largest", ImageSortOrder::FilesizeLargest},
    {"filename_asc", ImageSortOrder::FilenameAsc},
    {"filename_desc", ImageSortOrder::FilenameDesc},
}};

// The seeded key stays below 2^31 at every step, so SQLite's 64-bit integer
// arithmetic never overflows into floating point: a scrambled id x, then
// two quadratic rounds modulo the prime 2^31 - 1.
constexpr std::int64_t SHUFFLE_PRIME = 2147483647;

// The steps are nested by pasting text, so x appears five times in the result. Numbered parameters
// let all the copies share one set of three bindings.
std::string shuffle_key_sql(int first_parameter) {
  const int multiplier = first_parameter, offset = first_parameter + 1, mix = first_parameter + 2;
  // SQLite's % keeps the sign of its left operand, so the prime is added and the remainder taken
  // again: id -1 gives -1, then 2147483646.
  const std::string x =
      fmt::format("((((i.id % {0}) + {0}) % {0} * ?{1} + ?{2}) % {0})", SHUFFLE_PRIME, multiplier, offset);
  // The outer parentheses are needed because this text is pasted into a product next.
  const std::string y = fmt::format("(({0} * {0} + ?{1}) % {2})", x, mix, SHUFFLE_PRIME);
  return fmt::format("(({0} * {0} + {1}) % {2})", y, x, SHUFFLE_PRIME);
}

// Advances the caller's state by a fixed step and returns a mixed copy of it, so repeated calls
// give a series fixed by the starting state. Unsigned wraparound is part of the arithmetic.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A uniform draw from 0 .. n - 1 (n at least 1) on the thread's generator.
std::int64_t random_below(std::int64_t n) {
  return static_cast<std::int64_t>(util::rng_index_below(static_cast<std::uint64_t>(n)));
}

enum class Direction { Ascending, Descending };

// Has to agree with the ASC or DESC that sort_sql writes for the order. Random counts as ascending
// because the seeded key is sorted ASC.
Direction direction_of(ImageSortOrder order) {
  switch (order) {
    case ImageSortOrder::Oldest:
    case ImageSortOrder::Random:
    case ImageSortOrder::FolderAsc:
    case ImageSortOrder::DurationShortest:
    case ImageSortOrder::ResolutionLow:
    case ImageSortOrder::FilesizeSmallest:
    case ImageSortOrder::FilenameAsc:
      return Direction::Ascending;
    default:
      return Direction::Descending;
  }
}

// -1, 0 or 1 as a's primary key is below, equal to or above b's.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A row without text compares as the empty string, as COALESCE makes it in the folder SQL. The
// static string outlives each call, so a reference to it can be returned.
const std::string& text_of(const MergeCandidate& candidate) {
  static const std::string empty;
  return candidate.text ? *candidate.text : empty;
}

// Compares in the ascending sense whatever the order; goes_before turns the result round for
// descending orders. Unseeded random reports a tie for each pair, which leaves only the id to
// decide.
int compare_primary(ImageSortOrder order, bool seeded, const MergeCandidate& a, const MergeCandidate& b) {
  switch (order) {
    case ImageSortOrder::Random:
      return seeded ? three_way(a.integer, b.integer) : 0;
    case ImageSortOrder::FolderDesc:
    case ImageSortOrder::FolderAsc:
    case ImageSortOrder::FilenameAsc:
    case ImageSortOrder::FilenameDesc: {
      const int order_of_texts = text_of(a).compare(text_of(b));  // bytewise, as unsigned
      return order_of_texts < 0 ? -1 : (order_of_texts > 0 ? 1 : 0);
    }
    case ImageSortOrder::DurationShortest:
      // Rows without a duration go last, like the CASE term in sort_sql. DurationLongest needs no
      // such test: a missing duration is 0 there and ties with a stored 0.
      if (a.has_duration != b.has_duration) return a.has_duration ? -1 : 1;
      return three_way(a.number, b.number);
    case ImageSortOrder::DurationLongest:
      return three_way(a.number, b.number);
    case ImageSortOrder::Newest:
    case ImageSortOrder::Oldest:
    case ImageSortOrder::ResolutionLow:
    case ImageSortOrder::ResolutionHigh:
    case ImageSortOrder::FilesizeSmallest:
    case ImageSortOrder::FilesizeLargest:
      return three_way(a.integer, b.integer);
  }
  return 0;
}

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as months of the year before, so that a leap day falls at the end
  // of its counted year.
  year -= month <= 2;
  // Integer division truncates towards zero, so a negative year is shifted first: year -1 gives
  // era -1 and not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 the counted year is 1969, era 4, year of era 369 and day of year 306; that
  // gives 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

std::int64_t time_key_millis(std::string_view text) {
  // As the smallest key it sorts where SQLite puts a NULL time: first when ascending, last when
  // descending.
  constexpr std::int64_t unreadable = std::numeric_limits<std::int64_t>::min();
  // "YYYY-MM-DD HH:MM:SS.SSS": digits everywhere but these positions.
  if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.')
    return unreadable;
  // Reads a fixed run of digits, with no sign or blank allowed. The length check above keeps each
  // position inside the text; after a false return `out` may hold a partial value, which the
  // caller drops.
  auto number = [&](std::size_t at, std::size_t digits, std::int64_t& out) {
    out = 0;
    for (std::size_t k = at; k < at + digits; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      out = out * 10 + (text[k] - '0');
    }
    return true;
  };
  std::int64_t year, month, day, hour, minute, second, millis;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second) || !number(20, 3, millis))
    return unreadable;
  // Checked before the casts to unsigned, since the month formula in days_from_civil holds for 1
  // to 12 only.
  if (month < 1 || month > 12 || day < 1 || day > 31) return unreadable;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // "1970-01-02 00:00:01.500" is day 1, so 86401 seconds and 86401500 milliseconds.
  return (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis;
}

ImageSortOrder parse_sort_order(std::string_view text) {
  for (const auto& [name, order] : ORDER_NAMES)
    if (name == text) return order;
  return ImageSortOrder::Newest;
}

// Folds the three inputs into one state, then draws the constants from it one after another. The
// order of folding and drawing is part of the result: changing it gives an existing seed a
// different permutation, even between two pages.
ShuffleSeed shuffle_seed(std::int64_t seed, std::string_view library_uuid, std::int64_t directory_id) {
  std::uint64_t state = static_cast<std::uint64_t>(seed);
  // Bytes are taken as unsigned, so one above 127 gives the same state on platforms where char is
  // signed.
  for (unsigned char c : library_uuid) state = (state ^ c) * 0x100000001b3ULL;
  state ^= static_cast<std::uint64_t>(directory_id) * 0x9e3779b97f4a7c15ULL;
  const auto draw = [&](std::int64_t below) {
    return static_cast<std::int64_t>(splitmix64(state) % static_cast<std::uint64_t>(below));
  };
  ShuffleSeed out;
  // Starts at 1 because a zero multiplier would give each id the same x. Any other value below the
  // prime keeps ids with different remainders apart.
  out.multiplier = 1 + draw(SHUFFLE_PRIME - 1);
  out.offset = draw(SHUFFLE_PRIME);
  out.mix = draw(SHUFFLE_PRIME);
  return out;
}

// Each ORDER BY ends with the id in the direction of its primary key, matching goes_before. If the
// two disagreed, lists would arrive unsorted for the merge and the rows a LIMIT keeps could be the
// wrong ones.
SortSql sort_sql(ImageSortOrder order, bool seeded, int first_parameter) {
  const std::string time_key(TIME_KEY_SQL);
  switch (order) {
    case ImageSortOrder::Newest:
      return {time_key, time_key + " DESC, i.id DESC"};
    case ImageSortOrder::Oldest:
      return {time_key, time_key + " ASC, i.id ASC"};
    case ImageSortOrder::Random:
      if (!seeded) return {"", "RANDOM()"};
      // The key is computed both as a column and for sorting, from the same parameter numbers, so
      // select_page sees the value the database sorted by.
      return {shuffle_key_sql(first_parameter), shuffle_key_sql(first_parameter) + " ASC, i.id ASC"};
    case ImageSortOrder::FolderDesc:
      // The text is selected as stored, because read_sort_key does the Unicode lower-casing
      // itself.
      return {"i.import_source", "COALESCE(LOWER(i.import_source), '') DESC, i.id DESC"};
    case ImageSortOrder::FolderAsc:
      return {"i.import_source", "COALESCE(LOWER(i.import_source), '') ASC, i.id ASC"};
    case ImageSortOrder::DurationShortest:
      // The first term puts NULL durations last; among those, the second term is always 0 and the
      // id decides.
      return {"i.duration",
              "CASE WHEN i.duration IS NULL THEN 1 ELSE 0 END ASC, COALESCE(i.duration, 0) ASC, i.id ASC"};
    case ImageSortOrder::DurationLongest:
      return {"i.duration", "COALESCE(i.duration, 0) DESC, i.id DESC"};
    case ImageSortOrder::ResolutionLow:
      // A missing width or height makes the product 0, so such images tie at the low end.
      return {"COALESCE(i.width, 0) * COALESCE(i.height, 0)",
              "COALESCE(i.width, 0) * COALESCE(i.height, 0) ASC, i.id ASC"};
    case ImageSortOrder::ResolutionHigh:
      return {"COALESCE(i.width, 0) * COALESCE(i.height, 0)",
              "COALESCE(i.width, 0) * COALESCE(i.height, 0) DESC, i.id DESC"};
    case ImageSortOrder::FilesizeSmallest:
      return {"COALESCE(i.file_size, 0)", "COALESCE(i.file_size, 0) ASC, i.id ASC"};
    case ImageSortOrder::FilesizeLargest:
      return {"COALESCE(i.file_size, 0)", "COALESCE(i.file_size, 0) DESC, i.id DESC"};
    case ImageSortOrder::FilenameAsc:
      return {"i.original_filename", "LOWER(i.original_filename) ASC, i.id ASC"};
    case ImageSortOrder::FilenameDesc:
      return {"i.original_filename", "LOWER(i.original_filename) DESC, i.id DESC"};
  }
  // Reached only by a value outside the enumerators, and answers as Newest, like an unknown name.
  return {time_key, time_key + " DESC, i.id DESC"};
}

// Expects a candidate still holding its defaults: apart from times, a column of another type sets
// nothing, so the key stays 0, null text or no duration.
void read_sort_key(ImageSortOrder order, sqlite3_stmt* statement, int column, std::deque<std::string>& texts,
                   MergeCandidate& candidate) {
  // The type is read before the text, since SQLite leaves it undefined once a column has been
  // converted.
  const int type = sqlite3_column_type(statement, column);
  switch (order) {
    case ImageSortOrder::Newest:
    case ImageSortOrder::Oldest: {
      candidate.integer = std::numeric_limits<std::int64_t>::min();
      if (type != SQLITE_TEXT) break;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // The byte count is asked for after the text, so it is the length of that UTF-8 form.
      candidate.integer =
          time_key_millis(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
      break;
    }
    case ImageSortOrder::FolderDesc:
    case ImageSortOrder::FolderAsc:
    case ImageSortOrder::FilenameAsc:
    case ImageSortOrder::FilenameDesc: {
      if (type != SQLITE_TEXT) break;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      texts.push_back(util::to_lower_unicode(
          std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))));
      // The pointer is good only while `texts` lives. A deque's push_back leaves references to
      // earlier elements valid, which a vector's would not.
      candidate.text = &texts.back();
      break;
    }
    case ImageSortOrder::DurationShortest:
    case ImageSortOrder::DurationLongest:
      // The record writes a duration that is not finite as null, so it
      // counts as none here too.
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        const double value = sqlite3_column_double(statement, column);
        if (std::isfinite(value)) {
          candidate.number = value;
          candidate.has_duration = true;
        }
      }
      break;
    case ImageSortOrder::Random:
    case ImageSortOrder::ResolutionLow:
    case ImageSortOrder::ResolutionHigh:
    case ImageSortOrder::FilesizeSmallest:
    case ImageSortOrder::FilesizeLargest:
      if (type == SQLITE_INTEGER) candidate.integer = sqlite3_column_int64(statement, column);
      break;
  }
}

bool goes_before(ImageSortOrder order, bool seeded, const MergeCandidate& a, const MergeCandidate& b) {
  int primary = compare_primary(order, seeded, a, b);
  // The id is compared in the same sense and turned round together with the key: for
  // FilesizeLargest, equal sizes with ids 5 and 9 put 9 first.
  if (primary == 0) primary = three_way(a.id, b.id);
  return direction_of(order) == Direction::Ascending ? primary < 0 : primary > 0;
}

void draw_at_random(std::vector<MergeCandidate>& candidates, std::int64_t offset, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(candidates.size());
  // A negative offset or count is taken as 0. Ten candidates with offset 8 and count 5 keep 2.
  const std::int64_t kept =
      std::clamp<std::int64_t>(size - std::max<std::int64_t>(offset, 0), 0, std::max<std::int64_t>(count, 0));
  for (std::int64_t i = 0; i < kept; ++i) {
    // The range includes i itself, so an element may stay in place; without that the draw would
    // not be uniform.
    const std::int64_t pick = i + random_below(size - i);
    std::swap(candidates[static_cast<std::size_t>(i)], candidates[static_cast<std::size_t>(pick)]);
  }
  candidates.resize(static_cast<std::size_t>(kept));
}

namespace {

// Positions offset .. end - 1 of a uniform shuffle of every match are
// distributed as the first end - offset positions, so only those are drawn:
// each from a source chosen in proportion to the matches it has left (a
// directory of ten beside one of ten thousand gives a page its share, not
// half of it), then a match of that source not drawn yet. A list that is a
// uniform sample of its source stands for the rest of it.
std::vector<MergeCandidate> draw_page(const std::vector<std::span<const MergeCandidate>>& lists,
                                      std::span<const std::int64_t> totals, std::int64_t offset, std::int64_t count) {
  struct Source {
    std::span<const MergeCandidate> list;
    std::int64_t left = 0;   // matches not drawn yet
    std::int64_t drawn = 0;  // the list's first `drawn` places are taken
    // A Fisher-Yates shuffle of the list kept sparse: the places moved so far.
    std::unordered_map<std::int64_t, std::int64_t> moved;
  };
  std::vector<Source> sources;
  std::int64_t size = 0;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const auto listed = static_cast<std::int64_t>(lists[k].size());
    // A total below the list's own length is raised to it, so a source cannot run out of weight
    // while it still has candidates.
    const std::int64_t total = k < totals.size() ? std::max(totals[k], listed) : listed;
    if (listed == 0) continue;
    sources.push_back({lists[k], total, 0, {}});
    size += total;
  }
  if (offset < 0 || count <= 0 || offset >= size) return {};
  const std::int64_t picks = std::min(count, size - offset);
  std::vector<MergeCandidate> page;
  page.reserve(static_cast<std::size_t>(picks));
  // The test on size is needed because an exhausted list takes its whole remaining weight away, so
  // there may be fewer draws than picks.
  for (std::int64_t i = 0; i < picks && size > 0; ++i) {
    // Numbers the matches left across all sources and walks to the one holding this number. With
    // 10 and 10000 left, number 12 is number 2 of the second source. The walk ends because the
    // number is below the sum.
    std::int64_t at = random_below(size);
    auto source = sources.begin();
    while (at >= source->left) at -= (source++)->left;
    auto& from = *source;
    const auto listed = static_cast<std::int64_t>(from.list.size());
    const auto place = [&](std::int64_t k) {
      const auto found = from.moved.find(k);
      return found == from.moved.end() ? k : found->second;
    };
    // The range is never empty: a source drawn to its end has 0 left, and the walk above passes
    // over it.
    const std::int64_t pick = from.drawn + random_below(listed - from.drawn);
    const std::int64_t chosen = place(pick);
    // Half a swap is enough, since the front place is never read again. In a list of five, a first
    // pick of 3 takes entry 3 and records entry 0 there; a later pick of 3 then yields entry 0.
    from.moved[pick] = place(from.drawn);
    page.push_back(from.list[static_cast<std::size_t>(chosen)]);
    ++from.drawn;
    // A list drawn to its end has nothing more to give, whatever it stood for.
    const std::int64_t gone = from.drawn == listed ? from.left : 1;
    from.left -= gone;
    size -= gone;
  }
  return page;
}

}  // namespace

// Takes one of three routes: draw_page for unseeded random, a heap merge when each list is already
// sorted, and a partial selection over positions otherwise. The last two return the same page, and
// only the first reads `totals`.
std::vector<MergeCandidate> select_page(ImageSortOrder order, bool seeded,
                                        const std::vector<std::span<const MergeCandidate>>& lists, std::int64_t offset,
                                        std::int64_t count, std::span<const std::int64_t> totals) {
  const bool shuffled = order == ImageSortOrder::Random && !seeded;
  if (shuffled) return draw_page(lists, totals, offset, count);
  std::int64_t size = 0;
  for (const auto& list : lists) size += static_cast<std::int64_t>(list.size());
  if (offset < 0 || count <= 0 || offset >= size) return {};
  // The count is cut to what remains before it is added, so a huge count cannot overflow the sum.
  const std::int64_t end = offset + std::min(count, size - offset);
  const auto before = [&](const MergeCandidate& a, const MergeCandidate& b) {
    return goes_before(order, seeded, a, b);
  };

  // A list can arrive out of order when SQLite's ASCII-only LOWER and the Unicode lower-casing
  // rank its names differently, so this is tested and not assumed.
  const bool in_order = !shuffled && std::all_of(lists.begin(), lists.end(), [&](const auto& list) {
    return std::is_sorted(list.begin(), list.end(), before);
  });

  if (in_order) {
    // A k-way merge: ties between lists go to the earlier list, as a stable
    // sort of the concatenation would have it.
    struct Cursor {
      std::size_t list;
      std::size_t position;
    };
    const auto at = [&](const Cursor& cursor) -> const MergeCandidate& { return lists[cursor.list][cursor.position]; };
    // Standard heaps keep the greatest element in front; comparing by "goes later" therefore puts
    // the earliest candidate there.
    const auto after = [&](const Cursor& a, const Cursor& b) {
      if (before(at(b), at(a))) return true;
      if (before(at(a), at(b))) return false;
      return a.list > b.list;
    };
    std::vector<Cursor> heap;
    for (std::size_t k = 0; k < lists.size(); ++k)
      if (!lists[k].empty()) heap.push_back({k, 0});
    std::make_heap(heap.begin(), heap.end(), after);
    std::vector<MergeCandidate> page;
    page.reserve(static_cast<std::size_t>(end - offset));
    // Ranks before the offset are popped and dropped. The heap cannot run empty, because end is at
    // most the number of candidates.
    for (std::int64_t rank = 0; rank < end; ++rank) {
      std::pop_heap(heap.begin(), heap.end(), after);
      // pop_heap has moved this cursor behind the heap, so it can be advanced there, then pushed
      // back in or removed if its list is used up.
      Cursor& next = heap.back();
      if (rank >= offset) page.push_back(at(next));
      if (++next.position < lists[next.list].size())
        std::push_heap(heap.begin(), heap.end(), after);
      else
        heap.pop_back();
    }
    return page;
  }

  // The merged list is only addressed, never copied: position k of the
  // concatenation is candidates[k].
  std::vector<const MergeCandidate*> candidates;
  candidates.reserve(static_cast<std::size_t>(size));
  for (const auto& list : lists)
    for (const auto& candidate : list) candidates.push_back(&candidate);

  std::vector<MergeCandidate> page;
  page.reserve(static_cast<std::size_t>(end - offset));
  // Ranking by (order, merged position) gives the stable sort's answer
  // without sorting more than the page.
  std::vector<std::uint32_t> ranks(candidates.size());
  std::iota(ranks.begin(), ranks.end(), 0u);
  // The position settles ties, so no two ranks are equal and the unstable algorithms below have
  // just one possible result.
  const auto ranks_before = [&](std::uint32_t a, std::uint32_t b) {
    if (before(*candidates[a], *candidates[b])) return true;
    if (before(*candidates[b], *candidates[a])) return false;
    return a < b;
  };
  // Moves the earliest `offset` ranks to the front, unsorted, so the next step sees only later
  // ones. With offset 40 and count 20, 40 are set aside and the next 20 are sorted.
  if (offset > 0) std::nth_element(ranks.begin(), ranks.begin() + offset, ranks.end(), ranks_before);
  std::partial_sort(ranks.begin() + offset, ranks.begin() + end, ranks.end(), ranks_before);
  for (auto it = ranks.begin() + offset; it != ranks.begin() + end; ++it) page.push_back(*candidates[*it]);
  return page;
}

}  // namespace quillmarsh::services::catalog
