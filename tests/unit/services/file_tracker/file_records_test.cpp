#include "services/file_tracker/file_records.h"

#include "services/file_tracker/presence.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::file_tracker;

namespace {

class FileRecordsTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  std::string imported(const std::filesystem::path& path, int shade) {
    picture(path, shade);
    services::importer::import_file(*state, *library, path.string(), 1, false);
    auto connection = directory_db();
    return row(*connection,
               "SELECT i.file_hash FROM images i JOIN image_files f ON f.image_id = i.id WHERE "
               "f.original_path = '" +
                   path.string() + "'");
  }
  std::int64_t count_of(const std::string& sql) const {
    auto connection = directory_db();
    return count(*connection, sql);
  }
  bool thumbnail(const std::string& hash) const {
    return std::filesystem::exists(services::importer::ThumbnailSpec::path(library->root(), hash));
  }
  VanishedOutcome vanish(const std::filesystem::path& path) {
    return remove_vanished_path(*library, 1, media, path.string(), state->suppressed_paths.get());
  }
};

TEST_F(FileRecordsTest, TheLastFileOfAnImageTakesTheImageAndItsThumbnail) {
  const auto hash = imported(media / "a.png", 10);
  imported(media / "b.png", 20);
  imported(media / "b2.png", 20);
  remove_file_record(*library, (media / "a.png").string(), 1);
  remove_file_record(*library, (media / "b.png").string(), 1);
  remove_file_record(*library, (media / "never.png").string(), 1);
  remove_file_record(*library, media.string(), 1);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_FALSE(thumbnail(hash));
}

TEST_F(FileRecordsTest, AVanishedPathIsRemovedOnlyWhenItIsReallyGone) {
  imported(media / "a.png", 30);
  imported(media / "b.png", 40);
  imported(media / "c.png", 50);

  // Still (or again) a regular file there: handed back to the import.
  EXPECT_EQ(vanish(media / "a.png"), VanishedOutcome::Reappeared);
  // Gone, but the program is moving it.
  std::filesystem::remove(media / "b.png");
  {
    auto guard = state->suppressed_paths->suppress({(media / "b.png").string()});
    EXPECT_EQ(vanish(media / "b.png"), VanishedOutcome::Kept);
  }
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files"), 3);

  // Gone for real.
  std::filesystem::remove(media / "c.png");
  EXPECT_EQ(vanish(media / "c.png"), VanishedOutcome::Removed);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%c.png'"), 0);
}

TEST_F(FileRecordsTest, NothingIsRemovedWhileTheRootIsAway) {
  imported(media / "a.png", 60);
  const auto away = media.string() + ".away";
  std::filesystem::rename(media, away);
  EXPECT_EQ(vanish(media / "a.png"), VanishedOutcome::Kept);
  EXPECT_EQ(vanish(media), VanishedOutcome::Kept);
  std::filesystem::rename(away, media);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files"), 1);
}

TEST_F(FileRecordsTest, AVanishedFolderTakesTheRecordsOfTheFilesThatWereInside) {
  imported(media / "album" / "a.png", 70);
  imported(media / "album" / "deeper" / "b.png", 80);
  imported(media / "album2" / "c.png", 90);
  imported(media / "album-x.png", 100);
  std::filesystem::rename(media / "album", media.string() + ".elsewhere");
  EXPECT_EQ(vanish(media / "album"), VanishedOutcome::Removed);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files"), 2);
  std::filesystem::remove_all(media.string() + ".elsewhere");
}

TEST_F(FileRecordsTest, RenamedRecordsKeepTheirImageAndReplaceWhatWasAtTheDestination) {
  imported(media / "a.png", 110);
  imported(media / "target.png", 120);
  imported(media / "folder" / "x.png", 130);
  std::filesystem::rename(media / "a.png", media / "target.png");
  EXPECT_EQ(rename_file_records(*library, 1, (media / "a.png").string(), (media / "target.png").string()), 1);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(count_of("SELECT image_id FROM image_files WHERE original_path LIKE '%target.png'"), 1);

  std::filesystem::rename(media / "folder", media / "moved");
  EXPECT_EQ(rename_file_records(*library, 1, (media / "folder").string(), (media / "moved").string()), 1);
  EXPECT_EQ(
      count_of("SELECT COUNT(*) FROM image_files WHERE original_path = '" + (media / "moved" / "x.png").string() + "'"),
      1);
  EXPECT_EQ(rename_file_records(*library, 1, (media / "never").string(), (media / "other").string()), 0);
}

TEST(SuppressedPaths, PathsStaySuppressedUntilTheLingerAfterTheirCommit) {
  SuppressedPaths paths(std::chrono::milliseconds(80));
  EXPECT_FALSE(paths.is_suppressed("/a"));
  {
    auto guard = paths.suppress({"/a", "/b"});
    EXPECT_TRUE(paths.is_suppressed("/a"));
    EXPECT_TRUE(paths.is_suppressed("/b"));
    EXPECT_FALSE(paths.is_suppressed("/c"));
    auto second = paths.suppress({"/a"});
    guard.committed();
    second.committed();
    EXPECT_TRUE(paths.is_suppressed("/a"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(paths.is_suppressed("/a"));
  EXPECT_FALSE(paths.is_suppressed("/b"));
}

TEST(Presence, RootsAndLookups) {
  test::TempDir dir;
  EXPECT_EQ(look_up_file((dir / "none").string()), FileLookup::Missing);
  test::write_file(dir / "file", "x");
  EXPECT_EQ(look_up_file((dir / "file").string()), FileLookup::Present);
  EXPECT_EQ(look_up_file((dir / "file" / "below").string()), FileLookup::Missing);  // ENOTDIR
  EXPECT_EQ(check_root(dir.path(), true), RootState::Online);
  EXPECT_EQ(check_root(dir / "none", true), RootState::Absent);
  EXPECT_EQ(check_root(dir / "file", true), RootState::Unreadable);
  std::filesystem::create_directory(dir / "empty");
  EXPECT_EQ(check_root(dir / "empty", true), RootState::Empty);
  EXPECT_EQ(check_root(dir / "empty", false), RootState::Online);
  EXPECT_FALSE(counts_as_deleted(RootState::Empty, FileLookup::Missing));
  EXPECT_FALSE(counts_as_deleted(RootState::Online, FileLookup::Unknown));
  EXPECT_TRUE(counts_as_deleted(RootState::Online, FileLookup::Missing));
}

}  // namespace
