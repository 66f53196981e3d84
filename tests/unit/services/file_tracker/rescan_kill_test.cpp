// A fast scan killed while it writes its batches: what it committed stays,
// the database is sound, and the next scan records the rest exactly once.
// The scan runs in a child process made before this process starts any
// thread, so the child owns a whole program state of its own.
#include "app/state.h"
#include "services/file_tracker/rescan.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <string>

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

constexpr int FILES = 30000;

// A 1 x 1 PNG; bytes after its end make each file's content its own.
const std::string ONE_PIXEL_PNG(
    "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00"
    "\x00\nIDATx\x9c" "c\x00\x01\x00\x00\x05\x00\x01\r\n-\xb4\x00\x00\x00\x00IEND\xae" "B`\x82",
    67);

void register_directory(app::AppState& state, const std::filesystem::path& folder) {
  auto library = state.libraries.primary();
  library->pool().get()->exec("INSERT OR IGNORE INTO watch_directories (id, path, name) VALUES (1, '" +
                              folder.string() + "', 'pictures')");
  library->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
}

services::file_tracker::ScanResult scan(const std::filesystem::path& data, const std::filesystem::path& folder) {
  auto state = app::AppState::create(data, 0, 1);
  register_directory(*state, folder);
  return services::file_tracker::rescan_directory(state, *state->libraries.primary(),
                                                  {1, folder.string(), true, false, true});
}

// path -> image id, as committed.
std::map<std::string, std::int64_t> recorded(const std::filesystem::path& database) {
  std::map<std::string, std::int64_t> rows;
  try {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement query(db, "SELECT original_path, image_id FROM image_files");
    while (query.executeStep()) rows.emplace(query.getColumn(0).getString(), query.getColumn(1).getInt64());
  } catch (const SQLite::Exception&) {
    // Not created yet, or its schema not yet written.
    rows.clear();
  }
  return rows;
}

TEST(RescanKill, AKilledScanKeepsWhatItCommittedAndTheNextScanRecordsTheRest) {
  test::TempDir data, pictures;
  for (int i = 0; i < FILES; ++i) {
    const auto folder = pictures / ("f" + std::to_string(i / 500));
    if (i % 500 == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder / ("p" + std::to_string(i) + ".png"), std::ios::binary) << ONE_PIXEL_PNG << i;
  }
  const auto database = data / "directories" / "1.db";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      scan(data.path(), pictures.path());
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }

  // Killed as soon as a first batch is committed, long before the last.
  std::map<std::string, std::int64_t> before;
  const bool committed = test::eventually([&] {
    before = recorded(database);
    return !before.empty();
  }, 60s);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(committed) << "the scan committed nothing";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed";
  ASSERT_LT(before.size(), static_cast<std::size_t>(FILES));

  // Everything seen committed is still there, unchanged; the database is sound.
  const auto after_kill = recorded(database);
  for (const auto& [path, image] : before) {
    auto kept = after_kill.find(path);
    ASSERT_NE(kept, after_kill.end()) << path;
    EXPECT_EQ(kept->second, image) << path;
  }
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }

  // The next scan records the rest, each file once.
  const auto result = scan(data.path(), pictures.path());
  EXPECT_EQ(result.found, static_cast<std::uint64_t>(FILES));
  EXPECT_EQ(result.imported + result.duplicates, static_cast<std::uint64_t>(FILES));
  EXPECT_EQ(result.duplicates, after_kill.size());
  EXPECT_EQ(result.errors, 0u);
  const auto complete = recorded(database);
  EXPECT_EQ(complete.size(), static_cast<std::size_t>(FILES));
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM images").getInt64(), FILES);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  auto state = app::AppState::create(data.path(), 0, 1);
  EXPECT_EQ(state->libraries.primary()->pool().get()->execAndGet(
                "SELECT image_count FROM watch_directories WHERE id = 1").getInt64(),
            FILES);
}

}  // namespace
