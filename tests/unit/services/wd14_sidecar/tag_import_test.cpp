// A tag file's tags linked to one image as hand-made tags, and the counts
// derived from links recounted over every directory database of the library.
#include "services/wd14_sidecar/tag_import.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::services::wd14_sidecar;
using util::DomainError;
namespace seams = quillmarsh::services::wd14_sidecar::testing;
using Fixture = test::LibraryFixture;

namespace {

// Directory 1 comes with the fixture, and the constructor adds two more, so a library here has
// three directory databases. The budget figures below depend on that number.
class TagImport : public ::testing::Test {
 protected:
  TagImport() {
    second = fixture.add_directory(fixture.media / "second");
    third = fixture.add_directory(fixture.media / "third");
    // Image ids repeat in each directory: images 1 and 2 exist in all three databases, so an image
    // is only identified by directory and id together.
    for (const auto directory : {std::int64_t{1}, second, third}) {
      auto db = fixture.directory_db(directory);
      db->exec("INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'a'), (2, 'b.png', 'b')");
    }
  }
  // The seams are set through free functions and hold no tie to the fixture, so a hook or lock
  // wait would carry over into the next test. Clearing them here also covers a test that an ASSERT
  // ends early.
  void TearDown() override {
    seams::set_before_reconciliation({});
    seams::set_lock_wait(std::nullopt);
  }

  std::int64_t tag(const std::string& name, const std::string& category = "general") {
    auto db = fixture.library_db();
    SQLite::Statement insert(*db, "INSERT INTO tags (name, category) VALUES (?1, ?2)");
    insert.bind(1, name);
    insert.bind(2, category);
    insert.exec();
    return db->getLastInsertRowid();
  }
  // Writes the row directly, without touching any count, so post_count and tagged_count stay stale
  // until an import recounts them. The confidence is spliced in as SQL text, which lets "NULL"
  // mean a real null and "0.87" a number.
  void link(std::int64_t directory, std::int64_t image, std::int64_t tag_id, const std::string& confidence = "NULL",
            int manual = 1) {
    fixture.directory_db(directory)->exec("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (" +
                                          std::to_string(image) + ", " + std::to_string(tag_id) + ", " + confidence +
                                          ", " + std::to_string(manual) + ")");
  }
  // Fixture::row joins the columns of a row with '|', hence expected values such as "artist|1".
  std::string library_row(const std::string& sql) {
    auto db = fixture.library_db();
    return Fixture::row(*db, sql);
  }
  std::string directory_row(std::int64_t directory, const std::string& sql) {
    auto db = fixture.directory_db(directory);
    return Fixture::row(*db, sql);
  }
  std::string post_count(const std::string& name) {
    return library_row("SELECT post_count FROM tags WHERE name = '" + name + "'");
  }
  std::string tagged_count(std::int64_t directory) {
    return library_row("SELECT tagged_count FROM watch_directories WHERE id = " + std::to_string(directory));
  }

  // Hands over the member budget, which the import draws down, so several imports within one test
  // share what is left.
  TagImportResult import(std::int64_t directory, std::int64_t image, const TagSet& tags) {
    return import_sidecar_tags(*fixture.library, directory, image, tags, budget);
  }

  Fixture fixture;
  std::int64_t second = 0;
  std::int64_t third = 0;
  std::uint64_t budget = kQueryBudget;
};

// The five posts of blue_sky are one link in the second directory, two in the third, one on image
// 2 of the target and the one this import adds. Both tags together cost three queries, one for
// each directory database; the single-tag import in the budget test costs three as well.
TEST_F(TagImport, CountsLinksOverEveryDirectoryDatabase) {
  const auto blue = tag("blue_sky");
  link(second, 1, blue);
  link(third, 1, blue);
  link(third, 2, blue);
  link(1, 2, blue);  // image 2 of the target directory: tagged already

  const auto result = import(1, 1, {"blue_sky", "red_hat"});
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.tags_added, 2u);
  EXPECT_EQ(budget, kQueryBudget - 3);

  EXPECT_EQ(post_count("blue_sky"), "5");
  EXPECT_EQ(post_count("red_hat"), "1");
  EXPECT_EQ(library_row("SELECT category FROM tags WHERE name = 'red_hat'"), "general");
  // Images 1 and 2 of the target each carry a link now. The second directory has a tagged image
  // too but keeps its 0.
  EXPECT_EQ(tagged_count(1), "2");
  EXPECT_EQ(tagged_count(second), "0");  // only the target directory is recounted
  // The columns are links, links without a confidence and manual links: both new links must be
  // manual and carry no confidence.
  EXPECT_EQ(directory_row(1, "SELECT COUNT(*), SUM(confidence IS NULL), SUM(is_manual) FROM image_tags WHERE image_id = 1"),
            "2|2|2");
}

// The import creates missing tags as "general" but must not write that category over a tag that
// already exists.
TEST_F(TagImport, ExistingTagKeepsItsCategory) {
  tag("some_artist", "artist");
  const auto result = import(second, 2, {"some_artist"});
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.tags_added, 1u);
  EXPECT_EQ(library_row("SELECT category, post_count FROM tags WHERE name = 'some_artist'"), "artist|1");
}

// For solo the link already exists, so the import only switches is_manual from 0 to 1 and leaves
// the confidence at 0.87; tags_added is 1 for the new 1girl alone. The tag kept_auto is not in the
// imported set, so its link stays as it was.
TEST_F(TagImport, AutomaticLinkBecomesManualWithoutCountingAsAdded) {
  const auto solo = tag("solo");
  const auto kept = tag("kept_auto");
  link(1, 1, solo, "0.87", 0);
  link(1, 1, kept, "0.5", 0);
  link(1, 2, solo, "0.6", 0);  // another image's automatic link stays automatic

  const auto result = import(1, 1, {"1girl", "solo"});
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.tags_added, 1u);
  EXPECT_EQ(directory_row(1, "SELECT confidence, is_manual FROM image_tags WHERE image_id = 1 AND tag_id = " +
                                 std::to_string(solo)),
            "0.87|1");
  EXPECT_EQ(directory_row(1, "SELECT is_manual FROM image_tags WHERE image_id = 1 AND tag_id = " +
                                 std::to_string(kept)),
            "0");
  EXPECT_EQ(directory_row(1, "SELECT is_manual FROM image_tags WHERE image_id = 2 AND tag_id = " +
                                 std::to_string(solo)),
            "0");
  EXPECT_EQ(post_count("solo"), "2");
}

TEST_F(TagImport, AlreadyLinkedTagsStillRewriteTheCounts) {
  const auto blue = tag("blue_sky");
  link(1, 1, blue);
  // 42 matches no real number of links, so a count that was merely left alone cannot pass for a
  // recounted one.
  fixture.library_db()->exec("UPDATE tags SET post_count = 42");
  fixture.library_db()->exec("UPDATE watch_directories SET tagged_count = 42");

  const auto result = import(1, 1, {"blue_sky"});
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.tags_added, 0u);
  EXPECT_EQ(post_count("blue_sky"), "1");
  EXPECT_EQ(tagged_count(1), "1");
}

// With no tags there is no post_count to recount, yet the tagged_count of the target goes from 9
// to 1. The post_count of blue_sky stays 0 although a link exists.
TEST_F(TagImport, EmptySetStillRewritesTheTaggedCount) {
  link(second, 1, tag("blue_sky"));
  fixture.library_db()->exec("UPDATE watch_directories SET tagged_count = 9");
  const auto result = import(second, 2, {});
  ASSERT_FALSE(result.error) << result.error->message();
  EXPECT_EQ(result.tags_added, 0u);
  EXPECT_EQ(tagged_count(second), "1");
  EXPECT_EQ(tagged_count(third), "9");
  EXPECT_EQ(post_count("blue_sky"), "0");  // untouched tags are not recounted
}

TEST_F(TagImport, BudgetRunsOutBeforeTouchingAnything) {
  budget = 5;  // one import over three databases, not two
  ASSERT_FALSE(import(1, 1, {"first"}).error);
  EXPECT_EQ(budget, 2u);

  // Two queries are left and three are needed. The refusal comes before any write: the budget
  // stays at 2, and neither the tag nor a link is created.
  const auto result = import(second, 1, {"second_tag"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind(), DomainError::Kind::Invalid);
  EXPECT_EQ(result.error->message(), "WD14 count reconciliation exceeds the 50000000-query operation limit");
  EXPECT_EQ(result.tags_added, 0u);
  EXPECT_EQ(budget, 2u);
  EXPECT_EQ(library_row("SELECT COUNT(*) FROM tags WHERE name = 'second_tag'"), "0");
  EXPECT_EQ(directory_row(second, "SELECT COUNT(*) FROM image_tags"), "0");
}

// The links are written before the counts, in separate steps, so a lock on the library database
// between them leaves links without counts. The error then still reports the two added tags.
TEST_F(TagImport, LibraryHeldByAnotherWriterFailsAfterTheLinks) {
  // A connection of its own, because the lock has to come from another writer than the library's
  // pool.
  SQLite::Database writer(fixture.library->pool().file().string(), SQLite::OPEN_READWRITE);
  // A short wait makes the import give up after about 100 ms instead of holding up the test.
  seams::set_lock_wait(std::chrono::milliseconds(100));
  seams::set_before_reconciliation([&] { writer.exec("BEGIN IMMEDIATE"); });

  const auto result = import(1, 1, {"held_a", "held_b"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind(), DomainError::Kind::Internal);
  EXPECT_TRUE(result.error->message().starts_with("Database error: database is locked")) << result.error->message();
  EXPECT_EQ(result.tags_added, 2u);
  writer.exec("ROLLBACK");
  // The retry below would otherwise run the hook again and lock itself out.
  seams::set_before_reconciliation({});

  // The links stay, with stale counts; every lock was let go, so the next
  // import recounts them.
  EXPECT_EQ(directory_row(1, "SELECT COUNT(*) FROM image_tags"), "2");
  EXPECT_EQ(post_count("held_a"), "0");
  const auto retry = import(1, 2, {"held_a"});
  ASSERT_FALSE(retry.error) << retry.error->message();
  // One post is the link left by the failed import on image 1, the other is the new link on image
  // 2.
  EXPECT_EQ(post_count("held_a"), "2");
  EXPECT_EQ(tagged_count(1), "2");
}

// The file 77.db is only dropped into the folder and never added as a directory, yet the recount
// opens it and takes the number in the message from its name. The failure comes after the link was
// written, so tags_added is 1 while post_count stays 0.
TEST_F(TagImport, BrokenDirectoryDatabaseFailsTheTargetWithItsCause) {
  const auto folder = fixture.library->directory_dbs().base_dir();
  test::write_file(folder / "77.db", "this is no database, just some text in a file");
  const auto result = import(1, 1, {"blue_sky"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind(), DomainError::Kind::Internal);
  EXPECT_EQ(result.error->message(), "Directory database 77 is damaged: file is not a database");
  EXPECT_EQ(result.tags_added, 1u);
  EXPECT_EQ(post_count("blue_sky"), "0");
}

}  // namespace
