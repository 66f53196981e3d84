// The write path's failures over real files on the disk and on a tmpfs:
// for each step that fails, or another writer stepping in, what the image
// path holds, what stays beside it (and where the previous content is kept),
// the thumbnails and the row.
#include "services/images/adjust_apply.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/file_systems.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

using namespace quillmarsh;
using namespace quillmarsh::services::images;
namespace fs = std::filesystem;

namespace {

using Exchange = std::function<void(const fs::path&, const fs::path&)>;
using Hash = std::function<std::string(const fs::path&)>;
using Remove = std::function<void(const fs::path&)>;

std::system_error io_failure(int error) { return std::system_error(std::error_code(error, std::generic_category())); }

template <typename F>
F on_call(int n, F real, F instead) {
  auto calls = std::make_shared<int>(0);
  return [=](auto&&... args) { return ++*calls == n ? instead(args...) : real(args...); };
}

void replace_by_other_writer(const fs::path& path) {
  const auto temporary = path.parent_path() / "other-writer.tmp";
  test::write_picture(temporary, 24, 16, {250, 10, 10}, ".png");
  fs::rename(temporary, path);
}

enum class Holds { Previous, Adjusted, Other };
enum class Backup { None, Kept };

struct Row {
  std::string name;
  std::function<void(ExchangeSteps&, const fs::path& image)> rig;
  std::string error;  // a regular expression
  Holds image_holds;
  bool displaced_kept = false;  // an ".quillmarsh-adjust-" sibling holding the previous content
  Backup backup = Backup::None;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"no atomic exchange here",
       [](ExchangeSteps& s, const fs::path&) {
         s.exchange = on_call<Exchange>(1, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EINVAL); });
       },
       "^Failed to atomically exchange image: Invalid argument$", Holds::Previous},
      {"another writer replaced the image just before the exchange",
       [](ExchangeSteps& s, const fs::path& image) {
         s.exchange = on_call<Exchange>(1, s.exchange, [real = s.exchange, image](const fs::path& a, const fs::path& b) {
           replace_by_other_writer(image);
           real(a, b);
         });
       },
       "^Image changed since the adjustment operation started$", Holds::Other},
      {"the displaced original cannot be removed",
       [](ExchangeSteps& s, const fs::path&) { s.remove = [](const fs::path&) { throw io_failure(EACCES); }; },
       "^Failed to remove replaced image: Permission denied$", Holds::Previous},
      {"the undo cannot exchange",
       [](ExchangeSteps& s, const fs::path&) {
         s.remove = [](const fs::path&) { throw io_failure(EACCES); };
         s.exchange = on_call<Exchange>(2, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EXDEV); });
       },
       "^Failed to restore captured image after Internal error: Failed to remove replaced image: Permission denied: "
       "Invalid cross-device link \\(previous content kept at .*/\\.quillmarsh-backup-[0-9]+-[0-9]+\\.quillmarsh-backup\\)$",
       Holds::Adjusted, true, Backup::Kept},
      {"another writer changed the image after the exchange",
       [](ExchangeSteps& s, const fs::path& image) {
         s.remove = [real = s.remove, image](const fs::path& path) {
           real(path);
           replace_by_other_writer(image);
         };
       },
       "^Image changed before adjusted metadata could be committed \\(previous content kept at .*\\)$", Holds::Other,
       false, Backup::Kept},
      {"the exchanged image cannot be hashed",
       [](ExchangeSteps& s, const fs::path&) {
         // Calls: the source twice, the new file, the backup, the exchange's two, then the check after it.
         s.quick_hash = on_call<Hash>(7, s.quick_hash, [](const fs::path&) -> std::string { throw io_failure(EIO); });
       },
       "^Image changed before adjusted metadata could be committed \\(previous content kept at .*\\)$",
       Holds::Adjusted, false, Backup::Kept},
  };
  return table;
}

class AdjustApplyFailures : public ::testing::TestWithParam<std::string>, public test::LibraryFixture {};

}  // namespace

TEST_P(AdjustApplyFailures, EveryFailureKeepsTheOriginalSomewhereAndTheRowAsItWas) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    test::FileSystemFolder place(GetParam());
    if (!place.skip_reason().empty()) {
      GTEST_SKIP() << place.skip_reason();
    }
    const auto image = place.path() / "photo.png";
    test::write_picture(image, 24, 16, {20, 120, 200}, ".png");
    const std::string original = test::read_file(image);
    const std::string previous = services::importer::compute_quick_hash(image);
    const auto imported = services::importer::import_file(*state, *library, image.string(), 1, false);
    ASSERT_TRUE(imported.image_id);
    const auto id = *imported.image_id;
    const auto row_before = LibraryFixture::row(*directory_db(), fmt::format("SELECT * FROM images WHERE id = {}", id));

    ExchangeSteps steps = ExchangeSteps::system();
    row.rig(steps, image);
    test::LogCapture log;
    std::string error;
    try {
      apply_adjustments(state->libraries, *state->suppressed_paths, "primary", 1, id,
                        {{.brightness = 30}, previous}, services::visibility::Viewer{.scope = server::middleware::access_control::AccessScope::Localhost}, steps);
    } catch (const util::DomainError& e) {
      error = e.message();
    }
    EXPECT_TRUE(std::regex_match(error, std::regex(row.error))) << error;

    const std::string now = services::importer::compute_quick_hash(image);
    switch (row.image_holds) {
      case Holds::Previous:
        EXPECT_EQ(test::read_file(image), original);
        break;
      case Holds::Adjusted:
        EXPECT_NE(now, previous);
        EXPECT_EQ(services::importer::compute_sampled_hash(image).has_value(), true);
        break;
      case Holds::Other:
        EXPECT_NE(now, previous);
        break;
    }
    std::vector<std::string> backups;
    std::vector<std::string> displaced;
    for (const auto& entry : fs::directory_iterator(place.path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".quillmarsh-backup-")) backups.push_back(test::read_file(entry.path()));
      if (name.starts_with(".quillmarsh-adjust-")) displaced.push_back(test::read_file(entry.path()));
    }
    EXPECT_EQ(backups, row.backup == Backup::Kept ? std::vector<std::string>{original} : std::vector<std::string>{});
    EXPECT_EQ(displaced, row.displaced_kept ? std::vector<std::string>{original} : std::vector<std::string>{});
    EXPECT_EQ(log.contains("[Media] Previous content of image #"), row.backup == Backup::Kept);
    // The row is rolled back, and no thumbnail of content that is not recorded stays.
    EXPECT_EQ(LibraryFixture::row(*directory_db(), fmt::format("SELECT * FROM images WHERE id = {}", id)), row_before);
    const auto thumbnails = services::importer::ThumbnailSpec::folder(library->root());
    for (const auto& entry : fs::directory_iterator(fs::exists(thumbnails) ? thumbnails : place.path())) {
      if (entry.path().extension() != ".webp") continue;
      EXPECT_TRUE(entry.path().filename().string().starts_with(previous.substr(0, 16))) << entry.path();
    }
    directory_db()->exec("DELETE FROM image_files; DELETE FROM images");
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, AdjustApplyFailures, ::testing::Values("disk", "tmpfs"));
