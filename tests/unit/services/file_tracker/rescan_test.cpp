/*
 * Scans real files in temporary folders and compares three results: the counters a scan returns,
 * the rows in the directory's own database and the counts kept for it in the library's database.
 * Tests that scan more than once build on what the earlier scans recorded, so their steps cannot
 * be reordered. The tree walk is also tested without a database, and one scan is started as a
 * queued task.
 */
#include "services/file_tracker/rescan.h"

#include "db/watched_roots.h"

#include "services/file_tracker/tree_walk.h"
#include "services/task_queue.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "util/domain_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace quillmarsh;
using namespace quillmarsh::services::file_tracker;
using ::testing::UnorderedElementsAre;

namespace {

// Gives the tests one library with directory 1 watching the media folder. The defaults of scan are
// a recursive, fast scan that leaves the records of deleted files alone.
class RescanTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  ScanResult scan(bool recursive = true, bool clean_deleted = false, bool fast = true) {
    return rescan_directory(state, *library, {1, media.string(), recursive, clean_deleted, fast});
  }
  std::int64_t directory_count(const std::string& sql) const {
    auto connection = directory_db();
    return count(*connection, sql);
  }
  // Reads the library's database, which holds watch_directories, while directory_count reads the
  // directory's own, which holds images and image_files.
  std::string directory_row(const std::string& sql) const {
    auto connection = library_db();
    return row(*connection, sql);
  }
};

TEST_F(RescanTest, AFirstScanImportsAndStoresTheDirectorysOwnCounts) {
  picture(media / "a.png", 10);
  picture(media / "b.png", 20);
  picture(media / "sub" / "c.png", 30);
  test::write_file(media / "notes.txt", "x");
  test::LogCapture logs;
  const auto result = scan();
  // Three pictures are found; notes.txt is not even counted.
  EXPECT_EQ(result.found, 3u);
  EXPECT_EQ(result.imported, 3u);
  EXPECT_TRUE(logs.contains("[TaskQueue] Scan complete (fast): 3 found, 3 imported, 0 duplicates, 0 errors"));
  // The flag is written straight to the images table, so the stored counts stay at 3|0|0 until the
  // next scan counts again and stores 3|1.
  directory_db()->exec("UPDATE images SET is_favorite = 1 WHERE id = 1");
  EXPECT_EQ(directory_row("SELECT image_count, tagged_count, favorited_count FROM watch_directories WHERE id = 1"),
            "3|0|0");
  // The row helper shows a NULL column as "<null>", so any other text means the scan time was
  // written.
  EXPECT_NE(directory_row("SELECT last_scanned_at FROM watch_directories WHERE id = 1"), "<null>");

  // The second scan recognises everything without importing it again; its
  // counts are the database's, whatever the scan's own counters say.
  const auto again = scan(true, false, false);
  EXPECT_EQ(again.found, 3u);
  EXPECT_EQ(again.duplicates, 3u);
  EXPECT_EQ(again.imported, 0u);
  EXPECT_TRUE(logs.contains("[TaskQueue] Scan complete: 3 found, 0 imported, 3 duplicates, 0 errors"));
  EXPECT_EQ(directory_row("SELECT image_count, favorited_count FROM watch_directories WHERE id = 1"), "3|1");
}

// Of the seven files a deep scan takes three: top.png, sub/deep.png and Dumpster/kept.png. Folders
// named dumpster are skipped at either depth, but the match is case-sensitive, so the test needs a
// file system that keeps Dumpster and dumpster apart. The clip is left out by show_videos = 0, and
// photo.final.png is not admitted either.
TEST_F(RescanTest, WhatTheDirectoryDoesNotAdmitIsNotImported) {
  picture(media / "top.png", 10);
  picture(media / "sub" / "deep.png", 20);
  picture(media / "dumpster" / "discarded.png", 30);
  picture(media / "sub" / "dumpster" / "deeper.png", 40);
  picture(media / "Dumpster" / "kept.png", 50);
  picture(media / "photo.final.png", 60);
  test::write_video(media / "clip.mp4", 0.4, 32, 32);
  library_db()->exec("UPDATE watch_directories SET show_videos = 0 WHERE id = 1");

  // The flat scan runs first and finds only top.png; the deep one adds two more, which makes the
  // three images counted below.
  const auto flat = scan(false);
  EXPECT_EQ(flat.found, 1u);
  const auto deep = scan(true);
  EXPECT_EQ(deep.found, 3u);
  // GLOB is case-sensitive in SQLite, so the record of Dumpster/kept.png does not match here. LIKE
  // would count it.
  EXPECT_EQ(directory_count("SELECT COUNT(*) FROM image_files WHERE original_path GLOB '*dumpster*'"), 0);
  EXPECT_EQ(directory_count("SELECT COUNT(*) FROM images"), 3);
}

TEST_F(RescanTest, ADirectoryThatIsNotThereIsABadRequest) {
  test::write_file(media / "file", "x");
  // A path with nothing at it and a path to a regular file must fail alike: being there is not
  // enough, it has to be a directory.
  for (const auto& path : {media / "none", media / "file"}) {
    try {
      rescan_directory(state, *library, {1, path.string(), true, true, true});
      FAIL();
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.kind(), util::DomainError::Kind::Invalid);
      EXPECT_EQ(error.message(), "Directory does not exist: " + path.string());
    }
  }
}

TEST_F(RescanTest, CleaningDeletedFilesRemovesOnlyWhatIsReallyGone) {
  picture(media / "a.png", 10);
  picture(media / "b.png", 20);
  scan();
  std::filesystem::remove(media / "b.png");
  // Without clean_deleted the record of b.png outlives its file, so both images are still counted.
  EXPECT_EQ(scan(true, false).removed, 0u);
  EXPECT_EQ(directory_count("SELECT COUNT(*) FROM images"), 2);
  // a.png still stands in the root, which shows the drive is there, so b.png counts as really gone
  // and its record is removed.
  EXPECT_EQ(scan(true, true).removed, 1u);
  EXPECT_EQ(directory_row("SELECT image_count FROM watch_directories WHERE id = 1"), "1");

  // An emptied root (an empty mount point) removes nothing.
  std::filesystem::remove(media / "a.png");
  // With a.png gone too, the root looks the same as an unmounted drive. The record is marked
  // drive_offline instead of being removed, so that its data survives until the drive is back.
  EXPECT_EQ(scan(true, true).removed, 0u);
  EXPECT_EQ(directory_count("SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"), 1);
  picture(media / "a.png", 10);
  std::filesystem::last_write_time(media / "a.png", std::filesystem::last_write_time(media / "a.png"));
  scan(true, true);
  // Once the file is back, a scan makes the record available again.
  EXPECT_EQ(directory_count("SELECT COUNT(*) FROM image_files WHERE file_status = 'available'"), 1);
}

TEST_F(RescanTest, AMusicDirectoryIsForcedOnceAndMarkedWithTheArtworkMarker) {
  test::write_tagged_audio(media / "a.mp3", 0.3, {{"title", "A"}, {"album", "Album"}});
  test::write_tagged_audio(media / "b.flac", 0.3, {{"title", "B"}, {"album", "Album"}});
  test::write_picture(media / "cover.jpg", 16, 16, {1, 2, 3}, ".jpg");
  const auto marker = library->root() / "music-artwork-v2-1";

  const auto first = scan();
  EXPECT_EQ(first.found, 3u);  // the two tracks and the cover picture
  EXPECT_EQ(first.imported, 3u);
  EXPECT_EQ(test::read_file(marker), "2");
  auto connection = library_db();
  // Both tracks take the cover picture lying beside them as their artwork.
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM music_tracks WHERE artwork_path LIKE '%cover.jpg'"), 2);

  library_db()->exec("UPDATE watch_directories SET show_music = 0 WHERE id = 1");
  // With music switched off only cover.jpg is admitted, so found drops from 3 to 1.
  EXPECT_EQ(scan().found, 1u);
  library_db()->exec("UPDATE watch_directories SET show_music = 1 WHERE id = 1");
  std::filesystem::remove(media / "b.flac");
  scan(true, true);
  // Cleaning keeps the row of a track whose file is gone and only marks it unavailable, unlike the
  // image record removed in the cleaning test above.
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM music_tracks WHERE is_available = 0"), 1);
}

TEST_F(RescanTest, TheProgramsOwnFoldersInsideTheDirectoryAreNotImported) {
  picture(media / "a.png", 10);
  picture(media / "sub" / "b.png", 20);
  // A library kept inside the watched folder, mounted while the program runs.
  const auto inside = media / "Library";
  std::filesystem::create_directories(inside);
  // The library has to be registered before the scan, which can then tell its folders from the
  // user's. Only its thumbnails, music-artwork and previews are left out, not the whole library
  // folder: own.png beside them is still imported.
  state->libraries.register_mounted(db::library::Library::open(inside, "Inside"));
  picture(inside / "thumbnails" / "0123456789abcdef.png", 30);
  picture(inside / "music-artwork" / "cover.png", 40);
  picture(inside / "previews" / "0123456789abcdef" / "frame_0.png", 50);
  picture(inside / "own.png", 60);  // the user's, beside the library's folders
  // The data directory reached through a link, and a picture linked out of it.
  picture(data / "thumbnails" / "fedcba9876543210.png", 70);
  // Nothing in the names of these two links gives them away; they are left out because of where
  // they lead. One is a link to a directory, the other to a single file, so both kinds have to be
  // resolved.
  std::filesystem::create_directory_symlink(data.path(), media / "program-data");
  std::filesystem::create_symlink(data / "thumbnails" / "fedcba9876543210.png", media / "linked.png");

  const auto result = scan(true, false, true);
  EXPECT_EQ(result.found, 3u);
  EXPECT_EQ(result.imported, 3u);
  std::vector<std::string> imported;
  auto connection = directory_db();
  SQLite::Statement query(*connection, "SELECT original_path FROM image_files");
  while (query.executeStep()) imported.push_back(query.getColumn(0).getString());
  EXPECT_THAT(imported, UnorderedElementsAre((media / "a.png").string(), (media / "sub" / "b.png").string(),
                                             (inside / "own.png").string()));

  // The slow path walks the same way.
  EXPECT_EQ(scan(true, false, false).found, 3u);
}

// Every file is listed by one watched directory only: a directory link whose
// target a watched directory covers (this one included) is not followed, nor
// is one found below a link that was; other links are, as before.
TEST_F(RescanTest, ADirectoryLinkIntoAWatchedFolderIsNotFollowed) {
  test::TempDir other;
  test::TempDir flat;
  test::TempDir outside;
  picture(other / "theirs.png", 10);
  picture(other / "deep" / "deeper.png", 11);
  add_directory(other.path());
  picture(flat / "top.png", 20);
  picture(flat / "below" / "below.png", 21);
  // Watched without its subfolders, so it covers top.png but not below/below.png. The two links
  // into it below turn on this difference.
  add_directory(flat.path(), "recursive = 0");
  picture(outside / "far.png", 30);
  picture(media / "own" / "own.png", 40);
  std::filesystem::create_directory_symlink(other.path(), media / "to-other");
  // The target is not a watched root itself but lies below one that is watched with its
  // subfolders, so it is covered all the same.
  std::filesystem::create_directory_symlink(other / "deep", media / "to-other-deep");
  // Following this link would list own.png a second time under another path.
  std::filesystem::create_directory_symlink(media / "own", media / "to-own");
  std::filesystem::create_directory_symlink(flat.path(), media / "to-flat");
  // A flat watched folder lists none of its subfolders' files: a link to one is followed.
  std::filesystem::create_directory_symlink(flat / "below", media / "to-flat-below");
  std::filesystem::create_directory_symlink(outside.path(), media / "to-outside");
  // Reached only through the links to outside, this one shows that a link met after following
  // another is judged by the same rule.
  std::filesystem::create_directory_symlink(other / "deep", outside / "back-to-other");
  std::filesystem::create_directory_symlink(outside.path(), media / "own" / "to-outside-again");
  // Comes after both directories are added and before the scan, so that links into them are judged
  // against the current watched roots.
  db::refresh_watched_roots(state->libraries);

  const auto result = scan();
  std::vector<std::string> imported;
  auto connection = directory_db();
  SQLite::Statement query(*connection, "SELECT original_path FROM image_files");
  while (query.executeStep()) imported.push_back(query.getColumn(0).getString());
  // "outside" is entered, but its picture lies outside the library's watched folders.
  EXPECT_THAT(imported, UnorderedElementsAre((media / "own" / "own.png").string(),
                                             (media / "to-flat-below" / "below.png").string()));
  // far.png is missing from the counter as well as from the records: only own.png and below.png
  // are found.
  EXPECT_EQ(result.found, 2u);
}

// Walks a tree with a link back to its own top, a link to another folder, a link to a file and a
// broken link. The loop adds no paths and the broken link is passed over without an error.
TEST(TreeWalk, LinksAreFollowedOnceAndLoopsEnd) {
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(dir / "a.png", "x");
  std::filesystem::create_directories(dir / "sub");
  test::write_file(dir / "sub" / "b.png", "x");
  test::write_file(outside / "c.png", "x");
  std::filesystem::create_directory_symlink(dir.path(), dir / "sub" / "loop");
  std::filesystem::create_directory_symlink(outside.path(), dir / "linked");
  std::filesystem::create_symlink(outside / "c.png", dir / "link.png");
  std::filesystem::create_symlink(dir / "missing", dir / "broken.png");

  std::vector<std::string> seen;
  // Cutting off the root's text leaves paths that begin with a slash, such as "/sub/b.png".
  walk_files(dir.path().string(), {},
             [&](const WalkEntry& entry) { seen.push_back(entry.path().substr(dir.path().string().size())); });
  // c.png is seen twice, through the linked folder and through link.png: following a folder once
  // does not merge two paths to one file.
  EXPECT_THAT(seen, UnorderedElementsAre("/a.png", "/sub/b.png", "/linked/c.png", "/link.png"));

  seen.clear();
  WalkOptions flat;
  flat.recursive = false;
  walk_files(dir.path().string(), flat, [&](const WalkEntry& entry) {
    struct stat info {};
    // Status has to succeed for link.png as well as for the plain file.
    EXPECT_TRUE(entry.status(info));
    seen.push_back(std::string(entry.name()));
  });
  // A flat walk enters neither the real folder sub nor the linked one, but still reports the link
  // to a file.
  EXPECT_THAT(seen, UnorderedElementsAre("a.png", "link.png"));
  EXPECT_TRUE(has_path_component("/a/dumpster/b", "dumpster"));
  // The whole component has to match: "dumpsters" contains the name but is another folder.
  EXPECT_FALSE(has_path_component("/a/dumpsters/b", "dumpster"));
}

}  // namespace

namespace {

TEST_F(RescanTest, AScanTaskRunsTheRescanAndQueuesTheCompletion) {
  picture(media / "a.png", 10);
  // The same payload is passed twice below, as text inside the task and as parsed JSON, so both
  // must come from this one object.
  const nlohmann::json payload{{"directory_id", 1},
                               {"directory_path", media.string()},
                               {"library_id", library->uuid()},
                               {"clean_deleted", true}};
  services::task_queue::QueuedTask task{1, "scan_directory", payload.dump(), 0};
  // The task runs in this call, without a queue worker, so its results can be checked as soon as
  // it returns.
  services::task_queue::execute_task(state, task, payload, services::task_queue::make_cancellation_token(),
                                     services::task_queue::default_task_bodies());
  auto connection = directory_db();
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM images"), 1);
  auto tasks = library_db();
  // The follow-up task is only queued: its row is still pending, since nothing here runs it.
  EXPECT_EQ(count(*tasks,
                  "SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports' AND "
                  "status = 'pending'"),
            1);
}

}  // namespace

TEST_F(RescanTest, FilesTheProgramIsReplacingAreLeftToIt) {
  // With a duration of zero, b.png is free again as soon as the guard is gone, and the last scan
  // needs no wait.
  state->suppressed_paths = std::make_shared<SuppressedPaths>(std::chrono::milliseconds(0));
  picture(media / "a.png", 10);
  picture(media / "b.png", 20);
  {
    // The path stays suppressed while guard lives, so both scans have to run inside this block.
    auto guard = state->suppressed_paths->suppress({(media / "b.png").string()});
    for (const bool fast : {true, false}) {
      SCOPED_TRACE(fast ? "fast" : "slow");
      const auto result = scan(true, false, fast);
      // Only a.png is found, in either mode: a suppressed file is left out of the counter, not
      // reported as an error.
      EXPECT_EQ(result.found, 1u);
    }
    EXPECT_EQ(directory_count("SELECT COUNT(*) FROM image_files WHERE original_path GLOB '*b.png'"), 0);
  }
  // b.png is the one new import; a.png was recorded by the first scan in the block.
  EXPECT_EQ(scan().imported, 1u);
}
