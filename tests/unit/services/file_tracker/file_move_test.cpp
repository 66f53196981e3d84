/*
 * Runs move_file on real files in temporary folders and checks both the result it returns and what
 * the disk holds afterwards. A move within one file system is a rename; across two, the file is
 * copied and then the source is removed, so those tests need a tmpfs folder on another device and
 * are skipped without one. In the failures tested here the source keeps its content, and a file
 * already at the wanted name is left as it was. FailingSourceRemoval sets a shared hook that
 * move_file consults, and clears it when it goes out of scope.
 */
#include "services/file_tracker/file_move.h"

#include "support/file_systems.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

using namespace quillmarsh;
namespace ft = services::file_tracker;
namespace fs = std::filesystem;

namespace {

// Makes every removal of a source fail while it lives.
class FailingSourceRemoval {
 public:
  // The hook's return value stands for the errno of the failed removal, and the test expects it
  // back as the move's code.
  FailingSourceRemoval() { ft::file_move_test_hooks().fail_source_removal = [](const fs::path&) { return EACCES; }; }
  // The hook outlives this object, so leaving it set would make later moves in the same process
  // fail too.
  ~FailingSourceRemoval() { ft::file_move_test_hooks().fail_source_removal = nullptr; }
  // A copy's destructor would clear the hook while the first object still relies on it.
  FailingSourceRemoval(const FailingSourceRemoval&) = delete;
  FailingSourceRemoval& operator=(const FailingSourceRemoval&) = delete;
};

// Counts the direct entries only, without going into subfolders. The tests use it to show that a
// move leaves no partial or extra file behind.
std::size_t entries(const fs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

TEST(FileMove, UnderscoreNamesNumberTheStemBeforeTheLastExtension) {
  const struct {
    const char* wanted;
    unsigned n;
    const char* expected;
  } cases[] = {
      {"/d/photo.jpg", 1, "/d/photo_1.jpg"},
      {"/d/photo.jpg", 12, "/d/photo_12.jpg"},
      {"/d/a.b.c", 1, "/d/a.b_1.c"},
      {"/d/notes", 1, "/d/notes_1"},
      {"/d/.hidden", 1, "/d/.hidden_1"},
      {"/d/.hidden.png", 2, "/d/.hidden_2.png"},
      {"photo.JPG", 3, "photo_3.JPG"},
  };
  for (const auto& c : cases) EXPECT_EQ(ft::underscore_name(c.wanted, c.n), fs::path(c.expected)) << c.wanted;
}

TEST(FileMove, ATakenNameIsRefusedOrPassedOverPerMode) {
  const struct {
    ft::OnTaken on_taken;
    int taken;  // how many names are taken before the move
    const char* expected;  // the name the file gets, or empty for Exists
  } cases[] = {
      {ft::OnTaken::Refuse, 0, "a.png"},
      {ft::OnTaken::Refuse, 1, ""},
      {ft::OnTaken::Underscore, 1, "a_1.png"},
      {ft::OnTaken::Underscore, 3, "a_3.png"},
      {ft::OnTaken::Parenthesis, 1, "a (1).png"},
      {ft::OnTaken::Parenthesis, 2, "a (2).png"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so names taken in one case cannot shift the numbers in the
    // next.
    test::TempDir dir;
    const auto source = dir / "in.png";
    test::write_file(source, "moving");
    const auto wanted = dir.path() / "out" / "a.png";
    fs::create_directories(wanted.parent_path());
    for (int i = 0; i < c.taken; ++i) {
      // The wanted name itself is taken first, then the numbered ones in the style of the mode.
      // With Underscore and 3 taken, a.png, a_1.png and a_2.png exist, so the file must become
      // a_3.png.
      const auto name = i == 0                                ? wanted
                        : c.on_taken == ft::OnTaken::Underscore ? ft::underscore_name(wanted, i)
                                                              : wanted.parent_path() /
                                                                    ("a (" + std::to_string(i) + ").png");
      test::write_file(name, "taken " + std::to_string(i));
    }
    const auto move = ft::move_file(source, wanted, c.on_taken, false);
    const std::string expected = c.expected;
    if (expected.empty()) {
      EXPECT_FALSE(move.moved());
      EXPECT_EQ(move.error, ft::FileMoveError::Exists);
      EXPECT_EQ(test::read_file(source), "moving");
      EXPECT_EQ(test::read_file(wanted), "taken 0");
      continue;
    }
    // Must stop the test on failure, because the lines below dereference the destination.
    ASSERT_TRUE(move.moved()) << expected << ": " << move.text;
    EXPECT_EQ(move.error, ft::FileMoveError::None);
    EXPECT_EQ(*move.destination, wanted.parent_path() / expected);
    EXPECT_EQ(test::read_file(*move.destination), "moving");
    EXPECT_FALSE(fs::exists(source));
    if (c.taken > 0) {
      EXPECT_EQ(test::read_file(wanted), "taken 0") << "a taken file was replaced";
    }
    // The taken files plus the moved one, and nothing else.
    EXPECT_EQ(entries(wanted.parent_path()), static_cast<std::size_t>(c.taken + 1));
  }
}

TEST(FileMove, FoldersAreCreatedOnlyWhenAsked) {
  test::TempDir dir;
  const auto source = dir / "in.png";
  test::write_file(source, "x");
  const auto wanted = dir.path() / "deep" / "er" / "a.png";

  const auto refused = ft::move_file(source, wanted, ft::OnTaken::Refuse, false);
  EXPECT_FALSE(refused.moved());
  EXPECT_EQ(refused.error, ft::FileMoveError::Other);
  EXPECT_EQ(refused.code, ENOENT);
  EXPECT_TRUE(fs::exists(source));

  // Uses the same source again, which works only because the refused move left it in place.
  const auto moved = ft::move_file(source, wanted, ft::OnTaken::Refuse, true);
  ASSERT_TRUE(moved.moved()) << moved.text;
  EXPECT_EQ(test::read_file(wanted), "x");

  // A file where a folder must go.
  test::write_file(source, "y");
  // An empty regular file: no folder can be created at its path, so the move fails before the file
  // itself is touched.
  test::write_file(dir / "blocker", "");
  const auto blocked = ft::move_file(source, dir.path() / "blocker" / "a.png", ft::OnTaken::Refuse, true);
  EXPECT_EQ(blocked.error, ft::FileMoveError::CreateFolder);
  EXPECT_FALSE(blocked.text.empty());
  EXPECT_EQ(test::read_file(source), "y");
}

TEST(FileMove, ANameWithNoRoomForANumberFailsWithoutMoving) {
  test::TempDir dir;
  const auto source = dir / "in.png";
  test::write_file(source, "x");
  const auto wanted = dir.path() / (std::string(251, 'n') + ".png");  // 255 bytes: "_1" makes it too long
  test::write_file(wanted, "taken");

  const auto move = ft::move_file(source, wanted, ft::OnTaken::Underscore, false);
  EXPECT_FALSE(move.moved());
  EXPECT_EQ(move.error, ft::FileMoveError::Other);
  // Higher numbers are no shorter, so the error has to end the search for a free name instead of
  // being passed over like a taken one.
  EXPECT_EQ(move.code, ENAMETOOLONG);
  EXPECT_EQ(test::read_file(source), "x");
  EXPECT_EQ(test::read_file(wanted), "taken");
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(FileMove, AcrossFileSystemsTheFileIsCopiedWholeThenTheSourceGoes) {
  test::FileSystemFolder other("tmpfs");
  if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
  test::TempDir dir;
  struct stat here {}, there {};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(other.path().c_str(), &there), 0);
  // A rename works only within one file system. On the same device the copy would not run, and the
  // test would pass without checking it.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "the temporary directory is on the same file system";

  std::string content;
  // 131 is odd, so each run of 256 bytes holds every byte value once, NUL included: 0, 131, 6 and
  // so on. A copy that stops at a NUL or loses a block changes the content.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>((i * 131) % 256));  // bigger than one buffer
  const auto source = dir / "in.bin";
  test::write_file(source, content);
  // Sets the mode explicitly, so that the check on the copy does not depend on the umask the
  // source was created under.
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  const auto wanted = other.path() / "sub" / "out.bin";
  fs::create_directories(wanted.parent_path());
  test::write_file(wanted, "taken");

  const auto move = ft::move_file(source, wanted, ft::OnTaken::Underscore, false);
  ASSERT_TRUE(move.moved()) << move.text;
  EXPECT_EQ(*move.destination, other.path() / "sub" / "out_1.bin");
  EXPECT_EQ(test::read_file(*move.destination), content);
  EXPECT_EQ(test::read_file(wanted), "taken");
  EXPECT_FALSE(fs::exists(source));
  struct stat copied {};
  ASSERT_EQ(::stat(move.destination->c_str(), &copied), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);

  // Refuse mode never copies over a taken name.
  test::write_file(source, "again");
  const auto refused = ft::move_file(source, wanted, ft::OnTaken::Refuse, false);
  EXPECT_EQ(refused.error, ft::FileMoveError::Exists);
  EXPECT_EQ(test::read_file(wanted), "taken");
  EXPECT_EQ(test::read_file(source), "again");
}

TEST(FileMove, ASourceThatCannotBeRemovedKeepsTheFileInOnePlace) {
  test::FileSystemFolder other("tmpfs");
  if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
  test::TempDir dir;
  const auto source = dir / "in.png";
  test::write_file(source, "only here");
  const auto wanted = other.path() / "out.png";

  FailingSourceRemoval failing;
  // Runs before the devices are compared, so even on a single file system the test still shows
  // that a rename succeeds with the hook set.
  const auto move = ft::move_file(source, wanted, ft::OnTaken::Parenthesis, true);
  struct stat here {}, there {};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(other.path().c_str(), &there), 0);
  if (here.st_dev == there.st_dev) {
    // Same file system: the rename never removes the source separately.
    ASSERT_TRUE(move.moved());
    GTEST_SKIP() << "the temporary directory is on the same file system";
  }
  EXPECT_FALSE(move.moved());
  EXPECT_EQ(move.error, ft::FileMoveError::RemoveSource);
  EXPECT_EQ(move.code, EACCES);
  EXPECT_EQ(test::read_file(source), "only here");
  // The finished copy has to be taken away again when the source cannot be removed; otherwise the
  // file would exist in both places.
  EXPECT_EQ(entries(other.path()), 0u);
}
