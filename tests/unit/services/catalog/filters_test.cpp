// The image list's filters: how request texts become lists, cut-offs and
// numbered conditions, and which legacy rows the legacy conditions select.
#include "services/catalog/filters.h"

#include "services/catalog/list.h"
#include "support/image_library.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace quillmarsh;
using namespace quillmarsh::services::catalog;
namespace visibility = quillmarsh::services::visibility;

namespace {

// Restores the process's time zone when the test ends.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The old value is copied at once, since the pointer getenv returns may not survive the setenv
    // that follows.
    if (const char* current = std::getenv("TZ")) saved_ = current;
    setenv("TZ", zone, 1);
    // The C library reads TZ into its own state, so the change is made known here and again after
    // restoring. Both are process-wide, so code on other threads that uses local time would see
    // them too.
    tzset();
  }
  ~TimeZone() {
    // An unset variable is unset again, not left as an empty one, which would mean something
    // different to the C library.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::chrono::system_clock::time_point at(std::time_t seconds) {
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

TEST(ImageFilters, TagListsAreTrimmedLowerCasedAndJoinedByUnderscores) {
  // Each space inside a tag becomes its own underscore, so two spaces give "blue__sky". Empty
  // parts are dropped, repeats are kept, and a no-break space at the end is trimmed like an
  // ordinary one.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {" Blue  Sky ,,RED", {"blue__sky", "red"}},
      {" Blue Sky , ,RED,red", {"blue_sky", "red", "red"}},
      {"\xC3\x89t\xC3\xA9\xC2\xA0", {"\xC3\xA9t\xC3\xA9"}},
      {",,", {}},
      {"", {}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(parse_tag_list(text), tags) << text;
}

TEST(ImageFilters, TagNamesAreLowerCasedByUnicodeRulesAndNeverTrimmed) {
  // Unlike the list parser, this keeps outer spaces and turns them into underscores; tabs and
  // no-break spaces stay as they are. The literal with "break" is split in two because b is a hex
  // digit and would otherwise be read as part of the escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"Blue Sky", "blue_sky"},
      {" sky", "_sky"},
      {"sky  ", "sky__"},
      {"Tab\tKept", "tab\tkept"},
      {"no\xC2\xA0" "break", "no\xC2\xA0" "break"},  // U+00A0 stays
      // ΣΟΦΙΑΣ: the last sigma becomes the final small sigma.
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3",
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"100%_Cotton", "100%_cotton"},
      {"", ""},
  };
  for (const auto& [name, stored] : cases) EXPECT_EQ(normalize_tag_name(name), stored) << name;
}

TEST(ImageFilters, RatingListsKeepOnlyExactRatings) {
  // Parts are compared as they stand: " x" with its space and "PG" in capitals are dropped without
  // an error. Order and repeats are kept.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"pg, x", {"pg"}}, {"pg,r", {"pg", "r"}}, {"PG", {}}, {"xxx,pg13,x,x", {"xxx", "pg13", "x", "x"}}, {"foo,", {}},
  };
  for (const auto& [text, ratings] : cases) EXPECT_EQ(parse_rating_list(text), ratings) << text;
  // The ratings go into the SQL text as quoted literals, not as numbered values, so the list given
  // must hold known ratings only. Here rows without a rating pass as well.
  EXPECT_EQ(rating_condition({"pg", "r"}), "(i.rating IN ('pg','r') OR i.rating IS NULL)");
  EXPECT_FALSE(rating_condition({}));
}

TEST(ImageFilters, TimeframesStartAtInstantsWrittenInUtc) {
  // 2024-03-10 01:30 in Tokyo is 2024-03-09 16:30 UTC.
  const auto now = at(1710001800);
  {
    TimeZone tokyo("Asia/Tokyo");
    // Only "today" depends on the zone: local midnight on 10 March is 15:00 UTC the day before.
    // The others go back 7, 30 and 365 days from the instant itself, and the leap day makes the
    // year end on 10 March 2023.
    EXPECT_EQ(timeframe_cutoff("today", now), "2024-03-09 15:00:00");
    EXPECT_EQ(timeframe_cutoff("week", now), "2024-03-02 16:30:00");
    EXPECT_EQ(timeframe_cutoff("month", now), "2024-02-08 16:30:00");
    EXPECT_EQ(timeframe_cutoff("year", now), "2023-03-10 16:30:00");
    EXPECT_EQ(local_day_start_utc(now), "2024-03-09 15:00:00");
  }
  {
    // Midnight was five hours behind UTC, while at the instant asked about the offset is four.
    // Taking the current offset for midnight would give 04:00.
    TimeZone new_york("America/New_York");
    // 12:30 local on the day summer time begins: midnight was still winter time.
    EXPECT_EQ(timeframe_cutoff("today", at(1710088200)), "2024-03-10 05:00:00");
  }
  // Names are matched whole and in lower case; an unknown one gives no cut-off.
  for (const char* other : {"Week", "decade", "", "today "}) EXPECT_FALSE(timeframe_cutoff(other, now)) << other;
}

TEST(ImageFilters, ConditionsNumberTheirValuesInOrder) {
  SqlConditions conditions;
  conditions.add("a = 1");
  conditions.add("b >= ?{}", std::int64_t{18});
  // A vector fills one placeholder for each of its values. Numbers run on from the condition
  // before, so the two here become ?2 and ?3, and the next free number is 4.
  conditions.add("c IN (?{}, ?{})", std::vector<SqlValue>{std::string("x"), std::int64_t{2}});
  EXPECT_EQ(conditions.where_clause(), "WHERE a = 1 AND b >= ?1 AND c IN (?2, ?3)");
  EXPECT_EQ(conditions.joined(), "a = 1 AND b >= ?1 AND c IN (?2, ?3)");
  EXPECT_EQ(conditions.next_parameter(), 4);
  // Without conditions there is no WHERE at all, so the result can be appended to a statement as
  // it is.
  EXPECT_EQ(SqlConditions().where_clause(), "");

  // The key statement numbers the limit and offset after the filter's values.
  const auto keys = key_statement(conditions, ImageSortOrder::FilesizeLargest, std::nullopt, 150, 0);
  EXPECT_NE(keys.sql.find("LIMIT ?4 OFFSET ?5"), std::string::npos) << keys.sql;
  // Three filter values, then the limit and the offset.
  EXPECT_EQ(keys.values.size(), 5u);
}

TEST(ImageFilters, DirectoryConditionsEndEarlyWhenNothingCanMatch) {
  const auto now = std::chrono::system_clock::now();
  ImageListFilter filter;
  TagSelection tags;
  DirectoryScope scope;
  // A returned value means rows may match, even when it holds no condition; an empty optional
  // tells the caller that the query can be skipped.
  EXPECT_TRUE(build_directory_conditions(filter, tags, scope, now));

  scope.want_images = false;
  scope.want_videos = false;
  EXPECT_FALSE(build_directory_conditions(filter, tags, scope, now));

  scope = {};
  filter.tags = {"missing"};
  // Set for a wanted tag that cannot be met, which rules out every row whatever the other filters
  // say.
  tags.unsatisfiable = true;
  EXPECT_FALSE(build_directory_conditions(filter, tags, scope, now));

  filter = {};
  tags = {};
  filter.watched_status = "watched";
  // The default scope has no watch history, so nothing can be watched. For "unwatched" the same
  // lack excludes nothing, and no values are bound.
  EXPECT_FALSE(build_directory_conditions(filter, tags, scope, now));
  filter.watched_status = "unwatched";
  const auto unwatched = build_directory_conditions(filter, tags, scope, now);
  ASSERT_TRUE(unwatched);
  EXPECT_TRUE(unwatched->values().empty());
}

TEST(ImageFilters, LegacyConditionsSelectRowsOfLibraryDb) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Legacy");
  test::ImageLibrary fixture(*library);
  fixture.add_directory_row(1);
  fixture.add_directory_row(2);
  // One row for each property the conditions look at: two tag sets, another rating, a file marked
  // missing, and a video that has been watched. Directory 1 holds the first two and the missing
  // one, directory 2 the others.
  const auto tagged = fixture.add_legacy_image(1, {.tags = {"blue_sky", "red"}});
  const auto blue = fixture.add_legacy_image(1, {.tags = {"blue_sky"}});
  const auto elsewhere = fixture.add_legacy_image(2, {.rating = "x"});
  const auto gone = fixture.add_legacy_image(1, {.files = {{.status = "missing"}}});
  const auto video = fixture.add_legacy_image(2, {.files = {{.extension = "webm"}}});
  fixture.add_watch(2, video, 10, true);

  // Runs the conditions as a caller would: load the watch history, build, then bind the values to
  // a real query. No conditions means nothing can match and gives an empty set without a query.
  auto ids = [&](const ImageListFilter& filter, const std::optional<visibility::DirectorySet>& visible) {
    std::set<std::int64_t> out;
    auto connection = library->pool().get();
    const auto history = load_legacy_watch_history(*connection, filter, filter.library_id);
    const auto conditions = build_legacy_conditions(filter, history, visible, std::chrono::system_clock::now());
    if (!conditions) return out;
    // Declared after the connection, so the statement is finalized before the connection handle is
    // let go.
    SQLite::Statement query(*connection, "SELECT i.id FROM images i " + conditions->where_clause());
    bind_values(query, conditions->values());
    while (query.executeStep()) out.insert(query.getColumn(0).getInt64());
    return out;
  };
  using Ids = std::set<std::int64_t>;
  ImageListFilter all;
  EXPECT_EQ(ids(all, std::nullopt), (Ids{tagged, blue, elsewhere, video}));
  EXPECT_FALSE(ids(all, std::nullopt).contains(gone));
  // A set limits rows to its directories, and an empty set therefore shows nothing. No set at all
  // means no limit, as in the checks before.
  EXPECT_EQ(ids(all, visibility::DirectorySet{2}), (Ids{elsewhere, video}));
  EXPECT_EQ(ids(all, visibility::DirectorySet{}), Ids{});

  ImageListFilter filter;
  // Every tag must be present, so the row with "blue_sky" alone drops out. The repeated "red" must
  // not raise the number of matches asked for, or no row would qualify.
  filter.tags = {"blue_sky", "red", "red"};
  EXPECT_EQ(ids(filter, std::nullopt), Ids{tagged});
  filter = {};
  // One excluded tag is enough to drop a row, while a tag that no row has drops none.
  filter.exclude_tags = {"red", "nothing"};
  EXPECT_EQ(ids(filter, std::nullopt), (Ids{blue, elsewhere, video}));
  filter = {};
  filter.want_images = false;
  EXPECT_EQ(ids(filter, std::nullopt), Ids{video});
  filter = {};
  filter.watched_status = "watched";
  filter.library_id = library->uuid();
  filter.directory_id = 2;
  EXPECT_EQ(ids(filter, std::nullopt), Ids{video});
  filter.watched_status = "unwatched";
  // The two images of directory 1 are still here although directory_id is 2, so these conditions
  // do not narrow the rows by that field.
  EXPECT_EQ(ids(filter, std::nullopt), (Ids{tagged, blue, elsewhere}));
  filter = {};
  filter.rating = {"x"};
  EXPECT_EQ(ids(filter, std::nullopt), Ids{elsewhere});
}
