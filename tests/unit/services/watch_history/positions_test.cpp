// The watch-history service without HTTP: when a position counts as
// watched, how a save's two locators combine, and which directory database
// a locator request finds an image in.
#include "services/watch_history/locate.h"
#include "services/watch_history/positions.h"

#include "db/directory_db.h"
#include "support/library_fixture.h"
#include "util/domain_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quillmarsh::services::watch_history {
namespace {

// The three functions are checked on the same pairs of position and duration, since they must
// agree on odd input such as a zero or negative duration.
TEST(WatchHistoryRules, PlaybackCountsAsWatchedFromNinetyPercent) {
  struct Case {
    Playback playback;
    bool completed;
    bool nothing;
    double progress;
  };
  // Without a positive duration the progress is 0, so 30 seconds of an unknown length is something
  // played but not completed. With one, the ratio is not clamped: 120 of 100 gives 1.2 and -3 of
  // 100 gives -0.03. The threshold itself counts, as 90 of 100 is completed and 89.9 is not.
  const Case cases[] = {
      {{0.0, 0.0}, false, true, 0.0},     {{-1.0, -5.0}, false, true, 0.0}, {{30.0, 0.0}, false, false, 0.0},
      {{0.0, 100.0}, false, false, 0.0},  {{89.9, 100.0}, false, false, 0.899},
      {{90.0, 100.0}, true, false, 0.9},  {{120.0, 100.0}, true, false, 1.2},
      {{-3.0, 100.0}, false, false, -0.03},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("{} of {}", c.playback.position, c.playback.duration);
    EXPECT_EQ(is_completed(c.playback), c.completed) << label;
    EXPECT_EQ(nothing_played(c.playback), c.nothing) << label;
    EXPECT_NEAR(progress_of(c.playback), c.progress, 1e-12) << label;
  }
}

TEST(WatchHistoryRules, ContinueWatchingListsTwentyByDefaultAndOneToAHundred) {
  // Only a missing number gives the default of 20. A number out of range is moved to the nearest
  // bound instead: 0 and -4 become 1, and 101 becomes 100.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 20}, {0, 1}, {-4, 1}, {1, 1}, {50, 50}, {100, 100}, {101, 100}};
  for (const auto& [asked, limit] : cases) EXPECT_EQ(continue_watching_limit(asked), limit) << asked.value_or(-99);
}

// Directory and library are merged separately, each from whichever side names it. Naming a part on
// both sides is fine if the values are equal and refused if they differ.
TEST(WatchHistoryRules, ASaveTakesEachLocatorPartFromTheQueryFirst) {
  struct Case {
    LocatorRequest query;
    LocatorRequest body;
    // The expected error text. When it is set, `expected` is not looked at.
    std::optional<std::string> refused;
    LocatorRequest expected;
  };
  const std::string directory_differs = "Watch history directory locator does not match request body";
  const std::string library_differs = "Watch history library locator does not match request body";
  // Library names are compared exactly, so "primary" and "Primary" differ. When both parts differ,
  // as in the last case, the directory is the one reported.
  const Case cases[] = {
      {{}, {}, std::nullopt, {}},
      {{1, std::nullopt}, {std::nullopt, "lib"}, std::nullopt, {1, "lib"}},
      {{std::nullopt, "primary"}, {2, std::nullopt}, std::nullopt, {2, "primary"}},
      {{3, "lib"}, {3, "lib"}, std::nullopt, {3, "lib"}},
      {{3, std::nullopt}, {4, std::nullopt}, directory_differs, {}},
      {{std::nullopt, "primary"}, {std::nullopt, "Primary"}, library_differs, {}},
      {{3, "a"}, {4, "b"}, directory_differs, {}},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("query {}/{} body {}/{}", c.query.directory_id.value_or(0),
                                          c.query.library_id.value_or("-"), c.body.directory_id.value_or(0),
                                          c.body.library_id.value_or("-"));
    try {
      const LocatorRequest merged = save_locator(c.query, c.body);
      // Fails when a pair that should have been refused was merged.
      EXPECT_FALSE(c.refused) << label;
      EXPECT_EQ(merged.directory_id, c.expected.directory_id) << label;
      EXPECT_EQ(merged.library_id, c.expected.library_id) << label;
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.kind(), util::DomainError::Kind::Invalid) << label;
      // For a case that should merge, `refused` is empty and equals no message, so an unexpected
      // error fails here too.
      EXPECT_EQ(std::optional<std::string>(error.message()), c.refused) << label;
    }
  }
}

// Image 5 is in the databases of directories 1 and 2, image 7 only in 2's.
class WatchHistoryLocating : public ::testing::Test, public test::LibraryFixture {
 protected:
  // The fixture must already have a directory with id 1. The cases below write the second one as a
  // literal 2, so they also rely on add_directory handing out that id.
  WatchHistoryLocating() {
    second = add_directory(media / "second");
    directory_db(1)->exec("INSERT INTO images (id, filename, file_hash) VALUES (5, 'a.mp4', 'h1')");
    directory_db(second)->exec("INSERT INTO images (id, filename, file_hash) VALUES (5, 'b.mp4', 'h2')");
    directory_db(second)->exec("INSERT INTO images (id, filename, file_hash) VALUES (7, 'c.mp4', 'h3')");
  }
  std::int64_t second = 0;
};

TEST_F(WatchHistoryLocating, AnImageIsLocatedOnlyInTheOneDatabaseHoldingIt) {
  const std::string uuid = library->uuid();
  struct Case {
    std::optional<std::string> library_id;
    std::optional<std::int64_t> directory_id;
    std::int64_t image_id;
    std::optional<std::int64_t> found_in;
  };
  // A named directory narrows the search and is not widened again: image 7 asked for in directory
  // 1 is not found, although directory 2 has it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 5, std::nullopt},  // two holders: ambiguous
      {std::nullopt, 1, 5, 1},
      {std::nullopt, 2, 5, 2},
      {std::nullopt, std::nullopt, 7, 2},
      {"primary", std::nullopt, 7, 2},
      {uuid, std::nullopt, 7, 2},
      {uuid, 1, 7, std::nullopt},
      {"no-such-library", std::nullopt, 7, std::nullopt},
      {std::nullopt, 99, 5, std::nullopt},
      {std::nullopt, std::nullopt, 8, std::nullopt},
  };
  // One finder serves all the cases, so what it learns in one lookup must not change the next.
  ImageFinder finder(state->libraries);
  for (const auto& c : cases) {
    const std::string label = fmt::format("{} {} image {}", c.library_id.value_or("-"), c.directory_id.value_or(0),
                                          c.image_id);
    const auto located = finder.locate_image(c.library_id, c.directory_id, c.image_id);
    if (c.found_in) {
      // The locator carries the library's UUID even when the request said "primary" or named no
      // library.
      EXPECT_EQ(located, (Locator{uuid, *c.found_in})) << label;
    } else {
      EXPECT_EQ(located, std::nullopt) << label;
    }
  }
  // Naming a directory that has no database looks nowhere and makes none.
  EXPECT_FALSE(db::directory_db::directory_db_exists(library->directory_dbs().base_dir(), 99));
}

TEST_F(WatchHistoryLocating, ASavedPositionIsReadBackAndListedUntilWatched) {
  const visibility::Viewer host{server::middleware::access_control::AccessScope::Localhost, false};
  const WatchRecord saved = save_position(*state, {1, std::nullopt}, 5, {40.0, 100.0}, host);
  EXPECT_EQ(saved.locator, (Locator{library->uuid(), 1}));
  EXPECT_FALSE(saved.completed);

  // Saved without a library and read back through "primary": both must resolve to the same
  // library, or the record would not be found.
  const WatchRecord read = read_position(*state, {1, "primary"}, 5, host);
  EXPECT_DOUBLE_EQ(read.playback.position, 40.0);
  EXPECT_TRUE(read.last_watched.has_value());
  ASSERT_EQ(continue_watching(*state, continue_watching_limit(std::nullopt), host).size(), 1u);

  // 95 of 100 passes the 90 percent mark, so the same image now leaves the list of videos to
  // continue.
  EXPECT_TRUE(save_position(*state, {1, std::nullopt}, 5, {95.0, 100.0}, host).completed);
  EXPECT_TRUE(continue_watching(*state, 20, host).empty());
  // Two saves but one entry cleared: the second save replaced the first, and a completed entry is
  // still part of the history.
  EXPECT_EQ(clear_history(*state, host), 1);
  try {
    forget_position(*state, {1, "primary"}, 5, host);
    ADD_FAILURE() << "a forgotten position was found";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.message(), "No watch history for image 5");
  }
}

}  // namespace
}  // namespace quillmarsh::services::watch_history
