// Where a created picture may go: an enabled image directory of the
// library, resolved to its canonical folder.
#include "services/create/destination.h"

#include "db/library.h"
#include "services/catalog/libraries.h"
#include "util/domain_error.h"
#include "support/temp_dir.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using services::create::resolve_image_directory;

// Checks how a directory id becomes the folder a picture may go to, on a library opened afresh
// under a temporary root for each test. Rows are put straight into watch_directories, so a test
// can combine flags and paths freely, even paths with nothing on disk. Successful resolves are
// compared with the canonical folder, while refusals pass through a helper that turns the thrown
// error into a comparable pair. The last tests look at the connection pool around a resolve and at
// finding a library by name.
class ImageDirectoryCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "library");
    library_ = db::library::Library::open(root_.path() / "library", "Test");
  }

  // Stores the path exactly as given, neither resolved nor checked; the link and missing folder
  // tests depend on that.
  std::int64_t add_directory(const fs::path& path, bool enabled = true, bool show_images = true) {
    auto connection = library_->pool().get();
    SQLite::Statement insert(*connection,
                             "INSERT INTO watch_directories (path, enabled, show_images) VALUES (?1, ?2, ?3)");
    insert.bind(1, path.string());
    insert.bind(2, enabled ? 1 : 0);
    insert.bind(3, show_images ? 1 : 0);
    insert.exec();
    // SQLite keeps the last row id per connection, so it must be read from the one that did the
    // insert.
    return connection->getLastInsertRowid();
  }

  // The failure a check ends in: kind and message.
  std::pair<util::DomainError::Kind, std::string> refusal(std::int64_t id) {
    try {
      resolve_image_directory(*library_, id);
    } catch (const util::DomainError& error) {
      return {error.kind(), error.message()};
    }
    // No expectation uses this pair, so a directory that is accepted shows up as a mismatch.
    return {util::DomainError::Kind::Internal, "no refusal"};
  }

  test::TempDir root_;
  std::shared_ptr<db::library::Library> library_;
};

TEST_F(ImageDirectoryCheck, AnEnabledImageDirectoryGivesItsCanonicalFolder) {
  const auto folder = root_.path() / "pictures";
  fs::create_directories(folder);
  const auto id = add_directory(folder);
  // The expected side is made canonical too, since the temporary root may itself lie behind a
  // link.
  EXPECT_EQ(resolve_image_directory(*library_, id), fs::canonical(folder));
}

TEST_F(ImageDirectoryCheck, ALinkToAFolderIsResolved) {
  const auto folder = root_.path() / "real";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, root_.path() / "linked");
  const auto id = add_directory(root_.path() / "linked");
  EXPECT_EQ(resolve_image_directory(*library_, id), fs::canonical(folder));
}

TEST_F(ImageDirectoryCheck, EachRefusalHasItsAnswer) {
  const auto folder = root_.path() / "pictures";
  fs::create_directories(folder);
  // Neither this folder nor "videos" is created, yet both are refused for their flags and not as
  // unavailable: the flags are judged before the disk.
  const auto disabled = add_directory(root_.path() / "off", false, true);
  const auto no_images = add_directory(root_.path() / "videos", true, false);
  const auto gone = add_directory(root_.path() / "gone");
  const auto file = root_.path() / "file.txt";
  { std::FILE* made = std::fopen(file.c_str(), "w"); std::fclose(made); }
  // The path exists, so this case shows that existing is not enough and it must be a folder.
  const auto not_a_folder = add_directory(file);
  EXPECT_EQ(refusal(9999), std::make_pair(util::DomainError::Kind::Invalid, std::string("Choose an image directory in the selected library")));
  EXPECT_EQ(refusal(disabled), std::make_pair(util::DomainError::Kind::Invalid, std::string("Destination is not an enabled image directory")));
  EXPECT_EQ(refusal(no_images), std::make_pair(util::DomainError::Kind::Invalid, std::string("Destination is not an enabled image directory")));
  EXPECT_EQ(refusal(gone), std::make_pair(util::DomainError::Kind::Invalid, std::string("Destination is unavailable")));
  EXPECT_EQ(refusal(not_a_folder), std::make_pair(util::DomainError::Kind::Invalid, std::string("Destination is unavailable")));
}

TEST_F(ImageDirectoryCheck, TheConnectionIsBackBeforeTheFileSystemIsAsked) {
  const auto folder = root_.path() / "pictures";
  fs::create_directories(folder);
  const auto id = add_directory(folder);
  // Counted after add_directory has given its connection back; the same number afterwards means
  // the resolve kept none.
  const auto idle_before = library_->pool().idle_connections();
  resolve_image_directory(*library_, id);
  EXPECT_EQ(library_->pool().idle_connections(), idle_before);
}

TEST_F(ImageDirectoryCheck, ALibraryIsNamedAsPrimaryOrByItsUuid) {
  // The registry holds the same shared pointer, so the comparisons below ask for the very same
  // library object, not one like it.
  db::library::LibraryRegistry registry(library_);
  EXPECT_EQ(services::catalog::resolve_library(registry, "primary"), library_);
  EXPECT_EQ(services::catalog::resolve_library(registry, library_->uuid()), library_);
  try {
    services::catalog::resolve_library(registry, "elsewhere");
    ADD_FAILURE() << "an unknown library was resolved";
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::NotFound);
    EXPECT_EQ(error.message(), "Library 'elsewhere' not found or not mounted");
  }
}

}  // namespace
}  // namespace quillmarsh
