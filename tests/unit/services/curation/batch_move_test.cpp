// One batch move in which some images move and others are refused: each
// image's files move together or not at all, and the refused ones keep
// their files and records where they were.
#include "services/curation/batch.h"
#include "services/importer/import.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace fs = std::filesystem;

namespace {

// Images are imported from `media` into directory 1. The target is a second watched directory with
// its own row, while `unwatched` gets no row, so a file in it lies outside the watched folders.
class CurationBatchMove : public ::testing::Test, public test::LibraryFixture {
 protected:
  // Members are constructed before this body runs, so the target folder already exists when its
  // row is added.
  CurationBatchMove() { target_id = add_directory(target_dir.path()); }

  // Returns the new image's id in directory 1. A failed import is reported through EXPECT, because
  // ASSERT cannot be used in a function that returns a value; the id is then 0 and the test goes
  // on.
  std::int64_t imported(const fs::path& path, int shade) {
    picture(path, shade);
    const auto result = services::importer::import_file(*state, *library, path.string(), 1, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
    return result.image_id.value_or(0);
  }

  // Reads directory 1's own database, even for files that now lie in the target: a move changes
  // the recorded path and leaves the row there. Ordering by id puts the imported file before one
  // added later, and an unknown image gives an empty list.
  std::vector<std::string> recorded_paths(std::int64_t image) const {
    auto connection = directory_db(1);
    SQLite::Statement query(*connection, "SELECT original_path FROM image_files WHERE image_id = ?1 ORDER BY id");
    query.bind(1, image);
    std::vector<std::string> paths;
    while (query.executeStep()) paths.push_back(query.getColumn(0).getString());
    return paths;
  }

  test::TempDir target_dir;
  test::TempDir unwatched;
  std::int64_t target_id = 0;
};

TEST_F(CurationBatchMove, EachImageMovesWholeOrStaysWhereItWas) {
  const fs::path target = target_dir.path();
  const auto plain = imported(media / "a.png", 10);
  // Its second file lies in no watched folder: the first one must come back.
  const auto half_outside = imported(media / "b.png", 20);
  picture(unwatched.path() / "b2.png", 21);
  // Gives the image a second file row directly, with a higher id than the one the import wrote, so
  // recorded_paths lists b.png first and b2.png second.
  directory_db(1)->exec(fmt::format("INSERT INTO image_files (image_id, original_path, file_extension) "
                                    "VALUES ({}, '{}', 'png')",
                                    half_outside, (unwatched.path() / "b2.png").string()));
  const auto name_taken = imported(media / "c.png", 30);
  // Another shade makes this a different picture from the c.png being moved.
  picture(target / "c.png", 31);
  const auto file_gone = imported(media / "d.png", 40);
  // Removed after the import, so the database still records a path whose file is gone.
  fs::remove(media / "d.png");

  // The order of the rows matters: requests are built from them in turn, and the errors are
  // matched against them in the same order.
  const struct {
    const char* what;
    std::int64_t image;
    std::string error;  // empty: counted as done
    std::vector<std::string> paths;
    std::vector<std::string> absent;
  } cases[] = {
      {"moves", plain, "", {(target / "a.png").string()}, {(media / "a.png").string()}},
      {"refused half-way",
       half_outside,
       "File lies outside the watched folders",
       {(media / "b.png").string(), (unwatched.path() / "b2.png").string()},
       {(target / "b.png").string()}},
      {"takes the next free name", name_taken, "", {(target / "c_1.png").string()}, {(media / "c.png").string()}},
      {"nothing to move", file_gone, "", {(media / "d.png").string()}, {(target / "d.png").string()}},
      {"no such image", 99, "Not found: Image not found", {}, {}},
  };

  std::vector<services::curation::RequestedImage> requested;
  for (const auto& c : cases) requested.push_back({c.image, 1, std::nullopt});
  const services::visibility::Viewer host{.scope = server::middleware::access_control::AccessScope::Localhost};
  const auto outcome = services::curation::batch_move(*state, host, requested, target);

  std::int64_t done = 0;
  // Advances on refused cases alone. The half-way refusal therefore takes errors[0] and the
  // unknown image 99 takes errors[1].
  std::size_t error_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      ++done;
    } else {
      // Stops the test here if an error is missing, since the next line indexes the list.
      ASSERT_LT(error_index, outcome.errors.size()) << outcome.errors;
      const auto& entry = outcome.errors[error_index++];
      EXPECT_EQ(entry["id"], c.image);
      EXPECT_EQ(entry["directory_id"], 1);
      EXPECT_EQ(entry["error"], c.error);
    }
    EXPECT_EQ(recorded_paths(c.image), c.paths);
    for (const auto& path : c.paths) {
      // This image keeps its recorded path although the file was deleted above, so checking that
      // the file exists would fail.
      if (c.image != file_gone) {
        EXPECT_TRUE(fs::exists(path)) << path;
      }
    }
    for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(path)) << path;
  }
  // Three images count as done: a.png, c.png and also d.png, which had nothing to move.
  EXPECT_EQ(outcome.done, done);
  // Catches errors beyond the two the table consumed.
  EXPECT_EQ(outcome.errors.size(), error_index) << outcome.errors;
  // The name already taken in the target kept its own file.
  EXPECT_TRUE(fs::exists(target / "c.png"));
}

}  // namespace
