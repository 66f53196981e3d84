// After a copy into library.db: the counts of verify, the undo that takes
// back exactly what the copy added, and the deletion of the per-directory
// databases that keeps every database whose records library.db lacks or
// that collections and watch history still point into. Real databases in a
// temporary data directory; the copy's ledger rows are written here the way
// the copy writes them, one transaction per image.
#include "db/directory_db.h"
#include "server/app_error.h"
#include "services/migration/cleanup.h"
#include "services/migration/copy_run.h"
#include "services/migration/job.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/migration_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace mig = services::migration;

namespace {

// One image to be put into a per-directory database. The hash doubles as the file name, and the
// tags are ids from library.db, which may also be ids that library.db does not have.
struct SourceImage {
  std::string hash;
  std::vector<std::string> paths;
  std::vector<std::int64_t> tags;
};

// The program's state in a fresh data directory, with the helpers that
// build sources and copy them.
class MigrationRig {
 public:
  // Replaces the server's job with one made from these options. Server and rig share the same
  // object, so hooks set through job_ also act on requests that come in over HTTP.
  explicit MigrationRig(mig::MigrationJobOptions options = {}) {
    job_ = std::make_shared<mig::MigrationJob>(options);
    server_.state().migration_job = job_;
  }

  db::library::Library& library() { return *server_.state().libraries.primary(); }
  services::ServiceContext& context() { return server_.state(); }
  fs::path directories() { return library().directory_dbs().base_dir(); }
  // Builds the path only; it neither opens nor creates the database.
  fs::path db_file(std::int64_t id) { return directories() / (std::to_string(id) + ".db"); }

  // Meant for queries that give one row, such as counts. The first column is read as an integer,
  // so a NULL reads as 0.
  std::int64_t scalar(const std::string& sql) {
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }
  void exec(const std::string& sql) {
    auto connection = library().pool().get();
    connection->exec(sql);
  }

  // The new id is asked from the connection that did the insert, because SQLite keeps the last row
  // id per connection.
  std::int64_t add_tag(const std::string& name) {
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO tags (name) VALUES (?1)");
    insert.bind(1, name);
    insert.exec();
    return connection->getLastInsertRowid();
  }

  // Makes the folder as well as the row. A missing name is bound as NULL, not as an empty string.
  void add_directory(std::int64_t id, const fs::path& path, const std::optional<std::string>& name) {
    fs::create_directories(path);
    auto connection = library().pool().get();
    SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)");
    insert.bind(1, id);
    insert.bind(2, path.string());
    if (name)
      insert.bind(3, *name);
    else
      insert.bind(3);
    insert.exec();
  }

  // A per-directory database with `images`, made with the program's own
  // directory schema (tests only: no request ever creates one).
  void make_source(std::int64_t id, const std::vector<SourceImage>& images) {
    // Creating has to be asked for with OpenOrCreate; the plain get_pool used elsewhere throws
    // when the database does not exist.
    auto connection = library().directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate).get();
    for (const auto& image : images) add_source_image(*connection, image);
  }
  // Adds an image to an existing source, usually after a copy, so that library.db lacks it.
  void add_to_source(std::int64_t id, const SourceImage& image) {
    auto connection = library().directory_dbs().get_pool(id).get();
    add_source_image(*connection, image);
  }
  // Writes one image with its paths and tags. The parameter ?1 fills both the file name and the
  // hash.
  static void add_source_image(SQLite::Database& db, const SourceImage& image) {
    SQLite::Statement insert(db, "INSERT INTO images (filename, file_hash) VALUES (?1, ?1)");
    insert.bind(1, image.hash);
    insert.exec();
    // Read before the file rows are inserted, because each further insert changes the connection's
    // last row id.
    const auto image_id = db.getLastInsertRowid();
    for (const auto& path : image.paths) {
      SQLite::Statement file(db, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
      file.bind(1, image_id);
      file.bind(2, path);
      file.exec();
    }
    // The tags table is in library.db, so an id unknown there is accepted here; the gate test uses
    // this with 9999.
    for (const auto tag : image.tags) {
      SQLite::Statement tag_row(db, "INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)");
      tag_row.bind(1, image_id);
      tag_row.bind(2, tag);
      tag_row.exec();
    }
  }

  // What the copy does for one directory: each source image matched by
  // hash or inserted, its new file rows and tags attached, and the ledger
  // told what was added, in one transaction per image.
  void copy_directory(std::int64_t id) {
    // The source is read into memory first, and the inner block gives its connection back before
    // library.db is written.
    std::vector<SourceImage> images;
    {
      auto source = library().directory_dbs().get_pool(id).get();
      SQLite::Statement query(*source, "SELECT id, file_hash FROM images ORDER BY id");
      while (query.executeStep()) {
        SourceImage image{query.getColumn(1).getString(), {}, {}};
        const auto source_id = query.getColumn(0).getInt64();
        SQLite::Statement files(*source, "SELECT original_path FROM image_files WHERE image_id = ?1");
        files.bind(1, source_id);
        while (files.executeStep()) image.paths.push_back(files.getColumn(0).getString());
        SQLite::Statement tags(*source, "SELECT tag_id FROM image_tags WHERE image_id = ?1");
        tags.bind(1, source_id);
        while (tags.executeStep()) image.tags.push_back(tags.getColumn(0).getInt64());
        images.push_back(std::move(image));
      }
    }
    auto main = library().pool().get();
    for (const auto& image : images) {
      // Takes the write lock at once, so nobody can insert the same hash between the lookup and
      // the insert. If an exception leaves the loop, the transaction is rolled back along with its
      // ledger rows.
      SQLite::Transaction transaction(*main, SQLite::TransactionBehavior::IMMEDIATE);
      std::int64_t target = 0;
      // Decides what goes into the ledger: an image inserted here is noted as one "image" row,
      // while for an image that was already there each added file and tag is noted by itself.
      bool existed = false;
      {
        // The block ends the lookup statement before the writes begin.
        SQLite::Statement find(*main, "SELECT id FROM images WHERE file_hash = ?1");
        find.bind(1, image.hash);
        existed = find.executeStep();
        if (existed) target = find.getColumn(0).getInt64();
      }
      // target is captured by reference and read when the lambda is called, so an inserted image
      // must have its id before its ledger row is written. An absent file or tag id becomes NULL.
      auto ledger = [&](const char* kind, std::optional<std::int64_t> file_id, std::optional<std::int64_t> tag_id) {
        SQLite::Statement row(*main,
                              "INSERT INTO migration_ledger (directory_id, kind, image_id, file_id, tag_id) VALUES "
                              "(?1, ?2, ?3, ?4, ?5)");
        row.bind(1, id);
        row.bind(2, kind);
        row.bind(3, target);
        file_id ? row.bind(4, *file_id) : row.bind(4);
        tag_id ? row.bind(5, *tag_id) : row.bind(5);
        row.exec();
      };
      if (!existed) {
        SQLite::Statement insert(*main, "INSERT INTO images (filename, file_hash) VALUES (?1, ?1)");
        insert.bind(1, image.hash);
        insert.exec();
        target = main->getLastInsertRowid();
        // One row stands for the whole image. Its files and tags need none, since an undo removes
        // them together with the image.
        ledger("image", std::nullopt, std::nullopt);
      }
      for (const auto& path : image.paths) {
        // Looks through all of library.db, not just this image, so copying the same directory
        // again adds no second row for a path.
        SQLite::Statement known(*main, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1");
        known.bind(1, path);
        known.executeStep();
        if (known.getColumn(0).getInt64() > 0) continue;
        SQLite::Statement insert(
            *main, "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES (?1, ?2, ?3)");
        insert.bind(1, target);
        insert.bind(2, path);
        insert.bind(3, id);
        insert.exec();
        // Example from the layout below: h1 is in library.db beforehand, so its path from
        // directory 1 gets a ledger row; the path of the newly inserted h2 gets none.
        if (existed) ledger("file", main->getLastInsertRowid(), std::nullopt);
      }
      for (const auto tag : image.tags) {
        SQLite::Statement insert(*main, "INSERT OR IGNORE INTO image_tags (image_id, tag_id) VALUES (?1, ?2)");
        insert.bind(1, target);
        insert.bind(2, tag);
        // A tag library.db does not have is refused by its foreign key.
        try {
          // exec gives the number of changed rows, which is 0 when the image already has the tag.
          // Such a tag is not put into the ledger, so an undo leaves it in place. OR IGNORE does
          // not cover foreign keys, hence the catch.
          if (insert.exec() > 0 && existed) ledger("tag", std::nullopt, tag);
        } catch (const SQLite::Exception&) {
        }
      }
      transaction.commit();
    }
  }

  // Does not follow links, so a dangling link counts as present; an error from the file system
  // gives false instead of throwing.
  bool exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }

  test::TestServer server_;
  std::shared_ptr<mig::MigrationJob> job_;
};

// Joins the rig to GoogleTest and passes the job options through. Fixtures that want an empty
// library derive from it directly instead of taking the layout below.
class MigrationCleanupBase : public ::testing::Test, public MigrationRig {
 protected:
  explicit MigrationCleanupBase(mig::MigrationJobOptions options = {}) : MigrationRig(options) {}
};

// The acceptance layout: directory 1 "A" holds h1, h2, h3; directory 2
// holds h3 and h4 at other paths; directory 3 has no database; library.db
// already holds h1 with its own file and tag and a collection whose cover it is.
class MigrationCleanup : public MigrationCleanupBase {
 protected:
  // Builds the layout without copying anything. The tags come first because the source databases
  // refer to their ids.
  explicit MigrationCleanup(mig::MigrationJobOptions options = {}) : MigrationCleanupBase(options) {
    base_ = server_.data_dir() / "media";
    add_directory(1, base_ / "a", "A");
    add_directory(2, base_ / "b", std::nullopt);
    add_directory(3, base_ / "c", std::nullopt);
    for (const char* name : {"t1", "t2", "t3", "t4"}) tags_.push_back(add_tag(name));
    legacy_tag_ = tags_[0];

    // Put into library.db directly, without a ledger row, so an undo has to leave this image, its
    // file, its tag and the collection's cover alone.
    exec("INSERT INTO images (filename, file_hash) VALUES ('legacy.png', 'h1')");
    legacy_image_ = scalar("SELECT id FROM images WHERE file_hash = 'h1'");
    exec("INSERT INTO image_files (image_id, original_path) VALUES (" + std::to_string(legacy_image_) + ", '" +
         (base_ / "legacy.png").string() + "')");
    exec("INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(legacy_image_) + ", " +
         std::to_string(legacy_tag_) + ")");
    exec("INSERT INTO collections (name, cover_image_id) VALUES ('Kept', " + std::to_string(legacy_image_) + ")");
    collection_ = scalar("SELECT id FROM collections WHERE name = 'Kept'");

    const auto a = (base_ / "a").string();
    const auto b = (base_ / "b").string();
    // Directory 1 has 3 images, 3 files and 6 tag rows, directory 2 has 2, 2 and 4. h3 is in both,
    // with tag t4 in common. The counts expected in the tests follow from these numbers.
    make_source(1, {{"h1", {a + "/h1.png"}, {tags_[0], tags_[1]}},
                    {"h2", {a + "/h2.png"}, {tags_[1], tags_[2]}},
                    {"h3", {a + "/h3.png"}, {tags_[2], tags_[3]}}});
    make_source(2, {{"h3", {b + "/h3.png"}, {tags_[0], tags_[3]}}, {"h4", {b + "/h4.png"}, {tags_[0], tags_[1]}}});
    // None of these names is a number followed by ".db" and nothing more. They must be neither
    // counted nor deleted, not even 7.db-wal, which has no 7.db beside it.
    for (const char* name : {"notes.txt", "abc.db", "3.db.bak", "7.db-wal"})
      test::write_file(directories() / name, "not a database");
  }

  // The order matters: directory 1 inserts h3, so directory 2 adds only a path and tag t1 to it.
  // Tests that delete or undo one directory's share rely on this split.
  void copy_both() {
    copy_directory(1);
    copy_directory(2);
  }

  // The scope claims the job for as long as it lives, so it has to span the whole deletion; the
  // text is the message for a refused claim.
  json delete_sources() {
    mig::MaintenanceScope scope(*job_, "Cannot delete source data while migration is running");
    return mig::delete_source_databases(context(), *job_);
  }
  // The undo, run under the same kind of claim as the deletion.
  json cleanup() {
    mig::MaintenanceScope scope(*job_, "Cannot cleanup while migration is running");
    return mig::remove_migrated_main_rows(context(), *job_);
  }

  // Ordered by id, so the path the image had before the copy comes first.
  std::vector<std::string> legacy_paths() {
    std::vector<std::string> paths;
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files WHERE image_id = ?1 ORDER BY id");
    query.bind(1, legacy_image_);
    while (query.executeStep()) paths.push_back(query.getColumn(0).getString());
    return paths;
  }
  std::vector<std::int64_t> legacy_tags() {
    std::vector<std::int64_t> tags;
    auto connection = library().pool().get();
    SQLite::Statement query(*connection, "SELECT tag_id FROM image_tags WHERE image_id = ?1 ORDER BY tag_id");
    query.bind(1, legacy_image_);
    while (query.executeStep()) tags.push_back(query.getColumn(0).getInt64());
    return tags;
  }

  fs::path base_;
  std::vector<std::int64_t> tags_;
  std::int64_t legacy_tag_ = 0;
  std::int64_t legacy_image_ = 0;
  std::int64_t collection_ = 0;
};

// After a complete copy the comparison still reports a mismatch, because an image shared by two
// directories becomes one row in library.db.
TEST_F(MigrationCleanup, VerifyCountsASharedImageOnceAndIsOnlyAHint) {
  copy_both();
  const json report = mig::count_migration_rows(context());
  // The files are the legacy one plus 3 plus 2. The tag rows are 2 for h1, 2 for h2, 3 for h3 and
  // 2 for h4, which makes 9.
  EXPECT_EQ(report["main_db"], json({{"files", 6}, {"images", 4}, {"tags", 9}}));
  EXPECT_EQ(report["directory_dbs"], json({{"files", 5}, {"images", 5}, {"tags", 10}}));
  // In the folder's listing order, which is the file system's.
  json details = report["directory_details"];
  std::sort(details.begin(), details.end(),
            [](const json& a, const json& b) { return a["directory_id"] < b["directory_id"]; });
  EXPECT_EQ(details, json::parse(R"([{"directory_id":1,"files":3,"images":3,"tags":6},)"
                                 R"({"directory_id":2,"files":2,"images":2,"tags":4}])"));
  // 4 images against 5 and 9 tags against 10 fall short because h3 and its shared tag t4 were
  // merged; 6 files against 5 are enough. A single shortfall makes verified false.
  EXPECT_FALSE(report["images_match"]);
  EXPECT_TRUE(report["files_match"]);
  EXPECT_FALSE(report["tags_match"]);
  EXPECT_FALSE(report["verified"]);
  // Nothing of the entries that are no database appeared or was opened.
  EXPECT_FALSE(exists(db_file(3)));
}

// Starts from an empty library, so each test sets up its own counts.
class MigrationCleanupVerify : public MigrationCleanupBase {};

TEST_F(MigrationCleanupVerify, EachMatchAsksForAtLeastAsManyRows) {
  // Per-directory 3/4/10 against main 3/3/10.
  std::vector<std::int64_t> tags;
  for (int i = 0; i < 4; ++i) tags.push_back(add_tag("tag" + std::to_string(i)));
  make_source(1, {{"x1", {"/p/1", "/p/1b"}, {tags[0], tags[1], tags[2], tags[3]}},
                  {"x2", {"/p/2"}, {tags[0], tags[1], tags[2]}},
                  {"x3", {"/p/3"}, {tags[0], tags[1], tags[2]}}});
  exec("INSERT INTO images (filename, file_hash) VALUES ('m1', 'm1'), ('m2', 'm2'), ('m3', 'm3')");
  exec("INSERT INTO image_files (image_id, original_path) SELECT id, '/m/' || file_hash FROM images");
  exec("INSERT INTO image_tags (image_id, tag_id) SELECT i.id, t.id FROM images i, tags t");
  // Three images times four tags give 12 rows; taking away two leaves the 10 that equal the
  // source's count.
  exec("DELETE FROM image_tags WHERE rowid IN (SELECT rowid FROM image_tags ORDER BY rowid LIMIT 2)");
  const json report = mig::count_migration_rows(context());
  EXPECT_EQ(report["main_db"], json({{"files", 3}, {"images", 3}, {"tags", 10}}));
  EXPECT_EQ(report["directory_dbs"], json({{"files", 4}, {"images", 3}, {"tags", 10}}));
  // Equal counts are a match, as for images and tags. The 3 files against 4 fail, and that alone
  // keeps verified false.
  EXPECT_TRUE(report["images_match"]);
  EXPECT_FALSE(report["files_match"]);
  EXPECT_TRUE(report["tags_match"]);
  EXPECT_FALSE(report["verified"]);
}

// With no sources, zero against zero counts as a match everywhere.
TEST_F(MigrationCleanupVerify, NoDatabasesVerifiesAndADamagedOneIsLeftOut) {
  json report = mig::count_migration_rows(context());
  EXPECT_EQ(report, json::parse(R"({"directory_details":[],"directory_dbs":{"files":0,"images":0,"tags":0},)"
                                R"("files_match":true,"images_match":true,"main_db":{"files":0,"images":0,"tags":0},)"
                                R"("tags_match":true,"verified":true})"));
  // A text file and a folder, both named like databases. Neither appears in the details, and
  // neither turns the result to false.
  test::write_file(db_file(5), "no database at all, just text");
  fs::create_directories(db_file(12));
  report = mig::count_migration_rows(context());
  EXPECT_EQ(report["directory_details"], json::array());
  EXPECT_TRUE(report["verified"]);
}

TEST_F(MigrationCleanup, UndoRemovesWhatTheCopyAddedAndKeepsWhatWasThere) {
  copy_both();
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM images"), 4);
  // The legacy image has its own path and the one the copy of directory 1 attached.
  ASSERT_EQ(legacy_paths().size(), 2u);

  // The count is of images: h2, h3 and h4. The path and the tag taken off h1 are removed too but
  // do not add to it.
  EXPECT_EQ(cleanup(), json::parse(R"({"message":"Cleaned up 3 migrated records from main database",)"
                                   R"("removed":3,"success":true})"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(legacy_paths(), std::vector<std::string>{(base_ / "legacy.png").string()});
  EXPECT_EQ(legacy_tags(), std::vector<std::int64_t>{legacy_tag_});
  // The cover still names the same id, so the image was left in place and not removed and inserted
  // again.
  EXPECT_EQ(scalar("SELECT cover_image_id FROM collections WHERE id = " + std::to_string(collection_)), legacy_image_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_files"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_tags"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM migration_ledger"), 0);
  // The source databases keep every row.
  auto source = library().directory_dbs().get_pool(1).get();
  // The undo works on library.db; directory 1's own database still has its three images.
  SQLite::Statement count(*source, "SELECT COUNT(*) FROM images");
  count.executeStep();
  EXPECT_EQ(count.getColumn(0).getInt64(), 3);

  // A second undo finds nothing left to take.
  EXPECT_EQ(cleanup()["removed"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 1);
}

// Deletion is refused while the sources hold records that library.db lacks, and goes through once
// they have been copied again.
TEST_F(MigrationCleanup, DeleteKeepsDatabasesWhoseRecordsAreMissingThenRemovesThemAfterACopy) {
  copy_both();
  // The undo took the copied records out of library.db, so now they exist in the sources alone.
  ASSERT_EQ(cleanup()["removed"], 3);

  json answer = delete_sources();
  // A refusal is reported in the answer, not thrown: success turns false and each kept directory
  // has its own entry in error.
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["deleted"], 0);
  EXPECT_EQ(answer["message"], "Deleted 0 database(s) with 2 error(s)");
  const std::string error = answer["error"];
  EXPECT_NE(error.find("Failed to delete database for directory 1: "), std::string::npos) << error;
  EXPECT_NE(error.find("Failed to delete database for directory 2: "), std::string::npos) << error;
  // 1.db: h2 and h3 with their paths and tags, and h1's path and second tag.
  EXPECT_NE(error.find("directory 1: 10 records are not in the main database"), std::string::npos) << error;
  // h3 and h4 each count as one hash, one path and two tags: 4 + 4 = 8.
  EXPECT_NE(error.find("directory 2: 8 records are not in the main database"), std::string::npos) << error;
  EXPECT_NE(error.find("; "), std::string::npos);
  EXPECT_TRUE(exists(db_file(1)));
  EXPECT_TRUE(exists(db_file(2)));

  // The undo emptied the ledger and removed the rows, so this copy starts over and writes its
  // ledger rows anew.
  copy_both();
  // Sources used in write-ahead mode have their companions beside them now.
  ASSERT_TRUE(exists(directories() / "1.db-wal"));
  // Opened after the refused deletion, so the lines counted below belong to the second one.
  test::LogCapture log;
  answer = delete_sources();
  EXPECT_EQ(answer, json::parse(R"J({"deleted":2,"message":"Deleted 2 source database(s)","success":true})J"));
  // The write-ahead log and shared-memory files go together with their database.
  for (const char* name : {"1.db", "1.db-wal", "1.db-shm", "2.db", "2.db-wal", "2.db-shm"})
    EXPECT_FALSE(exists(directories() / name)) << name;
  for (const char* name : {"notes.txt", "abc.db", "3.db.bak", "7.db-wal"})
    EXPECT_TRUE(exists(directories() / name)) << name;
  // A log file without a database of its own is not touched, not even its content.
  EXPECT_EQ(test::read_file(directories() / "7.db-wal"), "not a database");
  const auto lines = log.matching("[Migration] Deleted source database for directory 1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, mig::LOG_TARGET);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_TRUE(log.contains("[Migration] Deleted source database for directory 2"));
  EXPECT_FALSE(exists(db_file(3)));

  // Their ledger rows went with them: the copied records are the library's
  // own now, and an undo takes nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM migration_ledger"), 0);
  EXPECT_EQ(cleanup()["removed"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 4);
  // The opening rule creates nothing for the removed directories.
  EXPECT_THROW(library().directory_dbs().get_pool(1), db::directory_db::DirectoryDatabaseNotFound);
  EXPECT_FALSE(exists(db_file(1)));
}

// One kept directory does not stop the others from being deleted.
TEST_F(MigrationCleanup, ADatabaseThatACollectionPointsIntoIsKept) {
  copy_both();
  // The member names its image by library, directory and id, so image_id 1 means row 1 of
  // directory 2's database, not of library.db. Deleting 2.db would leave it pointing at nothing.
  exec("INSERT INTO collection_items (collection_id, image_id, directory_id, library_id) VALUES (" +
       std::to_string(collection_) + ", 1, 2, '" + library().uuid() + "')");
  const json answer = delete_sources();
  EXPECT_EQ(answer["deleted"], 1);
  // success is false as soon as one database is kept, even though another was deleted.
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["message"], "Deleted 1 database(s) with 1 error(s)");
  EXPECT_EQ(answer["error"],
            "Failed to delete database for directory 2: 1 collection members and watch-history entries point into it");
  EXPECT_FALSE(exists(db_file(1)));
  EXPECT_TRUE(exists(db_file(2)));
  // The kept database's ledger stays, so its copy can still be undone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM migration_ledger WHERE directory_id = 1"), 0);
  EXPECT_GT(scalar("SELECT COUNT(*) FROM migration_ledger WHERE directory_id = 2"), 0);
  // It opens as before.
  EXPECT_NO_THROW(library().directory_dbs().get_pool(2).get());
}

// Copies of two directories can meet in one image, and an undo of the first must not take what the
// second one's deleted database left there.
TEST_F(MigrationCleanup, UndoKeepsAnImageThatHoldsADeletedDatabasesRecord) {
  copy_both();
  // Directory 1 stays (a collection points into it); directory 2 goes, and
  // its file row on h3, which directory 1's copy inserted, is the library's own.
  exec("INSERT INTO collection_items (collection_id, image_id, directory_id, library_id) VALUES (" +
       std::to_string(collection_) + ", 2, 1, '" + library().uuid() + "')");
  ASSERT_EQ(delete_sources()["deleted"], 1);
  ASSERT_FALSE(exists(db_file(2)));

  EXPECT_EQ(cleanup()["removed"], 1);  // h2 alone
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images WHERE file_hash = 'h2'"), 0);
  // h4 came from directory 2. Its ledger rows went with 2.db, so the undo has nothing that names
  // it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images WHERE file_hash = 'h4'"), 1);
  const auto h3 = std::to_string(scalar("SELECT id FROM images WHERE file_hash = 'h3'"));
  // Of the two paths h3 had, directory 1's was undone. The one from directory 2 stays, and with it
  // the image row that directory 1's copy had inserted.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_files WHERE image_id = " + h3), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_files WHERE image_id = " + h3 + " AND original_path = '" +
                   (base_ / "b" / "h3.png").string() + "'"),
            1);
  EXPECT_EQ(legacy_paths(), std::vector<std::string>{(base_ / "legacy.png").string()});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM migration_ledger"), 0);
}

// ---- the gate, one case per reason -----------------------------------------

struct GateCase {
  // Becomes the last part of the test's name, so it has to be made of letters, digits and
  // underscores.
  const char* name;
  // Run after the directory was copied whole.
  std::function<void(MigrationRig&, std::int64_t other_tag)> change;
  const char* reason;  // nullptr: the database goes
};

// Every case gets its own rig, so a change made by one does not reach the next.
class MigrationDeleteGate : public ::testing::TestWithParam<GateCase>, public MigrationRig {};

// Changes directory 1's database behind the copy's back, so library.db does not have the new
// record.
void run_on_source(MigrationRig& rig, const std::string& sql) {
  auto source = rig.library().directory_dbs().get_pool(1).get();
  source->exec(sql);
}

// Starts from a directory that may be deleted, applies one change, and checks that this change
// alone keeps the database, with its exact reason.
TEST_P(MigrationDeleteGate, KeepsTheDatabaseForEachReason) {
  const auto& param = GetParam();
  // The folder is needed for the row. The image path in the source is just text; no such file is
  // made.
  add_directory(1, library().root() / "media", "M");
  const auto tag = add_tag("kept");
  const auto other_tag = add_tag("other");
  // 9999 is no tag of library.db: it can never be copied, and it does not
  // hold the database back.
  make_source(1, {{"g1", {"/media/g1.png"}, {tag, 9999}}});
  copy_directory(1);
  // A member of another library with the same directory id is not ours.
  exec("INSERT INTO collections (name) VALUES ('c')");
  exec("INSERT INTO collection_items (collection_id, image_id, directory_id, library_id) VALUES (1, 1, 1, "
       "'another-library')");
  // Empty for the case in which nothing is changed and the database is expected to go.
  if (param.change) param.change(*this, other_tag);

  mig::MaintenanceScope scope(*job_, "Cannot delete source data while migration is running");
  const json answer = mig::delete_source_databases(context(), *job_);
  // Without a reason the database must be deleted, despite tag 9999 and the other library's member
  // set up above.
  if (!param.reason) {
    EXPECT_EQ(answer, json::parse(R"J({"deleted":1,"message":"Deleted 1 source database(s)","success":true})J"));
    EXPECT_FALSE(exists(db_file(1)));
    return;
  }
  EXPECT_EQ(answer["deleted"], 0);
  EXPECT_EQ(answer["error"], std::string("Failed to delete database for directory 1: ") + param.reason);
  EXPECT_TRUE(exists(db_file(1)));
  // A kept database keeps its ledger rows, so its copy can still be undone.
  EXPECT_GT(scalar("SELECT COUNT(*) FROM migration_ledger"), 0);
}

// Each refused case adds exactly one record or one reference, which is why the messages all say 1.
// The added g2 has no paths or tags, so its hash is the one missing record.
INSTANTIATE_TEST_SUITE_P(
    MigrationDelete, MigrationDeleteGate,
    ::testing::Values(
        GateCase{"everything_copied", nullptr, nullptr},
        GateCase{"missing_hash", [](MigrationRig& rig, std::int64_t) { rig.add_to_source(1, {"g2", {}, {}}); },
                 "1 records are not in the main database"},
        GateCase{"missing_path",
                 [](MigrationRig& rig, std::int64_t) {
                   // Image 1 is g1, whose hash is in library.db already; only the second path is
                   // missing.
                   run_on_source(rig, "INSERT INTO image_files (image_id, original_path) VALUES (1, '/media/g1b.png')");
                 },
                 "1 records are not in the main database"},
        GateCase{"missing_tag",
                 [](MigrationRig& rig, std::int64_t other_tag) {
                   // This tag does exist in library.db, unlike 9999, so the link could be copied
                   // and its absence counts.
                   run_on_source(rig, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, " +
                                          std::to_string(other_tag) + ")");
                 },
                 "1 records are not in the main database"},
        GateCase{"collection_member",
                 [](MigrationRig& rig, std::int64_t) {
                   // The same row as the member set up in the test, except for the library id;
                   // that difference is what makes it hold the database.
                   rig.exec("INSERT INTO collection_items (collection_id, image_id, directory_id, library_id) "
                            "VALUES (1, 1, 1, '" +
                            rig.library().uuid() + "')");
                 },
                 "1 collection members and watch-history entries point into it"},
        GateCase{"watch_history_entry",
                 [](MigrationRig& rig, std::int64_t) {
                   // An entry without a library id counts as one of this library.
                   rig.exec("INSERT INTO watch_history (image_id, directory_id, library_id) VALUES (1, 1, NULL)");
                 },
                 "1 collection members and watch-history entries point into it"}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// ---- the removal itself ----------------------------------------------------

class MigrationDeleteRemoval : public MigrationCleanupBase {
 protected:
  // The short wait bounds how long a deletion holds out for connections that are still in use, so
  // the test that keeps one does not take long.
  MigrationDeleteRemoval() : MigrationCleanupBase({.pool_return_wait = 200ms}) {
    add_directory(1, library().root() / "media", "M");
    make_source(1, {{"g1", {"/media/g1.png"}, {}}});
    copy_directory(1);
  }
  // The layout fixture has a helper like this, but this class derives from the plain base and
  // needs its own.
  json delete_sources() {
    mig::MaintenanceScope scope(*job_, "Cannot delete source data while migration is running");
    return mig::delete_source_databases(context(), *job_);
  }
};

TEST_F(MigrationDeleteRemoval, APoolAnotherRequestHoldsKeepsTheDatabase) {
  {
    // The block holds a connection over the deletion, as a request in progress would, and gives it
    // back at its end.
    auto held = library().directory_dbs().get_pool(1).get();
    const json answer = delete_sources();
    EXPECT_EQ(answer["deleted"], 0);
    // Giving up on the held pool must leave both the file and the holder's connection usable,
    // which the next two checks show.
    EXPECT_EQ(answer["error"], "Failed to delete database for directory 1: the database is in use");
    EXPECT_TRUE(exists(db_file(1)));
    // The holder's connection still works.
    EXPECT_NO_THROW(held->exec("SELECT COUNT(*) FROM images"));
  }
  // Once it has let go, the next deletion goes through.
  EXPECT_EQ(delete_sources()["deleted"], 1);
  EXPECT_FALSE(exists(db_file(1)));
}

// Checks the closing of a pool in isolation: from the moment it starts, new check-outs fail, while
// the close itself waits for the connection that is out.
TEST_F(MigrationDeleteRemoval, AClosingPoolRefusesNewCheckOutsAndWaitsForTheHeldOne) {
  auto pool = library().directory_dbs().get_pool(1);
  // Held in an optional so that the test can give it back at a chosen point with reset.
  std::optional<db::DbPool::Connection> held(pool.get());
  // Runs on its own thread because the call blocks until the held connection is back. The 60
  // seconds are an upper limit, not the expected time.
  auto closing = std::async(std::launch::async, [&] {
    return pool.close_when_idle(std::chrono::steady_clock::now() + 60s);
  });
  // Tries a check-out. A connection obtained is returned at once and gives false; a timeout with
  // another text gives false too, so only a closed pool counts as refused.
  const auto refused = [&] {
    try {
      pool.get();
      return false;
    } catch (const db::PoolTimeout& e) {
      return std::string(e.what()) == "connection pool is closed";
    }
  };
  // Polled because the other thread may not have begun closing yet. The held connection must not
  // be released before this point, or the waiting would go untested.
  ASSERT_TRUE(test::eventually(refused));
  held.reset();
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(pool.open_connections(), 0u);
  // The pool stays closed after the close has finished.
  EXPECT_TRUE(refused());
}

TEST_F(MigrationDeleteRemoval, ADirectoryNamedLikeADatabaseGetsItsOpeningError) {
  // The name is a directory number with ".db", so the deletion takes it up, but it cannot be
  // opened as a database.
  fs::create_directories(db_file(12));
  const json answer = delete_sources();
  // The error for 12 does not keep directory 1 from being deleted.
  EXPECT_EQ(answer["deleted"], 1);
  EXPECT_EQ(answer["error"],
            "Failed to delete database for directory 12: Directory database does not exist for directory 12");
  EXPECT_TRUE(fs::is_directory(db_file(12)));
  EXPECT_FALSE(exists(db_file(1)));
}

TEST_F(MigrationDeleteRemoval, AFailedRemovalGivesTheFileSystemText) {
  std::vector<fs::path> asked;
  // Takes the place of the real removal, notes each path it is asked for and fails as a file
  // system without permission would.
  job_->hooks.remove_file = [&](const fs::path& path) {
    asked.push_back(path);
    throw fs::filesystem_error("cannot remove", path, std::make_error_code(std::errc::permission_denied));
  };
  const json answer = delete_sources();
  // The wording of what() depends on the standard library, so the expected text is taken from an
  // exception built the same way.
  const fs::filesystem_error expected("cannot remove", db_file(1), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(answer, json({{"deleted", 0},
                          {"error", std::string("Failed to delete database for directory 1: ") + expected.what()},
                          {"message", "Deleted 0 database(s) with 1 error(s)"},
                          {"success", false}}));
  // The database file is asked for first, and its failure ends the attempt: no companion file is
  // tried after it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], db_file(1));
  EXPECT_TRUE(exists(db_file(1)));
  // The log was folded in first: no -wal is left to outlive the database.
  EXPECT_FALSE(exists(directories() / "1.db-wal"));
  // Still a source: its ledger stays and it opens again.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM migration_ledger"), 1);
  // The deletion had closed the directory's pool; get_pool must give a working one again after the
  // failure.
  auto connection = library().directory_dbs().get_pool(1).get();
  SQLite::Statement count(*connection, "SELECT COUNT(*) FROM images");
  count.executeStep();
  EXPECT_EQ(count.getColumn(0).getInt64(), 1);
}

// Deleting twice is no error: with no database left, the answer is a success with a count of zero.
TEST_F(MigrationDeleteRemoval, NothingToRemoveSucceeds) {
  ASSERT_EQ(delete_sources()["deleted"], 1);
  EXPECT_EQ(delete_sources(),
            json::parse(R"J({"deleted":0,"message":"Deleted 0 source database(s)","success":true})J"));
}

// ---- undo and starts --------------------------------------------------------

TEST_F(MigrationCleanup, AStartDuringAHeldUndoIsRefused) {
  copy_both();
  // The mutex guards both flags: entered tells the test that the undo has reached its first image,
  // released lets it go on.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Stops the undo in the middle, on its own thread. Once released is true, later images pass
  // straight through.
  job_->hooks.before_cleanup_image = [&](std::int64_t) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  auto undo = std::async(std::launch::async, [&] { return cleanup(); });
  {
    std::unique_lock lock(mutex);
    // Limited to 30 seconds, so an undo that does not reach the hook fails the test instead of
    // blocking it here.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
  }
  try {
    // Expected to throw, because the held undo still has its claim on the job.
    job_->begin_run(2);
    ADD_FAILURE() << "a start was accepted during the undo";
  } catch (const server::AppError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.message(), "A migration is already in progress");
  }
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the waiting hook cannot miss the change between its check and its
    // sleep.
    released = true;
  }
  changed.notify_all();
  // All three images are removed, so the refused start did not disturb the undo.
  EXPECT_EQ(undo.get()["removed"], 3);
  // Afterwards a start is accepted again.
  const auto generation = job_->begin_run(2);
  // Ends the run that was begun only to show that it is accepted, so the job is not left claimed.
  job_->end_run(generation);
}

// ---- through the routes, with the real copy ------------------------------

const test::Headers JSON_TYPE = {{"Content-Type", "application/json"}};
// Common prefix of the routes below; post adds the rest of the path.
const std::string MIGRATION = "/api/settings/migration";

// Uses the layout of MigrationCleanup, but the copy is made by the program itself, so the ledger
// that the undo and the deletion read is the real one and not the one copy_directory writes.
class MigrationCleanupRoutes : public MigrationCleanup {
 protected:
  // A copy of directories 1 and 2 by the program's own run, to its end.
  void copy_through_start() {
    // Directory 3 is left out of the selection; it has no database.
    const auto started = server_.request("POST", MIGRATION + "/start", JSON_TYPE,
                                         R"J({"mode":"selective","directory_ids":[1,2]})J");
    ASSERT_EQ(started.status, 200) << started.body;
    // The run's very last step lets the next job in.
    ASSERT_TRUE(test::eventually([&] {
      // Completed alone is not enough: while start_refusal still gives a reason, the request that
      // follows could be turned away.
      return job_->snapshot().status == mig::MigrationStatus::Completed && !job_->start_refusal();
    }, 60s));
  }
  // Without a body no content type is sent either.
  test::HttpResponse post(const std::string& path, const std::string& body = {}) {
    return server_.request("POST", MIGRATION + path, body.empty() ? test::Headers{} : JSON_TYPE, body);
  }
};

// Runs verify, undo, a refused deletion, a second copy and the final deletion in one server, since
// each step depends on the state the one before it left.
TEST_F(MigrationCleanupRoutes, VerifyUndoAndDeleteAfterACopy) {
  copy_through_start();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 4);

  auto answer = post("/verify");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["main_db"]["images"], 4);
  EXPECT_EQ(answer.json()["directory_dbs"]["images"], 5);
  // Still false after a complete copy, for the shared image h3; the undo and the deletion below go
  // ahead regardless.
  EXPECT_EQ(answer.json()["images_match"], false);

  answer = post("/cleanup");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"J({"message":"Cleaned up 3 migrated records from main database","removed":3,"success":true})J");
  EXPECT_EQ(legacy_paths(), std::vector<std::string>{(base_ / "legacy.png").string()});
  EXPECT_EQ(legacy_tags(), std::vector<std::int64_t>{legacy_tag_});
  EXPECT_EQ(scalar("SELECT cover_image_id FROM collections WHERE id = " + std::to_string(collection_)), legacy_image_);
  const auto overview = server_.request("GET", MIGRATION).json();
  // The undo also clears the job's completed state, so the finished run is no longer shown.
  EXPECT_EQ(overview["status"], "idle");
  EXPECT_TRUE(overview["progress"].is_null());

  // The copied records were just taken back, so both databases must be kept.
  answer = post("/delete-source", R"J({"mode":"all"})J");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["success"], false);
  EXPECT_EQ(answer.json()["deleted"], 0);
  const std::string error = answer.json()["error"];
  EXPECT_NE(error.find("Failed to delete database for directory 1: "), std::string::npos) << error;
  EXPECT_NE(error.find("Failed to delete database for directory 2: "), std::string::npos) << error;
  EXPECT_NE(error.find("records are not in the main database"), std::string::npos) << error;
  EXPECT_TRUE(exists(db_file(1)));
  EXPECT_TRUE(exists(db_file(2)));

  copy_through_start();
  // Opened here so that the refused deletion above cannot supply the line looked for below.
  test::LogCapture log;
  answer = post("/delete-source", R"J({"mode":"all"})J");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"J({"deleted":2,"message":"Deleted 2 source database(s)","success":true})J");
  for (const char* name : {"1.db", "1.db-wal", "1.db-shm", "2.db", "2.db-wal", "2.db-shm"})
    EXPECT_FALSE(exists(directories() / name)) << name;
  for (const char* name : {"notes.txt", "abc.db", "3.db.bak", "7.db-wal"})
    EXPECT_TRUE(exists(directories() / name)) << name;
  EXPECT_TRUE(log.contains("[Migration] Deleted source database for directory 1"));

  // What the deleted databases gave is the library's own now.
  answer = post("/cleanup");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["removed"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 4);
}

// The same hold as in the test on the job itself, but with the undo and the starts both coming in
// as requests.
TEST_F(MigrationCleanupRoutes, AStartDuringAHeldCleanupIsRefused) {
  copy_through_start();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  job_->hooks.before_cleanup_image = [&](std::int64_t) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  // The request stays open inside the hook, so it needs its own thread while this one sends the
  // starts.
  auto undo = std::async(std::launch::async, [&] { return post("/cleanup"); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
  }
  // Both kinds of start share the one job, so the import is refused with the same words as the
  // migration.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/start", R"J({"mode":"full"})J"}, {"/import/start", R"J({"mode":"x","directory_ids":[1]})J"}}) {
    const auto refused = post(path, body);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(refused.body, R"J({"detail":"A migration is already in progress"})J") << path;
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto answer = undo.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["removed"], 3);
}

// ---- the acceptance flow on the shared fixture ------------------------------

namespace fixture = test::migration_fixture;

// Selects whether the final deletion takes both databases or has to keep the second.
struct AcceptanceRun {
  const char* name;
  // A collection member of the primary library that addresses directory 2.
  bool member_in_directory_2;
};

// Does without the rig: the layout comes from the shared fixture and the job is the server's own,
// with its default options.
class MigrationCleanupAcceptance : public ::testing::TestWithParam<AcceptanceRun> {
 protected:
  test::HttpResponse post(const std::string& path, const std::string& body = {}) {
    return server_.request("POST", MIGRATION + path, body.empty() ? test::Headers{} : JSON_TYPE, body);
  }
  // Waits for the completed status and also for the job to accept a new start, so that the next
  // request is not refused.
  void copy_one_and_two() {
    const auto started = post("/start", R"J({"mode":"selective","directory_ids":[1,2]})J");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(test::eventually([&] {
      const auto& job = *server_.state().migration_job;
      return job.snapshot().status == mig::MigrationStatus::Completed && !job.start_refusal();
    }, 60s));
  }
  std::int64_t scalar(const std::string& sql) {
    auto connection = server_.state().libraries.primary()->pool().get();
    SQLite::Statement query(*connection, sql);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }
  bool exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }

  // Declared before server_ and therefore destroyed after it, so the media folder outlasts the
  // server.
  test::TempDir base_;
  test::TestServer server_;
};

// The sequence of the route test above, on the shared layout and with one variation at the end.
TEST_P(MigrationCleanupAcceptance, VerifyUndoThenDeleteWhatIsSafe) {
  const auto layout = fixture::make_acceptance_layout(server_.state(), base_.path());
  const auto legacy = std::to_string(layout.legacy_image_id);
  copy_one_and_two();

  auto answer = post("/verify");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["main_db"]["images"], 4);
  EXPECT_EQ(answer.json()["directory_dbs"]["images"], 5);
  EXPECT_EQ(answer.json()["images_match"], false);

  answer = post("/cleanup");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"J({"message":"Cleaned up 3 migrated records from main database","removed":3,"success":true})J");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_files WHERE image_id = " + legacy), 1);
  // The single file left on the legacy image must be its own one, not the path that the copy
  // attached.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_files WHERE image_id = " + legacy + " AND original_path = '" +
                   (base_.path() / "legacy.png").string() + "'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_tags WHERE image_id = " + legacy), 1);
  EXPECT_EQ(scalar("SELECT tag_id FROM image_tags WHERE image_id = " + legacy), layout.legacy_tag_id);
  EXPECT_EQ(scalar("SELECT cover_image_id FROM collections WHERE id = " + std::to_string(layout.collection_id)),
            layout.legacy_image_id);
  const auto overview = server_.request("GET", MIGRATION).json();
  EXPECT_EQ(overview["status"], "idle");
  EXPECT_TRUE(overview["progress"].is_null());

  answer = post("/delete-source", R"J({"mode":"all"})J");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["success"], false);
  EXPECT_EQ(answer.json()["deleted"], 0);
  const std::string error = answer.json()["error"];
  for (const char* id : {"1", "2"}) {
    const std::string line = std::string("Failed to delete database for directory ") + id + ": ";
    // The reason is searched from the directory's own heading onward, so one that stands before it
    // does not count.
    const auto at = error.find(line);
    ASSERT_NE(at, std::string::npos) << error;
    EXPECT_NE(error.find("records are not in the main database", at), std::string::npos) << error;
  }
  EXPECT_TRUE(exists(layout.directories / "1.db"));
  EXPECT_TRUE(exists(layout.directories / "2.db"));

  copy_one_and_two();
  // Added after the second copy, so all records are in library.db and this member is the only
  // thing that can hold directory 2 back.
  if (GetParam().member_in_directory_2) {
    auto connection = server_.state().libraries.primary()->pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id)"
                             " VALUES (?1, 1, 2, ?2)");
    // The row uses image id 1 of directory 2's database, together with the primary library's uuid.
    insert.bind(1, static_cast<std::int64_t>(layout.collection_id));
    insert.bind(2, server_.state().libraries.primary()->uuid());
    insert.exec();
  }
  test::LogCapture log;
  answer = post("/delete-source", R"J({"mode":"all"})J");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // With the member, directory 1 is still deleted and only 2.db stays, which the answer reports as
  // a partial failure.
  if (GetParam().member_in_directory_2) {
    EXPECT_EQ(answer.json(), json({{"deleted", 1},
                                   {"error", "Failed to delete database for directory 2: 1 collection members and "
                                             "watch-history entries point into it"},
                                   {"message", "Deleted 1 database(s) with 1 error(s)"},
                                   {"success", false}}));
    EXPECT_TRUE(exists(layout.directories / "2.db"));
  } else {
    EXPECT_EQ(answer.body, R"J({"deleted":2,"message":"Deleted 2 source database(s)","success":true})J");
    for (const char* name : {"2.db", "2.db-wal", "2.db-shm"}) EXPECT_FALSE(exists(layout.directories / name)) << name;
  }
  // Holds in both runs: directory 1 goes, whatever happens to directory 2.
  for (const char* name : {"1.db", "1.db-wal", "1.db-shm"}) EXPECT_FALSE(exists(layout.directories / name)) << name;
  for (const char* name : {"notes.txt", "abc.db", "3.db.bak", "7.db-wal"})
    EXPECT_TRUE(exists(layout.directories / name)) << name;
  EXPECT_TRUE(log.contains("[Migration] Deleted source database for directory 1"));
  EXPECT_FALSE(exists(layout.directories / "3.db"));
  // Deleting the sources takes nothing out of library.db: h1 to h4 are all still there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM images"), 4);
}

INSTANTIATE_TEST_SUITE_P(MigrationCleanup, MigrationCleanupAcceptance,
                         ::testing::Values(AcceptanceRun{"plain", false},
                                           AcceptanceRun{"collection_member_in_directory_2", true}),
                         [](const ::testing::TestParamInfo<AcceptanceRun>& info) {
                           // GoogleTest allows only letters, digits and underscores here, so the
                           // names in the parameters keep to them.
                           return std::string(info.param.name);
                         });

}  // namespace
