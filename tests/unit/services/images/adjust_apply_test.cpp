// The write path's failures over real files on the disk and on a tmpfs:
// for each step that fails, or another writer stepping in, what the image
// path holds, what stays beside it (and where the previous content is kept),
// the thumbnails and the row.
//
// Past the exchange, publishing the new thumbnail and the folder flush before
// COMMIT are the steps that can still fail: the thumbnail's publication is
// failed by a folder standing at its name, made while the backup is being
// verified (the thumbnail is made before, so it is not found there then).
#include "services/images/adjust_apply.h"
#include "services/importer/hashing.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "support/file_systems.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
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

// Where a row's rig acts: the image, its library and another directory of it.
struct Scene {
  fs::path image;
  db::library::LibraryHandle library;
  std::int64_t other_directory = 0;
};

bool named_like(const fs::path& path, std::string_view prefix) { return path.filename().string().starts_with(prefix); }

// Runs `then` with the adjusted content's hash (the new sibling's) when the
// backup is first hashed: the thumbnail has been made by then, the exchange
// has not happened yet.
void while_verifying_backup(ExchangeSteps& s, std::function<void(const std::string& new_hash)> then) {
  auto new_hash = std::make_shared<std::optional<std::string>>();
  auto done = std::make_shared<bool>(false);
  s.quick_hash = [=, real = s.quick_hash](const fs::path& path) {
    if (named_like(path, ".quillmarsh-backup-") && !*done) {
      *done = true;
      then(new_hash->value());
    }
    auto hash = real(path);
    if (named_like(path, ".quillmarsh-adjust-") && !*new_hash) *new_hash = hash;
    return hash;
  };
}

// A folder where the new thumbnail is to be published: the rename onto it fails.
void block_thumbnail(ExchangeSteps& s, const Scene& at) {
  while_verifying_backup(s, [library = at.library](const std::string& new_hash) {
    fs::create_directory(services::importer::ThumbnailSpec::path(library->root(), new_hash.substr(0, 16)));
  });
}

void fail_folder_flush(ExchangeSteps& s) {
  s.sync_folder = [](const fs::path&) { throw io_failure(EIO); };
}

// The restore's exchange (the second one) fails: nothing moves back.
void fail_restore(ExchangeSteps& s) {
  s.exchange = on_call<Exchange>(2, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EXDEV); });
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
  std::function<void(ExchangeSteps&, const Scene&)> rig;
  std::string error;  // a regular expression
  Holds image_holds;
  bool displaced_kept = false;  // an ".quillmarsh-adjust-" sibling holding the previous content
  Backup backup = Backup::None;
  bool new_thumbnail_kept = false;  // another image shows the adjusted content
};

const std::string KEPT_AT =
    " \\(previous content kept at .*/\\.quillmarsh-backup-[0-9]+-[0-9]+(\\.[0-9a-f]+)?\\.quillmarsh-backup\\)$";

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"no atomic exchange here",
       [](ExchangeSteps& s, const Scene&) {
         s.exchange = on_call<Exchange>(1, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EINVAL); });
       },
       "^Failed to atomically exchange image: Invalid argument$", Holds::Previous},
      {"another writer replaced the image just before the exchange",
       [](ExchangeSteps& s, const Scene& at) {
         const auto image = at.image;
         s.exchange = on_call<Exchange>(1, s.exchange, [real = s.exchange, image](const fs::path& a, const fs::path& b) {
           replace_by_other_writer(image);
           real(a, b);
         });
       },
       "^Image changed since the adjustment operation started$", Holds::Other},
      {"the displaced original cannot be removed",
       [](ExchangeSteps& s, const Scene&) { s.remove = [](const fs::path&) { throw io_failure(EACCES); }; },
       "^Failed to remove replaced image: Permission denied$", Holds::Previous},
      {"the undo cannot exchange",
       [](ExchangeSteps& s, const Scene&) {
         s.remove = [](const fs::path&) { throw io_failure(EACCES); };
         s.exchange = on_call<Exchange>(2, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EXDEV); });
       },
       "^Failed to restore captured image after Internal error: Failed to remove replaced image: Permission denied: "
       "Invalid cross-device link" + KEPT_AT,
       Holds::Adjusted, true, Backup::Kept},
      {"another writer changed the image after the exchange",
       [](ExchangeSteps& s, const Scene& at) {
         const auto image = at.image;
         s.remove = [real = s.remove, image](const fs::path& path) {
           real(path);
           replace_by_other_writer(image);
         };
       },
       "^Image changed before adjusted metadata could be committed \\(previous content kept at .*\\)$", Holds::Other,
       false, Backup::Kept},
      {"the exchanged image cannot be hashed",
       [](ExchangeSteps& s, const Scene&) {
         // Calls: the source twice, the new file, the backup, the exchange's two, then the check after it.
         s.quick_hash = on_call<Hash>(7, s.quick_hash, [](const fs::path&) -> std::string { throw io_failure(EIO); });
       },
       "^Image changed before adjusted metadata could be committed \\(previous content kept at .*\\)$",
       Holds::Adjusted, false, Backup::Kept},
      {"publishing the thumbnail fails and the previous content is put back",
       [](ExchangeSteps& s, const Scene& at) { block_thumbnail(s, at); },
       "^Failed to publish adjusted thumbnail: Is a directory$", Holds::Previous},
      {"publishing the thumbnail fails and the restore cannot move anything",
       [](ExchangeSteps& s, const Scene& at) {
         block_thumbnail(s, at);
         fail_restore(s);
       },
       "^Failed to atomically exchange image: Invalid cross-device link" + KEPT_AT, Holds::Adjusted, false,
       Backup::Kept},
      {"the folder flush before COMMIT fails and the previous content is put back",
       [](ExchangeSteps& s, const Scene&) { fail_folder_flush(s); }, "^IO error: Input/output error$",
       Holds::Previous},
      {"the folder flush fails while another directory shows the adjusted content",
       [](ExchangeSteps& s, const Scene& at) {
         fail_folder_flush(s);
         while_verifying_backup(s, [at](const std::string& new_hash) {
           auto connection = at.library->directory_dbs().get_pool(at.other_directory).get();
           SQLite::Statement insert(*connection,
                                    "INSERT INTO images (file_hash, filename, created_at) "
                                    "VALUES (?1, 'shared.png', '2024-01-01')");
           insert.bind(1, new_hash);
           insert.exec();
         });
       },
       "^IO error: Input/output error$", Holds::Previous, false, Backup::None, true},
      {"the folder flush fails and the restore cannot move anything",
       [](ExchangeSteps& s, const Scene&) {
         fail_folder_flush(s);
         fail_restore(s);
       },
       "^Failed to atomically exchange image: Invalid cross-device link" + KEPT_AT, Holds::Adjusted, false,
       Backup::Kept},
  };
  return table;
}

class AdjustApplyFailures : public ::testing::TestWithParam<std::string>, public test::LibraryFixture {};

}  // namespace

TEST_P(AdjustApplyFailures, EveryFailureKeepsTheOriginalSomewhereAndTheRowAsItWas) {
  test::TempDir other_folder;
  const auto other_directory = add_directory(other_folder.path());
  const auto thumbnails = services::importer::ThumbnailSpec::folder(library->root());
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    test::FileSystemFolder place(GetParam());
    if (!place.skip_reason().empty()) {
      GTEST_SKIP() << place.skip_reason();
    }
    // The place is watched: an adjustment writes only inside the watched folders.
    add_directory(place.path());
    const auto image = place.path() / "photo.png";
    test::write_picture(image, 24, 16, {20, 120, 200}, ".png");
    const std::string original = test::read_file(image);
    const std::string previous = services::importer::compute_quick_hash(image);
    const auto imported = services::importer::import_file(*state, *library, image.string(), 1, false);
    ASSERT_TRUE(imported.image_id);
    const auto id = *imported.image_id;
    const auto row_before = LibraryFixture::row(*directory_db(), fmt::format("SELECT * FROM images WHERE id = {}", id));

    ExchangeSteps steps = ExchangeSteps::system();
    row.rig(steps, Scene{image, library, other_directory});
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
    fs::path backup_path;
    for (const auto& entry : fs::directory_iterator(place.path())) {
      if (named_like(entry.path(), ".quillmarsh-backup-")) {
        backups.push_back(test::read_file(entry.path()));
        backup_path = entry.path();
      }
      if (named_like(entry.path(), ".quillmarsh-adjust-")) displaced.push_back(test::read_file(entry.path()));
    }
    EXPECT_EQ(backups, row.backup == Backup::Kept ? std::vector<std::string>{original} : std::vector<std::string>{});
    EXPECT_EQ(displaced, row.displaced_kept ? std::vector<std::string>{original} : std::vector<std::string>{});
    // Where the previous content is kept, the message and the log say so.
    const auto kept_lines = log.matching("[Media] Previous content of image #");
    if (row.backup == Backup::Kept) {
      EXPECT_TRUE(error.ends_with(fmt::format(" (previous content kept at {})", backup_path.string()))) << error;
      ASSERT_EQ(kept_lines.size(), 1u);
      EXPECT_EQ(kept_lines.front().message,
                fmt::format("[Media] Previous content of image #{} kept at {}", id, backup_path.string()));
      EXPECT_EQ(kept_lines.front().level, spdlog::level::warn);
    } else {
      EXPECT_EQ(kept_lines.size(), 0u);
    }
    // The row is rolled back, and no thumbnail of content that is not
    // recorded stays, unless another image shows that content.
    EXPECT_EQ(LibraryFixture::row(*directory_db(), fmt::format("SELECT * FROM images WHERE id = {}", id)), row_before);
    EXPECT_TRUE(fs::exists(services::importer::ThumbnailSpec::path(library->root(), previous.substr(0, 16))));
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(thumbnails)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(previous.substr(0, 16))) continue;
      // The folder a rig put at the new thumbnail's name.
      if (entry.is_directory()) {
        fs::remove_all(entry.path());
        continue;
      }
      others.push_back(name);
      fs::remove(entry.path());
    }
    EXPECT_EQ(others.size(), row.new_thumbnail_kept ? 1u : 0u) << fmt::format("{}", fmt::join(others, ", "));
    directory_db()->exec("DELETE FROM image_files; DELETE FROM images");
    directory_db(other_directory)->exec("DELETE FROM images");
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, AdjustApplyFailures, ::testing::Values("disk", "tmpfs"));
