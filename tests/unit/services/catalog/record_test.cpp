// The image record and the loaders of a page's rows, files and tags.
#include "services/catalog/record.h"

#include "support/image_library.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <limits>

using namespace quillmarsh;
using namespace quillmarsh::services::catalog;
using nlohmann::json;

namespace {

// Each test gets a new library in its own temporary directory, with directory 1 already added.
// Image rows, file rows and tag links are reached through directory(), while tag names are in the
// library's own pool, so tests that load or delete tags use both connections.
class Records : public ::testing::Test {
 protected:
  Records() : library_(db::library::Library::open(root_.path(), "Records")), fixture_(*library_) {
    fixture_.add_directory(1);
  }

  db::DbPool::Connection directory() { return library_->directory_dbs().get_pool(1).get(); }

  // Declaration order matters: library_ is opened on root_'s path and fixture_ is built from
  // *library_. Destruction runs the other way, so the temporary directory outlives this handle to
  // the library.
  test::TempDir root_;
  std::shared_ptr<db::library::Library> library_;
  test::ImageLibrary fixture_;
};

}  // namespace

TEST_F(Records, TheRecordHasItsMembersInOrderWithEncodedUrls) {
  ImageRow row;
  row.id = 12;
  row.filename = "abc.png";
  row.file_hash = "abc";
  // JSON has no way to write infinity, so the record must carry null for this duration, while the
  // finite cfg_scale stays a number.
  row.duration = std::numeric_limits<double>::infinity();
  row.cfg_scale = 7.5;
  row.is_favorite = true;
  FileMap files{{12, {"/p/abc.png", "missing"}}};
  TagMap tags{{12, json::array({{{"category", "meta"}, {"name", "x"}}})}};

  // The library id is percent-encoded inside the URLs, where the space becomes %20 and the slash
  // %2F, but the library_id member keeps the raw text.
  const json record = image_row_to_json(row, files, tags, {3, std::string("my lib/1"), std::string("Dir")});
  EXPECT_EQ(record.size(), 31u);
  // nlohmann::json keeps object keys sorted by name, so the first and last keys, together with the
  // count of 31, catch a member that is added, dropped or renamed at either end.
  EXPECT_EQ(record.begin().key(), "cfg_scale");
  EXPECT_EQ((--record.end()).key(), "width");
  EXPECT_EQ(record["url"], "/api/images/12/file?directory_id=3&library_id=my%20lib%2F1&file_hash=abc");
  EXPECT_EQ(record["thumbnail_url"], "/api/images/12/thumbnail?directory_id=3&library_id=my%20lib%2F1&file_hash=abc");
  EXPECT_EQ(record["library_id"], "my lib/1");
  EXPECT_EQ(record["duration"], nullptr);
  EXPECT_EQ(record["cfg_scale"], 7.5);
  EXPECT_EQ(record["is_favorite"], true);
  EXPECT_EQ(record["file_status"], "missing");
  EXPECT_EQ(record["file_path"], "/p/abc.png");
  EXPECT_EQ(record["directory_name"], "Dir");
  EXPECT_EQ(record["tags"].size(), 1u);
  EXPECT_EQ(record["width"], nullptr);

  // With no library id the URLs say library_id=primary while the library_id member is null. An
  // image absent from the file map gets the status "unknown" and a null path, and one absent from
  // the tag map gets an empty array.
  const json bare = image_row_to_json(row, {}, {}, {3, std::nullopt, std::nullopt});
  EXPECT_EQ(bare["url"], "/api/images/12/file?directory_id=3&library_id=primary&file_hash=abc");
  EXPECT_EQ(bare["file_status"], "unknown");
  EXPECT_EQ(bare["file_path"], nullptr);
  EXPECT_EQ(bare["tags"], json::array());
  EXPECT_EQ(bare["library_id"], nullptr);
  EXPECT_EQ(bare["directory_name"], nullptr);
}

TEST_F(Records, RowsThatDoNotFitTheirTypesAreSkipped) {
  const auto good = fixture_.add_image(1, {.width = 10});
  const auto bad = fixture_.add_image(1, {.width = 20});
  const auto huge = fixture_.add_image(1, {.width = 30});
  auto connection = directory();
  // SQLite lets a column hold text where numbers are expected, so this row reaches the loader with
  // a width it cannot convert.
  connection->exec("UPDATE images SET width = 'wide' WHERE id = " + std::to_string(bad));
  // 4294967296 is 2 to the 32nd, one more than 32 bits can hold; cut to 32 bits it would read as
  // 0, so the row must be dropped instead.
  connection->exec("UPDATE images SET width = 4294967296 WHERE id = " + std::to_string(huge));
  const auto rows = load_image_rows(*connection, {good, bad, huge});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(good).width, 10);
  EXPECT_EQ(rows.at(good).is_favorite, false);
}

TEST_F(Records, FilesAndTagsLoadForLargePagesInChunks) {
  // With the extra image below there are 1002 ids, which for_each_id_chunk would split into 500,
  // 500 and 2.
  std::vector<std::int64_t> ids;
  for (int n = 0; n < 1001; ++n)
    ids.push_back(fixture_.add_image(
        1, {.files = {{.status = "missing"}, {.status = "available"}}, .tags = {n % 2 ? "odd" : "even", "all"}}));
  const auto no_files = fixture_.add_image(1, {.tags = {"doomed"}});
  auto connection = directory();
  // This image now has no file row, and its one tag is deleted next, so it stays in ids but must
  // be missing from both maps. That is why both sizes below are ids.size() - 1.
  connection->exec("DELETE FROM image_files WHERE image_id = " + std::to_string(no_files));
  library_->pool().get()->exec("DELETE FROM tags WHERE name = 'doomed'");
  ids.push_back(no_files);

  const auto rows = load_image_rows(*connection, ids);
  EXPECT_EQ(rows.size(), ids.size());
  const auto files = load_files_by_image(*connection, ids);
  EXPECT_EQ(files.size(), ids.size() - 1);
  // The first file row of an image is the one shown, missing or not.
  EXPECT_EQ(files.at(ids[0]).second, "missing");
  // Index 1000 falls past the first two chunks of 500, so the first-file rule is checked on a
  // later chunk as well.
  EXPECT_EQ(files.at(ids[1000]).second, "missing");
  EXPECT_FALSE(files.contains(no_files));

  auto library = library_->pool().get();
  const auto tags = load_tags_by_image(*connection, *library, ids);
  EXPECT_EQ(tags.size(), ids.size() - 1);  // a link to a deleted tag is dropped
  EXPECT_EQ(tags.at(ids[999]).size(), 2u);
  EXPECT_FALSE(tags.contains(no_files));
  EXPECT_TRUE(load_files_by_image(*connection, {}).empty());
  EXPECT_TRUE(load_tags_by_image(*connection, *library, {}).empty());
}

TEST(RecordChunks, PlaceholdersCoverEveryIdOnce) {
  EXPECT_EQ(placeholder_list(3), "?1,?2,?3");
  std::vector<std::int64_t> ids(1001);
  // Each id equals its index, so comparing chunk.front() with the number of ids seen so far shows
  // that chunks follow one another without a gap or an overlap.
  for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<std::int64_t>(k);
  std::vector<std::size_t> sizes;
  std::size_t seen = 0;
  for_each_id_chunk(ids, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
    sizes.push_back(chunk.size());
    EXPECT_EQ(placeholders, placeholder_list(chunk.size()));
    EXPECT_EQ(chunk.front(), static_cast<std::int64_t>(seen));
    seen += chunk.size();
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 1}));
}

// An image kept in a mounted library's library.db must be fetched from that
// library: with bare URLs its tile would show the primary library's image of
// the same id.
TEST(LegacyRecords, UrlsNameAMountedLibraryAndStayBareForThePrimary) {
  LegacyImageRow row;
  row.id = 7;
  const struct {
    std::optional<std::string_view> mounted;
    const char* file;
    const char* thumbnail;
  } cases[] = {
      {std::nullopt, "/api/images/7/file", "/api/images/7/thumbnail"},
      {"a b", "/api/images/7/file?library_id=a%20b", "/api/images/7/thumbnail?library_id=a%20b"},
  };
  for (const auto& c : cases) {
    // Without a mounted library the legacy URL has no query at all, unlike image_row_to_json,
    // which writes library_id=primary.
    const auto record = legacy_row_to_json(row, {}, {}, {}, c.mounted);
    EXPECT_EQ(record["url"], c.file);
    EXPECT_EQ(record["thumbnail_url"], c.thumbnail);
  }
}
