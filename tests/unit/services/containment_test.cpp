// Whether files, links followed, lie inside watched folders: which folders
// cover which files, and the open that checks where the opened file really is.
#include "services/containment.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillmarsh;
namespace containment = services::containment;
namespace fs = std::filesystem;

namespace {

class Containment : public ::testing::Test {
 protected:
  Containment() {
    fs::create_directories(deep_ / "sub" / "deeper");
    fs::create_directories(flat_ / "sub");
    fs::create_directories(outside_);
    for (const fs::path& file : {deep_ / "a.png", deep_ / "sub" / "deeper" / "b.png", flat_ / "c.png",
                                 flat_ / "sub" / "d.png", outside_ / "secret.txt"})
      test::write_file(file, file.filename().string());
  }

  std::string read_all(int fd) {
    char buffer[64];
    const ssize_t length = ::pread(fd, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  }

  test::TempDir root_;
  fs::path base_ = fs::canonical(root_.path());
  fs::path deep_ = base_ / "deep";
  fs::path flat_ = base_ / "flat";
  fs::path outside_ = base_ / "outside";
  containment::WatchedFolders folders_{std::make_shared<const db::WatchedRoots>(
      std::vector<db::WatchedRoots::Root>{{deep_, true}, {flat_, false}})};
};

TEST_F(Containment, AFolderCoversItsFilesAndARecursiveOneItsSubfolders) {
  struct Case {
    fs::path file;
    bool covered;
  };
  const Case cases[] = {
      {deep_ / "a.png", true},
      {deep_ / "sub" / "deeper" / "b.png", true},
      {flat_ / "c.png", true},
      {flat_ / "sub" / "d.png", false},  // a flat folder lists no subfolder
      {outside_ / "secret.txt", false},
      {base_ / "deep-not" / "a.png", false},  // a name that only starts like a folder
      {base_ / "a.png", false},
      {"/a.png", false},
      {"a.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(folders_.covers_file(c.file.string()), c.covered);
  }
  EXPECT_FALSE(containment::WatchedFolders().covers_file((deep_ / "a.png").string()));
}

TEST_F(Containment, ALinkCountsWhereItLeads) {
  fs::create_symlink(outside_ / "secret.txt", deep_ / "evil.png");
  fs::create_symlink(flat_ / "c.png", deep_ / "alias.png");
  fs::create_symlink(flat_ / "sub" / "d.png", deep_ / "below-flat.png");
  fs::create_symlink(outside_ / "gone.png", deep_ / "dangling.png");
  fs::create_directory_symlink(outside_, deep_ / "door");
  struct Case {
    fs::path path;
    bool inside;
    bool link_leads_outside;
  };
  const Case cases[] = {
      {deep_ / "a.png", true, false},
      {deep_ / "evil.png", false, true},
      {deep_ / "alias.png", true, false},
      {deep_ / "below-flat.png", false, true},
      {deep_ / "dangling.png", false, true},
      {deep_ / "door" / "secret.txt", false, false},  // not itself a link: a folder on the way is
      {deep_ / "nothing.png", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(containment::file_lies_inside(folders_, c.path), c.inside);
    EXPECT_EQ(containment::link_leads_outside(folders_, c.path), c.link_leads_outside);
    const auto fd = containment::open_inside(folders_, c.path);
    EXPECT_EQ(bool(fd), c.inside);
    if (!fd) {
      EXPECT_EQ(errno, ENOENT);
    }
  }
}

// The check is made on the descriptor: a link swapped in after a look at
// the path is caught by the open itself, and a file opened while it was
// inside stays what was opened.
TEST_F(Containment, TheOpenChecksWhatWasOpened) {
  const fs::path file = deep_ / "a.png";
  auto before = containment::open_inside(folders_, file);
  ASSERT_TRUE(before);
  EXPECT_TRUE(containment::file_lies_inside(folders_, file));

  fs::create_symlink(outside_ / "secret.txt", deep_ / "staged");
  fs::rename(deep_ / "staged", file);
  const auto after = containment::open_inside(folders_, file);
  EXPECT_FALSE(after);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_all(before.get()), "a.png");

  // The opened file was unlinked by the swap: it is no longer anywhere.
  EXPECT_FALSE(containment::descriptor_path(before.get()));
}

TEST_F(Containment, AProgramFolderOpensOnlyItsOwnFiles) {
  const fs::path artwork = base_ / "artwork";
  fs::create_directories(artwork);
  test::write_file(artwork / "x.png", "x");
  fs::create_symlink(outside_ / "secret.txt", artwork / "linked.png");
  fs::create_symlink(artwork / "x.png", artwork / "alias.png");
  EXPECT_TRUE(containment::open_in_folder(artwork, artwork / "x.png"));
  EXPECT_TRUE(containment::open_in_folder(artwork, artwork / "alias.png"));
  EXPECT_FALSE(containment::open_in_folder(artwork, artwork / "linked.png"));
  EXPECT_FALSE(containment::open_in_folder(artwork, artwork / ".." / "outside" / "secret.txt"));
  EXPECT_FALSE(containment::open_in_folder(artwork, artwork / "missing.png"));
  EXPECT_FALSE(containment::open_in_folder(base_ / "nowhere", artwork / "x.png"));
}

}  // namespace
