// Which recorded file holds an image's current content, and which of its
// files count as live, read from a real directory database.
#include "services/images/image_files.h"

#include "db/directory_db.h"
#include "services/importer/hashing.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace images = services::images;

namespace {

// The message of the NotFound the choice raised, or nothing when it chose a path.
std::optional<std::string> refusal(const std::string& hash, const std::vector<std::string>& paths,
                                   std::string* chosen) {
  // `chosen` is written when a path comes back; after a refusal it keeps its old value, so callers
  // look at it for accepted cases alone.
  try {
    *chosen = images::choose_current_file(hash, paths).path.string();
    return std::nullopt;
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::NotFound);
    return error.message();
  }
}

}  // namespace

TEST(ImageFiles, TheCurrentFileIsTheFirstThatStillHoldsTheContent) {
  test::TempDir media;
  test::write_picture(media / "good.png", 40, 30, {10, 200, 30}, ".png");
  test::write_picture(media / "changed.png", 40, 30, {200, 0, 0}, ".png");
  // The wanted content is that of good.png. changed.png also exists, but its other colour gives it
  // another hash.
  const std::string hash = services::importer::compute_quick_hash(media / "good.png");
  const std::string good = (media / "good.png").string();
  const std::string changed = (media / "changed.png").string();
  const std::string absent = (media / "absent.png").string();
  const std::string also_absent = (media / "also-absent.png").string();

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::optional<std::string> chosen;   // the path chosen, or
    std::optional<std::string> refused;  // the NotFound's message
  };
  // A single path is returned without a look at the disk. Among several, the first existing file
  // whose hash matches wins. If some exist but none matches, the choice is refused; if none
  // exists, the first path is returned without an error, so a chosen path may still be missing.
  const std::vector<Case> cases = {
      {"no live file", {}, std::nullopt, "Image file not found"},
      {"a single file is taken unlooked", {absent}, absent, std::nullopt},
      {"the first matching file", {absent, changed, good}, good, std::nullopt},
      {"files that exist but all changed", {changed, absent}, std::nullopt,
       "No file matches the current image version"},
      {"none exists any more", {absent, also_absent}, absent, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string chosen;
    const auto refused = refusal(hash, c.paths, &chosen);
    EXPECT_EQ(refused, c.refused) << c.what;
    if (c.chosen) {
      EXPECT_EQ(chosen, *c.chosen) << c.what;
    }
  }
}

TEST(ImageFiles, LiveFilesAndTheActiveHashLeaveOutWhatIsGoneOrDiscarded) {
  test::TempDir root;
  SQLite::Database db((root / "1.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db::directory_db::init_directory_schema(db);
  db.exec("INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1'), (2, 'b.png', 'h2')");
  // Image 1 covers three states: file 10 is live, 11 is recorded as no longer existing, and 12
  // exists but is discarded. The one file of image 2 exists but is discarded.
  db.exec(
      "INSERT INTO image_files (id, image_id, original_path, file_exists, curation_discarded_at) VALUES "
      "(10, 1, '/kept', 1, NULL), (11, 1, '/gone', 0, NULL), (12, 1, '/discarded', 1, '2026-01-01'), "
      "(13, 2, '/only-discarded', 1, '2026-01-01')");

  // The test creates none of these paths on disk, so the answer has to come from the columns: All
  // leaves out file_exists = 0, and Undiscarded also leaves out rows with a discard time.
  EXPECT_EQ(images::live_file_paths(db, 1, images::LiveFiles::All),
            (std::vector<std::string>{"/kept", "/discarded"}));
  EXPECT_EQ(images::live_file_paths(db, 1, images::LiveFiles::Undiscarded), std::vector<std::string>{"/kept"});
  EXPECT_EQ(images::active_image_hash(db, 1), "h1");
  // The name comes from the image's own row, so it can be read although image 2 has no undiscarded
  // file.
  EXPECT_EQ(images::read_image_filename(db, 2), "b.png");

  // An image whose every live file was discarded has no active content; a missing one no hash at all.
  for (const auto& [image_id, message] : {std::pair{2, "Image file not found"}, std::pair{3, "Image not found"}}) {
    try {
      images::active_image_hash(db, image_id);
      ADD_FAILURE() << image_id;
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.kind(), util::DomainError::Kind::NotFound);
      EXPECT_EQ(error.message(), message);
    }
  }
}
