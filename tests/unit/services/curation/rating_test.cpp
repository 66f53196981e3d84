// Where a rating lands when the request names a directory that does not hold
// the image, names none, or names one the caller may not see.
#include "services/curation/marks.h"
#include "services/importer/import.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillmarsh;
namespace fs = std::filesystem;

namespace {

// Three directories whose databases each number their images from 1, so one id means a different
// image in each and a rating in the wrong place shows up. One of the three is closed to viewers on
// the local network.
class CurationRating : public ::testing::Test, public test::LibraryFixture {
 protected:
  CurationRating() {
    hidden_id = add_directory(hidden_dir.path(), "lan_visible = 0");
    other_id = add_directory(other_dir.path());
    // Ids 1-3 in the first directory, 1-2 in the other, 1-4 in the hidden one.
    for (int i = 1; i <= 3; ++i) imported(media / fmt::format("a{}.png", i), 10 + i, 1);
    // Shades 11-13, 21-22 and 31-34 do not overlap, so each import gets its own picture.
    for (int i = 1; i <= 2; ++i) imported(other_dir.path() / fmt::format("o{}.png", i), 20 + i, other_id);
    for (int i = 1; i <= 4; ++i) imported(hidden_dir.path() / fmt::format("h{}.png", i), 30 + i, hidden_id);
  }

  // The test relies on the ids following the order of these calls, so a refused import would shift
  // the later ones.
  void imported(const fs::path& path, int shade, std::int64_t directory) {
    picture(path, shade);
    const auto result = services::importer::import_file(*state, *library, path.string(), directory, false);
    EXPECT_EQ(result.status, services::importer::ImportStatus::Imported) << path;
  }

  // Reads the rating from the given directory's own database, whatever directory the request
  // named.
  std::string rating_of(std::int64_t directory, std::int64_t image) const {
    auto connection = directory_db(directory);
    return row(*connection, "SELECT rating FROM images WHERE id = " + std::to_string(image));
  }

  test::TempDir hidden_dir;
  test::TempDir other_dir;
  std::int64_t hidden_id = 0;
  std::int64_t other_id = 0;
};

TEST_F(CurationRating, TheNamedDirectoryFirstThenTheFirstVisibleOneThatHoldsTheImage) {
  // An id that was given to none of the three directories.
  const std::int64_t no_database = 77;
  const struct {
    const char* what;
    std::optional<std::int64_t> named;
    std::int64_t image;
    const char* rating;
    std::int64_t lands_in;  // 0: refused
  } cases[] = {
      {"the named directory holds it", other_id, 2, "r", other_id},
      {"the named directory lacks the id", other_id, 3, "x", 1},
      {"the named directory has no database", no_database, 3, "pg13", 1},
      {"no directory named", std::nullopt, 3, "r", 1},
      {"the named directory is hidden", hidden_id, 1, "xxx", 0},
      {"only a hidden directory holds it", std::nullopt, 4, "xxx", 0},
      {"no directory holds it", std::nullopt, 42, "xxx", 0},
  };
  // This viewer comes from the local network, which is what makes lan_visible = 0 hide a
  // directory.
  const services::visibility::Viewer lan{.scope = server::middleware::access_control::AccessScope::LocalNetwork};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty unless set_rating throws, so an empty text below means the rating was accepted.
    std::string refusal;
    try {
      services::curation::set_rating(*state, lan, c.rating, std::nullopt, c.named, c.image);
    } catch (const util::DomainError& e) {
      refusal = e.text();
    }
    if (c.lands_in == 0) {
      // A hidden directory gives the same answer as an image that exists nowhere. Naming the
      // hidden one is refused even though directory 1 also has an image 1: there is no falling
      // back as there is for a directory that lacks the id.
      EXPECT_EQ(refusal, "Not found: Image not found");
    } else {
      EXPECT_EQ(refusal, "");
      // Image 3 of directory 1 is rated x, then pg13, then r, so a rating left over from the case
      // before would not match.
      EXPECT_EQ(rating_of(c.lands_in, c.image), c.rating);
    }
  }
  // The hidden directory's images were never rated.
  EXPECT_NE(rating_of(hidden_id, 1), "xxx");
  // Images 1 and 4 are the ones the refused cases aimed at.
  EXPECT_NE(rating_of(hidden_id, 4), "xxx");
}

}  // namespace
