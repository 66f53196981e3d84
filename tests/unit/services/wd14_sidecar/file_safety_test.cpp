// Tag files touched on real folders: links, special files, swapped folders
// and files changed between two steps must never lead to reading, writing or
// deleting the wrong thing, and no temporary or claim name may be left over
// except the one a message names.
#include "services/wd14_sidecar/file_safety.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::wd14_sidecar;
namespace fs = std::filesystem;
namespace seams = quillmarsh::services::wd14_sidecar::testing;

namespace {

// An inode number is unique only within its device, so it takes both to tell whether two paths
// lead to the same file.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Follows links, unlike mode_of, so for a link this is the identity of its target.
Identity identity_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {status.st_dev, status.st_ino};
}

// Uses lstat, so a link left at the name would show its own mode and not its target's. The mask
// drops the file type and keeps the permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The umask can only be read by setting it, so it is replaced for a moment and put back. It
// belongs to the whole process, so a file made by another thread in between would get the wrong
// mode.
mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Every temporary write name and claim name below `folder`.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  // Links to folders are not entered by default, so only real folders below `folder` are searched.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool temp = name.starts_with(".wd14-") && name.ends_with(".tmp");
    const bool claim = name.starts_with(".") && name.ends_with(".absorbing");
    if (temp || claim) found.push_back(entry.path());
  }
  return found;
}

// Flattens the outcome to one string so that tables can compare it. The parentheses keep the two
// outcomes without a message apart from real messages.
std::string read_failure(const SidecarReadOutcome& outcome) {
  if (const auto* failed = std::get_if<SidecarReadFailed>(&outcome)) return failed->message;
  return std::holds_alternative<SidecarMissing>(outcome) ? "(missing)" : "(read)";
}

// Restores the real system calls when a test ends, however it ends.
struct SeamReset {
  // An empty function stands for the real behaviour. The hooks outlive the test that set them, so
  // one left behind would act on the next test, possibly through references to variables that are
  // gone.
  ~SeamReset() {
    seams::set_linkat({});
    seams::set_before_claim({});
  }
};

// Member order matters. `root` is built from `temp` and `sidecar` from `root`, and as members are
// destroyed in reverse, the hooks are reset before the temporary folder goes. The path is made
// canonical because the temporary folder may itself lie behind a link, and some tests compare
// whole paths.
struct Folders {
  test::TempDir temp;
  fs::path root = fs::canonical(temp.path()) / "root";
  fs::path sidecar = root / "photo.txt";
  SeamReset seams;

  Folders() { fs::create_directories(root); }

  // Tries to write and gives the error text, or "(written)" if nothing was thrown. `folder` is the
  // identity the caller claims to have validated, which need not be that of the path's real
  // parent.
  std::string write_error(const fs::path& path, bool overwrite, Identity folder) {
    try {
      write_sidecar_safely(path, "new\n", overwrite, folder.device, folder.inode);
    } catch (const SidecarFileError& error) {
      return error.what();
    }
    return "(written)";
  }

  // Takes the first step of every claim test: the bytes and identity that
  // claim_sidecar_for_removal later compares with. A failed read is recorded and yields an empty
  // value, so the test goes on instead of throwing on the variant.
  SidecarRead imported() {
    auto outcome = read_sidecar_safely(sidecar, {root});
    EXPECT_TRUE(std::holds_alternative<SidecarRead>(outcome)) << read_failure(outcome);
    return std::holds_alternative<SidecarRead>(outcome) ? std::get<SidecarRead>(outcome) : SidecarRead{};
  }
};

}  // namespace

TEST(Wd14SidecarFiles, ReadsAPlainFileWithTheIdentityOfWhatWasRead) {
  Folders f;
  // A missing file and a missing folder both count as "no sidecar", which is kept apart from a
  // failed read.
  EXPECT_TRUE(std::holds_alternative<SidecarMissing>(read_sidecar_safely(f.sidecar, {f.root})));
  EXPECT_TRUE(std::holds_alternative<SidecarMissing>(read_sidecar_safely(f.root / "no" / "photo.txt", {f.root})));
  test::write_file(f.sidecar, "1girl, solo\n");
  const auto read = f.imported();
  EXPECT_EQ(read.bytes, "1girl, solo\n");
  const Identity file = identity_of(f.sidecar);
  EXPECT_EQ(read.device, file.device);
  EXPECT_EQ(read.inode, file.inode);
}

TEST(Wd14SidecarFiles, ReadRefusesAnythingButARegularFileAtTheName) {
  Folders f;
  const fs::path outside = f.temp.path() / "outside.txt";
  test::write_file(outside, "secret");
  fs::create_directory(f.temp.path() / "outside-folder");
  const std::string not_regular = "Sidecar must be a regular non-symlink file";
  // The system's text for ELOOP, which an open that must not follow links gives when the last
  // component is a link. The target does not matter, so even a link to a file inside the root is
  // refused.
  const std::string link_refused = "Could not open sidecar safely: Too many levels of symbolic links";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(f.temp.path() / "nothing", p); }, link_refused},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }, link_refused},
      {"link to a file inside the root",
       [&](const fs::path& p) {
         test::write_file(f.root / "real.txt", "a");
         fs::create_symlink("real.txt", p);
       },
       link_refused},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(f.temp.path() / "outside-folder", p); },
       link_refused},
      // With no writer a blocking open would wait for ever.
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, not_regular},
  };
  for (const auto& c : cases) {
    // Each case needs the name free again. The file outside lies beside the root, so it survives
    // this and can be checked after every round.
    fs::remove_all(f.root);
    fs::create_directories(f.root);
    c.make(f.sidecar);
    EXPECT_EQ(read_failure(read_sidecar_safely(f.sidecar, {f.root})), c.message) << c.what;
    EXPECT_EQ(test::read_file(outside), "secret");
    EXPECT_TRUE(leftovers(f.temp.path()).empty()) << c.what;
  }
}

TEST(Wd14SidecarFiles, ReadStopsAtTheSizeLimit) {
  Folders f;
  // Exactly the limit is still read and one byte more is refused, so the reader has to look past
  // the limit to tell a full file from one that is too long.
  test::write_file(f.sidecar, std::string(kMaxSidecarBytes, 'a'));
  EXPECT_EQ(f.imported().bytes.size(), kMaxSidecarBytes);
  const std::string too_long = "Sidecar exceeds the 1048576-byte limit";
  test::write_file(f.sidecar, std::string(kMaxSidecarBytes + 1, 'a'));
  EXPECT_EQ(read_failure(read_sidecar_safely(f.sidecar, {f.root})), too_long);
  test::write_file(f.sidecar, std::string(3 * kMaxSidecarBytes, 'a'));
  EXPECT_EQ(read_failure(read_sidecar_safely(f.sidecar, {f.root})), too_long);
}

TEST(Wd14SidecarFiles, ReadRefusesASidecarThatLeavesAnyTargetsRoot) {
  Folders f;
  const fs::path library = f.root;
  const fs::path a = library / "a";
  const fs::path b = library / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // Makes "a/linked/photo.txt" lie inside "a" by its text but inside "b" on disk. Refusing a link
  // as the last component does not catch this, because here the link is a folder on the way; the
  // resolved path has to be compared with the roots.
  fs::create_directory_symlink(b, a / "linked");
  test::write_file(b / "photo.txt", "solo");
  const fs::path through_link = a / "linked" / "photo.txt";
  const std::string escapes = "Sidecar path escapes a registered directory";
  EXPECT_EQ(read_failure(read_sidecar_safely(through_link, {a})), escapes);
  EXPECT_EQ(read_failure(read_sidecar_safely(through_link, {library, a})), escapes) << "one root is enough to fail";
  // Both different roots contain the real file, and naming one of them twice changes nothing.
  EXPECT_EQ(read_failure(read_sidecar_safely(through_link, {library, b, b})), "(read)");
  // "ab" starts with the letters of "a" but is a different folder, so a plain prefix comparison
  // would wrongly let this file through.
  fs::create_directories(library / "ab");
  test::write_file(library / "ab" / "x.txt", "x");
  EXPECT_EQ(read_failure(read_sidecar_safely(library / "ab" / "x.txt", {a})), escapes);
}

TEST(Wd14SidecarFiles, PathWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // A slash at the end of the root makes no difference, a path lies within itself, and "/" holds
  // every absolute path here. "/a/bc" is not within "/a/b", though it begins with the same
  // characters.
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b", true},  {"/a/b/c.txt", "/a/b/", true}, {"/a/b", "/a/b", true},
      {"/a/bc/d.txt", "/a/b", false}, {"/a/c.txt", "/a/b", false},  {"/a", "/a/b", false},
      {"/a/b/c/d/e.txt", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// Valid UTF-8 is shown as it is. One bad byte turns the whole path into uppercase hex, readable
// characters included: "/a\xC3.txt" becomes 2F 61 C3 2E 74 78 74, where C3 announces a second byte
// and the dot is not one.
TEST(Wd14SidecarFiles, PathTextShowsBrokenUtf8AsTheBytesOfTheWholePath) {
  EXPECT_EQ(sidecar_path_text("/photos/café.txt"), "/photos/café.txt");
  EXPECT_EQ(sidecar_path_text(fs::path("/\xFF")), "unix-bytes:2FFF");
  EXPECT_EQ(sidecar_path_text(fs::path("/a\xC3.txt")), "unix-bytes:2F61C32E747874");
}

TEST(Wd14SidecarFiles, WritesANewFileWithPrivateModeAndNothingElse) {
  Folders f;
  const Identity folder = identity_of(f.root);
  EXPECT_EQ(write_sidecar_safely(f.sidecar, "1girl, solo\n", false, folder.device, folder.inode),
            SidecarWriteOutcome::Written);
  EXPECT_EQ(test::read_file(f.sidecar), "1girl, solo\n");
  // The file is asked for with 0600 and the umask can only take bits away: 022 leaves 0600, while
  // 0277 would leave 0400.
  EXPECT_EQ(mode_of(f.sidecar), 0600 & ~current_umask());
  EXPECT_TRUE(leftovers(f.temp.path()).empty());
  // Counts every entry, which also catches a stray file whose name leftovers() would not
  // recognise.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root), fs::directory_iterator()), 1);
}

TEST(Wd14SidecarFiles, WithoutOverwriteAnExistingEntryIsLeftAlone) {
  Folders f;
  const Identity folder = identity_of(f.root);
  test::write_file(f.sidecar, "mine\n");
  ::chmod(f.sidecar.c_str(), 0644);
  EXPECT_EQ(write_sidecar_safely(f.sidecar, "theirs\n", false, folder.device, folder.inode),
            SidecarWriteOutcome::Exists);
  EXPECT_EQ(test::read_file(f.sidecar), "mine\n");
  EXPECT_EQ(mode_of(f.sidecar), 0644u);
  // A dangling link holds the name too, and is not followed.
  fs::remove(f.sidecar);
  fs::create_symlink(f.temp.path() / "target.txt", f.sidecar);
  EXPECT_EQ(write_sidecar_safely(f.sidecar, "theirs\n", false, folder.device, folder.inode),
            SidecarWriteOutcome::Exists);
  // A write through the dangling link would have created this target.
  EXPECT_FALSE(fs::exists(f.temp.path() / "target.txt"));
  EXPECT_TRUE(leftovers(f.temp.path()).empty());
}

TEST(Wd14SidecarFiles, OverwriteKeepsTheReplacedFilesPermissions) {
  Folders f;
  const Identity folder = identity_of(f.root);
  // 0400 shows that a read-only file can be replaced too: swapping the name needs write permission
  // on the folder, not on the file. It also shows that the mode is copied exactly, not mixed with
  // the private default.
  for (const mode_t mode : {0644u, 0640u, 0400u}) {
    test::write_file(f.sidecar, "old tags\n");
    ASSERT_EQ(::chmod(f.sidecar.c_str(), mode), 0);
    // The old file still holds its inode while the new one is being made, so a true replacement
    // must show a different number.
    const Identity before = identity_of(f.sidecar);
    EXPECT_EQ(write_sidecar_safely(f.sidecar, "new\n", true, folder.device, folder.inode),
              SidecarWriteOutcome::Written);
    EXPECT_EQ(test::read_file(f.sidecar), "new\n");
    EXPECT_EQ(mode_of(f.sidecar), mode);
    EXPECT_NE(identity_of(f.sidecar).inode, before.inode) << "replaced whole, not rewritten in place";
    EXPECT_TRUE(leftovers(f.temp.path()).empty());
    // The name must be free for the next round, and after the last one for create_symlink, which
    // fails on an existing entry.
    fs::remove(f.sidecar);
  }
  // A link at the name is replaced, not followed; the new file stays private.
  test::write_file(f.temp.path() / "target.txt", "target\n");
  ::chmod((f.temp.path() / "target.txt").c_str(), 0644);
  // Nothing is taken over from a link: the target's 0644 must not reach the new file, and the
  // target must keep its content.
  fs::create_symlink(f.temp.path() / "target.txt", f.sidecar);
  EXPECT_EQ(write_sidecar_safely(f.sidecar, "new\n", true, folder.device, folder.inode),
            SidecarWriteOutcome::Written);
  EXPECT_FALSE(fs::is_symlink(f.sidecar));
  EXPECT_EQ(mode_of(f.sidecar), 0600 & ~current_umask());
  EXPECT_EQ(test::read_file(f.temp.path() / "target.txt"), "target\n");
}

TEST(Wd14SidecarFiles, AFolderSwappedAfterValidationIsNotWrittenInto) {
  Folders f;
  const fs::path folder = f.root / "shoot";
  fs::create_directories(folder);
  // Recorded before the swap, as a caller would do between validating the folder and writing into
  // it.
  const Identity validated = identity_of(folder);
  fs::rename(folder, f.root / "shoot-before");
  // The impostor is made while the original still exists under its other name, so it cannot be
  // given the same inode and the two are sure to differ.
  fs::create_directories(f.root / "impostor");
  fs::rename(f.root / "impostor", folder);
  try {
    write_sidecar_safely(folder / "photo.txt", "new\n", false, validated.device, validated.inode);
    ADD_FAILURE() << "written into a swapped folder";
  } catch (const SidecarFileError& error) {
    EXPECT_STREQ(error.what(), "sidecar directory changed after validation");
    EXPECT_EQ(error.code(), std::errc::permission_denied);
  }
  // Neither folder may receive anything: not the one now at the path, nor the validated one that
  // was moved away.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_empty(f.root / "shoot-before"));
}

TEST(Wd14SidecarFiles, WriteRefusesPathsWithoutAFolderOrAName) {
  Folders f;
  const Identity folder = identity_of(f.root);
  EXPECT_EQ(f.write_error("/", false, folder), "path has no parent");
  EXPECT_EQ(f.write_error("photo.txt", false, folder), "path has no parent");
  EXPECT_EQ(f.write_error(f.root / "..", false, folder), "path has no file name");
  // The length is given because the literal would otherwise end at the NUL. System calls stop
  // there as well, so without this refusal the file would be created under the name "a".
  EXPECT_EQ(f.write_error(f.root / std::string("a\0b.txt", 7), false, folder), "file name contains NUL");
  EXPECT_EQ(f.write_error(f.root / "missing" / "photo.txt", false, folder), "No such file or directory");
  EXPECT_TRUE(fs::is_empty(f.root));
}

TEST(Wd14SidecarFiles, WithoutHardLinksTheWriteFailsAndLeavesNoTemporaryFile) {
  Folders f;
  const Identity folder = identity_of(f.root);
  // EPERM is what linking gives on a filesystem without hard links. A write without overwrite
  // publishes its finished temporary file by linking it to the final name, which cannot replace an
  // existing entry, so when the link fails there must be an error and the temporary file must go.
  seams::set_linkat([](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  });
  EXPECT_EQ(f.write_error(f.sidecar, false, folder), "Operation not permitted");
  EXPECT_TRUE(fs::is_empty(f.root));
}

TEST(Wd14SidecarFiles, ATemporaryLinkThatCannotBeRemovedIsLoggedNotFailed) {
  Folders f;
  const Identity folder = identity_of(f.root);
  test::LogCapture log;
  // After publishing, something puts a folder under the temporary name.
  seams::set_linkat([](int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
    // The real link comes first, so the sidecar is already published. The temporary name is then
    // turned into a folder, which a plain unlink cannot remove, and only the cleanup fails.
    const int linked = ::linkat(old_dir, old_name, new_dir, new_name, flags);
    ::unlinkat(old_dir, old_name, 0);
    ::mkdirat(old_dir, old_name, 0700);
    // Handing back the real result keeps the writer on its success path; a failure here would test
    // the case above instead.
    return linked;
  });
  EXPECT_EQ(write_sidecar_safely(f.sidecar, "solo\n", false, folder.device, folder.inode),
            SidecarWriteOutcome::Written);
  EXPECT_EQ(test::read_file(f.sidecar), "solo\n");
  const auto lines =
      log.matching("WD14 export wrote " + f.sidecar.string() + " but could not remove its temporary link: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].target, "quillmarsh_lib::services::wd14_sidecar");
  // The one name left is the temporary one: ".wd14-", a hyphenated UUID, ".tmp".
  const auto left = leftovers(f.root);
  ASSERT_EQ(left.size(), 1u);
  // 6 characters for ".wd14-", 36 for the UUID and 4 for ".tmp" make 46.
  EXPECT_EQ(left[0].filename().string().size(), 46u);
}

TEST(Wd14SidecarFiles, ClaimDeletesOnlyTheFileThatWasImported) {
  Folders f;
  test::write_file(f.sidecar, "1girl, solo\n");
  const SidecarRead imported = f.imported();
  // No value means the file was removed; otherwise the result is the reason it was not. The file
  // is first moved to a claim name, then read again and compared with the import, and deleted only
  // if both agree.
  EXPECT_EQ(claim_sidecar_for_removal(f.sidecar, {f.root}, imported), std::nullopt);
  EXPECT_FALSE(fs::exists(f.sidecar));
  EXPECT_TRUE(leftovers(f.temp.path()).empty());
}

TEST(Wd14SidecarFiles, ClaimPutsBackAFileThatChangedSinceItsImport) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string message;
    // False only where there was nothing left to claim, and so nothing to put back.
    bool back_under_its_name;
  };
  const Case cases[] = {
      {"rewritten in place", [](const fs::path& p) { test::write_file(p, "1girl, solo, smile\n"); },
       "Sidecar changed after it was imported", true},
      {"replaced by a copy of the same bytes",
       [](const fs::path& p) {
         // Made before the old one goes, so it cannot reuse the old inode.
         test::write_file(p.parent_path() / "copy", "1girl, solo\n");
         // The bytes are the same but the inode is not, so equal content alone does not allow the
         // deletion.
         fs::rename(p.parent_path() / "copy", p);
       },
       "Sidecar changed after it was imported", true},
      {"replaced by a named pipe", [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "Sidecar must be a regular non-symlink file", true},
      {"removed", [](const fs::path& p) { fs::remove(p); },
       "Could not claim sidecar for removal: No such file or directory", false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, which gives an empty folder and also resets the hook of the case
    // before.
    Folders f;
    test::write_file(f.sidecar, "1girl, solo\n");
    const SidecarRead imported = f.imported();
    // Runs after the import and before the file is moved to its claim name, the gap in which
    // another program could interfere. The hook is given the sidecar's path.
    seams::set_before_claim(c.change);
    EXPECT_EQ(claim_sidecar_for_removal(f.sidecar, {f.root}, imported), c.message) << c.what;
    // Asks about the entry itself without following it, since it is the name that must be back,
    // whatever kind of file holds it.
    EXPECT_EQ(fs::exists(fs::symlink_status(f.sidecar)), c.back_under_its_name) << c.what;
    EXPECT_TRUE(leftovers(f.temp.path()).empty()) << c.what;
  }
}

TEST(Wd14SidecarFiles, ClaimReportsAReReadThatFailsAndPutsTheFileBack) {
  Folders f;
  test::write_file(f.sidecar, "solo\n");
  const SidecarRead imported = f.imported();
  fs::create_directories(f.temp.path() / "elsewhere");
  // The file has not changed since its import. What fails is the second root, which does not
  // contain it, so the re-read is refused and the claimed file has to return to its name.
  EXPECT_EQ(claim_sidecar_for_removal(f.sidecar, {f.root, f.temp.path() / "elsewhere"}, imported),
            "Sidecar path escapes a registered directory");
  EXPECT_EQ(test::read_file(f.sidecar), "solo\n");
  EXPECT_TRUE(leftovers(f.temp.path()).empty());
}

TEST(Wd14SidecarFiles, AClaimedFileIsPreservedWhenANewFileTookItsName) {
  Folders f;
  test::write_file(f.sidecar, "1girl, solo\n");
  const SidecarRead imported = f.imported();
  // Makes the comparison with the import fail, which is what starts the restoration.
  seams::set_before_claim([](const fs::path& p) { test::write_file(p, "changed\n"); });
  // Between the claim and its restoration another program creates the name.
  const fs::path sidecar = f.sidecar;
  seams::set_linkat([sidecar](int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
    // Restoring links by full path, so the directory argument is AT_FDCWD, while the writer passes
    // an open folder. Creating the file just before the real call makes that call fail with
    // EEXIST, as it would if another program had been quicker.
    if (new_dir == AT_FDCWD && sidecar == fs::path(new_name)) test::write_file(sidecar, "newcomer\n");
    return ::linkat(old_dir, old_name, new_dir, new_name, flags);
  });
  const auto message = claim_sidecar_for_removal(f.sidecar, {f.root}, imported);
  const auto left = leftovers(f.temp.path());
  ASSERT_EQ(left.size(), 1u);
  const fs::path claim = left[0];
  EXPECT_EQ(claim.parent_path(), f.root);
  EXPECT_TRUE(claim.filename().string().starts_with(".photo.txt."));
  // ".photo.txt." is 11 characters, so the whole name has 11 + 36 + 10 = 57.
  EXPECT_EQ(claim.filename().string().size(), std::string(".photo.txt.").size() + 36 + 10) << "uuid, .absorbing";
  EXPECT_EQ(message, "Sidecar changed after import and was preserved at " + claim.string() +
                         "; restoring its original name failed: File exists");
  // Both versions survive: the newcomer keeps the name, and the claimed bytes stay at the path
  // given in the message.
  EXPECT_EQ(test::read_file(claim), "changed\n");
  EXPECT_EQ(test::read_file(f.sidecar), "newcomer\n");
}

TEST(Wd14SidecarFiles, RestorationWritesKnownBytesWhenTheNameCannotBeLinked) {
  Folders f;
  const fs::path claim = f.root / ".photo.txt.claimed.absorbing";
  // Refuses links made by full path, which the restoration tries first, and lets through those
  // relative to an open folder, which the writer uses. This forces the fallback that writes the
  // bytes as a new file.
  const auto no_path_links = [](int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
    if (old_dir == AT_FDCWD) {
      errno = EPERM;
      return -1;
    }
    return ::linkat(old_dir, old_name, new_dir, new_name, flags);
  };
  const auto restore_error = [&](const std::optional<std::string>& bytes) -> std::string {
    try {
      restore_sidecar_name(claim, f.sidecar, bytes);
    } catch (const SidecarFileError& error) {
      return error.what();
    }
    return "(restored)";
  };
  seams::set_linkat(no_path_links);

  test::write_file(claim, "solo\n");
  // Without the bytes there is nothing to write, so the claim must stay: it is the only copy left.
  EXPECT_EQ(restore_error(std::nullopt), "sidecar bytes are unavailable for safe restoration");
  EXPECT_TRUE(fs::exists(claim));
  // With the bytes the sidecar is written afresh, and only then is the claim removed.
  EXPECT_EQ(restore_error("solo\n"), "(restored)");
  EXPECT_EQ(test::read_file(f.sidecar), "solo\n");
  EXPECT_FALSE(fs::exists(claim));

  // The name already taken: the link's own error, and nothing replaced.
  test::write_file(claim, "solo\n");
  EXPECT_EQ(restore_error("solo\n"), "Operation not permitted");
  EXPECT_EQ(test::read_file(f.sidecar), "solo\n");
  fs::remove(f.sidecar);

  // Taken between the check and the write.
  const fs::path sidecar = f.sidecar;
  seams::set_linkat([&, sidecar](int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
    // The name was still free when the restoration looked, and is taken just as the writer
    // publishes. The link then fails, the newcomer is kept, and the claim still holds its bytes.
    if (old_dir != AT_FDCWD) test::write_file(sidecar, "newcomer\n");
    return no_path_links(old_dir, old_name, new_dir, new_name, flags);
  });
  EXPECT_EQ(restore_error("solo\n"), "same-stem sidecar already exists");
  EXPECT_EQ(test::read_file(f.sidecar), "newcomer\n");
  EXPECT_EQ(test::read_file(claim), "solo\n");
  // The claim was kept on purpose and its name ends in ".absorbing", so it has to go before
  // leftovers() can show that the failed write left no temporary file.
  fs::remove(claim);
  EXPECT_TRUE(leftovers(f.temp.path()).empty());
}
