// The migration fixtures themselves: the version 1 directory databases are
// brought up to date by the program's own opening, the digest sees every
// copied value and no row order, and the bulk writer writes what it is asked.
#include "db/directory_db.h"
#include "db/library.h"
#include "support/migration_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace fixture = quillmarsh::test::migration_fixture;

namespace {

// Reads the first column of the first row as an integer, so a check can be a single SQL
// expression; a comparison such as MIN(...) = 300 comes back as 1 or 0. A query without a row
// throws and fails the test, but a NULL reads as 0, as MAX gives over an empty table.
std::int64_t count(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement query(db, sql);
  if (!query.executeStep()) throw std::runtime_error("no row for " + sql);
  return query.getColumn(0).getInt64();
}

std::set<std::string> columns(SQLite::Database& db, const std::string& table) {
  std::set<std::string> names;
  SQLite::Statement query(db, "SELECT name FROM pragma_table_info('" + table + "')");
  while (query.executeStep()) names.insert(query.getColumn(0).getString());
  return names;
}

TEST(MigrationFixture, VersionOneDatabasesAreBroughtUpToDateByTheProgramsOpening) {
  test::TestServer server;
  test::TempDir base;
  const auto layout = fixture::make_wide_layout(server.state(), base.path());
  const auto file = layout.acceptance.directories / "4.db";
  {
    // Read-only, so looking cannot upgrade the file, and the block closes it before the digest is
    // taken and the manager opens the same database.
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_version"), 1);
    EXPECT_EQ(columns(db, "images").size(), 30u);
    EXPECT_EQ(columns(db, "image_files").count("file_extension"), 0u);
    EXPECT_EQ(columns(db, "image_files").count("curation_discarded_at"), 0u);
    EXPECT_EQ(count(db, "SELECT typeof(is_favorite) = 'text' FROM images WHERE id = 4004"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM images WHERE id = 4002 AND prompt IS NULL AND width IS NULL"
                        " AND file_modified_at IS NULL"),
              1);
  }
  // Taken before get_pool(4) opens the file, so the comparison at the end spans the whole upgrade.
  // It can only hold if the digest leaves out the columns the upgrade adds.
  const auto before = fixture::source_digest(file);

  auto& manager = server.state().libraries.primary()->directory_dbs();
  {
    auto pool = manager.get_pool(4);
    auto connection = pool.get();
    EXPECT_EQ(count(*connection, "SELECT MAX(version) FROM schema_version"), 8);
    const auto file_columns = columns(*connection, "image_files");
    for (const char* name : {"file_extension", "curation_original_path", "curation_discarded_at"}) {
      EXPECT_EQ(file_columns.count(name), 1u) << name;
    }
    EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'images_without_live_file'"), 1);
    EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM images"), 4);
  }
  EXPECT_EQ(fixture::source_digest(file), before);
}

TEST(MigrationFixture, AcceptanceLayoutHoldsTheIssuesRows) {
  test::TestServer server;
  test::TempDir base;
  const auto layout = fixture::make_acceptance_layout(server.state(), base.path());
  for (const auto& path : layout.a_files) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(base.path() / "legacy.png"));
  for (const char* name : {"1.db", "2.db", "notes.txt", "abc.db", "3.db.bak", "7.db-wal"}) {
    EXPECT_TRUE(fs::exists(layout.directories / name)) << name;
  }
  // Directory 3 is among the three watched rows counted below, but it has no database.
  EXPECT_FALSE(fs::exists(layout.directories / "3.db"));
  auto connection = server.state().libraries.primary()->pool().get();
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM watch_directories"), 3);
  EXPECT_EQ(count(*connection, "SELECT COUNT(*) FROM images WHERE file_hash = 'h1'"), 1);
  EXPECT_EQ(count(*connection, "SELECT cover_image_id FROM collections WHERE id = " +
                                   std::to_string(layout.collection_id)),
            layout.legacy_image_id);
  SQLite::Database one((layout.directories / "1.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(count(one, "SELECT COUNT(*) FROM images"), 3);
  EXPECT_EQ(count(one, "SELECT COUNT(*) FROM image_tags"), 6);
  SQLite::Database two((layout.directories / "2.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(count(two, "SELECT COUNT(*) FROM images WHERE file_hash IN ('h3', 'h4')"), 2);
}

TEST(MigrationFixture, DigestSeesEachValueAndItsTypeButNotRowOrder) {
  test::TempDir dir;
  // Only the id and hash vary: "x" gives the path /x/x.png. Both rows get tags 1 and 2, so the tag
  // case below has a row to delete for image 2.
  auto row = [](std::int64_t id, const std::string& hash) {
    fixture::SourceImage image;
    image.id = id;
    image.file_hash = hash;
    image.files = {{"/x/" + hash + ".png", true}};
    image.tag_ids = {1, 2};
    return image;
  };
  fixture::write_v1_directory_db(dir / "a.db", {row(1, "x"), row(2, "y")});
  // The same rows written in the other order (row values follow the id).
  fixture::write_v1_directory_db(dir / "b.db", {row(2, "y"), row(1, "x")});
  EXPECT_EQ(fixture::source_digest(dir / "a.db"), fixture::source_digest(dir / "b.db"));

  struct Case {
    const char* name;
    const char* sql;
  };
  // Each statement changes one image in one table, so a digest that skipped that table or ignored
  // storage types would fail under the case's own name.
  const Case cases[] = {
      {"a value", "UPDATE images SET prompt = 'changed' WHERE id = 1"},
      {"a storage type", "UPDATE images SET seed = CAST('1000003' AS BLOB) WHERE id = 1"},
      {"a file row", "DELETE FROM image_files WHERE image_id = 2"},
      {"a tag row", "DELETE FROM image_tags WHERE image_id = 2 AND tag_id = 2"},
  };
  // The copies below are made from b.db but compared with a.db, which works because the two
  // digests are equal.
  const auto expected = fixture::source_digest(dir / "a.db");
  for (const auto& c : cases) {
    // The index comes from the address of c within the array, so c must stay a reference. It gives
    // case-0.db to case-3.db; a fresh name is needed because copy_file fails on an existing
    // target.
    const auto copy = dir / (std::string("case-") + std::to_string(&c - cases) + ".db");
    fs::copy_file(dir / "b.db", copy);
    {
      SQLite::Database db(copy.string(), SQLite::OPEN_READWRITE);
      db.exec(c.sql);
    }
    EXPECT_NE(fixture::source_digest(copy), expected) << c.name;
  }
}

TEST(MigrationFixture, BulkWriterWritesTheRequestedShape) {
  test::TempDir dir;
  fixture::BulkOptions options;
  options.count = 1000;
  options.hash_prefix = "a-";
  options.folder = dir / "pictures";
  options.prompt_chars = 300;
  // An average: 1000 images at 1.2 files make the 1200 file rows expected below, so some images
  // get more than one.
  options.files_per_image = 1.2;
  options.tags_per_image = 8;
  options.tag_pool = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A tenth of 1000 images, so 100 hashes must start with shared- instead of the prefix a-.
  options.shared_fraction = 0.1;
  fixture::write_bulk_v1_directory_db(dir / "1.db", options);
  SQLite::Database db((dir / "1.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM images"), 1000);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM image_files"), 1200);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM image_tags"), 8000);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM images WHERE file_hash LIKE 'shared-%'"), 100);
  // Equal minimum and maximum pin the length of every prompt that is set; both functions pass over
  // NULL.
  EXPECT_EQ(count(db, "SELECT MIN(length(prompt)) = 300 AND MAX(length(prompt)) = 300 FROM images"), 1);
  EXPECT_EQ(count(db, "SELECT MAX(version) FROM schema_version"), 1);
}

}  // namespace
