#include "db/directory_db.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillmarsh;
using db::OpenMode;
using db::directory_db::DirectoryDatabaseNotFound;
using db::directory_db::DirectoryDbManager;

namespace {

std::string versions(const db::DbPool& pool) {
  return pool.get()->execAndGet("SELECT group_concat(version) FROM schema_version").getString();
}

}  // namespace

TEST(DirectoryDb, CreatePathMakesTheDatabaseAndLaterCallsShareOnePool) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  EXPECT_TRUE(std::filesystem::is_directory(root / "directories"));

  auto pool = manager.get_pool(7, OpenMode::OpenOrCreate);
  EXPECT_TRUE(std::filesystem::exists(root / "directories" / "7.db"));
  EXPECT_EQ(versions(pool), "1,2,3,4,5,6,7");

  test::LogCapture logs;
  auto again = manager.get_pool(7);
  EXPECT_TRUE(again.same_pool(pool));
  EXPECT_FALSE(logs.contains("[Migration]"));
}

TEST(DirectoryDb, UnknownDirectoryIsNotFoundAndNoFileAppears) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  EXPECT_THROW(manager.get_pool(8), DirectoryDatabaseNotFound);
  EXPECT_FALSE(std::filesystem::exists(root / "directories" / "8.db"));
  EXPECT_FALSE(std::filesystem::exists(root / "directories" / "8.db-wal"));
}

TEST(DirectoryDb, ExistingDatabaseFromAnOlderVersionGetsOnlyItsMissingMigrations) {
  test::TempDir root;
  std::filesystem::create_directories(root / "directories");
  {
    SQLite::Database old((root / "directories" / "3.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE images (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, original_filename TEXT,"
        " file_hash TEXT NOT NULL UNIQUE, perceptual_hash TEXT, width INTEGER, height INTEGER, file_size INTEGER,"
        " duration REAL, rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),"
        " prompt TEXT, negative_prompt TEXT, model_name TEXT, sampler TEXT, seed TEXT, steps INTEGER,"
        " cfg_scale REAL, source_url TEXT, num_faces INTEGER, min_detected_age INTEGER, max_detected_age INTEGER,"
        " detected_ages TEXT, age_detection_data TEXT, is_favorite INTEGER NOT NULL DEFAULT 0, import_source TEXT,"
        " view_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')),"
        " updated_at TEXT, file_created_at TEXT, file_modified_at TEXT);"
        "CREATE TABLE image_files (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, original_path TEXT NOT NULL UNIQUE,"
        " file_exists INTEGER NOT NULL DEFAULT 1, file_status TEXT NOT NULL DEFAULT 'available'"
        " CHECK(file_status IN ('available','missing','drive_offline','unknown')), last_verified_at TEXT,"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
        "INSERT INTO schema_version VALUES (1);"
        "INSERT INTO images (filename, file_hash) VALUES ('a.PNG', 'h1');"
        "INSERT INTO image_files (image_id, original_path) VALUES (1, '/m/a.PNG');");
  }
  test::LogCapture logs;
  DirectoryDbManager manager(root.path());
  auto pool = manager.get_pool(3);
  EXPECT_EQ(versions(pool), "1,2,3,4,5,6,7");
  EXPECT_FALSE(logs.contains("Applying v1:"));
  EXPECT_TRUE(logs.contains("[Migration] v2 applied successfully"));
  EXPECT_EQ(pool.get()->execAndGet("SELECT file_extension FROM image_files").getString(), "png");
}

TEST(DirectoryDb, FailedSchemaRunCachesNothing) {
  test::TempDir root;
  std::filesystem::create_directories(root / "directories");
  auto file = (root / "directories" / "4.db").string();
  {
    // An `images` table without file_hash breaks the schema's index on it.
    SQLite::Database broken(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    broken.exec("CREATE TABLE images (id INTEGER PRIMARY KEY)");
  }
  DirectoryDbManager manager(root.path());
  EXPECT_THROW(manager.get_pool(4), SQLite::Exception);
  {
    SQLite::Database repair(file, SQLite::OPEN_READWRITE);
    repair.exec("DROP TABLE images");
  }
  auto pool = manager.get_pool(4);
  EXPECT_EQ(versions(pool), "1,2,3,4,5,6,7");
}

TEST(DirectoryDb, DeleteRemovesTheFilesAndForgetsThePool) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  auto pool = manager.get_pool(7, OpenMode::OpenOrCreate);
  pool.get()->exec("INSERT INTO images (filename, file_hash) VALUES ('a', 'h')");
  auto base = root / "directories" / "7.db";
  ASSERT_TRUE(std::filesystem::exists(base.string() + "-wal"));

  test::LogCapture logs;
  manager.delete_database(7);
  for (auto suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(base.string() + suffix)) << suffix;
  EXPECT_EQ(logs.matching("[DirectoryDB] Deleted database for directory 7").size(), 1u);

  // A handle given out earlier still works; the next request is a new database.
  EXPECT_NO_THROW(pool.get()->exec("SELECT 1"));
  EXPECT_THROW(manager.get_pool(7), DirectoryDatabaseNotFound);
  auto fresh = manager.get_pool(7, OpenMode::OpenOrCreate);
  EXPECT_FALSE(fresh.same_pool(pool));
  EXPECT_EQ(fresh.get()->execAndGet("SELECT count(*) FROM images").getInt(), 0);
}

TEST(DirectoryDb, DeleteWithOnlySidecarsRemovesThemSilently) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  auto base = root / "directories" / "9.db";
  test::write_file(base.string() + "-wal", "w");
  test::write_file(base.string() + "-shm", "s");
  test::LogCapture logs;
  manager.delete_database(9);
  EXPECT_FALSE(std::filesystem::exists(base.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(base.string() + "-shm"));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_NO_THROW(manager.delete_database(10));
}

TEST(DirectoryDb, ListsTheIdsOfDatabaseFilesOnly) {
  test::TempDir root;
  const auto folder = root / "directories";
  std::filesystem::create_directories(folder);
  for (const char* name : {"1.db", "-3.db", "+4.db", "07.db", "x.db", "5.db-wal", "5.db-shm", "6.txt", "+-7.db",
                           "8.DB", "9.db.bak", "99999999999999999999.db"})
    test::write_file(folder / name, "");
  auto ids = db::directory_db::list_directory_db_ids(folder);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-3, 1, 4, 7}));
  EXPECT_TRUE(db::directory_db::list_directory_db_ids(root / "missing").empty());

  EXPECT_TRUE(db::directory_db::directory_db_exists(folder, 1));
  EXPECT_TRUE(db::directory_db::directory_db_exists(folder, -3));
  EXPECT_FALSE(db::directory_db::directory_db_exists(folder, 5));
  std::filesystem::create_directory(folder / "12.db");
  EXPECT_TRUE(db::directory_db::directory_db_exists(folder, 12));  // any kind of entry counts
  std::filesystem::create_symlink(folder / "nowhere.db", folder / "13.db");
  EXPECT_FALSE(db::directory_db::directory_db_exists(folder, 13));  // a dangling link does not
}
