/*
 * Exercises atomic file replacement in its private, plain and existing-folder forms, plus the
 * check on credential file names. Each write test looks at the content, the resulting modes and
 * the number of folder entries, since a leftover temporary file would raise that count. Failure
 * cases also confirm that the target or the missing folder is left as it was.
 */
#include "util/private_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

using namespace quillmarsh;

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

std::size_t entries(const std::filesystem::path& dir) {
  // Counts direct children only: a subfolder is one entry however much it holds.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

}  // namespace

TEST(PrivateFile, PrivateWriteIsOwnerOnlyAndForcesTheFolderClosed) {
  test::TempDir dir;
  auto folder = dir / "creds";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto target = folder / "secret";

  // The last argument selects the private form, which here takes the folder from 0755 to 0700.
  util::write_private_file_atomic(target, "first", true);
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // The explicit length keeps the embedded zero byte: six letters, the zero and 'x' make 8. Built
  // from the bare literal, the string would end at "second".
  util::write_private_file_atomic(target, std::string("second\0x", 8), true);
  EXPECT_EQ(test::read_file(target), std::string("second\0x", 8));
  EXPECT_EQ(entries(folder), 1u);  // no temporary file left behind
}

TEST(PrivateFile, PlainWriteKeepsTheFolderModeAndCreatesMissingParents) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Pinned because the expected mode depends on it: 0666 without the 022 bits is 0644.
  auto old_mask = ::umask(022);
  util::write_private_file_atomic(dir / "a" / "b" / "settings.json", "{}", false);
  ::umask(old_mask);
  EXPECT_EQ(test::read_file(dir / "a" / "b" / "settings.json"), "{}");
  EXPECT_EQ(mode_of(dir / "a" / "b" / "settings.json"), 0644u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);
}

TEST(PrivateFile, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  test::TempDir dir;
  // A non-empty directory in the way: the final rename fails.
  std::filesystem::create_directories(dir / "target" / "inside");
  EXPECT_THROW(util::write_private_file_atomic(dir / "target", "data", true), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
  // The one entry is "target" itself; a temporary file left beside it would make two.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(PrivateFile, WriteInExistingFolderReplacesButNeverMakesTheFolder) {
  test::TempDir dir;
  auto old_mask = ::umask(022);
  // The first text is the longer one, so overwriting in place without truncation would leave its
  // tail visible.
  util::write_file_atomic_in_existing_folder(dir / "state.json", "first, longer");
  util::write_file_atomic_in_existing_folder(dir / "state.json", "second");
  ::umask(old_mask);
  EXPECT_EQ(test::read_file(dir / "state.json"), "second");
  EXPECT_EQ(mode_of(dir / "state.json"), 0644u);
  EXPECT_EQ(entries(dir.path()), 1u);

  // A folder removed meanwhile is not brought back.
  EXPECT_THROW(util::write_file_atomic_in_existing_folder(dir / "gone" / "state.json", "x"), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

TEST(PrivateFile, PathWithoutParentIsRefused) {
  // The parent_path() of "/" is "/" again, not empty, so testing for an empty parent alone would
  // not catch the second case.
  for (const char* path : {"", "/"}) {
    SCOPED_TRACE(path);
    try {
      util::write_private_file_atomic(path, "x", false);
      // Reached only if nothing was thrown; FAIL() then ends the test.
      FAIL();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
      EXPECT_NE(std::string(e.what()).find("path has no parent"), std::string::npos);
    }
  }
}

TEST(CredentialPath, OnlyPlainFileNamesAreAccepted) {
  std::filesystem::path data = "/data";
  // "/abs" matters because joining an absolute path with operator/ discards the left side: "/data"
  // / "/abs" is "/abs". "./a" is refused even though its last component is a plain name.
  for (const char* bad : {"", ".", "..", "a/b", "a/", "./a", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(util::credential_path(data, bad), util::InvalidCredentialReference);
  }
  const char* good = "0f8fad5b-d9cb-469f-a165-70867728950e.json";
  EXPECT_EQ(util::credential_path(data, good), data / "online-credentials" / good);
  try {
    util::credential_path(data, "..");
  } catch (const util::InvalidCredentialReference& e) {
    // The message is fixed text and does not repeat the rejected name.
    EXPECT_STREQ(e.what(), "Invalid credential reference");
  }
}
