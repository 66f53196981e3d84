// The records of one media type across every library: what a typed
// collection may hold.
#include "services/collections/allowlist.h"

#include "app/state.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace collections = services::collections;

TEST(MediaTypeAllowlist, ExtensionTablesAndTheirStatement) {
  const std::vector<std::string_view> images(collections::IMAGE_EXTENSIONS.begin(),
                                             collections::IMAGE_EXTENSIONS.end());
  const std::vector<std::string_view> videos(collections::VIDEO_EXTENSIONS.begin(),
                                             collections::VIDEO_EXTENSIONS.end());
  EXPECT_EQ(images, (std::vector<std::string_view>{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(videos, (std::vector<std::string_view>{".webm", ".mp4", ".mov", ".avi", ".mkv"}));
  struct Case {
    std::string media_type;
    std::string list;
  };
  for (const Case& c : {Case{"image", "'png','jpg','jpeg','gif','webp','bmp'"},
                        Case{"video", "'webm','mp4','mov','avi','mkv'"}, Case{"Video", "'png','jpg'"}}) {
    SCOPED_TRACE(c.media_type);
    const std::string sql = collections::allowlist_sql(c.media_type);
    EXPECT_TRUE(sql.starts_with("SELECT DISTINCT image_id FROM image_files WHERE file_extension IN (" + c.list));
    EXPECT_TRUE(sql.ends_with(") AND file_status != 'missing' AND curation_discarded_at IS NULL"));
  }
}

class AllowlistLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    state = app::AppState::create(data.path(), 8790, 1);
    other = db::library::Library::open(other_root.path(), "Other");
    state->libraries.register_mounted(other);
    test::ImageLibrary primary(*state->libraries.primary());
    test::ImageLibrary mounted(*other);
    primary.add_directory(1);
    primary.add_directory(2);
    mounted.add_directory(5);
    using File = test::FixtureFile;
    // Directory 1: ids 1..5.
    primary.add_image(1, {.id = 1, .files = {File{.extension = "png"}}});
    primary.add_image(1, {.id = 2, .files = {File{.extension = "png", .status = "missing"}, File{.extension = "png"}}});
    primary.add_image(1, {.id = 3, .files = {File{.extension = "png", .discarded = true}}});
    primary.add_image(1, {.id = 4, .files = {File{.extension = "gif"}}});
    primary.add_image(1, {.id = 5, .files = {File{.extension = "mp4"}}});
    primary.add_image(1, {.id = 6, .files = {File{.extension = "png", .status = "missing"}}});
    // Directory 2 numbers from 1 too.
    primary.add_image(2, {.id = 1, .files = {File{.extension = "webp"}}});
    primary.add_image(2, {.id = 2, .files = {File{.extension = "mkv"}}});
    mounted.add_image(5, {.id = 1, .files = {File{.extension = "txt"}}});
    mounted.add_image(5, {.id = 7, .files = {File{.extension = "jpeg"}}});
  }

  test::TempDir data;
  test::TempDir other_root;
  std::shared_ptr<app::AppState> state;
  db::library::LibraryHandle other;
};

TEST_F(AllowlistLoad, NamesEachAllowedRecordExactly) {
  const std::string u = state->libraries.primary()->uuid();
  const std::string m = other->uuid();
  const auto image = collections::load_media_type_allowlist(*state, "image");
  const auto video = collections::load_media_type_allowlist(*state, "video");
  struct Case {
    std::string library;
    std::int64_t directory;
    std::int64_t id;
    bool in_image;
    bool in_video;
    const char* why;
  };
  const Case cases[] = {
      {u, 1, 1, true, false, "png"},
      {u, 1, 2, true, false, "a missing png beside a present one"},
      {u, 1, 3, false, false, "only file discarded"},
      {u, 1, 4, true, false, "gif is an image"},
      {u, 1, 5, false, true, "mp4 is a video"},
      {u, 1, 6, false, false, "only file missing"},
      {u, 2, 1, true, false, "the same id in another directory"},
      {u, 2, 2, false, true, "mkv"},
      {m, 5, 1, false, false, "an extension of no table"},
      {m, 5, 7, true, false, "a mounted library"},
      {m, 1, 1, false, false, "a directory the library does not have"},
      {"primary", 1, 1, true, false, "\"primary\" is the primary library"},
      {"primary", 2, 2, false, true, "\"primary\" is the primary library"},
      {"Primary", 1, 1, false, false, "exactly"},
      {"", 1, 1, false, false, "no library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(image.contains_member(c.library, c.directory, c.id), c.in_image);
    EXPECT_EQ(video.contains_member(c.library, c.directory, c.id), c.in_video);
  }
  EXPECT_EQ(image.size(), 5u);  // (1,1) and (2,1) are two members
  // By bare id: any directory of any library.
  for (std::int64_t id = 0; id <= 8; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(image.contains_image(id), id == 1 || id == 2 || id == 4 || id == 7);
    EXPECT_EQ(video.contains_image(id), id == 2 || id == 5);
  }
}

TEST_F(AllowlistLoad, AnUnreadableDirectoryIsSkippedWithOneWarning) {
  const auto folder = state->libraries.primary()->directory_dbs().base_dir();
  std::ofstream(folder / "9.db") << "this is not a database, only some bytes long enough to be read as a header...";
  std::ofstream(folder / "7.db-wal") << "";
  std::ofstream(folder / "notes.db") << "";
  test::LogCapture log;
  const auto image = collections::load_media_type_allowlist(*state, "image");
  EXPECT_TRUE(image.contains_member(state->libraries.primary()->uuid(), 1, 1));
  EXPECT_FALSE(image.contains_member(state->libraries.primary()->uuid(), 9, 1));
  const auto warnings = log.matching("directory 9 of library " + state->libraries.primary()->uuid());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_TRUE(log.matching("directory 7 ").empty());
}

TEST(MediaTypeAllowlist, ALibraryWithoutDirectoryDatabasesAddsNothing) {
  test::TempDir data;
  auto state = app::AppState::create(data.path(), 8790, 1);
  const auto image = collections::load_media_type_allowlist(*state, "image");
  EXPECT_EQ(image.size(), 0u);
  EXPECT_FALSE(image.contains_image(1));
  EXPECT_FALSE(image.contains_member("primary", 1, 1));
}
