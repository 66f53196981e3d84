/*
 * Exercises the two background guardians that look for images without tags or age results and
 * queue tasks for them. The sweep tests call one sweep directly on databases filled by the
 * fixture, then compare the queued payloads, the announcement event and the warnings. The loop
 * tests run a guardian on its own thread with waits of milliseconds, a counting add-on lookup and
 * often a substitute sweep, and judge it by its log lines. The last ones start the whole queue. A
 * guardian runs while the queue's running flag is set, so ending one means clearing the flag,
 * waking it and joining its thread.
 */
#include "services/task_queue_guardians.h"

#include "app/state.h"
#include "services/events.h"
#include "support/eventually.h"
#include "support/image_library.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"
#include "util/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::task_queue;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The log target of the lines that messages_of keeps; lines from other parts of the program would
// upset the exact comparisons.
constexpr const char* TARGET = "quillmarsh_lib::services::task_queue";

// Lowers the log level while it lives, since the tag guardian's skip line is a debug message. It
// goes back to info, not to whatever level was set before.
class DebugLogging {
 public:
  DebugLogging() { util::log::set_level(spdlog::level::debug); }
  ~DebugLogging() { util::log::set_level(spdlog::level::info); }
};

// A lookup that answers every add-on as running, or none, and counts the questions.
struct FakeSidecars {
  // Copied into the function when lookup() is called, so a later change here has no effect on a
  // guardian already set up.
  bool running = false;
  // Shared with the functions made by lookup(), so the test can read the count while the
  // guardian's thread raises it.
  std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);

  services::SidecarLookup lookup() const {
    return [running = running, looks = looks](std::string_view) -> std::variant<services::SidecarAccess, std::string> {
      ++*looks;
      if (running) return services::SidecarAccess{"http://127.0.0.1:1", "secret", nullptr};
      // The text alternative of the variant means that the add-on cannot be used.
      return std::string("Stopped");
    };
  }
};

struct Directory {
  std::int64_t id;
  std::string path;
  std::string enabled = "1";  // SQL values: 0, 1 or NULL
  std::string auto_tag = "1";
  std::string auto_age_detect = "1";
  // False stores the row but creates no directory database, to show how a sweep treats a folder
  // whose database is missing.
  bool database = true;
};

class GuardiansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table without the NOT NULL rules, so that rows with NULL switches can be stored as an older or
    // hand-edited database may hold them.
    auto connection = primary->pool().get();
    // Enforcement has to be off here because dropping a table that others refer to would otherwise
    // act on the rows referring to it. The setting belongs to the connection, so all the
    // statements use this one.
    connection->exec("PRAGMA foreign_keys = OFF");
    // A table made from a SELECT takes over the column names and values but no constraints, which
    // is what allows NULL in the switches.
    connection->exec("CREATE TABLE watch_directories_loose AS SELECT * FROM watch_directories");
    connection->exec("DROP TABLE watch_directories");
    connection->exec("ALTER TABLE watch_directories_loose RENAME TO watch_directories");
    // Turned on again because the connection goes back to the pool and later users expect
    // enforcement.
    connection->exec("PRAGMA foreign_keys = ON");
  }

  // Ends both kinds of run: a queue started as a whole and guardians started through start(). It
  // also runs after a failed assertion, when threads may still be going; destroying a std::thread
  // that was not joined would end the process.
  void TearDown() override {
    stop_task_queue(*state);
    state->tasks->running.store(false);
    state->tasks->wake.notify_all();
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }

  // A media folder under the test's own folder, created.
  std::string folder(const std::string& name) const {
    // Asking twice for the same name gives the same path, as creating an existing folder is no
    // error. The tests use this to rebuild the path they expect.
    const auto path = media.path() / name;
    fs::create_directories(path);
    return path.string();
  }

  // The values are pasted into the SQL text, which is how a switch can be the word NULL. Enabled,
  // tagging and age detection default to 1.
  static void add_directory(db::library::Library& library, const Directory& directory) {
    library.pool().get()->exec(fmt::format(
        "INSERT INTO watch_directories (id, path, name, enabled, auto_tag, auto_age_detect) VALUES ({}, '{}', 'd{}', "
        "{}, {}, {})",
        directory.id, directory.path, directory.id, directory.enabled, directory.auto_tag, directory.auto_age_detect));
    // Creates the directory's database at once. The sweeps do not make a missing one, so without
    // this step they would skip the folder with a warning.
    if (directory.database) library.directory_dbs().get_pool(directory.id, db::OpenMode::OpenOrCreate);
  }

  // An untagged picture without an age result, a tagged one without, a tagged one with, and a video.
  static std::int64_t add_images(test::ImageLibrary& images, std::int64_t directory_id, const std::string& path) {
    // Added first and returned. The tagged picture follows directly, and the age tests count on
    // its id being this one plus 1.
    const auto untagged =
        images.add_image(directory_id, {.files = {{.extension = "png", .path = path + "/untagged.png"}}});
    images.add_image(directory_id, {.files = {{.extension = "png", .path = path + "/tagged.png"}}, .tags = {"sky"}});
    const auto aged =
        images.add_image(directory_id, {.files = {{.extension = "png", .path = path + "/aged.png"}}, .tags = {"sky"}});
    // The ending is in capitals on purpose: a video must be recognised whatever the case of its
    // extension.
    images.add_image(directory_id, {.files = {{.extension = "mp4", .path = path + "/clip.MP4"}}});
    // An empty JSON object is enough to count as an age result, so the third picture is left out
    // of the age sweep.
    images.library().directory_dbs().get_pool(directory_id).get()->exec(
        fmt::format("UPDATE images SET age_detection_data = '{{}}' WHERE id = {}", aged));
    return untagged;
  }

  // Opens a second library beside the primary one and registers it with the state, so the sweeps
  // cover both. Its directory ids start from 1 again, which is why the tests also compare library
  // ids.
  std::shared_ptr<db::library::Library> mount_other() {
    other = db::library::Library::open(other_root.path(), "Other");
    state->libraries.register_mounted(other);
    return other;
  }

  // The payloads of the queued tasks of `type`, in the order they were queued.
  std::vector<json> payloads(const std::string& type) const {
    std::vector<json> found;
    auto connection = primary->pool().get();
    SQLite::Statement query(*connection, "SELECT payload, priority FROM task_queue WHERE task_type = ?1 ORDER BY id");
    query.bind(1, type);
    while (query.executeStep()) {
      auto payload = json::parse(query.getColumn(0).getString());
      // The priority is a column and not part of the payload. Adding it under a key that no
      // payload uses lets a single comparison cover both.
      payload["(priority)"] = query.getColumn(1).getInt();
      found.push_back(payload);
    }
    return found;
  }

  // Filters by library and directory together, because directory 1 may exist in several libraries.
  // The order of queueing is kept, so a test can compare the ids with an ordered list.
  std::vector<std::int64_t> tagged_ids(const std::string& library_id, std::int64_t directory_id) const {
    std::vector<std::int64_t> ids;
    for (const auto& payload : payloads("tag"))
      if (payload["library_id"] == library_id && payload["directory_id"] == directory_id)
        ids.push_back(payload["image_id"].get<std::int64_t>());
    return ids;
  }

  // Drains the channel, so each call returns the announcements made since the one before. An empty
  // result after a second sweep therefore means that this sweep announced nothing.
  std::vector<json> queued_events() {
    std::vector<json> seen;
    for (auto received = receiver.try_receive(); received.kind == services::events::ReceiveResult::Kind::Message;
         received = receiver.try_receive()) {
      auto envelope = json::parse(received.message->substr(6));
      if (envelope["type"] == "task_queued") seen.push_back(envelope["data"]);
    }
    return seen;
  }

  void clear_tasks() const { primary->pool().get()->exec("DELETE FROM task_queue"); }

  // Runs a guardian on a thread of its own while the queue's flag is set; TearDown ends it.
  template <class Guardian>
  void start(Guardian guardian, GuardianSetup setup) {
    // Must come before the thread starts: a guardian that found the flag cleared would take the
    // queue for stopped and end at once.
    state->tasks->running.store(true);
    threads.emplace_back(guardian, state, std::move(setup));
  }

  // Clears the flag first and then wakes the waiting guardians, so that they see it on waking.
  // Returns when their threads have ended, after which the captured log is complete.
  void stop() {
    state->tasks->running.store(false);
    state->tasks->wake.notify_all();
    for (auto& thread : threads) thread.join();
    // A joined thread cannot be joined again. Emptying the list also lets a test start another
    // guardian after this.
    threads.clear();
  }

  static std::vector<std::string> messages_of(const test::LogCapture& logs) {
    std::vector<std::string> messages;
    for (const auto& line : logs.lines())
      if (line.target == TARGET) messages.push_back(line.message);
    return messages;
  }

  // Cuts the waits from minutes to milliseconds and puts the fake lookup in place. Both sweeps
  // stay the real ones unless a test replaces them.
  static GuardianSetup quick(const FakeSidecars& sidecars) {
    GuardianSetup setup;
    setup.timings.age_guardian_first_wait = 1ms;
    setup.timings.tag_guardian_first_wait = 1ms;
    setup.timings.guardian_wait = 5ms;
    setup.sidecars = sidecars.lookup();
    return setup;
  }

  test::TempDir data;
  test::TempDir media;
  test::TempDir other_root;
  // Declared after the temporary folders and before what is taken from it. Members are destroyed
  // in reverse order, so the folders are removed last.
  std::shared_ptr<app::AppState> state = app::AppState::create(data.path(), 0, 4);
  db::library::LibraryHandle primary = state->libraries.primary();
  db::library::LibraryHandle other;
  services::events::EventReceiver receiver = state->events.library.subscribe();
  std::vector<std::thread> threads;
};

// ---------------------------------------------------------------------------
// Directory rows
// ---------------------------------------------------------------------------

TEST(GuardianDirectoryRows, RowsWithAColumnOfAnotherTypeOrNullAreSkipped) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  // Columns without a type have no affinity, so SQLite stores each value in the type it was
  // written in and the reader meets real mismatches.
  db.exec("CREATE TABLE d (id, path, flag)");
  // Rows 1, 2 and 6 are good; a flag of 5 counts as true. The others have a NULL path, a NULL
  // flag, a text id, a flag of 1.5, a number as path and a text flag.
  db.exec("INSERT INTO d VALUES (1, '/a', 1), (2, '/b', 0), (3, NULL, 1), (4, '/d', NULL), ('x', '/e', 1),"
          " (6, '/f', 5), (7, '/g', 1.5), (8, 8, 1), (9, '/i', 'yes')");
  SQLite::Statement query(db, "SELECT id, path, flag FROM d ORDER BY rowid");
  EXPECT_EQ(read_directory_flag_rows(query),
            (std::vector<DirectoryFlagRow>{{1, "/a", true}, {2, "/b", false}, {6, "/f", true}}));

  SQLite::Statement one(db, "SELECT id, path, flag FROM d WHERE id = 4");
  // The single-row reader expects a query already standing on a row, whereas the reader of all
  // rows steps the query itself.
  ASSERT_TRUE(one.executeStep());
  EXPECT_EQ(read_directory_flag_row(one), std::nullopt);
}

// ---------------------------------------------------------------------------
// Tag sweep
// ---------------------------------------------------------------------------

TEST_F(GuardiansTest, TagSweepTakesEnabledReachableDirectoriesAskingForTagsInEveryLibrary) {
  test::ImageLibrary images(*primary);
  // This folder and the offline one are both missing, but here the parent exists. The sweep still
  // queues its picture, while the offline folder is passed over.
  const std::string deleted = folder("gone") + "/deleted";  // its parent exists
  // The process id makes it unlikely that such a folder exists at the root of the machine running
  // the test.
  const std::string offline = "/quillmarsh-no-such-drive-" + std::to_string(::getpid()) + "/photos";
  const std::vector<Directory> directories{
      {.id = 1, .path = folder("one")},
      {.id = 2, .path = folder("tag0"), .auto_tag = "0"},
      {.id = 3, .path = folder("tagnull"), .auto_tag = "NULL"},
      {.id = 4, .path = folder("disabled"), .enabled = "0"},
      {.id = 5, .path = folder("enablednull"), .enabled = "NULL"},
      {.id = 6, .path = offline},
      {.id = 7, .path = deleted},
      {.id = 8, .path = folder("nodb"), .database = false},
  };
  std::map<std::int64_t, std::int64_t> untagged;
  for (const auto& directory : directories) {
    add_directory(*primary, directory);
    // Filling a folder opens its database, so directory 8 is left out to keep that database
    // missing.
    if (directory.database) untagged[directory.id] = add_images(images, directory.id, directory.path);
  }
  auto mounted = mount_other();
  test::ImageLibrary mounted_images(*mounted);
  add_directory(*mounted, {.id = 1, .path = folder("mounted")});
  const auto mounted_untagged = add_images(mounted_images, 1, folder("mounted"));

  test::LogCapture logs;
  TagSweepCursors cursors;
  // One picture each from directories 1 and 7 of the primary library and from the mounted
  // directory 1. The other images there are tagged or videos, and directories 2 to 6 and 8 give
  // nothing.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 3u);

  const auto queued = payloads("tag");
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0], (json{{"directory_id", 1},
                             {"directory_path", directories[0].path},
                             {"image_id", untagged[1]},
                             {"image_path", directories[0].path + "/untagged.png"},
                             {"library_id", primary->uuid()},
                             {"(priority)", 0}}));
  EXPECT_EQ(queued[1]["directory_id"], 7);
  EXPECT_EQ(queued[1]["library_id"], primary->uuid());
  // The mounted library comes after the primary one, under its own id.
  EXPECT_EQ(queued[2], (json{{"directory_id", 1},
                             {"directory_path", folder("mounted")},
                             {"image_id", mounted_untagged},
                             {"image_path", folder("mounted") + "/untagged.png"},
                             {"library_id", mounted->uuid()},
                             {"(priority)", 0}}));

  // The folder without a database is skipped with a warning, and none is made for it.
  const auto skipped = logs.matching("[TagGuardian] Skipped directory #8: Internal error: ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, spdlog::level::warn);
  // Shows that the sweep opened the database without the permission to create it. A database made
  // here would hide the loss behind an empty folder.
  EXPECT_FALSE(fs::exists(primary->directory_dbs().database_path(8)));
  // An unreachable folder is passed over silently, unlike one with a missing database.
  EXPECT_FALSE(logs.contains("Skipped directory #6"));

  // One announcement for the sweep.
  EXPECT_EQ(queued_events(), (std::vector<json>{{{"count", 3}, {"task_types", json::array({"tag"})}}}));

  // Queued work is not queued again: nothing counted, nothing announced.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 0u);
  // The three pictures are still untagged and so found again, but a task for each is already
  // waiting.
  EXPECT_EQ(payloads("tag").size(), 3u);
  EXPECT_TRUE(queued_events().empty());
}

TEST_F(GuardiansTest, LeadingVideosDoNotHoldBackTheFolderAndTheCursorWraps) {
  const auto path = folder("videos-first");
  add_directory(*primary, {.id = 1, .path = path});
  test::ImageLibrary images(*primary);
  // Sixty videos are more than one page of fifty. Odd numbers end in mp4 and even ones in MP4, so
  // both spellings must be filtered out.
  for (int i = 1; i <= 60; ++i)
    images.add_image(1, {.id = i,
                         .files = {{.extension = "mp4", .path = fmt::format("{}/v{}.{}", path, i, i % 2 ? "mp4" : "MP4")}}});
  for (int i = 61; i <= 70; ++i)
    images.add_image(1, {.id = i, .files = {{.extension = "png", .path = fmt::format("{}/p{}.png", path, i)}}});

  TagSweepCursors cursors;
  // Had the videos taken up places in the page, the first sweep would have queued nothing. It
  // reaches all ten pictures behind them.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 10u);
  std::vector<std::int64_t> expected;
  for (int i = 61; i <= 70; ++i) expected.push_back(i);
  EXPECT_EQ(tagged_ids(primary->uuid(), 1), expected);
  // Fewer than a page: the next sweep starts from the first image again.
  EXPECT_EQ(cursors.find(primary->uuid(), 1), std::nullopt);
}

TEST_F(GuardiansTest, EachSweepTakesTheNextFiftyImagesAndStartsOverAfterAShortPage) {
  const auto path = folder("many");
  add_directory(*primary, {.id = 1, .path = path});
  test::ImageLibrary images(*primary);
  for (int i = 1; i <= 120; ++i) {
    // Every tenth image is tagged already, and image 5 has two present files: one row each.
    test::FixtureFile first{.extension = "png", .path = fmt::format("{}/p{}.png", path, i)};
    test::FixtureImage image{.id = i, .files = {first}};
    // The second file must not give image 5 a second task or a second place in the page. With two
    // places taken, the first page would end at 54 instead of 55.
    if (i == 5) image.files.push_back({.extension = "jpg", .path = path + "/p5-copy.jpg"});
    if (i % 10 == 0) image.tags = {"done"};
    images.add_image(1, image);
  }
  // The ids a sweep should queue: the range without every tenth image, as those are tagged.
  const auto ids_between = [](int from, int to) {
    std::vector<std::int64_t> ids;
    for (int i = from; i <= to; ++i)
      if (i % 10 != 0) ids.push_back(i);
    return ids;
  };

  TagSweepCursors cursors;
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 50u);
  // 1 to 55 without 10, 20, 30, 40 and 50 makes exactly fifty, and the cursor stays on the last id
  // taken.
  EXPECT_EQ(tagged_ids(primary->uuid(), 1), ids_between(1, 55));
  EXPECT_EQ(cursors.find(primary->uuid(), 1), 55);

  // Leaves the queue empty, so that the ids read next come from the next sweep alone. The cursor
  // is not touched and goes on from 55.
  clear_tasks();
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 50u);
  // 56 to 111 holds 56 ids, six of them tagged, which again makes fifty.
  EXPECT_EQ(tagged_ids(primary->uuid(), 1), ids_between(56, 111));
  EXPECT_EQ(cursors.find(primary->uuid(), 1), 111);

  clear_tasks();
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 8u);
  // Only eight untagged images are left after 111, since 120 is tagged. A page shorter than fifty
  // marks the end, and the cursor is dropped.
  EXPECT_EQ(tagged_ids(primary->uuid(), 1), ids_between(112, 120));
  EXPECT_EQ(cursors.find(primary->uuid(), 1), std::nullopt);

  // The pass is over: the first images are offered again.
  clear_tasks();
  // Works because the queue was emptied: with the first tasks still waiting, the same images would
  // be found but not queued again.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 50u);
  EXPECT_EQ(tagged_ids(primary->uuid(), 1), ids_between(1, 55));
}

TEST_F(GuardiansTest, ATagSweepSkipsAFolderWhoseImagesCannotBeAskedAndSweepsTheOthers) {
  test::ImageLibrary images(*primary);
  for (std::int64_t id = 1; id <= 3; ++id) {
    const auto path = folder("d" + std::to_string(id));
    add_directory(*primary, {.id = id, .path = path});
    add_images(images, id, path);
  }
  // Breaks the question for untagged images in the middle folder alone, so the test sees whether
  // the folder after it is still reached.
  primary->directory_dbs().get_pool(2).get()->exec("DROP TABLE image_tags");

  test::LogCapture logs;
  // Two rounds with new cursors show that the failure is not remembered: the broken folder is
  // tried and warned about in each sweep.
  for (int sweep = 0; sweep < 2; ++sweep) {
    logs.clear();
    clear_tasks();
    TagSweepCursors cursors;
    EXPECT_EQ(tag_guardian_sweep(*state, cursors), 2u);
    EXPECT_EQ(tagged_ids(primary->uuid(), 1).size(), 1u);
    EXPECT_EQ(tagged_ids(primary->uuid(), 3).size(), 1u);
    const auto warnings = logs.matching("[TagGuardian] Skipped directory #2: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "[TagGuardian] Skipped directory #2: Internal error: Database error: no such table: image_tags");
  }
}

TEST_F(GuardiansTest, ATagSweepEndsWhenALibraryDatabaseCannotListItsDirectories) {
  add_directory(*primary, {.id = 1, .path = folder("one")});
  test::ImageLibrary images(*primary);
  add_images(images, 1, folder("one"));
  auto mounted = mount_other();
  // The damage is in the library's own database and not in one folder's. Without the list of
  // directories nothing can be skipped, so the error ends the sweep.
  mounted->pool().get()->exec("DROP TABLE watch_directories");

  TagSweepCursors cursors;
  try {
    // The primary library is swept first. Its task is therefore already in the queue when the
    // listing of the mounted library throws.
    tag_guardian_sweep(*state, cursors);
    FAIL() << "the sweep should end";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.text(), "Internal error: Database error: no such table: watch_directories");
  }
  // The primary library's task, found before the failure, stays queued and is announced.
  EXPECT_EQ(tagged_ids(primary->uuid(), 1).size(), 1u);
  // The announcement must go out although the sweep ended with an error; the count covers what was
  // queued until then.
  EXPECT_EQ(queued_events(), (std::vector<json>{{{"count", 1}, {"task_types", json::array({"tag"})}}}));
}

// ---------------------------------------------------------------------------
// Age sweep
// ---------------------------------------------------------------------------

TEST_F(GuardiansTest, AgeSweepQueuesPicturesWithoutResultsOfDirectoriesAskingForThemInEveryLibrary) {
  test::ImageLibrary images(*primary);
  const std::vector<Directory> directories{
      {.id = 1, .path = folder("one")},
      {.id = 2, .path = folder("broken")},
      {.id = 3, .path = folder("three")},
      {.id = 4, .path = folder("age0"), .auto_age_detect = "0"},
      {.id = 5, .path = folder("agenull"), .auto_age_detect = "NULL"},
      {.id = 6, .path = folder("disabled"), .enabled = "0"},
      {.id = 7, .path = folder("nodb"), .database = false},
      // The age path does not ask whether the folder is there: its tasks find out.
      {.id = 8, .path = "/quillmarsh-no-such-drive/photos"},
  };
  std::map<std::int64_t, std::int64_t> untagged;
  for (const auto& directory : directories) {
    add_directory(*primary, directory);
    if (directory.database) untagged[directory.id] = add_images(images, directory.id, directory.path);
  }
  // Directory 2 keeps its database but loses the table that the age query needs. It stands between
  // good folders, so the test also shows that the sweep goes on after it.
  primary->directory_dbs().get_pool(2).get()->exec("DROP TABLE image_files");
  auto mounted = mount_other();
  test::ImageLibrary mounted_images(*mounted);
  add_directory(*mounted, {.id = 1, .path = folder("mounted")});
  const auto mounted_picture = add_images(mounted_images, 1, folder("mounted"));

  test::LogCapture logs;
  age_guardian_sweep(*state);

  auto queued = payloads("age_detect");
  // A set, since the comparison is about which pictures were queued and not about their order. The
  // size check further down rules out duplicates that the set would hide.
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> found;
  for (const auto& payload : queued) {
    // Age tasks are queued with priority 10, whereas the tag sweep above uses 0.
    EXPECT_EQ(payload["(priority)"], 10);
    found.emplace(payload["library_id"], payload["directory_id"], payload["image_id"]);
  }
  // The untagged picture and the tagged one lack results; the aged picture and the video are left out.
  EXPECT_EQ(found, (std::set<std::tuple<std::string, std::int64_t, std::int64_t>>{
                       {primary->uuid(), 1, untagged[1]},
                       {primary->uuid(), 1, untagged[1] + 1},
                       {primary->uuid(), 3, untagged[3]},
                       {primary->uuid(), 3, untagged[3] + 1},
                       {primary->uuid(), 8, untagged[8]},
                       {primary->uuid(), 8, untagged[8] + 1},
                       {mounted->uuid(), 1, mounted_picture},
                       {mounted->uuid(), 1, mounted_picture + 1},
                   }));
  // Two pictures from each of directories 1, 3 and 8 and from the mounted one make eight.
  ASSERT_EQ(queued.size(), 8u);
  EXPECT_EQ(queued.back()["library_id"], mounted->uuid());
  EXPECT_EQ(queued[0], (json{{"directory_id", 1},
                             {"image_id", untagged[1]},
                             {"image_path", folder("one") + "/untagged.png"},
                             {"library_id", primary->uuid()},
                             {"(priority)", 10}}));

  const auto broken = logs.matching("[TaskQueue] Age guardian skipped directory #2: ");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].level, spdlog::level::warn);
  EXPECT_EQ(broken[0].message,
            "[TaskQueue] Age guardian skipped directory #2: Internal error: Database error: no such table: image_files");
  EXPECT_EQ(logs.matching("[TaskQueue] Age guardian skipped directory #7: Internal error: ").size(), 1u);
  // Directories 2 and 7 account for both warnings. Folders that are disabled or do not ask for age
  // detection are passed over without a line.
  EXPECT_EQ(logs.matching("skipped directory").size(), 2u);
  EXPECT_FALSE(fs::exists(primary->directory_dbs().database_path(7)));

  EXPECT_EQ(queued_events(), (std::vector<json>{{{"count", 8}, {"task_types", json::array({"age_detect"})}}}));

  // The pictures still lack results, but their tasks are waiting, so the second sweep adds nothing
  // and sends no event.
  age_guardian_sweep(*state);
  EXPECT_EQ(payloads("age_detect").size(), 8u);
  EXPECT_TRUE(queued_events().empty());
}

TEST_F(GuardiansTest, AnAgeSweepEndsWhenALibraryDatabaseCannotListItsDirectories) {
  add_directory(*primary, {.id = 1, .path = folder("one")});
  test::ImageLibrary images(*primary);
  add_images(images, 1, folder("one"));
  auto mounted = mount_other();
  // The same damage as in the tag test: a library that cannot list its directories ends the sweep,
  // while a broken folder is just skipped.
  mounted->pool().get()->exec("DROP TABLE watch_directories");

  try {
    age_guardian_sweep(*state);
    FAIL() << "the sweep should end";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.text(), "Internal error: Database error: no such table: watch_directories");
  }
  // The untagged and the tagged picture of the primary library, queued before the mounted library
  // failed. Age detection does not depend on tags.
  EXPECT_EQ(payloads("age_detect").size(), 2u);
  EXPECT_EQ(queued_events(), (std::vector<json>{{{"count", 2}, {"task_types", json::array({"age_detect"})}}}));
}

// ---------------------------------------------------------------------------
// The loops
// ---------------------------------------------------------------------------

TEST_F(GuardiansTest, TheAgeGuardianLogsNothingBetweenStartAndStopWhileTheDetectorIsStopped) {
  // With debug lines captured as well, the exact list of messages below proves that the age
  // guardian is silent about its skips, unlike the tag guardian.
  DebugLogging debug;
  test::LogCapture logs;
  FakeSidecars sidecars;
  auto setup = quick(sidecars);
  // Should a sweep run after all, this error would be logged as a guardian error and break the
  // comparison of messages.
  setup.age_sweep = [](const services::ServiceContext&) { throw std::logic_error("no sweep may run"); };
  start(&run_age_guardian, setup);
  // Three looks mean that the guardian waited and looked again, so its silence covers repeated
  // skips and not just the first.
  ASSERT_TRUE(test::eventually([&] { return *sidecars.looks >= 3; }));
  stop();
  EXPECT_EQ(messages_of(logs),
            (std::vector<std::string>{"[TaskQueue] Age guardian started", "[TaskQueue] Age guardian stopped"}));

  // Without any lookup at all every add-on counts as stopped.
  logs.clear();
  setup.sidecars = nullptr;
  start(&run_age_guardian, setup);
  // With no lookup there is nothing to count, so the start line is the sign that the loop is
  // running.
  ASSERT_TRUE(test::eventually([&] { return logs.contains("[TaskQueue] Age guardian started"); }));
  stop();
  EXPECT_EQ(messages_of(logs),
            (std::vector<std::string>{"[TaskQueue] Age guardian started", "[TaskQueue] Age guardian stopped"}));
}

TEST_F(GuardiansTest, TheTagGuardianLogsItsSkipAtEachLookWhileTheTaggerIsStopped) {
  DebugLogging debug;
  test::LogCapture logs;
  FakeSidecars sidecars;
  auto setup = quick(sidecars);
  setup.tag_sweep = [](const services::ServiceContext&, TagSweepCursors&) -> std::uint32_t {
    throw std::logic_error("no sweep may run");
  };
  start(&run_tag_guardian, setup);
  // Waits for the skip line itself rather than for the lookup count, since a look is counted
  // before its line is logged.
  ASSERT_TRUE(test::eventually(
      [&] { return logs.matching("[TagGuardian] auto-tagger addon not running, skipping sweep").size() >= 3; }));
  stop();
  const auto messages = messages_of(logs);
  // At least three skips between the start line and the stop line.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages.front(), "[TaskQueue] Tag guardian started");
  EXPECT_EQ(messages.back(), "[TaskQueue] Tag guardian stopped");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i)
    EXPECT_EQ(messages[i], "[TagGuardian] auto-tagger addon not running, skipping sweep");
  // One skip line for each look. The numbers can be compared because stop() has joined the thread
  // and neither grows any more.
  EXPECT_EQ(static_cast<int>(messages.size()) - 2, sidecars.looks->load());
  for (const auto& line : logs.matching("skipping sweep")) EXPECT_EQ(line.level, spdlog::level::debug);
}

TEST_F(GuardiansTest, ASweepThatThrowsIsLoggedAsAJoinErrorAndTheNextSweepRuns) {
  test::LogCapture logs;
  FakeSidecars sidecars{.running = true};
  auto setup = quick(sidecars);
  auto tag_sweeps = std::make_shared<std::atomic<int>>(0);
  auto age_sweeps = std::make_shared<std::atomic<int>>(0);
  setup.tag_sweep = [tag_sweeps](const services::ServiceContext&, TagSweepCursors&) -> std::uint32_t {
    // Four outcomes in turn: a foreign exception, a domain error, a sweep that queued 2 tasks and,
    // from then on, sweeps that queued none.
    const int sweep = ++*tag_sweeps;
    if (sweep == 1) throw std::runtime_error("tag boom");
    if (sweep == 2) throw util::DomainError::internal("Database error: disk I/O error");
    return sweep == 3 ? 2 : 0;
  };
  setup.age_sweep = [age_sweeps](const services::ServiceContext&) {
    if (++*age_sweeps == 1) throw std::runtime_error("age boom");
  };
  start(&run_tag_guardian, setup);
  start(&run_age_guardian, setup);
  // The fourth tag sweep starts after the third was dealt with on the same thread, so both errors
  // and the count are in the log by then.
  ASSERT_TRUE(test::eventually([&] { return *tag_sweeps >= 4 && *age_sweeps >= 2; }));
  stop();

  const auto tag_errors = logs.matching("[TaskQueue] Tag guardian error: ");
  ASSERT_EQ(tag_errors.size(), 2u);
  // An exception that is no domain error is wrapped as a join error with its text kept. The domain
  // error below passes with its own text and without that wrapping.
  EXPECT_EQ(tag_errors[0].message, "[TaskQueue] Tag guardian error: Internal error: Task join error: tag boom");
  EXPECT_EQ(tag_errors[0].level, spdlog::level::err);
  EXPECT_EQ(tag_errors[1].message, "[TaskQueue] Tag guardian error: Internal error: Database error: disk I/O error");
  // A count is logged once; a sweep that queued nothing says nothing.
  EXPECT_EQ(logs.matching("[TagGuardian] Queued 2 tag tasks for untagged images").size(), 1u);
  EXPECT_EQ(logs.matching("[TagGuardian] Queued").size(), 1u);

  const auto age_errors = logs.matching("[TaskQueue] Age guardian error: ");
  ASSERT_EQ(age_errors.size(), 1u);
  EXPECT_EQ(age_errors[0].message, "[TaskQueue] Age guardian error: Internal error: Task join error: age boom");
}

TEST_F(GuardiansTest, ASweepInFlightWhenTheQueueStopsFinishesAndIsTheLast) {
  test::LogCapture logs;
  FakeSidecars sidecars{.running = true};
  auto setup = quick(sidecars);
  auto sweeps = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which a function stored in std::function must allow; a plain
  // future can only be moved.
  setup.tag_sweep = [sweeps, finish = release->get_future().share()](const services::ServiceContext&,
                                                                      TagSweepCursors&) -> std::uint32_t {
    // Counted before it blocks, so the test knows that the sweep is in flight and not merely about
    // to start.
    ++*sweeps;
    finish.wait();
    return 4;
  };
  start(&run_tag_guardian, setup);
  ASSERT_TRUE(test::eventually([&] { return *sweeps == 1; }));
  // stop() joins the guardian, which is held inside the sweep. Called on this thread it would wait
  // forever, as the release comes later.
  std::thread stopper([&] { stop(); });
  // The release has to wait for the cleared flag. Otherwise the sweep could end early and the
  // guardian begin another one.
  ASSERT_TRUE(test::eventually([&] { return !state->tasks->running.load(); }));
  release->set_value();
  stopper.join();

  EXPECT_EQ(sweeps->load(), 1);
  const auto messages = messages_of(logs);
  // The result of the sweep that was in flight is still logged, between the request to stop and
  // the stop line.
  EXPECT_EQ(messages, (std::vector<std::string>{"[TaskQueue] Tag guardian started",
                                                "[TagGuardian] Queued 4 tag tasks for untagged images",
                                                "[TaskQueue] Tag guardian stopped"}));
}

TEST_F(GuardiansTest, TheQueueStartsBothGuardiansAndItsStopEndsTheirWaitsAtOnce) {
  test::LogCapture logs;
  QueueOptions options;  // the program's waits: 30 s and 300 s
  options.worker_count = 1;
  options.sidecars = FakeSidecars{.running = true}.lookup();
  start_task_queue(state, options);
  // Both guardians must have started before the stop is timed, or the test could miss that they
  // were waiting at all.
  ASSERT_TRUE(test::eventually([&] {
    return logs.contains("[TaskQueue] Tag guardian started") && logs.contains("[TaskQueue] Age guardian started");
  }));
  const auto before = std::chrono::steady_clock::now();
  stop_task_queue(*state);
  // The first waits are 30 s and 300 s, so an end within a second shows that the stop wakes the
  // guardians instead of letting the waits run out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(logs.contains("[TaskQueue] Tag guardian stopped"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Age guardian stopped"));
  // The detector and the tagger count as running here, so the missing line means that the stop
  // came during the first wait and did not set off a sweep.
  EXPECT_FALSE(logs.contains("[TagGuardian] Queued"));
}

TEST_F(GuardiansTest, AStartedQueueSweepsWithItsShortenedWaits) {
  const auto path = folder("one");
  add_directory(*primary, {.id = 1, .path = path});
  test::ImageLibrary images(*primary);
  add_images(images, 1, path);
  // Has to happen before the queue starts, or its worker could take the tasks before they are
  // counted.
  state->tasks->pause();  // the tasks stay queued for the test to read

  test::LogCapture logs;
  QueueOptions options;
  options.worker_count = 1;
  options.timings.age_guardian_first_wait = 1ms;
  options.timings.tag_guardian_first_wait = 1ms;
  options.timings.guardian_wait = 10ms;
  options.sidecars = FakeSidecars{.running = true}.lookup();
  start_task_queue(state, options);
  // Waits for both guardians: one tag task for the untagged picture, and two age tasks for the
  // pictures without a result.
  ASSERT_TRUE(test::eventually([&] {
    return logs.contains("[TagGuardian] Queued 1 tag tasks for untagged images") && payloads("age_detect").size() == 2;
  }));
  stop_task_queue(*state);
  EXPECT_EQ(payloads("tag").size(), 1u);
  // With a wait of 10 ms further sweeps may have run in the meantime. They find the same picture
  // with its task waiting, queue nothing and log no count.
  EXPECT_EQ(logs.matching("[TagGuardian] Queued").size(), 1u);
}

TEST(GuardianTimings, DefaultsAreTheProgramsOwn) {
  // Built with no values given, so these are the waits a queue uses when its options leave the
  // timings alone.
  const QueueTimings timings;
  EXPECT_EQ(timings.age_guardian_first_wait, 30s);
  EXPECT_EQ(timings.tag_guardian_first_wait, 300s);
  EXPECT_EQ(timings.guardian_wait, 300s);
}

}  // namespace
