// The detail's paging and the reorder's new positions, as tables.
#include "services/collections/detail.h"
#include "services/collections/reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace collections = services::collections;

TEST(CollectionDetailPage, NormalisesPageAndPerPage) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> per_page;
    std::int64_t want_page;
    std::int64_t want_per_page;
    std::optional<std::int64_t> want_offset;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1, 50, 0},
      {0, 5, 1, 5, 0},
      {-3, 5, 1, 5, 0},
      {3, 5, 3, 5, 10},
      {2, 0, 2, 1, 1},
      {2, -7, 2, 1, 1},
      {2, 1000, 2, 200, 200},
      {1, 200, 1, 200, 0},
      {MAX, 200, MAX, 200, std::nullopt},  // an offset beyond 64 bits: a page past any end
      {MAX, 1, MAX, 1, MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page.value_or(-99) << "/" << c.per_page.value_or(-99));
    const auto page = collections::normalise_page(c.page, c.per_page);
    EXPECT_EQ(page.page, c.want_page);
    EXPECT_EQ(page.per_page, c.want_per_page);
    EXPECT_EQ(page.offset, c.want_offset);
  }
}

TEST(CollectionDetailPage, TheImageStatementFiltersByTheTypesExtensions) {
  EXPECT_EQ(collections::member_image_sql(std::nullopt).find("file_extension"), std::string::npos);
  const std::string video = collections::member_image_sql("video");
  EXPECT_NE(video.find("file_status != 'missing' AND file_extension IN ('webm','mp4','mov','avi','mkv') LIMIT 1"),
            std::string::npos);
}

namespace {

using Member = collections::OrderedMember;

Member exact(std::int64_t row, std::int64_t image, std::int64_t directory, std::string library, std::int64_t order) {
  return {row, {image, directory, std::move(library)}, order};
}
Member legacy(std::int64_t row, std::int64_t image, std::int64_t order) { return {row, {image, {}, {}}, order}; }

collections::CollectionItemLocator at(std::int64_t image, std::int64_t directory, std::string library) {
  return {image, directory, std::move(library)};
}

bool names_primary(std::string_view id) { return id == "primary" || id == "U"; }

// The row ids in the order the new positions give (sort_order, then row id).
std::vector<std::int64_t> order_after(const std::vector<Member>& current, const std::vector<std::int64_t>& positions) {
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>> keyed;
  for (std::size_t i = 0; i < current.size(); ++i)
    keyed.push_back({{positions[i], current[i].row_id}, current[i].row_id});
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::int64_t> rows;
  for (const auto& entry : keyed) rows.push_back(entry.second);
  return rows;
}

std::size_t rows_written(const std::vector<Member>& current, const std::vector<std::int64_t>& positions) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < current.size(); ++i) written += positions[i] != current[i].sort_order;
  return written;
}

}  // namespace

TEST(CollectionReorder, ListedMembersTakeThePlacesTheyHeld) {
  // Rows 1..6 in order; directories 1 and 2 both hold an image 1.
  const std::vector<Member> members = {exact(1, 1, 1, "U", 1),       exact(2, 1, 2, "U", 2), exact(3, 2, 1, "U", 3),
                                       exact(4, 3, 1, "primary", 4), legacy(5, 4, 5),        exact(6, 5, 1, "M", 6)};
  struct Case {
    const char* why;
    collections::CollectionItemsBody body;
    std::vector<std::int64_t> order;
    std::size_t written;
  };
  const std::vector<Case> cases = {
      {"a full list", {{}, {at(5, 1, "M"), at(1, 2, "U"), at(3, 1, "U"), at(1, 1, "U"), at(2, 1, "U")}},
       {6, 2, 4, 1, 5, 3}, 4},  // the legacy member is not named by items: it keeps its place
      {"one page moves within its places", {{}, {at(3, 1, "primary"), at(2, 1, "U")}}, {1, 2, 4, 3, 5, 6}, 2},
      {"colliding ids by locator move alone", {{}, {at(1, 2, "U"), at(1, 1, "U")}}, {2, 1, 3, 4, 5, 6}, 2},
      {"image_ids move every row of an id together", {{5, 1}, {}}, {6, 1, 3, 4, 5, 2}, 3},
      {"an id listed twice counts at its last place", {{1, 5, 1}, {}}, {6, 1, 3, 4, 5, 2}, 3},
      {"items win over image_ids", {{5, 1}, {at(2, 1, "U"), at(1, 1, "U")}}, {3, 2, 1, 4, 5, 6}, 2},
      {"ids that name no member change nothing", {{99}, {}}, {1, 2, 3, 4, 5, 6}, 0},
      {"a locator of another library names nothing", {{}, {at(5, 1, "U"), at(1, 1, "M")}}, {1, 2, 3, 4, 5, 6}, 0},
      {"an empty body changes nothing", {{}, {}}, {1, 2, 3, 4, 5, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto positions = collections::reordered_positions(members, c.body, names_primary);
    EXPECT_EQ(order_after(members, positions), c.order);
    EXPECT_EQ(rows_written(members, positions), c.written);
  }
}

TEST(CollectionReorder, MovingOneItemKPlacesWritesAtMostKPlusOneRows) {
  std::vector<Member> members;
  for (std::int64_t row = 1; row <= 40; ++row) members.push_back(exact(row, row, 1, "U", row));
  collections::CollectionItemsBody body;
  // The page of rows 11..30 with row 12 moved 10 places later.
  for (std::int64_t row = 11; row <= 30; ++row)
    if (row != 12) body.items.push_back(at(row, 1, "U"));
  body.items.insert(body.items.begin() + 11, at(12, 1, "U"));
  const auto positions = collections::reordered_positions(members, body, names_primary);
  EXPECT_EQ(rows_written(members, positions), 11u);
  const auto order = order_after(members, positions);
  EXPECT_EQ(order[11], 13);
  EXPECT_EQ(order[21], 12);
}

TEST(CollectionReorder, TiedPositionsAreNumberedOnceInTheirCurrentOrder) {
  // Three rows share position 1 (an older version), read in row-id order.
  const std::vector<Member> members = {exact(1, 1, 1, "U", 1), exact(2, 2, 1, "U", 1), exact(3, 3, 1, "U", 1),
                                       exact(4, 4, 1, "U", 2)};
  collections::CollectionItemsBody body;
  body.items = {at(3, 1, "U"), at(1, 1, "U")};
  const auto positions = collections::reordered_positions(members, body, names_primary);
  EXPECT_EQ(order_after(members, positions), (std::vector<std::int64_t>{3, 2, 1, 4}));
  // Every place is distinct afterwards.
  std::set<std::int64_t> distinct(positions.begin(), positions.end());
  EXPECT_EQ(distinct.size(), positions.size());
}
