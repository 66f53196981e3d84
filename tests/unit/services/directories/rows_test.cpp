/*
 * Runs the functions that read and change watch_directories rows against a library database.
 * Settings written through them are read back with plain SQL, and the grouping test prepares its
 * rows with plain SQL, so a writer and a reader cannot hide the same mistake from each other. A
 * missing row makes the writer throw, while the readers answer with false or an empty optional.
 */
#include "services/directories/rows.h"

#include "support/library_fixture.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace quillmarsh {
namespace {

namespace directories = services::directories;
using directories::Setting;

// GoogleTest builds a new fixture for each test, so each starts with a fresh row 1 and sees
// nothing another test wrote.
class DirectoryRows : public ::testing::Test, public test::LibraryFixture {};

TEST_F(DirectoryRows, EachSettingIsWrittenToItsOwnColumn) {
  struct Case {
    Setting setting;
    directories::SettingValue value;
    const char* column;
    // The column as text, the way `row` returns it: false is stored as "0" and true as "1".
    const char* stored;
  };
  const Case cases[] = {
      {Setting::Name, std::string("Holiday"), "name", "Holiday"},
      {Setting::Enabled, false, "enabled", "0"},
      {Setting::Recursive, false, "recursive", "0"},
      {Setting::AutoTag, false, "auto_tag", "0"},
      {Setting::AutoAgeDetect, true, "auto_age_detect", "1"},
      {Setting::PublicAccess, true, "public_access", "1"},
      {Setting::ShowImages, false, "show_images", "0"},
      {Setting::ShowVideos, false, "show_videos", "0"},
      {Setting::ShowMusic, false, "show_music", "0"},
      {Setting::FamilySafe, false, "family_safe", "0"},
      {Setting::LanVisible, false, "lan_visible", "0"},
      {Setting::ComfyuiPromptNodeIds, std::string("6, 7"), "comfyui_prompt_node_ids", "6, 7"},
      {Setting::ComfyuiNegativeNodeIds, std::string("8"), "comfyui_negative_node_ids", "8"},
      {Setting::MetadataFormat, std::string("a1111"), "metadata_format", "a1111"},
  };
  auto db = library_db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // One setting per call, all on row 1, so a setting mapped to the wrong column leaves its own
    // column without the expected value.
    directories::write_settings(*db, 1, {{c.setting, c.value}});
    EXPECT_EQ(row(*db, fmt::format("SELECT {} FROM watch_directories WHERE id = 1", c.column)), c.stored);
  }
  // Several at once, in one statement.
  directories::write_settings(*db, 1, {{Setting::Name, std::string("Both")}, {Setting::Enabled, true}});
  // The two columns come back joined by a bar. The loop above had set enabled to 0, so the 1 must
  // come from this call.
  EXPECT_EQ(row(*db, "SELECT name, enabled FROM watch_directories WHERE id = 1"), "Both|1");
}

TEST_F(DirectoryRows, ADirectoryWithoutARowIsNotFound) {
  auto db = library_db();
  try {
    directories::write_settings(*db, 99, {{Setting::Enabled, false}});
    // Reached only when the call returns without throwing.
    ADD_FAILURE() << "a missing row was written";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::NotFound);
    EXPECT_EQ(error.message(), "Directory not found");
  }
  EXPECT_FALSE(directories::has_row(*db, 99));
  EXPECT_TRUE(directories::has_row(*db, 1, true));
  // A missing row is an empty optional here, not an exception as in write_settings.
  EXPECT_FALSE(directories::read_scan_target(*db, 99).has_value());
  EXPECT_FALSE(directories::read_watch_state(*db, 99).has_value());
}

TEST_F(DirectoryRows, PathsAndParentsKeepOnlyTheVisibleDirectories) {
  const auto second = add_directory(media_dir.path() / "second");
  auto db = library_db();
  // The shared parent puts both directories into one group.
  db->exec(fmt::format("UPDATE watch_directories SET parent_path = '/parent' WHERE id IN (1, {})", second));
  // Set on the second directory alone, so the group's flag below tells whether that directory was
  // counted.
  db->exec(fmt::format("UPDATE watch_directories SET auto_age_detect = 1 WHERE id = {}", second));

  EXPECT_EQ(directories::read_directory_paths(*db).rows.size(), 2u);
  const services::visibility::DirectorySet only_first{1};
  const auto paths = directories::read_directory_paths(*db, only_first);
  ASSERT_EQ(paths.rows.size(), 1u);
  EXPECT_EQ(paths.rows[0].first, 1);
  // Tells a short list caused by the filter from one cut off by a failed query or read.
  EXPECT_FALSE(paths.query_error || paths.read_error);

  const auto all = directories::read_parents(*db, std::nullopt, library->uuid());
  ASSERT_EQ(all.count("/parent"), 1u);
  // Without a filter both children count, and the flag of one is enough to set it for the parent.
  EXPECT_EQ(all.at("/parent").child_count, 2);
  EXPECT_TRUE(all.at("/parent").auto_age_detect);
  const auto visible = directories::read_parents(*db, only_first, library->uuid());
  // With only directory 1 visible the count drops from 2 to 1 and the flag goes out, so the hidden
  // child leaves no trace in the group.
  EXPECT_EQ(visible.at("/parent").child_count, 1);
  EXPECT_FALSE(visible.at("/parent").auto_age_detect);

  EXPECT_EQ(directories::child_ids(*db, "/parent").size(), 2u);
  // Returns how many rows lost their parent. With both cleared no group is left for read_parents.
  EXPECT_EQ(directories::clear_parent(*db, "/parent"), 2);
  EXPECT_TRUE(directories::read_parents(*db, std::nullopt, library->uuid()).empty());
}

}  // namespace
}  // namespace quillmarsh
