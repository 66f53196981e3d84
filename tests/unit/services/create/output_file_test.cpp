// The temporary file a generation output is downloaded into.
#include "services/create/output_file.h"

#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "util/domain_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using services::create::OutputTempFile;
using services::create::TempNameDraws;

using Umask = test::ScopedUmask;

// The random part of every name, for one scope.
class NameOverride {
 public:
  // The override is shared by all creations while it is set. The lambdas passed here capture
  // locals by reference, so the object must be declared after those locals and end before them.
  explicit NameOverride(std::function<std::string()> draw) {
    services::create::testing::set_temp_name_override(std::move(draw));
  }
  // An empty function takes the override away again, also when a test leaves its scope early.
  ~NameOverride() { services::create::testing::set_temp_name_override({}); }
  // A copy would clear the override when it ended, while the original still counted on it.
  NameOverride(const NameOverride&) = delete;
  NameOverride& operator=(const NameOverride&) = delete;
};

// Reads in binary, byte for byte. A file that cannot be opened gives an empty string, not an
// error.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only a view: the text must outlive the span, as the string literals used here do.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Returns the message of a failed creation, after checking its kind. On success the unnamed result
// is destroyed at once, which removes its file, and "created" then fails the caller's comparison.
std::string io_failure(const fs::path& folder) {
  try {
    OutputTempFile::create(folder);
  } catch (const util::DomainError& error) {
    EXPECT_EQ(error.kind(), util::DomainError::Kind::Internal);
    return error.message();
  }
  return "created";
}

// Hidden names count too, but "." and ".." do not, and subfolders are not entered.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(OutputTempFile, IsMadeInTheFolderUnderAHiddenNameWithTheOwnersModeWhateverTheUmask) {
  test::TempDir folder;
  // The mask 0277 is the telling one: a creation mode of 0600 would come out as 0600 & ~0277 =
  // 0400, so the mode has to be set apart from the creation to reach 0600.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    Umask umask(mask);
    auto file = OutputTempFile::create(folder.path());
    EXPECT_EQ(file.path().parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(file.path().filename().string(), std::regex(R"(\.tarvo-create-[A-Za-z0-9]{6}\.part)")))
        << file.path();
    struct stat info {};
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_GE(file.fd(), 0);
  }
}

TEST(OutputTempFile, WritesThroughItsOwnHandleThenSyncsAndIsRemovedWithItsOwner) {
  test::TempDir folder;
  fs::path path;
  {
    auto file = OutputTempFile::create(folder.path());
    // Copied, because the path is still needed after its owner has gone.
    path = file.path();
    file.write_all(bytes_of("first "));
    // An empty write is allowed and adds nothing.
    file.write_all(bytes_of(""));
    file.write_all(bytes_of("second"));
    file.finish();
    EXPECT_EQ(content_of(path), "first second");
    // The handle of the creation reads the same file.
    struct stat info {};
    ASSERT_EQ(::fstat(file.fd(), &info), 0);
    // "first " and "second" are six bytes each.
    EXPECT_EQ(info.st_size, 12);
    try {
      // finish() ends the writing side only: fd() still answered fstat above, while a further
      // write fails with EBADF.
      file.write_all(bytes_of("late"));
      FAIL() << "wrote after finishing";
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.message(), "IO error: Bad file descriptor (os error 9)");
    }
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(entries_in(folder.path()), 0u);
}

TEST(OutputTempFile, ItsNewOwnerDecidesAboutThePath) {
  test::TempDir folder;
  // Moved away under another name: the destructor leaves that alone.
  fs::path moved = folder.path() / "kept.png";
  {
    auto file = OutputTempFile::create(folder.path());
    fs::rename(file.path(), moved);
    // From here the object has no file to look after, so its end removes nothing.
    file.forget_path();
  }
  EXPECT_TRUE(fs::exists(moved));
  // Handed on by a move: removed once, by the last owner.
  fs::path path;
  {
    auto first = OutputTempFile::create(folder.path());
    path = first.path();
    OutputTempFile second(std::move(first));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(second.path(), path);
    // The file goes now and not at the end of the scope, and the emptied path leaves the
    // destructor nothing to do.
    second.remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(second.path().empty());
  }
  // A move over a holder removes what it held.
  {
    auto held = OutputTempFile::create(folder.path());
    // Taken before the assignment, after which held.path() names the other file.
    const fs::path held_path = held.path();
    auto other = OutputTempFile::create(folder.path());
    held = std::move(other);
    EXPECT_FALSE(fs::exists(held_path));
    EXPECT_TRUE(fs::exists(held.path()));
  }
  EXPECT_EQ(entries_in(folder.path()), 1u);  // kept.png
}

TEST(OutputTempFile, TakenNamesAreSkippedAndEveryOtherFailureEndsAtOnce) {
  test::TempDir folder;
  // `folder` is where the file is asked for, while the taken names are always made in the test's
  // own folder.
  struct Case {
    const char* what;
    std::vector<std::string> taken;  // names made before
    fs::path folder;
    std::string expected;  // the file's random part, or the failure
    std::size_t draws;
  };
  const std::vector<Case> cases = {
      {"three taken", {"AAAAAA", "BBBBBB", "CCCCCC"}, folder.path(), "DDDDDD", 4},
      {"none taken", {}, folder.path(), "AAAAAA", 1},
      {"a missing folder", {}, folder.path() / "missing", "IO error: No such file or directory (os error 2)", 1},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    // The unnamed stream creates an empty file and closes it in the same statement.
    for (const auto& name : each.taken) std::ofstream(folder.path() / (".tarvo-create-" + name + ".part"));
    // Starts at 0 for each case, so every case draws from "AAAAAA" on. With three names taken, the
    // fourth draw, "DDDDDD", is the first free one.
    std::size_t draws = 0;
    NameOverride names([&] {
      static const std::string sequence[] = {"AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD", "EEEEEE"};
      return sequence[draws++ % 5];
    });
    try {
      auto file = OutputTempFile::create(each.folder);
      // A case expects either a name or a message in the same field, so a creation that ends the
      // wrong way fails its comparison in either branch. In the missing folder a new name could
      // not help, hence its single draw.
      EXPECT_EQ(file.path().filename().string(), ".tarvo-create-" + each.expected + ".part");
    } catch (const util::DomainError& error) {
      EXPECT_EQ(error.message(), each.expected);
    }
    EXPECT_EQ(draws, each.draws);
    // The next case must find these names free again. The created file is already gone, as its
    // owner ended with the try block.
    for (const auto& name : each.taken) fs::remove(folder.path() / (".tarvo-create-" + name + ".part"));
  }
}

TEST(OutputTempFile, GivesUpAfterSoManyTakenNames) {
  test::TempDir folder;
  std::ofstream(folder.path() / ".tarvo-create-AAAAAA.part");
  std::size_t draws = 0;
  // Every draw gives the taken name, so only the limit on attempts can end the search.
  NameOverride names([&] {
    ++draws;
    return std::string("AAAAAA");
  });
  EXPECT_EQ(io_failure(folder.path()), "IO error: too many temporary files exist");
  EXPECT_EQ(draws, services::create::OUTPUT_TEMP_ATTEMPTS);
  // The file in the way is still there: giving up removes nothing that the creation did not make.
  EXPECT_EQ(entries_in(folder.path()), 1u);
}

// The download must reach the file that was made for it, never one put in
// its place between the creation and the second opening.
TEST(OutputTempFile, AFileReplacedBeforeItIsReopenedIsRefused) {
  test::TempDir folder;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"another file", [&](const fs::path& path) {
         // Renaming over the path leaves a regular file that opens without error, so only a
         // comparison with the file first created can tell the two apart.
         test::write_file(folder / "other", "x");
         fs::rename(folder / "other", path);
       },
       "IO error: the original temporary file has been replaced"},
      {"a link", [&](const fs::path& path) {
         fs::remove(path);
         // The target does not exist. Following the link would fail with "No such file or
         // directory"; the expected error 40 shows that the link itself is refused.
         fs::create_symlink(folder / "target", path);
       },
       "IO error: Too many levels of symbolic links (os error 40)"},
      {"nothing", [](const fs::path& path) { fs::remove(path); }, "IO error: No such file or directory (os error 2)"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    services::create::testing::set_before_reopen(each.replace);
    EXPECT_EQ(io_failure(folder.path()), each.failure);
    // The hook stays set until it is cleared, and would otherwise act on later creations.
    services::create::testing::set_before_reopen({});
    // What was put there went with the name (a removal by that name was all
    // the file's owner had left to do).
    EXPECT_EQ(entries_in(folder.path()), 0u);
  }
}

TEST(TempNameDraws, DrawFreshLettersOrDigitsAndReseedBeforeTheFourth) {
  TempNameDraws draws;
  // A set drops repeats, so its size at the end counts the distinct names.
  std::set<std::string> seen;
  for (int i = 1; i <= 40; ++i) {
    const auto part = draws.next();
    EXPECT_TRUE(std::regex_match(part, std::regex("[A-Za-z0-9]{6}"))) << part;
    seen.insert(part);
    // Draws 1 to 3 report no reseed. The fourth brings the count to 1, where it stays up to draw
    // 40.
    EXPECT_EQ(draws.reseeds(), i >= 4 ? 1 : 0) << "after draw " << i;
  }
  // 62^6 names: forty draws that repeat one are as good as impossible.
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace quillmarsh
