// Replacing a file by exchanging directory entries, over real files on the
// machine's disk and on a tmpfs: for each way a step can fail or another
// writer can step in, what the target holds, what stays beside it, and the
// error.
#include "services/images/file_exchange.h"
#include "services/importer/hashing.h"
#include "support/file_systems.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <system_error>

using namespace quillmarsh;
using namespace quillmarsh::services::images;
namespace fs = std::filesystem;

namespace {

// Everything in the folder but the target, as "name=content".
std::vector<std::string> siblings(const fs::path& folder, const fs::path& target) {
  std::vector<std::string> found;
  // Contents alone are collected, in the unspecified order of directory_iterator. The comparison
  // is still stable, because no row expects more than one entry beside the target.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path() != target) found.push_back(test::read_file(entry.path()));
  return found;
}

// Replaces `path`'s content the way another program saves: a new file renamed over it.
void replace_by_other_writer(const fs::path& path, const std::string& content) {
  // Written in the same folder so that the rename stays within one file system and replaces the
  // entry in one step. The temporary name is gone afterwards and does not show among the siblings.
  const auto temporary = path.parent_path() / "other-writer.tmp";
  test::write_file(temporary, content);
  fs::rename(temporary, path);
}

std::system_error io_failure(int error) { return std::system_error(std::error_code(error, std::generic_category())); }

struct Row {
  std::string name;
  // Changes the real steps; `target` is T.
  std::function<void(ExchangeSteps&, const fs::path& target)> rig;
  std::string target_holds;
  std::vector<std::string> left_beside;  // contents of what remains beside T, after the guard went
  std::string error;                     // a regular expression; empty for success
};

// Calls `real` except on the n-th call (1-based), where `instead` runs.
template <typename F>
F on_call(int n, F real, F instead) {
  // The counter sits behind a shared_ptr because the lambda's call operator is const and the
  // lambda is copied into a std::function; copies go on counting together. With n = 2 the first
  // call runs `real`, the second `instead`, the third `real` again. `real` is a copy taken before
  // the step is overwritten, so it does not call itself.
  auto calls = std::make_shared<int>(0);
  return [=](auto&&... args) { return ++*calls == n ? instead(args...) : real(args...); };
}

using Exchange = std::function<void(const fs::path&, const fs::path&)>;
using Hash = std::function<std::string(const fs::path&)>;
using Remove = std::function<void(const fs::path&)>;

// The call numbers below follow the order of the steps: hash 1 reads the replacement, exchange 1
// swaps it with the target, hash 2 checks the displaced file and remove deletes it. When a step
// after the swap fails, exchange 2 swaps back and hash 3 checks what came out of the target.
// Adding or moving a hash or an exchange in exchange_into_place shifts these numbers.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"success", [](ExchangeSteps&, const fs::path&) {}, "new", {}, ""},
      {"the replacement cannot be hashed",
       [](ExchangeSteps& s, const fs::path&) {
         s.quick_hash = on_call<Hash>(1, s.quick_hash, [](const fs::path&) -> std::string { throw io_failure(EIO); });
       },
       "old", {}, "^Internal error: IO error: Input/output error$"},
      {"no atomic exchange here",
       [](ExchangeSteps& s, const fs::path&) {
         s.exchange = on_call<Exchange>(1, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EINVAL); });
       },
       "old", {}, "^Internal error: Failed to atomically exchange image: Invalid argument$"},
      {"another writer replaced the target just before the exchange",
       [](ExchangeSteps& s, const fs::path& target) {
         // "other" lands on the target, then exchange 1 puts "new" there and "other" at
         // .replacement. Hash 2 differs from the hash of "old", so exchange 2 returns "other" to
         // the target and the guard deletes "new".
         s.exchange = on_call<Exchange>(1, s.exchange, [real = s.exchange, target](const fs::path& a, const fs::path& b) {
           replace_by_other_writer(target, "other");
           real(a, b);
         });
       },
       "other", {}, "^Bad request: Image changed since the adjustment operation started$"},
      {"the displaced file cannot be hashed",
       [](ExchangeSteps& s, const fs::path&) {
         s.quick_hash = on_call<Hash>(2, s.quick_hash, [](const fs::path&) -> std::string { throw io_failure(EIO); });
       },
       "old", {}, "^Internal error: Hash error: Input/output error$"},
      {"the displaced file cannot be removed",
       [](ExchangeSteps& s, const fs::path&) {
         // Nothing stays beside the target although this step fails: the undo brings "new" back to
         // .replacement, and the guard deletes it without going through steps.remove.
         s.remove = [](const fs::path&) { throw io_failure(EACCES); };
       },
       "old", {}, "^Internal error: Failed to remove replaced image: Permission denied$"},
      {"the undo cannot exchange",
       [](ExchangeSteps& s, const fs::path&) {
         // With the undo failing too, .replacement holds the last copy of "old", so the guard must
         // leave it there.
         s.remove = [](const fs::path&) { throw io_failure(EACCES); };
         s.exchange = on_call<Exchange>(2, s.exchange, [](const fs::path&, const fs::path&) { throw io_failure(EXDEV); });
       },
       "new", {"old"},
       "^Internal error: Failed to restore captured image after Internal error: Failed to remove replaced image: "
       "Permission denied: Invalid cross-device link$"},
      {"a newer file was written to the target between the exchange and the undo",
       [](ExchangeSteps& s, const fs::path& target) {
         s.remove = [](const fs::path&) { throw io_failure(EACCES); };
         // Here exchange 2 moves "newer" out of the target and "old" back in. Hash 3 shows that
         // .replacement does not hold the file this operation wrote, so it is kept and the error
         // names its path.
         s.exchange = on_call<Exchange>(2, s.exchange, [real = s.exchange, target](const fs::path& a, const fs::path& b) {
           replace_by_other_writer(target, "newer");
           real(a, b);
         });
       },
       "old", {"newer"},
       "^Internal error: A newer external image was preserved at .*/\\.replacement while restoring after Internal "
       "error: Failed to remove replaced image: Permission denied$"},
      {"the undone replacement cannot be hashed",
       [](ExchangeSteps& s, const fs::path&) {
         s.remove = [](const fs::path&) { throw io_failure(EACCES); };
         // Without hash 3 the undone file cannot be recognised as the operation's own, so it is
         // kept as if it were newer, though it holds "new".
         s.quick_hash = on_call<Hash>(3, s.quick_hash, [](const fs::path&) -> std::string { throw io_failure(EIO); });
       },
       "old", {"new"},
       "^Internal error: A newer external image was preserved at .*/\\.replacement while restoring after Internal "
       "error: Failed to remove replaced image: Permission denied$"},
  };
  return table;
}

class FileExchange : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(FileExchange, EveryOutcomeLeavesTheTargetWholeAndKeepsWhatIsNotOurs) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    test::FileSystemFolder place(GetParam());
    if (!place.skip_reason().empty()) {
      // GTEST_SKIP returns from the test body, so the remaining rows are skipped for this file
      // system as well.
      GTEST_SKIP() << place.skip_reason();
    }
    const auto target = place.path() / "photo.jpg";
    const auto replacement = place.path() / ".replacement";
    test::write_file(target, "old");
    test::write_file(replacement, "new");
    const auto expected = services::importer::compute_quick_hash(target);

    ExchangeSteps steps = ExchangeSteps::system();
    row.rig(steps, target);
    std::string error;
    {
      // The inner scope ends before the checks, so the guard's destructor has run by then and
      // left_beside describes what survives it.
      TempFileGuard guard(replacement);
      try {
        exchange_into_place(guard, target, expected, steps);
      } catch (const util::DomainError& e) {
        // text() carries the "Bad request: " or "Internal error: " prefix that the patterns
        // expect. Other exception types are not caught and fail the test, so a raw system_error
        // must not get out of exchange_into_place.
        error = e.text();
      }
    }
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(std::regex_search(error, std::regex(row.error))) << error;
    }
    EXPECT_EQ(test::read_file(target), row.target_holds);
    EXPECT_EQ(siblings(place.path(), target), row.left_beside);
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, FileExchange, ::testing::Values("disk", "tmpfs"));

TEST(FileExchangePieces, ExchangeSwapsEntriesAndRefusesWhatItCannotDo) {
  test::TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b";
  test::write_file(a, "A");
  test::write_file(b, "B");
  exchange_paths(a, b);
  EXPECT_EQ(test::read_file(a), "B");
  EXPECT_EQ(test::read_file(b), "A");

  const auto code_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  // A C call would stop reading the path at the NUL and act on the existing "a"; EINVAL has to
  // come instead.
  EXPECT_EQ(code_of([&] { exchange_paths(std::string(a.string() + '\0' + "x"), b); }), EINVAL);
  EXPECT_EQ(code_of([&] { exchange_paths(a, dir / "missing"); }), ENOENT);
  EXPECT_EQ(test::read_file(a), "B");

  EXPECT_EQ(code_of([&] { sync_file_to_disk(a); }), 0);
  EXPECT_EQ(code_of([&] { sync_parent_folder(a); }), 0);
  EXPECT_EQ(code_of([&] { sync_file_to_disk(dir / "missing"); }), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "missing"));  // opened without creating
  fs::permissions(a, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root writes any file: the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    // Being refused a file that is still readable shows that it is opened for writing.
    EXPECT_EQ(code_of([&] { sync_file_to_disk(a); }), EACCES);
  }
}

TEST(FileExchangePieces, TemporaryNamesAndGuards) {
  test::TempDir dir;
  const auto backup = backup_path_for(dir / "photo.jpg");
  EXPECT_EQ(backup.parent_path(), dir.path());
  // The doubled braces are fmt's escape and leave {18,} in the pattern: after the process id comes
  // a number of at least 19 digits without a leading zero.
  EXPECT_TRUE(std::regex_match(backup.filename().string(),
                               std::regex(fmt::format(R"(\.quillmarsh-backup-{}-[1-9][0-9]{{18,}}\.quillmarsh-backup)",
                                                      ::getpid()))))
      << backup;
  EXPECT_NE(backup_path_for(dir / "photo.jpg"), backup);

  test::write_file(backup, "x");
  { TempFileGuard armed(backup); }
  EXPECT_FALSE(fs::exists(backup));
  test::write_file(backup, "x");
  {
    TempFileGuard kept(backup);
    kept.disarm();
    // The disarmed state must travel with the move, and neither the moved-from nor the default
    // guard may delete anything; otherwise the file is gone when the scope ends.
    TempFileGuard moved = std::move(kept);
    TempFileGuard none;
  }
  EXPECT_TRUE(fs::exists(backup));

  EXPECT_NO_THROW(ensure_file_hash_unchanged(backup, services::importer::compute_quick_hash(backup)));
  const auto text_of = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const util::DomainError& e) {
      return e.text();
    }
    return std::string();
  };
  EXPECT_EQ(text_of([&] { ensure_file_hash_unchanged(backup, "0000000000000000"); }),
            "Bad request: Image changed since the adjustment operation started");
  // A missing file is reported as a hash error, not as a changed image. The rest of the message is
  // left open, so the start alone is compared.
  EXPECT_TRUE(text_of([&] { ensure_file_hash_unchanged(dir / "gone", "0000000000000000"); })
                  .starts_with("Internal error: Hash error: "));
}
