/*
 * Tests the start-up mounting of libraries and the grant of asset access to their watched
 * directories. The fixture builds a real application state on a temporary directory and writes
 * rows straight into the primary library's database; the tests then run the start-up functions and
 * read the outcome from the log, the set of mounted libraries, the last_mounted_at column and the
 * asset scope. Rows have to be in place before the function that reads them is called.
 */
#include "app/state.h"
#include "shell/shell.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Each test gets its own state and directories, so rows and mounts do not carry over to the next.
struct AutoMount : ::testing::Test {
  void SetUp() override { state = app::AppState::create(data.path(), 8790, 1); }

  void add_row(const std::string& uuid, const std::string& name, const std::filesystem::path& path, int auto_mount,
               int order) {
    auto connection = state->libraries.primary()->pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, uuid);
    insert.bind(2, name);
    insert.bind(3, path.string());
    insert.bind(4, auto_mount);
    insert.bind(5, order);
    insert.exec();
  }

  // Gives nothing both for a row that was not stamped and for a uuid without a row, so a negative
  // check relies on the row having been added.
  std::optional<std::string> last_mounted(const std::string& uuid) {
    auto connection = state->libraries.primary()->pool().get();
    SQLite::Statement query(*connection, "SELECT last_mounted_at FROM mounted_libraries WHERE uuid = ?");
    query.bind(1, uuid);
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
    return query.getColumn(0).getString();
  }

  // A library root that already holds library.db, and its uuid.
  std::string make_library(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    // The name "made" differs from the names the tests put in their rows, which shows later whose
    // name a mounted library carries.
    return db::library::Library::open(root, "made")->uuid();
  }

  void add_watch_directory(const db::library::Library& library, const std::filesystem::path& dir, int enabled) {
    auto connection = library.pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, enabled) VALUES (?, ?)");
    insert.bind(1, dir.string());
    insert.bind(2, enabled);
    insert.exec();
  }

  // The state is declared after the directories and so destroyed before them; its databases are
  // let go before their files are removed.
  test::TempDir data;
  test::TempDir roots;
  std::shared_ptr<app::AppState> state;
};

TEST_F(AutoMount, MountsMarkedLibrariesInOrderAndStampsThem) {
  const auto first = make_library(roots / "zero");
  const auto second = make_library(roots / "one");
  const auto third = make_library(roots / "two");
  // Inserted as 2, 0, 1, so the expected order can come from mount_order alone and not from the
  // order of insertion.
  add_row(third, "Two", roots / "two", 1, 2);
  add_row(first, "Zero", roots / "zero", 1, 0);
  add_row(second, "One", roots / "one", 1, 1);
  // Shares its path with "One" but is not marked; a mount attempt for it would raise the count of
  // log lines above three.
  add_row("unmarked", "Manual", roots / "one", 0, 3);

  test::LogCapture log;
  app::auto_mount_libraries(*state);
  auto mounted = log.matching("[Libraries] Auto-mounted library");
  // An assertion that ends the test, because the indexing below needs three entries.
  ASSERT_EQ(mounted.size(), 3u);
  EXPECT_EQ(mounted[0].message, "[Libraries] Auto-mounted library 'Zero' from " + (roots / "zero").string());
  EXPECT_EQ(mounted[1].message, "[Libraries] Auto-mounted library 'One' from " + (roots / "one").string());
  EXPECT_EQ(mounted[2].message, "[Libraries] Auto-mounted library 'Two' from " + (roots / "two").string());
  EXPECT_EQ(mounted[0].target, "quillmarsh_lib::server::state");
  for (const auto& uuid : {first, second, third}) {
    EXPECT_TRUE(state->libraries.is_mounted(uuid)) << uuid;
    EXPECT_TRUE(last_mounted(uuid)) << uuid;
  }
  EXPECT_FALSE(last_mounted("unmarked"));
  // The library was created as "made", so the name shown after mounting comes from the row.
  EXPECT_EQ(state->libraries.get_library(second)->name(), "One");
}

// Two ways for the database to be unavailable: there is no library.db at all, or the name belongs
// to a directory.
TEST_F(AutoMount, ARootWithoutItsDatabaseIsSkippedAndLeftUntouched) {
  std::filesystem::create_directories(roots / "gone");
  std::filesystem::create_directories(roots / "odd" / "library.db");
  add_row("gone-uuid", "Gone", roots / "gone", 1, 0);
  add_row("odd-uuid", "Odd", roots / "odd", 1, 1);

  test::LogCapture log;
  app::auto_mount_libraries(*state);
  auto skipped = log.matching("[Libraries] Skipping auto-mount");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].message,
            "[Libraries] Skipping auto-mount for 'Gone' at " + (roots / "gone").string() + ": library.db is unavailable");
  EXPECT_EQ(skipped[0].level, spdlog::level::warn);
  // Opening a library creates its database, as make_library() does, so an empty directory shows
  // that the root was not opened.
  EXPECT_TRUE(std::filesystem::is_empty(roots / "gone"));
  EXPECT_FALSE(state->libraries.is_mounted("gone-uuid"));
  EXPECT_FALSE(last_mounted("gone-uuid"));
}

// The uuid in the library's own database decides what it is mounted as. The time stamp still goes
// to the row that asked for the mount, under the expected uuid.
TEST_F(AutoMount, AUuidMismatchIsReportedAndTheLibraryMountedUnderItsOwn) {
  const auto actual = make_library(roots / "lib");
  add_row("expected-uuid", "Lib", roots / "lib", 1, 0);
  test::LogCapture log;
  app::auto_mount_libraries(*state);
  EXPECT_TRUE(log.contains("[Libraries] UUID mismatch for 'Lib': expected expected-uuid, got " + actual));
  EXPECT_TRUE(state->libraries.is_mounted(actual));
  EXPECT_TRUE(last_mounted("expected-uuid"));
}

TEST_F(AutoMount, NoMarkedRowsMeansNothingLogged) {
  test::LogCapture log;
  app::auto_mount_libraries(*state);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AutoMount, EveryWatchedDirectoryOfEveryLibraryGetsAssetAccess) {
  const auto mounted_uuid = make_library(roots / "other");
  add_row(mounted_uuid, "Other", roots / "other", 1, 0);
  app::auto_mount_libraries(*state);

  // Written after mounting, because the rows go through the open library's own connection pool.
  // The enabled flag differs on purpose: access is granted for disabled directories as well.
  add_watch_directory(*state->libraries.primary(), "/media/photos", 1);
  add_watch_directory(*state->libraries.primary(), "/media/disabled", 0);
  add_watch_directory(*state->libraries.get_library(mounted_uuid), "/mnt/other", 1);

  // Before the setup step fills the slot nothing happens.
  app::allow_all_watch_directories(*state);
  auto scope = std::make_shared<shell::AssetScope>();
  EXPECT_FALSE(scope->is_allowed("/media/photos/a.png"));

  // Filling the slot grants nothing by itself; the second call has to read the directories again.
  state->asset_scope.set(scope);
  app::allow_all_watch_directories(*state);
  EXPECT_TRUE(scope->is_allowed("/media/photos/2024/a.png"));
  EXPECT_TRUE(scope->is_allowed("/media/disabled/a.png"));
  EXPECT_TRUE(scope->is_allowed("/mnt/other/deep/er/b.mp4"));
  EXPECT_FALSE(scope->is_allowed("/media/elsewhere/a.png"));
}

TEST_F(AutoMount, ALinkedDirectoryIsAllowedUnderBothSpellings) {
  auto scope = std::make_shared<shell::AssetScope>();
  state->asset_scope.set(scope);
  std::filesystem::create_directories(roots / "real");
  std::filesystem::create_directory_symlink(roots / "real", roots / "link");
  // Only the link is passed in, yet both its own spelling and the resolved target must be allowed,
  // since a file may be asked for by either path.
  app::allow_asset_directory(*state, (roots / "link").string());
  EXPECT_TRUE(scope->is_allowed(roots / "link" / "a.png"));
  EXPECT_TRUE(scope->is_allowed(std::filesystem::canonical(roots / "real") / "a.png"));
}

}  // namespace
