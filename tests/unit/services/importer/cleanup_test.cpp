/*
 * Checks what the cleanup removes from a directory's database when files have gone from disk: the
 * file's row, the image once no file row is left for it, and the thumbnail once no directory shows
 * that content. Rows may only go when absence is certain, so an absent or empty root, a directory
 * without its row and a move in progress remove nothing. Thumbnails are shared by the whole
 * library and found by content hash, which is why releasing one means asking the other
 * directories' databases too.
 */
#include "services/importer/cleanup.h"

#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

namespace {

// The helpers read directory 1 unless told otherwise, and each takes a fresh connection, so they
// see what the cleanup has just written.
class CleanupTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  // Draws a picture and imports it in the normal mode, which makes the thumbnail, then returns the
  // hash stored for it. The same shade gives the same content: a second path with that shade joins
  // the existing image and ends as a duplicate, so only an error counts as failure.
  std::string imported(const std::filesystem::path& path, int shade, std::int64_t directory = 1) {
    picture(path, shade);
    auto result = import_file(*state, *library, path.string(), directory, false);
    EXPECT_NE(result.status, ImportStatus::Error);
    auto connection = directory_db(directory);
    return row(*connection,
               "SELECT i.file_hash FROM images i JOIN image_files f ON f.image_id = i.id WHERE "
               "f.original_path = '" +
                   path.string() + "'");
  }
  bool thumbnail(const std::string& hash) const {
    return std::filesystem::exists(ThumbnailSpec::path(library->root(), hash));
  }
  std::int64_t files() const {
    auto connection = directory_db();
    return count(*connection, "SELECT COUNT(*) FROM image_files");
  }
  std::int64_t images() const {
    auto connection = directory_db();
    return count(*connection, "SELECT COUNT(*) FROM images");
  }
  // Has to be asked before a cleanup that removes the file's row.
  std::int64_t image_of(const std::filesystem::path& path) const {
    auto connection = directory_db();
    return count(*connection, "SELECT image_id FROM image_files WHERE original_path = '" + path.string() + "'");
  }
};

// Six files make four images: kept, gone, one shared by the two copies and one shared by the
// "both" pair. Four files go, leaving kept.png and copy2.png with an image each.
TEST_F(CleanupTest, MissingFilesGoWithTheirImageWhenTheyWereItsLast) {
  const auto kept = imported(media / "kept.png", 10);
  const auto gone = imported(media / "gone.png", 20);
  imported(media / "copy1.png", 30);
  const auto copy = imported(media / "copy2.png", 30);
  imported(media / "both1.png", 40);
  imported(media / "both2.png", 40);
  // All four images become favorites, so the directory's favorite count has to drop to 2 along
  // with its image count.
  directory_db()->exec("UPDATE images SET is_favorite = 1");
  // Only these two images lose their last file. The ids are read now, while the rows exist, and
  // listed in the order the events are expected.
  const std::vector<std::int64_t> going = {image_of(media / "gone.png"), image_of(media / "both1.png")};
  std::filesystem::remove(media / "gone.png");
  std::filesystem::remove(media / "copy1.png");
  std::filesystem::remove(media / "both1.png");
  std::filesystem::remove(media / "both2.png");

  auto events = state->events.library.subscribe();
  EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1), 4);
  EXPECT_EQ(files(), 2);
  EXPECT_EQ(images(), 2);
  // Each image that went is announced, and the directory counts what is left.
  for (const auto id : going) {
    auto received = events.try_receive();
    ASSERT_EQ(received.kind, services::events::ReceiveResult::Kind::Message);
    // The JSON begins after six leading characters of the message.
    EXPECT_EQ(nlohmann::json::parse(received.message->substr(6))["data"],
              (nlohmann::json{{"directory_id", 1}, {"image_id", id}, {"library_id", library->uuid()}}));
  }
  // No third event: the image of copy1.png lives on through copy2.png.
  EXPECT_EQ(events.try_receive().kind, services::events::ReceiveResult::Kind::Empty);
  auto connection = library_db();
  EXPECT_EQ(row(*connection, "SELECT image_count, favorited_count FROM watch_directories WHERE id = 1"), "2|2");
  EXPECT_TRUE(thumbnail(kept));
  EXPECT_TRUE(thumbnail(copy));
  EXPECT_FALSE(thumbnail(gone));
  // A second run finds nothing left to remove.
  EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1), 0);
}

TEST_F(CleanupTest, AThumbnailStaysWhileAnotherDirectoryShowsTheSameContent) {
  test::TempDir other;
  const auto second = add_directory(other.path());
  const auto hash = imported(media / "a.png", 50);
  // The same shade in the second directory gives the same hash, so both images share one thumbnail
  // file.
  imported(other / "a.png", 50, second);
  // Something stays in each folder: an emptied root would read as unplugged.
  test::write_file(media / "notes.txt", "x");
  test::write_file(other / "notes.txt", "x");
  std::filesystem::remove(media / "a.png");
  EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1), 1);
  // The first directory no longer has the image, but the second one still does.
  EXPECT_TRUE(thumbnail(hash));
  std::filesystem::remove(other / "a.png");
  EXPECT_EQ(cleanup_missing_files(state->events.library, *library, second), 1);
  // With the last image of that content gone from both directories, the thumbnail goes too.
  EXPECT_FALSE(thumbnail(hash));
}

TEST_F(CleanupTest, AThumbnailStaysAndTheLogSaysWhyWhenADatabaseCannotBeAsked) {
  // A thumbnail no readable database names.
  const std::string hash = "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(ThumbnailSpec::path(library->root(), hash).parent_path());
  test::write_file(ThumbnailSpec::path(library->root(), hash), "webp");
  // Another folder's database that is no database: it might show the same content.
  test::write_file(library->directory_dbs().base_dir() / "77.db", std::string(4096, 'x'));
  test::LogCapture log;
  // Not knowing counts as in use: a thumbnail kept needlessly costs little, while one removed
  // wrongly would be missing from an image.
  EXPECT_TRUE(thumbnail_in_use(*library, hash));
  release_thumbnail(*library, hash);
  EXPECT_TRUE(thumbnail(hash));
  const auto lines = log.matching("[Media] Thumbnail " + hash.substr(0, 16) + " kept: whether another image still shows");
  // One warning from the direct question and one from the release, which asks the same question
  // before it would delete.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.front().level, spdlog::level::warn);
}

TEST_F(CleanupTest, AnAbsentOrEmptiedRootRemovesNothingAndMarksTheFilesOffline) {
  imported(media / "a.png", 60);
  imported(media / "sub" / "b.png", 70);
  // A sibling of the folder, so the rename stays on one file system and keeps the files unchanged.
  const auto unplugged = media.string() + ".unplugged";

  for (const std::string how : {"absent", "empty"}) {
    SCOPED_TRACE(how);
    std::filesystem::rename(media, unplugged);
    if (how == "empty") std::filesystem::create_directory(media);  // an empty mount point
    // Both files are out of reach, yet nothing is removed; the rows are only marked.
    EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1), 0);
    EXPECT_EQ(files(), 2);
    {
      auto connection = directory_db();
      EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"), 2);
    }
    if (how == "empty") std::filesystem::remove(media);
    std::filesystem::rename(unplugged, media);
    // The same call, with the root back in place, turns the files available again.
    EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1), 0);
    auto connection = directory_db();
    EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM image_files WHERE file_status = 'available'"), 2);
  }
}

// Five files are recorded and two are to go. link.png stays because its target exists,
// now_a_folder.png because something still lies at its path, and moving.png because its path is
// suppressed.
TEST_F(CleanupTest, LinksCountByTheirTargetAndProgramMovesAreLeftAlone) {
  picture(media / "target.png", 80);
  std::filesystem::create_symlink(media / "target.png", media / "link.png");
  imported(media / "link.png", 80);
  imported(media / "dangling_target.png", 90);
  std::filesystem::create_symlink(media / "dangling_target.png", media / "dangling.png");
  // Imported directly, because the helper would first draw a new picture at the link's path.
  import_file(*state, *library, (media / "dangling.png").string(), 1, false);
  imported(media / "now_a_folder.png", 100);
  imported(media / "moving.png", 110);

  std::filesystem::remove(media / "dangling_target.png");
  std::filesystem::remove(media / "now_a_folder.png");
  std::filesystem::create_directory(media / "now_a_folder.png");
  std::filesystem::rename(media / "moving.png", media / "moved.png");
  // The guard is held in a variable so that it still exists while the cleanup runs.
  auto guard = state->suppressed_paths->suppress({(media / "moving.png").string()});

  // The link and its target.
  EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1, state->suppressed_paths.get()), 2);
  auto connection = directory_db();
  // The pattern covers the link and its target: the link itself is still on disk, but it leads
  // nowhere and so counts as missing.
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%dangling%'"), 0);
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%moving.png'"), 1);
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%now_a_folder.png'"), 1);
}

TEST_F(CleanupTest, ADirectoryWithoutItsRowHasNoRootToVouchForAbsence) {
  imported(media / "a.png", 120);
  std::filesystem::remove(media / "a.png");
  // Only the row in the library's database goes. The directory's own database stays, so files()
  // can still count its rows.
  library_db()->exec("DELETE FROM watch_directories WHERE id = 1");
  EXPECT_EQ(cleanup_missing_files(state->events.library, *library, 1), 0);
  EXPECT_EQ(files(), 1);
}

TEST_F(CleanupTest, AMissingDirectoryDatabaseIsAnError) {
  try {
    cleanup_missing_files(state->events.library, *library, 42);
    // Without this line the test would pass if the cleanup returned normally.
    FAIL() << "expected an error";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.message(), "Directory database does not exist for directory 42");
  }
}

}  // namespace
