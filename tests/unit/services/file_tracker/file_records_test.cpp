#include "services/file_tracker/file_records.h"

#include "services/file_tracker/presence.h"
#include "services/file_tracker/suppressed_paths.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::file_tracker;
using nlohmann::json;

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
    return remove_vanished_path(state->events.library, *library, 1, media, path.string(),
                                state->suppressed_paths.get());
  }
  void remove(const std::filesystem::path& path) {
    remove_file_record(state->events.library, *library, path.string(), 1);
  }
  std::int64_t rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
    return rename_file_records(state->events.library, *library, 1, from.string(), to.string());
  }  std::int64_t image_of(const std::filesystem::path& path) const {
    return count_of("SELECT image_id FROM image_files WHERE original_path = '" + path.string() + "'");
  }
  // The data of the events of `type` published since the fixture subscribed.
  std::vector<json> published(const std::string& type) {
    std::vector<json> found;
    for (auto received = events.try_receive(); received.kind == services::events::ReceiveResult::Kind::Message;
         received = events.try_receive()) {
      const auto envelope = json::parse(received.message->substr(6));
      if (envelope["type"] == type) found.push_back(envelope["data"]);
    }
    return found;
  }
  json removal(std::int64_t image_id) const {
    return {{"directory_id", 1}, {"image_id", image_id}, {"library_id", library->uuid()}};
  }

  services::events::EventReceiver events = state->events.library.subscribe();
};

TEST_F(FileRecordsTest, TheLastFileOfAnImageTakesTheImageAndItsThumbnail) {
  const auto hash = imported(media / "a.png", 10);
  imported(media / "b.png", 20);
  imported(media / "b2.png", 20);
  remove(media / "a.png");
  remove(media / "b.png");
  remove(media / "never.png");
  remove(media);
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
  EXPECT_EQ(rename(media / "a.png", media / "target.png"), 1);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(count_of("SELECT image_id FROM image_files WHERE original_path LIKE '%target.png'"), 1);

  EXPECT_EQ(rename(media / "folder", media / "moved"), 1);
  EXPECT_EQ(
      count_of("SELECT COUNT(*) FROM image_files WHERE original_path = '" + (media / "moved" / "x.png").string() + "'"),
      1);
  EXPECT_EQ(rename_file_records(state->events.library, *library, 1, (media / "never").string(),
                                (media / "other").string()),
            0);
}

// The watcher imports a renamed folder's files as new ones while the rename
// moves their records, so an import may record a destination right after the
// rename cleared it. The rename still moves the record there.
TEST_F(FileRecordsTest, ARenameMovesTheRecordEvenWhenAnImportRecordsTheDestinationMeanwhile) {
  imported(media / "album" / "a.png", 160);
  imported(media / "b.png", 170);
  // What was at the destination: another file of b.png's image.
  const auto destination = (media / "renamed" / "a.png").string();
  imported(destination, 170);
  {
    auto connection = directory_db();
    // Once, as the destination is cleared, it is recorded again: what a
    // concurrent import of the new name would write in between.
    connection->exec("CREATE TABLE raced (done INTEGER); INSERT INTO raced VALUES (0);");
    connection->exec(
        "CREATE TRIGGER import_meanwhile AFTER DELETE ON image_files WHEN (SELECT done FROM raced) = 0 BEGIN "
        "UPDATE raced SET done = 1; "
        "INSERT INTO image_files (image_id, original_path, file_extension) "
        "VALUES (old.image_id, old.original_path, old.file_extension); END;");
  }
  EXPECT_EQ(rename_file_records(state->events.library, *library, 1, (media / "album").string(),
                                (media / "renamed").string()),
            1);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM raced WHERE done = 1"), 1);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM image_files f JOIN images i ON i.id = f.image_id WHERE f.original_path = '" +
                     destination + "' AND i.original_filename = 'a.png'"),
            1);
}

TEST_F(FileRecordsTest, EveryImageThatGoesIsAnnouncedAndTheCountersFollow) {
  imported(media / "a.png", 140);
  imported(media / "b.png", 150);
  imported(media / "b-copy.png", 150);
  imported(media / "album" / "c.png", 160);
  imported(media / "album" / "d.png", 170);
  imported(media / "target.png", 180);
  imported(media / "e.png", 190);
  directory_db()->exec(
      "UPDATE images SET is_favorite = 1; INSERT INTO image_tags (image_id, tag_id) SELECT id, 1 FROM images");
  const std::vector<json> expected = {removal(image_of(media / "a.png")), removal(image_of(media / "album" / "c.png")),
                                      removal(image_of(media / "album" / "d.png")),
                                      removal(image_of(media / "target.png"))};
  published("image_removed");

  remove(media / "a.png");
  // A copy keeps the image.
  std::filesystem::remove(media / "b.png");
  EXPECT_EQ(vanish(media / "b.png"), VanishedOutcome::Removed);
  const auto away = media.string() + ".away";
  std::filesystem::rename(media / "album", away);
  EXPECT_EQ(vanish(media / "album"), VanishedOutcome::Removed);
  std::filesystem::remove_all(away);
  // The file the rename replaced.
  EXPECT_EQ(rename(media / "e.png", media / "target.png"), 1);

  EXPECT_EQ(published("image_removed"), expected);
  auto connection = library_db();
  EXPECT_EQ(row(*connection, "SELECT image_count, tagged_count, favorited_count FROM watch_directories WHERE id = 1"),
            "2|2|2");
}

TEST_F(FileRecordsTest, TheNamesAnImageShowsFollowTheFileTheyWereTakenFrom) {
  std::filesystem::create_directories(media / "sub");
  imported(media / "solo.png", 200);
  imported(media / "twin-a.png", 210);
  imported(media / "twin-b.png", 210);
  imported(media / "folder" / "x.png", 220);
  const std::string root = media.string();
  struct Case {
    std::string from, to;
    std::string file_after;  // where the image's file is afterwards
    std::string names;       // original_filename|import_source|extension of filename
    std::optional<std::string> announced;
  };
  const std::vector<Case> cases = {
      // The only file: its new name, folder and extension.
      {"solo.png", "solo-renamed.png", "solo-renamed.png", "solo-renamed.png|" + root + "|.png", "solo-renamed.png"},
      {"solo-renamed.png", "sub/solo.jpeg", "sub/solo.jpeg", "solo.jpeg|" + root + "/sub|.jpeg", "solo.jpeg"},
      // Of two files, the one the names were not taken from.
      {"twin-b.png", "twin-c.png", "twin-c.png", "twin-a.png|" + root + "|.png", std::nullopt},
      {"twin-a.png", "twin-z.png", "twin-z.png", "twin-z.png|" + root + "|.png", "twin-z.png"},
      // A folder: the name stays, the folder follows.
      {"folder", "moved", "moved/x.png", "x.png|" + root + "/moved|.png", std::nullopt},
  };
  published("image_renamed");
  for (const auto& each : cases) {
    SCOPED_TRACE(each.from + " -> " + each.to);
    EXPECT_EQ(rename(media / each.from, media / each.to), 1);
    const auto image = image_of(media / each.file_after);
    auto connection = directory_db();
    EXPECT_EQ(row(*connection, "SELECT original_filename, import_source, substr(filename, instr(filename, '.')) "
                               "FROM images WHERE id = " +
                                   std::to_string(image)),
              each.names);
    std::vector<json> expected;
    if (each.announced)
      expected.push_back(
          {{"directory_id", 1}, {"filename", *each.announced}, {"image_id", image}, {"library_id", library->uuid()}});
    EXPECT_EQ(published("image_renamed"), expected);
  }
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

// The program's moved files stay its own wherever they went; another file
// at one of the registered paths is not.
TEST(SuppressedPaths, OnlyTheMovedFilesAreSuppressedNotTheirPaths) {
  test::TempDir dir;
  const auto source = (dir / "a.png").string();
  const auto destination = (dir / "moved" / "a.png").string();
  const auto copied = (dir / "copied.png").string();
  std::filesystem::create_directories(dir / "moved");
  test::write_file(source, "moved");
  SuppressedPaths paths(std::chrono::hours(1));

  auto move = paths.suppress({source, destination});
  auto copy = paths.suppress({copied});
  EXPECT_TRUE(paths.is_suppressed(source));       // the file, before it moves
  EXPECT_TRUE(paths.is_suppressed(destination));  // nothing there yet
  std::filesystem::rename(source, destination);
  EXPECT_TRUE(paths.is_suppressed(source));       // nothing there any more
  EXPECT_TRUE(paths.is_suppressed(destination));  // the moved file
  // A copy made where nothing was (a move across file systems) is the
  // program's while its guard is held and for the linger after.
  test::write_file(copied, "a copy");
  EXPECT_TRUE(paths.is_suppressed(copied));
  copy.committed();
  EXPECT_TRUE(paths.is_suppressed(copied));

  // Someone else's file where the moved one was: not the program's, neither
  // while the move is under way nor after it committed.
  test::write_file(source, "another picture");
  EXPECT_FALSE(paths.is_suppressed(source));
  move.committed();
  EXPECT_FALSE(paths.is_suppressed(source));
  EXPECT_TRUE(paths.is_suppressed(destination));
  // Nor one that replaces the program's own copy (made while the copy is
  // still there, so that it cannot take the copy's inode number).
  test::write_file(copied + ".new", "replacement");
  std::filesystem::rename(copied + ".new", copied);
  EXPECT_FALSE(paths.is_suppressed(copied));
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
