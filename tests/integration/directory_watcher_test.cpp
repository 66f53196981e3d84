// The directory watcher end to end: real inotify on temporary folders, the
// real importer and databases, the async runtime on two threads.
#include "services/directory_watcher/watcher.h"

#include "services/events.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/eventually.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::services::directory_watcher;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using test::eventually;

// Gives each test a library fixture plus a running event loop. The watcher is not started here: a
// test first lays out its files, rows and links, then calls start_watcher(), so that what exists
// beforehand and what arrives as an event stay apart. The fixture registers one directory of its
// own, id 1 on the media folder, which is why directories added by tests count from 2.
class DirectoryWatcherTest : public ::testing::Test, public test::LibraryFixture {
 protected:
  // The threads start before any work is posted. The work guard, a member and so built before this
  // body runs, is what keeps run() from returning at once on an empty queue.
  DirectoryWatcherTest() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~DirectoryWatcherTest() override {
    // Null when the test never got as far as start_watcher(). The wait lets imports that already
    // began finish while the runtime still runs; its result is ignored, so teardown goes on after
    // three seconds even if something is still pending.
    if (watcher) {
      watcher->shutdown();
      eventually([&] { return watcher->watches->shared->pending.size() == 0; }, 3s);
    }
    // The runtime stops before the pool is joined: a coroutine (the parent poller between two polls) that put
    // work on a pool already joined would leave it queued there for good, holding the state that owns the pool.
    guard.reset();
    // Resetting the guard alone would let run() return only when no work is left, and a poller
    // that keeps re-arming its timer always leaves some. stop() ends the loops regardless. Both
    // threads must be joined before the vector is destroyed, since destroying a joinable
    // std::thread terminates the process.
    io.stop();
    for (auto& thread : threads) thread.join();
    state->blocking_pool->join();
  }

  // Returns once directory 1 is watched, so changes made after it are seen as events. The ASSERT
  // sits in a helper: on failure it leaves this function and marks the test failed, but the test
  // body carries on.
  void start_watcher() {
    watcher = start(state, io.get_executor(), timings);
    ASSERT_TRUE(eventually([&] { return watcher->is_watching(library->uuid(), 1); }));
  }

  // Asks for a connection on every call instead of keeping one, which lets the polling lambdas
  // call it again and again and read what has been committed by then. The id picks the database,
  // as each watched directory has its own.
  std::int64_t in_directory(const std::string& sql, std::int64_t id = 1) const {
    auto connection = directory_db(id);
    return count(*connection, sql);
  }
  std::int64_t in_library(const std::string& sql) const {
    auto connection = library_db();
    return count(*connection, sql);
  }
  // The watcher's inotify instance reports events in the order they
  // happened, and the work an event starts begins before that of a later
  // one: once a picture made after the changes under test is imported and
  // nothing is pending, the changes were handled. The picture goes again
  // (and its record with it) before the test goes on.
  void handle_everything_so_far(const std::filesystem::path& folder, std::int64_t directory = 1) {
    // The name is fixed, so the folder must not hold a file called this already. The number 99 is
    // used for no other picture in these tests, which keeps the sentinel from being a copy of one
    // of them.
    const auto later = folder / "later-sentinel.png";
    const auto recorded = [&] {
      return in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" + later.string() + "'",
                          directory);
    };
    const auto idle = [&] { return watcher->watches->shared->pending.size() == 0; };
    picture(later, 99);
    ASSERT_TRUE(eventually([&] { return recorded() == 1; }, 30s)) << "the later picture was not imported";
    // The record alone is not enough: imports that earlier events started may still be running
    // beside the sentinel's. The same holds after the removal below, where the second idle wait
    // keeps the clean-up from overlapping the next step of the test.
    ASSERT_TRUE(eventually(idle, 30s));
    std::filesystem::remove(later);
    ASSERT_TRUE(eventually([&] { return recorded() == 0; }, 30s)) << "the later picture's record stayed";
    ASSERT_TRUE(eventually(idle, 30s));
  }

  // Counts rows still marked pending, so a task that something had picked up would drop out of the
  // count. The queue lives in the library database, not in the per-directory ones.
  std::int64_t pending_tasks(const std::string& type) const {
    return in_library("SELECT COUNT(*) FROM task_queue WHERE status = 'pending' AND task_type = '" + type + "'");
  }

  // Fractions of a second throughout, to keep the tests quick. Raising them can break tests with
  // tight limits: the removal test allows one second for records and thumbnail to go.
  WatcherTimings timings{.import_delay = 100ms,
                         .size_check_interval = 50ms,
                         .unsettled_wait = 100ms,
                         .busy_retry_step = 50ms,
                         .music_delay = 100ms,
                         .parent_poll_interval = 200ms};
  // Declared before the guard and the threads because the guard is made from it and the threads
  // run it; members are initialised in this order and destroyed in reverse.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<DirectoryWatcher> watcher;
};

// Follows a new file from event to database row to queued follow-up task. One picture and then ten
// more give eleven images, yet a single pending completion task, so later imports must join the
// waiting task rather than queue their own.
TEST_F(DirectoryWatcherTest, NewImagesAreImportedAndOneCompletionWaitsForTheDirectory) {
  test::LogCapture logs;
  start_watcher();
  picture(media / "first.png", 1);
  ASSERT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") == 1; }, 3s));
  EXPECT_TRUE(eventually([&] { return logs.contains("[Watcher] Imported: first.png"); }));
  ASSERT_TRUE(eventually([&] { return pending_tasks("complete_directory_imports") == 1; }));
  EXPECT_EQ(
      in_library("SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports' AND priority = 200 "
                 "AND json_extract(payload, '$.directory_id') = 1 AND json_extract(payload, '$.library_id') = '" +
                 library->uuid() + "'"),
      1);

  // Numbers 10 to 19 give ten different pictures. Identical ones would share an image row, as the
  // twins do in the next test, and the total would not reach 1 + 10 = 11.
  for (int i = 0; i < 10; ++i) picture(media / ("burst" + std::to_string(i) + ".png"), 10 + i);
  ASSERT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") == 11; }));
  EXPECT_TRUE(eventually([&] { return logs.matching("[Watcher] Imported: burst").size() == 10; }));
  EXPECT_EQ(pending_tasks("complete_directory_imports"), 1);

  // Not admitted: a dumpster, a name the media rules reject, a file of another kind.
  picture(media / "dumpster" / "discarded.png", 40);
  picture(media / "photo.final.png", 41);
  test::write_file(media / "notes.txt", "x");
  // That something was not imported cannot be polled for. Waiting for a later picture to come and
  // go proves the three files above were already looked at, and as it leaves no record the count
  // is still 11.
  handle_everything_so_far(media);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images"), 11);
}

TEST_F(DirectoryWatcherTest, RemovedFilesLoseTheirRecordsAndThumbnailsButCopiesKeepTheImage) {
  // The first letter picks the content: "single.png" gets 1 and "twin1.png" gets 2. With twin2
  // copied byte for byte from twin1, three files make two images, one of them with two file
  // records.
  for (const auto* name : {"single.png", "twin1.png"}) picture(media / name, name[0] == 's' ? 1 : 2);
  std::filesystem::copy_file(media / "twin1.png", media / "twin2.png");
  for (const auto* name : {"single.png", "twin1.png", "twin2.png"})
    services::importer::import_file(*state, *library, (media / name).string(), 1, false);
  auto connection = directory_db();
  // single.png is imported first and therefore has id 1. The hash is read now because the row is
  // expected to vanish, and the thumbnail's path is derived from it.
  const std::string single_hash = row(*connection, "SELECT file_hash FROM images WHERE filename LIKE '%' AND id = 1");
  const auto thumbnail = services::importer::ThumbnailSpec::path(library->root(), single_hash);
  ASSERT_TRUE(std::filesystem::exists(thumbnail));
  start_watcher();

  std::filesystem::remove(media / "single.png");
  std::filesystem::remove(media / "twin1.png");
  EXPECT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM image_files") == 1; }, 1s));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(thumbnail); }, 1s));
  // Of the three file records only twin2's remains. The twins' image stays because that record
  // still points to it, while the single picture's image has lost its last file.
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%twin2.png'"), 1);
}

// Tags, favourite marks and image ids serve as the evidence here: had a rename been handled as a
// removal followed by a new import, the path would look right but the tags and marks set below
// would be gone.
TEST_F(DirectoryWatcherTest, RenamesInsideTheTreeKeepTheRecordsAndFoldersMovedInOrOutFollow) {
  picture(media / "a.png", 3);
  picture(media / "album" / "in-album.png", 4);
  for (const auto* name : {"a.png", "album/in-album.png"})
    services::importer::import_file(*state, *library, (media / name).string(), 1, true);
  directory_db()->exec(
      "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 7, 1), (2, 8, 1);"
      "UPDATE images SET is_favorite = 1");
  start_watcher();

  std::filesystem::rename(media / "a.png", media / "b.png");
  std::filesystem::rename(media / "album", media / "renamed album");
  // Path and image id are checked in one query per file, so a new record at the new path with
  // another id does not pass. The counts after the sentinel then rule out old records left beside
  // the new ones.
  EXPECT_TRUE(eventually([&] {
    return in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" + (media / "b.png").string() +
                        "' AND image_id = 1") == 1 &&
           in_directory("SELECT COUNT(*) FROM image_files WHERE original_path = '" +
                        (media / "renamed album" / "in-album.png").string() + "' AND image_id = 2") == 1;
  }));
  handle_everything_so_far(media);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_tags"), 2);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE is_favorite = 1"), 2);

  // Renamed to a name the media rules reject: as good as gone.
  std::filesystem::rename(media / "b.png", media / "b.png.bak");
  EXPECT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") == 1; }));

  test::TempDir outside;
  picture(outside / "album" / "c.png", 5);
  picture(outside / "album" / "disc" / "d.png", 6);
  // Moving a folder in raises one event for the folder itself and none for its contents, so the
  // watcher has to walk it, nested "disc" included: 1 image left + 2 = 3. Moving it out again must
  // take both away, back to 1. The rename needs both temporary folders on one file system.
  std::filesystem::rename(outside / "album", media / "album");
  EXPECT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") == 3; }));
  std::filesystem::rename(media / "album", outside / "album");
  EXPECT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") == 1; }));
}

TEST_F(DirectoryWatcherTest, AProgramMadeExchangeKeepsRecordsIdsAndTags) {
  picture(media / "edited.png", 5);
  picture(media / "result.png", 6);
  for (const auto* name : {"edited.png", "result.png"})
    services::importer::import_file(*state, *library, (media / name).string(), 1, true);
  directory_db()->exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 7, 1), (2, 8, 1)");
  start_watcher();

  {
    // The suppression covers both paths and is taken before the exchange, since events can arrive
    // as soon as the system call returns. It is held over the file change and the database update,
    // and marked committed once both are done.
    auto move = state->suppressed_paths->suppress({(media / "edited.png").string(), (media / "result.png").string()});
    // RENAME_EXCHANGE swaps the two names in one atomic step, with no moment at which either is
    // missing. The temporary folder's file system has to support it, otherwise the assertion stops
    // the test here.
    ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (media / "edited.png").c_str(), AT_FDCWD,
                        (media / "result.png").c_str(), RENAME_EXCHANGE),
              0);
    // Gives the rows hashes no real file can have, "swapped-1" and "swapped-2". If the watcher
    // imported either file again, the marker would be replaced or another record would appear.
    directory_db()->exec("UPDATE images SET file_hash = 'swapped-' || id");
    move.committed();
  }
  handle_everything_so_far(media);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_tags"), 2);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM images WHERE file_hash LIKE 'swapped-%'"), 2);
}

TEST_F(DirectoryWatcherTest, AnUnpluggedDriveLosesNothing) {
  test::TempDir mount;
  const auto drive = mount / "drive";
  picture(drive / "a.png", 7);
  picture(drive / "sub" / "b.png", 8);
  const auto id = add_directory(drive);
  for (const auto* name : {"a.png", "sub/b.png"})
    services::importer::import_file(*state, *library, (drive / name).string(), id, true);
  start_watcher();
  ASSERT_TRUE(eventually([&] { return watcher->is_watching(library->uuid(), id); }));

  // The whole root goes at once, unlike single files being deleted inside it. The sentinel is
  // placed in the media folder because the drive's own folder is no longer there to take one.
  std::filesystem::rename(drive, mount / "elsewhere");
  handle_everything_so_far(media);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files", id), 2);
  std::filesystem::create_directory(drive);  // an empty mount point
  handle_everything_so_far(media);
  EXPECT_EQ(in_directory("SELECT COUNT(*) FROM image_files", id), 2);
}

TEST_F(DirectoryWatcherTest, StartUpWatchesEveryEnabledDirectoryAndQueuesItsReconciliation) {
  test::TempDir second;
  test::TempDir third;
  test::TempDir disabled;
  add_directory(second.path(), "recursive = 0");
  add_directory(third.path());
  add_directory(disabled.path(), "enabled = 0");
  // Ids run 1 for the fixture's folder, then 2, 3, 4 (disabled) and 5 (missing). Four are enabled,
  // hence "4 directories" in the log, but the missing one cannot be watched, which leaves three
  // reconciliation tasks.
  const auto missing = add_directory(media / "not-there");
  std::filesystem::remove_all(media / "not-there");
  test::LogCapture logs;
  start_watcher();

  ASSERT_TRUE(eventually([&] { return pending_tasks("scan_directory") == 3; }));
  EXPECT_TRUE(logs.contains("[Watcher] Starting watches for 4 directories"));
  EXPECT_TRUE(logs.contains("[Watcher] Watching directory 2 (" + second.path().string() + ") [flat]"));
  EXPECT_TRUE(logs.contains("[Watcher] Watching directory 3 (" + third.path().string() + ") [recursive]"));
  EXPECT_TRUE(logs.contains("[Watcher] Failed to watch directory " + std::to_string(missing) + " (" +
                            (media / "not-there").string() +
                            "): Directory does not exist: " + (media / "not-there").string()));
  EXPECT_TRUE(
      eventually([&] { return logs.matching("[Watcher] Queued startup reconciliation for directory ").size() == 3; }));

  auto connection = library_db();
  SQLite::Statement query(*connection,
                          "SELECT payload, priority FROM task_queue WHERE task_type = 'scan_directory' ORDER BY id");
  std::vector<json> payloads;
  while (query.executeStep()) {
    EXPECT_EQ(query.getColumn(1).getInt(), 300);
    payloads.push_back(json::parse(query.getColumn(0).getString()));
  }
  ASSERT_EQ(payloads.size(), 3u);
  // Ordered by queue id, the second task is directory 2's. It was added with recursive = 0, and
  // the payload must carry that over so the scan covers the same files as the flat watch.
  EXPECT_EQ(payloads[1], (json{{"clean_deleted", true},
                               {"directory_id", 2},
                               {"directory_path", second.path().string()},
                               {"fast_import", true},
                               {"library_id", library->uuid()},
                               {"recursive", false}}));
  EXPECT_FALSE(watcher->is_watching(library->uuid(), 4));

  // A second start keeps the first record.
  EXPECT_EQ(start(state, io.get_executor(), timings), watcher);
}

// A folder created under a polled parent must be given a row, a database, a watch, a scan task and
// an announcement. Its settings come from the siblings already registered under that parent.
TEST_F(DirectoryWatcherTest, ANewSubfolderOfAParentBecomesAWatchedDirectoryWithNarrowVisibility) {
  test::TempDir parent;
  test::TempDir links;
  std::filesystem::create_directory(parent / "one");
  std::filesystem::create_directory(parent / "two");
  // "one" was registered through a link to the parent: it is known all the same.
  std::filesystem::create_directory_symlink(parent.path(), links / "parent");
  add_directory(links / "parent" / "one",
                "parent_path = '" + parent.path().string() +
                    "', show_videos = 0, auto_tag = 0, family_safe = 0, lan_visible = 1, public_access = 1");
  add_directory(parent / "two",
                "parent_path = '" + parent.path().string() +
                    "', show_videos = 0, auto_tag = 0, family_safe = 1, lan_visible = 1, public_access = 0");
  // Subscribed before the watcher starts, so the announcement cannot be sent before anyone
  // listens.
  auto events = state->events.library.subscribe();
  test::LogCapture logs;
  start_watcher();
  EXPECT_TRUE(eventually([&] { return logs.contains("[Watcher] Registering 1 parent directories for polling"); }));

  std::filesystem::create_directory(parent / "three");
  // canonical() needs the folder to exist, so it comes after the creation. The row is looked up by
  // the resolved path, which may differ from the temporary path if a link lies on the way.
  const std::string path = std::filesystem::canonical(parent / "three").string();
  ASSERT_TRUE(eventually(
      [&] { return in_library("SELECT COUNT(*) FROM watch_directories WHERE path = '" + path + "'") == 1; }));
  const auto id = in_library("SELECT id FROM watch_directories WHERE path = '" + path + "'");
  auto connection = library_db();
  // Each expected flag is the lower of the two siblings' values: family_safe from 0 and 1 gives 0,
  // lan_visible from 1 and 1 stays 1, public_access from 1 and 0 gives 0. A new folder is thus
  // never more visible than its most restricted sibling.
  EXPECT_EQ(row(*connection,
                "SELECT name, enabled, recursive, auto_tag, show_videos, parent_path, family_safe, "
                "lan_visible, public_access FROM watch_directories WHERE id = " +
                    std::to_string(id)),
            "three|1|1|0|0|" + parent.path().string() + "|0|1|0");
  EXPECT_TRUE(eventually(
      [&] { return logs.contains("[ParentWatcher] Auto-added directory " + path + " as id " + std::to_string(id)); }));
  EXPECT_TRUE(logs.contains("[ParentWatcher] New subdirectory detected: three (in " + parent.path().string() + ")"));
  EXPECT_TRUE(eventually([&] { return watcher->is_watching(library->uuid(), id); }));
  EXPECT_TRUE(std::filesystem::exists(library->directory_dbs().database_path(id)));
  EXPECT_EQ(in_library("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                       "json_extract(payload, '$.directory_id') = " +
                       std::to_string(id) + " AND json_extract(payload, '$.fast_import') = 1 AND priority = 300"),
            1);
  // The announcement follows the row and the log line: waited for as such.
  const json added = {{"directory_id", id}, {"id", id}, {"library_id", library->uuid()}, {"name", "three"}, {"path", path}};
  // Kept outside the lambda because receiving consumes a message: an announcement found in one
  // poll would not be seen by the next. Each poll drains what has arrived and skips other event
  // types; substr(6) cuts the six characters in front of the JSON.
  bool announced = false;
  EXPECT_TRUE(eventually([&] {
    for (auto received = events.try_receive(); received.kind == services::events::ReceiveResult::Kind::Message;
         received = events.try_receive()) {
      const auto envelope = json::parse(received.message->substr(6));
      if (envelope["type"] == "directory_added" && envelope["data"] == added) announced = true;
    }
    return announced;
  }));
  // Known subfolders are not added twice: the pass that adds a later folder
  // has looked at every subfolder again by then.
  std::filesystem::create_directory(parent / "four");
  const std::string later = std::filesystem::canonical(parent / "four").string();
  ASSERT_TRUE(eventually(
      [&] { return in_library("SELECT COUNT(*) FROM watch_directories WHERE path = '" + later + "'") == 1; }, 30s));
  EXPECT_EQ(in_library("SELECT COUNT(*) FROM watch_directories WHERE path = '" + path + "'"), 1);
  // The fixture's directory, "one", "two", "three" and "four" make five. A second row for "one"
  // under its resolved path would make it six.
  EXPECT_EQ(in_library("SELECT COUNT(*) FROM watch_directories"), 5);
}

// A library mounted while the program runs, kept inside a watched folder
// whose watches already cover its folders: what the program writes there
// never reaches the library, in folders watched before or made after.
TEST_F(DirectoryWatcherTest, ALibraryMountedInsideAWatchedFolderIsLeftAlone) {
  const auto inside = media / "Library";
  std::filesystem::create_directories(inside);
  auto mounted = db::library::Library::open(inside, "Inside");
  start_watcher();
  state->libraries.register_mounted(mounted);

  picture(inside / "thumbnails" / "0123456789abcdef.png", 5);
  picture(inside / "music-artwork" / "cover.png", 6);
  std::filesystem::rename(inside / "thumbnails" / "0123456789abcdef.png", media / "moved-out.png");
  picture(inside / "thumbnails" / "fedcba9876543210.png", 7);
  std::filesystem::rename(media / "moved-out.png", inside / "thumbnails" / "moved-in.png");
  picture(media / "user.png", 8);

  // Every event above was handled before the last picture's, and any import
  // it started is pending until it ends.
  ASSERT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") >= 1; }));
  ASSERT_TRUE(eventually([&] { return watcher->watches->shared->pending.size() == 0; }));
  auto connection = directory_db();
  // group_concat joins the paths of all rows, so equality with a single path also proves there is
  // no second record.
  EXPECT_EQ(row(*connection, "SELECT group_concat(original_path) FROM image_files"), (media / "user.png").string());
}

// A folder moved in holding links: one into another watched folder and one
// into this folder itself are not followed (their pictures are listed where
// they are); one to a folder nobody watches is entered, but its pictures lie
// outside the library's watched folders and are not imported.
TEST_F(DirectoryWatcherTest, ALinkIntoAWatchedFolderIsNotWatchedAgain) {
  test::TempDir other;
  test::TempDir outside;
  picture(other / "theirs.png", 20);
  add_directory(other.path());
  picture(outside / "far" / "far.png", 21);
  // Like theirs.png and far.png, this one exists before the watcher starts and raises no event.
  // Start-up only queues a scan task, so a record for any of them would have to come from
  // following a link.
  picture(media / "kept" / "kept.png", 22);
  start_watcher();

  test::TempDir staging;
  picture(staging / "album" / "mine.png", 23);
  std::filesystem::create_directory_symlink(other.path(), staging / "album" / "to-other");
  std::filesystem::create_directory_symlink(media / "kept", staging / "album" / "to-kept");
  std::filesystem::create_directory_symlink(outside / "far", staging / "album" / "to-far");
  // The folder is built elsewhere and moved in whole, so the links are already in place when the
  // watcher first walks it.
  std::filesystem::rename(staging / "album", media / "album");

  // The moved folder's files are reported together; once the wanted one is
  // in and nothing is pending, any other would be in as well.
  ASSERT_TRUE(eventually([&] { return in_directory("SELECT COUNT(*) FROM images") >= 1; }));
  ASSERT_TRUE(eventually([&] { return watcher->watches->shared->pending.size() == 0; }));
  auto connection = directory_db();
  EXPECT_EQ(row(*connection,
                "SELECT group_concat(original_path, ' ') FROM (SELECT original_path FROM image_files ORDER BY 1)"),
            (media / "album" / "mine.png").string());
}

// The poller looks into a parent folder that holds the data directory and a
// folder of a recursive watched directory (here through links): neither ever
// becomes a watched directory.
TEST_F(DirectoryWatcherTest, ThePollerAddsNeitherTheDataDirectoryNorAWatchedFolder) {
  test::TempDir parent;
  std::filesystem::create_directory(parent / "one");
  add_directory(parent / "one", "parent_path = '" + parent.path().string() + "'");
  std::filesystem::create_directory_symlink(data.path(), parent / "program-data");
  std::filesystem::create_directories(media / "sub");
  std::filesystem::create_directory_symlink(media / "sub", parent / "watched-sub");
  start_watcher();

  // "three" appears after "two" was added, so it is found by a later pass:
  // the pass that added "two" had looked at every subfolder by then.
  auto added = [&](const char* name) {
    const auto path = std::filesystem::canonical(parent / name).string();
    return eventually(
        [&] { return in_library("SELECT COUNT(*) FROM watch_directories WHERE path = '" + path + "'") == 1; });
  };
  std::filesystem::create_directory(parent / "two");
  ASSERT_TRUE(added("two"));
  std::filesystem::create_directory(parent / "three");
  ASSERT_TRUE(added("three"));
  EXPECT_EQ(in_library("SELECT COUNT(*) FROM watch_directories WHERE path = '" +
                       std::filesystem::canonical(data.path()).string() + "'"),
            0);
  EXPECT_EQ(in_library("SELECT COUNT(*) FROM watch_directories WHERE path = '" +
                       std::filesystem::canonical(media / "sub").string() + "'"),
            0);
  // The fixture's directory, "one", "two" and "three". The total also catches a linked folder
  // added under the link's own path, which the two queries on resolved paths would miss.
  EXPECT_EQ(in_library("SELECT COUNT(*) FROM watch_directories"), 4);
}

TEST_F(DirectoryWatcherTest, AudioFilesFollowTheMusicIndex) {
  start_watcher();
  const auto path = media / "song.flac";
  // The suffix is appended to the media folder's own name, which puts the staging file beside that
  // folder, not in it. The finished file then arrives by one rename and is not seen half written.
  test::write_tagged_audio(media.string() + ".staging.flac", 0.3, {{"title", "Song"}, {"album", "Album"}});
  std::filesystem::rename(media.string() + ".staging.flac", path);
  ASSERT_TRUE(eventually([&] { return in_library("SELECT COUNT(*) FROM music_tracks WHERE is_available = 1") == 1; }));
  const auto id = in_library("SELECT id FROM music_tracks");

  std::filesystem::rename(path, media / "renamed.flac");
  EXPECT_TRUE(eventually([&] {
    return in_library("SELECT COUNT(*) FROM music_tracks WHERE is_available = 1 AND path = '" +
                      (media / "renamed.flac").string() + "'") == 1;
  }));
  EXPECT_EQ(in_library("SELECT id FROM music_tracks"), id);
  std::filesystem::rename(media / "renamed.flac", path);
  EXPECT_TRUE(eventually(
      [&] { return in_library("SELECT COUNT(*) FROM music_tracks WHERE path = '" + path.string() + "'") == 1; }));

  // Moving the file out of the tree must keep the row and only clear is_available. When the file
  // returns, the same row is made available again, which the unchanged id at the end confirms.
  std::filesystem::rename(path, media.string() + ".kept.flac");
  EXPECT_TRUE(eventually([&] { return in_library("SELECT COUNT(*) FROM music_tracks WHERE is_available = 0") == 1; }));
  std::filesystem::rename(media.string() + ".kept.flac", path);
  EXPECT_TRUE(eventually([&] { return in_library("SELECT COUNT(*) FROM music_tracks WHERE is_available = 1") == 1; }));
  EXPECT_EQ(in_library("SELECT id FROM music_tracks"), id);
}

TEST_F(DirectoryWatcherTest, RoutesRefreshAddAndRemoveWatchesPerLibrary) {
  start_watcher();
  test::LogCapture logs;
  library_db()->exec("UPDATE watch_directories SET enabled = 0 WHERE id = 1");
  // The results of refresh() are checked straight away, without polling: the watches have to be in
  // step with the table by the time it returns.
  refresh(*watcher);
  EXPECT_FALSE(watcher->is_watching(library->uuid(), 1));
  EXPECT_TRUE(logs.contains("[Watcher] refresh: removed stale watch for directory 1"));
  library_db()->exec("UPDATE watch_directories SET enabled = 1 WHERE id = 1");
  refresh(*watcher);
  EXPECT_TRUE(logs.contains("[Watcher] refresh: watches synced (removed 0, re-added 0, added 1)."));
  // The directory stays enabled but its mode changes, so the existing watch no longer fits and has
  // to be replaced. That is counted as re-added, not as one removed and one added.
  library_db()->exec("UPDATE watch_directories SET recursive = 0 WHERE id = 1");
  refresh(*watcher);
  EXPECT_TRUE(logs.contains("[Watcher] refresh: watches synced (removed 0, re-added 1, added 0)."));

  // Another library numbers its directories from 1 as well: both are watched.
  test::TempDir other_root;
  test::TempDir other_media;
  auto other = db::library::Library::open(other_root.path(), "Other");
  state->libraries.register_mounted(other);
  // The id is given explicitly to force the clash: two libraries now both have a directory 1.
  // Watches must be told apart by library uuid and id together, or adding, refreshing or removing
  // one would affect the other.
  other->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '" +
                            other_media.path().string() + "', 'x')");
  add_watch(*watcher, 1, other_media.path().string(), true, other);
  EXPECT_TRUE(watcher->is_watching(other->uuid(), 1));
  EXPECT_TRUE(watcher->is_watching(library->uuid(), 1));
  refresh(*watcher);
  EXPECT_TRUE(watcher->is_watching(other->uuid(), 1));
  EXPECT_TRUE(watcher->is_watching(library->uuid(), 1));

  remove_watch(*watcher->watches, other->uuid(), 1);
  EXPECT_FALSE(watcher->is_watching(other->uuid(), 1));
  EXPECT_TRUE(logs.contains("[Watcher] Removed watch for directory 1"));
  // A folder that does not exist is reported in the log and does not throw.
  add_watch(*watcher, 9, (media / "missing").string(), true, library);
  EXPECT_TRUE(logs.contains("[Watcher] Failed to add watch for directory 9: Directory does not exist: " +
                            (media / "missing").string()));
}

// The unit is the largest one that gives at least 1, and the rest becomes decimals without
// trailing zeros: 1,234,567 ns is 1.234567 ms, and 2500 ms is 2.5 s. Zero has no such unit and
// stays in nanoseconds.
TEST(WatcherDurations, ElapsedTimesUseTheLargestWholeUnit) {
  EXPECT_EQ(format_elapsed(0ns), "0ns");
  EXPECT_EQ(format_elapsed(15ns), "15ns");
  EXPECT_EQ(format_elapsed(1500ns), "1.5µs");
  EXPECT_EQ(format_elapsed(1'234'567ns), "1.234567ms");
  EXPECT_EQ(format_elapsed(2s), "2s");
  EXPECT_EQ(format_elapsed(2500ms), "2.5s");
}

}  // namespace
