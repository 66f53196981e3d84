/*
 * Exercises the per-directory databases, one SQLite file for each directory id inside the
 * `directories` folder. A manager opens or creates the file, brings its schema up to date and then
 * shares one pool for it until the database is deleted. Other tests cover listing the ids on disk,
 * the set of images without a live file and the lookup of a present file path. Each test works in
 * its own temporary root, and captured log lines show whether migrations ran. Where a test
 * prepares a file with plain SQLite, it does so in an inner scope, so that this connection is
 * closed before the code under test opens the file.
 */
#include "db/directory_db.h"

#include "db/library.h"
#include "db/migrations.h"
#include "db/schemas.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace quillmarsh;
using db::OpenMode;
using db::directory_db::DirectoryDatabaseNotFound;
using db::directory_db::DirectoryDbManager;

namespace {

// Folds the recorded migration numbers into one string such as "1,2,3", so a single comparison
// shows which ones are recorded. The query has no ORDER BY, so the text follows the order in which
// SQLite visits the rows.
std::string versions(const db::DbPool& pool) {
  return pool.get()->execAndGet("SELECT group_concat(version) FROM schema_version").getString();
}

}  // namespace

TEST(DirectoryDb, CreatePathMakesTheDatabaseAndLaterCallsShareOnePool) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  // The folder has to exist as soon as the manager is built, before any pool is requested.
  EXPECT_TRUE(std::filesystem::is_directory(root / "directories"));

  auto pool = manager.get_pool(7, OpenMode::OpenOrCreate);
  EXPECT_TRUE(std::filesystem::exists(root / "directories" / "7.db"));
  EXPECT_EQ(versions(pool), "1,2,3,4,5,6,7,8");

  // Capturing starts after the first call, so a migration line found here could only come from the
  // second one.
  test::LogCapture logs;
  // No mode is passed: the default is enough for a database that exists, while the next test shows
  // that it refuses to create one.
  auto again = manager.get_pool(7);
  EXPECT_TRUE(again.same_pool(pool));
  EXPECT_FALSE(logs.contains("[Migration]"));
}

TEST(DirectoryDb, UnknownDirectoryIsNotFoundAndNoFileAppears) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  EXPECT_THROW(manager.get_pool(8), DirectoryDatabaseNotFound);
  // A refused lookup must leave nothing behind, neither the database nor its write-ahead log;
  // otherwise a later lookup could take the leftover for a real directory.
  EXPECT_FALSE(std::filesystem::exists(root / "directories" / "8.db"));
  EXPECT_FALSE(std::filesystem::exists(root / "directories" / "8.db-wal"));
}

TEST(DirectoryDb, ExistingDatabaseFromAnOlderVersionGetsOnlyItsMissingMigrations) {
  test::TempDir root;
  std::filesystem::create_directories(root / "directories");
  {
    // Builds a database that stands at version 1: both tables without the later columns, a
    // schema_version row for 1, and one image with one file, so that the migrations have existing
    // data to work on.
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
  // Capturing starts before the manager exists, so every migration line of this open is seen.
  test::LogCapture logs;
  DirectoryDbManager manager(root.path());
  auto pool = manager.get_pool(3);
  EXPECT_EQ(versions(pool), "1,2,3,4,5,6,7,8");
  // Version 1 is already recorded in schema_version, so it has to be skipped; the remaining seven
  // bring the list to 8.
  EXPECT_FALSE(logs.contains("Applying v1:"));
  EXPECT_TRUE(logs.contains("[Migration] v2 applied successfully"));
  // The table made above has no file_extension column, so the value must have been filled in for
  // the old row during the open. The path '/m/a.PNG' yields "png", in lower case.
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
  // Had the manager kept a pool from this attempt, the later call for the same id would get it
  // back without running the schema again.
  EXPECT_THROW(manager.get_pool(4), SQLite::Exception);
  {
    // Opened without OPEN_CREATE, so this step also requires that the failed attempt left the file
    // in place.
    SQLite::Database repair(file, SQLite::OPEN_READWRITE);
    repair.exec("DROP TABLE images");
  }
  // The same manager is asked again on purpose; a new one would have an empty cache and prove
  // nothing about the failed run.
  auto pool = manager.get_pool(4);
  EXPECT_EQ(versions(pool), "1,2,3,4,5,6,7,8");
}

TEST(DirectoryDb, DeleteRemovesTheFilesAndForgetsThePool) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  auto pool = manager.get_pool(7, OpenMode::OpenOrCreate);
  // A write makes sure there is a write-ahead log on disk. Without it, the check for the -wal file
  // after the deletion would pass for no reason.
  pool.get()->exec("INSERT INTO images (filename, file_hash) VALUES ('a', 'h')");
  auto base = root / "directories" / "7.db";
  ASSERT_TRUE(std::filesystem::exists(base.string() + "-wal"));

  test::LogCapture logs;
  manager.delete_database(7);
  // The sidecars have to go with the database, since a -wal file left behind would lie beside the
  // next 7.db.
  for (auto suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(base.string() + suffix)) << suffix;
  EXPECT_EQ(logs.matching("[DirectoryDB] Deleted database for directory 7").size(), 1u);

  // A handle given out earlier still works; the next request is a new database.
  EXPECT_NO_THROW(pool.get()->exec("SELECT 1"));
  // A pool still in the cache would be returned here, so the exception shows that the manager
  // dropped it along with the file.
  EXPECT_THROW(manager.get_pool(7), DirectoryDatabaseNotFound);
  auto fresh = manager.get_pool(7, OpenMode::OpenOrCreate);
  // The old pool is still held, so two live pools are compared and the new one cannot simply have
  // taken over its place in memory.
  EXPECT_FALSE(fresh.same_pool(pool));
  // The row inserted before the deletion must not turn up in the new database.
  EXPECT_EQ(fresh.get()->execAndGet("SELECT count(*) FROM images").getInt(), 0);
}

TEST(DirectoryDb, DeleteWithOnlySidecarsRemovesThemSilently) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  auto base = root / "directories" / "9.db";
  // Only the sidecars are written; 9.db itself does not exist.
  test::write_file(base.string() + "-wal", "w");
  test::write_file(base.string() + "-shm", "s");
  test::LogCapture logs;
  manager.delete_database(9);
  EXPECT_FALSE(std::filesystem::exists(base.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(base.string() + "-shm"));
  // The "Deleted database" line belongs to the main file, so clearing away stray sidecars logs
  // nothing at all.
  EXPECT_TRUE(logs.lines().empty());
  // Id 10 has no files of any kind, and deleting it is still not an error.
  EXPECT_NO_THROW(manager.delete_database(10));
}

TEST(DirectoryDb, ListsTheIdsOfDatabaseFilesOnly) {
  test::TempDir root;
  const auto folder = root / "directories";
  std::filesystem::create_directories(folder);
  // The part before ".db" must be a whole signed 64-bit number: "+4" gives 4, "07" gives 7 and
  // "-3" stays negative. "+-7" has two signs, the twenty nines exceed the 64-bit range, and "8.DB"
  // fails because the suffix is matched by case.
  for (const char* name : {"1.db", "-3.db", "+4.db", "07.db", "x.db", "5.db-wal", "5.db-shm", "6.txt", "+-7.db",
                           "8.DB", "9.db.bak", "99999999999999999999.db"})
    test::write_file(folder / name, "");
  auto ids = db::directory_db::list_directory_db_ids(folder);
  // Directory iteration has no defined order, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-3, 1, 4, 7}));
  // A folder that does not exist gives an empty list instead of an exception.
  EXPECT_TRUE(db::directory_db::list_directory_db_ids(root / "missing").empty());

  EXPECT_TRUE(db::directory_db::directory_db_exists(folder, 1));
  EXPECT_TRUE(db::directory_db::directory_db_exists(folder, -3));
  // Only 5.db-wal and 5.db-shm are there, and sidecars alone do not make a database.
  EXPECT_FALSE(db::directory_db::directory_db_exists(folder, 5));
  std::filesystem::create_directory(folder / "12.db");
  EXPECT_TRUE(db::directory_db::directory_db_exists(folder, 12));  // any kind of entry counts
  std::filesystem::create_symlink(folder / "nowhere.db", folder / "13.db");
  EXPECT_FALSE(db::directory_db::directory_db_exists(folder, 13));  // a dangling link does not
}

namespace {

// Reads the ids from images_without_live_file and checks them against a direct query over the two
// base tables, so every call also proves that the set agrees with the data. A mismatch is recorded
// as a failure but does not stop the calling test.
std::vector<std::int64_t> without_live_file(SQLite::Database& db) {
  std::vector<std::int64_t> ids;
  SQLite::Statement query(db, "SELECT image_id FROM images_without_live_file ORDER BY image_id");
  while (query.executeStep()) ids.push_back(query.getColumn(0).getInt64());
  // The set is exactly the images that no list may show.
  std::vector<std::int64_t> probed;
  // A file is live when its status is anything but 'missing' and it has no curation_discarded_at.
  // One live file is enough to keep its image out of the result.
  SQLite::Statement probe(db,
                          "SELECT id FROM images i WHERE NOT EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = "
                          "i.id AND f.file_status != 'missing' AND f.curation_discarded_at IS NULL) ORDER BY id");
  while (probe.executeStep()) probed.push_back(probe.getColumn(0).getInt64());
  EXPECT_EQ(ids, probed);
  return ids;
}

// The hash is built from the id, 'h5' for id 5, because file_hash must be unique; the file name
// may repeat.
void add_image(SQLite::Database& db, std::int64_t id) {
  db.exec("INSERT INTO images (id, filename, file_hash) VALUES (" + std::to_string(id) + ", 'f', 'h" +
          std::to_string(id) + "')");
}

}  // namespace

TEST(DirectoryDb, ImagesWithoutALiveFileFollowEveryWrite) {
  test::TempDir root;
  DirectoryDbManager manager(root.path());
  // The connection handle is kept for the whole test because db below is only a reference into it.
  auto connection = manager.get_pool(1, OpenMode::OpenOrCreate).get();
  auto& db = *connection;
  using Ids = std::vector<std::int64_t>;

  add_image(db, 1);
  // An image without any file row belongs to the set from the moment it is inserted.
  EXPECT_EQ(without_live_file(db), Ids{1});
  db.exec("INSERT INTO image_files (id, image_id, original_path) VALUES (10, 1, '/a')");
  EXPECT_EQ(without_live_file(db), Ids{});
  add_image(db, 2);
  db.exec("INSERT INTO image_files (id, image_id, original_path, file_status) VALUES (20, 2, '/b', 'missing')");
  EXPECT_EQ(without_live_file(db), Ids{2});
  // An offline drive still counts as live; of the statuses, only 'missing' does not.
  db.exec("UPDATE image_files SET file_status = 'drive_offline' WHERE id = 20");
  EXPECT_EQ(without_live_file(db), Ids{});
  // The status of file 10 stays at its default here, so the discard mark alone is enough to end
  // its life.
  db.exec("UPDATE image_files SET curation_discarded_at = '2024-01-01' WHERE id = 10");
  EXPECT_EQ(without_live_file(db), Ids{1});
  // Image 1 now has a discarded file 10 and a live file 11, and the live one decides.
  db.exec("INSERT INTO image_files (id, image_id, original_path) VALUES (11, 1, '/c')");
  EXPECT_EQ(without_live_file(db), Ids{});
  db.exec("DELETE FROM image_files WHERE id = 11");
  EXPECT_EQ(without_live_file(db), Ids{1});
  // One write changes two images: image 1 gains the live file 20 and leaves the set, while image 2
  // loses its only file and enters it.
  db.exec("UPDATE image_files SET image_id = 1 WHERE id = 20");  // a file moves to another image
  EXPECT_EQ(without_live_file(db), Ids{2});
  // Image 2 has no files left, so no foreign key stands in the way of the new id, and the set has
  // to follow it.
  db.exec("UPDATE images SET id = 5 WHERE id = 2");
  EXPECT_EQ(without_live_file(db), Ids{5});
  db.exec("DELETE FROM images WHERE id = 5");
  // Image 1 still owns files 10 and 20. Their removal must not bring its id back into the set once
  // the image is gone.
  db.exec("DELETE FROM images WHERE id = 1");  // its files go with it
  EXPECT_EQ(without_live_file(db), Ids{});
}

TEST(DirectoryDb, ImagesWithoutALiveFileAreFoundInDatabasesWrittenBefore) {
  test::TempDir root;
  {
    SQLite::Database db((root / "old.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(db::DIRECTORY_SCHEMA);
    // Takes all migrations but the last, which leaves a database as it stood just before that one.
    const std::vector<db::migrations::Migration> earlier(db::migrations::DIRECTORY_MIGRATIONS.begin(),
                                                          db::migrations::DIRECTORY_MIGRATIONS.end() - 1);
    db::migrations::run_migrations(db, earlier);
    // Covers the three situations: image 1 gets an available file, image 2 a missing one and image
    // 3 none, hence the expected {2, 3}.
    for (std::int64_t id : {1, 2, 3}) add_image(db, id);
    db.exec("INSERT INTO image_files (image_id, original_path) VALUES (1, '/a')");
    db.exec("INSERT INTO image_files (image_id, original_path, file_status) VALUES (2, '/b', 'missing')");
  }
  SQLite::Database db((root / "old.db").string(), SQLite::OPEN_READWRITE);
  // The rows were written before the last migration ran, so the set has to cover them and not only
  // later writes. The local variable does not hide the namespace here, because a name in front of
  // :: is looked up among namespaces and types only.
  db::directory_db::init_directory_schema(db);
  EXPECT_EQ(without_live_file(db), (std::vector<std::int64_t>{2, 3}));
}

TEST(DirectoryDb, FindsThePresentFileOfAnImage) {
  test::TempDir root;
  auto library = db::library::Library::open(root.path(), "Lookups");
  {
    auto pool = library->directory_dbs().get_pool(4, db::OpenMode::OpenOrCreate);
    auto connection = pool.get();
    // Image 1 has an absent file ahead of its present one, so taking the first row would give the
    // wrong path. The test creates none of these files, so the answer rests on the file_exists
    // column.
    connection->exec(
        "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1'), (2, 'b.png', 'h2');"
        "INSERT INTO image_files (image_id, original_path, file_exists) VALUES"
        " (1, '/old/a.png', 0), (1, '/new/a.png', 1), (2, '/gone/b.png', 0);");
  }
  auto& manager = library->directory_dbs();
  EXPECT_EQ(db::directory_db::find_present_image_path(manager, 4, 1), "/new/a.png");
  EXPECT_EQ(db::directory_db::find_present_image_path(manager, 4, 2), std::nullopt);
  // Directory 5 has no database. The lookup reports that as no path, not as an exception, and the
  // next check makes sure that it did not create the file.
  EXPECT_EQ(db::directory_db::find_present_image_path(manager, 5, 1), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(library->directory_dbs().database_path(5)));
}
