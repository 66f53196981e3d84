// The shared pieces of the music listings: the WHERE text and its bound
// values for every filter key, and the effective paging with its clamps
// and a saturating offset.
#include "routes/music/common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using routes::music::MusicQuery;
using services::catalog::SqlValue;
using services::music::effective_paging;
using services::music::Visible;

namespace {

// The listings' filters of a route's query record.
services::music::MusicFilters build_music_filters(const MusicQuery& query, bool album_mode, const Visible& visible) {
  // Goes through the route's own conversion to a list query, so the cases cover that step as well
  // as the clause builder.
  return services::music::build_music_filters(routes::music::list_query(query), album_mode, visible);
}

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// Holds a single placeholder, the collection id; item ids are matched against the t and a rows of
// the outer query. The line breaks count, since the tests compare the WHERE text character for
// character.
const std::string COLLECTION_CLAUSE =
    "EXISTS (SELECT 1 FROM music_collection_items ci WHERE ci.collection_id = ?\n"
    "AND ((ci.item_type = 'track' AND ci.item_id = t.id)\n"
    "OR (ci.item_type = 'album' AND ci.item_id = a.id)))";

// One query with the exact text and values expected for it. The placeholders are positional, so
// values must follow the order of the question marks in where.
struct FilterCase {
  std::string name;
  MusicQuery query;
  bool album_mode;
  std::string where;
  std::vector<SqlValue> values;
};

// Takes a plain function pointer, so only lambdas without captures fit. Starting from a default
// query, each case differs from the empty one just in the keys its lambda sets.
MusicQuery with(void (*set)(MusicQuery&)) {
  MusicQuery query;
  set(query);
  return query;
}

std::vector<FilterCase> filter_cases() {
  // This condition stands in every case, even with no filter set, so each further clause can
  // simply start with AND.
  const std::string base = " WHERE t.is_available = 1";
  // Sets all the filter keys at once, so the last two cases can pin the order of the clauses:
  // search text, artist, album, genre, year, favourites, directory, collection.
  const MusicQuery every_key = with([](MusicQuery& q) {
    q.q = "x";
    q.artist = "A";
    q.album = "B";
    q.genre = "G";
    q.year = 1999;
    q.favorites_only = true;
    q.directory_id = 3;
    q.collection_id = 4;
  });
  // Search text is trimmed, the wide space U+3000 included, and wrapped in percent signs, so Rain
  // with spaces around it is bound as %Rain% once for each column searched. Text that is empty
  // after trimming adds no clause. The artist is compared as sent, spaces and all, but an empty
  // artist, album or genre counts as absent.
  return {
      {"nothing", {}, false, base, {}},
      {"nothing, album mode", {}, true, base, {}},
      {"q", with([](MusicQuery& q) { q.q = "Rain"; }), false,
       base + " AND (t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?)", {"%Rain%", "%Rain%", "%Rain%"}},
      {"q trimmed", with([](MusicQuery& q) { q.q = " \t Rain \u3000"; }), false,
       base + " AND (t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?)", {"%Rain%", "%Rain%", "%Rain%"}},
      {"q of spaces", with([](MusicQuery& q) { q.q = "   "; }), false, base, {}},
      {"q empty", with([](MusicQuery& q) { q.q = ""; }), false, base, {}},
      {"q wildcards kept", with([](MusicQuery& q) { q.q = "a_c%"; }), false,
       base + " AND (t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?)", {"%a_c%%", "%a_c%%", "%a_c%%"}},
      {"q, album mode", with([](MusicQuery& q) { q.q = "a b"; }), true,
       base + " AND (a.title LIKE ? OR a.artist LIKE ?)", {"%a b%", "%a b%"}},
      {"artist untrimmed", with([](MusicQuery& q) { q.artist = " X "; }), false,
       base + " AND (t.artist = ? OR a.artist = ?)", {" X ", " X "}},
      {"artist empty", with([](MusicQuery& q) { q.artist = ""; }), false, base, {}},
      {"album", with([](MusicQuery& q) { q.album = "Blue"; }), false, base + " AND a.title = ?", {"Blue"}},
      {"album empty", with([](MusicQuery& q) { q.album = ""; }), true, base, {}},
      {"genre", with([](MusicQuery& q) { q.genre = "Rock"; }), false, base + " AND (t.genre = ? OR a.genre = ?)",
       {"Rock", "Rock"}},
      {"genre empty", with([](MusicQuery& q) { q.genre = ""; }), false, base, {}},
      {"year", with([](MusicQuery& q) { q.year = -12; }), false, base + " AND (t.year = ? OR a.year = ?)",
       {std::int64_t{-12}, std::int64_t{-12}}},
      {"favourites", with([](MusicQuery& q) { q.favorites_only = true; }), false, base + " AND t.is_favorite = 1",
       {}},
      {"favourites false", with([](MusicQuery& q) { q.favorites_only = false; }), false, base, {}},
      {"directory", with([](MusicQuery& q) { q.directory_id = 7; }), false, base + " AND t.directory_id = ?",
       {std::int64_t{7}}},
      {"collection", with([](MusicQuery& q) { q.collection_id = 5; }), true, base + " AND " + COLLECTION_CLAUSE,
       {std::int64_t{5}}},
      {"keys of other routes", with([](MusicQuery& q) {
         // These keys change neither the text nor the values, so setting them does not narrow a
         // listing through its WHERE clause.
         q.library_id = "primary";
         q.page = 3;
         q.per_page = 9;
         q.limit = 4;
         q.exclude_ids = "1,2";
       }),
       false, base, {}},
      {"all together", every_key, false,
       base + " AND (t.title LIKE ? OR t.artist LIKE ? OR a.title LIKE ?) AND (t.artist = ? OR a.artist = ?)"
              " AND a.title = ? AND (t.genre = ? OR a.genre = ?) AND (t.year = ? OR a.year = ?)"
              " AND t.is_favorite = 1 AND t.directory_id = ? AND " + COLLECTION_CLAUSE,
       {"%x%", "%x%", "%x%", "A", "A", "B", "G", "G", std::int64_t{1999}, std::int64_t{1999}, std::int64_t{3},
        std::int64_t{4}}},
      {"all together, album mode", every_key, true,
       base + " AND (a.title LIKE ? OR a.artist LIKE ?) AND (t.artist = ? OR a.artist = ?)"
              " AND a.title = ? AND (t.genre = ? OR a.genre = ?) AND (t.year = ? OR a.year = ?)"
              " AND t.is_favorite = 1 AND t.directory_id = ? AND " + COLLECTION_CLAUSE,
       {"%x%", "%x%", "A", "A", "B", "G", "G", std::int64_t{1999}, std::int64_t{1999}, std::int64_t{3},
        std::int64_t{4}}},
  };
}

TEST(MusicFilters, EachKeyAloneAndAllTogetherGiveTheirClausesInOrder) {
  for (const auto& c : filter_cases()) {
    const auto filters = build_music_filters(c.query, c.album_mode, std::nullopt);
    EXPECT_EQ(filters.where, c.where) << c.name;
    EXPECT_EQ(filters.values, c.values) << c.name;
  }
}

TEST(MusicFilters, ARestrictedViewerAddsTheVisibleDirectoriesLastAsOneValue) {
  MusicQuery query;
  query.genre = "G";
  query.collection_id = 4;
  // The set is written as 9, 2, 40 but must come out in ascending order as the JSON array
  // [2,9,40]. It is bound as one string, so the statement has a single placeholder however many
  // directories are visible.
  const Visible visible = routes::visibility::DirectorySet{9, 2, 40};
  // Without search text both modes give the same WHERE text, so one expectation serves for the
  // two.
  for (const bool album_mode : {false, true}) {
    const auto filters = build_music_filters(query, album_mode, visible);
    EXPECT_EQ(filters.where, " WHERE t.is_available = 1 AND (t.genre = ? OR a.genre = ?) AND " + COLLECTION_CLAUSE +
                                 " AND t.directory_id IN (SELECT value FROM json_each(?))");
    EXPECT_EQ(filters.values, (std::vector<SqlValue>{"G", "G", std::int64_t{4}, std::string("[2,9,40]")}));
  }
  // Nothing visible still restricts: the empty array matches no track.
  const auto none = build_music_filters({}, false, routes::visibility::DirectorySet{});
  EXPECT_EQ(none.where, " WHERE t.is_available = 1 AND t.directory_id IN (SELECT value FROM json_each(?))");
  EXPECT_EQ(none.values, (std::vector<SqlValue>{std::string("[]")}));
}

// What a request sends, with std::nullopt for an absent number, and the page, page size and row
// offset that must result.
struct PagingCase {
  std::optional<std::int64_t> page, per_page;
  std::int64_t want_page, want_per_page, want_offset;
};

TEST(MusicPaging, ClampsAndSaturates) {
  // The page is raised to at least 1 and the page size held between 1 and 200, with 48 when none
  // is sent. The offset is (page - 1) * per_page from the clamped numbers, so 3 and 0 give 2 * 1 =
  // 2. With 2^62 and 2 it is 2^63 - 2, which still fits; one page further would be 2^63, so it
  // stops at MAX. Likewise MAX / 200 + 1 is the last page of 200 with an exact offset.
  const std::vector<PagingCase> cases{
      {std::nullopt, std::nullopt, 1, 48, 0},
      {0, std::nullopt, 1, 48, 0},
      {-3, std::nullopt, 1, 48, 0},
      {1, std::nullopt, 1, 48, 0},
      {2, std::nullopt, 2, 48, 48},
      {MIN, MIN, 1, 1, 0},
      {3, 0, 3, 1, 2},
      {2, 1000, 2, 200, 200},
      {2, MAX, 2, 200, 200},
      {2, -5, 2, 1, 1},
      {5, 200, 5, 200, 800},
      {MAX, std::nullopt, MAX, 48, MAX},
      {MAX, 1, MAX, 1, MAX - 1},
      {MAX, 200, MAX, 200, MAX},
      {std::int64_t{1} << 62, 2, std::int64_t{1} << 62, 2, MAX - 1},
      {(std::int64_t{1} << 62) + 1, 2, (std::int64_t{1} << 62) + 1, 2, MAX},
      {MAX / 200 + 1, 200, MAX / 200 + 1, 200, (MAX / 200) * 200},
      {MAX / 200 + 2, 200, MAX / 200 + 2, 200, MAX},
  };
  for (const auto& c : cases) {
    const auto paging = effective_paging(c.page, c.per_page);
    const std::string name = (c.page ? std::to_string(*c.page) : "-") + "/" +
                             (c.per_page ? std::to_string(*c.per_page) : "-");
    EXPECT_EQ(paging.page, c.want_page) << name;
    EXPECT_EQ(paging.per_page, c.want_per_page) << name;
    EXPECT_EQ(paging.offset, c.want_offset) << name;
  }
}

}  // namespace
