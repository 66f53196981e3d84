// The image list's orders: names, keys as read from SQLite, the comparison,
// and the page cut from several directories' lists.
#include "services/catalog/sort.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

using namespace quillmarsh::services::catalog;

namespace {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// Candidates whose keys are read as the list reads them: from a row that
// SQLite computed, here by evaluating `expression` over ?1 and ?2.
class Keys {
 public:
  // The tests evaluate bare expressions and need no tables, so an empty in-memory database is
  // enough.
  Keys() { sqlite3_open(":memory:", &db_); }
  ~Keys() { sqlite3_close(db_); }

  // Evaluates `expression` as a one-column SELECT, steps to its single row and lets read_sort_key
  // fill the candidate from column 0. The checks are EXPECT and not ASSERT because ASSERT returns
  // without a value, which a function returning a candidate cannot do.
  MergeCandidate make(ImageSortOrder order, std::int64_t id, const Value& value, std::uint32_t source = 0,
                      const std::string& expression = "?1", const Value& second = {}) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT " + expression;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    bind(statement, 1, value);
    // Most expressions name just ?1, and binding position 2 to such a statement would be a range
    // error.
    if (sqlite3_bind_parameter_count(statement) > 1) bind(statement, 2, second);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    MergeCandidate candidate;
    candidate.id = id;
    candidate.source = source;
    // The key has to be read before sqlite3_finalize, since column values belong to the statement
    // and end with it.
    read_sort_key(order, statement, 0, texts_, candidate);
    sqlite3_finalize(statement);
    return candidate;
  }

  sqlite3* db() const { return db_; }

 private:
  // A std::monostate matches none of the branches, so the parameter stays unbound and SQLite reads
  // it as NULL. That is how the tests write a missing value as {}.
  static void bind(sqlite3_stmt* statement, int position, const Value& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) sqlite3_bind_int64(statement, position, *integer);
    if (const auto* number = std::get_if<double>(&value)) sqlite3_bind_double(statement, position, *number);
    if (const auto* text = std::get_if<std::string>(&value))
      sqlite3_bind_text(statement, position, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  }

  sqlite3* db_ = nullptr;
  // Handed to read_sort_key for every candidate made. A deque leaves references to its elements
  // valid as it grows at the end, which a vector would not.
  std::deque<std::string> texts_;
};

// Sorts through select_page itself: one list, offset 0 and a count equal to the list's size give
// back the whole list as a page. `candidates` is taken by value and outlives the span made over
// it.
std::vector<std::int64_t> ordered_ids(ImageSortOrder order, std::vector<MergeCandidate> candidates,
                                      bool seeded = false) {
  const auto page = select_page(order, seeded, {std::span<const MergeCandidate>(candidates)}, 0,
                                static_cast<std::int64_t>(candidates.size()));
  std::vector<std::int64_t> ids;
  for (const auto& candidate : page) ids.push_back(candidate.id);
  return ids;
}

// COALESCE moves on to ?2 when ?1 is NULL, not when it is an empty string. Text that strftime
// cannot read gives NULL, so the candidate then has no time to sort by.
const std::string TIME_KEY = "strftime('%Y-%m-%d %H:%M:%f', COALESCE(?1, ?2))";

}  // namespace

TEST(ImageSort, NamesMatchExactlyAndAnythingElseIsNewest) {
  const std::pair<const char*, ImageSortOrder> cases[] = {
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
      {"Newest", ImageSortOrder::Newest},
      {"FILENAME_ASC", ImageSortOrder::Newest},
      {"oldest ", ImageSortOrder::Newest},
      {"Oldest", ImageSortOrder::Newest},
      {"duration_longest ", ImageSortOrder::Newest},
      {"", ImageSortOrder::Newest},
  };
  // Matching is by exact text: a capital letter or a trailing space is enough to fall back to
  // Newest, as "Oldest" and "oldest " show.
  for (const auto& [name, order] : cases) EXPECT_EQ(parse_sort_order(name), order) << '"' << name << '"';
}

TEST(ImageSort, TimeKeysAreMillisecondsThatOrderAsTheirText) {
  EXPECT_EQ(time_key_millis("1970-01-01 00:00:00.000"), 0);
  // One day is 86400000 ms and 1.250 s adds 1250, which gives 86401250.
  EXPECT_EQ(time_key_millis("1970-01-02 00:00:01.250"), 86401250);
  EXPECT_EQ(time_key_millis("2024-02-29 12:00:00.000"), 1709208000000);
  // Instants before 1970 count down from zero, so -1 is a real time and cannot double as the mark
  // for unreadable text.
  EXPECT_EQ(time_key_millis("1969-12-31 23:59:59.999"), -1);
  // The smallest 64-bit value marks text that cannot be read, which places it before any real time
  // in ascending order.
  constexpr auto unreadable = std::numeric_limits<std::int64_t>::min();
  // The layout is strict: missing milliseconds, a "T" in place of the space and a thirteenth month
  // are each refused. TIME_KEY's format produces the accepted layout.
  for (const char* text : {"", "2024-02-29 12:00:00", "2024-02-29T12:00:00.000", "2024-13-01 00:00:00.000", "abcd"})
    EXPECT_EQ(time_key_millis(text), unreadable) << text;
  EXPECT_LT(time_key_millis("2024-05-01 09:59:59.999"), time_key_millis("2024-05-01 10:00:00.000"));
}

TEST(ImageSort, NewestAndOldestCompareInstantsWhateverTheLayout) {
  Keys keys;
  // The key is computed by TIME_KEY from the modified and created times, so layouts and UTC
  // offsets are levelled by SQLite before any comparison.
  auto make = [&](ImageSortOrder order, std::int64_t id, Value modified, Value created) {
    return keys.make(order, id, modified, 0, TIME_KEY, created);
  };
  for (auto order : {ImageSortOrder::Newest, ImageSortOrder::Oldest}) {
    std::vector<MergeCandidate> candidates = {
        make(order, 1, "2024-06-01T08:00:00+00:00", "x"),
        make(order, 2, {}, "2024-05-31 23:00:00"),         // dated by its creation
        make(order, 3, "2024-06-01 10:00:00", "x"),        // SQLite's own layout
        make(order, 4, "2024-06-01T11:30:00+02:00", "x"),  // 09:30 UTC
        make(order, 5, "", "2024-07-01 00:00:00"),         // empty: created_at not consulted
        make(order, 42, "2024-06-01T08:00:00.000Z", "x"),  // equal instant to id 1
        make(order, 7, "not a time", "x"),
    };
    auto ids = ordered_ids(order, candidates);
    if (order == ImageSortOrder::Newest) {
      // In UTC, id 3 is at 10:00, id 4 at 09:30, ids 42 and 1 both at 08:00, and id 2 on the day
      // before. Equal instants put the higher id first here. Ids 7 and 5 have no readable time, so
      // they come last, again by descending id.
      EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 42, 1, 2, 7, 5}));
    } else {
      // The exact reverse of the newest order, ties included: 1 now precedes 42, and the undated 5
      // and 7 lead.
      EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 7, 2, 1, 42, 4, 3}));
    }
  }
}

TEST(ImageSort, DurationOrdersPlaceMissingDurationsAsTheirRulesSay) {
  Keys keys;
  // The two orders treat a missing duration differently. Shortest puts 7, 9 and 11 after all real
  // durations, so the zero-length 5 leads. Longest lists 11, 9, 7 and then 5 after 12.5, which is
  // plain descending id, as when a missing duration counts as zero.
  for (auto order : {ImageSortOrder::DurationLongest, ImageSortOrder::DurationShortest}) {
    std::vector<MergeCandidate> candidates = {keys.make(order, 3, 12.5), keys.make(order, 7, {}),
                                              keys.make(order, 5, std::int64_t{0}), keys.make(order, 9, {}),
                                              keys.make(order, 11, "text")};
    // A value that is not a number counts as no duration, as the record
    // writes it as null.
    if (order == ImageSortOrder::DurationLongest)
      EXPECT_EQ(ordered_ids(order, candidates), (std::vector<std::int64_t>{3, 11, 9, 7, 5}));
    else
      EXPECT_EQ(ordered_ids(order, candidates), (std::vector<std::int64_t>{5, 3, 7, 9, 11}));
  }
  // Not finite: stored by SQLite as infinity, shown as null, sorted as none.
  auto infinite = keys.make(ImageSortOrder::DurationShortest, 1, 0.0, 0, "9e999");
  // Checked on the candidate itself, since its place in a list would not show whether it counted
  // as missing or as a very large number.
  EXPECT_FALSE(infinite.has_duration);
}

TEST(ImageSort, FolderOrdersLowerCaseByUnicodeAndCompareBytes) {
  Keys keys;
  const std::vector<std::pair<std::int64_t, Value>> folders = {
      {1, "beta"}, {2, "Alpha"}, {3, {}}, {4, "alpha"}, {5, "\xC3\x84pfel"}, {6, "Zebra"}, {8, "abcd"}, {9, "abc"}};
  for (auto order : {ImageSortOrder::FolderAsc, ImageSortOrder::FolderDesc}) {
    std::vector<MergeCandidate> candidates;
    for (const auto& [id, folder] : folders) candidates.push_back(keys.make(order, id, folder));
    auto ids = ordered_ids(order, candidates);
    // NULL comes first, "abc" precedes the longer "abcd", and "Alpha" and "alpha" tie once
    // lower-cased, leaving ids 2 and 4 to decide. Id 5 begins with byte C3, above any ASCII
    // letter, so it follows "zebra" instead of standing beside "alpha". Descending reverses the
    // ties as well.
    const std::vector<std::int64_t> ascending = {3, 9, 8, 2, 4, 1, 6, 5};
    if (order == ImageSortOrder::FolderAsc)
      EXPECT_EQ(ids, ascending);
    else
      EXPECT_EQ(ids, std::vector<std::int64_t>(ascending.rbegin(), ascending.rend()));
  }
}

TEST(ImageSort, FileNameOrdersAreBytewiseWithoutNaturalNumbers) {
  Keys keys;
  const std::vector<std::pair<std::int64_t, Value>> names = {{1, "c.png"},
                                                             {2, "B.png"},
                                                             {3, "a.png"},
                                                             {4, "img9.png"},
                                                             {5, "img10.png"},
                                                             {6, "zebra.png"},
                                                             {7, "\xC3\xA9t\xC3\xA9.png"},
                                                             {8, "\xC3\x89t\xC3\xA9.png"},
                                                             {9, {}}};
  // Keys are read for a given order, so each direction gets candidates of its own.
  std::vector<MergeCandidate> ascending;
  std::vector<MergeCandidate> descending;
  for (const auto& [id, name] : names) {
    ascending.push_back(keys.make(ImageSortOrder::FilenameAsc, id, name));
    descending.push_back(keys.make(ImageSortOrder::FilenameDesc, id, name));
  }
  // "img10" precedes "img9" because the byte '1' is below '9'. Ids 7 and 8 differ only in the case
  // of an accented letter; lowering it by Unicode makes them equal, so the id decides. ASCII
  // lowering alone would put 8 first, since C3 89 is below C3 A9.
  EXPECT_EQ(ordered_ids(ImageSortOrder::FilenameAsc, ascending),
            (std::vector<std::int64_t>{9, 3, 2, 1, 5, 4, 6, 7, 8}));
  EXPECT_EQ(ordered_ids(ImageSortOrder::FilenameDesc, descending),
            (std::vector<std::int64_t>{8, 7, 6, 4, 5, 1, 2, 3, 9}));
}

TEST(ImageSort, SizeAndResolutionOrdersReadNullAsZero) {
  Keys keys;
  // Each side is defaulted before multiplying, because NULL times a number is NULL in SQL. Id 1,
  // with width 1920 and no height, therefore counts as 1920 * 0 = 0 pixels.
  const std::string pixels = "COALESCE(?1, 0) * COALESCE(?2, 0)";
  std::vector<MergeCandidate> sizes, resolutions;
  for (auto [id, size] :
       std::vector<std::pair<std::int64_t, Value>>{{1, std::int64_t{300}}, {2, {}}, {3, std::int64_t{200}}})
    sizes.push_back(keys.make(ImageSortOrder::FilesizeLargest, id, size, 0, "COALESCE(?1, 0)"));
  EXPECT_EQ(ordered_ids(ImageSortOrder::FilesizeLargest, sizes), (std::vector<std::int64_t>{1, 3, 2}));
  // The candidates made for FilesizeLargest serve here too: the key is the same size either way,
  // and the direction is applied when candidates are compared.
  EXPECT_EQ(ordered_ids(ImageSortOrder::FilesizeSmallest, sizes), (std::vector<std::int64_t>{2, 3, 1}));

  resolutions.push_back(keys.make(ImageSortOrder::ResolutionHigh, 1, std::int64_t{1920}, 0, pixels, {}));
  resolutions.push_back(
      keys.make(ImageSortOrder::ResolutionHigh, 2, std::int64_t{4000}, 0, pixels, std::int64_t{3000}));
  resolutions.push_back(
      keys.make(ImageSortOrder::ResolutionHigh, 3, std::int64_t{1920}, 0, pixels, std::int64_t{1080}));
  // The keys are 4000 * 3000 = 12000000 for id 2, 1920 * 1080 = 2073600 for id 3 and 0 for id 1.
  EXPECT_EQ(ordered_ids(ImageSortOrder::ResolutionHigh, resolutions), (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(ordered_ids(ImageSortOrder::ResolutionLow, resolutions), (std::vector<std::int64_t>{1, 3, 2}));
}

TEST(ImageSort, EqualCandidatesKeepTheirMergedOrderUnderEveryOrder) {
  Keys keys;
  // The loop stops at FilenameDesc, so an order given a higher value would not be covered until
  // this bound is moved.
  for (int value = 0; value <= static_cast<int>(ImageSortOrder::FilenameDesc); ++value) {
    const auto order = static_cast<ImageSortOrder>(value);
    // An unseeded random page has no fixed order, so it has no ties to keep.
    if (order == ImageSortOrder::Random) continue;
    // The same id and key in two directories, around a third candidate.
    std::vector<MergeCandidate> first = {keys.make(order, 7, "same", 0)};
    // Id 8 ties with the others by key but not by id, so it lands before the pair in descending
    // orders and after it in ascending ones. The pair itself must show source 0 before source 1
    // both ways; a descending order made by reversing an ascending one would swap them.
    std::vector<MergeCandidate> second = {keys.make(order, 7, "same", 1), keys.make(order, 8, "same", 1)};
    const auto page = select_page(order, false, {first, second}, 0, 3);
    ASSERT_EQ(page.size(), 3u);
    std::vector<std::uint32_t> sources;
    for (const auto& candidate : page)
      if (candidate.id == 7) sources.push_back(candidate.source);
    EXPECT_EQ(sources, (std::vector<std::uint32_t>{0, 1})) << value;
  }
}

TEST(ImageSort, PagesCutFromMergedListsMatchAStableSortOfTheirConcatenation) {
  // The fixed seed gives the same lists on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    // The order alternates each round and the pre-sorting below changes every second round, so
    // over four rounds an ascending and a descending order each meet both sorted and unsorted
    // lists.
    const auto order = round % 2 ? ImageSortOrder::FilesizeSmallest : ImageSortOrder::Newest;
    std::vector<std::vector<MergeCandidate>> lists(1 + random() % 5);
    std::uint32_t source = 0;
    for (auto& list : lists) {
      // From 0 to 29 candidates, so empty lists also take part in the merge.
      const std::size_t size = random() % 30;
      for (std::size_t n = 0; n < size; ++n) {
        MergeCandidate candidate;
        // Twenty ids and six keys allow just 120 different pairs, so equal candidates turn up
        // within lists and across them, and the tie rule is put to use.
        candidate.id = 1 + static_cast<std::int64_t>(random() % 20);
        candidate.integer = static_cast<std::int64_t>(random() % 6);
        candidate.source = source;
        list.push_back(candidate);
      }
      // Half of the rounds hand over lists in order, as the databases do;
      // the others must be sorted here.
      if (round % 4 < 2)
        std::stable_sort(list.begin(), list.end(),
                         [&](const auto& a, const auto& b) { return goes_before(order, false, a, b); });
      ++source;
    }
    // The reference result: the lists are joined in their order and stably sorted, so full ties
    // keep the earlier list first.
    std::vector<MergeCandidate> all;
    for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    std::stable_sort(all.begin(), all.end(),
                     [&](const auto& a, const auto& b) { return goes_before(order, false, a, b); });

    // The spans view the vectors in `lists`, which must not change while pages are cut from them.
    std::vector<std::span<const MergeCandidate>> spans(lists.begin(), lists.end());
    // Offset 60 lies past the end when the lists are short; `expected` is then empty and the page
    // must be too.
    for (std::int64_t offset : {0, 3, 17, 60}) {
      const auto page = select_page(order, false, spans, offset, 9);
      std::vector<std::pair<std::uint32_t, std::int64_t>> got, expected;
      for (const auto& candidate : page) got.emplace_back(candidate.source, candidate.id);
      for (std::size_t k = static_cast<std::size_t>(offset); k < all.size() && k < static_cast<std::size_t>(offset + 9);
           ++k)
        expected.emplace_back(all[k].source, all[k].id);
      // Equal (key, id) pairs of one list may come in either order within
      // that list when it was handed over unsorted; compare as sequences of
      // keys and sources.
      ASSERT_EQ(got.size(), expected.size()) << round << " " << offset;
      for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], expected[k]) << round << " " << offset << " " << k;
    }
  }
}

TEST(ImageSort, AnUnseededShuffleIsAPermutationDrawnAfresh) {
  std::vector<MergeCandidate> candidates(6);
  for (std::size_t k = 0; k < candidates.size(); ++k) candidates[k].id = static_cast<std::int64_t>(k);
  // Collects which id led each page. The chance that some id never leads in 200 fair shuffles of
  // six is about one in 10 to the 15th, so requiring all six below does not make the test flaky.
  std::set<std::int64_t> firsts;
  for (int trial = 0; trial < 200; ++trial) {
    const auto page = select_page(ImageSortOrder::Random, false, {candidates}, 0, 6);
    std::set<std::int64_t> ids;
    for (const auto& candidate : page) ids.insert(candidate.id);
    ASSERT_EQ(ids.size(), 6u);
    firsts.insert(page.front().id);
  }
  EXPECT_EQ(firsts.size(), 6u);
  // Of six candidates, offset 4 leaves two even though five are asked for, and offset 6 leaves
  // none.
  EXPECT_EQ(select_page(ImageSortOrder::Random, false, {candidates}, 4, 5).size(), 2u);
  EXPECT_TRUE(select_page(ImageSortOrder::Random, false, {candidates}, 6, 5).empty());
}

TEST(ImageSort, AnUnseededMergeDrawsEachListInProportionToItsTotal) {
  // Ten of ten beside a sample of a hundred that stands for ten thousand.
  std::vector<MergeCandidate> small(10), sample(100);
  // Both lists use ids from 0, so a candidate is told apart by source and id together, as the set
  // of pairs below does.
  for (std::size_t k = 0; k < small.size(); ++k) small[k] = {.id = static_cast<std::int64_t>(k), .source = 0};
  for (std::size_t k = 0; k < sample.size(); ++k) sample[k] = {.id = static_cast<std::int64_t>(k), .source = 1};
  // What each list stands for, which differs from its length for the sample. A draw picks the
  // small list with chance 10 in 10010, so 1000 pages of ten should hold about ten of its
  // candidates. The sample's 100 rows can fill a page of ten even if all come from it.
  const std::vector<std::int64_t> totals{10, 10000};
  int from_small = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    const auto page = select_page(ImageSortOrder::Random, false, {small, sample}, 20, 10, totals);
    ASSERT_EQ(page.size(), 10u);
    std::set<std::pair<std::uint32_t, std::int64_t>> distinct;
    for (const auto& candidate : page) {
      distinct.insert({candidate.source, candidate.id});
      from_small += candidate.source == 0;
    }
    ASSERT_EQ(distinct.size(), 10u);
  }
  // About 10 expected; weighing the lists by their sizes makes about 900.
  EXPECT_LT(from_small, 50);
  // The totals decide where the end is; a whole list can be drawn out.
  EXPECT_EQ(select_page(ImageSortOrder::Random, false, {small, sample}, 10005, 10, totals).size(), 5u);
  // The totals add up to 10010, so offset 10005 above leaves five and offset 10010 leaves nothing,
  // although the lists hold just 110 candidates.
  EXPECT_TRUE(select_page(ImageSortOrder::Random, false, {small, sample}, 10010, 10, totals).empty());
  // Asking for 20 of a list of 10 must bring up all ten ids.
  const auto everything = select_page(ImageSortOrder::Random, false, {small}, 0, 20, std::vector<std::int64_t>{10});
  std::set<std::int64_t> ids;
  for (const auto& candidate : everything) ids.insert(candidate.id);
  EXPECT_EQ(ids.size(), 10u);
}

TEST(ImageSort, ARandomDrawKeepsWhatLimitAndOffsetWouldKeep) {
  auto candidates_of = [](std::size_t size) {
    std::vector<MergeCandidate> candidates(size);
    for (std::size_t k = 0; k < size; ++k) candidates[k].id = static_cast<std::int64_t>(k);
    return candidates;
  };
  const std::tuple<std::size_t, std::int64_t, std::int64_t, std::size_t> cases[] = {
      {10, 0, 4, 4}, {10, 8, 4, 2}, {10, 10, 4, 0}, {10, 50, 4, 0}, {3, 0, 100, 3}, {0, 0, 5, 0}};
  // The number kept is the count or what remains after the offset, whichever is smaller, and never
  // below zero: 10 candidates with offset 8 and count 4 keep 2, and offset 50 keeps none.
  for (const auto& [size, offset, count, kept] : cases) {
    auto candidates = candidates_of(size);
    // Cuts the vector in place, so each case and each trial below starts from a newly built one.
    draw_at_random(candidates, offset, count);
    EXPECT_EQ(candidates.size(), kept) << size << " " << offset << " " << count;
    std::set<std::int64_t> distinct;
    for (const auto& candidate : candidates) distinct.insert(candidate.id);
    EXPECT_EQ(distinct.size(), kept);
  }
  std::set<std::int64_t> drawn;
  for (int trial = 0; trial < 300; ++trial) {
    auto candidates = candidates_of(8);
    draw_at_random(candidates, 0, 1);
    drawn.insert(candidates.front().id);
  }
  // Each of the eight must be drawn at least once in 300 single draws, which shows that the pick
  // is not tied to a position.
  EXPECT_EQ(drawn.size(), 8u);
}

TEST(ImageSort, SeededShuffleKeysAreReproducibleIntegersForAnyId) {
  // The same arguments must give the same three numbers, or successive pages of one shuffle would
  // be cut from different orders. Changing the first or the last argument must change the
  // multiplier.
  const auto seed = shuffle_seed(42, "library", 3);
  const auto again = shuffle_seed(42, "library", 3);
  EXPECT_EQ(seed.multiplier, again.multiplier);
  EXPECT_EQ(seed.offset, again.offset);
  EXPECT_EQ(seed.mix, again.mix);
  EXPECT_NE(shuffle_seed(42, "library", 4).multiplier, seed.multiplier);
  EXPECT_NE(shuffle_seed(43, "library", 3).multiplier, seed.multiplier);

  // The key column takes its three seed numbers from ?1 to ?3, bound below in that order, which
  // leaves ?4 free for the id.
  const SortSql sql = sort_sql(ImageSortOrder::Random, true, 1);
  Keys keys;
  std::set<std::int64_t> values;
  // The ids near both ends of the 64-bit range would push careless arithmetic past what an integer
  // can hold.
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min() + 1,
                          std::int64_t{-5}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}) {
    sqlite3_stmt* statement = nullptr;
    // SQLite turns integer arithmetic that overflows into a floating-point result without an
    // error, so typeof is read beside the key to catch it. The inner SELECT stands in for a table
    // of images under the alias i.
    const std::string text = "SELECT typeof(k), k FROM (SELECT " + sql.key_column + " AS k FROM (SELECT ?4 AS id) i)";
    ASSERT_EQ(sqlite3_prepare_v2(keys.db(), text.c_str(), -1, &statement, nullptr), SQLITE_OK) << text;
    sqlite3_bind_int64(statement, 1, seed.multiplier);
    sqlite3_bind_int64(statement, 2, seed.offset);
    sqlite3_bind_int64(statement, 3, seed.mix);
    sqlite3_bind_int64(statement, 4, id);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "integer") << id;
    const std::int64_t value = sqlite3_column_int64(statement, 1);
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 2147483647);
    values.insert(value);
    sqlite3_finalize(statement);
  }
  // Seven ids went in; one chance collision is accepted, since different ids may share a key.
  EXPECT_GE(values.size(), 6u);
}
