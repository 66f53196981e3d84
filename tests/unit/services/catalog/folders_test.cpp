// The names folders are shown and ordered by.
#include "services/catalog/folders.h"

#include <gtest/gtest.h>

using namespace quillmarsh::services::catalog;

// Empty and "." components are passed over, so "Trip/." still gives "Trip". A key left with no
// usable name comes back whole: "/" stays "/", and "/a/.." keeps its full text.
TEST(FolderNames, TheFinalComponentNamesAFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/photos/2023/Holiday/", "Holiday"},
      {"/photos//Holiday//", "Holiday"},
      {"/a/Trip", "Trip"},
      {"Trip/.", "Trip"},
      {"./Trip", "Trip"},
      {"plain", "plain"},
      {"/", "/"},
      {"..", ".."},
      {"/a/..", "/a/.."},
      {".", "."},
      {"", "Unfiled"},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(folder_display_name(key), name) << key;
}

TEST(FolderNames, OrderIsByLowerCasedNameWithUnfiledLast) {
  EXPECT_LT(folder_sort_key("apple"), folder_sort_key("/x/Banana"));
  EXPECT_LT(folder_sort_key("/x/Banana"), folder_sort_key("cherry"));
  EXPECT_EQ(folder_sort_key("/a/TRIP"), "trip");
  EXPECT_EQ(folder_sort_key("/"), "/");
  // The empty key's sort text is the UTF-8 form of U+10FFFF, the last code point, so even U+10FFFE
  // sorts before it bytewise.
  EXPECT_LT(folder_sort_key("\xC3\x84pfel"), folder_sort_key(""));
  EXPECT_LT(folder_sort_key("\xF4\x8F\xBF\xBE"), folder_sort_key(""));
  EXPECT_EQ(folder_sort_key(""), "\xF4\x8F\xBF\xBF");
}
