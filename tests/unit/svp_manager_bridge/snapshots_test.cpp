// The Manager's scripts frozen into the snapshot root, with real files.
#include "svp_manager_bridge/snapshots.h"

#include "services/svp/graph_snapshot.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <system_error>

using namespace quillmarsh;
namespace bridge = quillmarsh::svp_manager_bridge;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "abc".
constexpr const char* ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Uses lstat, so a symbolic link reports its own mode instead of its target's. The mask keeps the
// permission bits plus setuid, setgid and sticky, so a private file reads as "0600". A path that
// cannot be examined gives "missing", which shows up as a readable mismatch in the comparison.
std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
  return text;
}

// The error_code overload turns a directory that cannot be opened into an empty set instead of an
// exception. The root cases need that, because their root may be a regular file or may not exist
// yet.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
  return names;
}

// Catches SnapshotError alone; another exception type escapes and fails the test. The "(no error)"
// text makes a refusal that did not happen appear as a string mismatch.
std::string snapshot_error(const std::function<void()>& work) {
  try {
    work();
  } catch (const bridge::SnapshotError& e) {
    return e.what();
  }
  return "(no error)";
}

// The root is named but not created, so the first preparation has to make it. The slot is shared
// with store.published, which lets a test see what a commit publishes without going through the
// store.
struct Snapshots : ::testing::Test {
  Snapshots() {
    store.root = dir / "root";
    store.published = slot;
  }
  // Rewrites the same path each time, so two preparations differ by the script's content and not
  // by its location.
  fs::path script(const std::string& content) {
    test::write_file(dir / "script.vpy", content);
    return dir / "script.vpy";
  }
  bridge::PreparedSnapshot prepare(const std::string& content) {
    return bridge::prepare_snapshot(store, script(content));
  }

  test::TempDir dir;
  std::shared_ptr<services::svp::SvpGraphSlot> slot = std::make_shared<services::svp::SvpGraphSlot>();
  bridge::SvpSnapshotStore store;
};

TEST_F(Snapshots, TheSameScriptTwiceIsOneRevision) {
  auto first = prepare("abc");
  EXPECT_TRUE(first.newly_prepared);
  // The frozen file's name carries both the revision and the digest of the content.
  const auto expected_path = store.root / (std::string("graph-1-") + ABC_SHA256 + ".vpy");
  EXPECT_EQ(first.snapshot, (bridge::ManagerSnapshot{expected_path.string(), ABC_SHA256, "manager_snapshot", 1}));
  EXPECT_EQ(test::read_file(expected_path), "abc");
  EXPECT_EQ(mode_of(expected_path), "0600");
  EXPECT_EQ(mode_of(store.root), "0700");

  bridge::commit_snapshot(store, first.snapshot);
  EXPECT_EQ(bridge::current_snapshot(store), first.snapshot);
  // Listed after the commit, so an extra file written by the second preparation would show in the
  // comparison below.
  const auto files = names_in(store.root);

  // The content matches the committed record, so the earlier snapshot is returned with its
  // revision still 1 and no file is written.
  auto again = prepare("abc");
  EXPECT_FALSE(again.newly_prepared);
  EXPECT_EQ(again.snapshot, first.snapshot);
  EXPECT_EQ(names_in(store.root), files);
}

TEST_F(Snapshots, AnEditIsTheNextRevisionAndTheOldFileStays) {
  auto first = prepare("abc");
  bridge::commit_snapshot(store, first.snapshot);
  auto edited = prepare("abcd");
  EXPECT_TRUE(edited.newly_prepared);
  EXPECT_EQ(edited.snapshot.revision, 2u);
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(fs::path(edited.snapshot.path).filename().string().rfind("graph-2-", 0), 0u);
  // Preparing does not commit.
  EXPECT_EQ(bridge::current_snapshot(store), first.snapshot);
  bridge::commit_snapshot(store, edited.snapshot);
  EXPECT_EQ(bridge::current_snapshot(store), edited.snapshot);
  // Committing revision 2 must leave revision 1's file on disk, since a reader may still hold its
  // path.
  EXPECT_TRUE(fs::exists(first.snapshot.path));
  EXPECT_EQ(test::read_file(edited.snapshot.path), "abcd");
}

// Two preparations without a commit take revisions 1 and 2, and the second replaces the first as
// the one waiting. Committing the first is then refused, although its file was prepared properly.
TEST_F(Snapshots, OnlyTheLastPreparationCanBeCommitted) {
  auto first = prepare("one");
  auto second = prepare("two");
  EXPECT_EQ(snapshot_error([&] { bridge::commit_snapshot(store, first.snapshot); }),
            "snapshot revision was not prepared");
  EXPECT_EQ(bridge::current_snapshot(store), std::nullopt);
  // The refused commit must not reach the published slot either, not just the store's own record.
  EXPECT_FALSE(slot->copy());
  bridge::commit_snapshot(store, second.snapshot);
  EXPECT_EQ(bridge::current_snapshot(store), second.snapshot);
  // The refusal left the store usable.
  EXPECT_EQ(prepare("three").snapshot.revision, 3u);
}

TEST_F(Snapshots, CommitPublishesTheWholeRecordAndClearTakesItAway) {
  auto prepared = prepare("abc");
  bridge::commit_snapshot(store, prepared.snapshot);
  // The published record holds the same four values as the ManagerSnapshot but in another order:
  // owner, revision, path, digest. A mix-up of the two strings at the end would show here.
  EXPECT_EQ(slot->copy(), (services::svp::SvpGraphSnapshot{"manager_snapshot", 1, prepared.snapshot.path, ABC_SHA256}));

  // Clearing empties both the slot and the current record but leaves the frozen file in place.
  bridge::clear_snapshot(store);
  EXPECT_FALSE(slot->copy());
  EXPECT_FALSE(bridge::current_snapshot(store));
  EXPECT_TRUE(fs::exists(prepared.snapshot.path));

  // Cleared, the same script is prepared again under the next revision.
  auto again = prepare("abc");
  // With no committed record to match, identical content counts as new. The revision counter
  // survives the clear, so the number is 2 and not 1 again.
  EXPECT_TRUE(again.newly_prepared);
  EXPECT_EQ(again.snapshot.revision, 2u);
  bridge::commit_snapshot(store, again.snapshot);
  EXPECT_EQ(slot->copy()->revision, 2u);
}

TEST_F(Snapshots, TheRootMustBeAPrivateDirectoryOfOurs) {
  // Giving a directory to another user needs root. Without it, "/" serves as a directory that the
  // test's user does not own.
  const bool root_user = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // the root to use
    std::string error;               // empty: accepted
  };
  const std::vector<Case> cases{
      {"a link to a directory",
       [&] {
         fs::create_directory(dir / "real");
         fs::create_symlink(dir / "real", dir / "linked");
         return dir / "linked";
       },
       std::string(bridge::SNAPSHOT_ROOT_NOT_PRIVATE)},
      {"a regular file",
       [&] {
         test::write_file(dir / "plain", "");
         return dir / "plain";
       },
       std::string(bridge::SNAPSHOT_ROOT_NOT_PRIVATE)},
      {"owned by another user",
       [&] {
         if (!root_user) return fs::path("/");
         fs::create_directory(dir / "foreign");
         EXPECT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
         return dir / "foreign";
       },
       std::string(bridge::SNAPSHOT_ROOT_FOREIGN)},
      {"deleted: made again",
       [&] {
         // Creating and removing the directory leaves a path that is known not to exist, under a
         // parent that does.
         fs::create_directory(dir / "gone");
         fs::remove(dir / "gone");
         return dir / "gone";
       },
       ""},
      {"open to others: made private",
       [&] {
         fs::create_directory(dir / "open");
         // Starts from 0777, so the 0700 expected below proves that an existing root is tightened.
         fs::permissions(dir / "open", fs::perms::all);
         return dir / "open";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case starts its revisions at 1, so the numbers below do not depend on
    // the order of the table.
    bridge::SvpSnapshotStore fresh;
    fresh.root = c.make();
    // For the link case this lists the directory behind the link, so the later comparison also
    // catches a file written through it.
    const auto before = names_in(fresh.root);
    if (c.error.empty()) {
      auto prepared = bridge::prepare_snapshot(fresh, script("abc"));
      EXPECT_EQ(prepared.snapshot.revision, 1u);
      EXPECT_TRUE(fs::is_directory(fresh.root));
      EXPECT_EQ(mode_of(fresh.root), "0700");
    } else {
      EXPECT_EQ(snapshot_error([&] { bridge::prepare_snapshot(fresh, script("abc")); }), c.error);
      EXPECT_EQ(names_in(fresh.root), before);
      // A refusal is not a broken store: fixing the root lets the next one through
      // with the revision the refusal did not use.
      fresh.root = dir / ("fixed-" + std::to_string(&c - cases.data()));
      // The index of the case gives each repaired root its own name, such as "fixed-0" for the
      // first. Revision 1 shows that the refused attempt did not use up a number.
      EXPECT_EQ(bridge::prepare_snapshot(fresh, script("abc")).snapshot.revision, 1u);
    }
  }
}

TEST_F(Snapshots, ARootDeletedBetweenPreparationsIsMadeAgain) {
  bridge::commit_snapshot(store, prepare("abc").snapshot);
  // Removes the committed snapshot's file together with the root. The revision count lives in the
  // store and not in the directory, so the next preparation still gets 2.
  fs::remove_all(store.root);
  auto next = prepare("other");
  EXPECT_EQ(next.snapshot.revision, 2u);
  EXPECT_TRUE(fs::exists(next.snapshot.path));
  EXPECT_EQ(mode_of(store.root), "0700");
}

TEST_F(Snapshots, AScriptOverTheLimitWritesNothingAndUsesNoRevision) {
  // Exactly the limit is accepted, so the check must refuse sizes strictly above it.
  const std::string limit(bridge::SCRIPT_SIZE_LIMIT, 'x');
  auto at_limit = prepare(limit);
  EXPECT_EQ(at_limit.snapshot.revision, 1u);
  const auto files = names_in(store.root);

  test::write_file(dir / "large.vpy", std::string(9 * 1024 * 1024, 'y'));
  EXPECT_EQ(snapshot_error([&] { bridge::prepare_snapshot(store, dir / "large.vpy"); }),
            std::string(bridge::SCRIPT_TOO_LARGE));
  // The directory listing is unchanged, and the next preparation gets 2 directly after 1, so the
  // refused script left neither a file nor a gap in the numbers.
  EXPECT_EQ(names_in(store.root), files);
  EXPECT_EQ(prepare("small").snapshot.revision, 2u);
}

TEST_F(Snapshots, AMissingScriptIsTheFileSystemsError) {
  EXPECT_THROW(bridge::prepare_snapshot(store, dir / "missing.vpy"), std::system_error);
  // The root does not exist afterwards, so the script has to be opened before the root is made.
  // Swapping those steps would leave an empty directory behind on failure.
  EXPECT_FALSE(fs::exists(store.root));
  EXPECT_EQ(prepare("abc").snapshot.revision, 1u);
}

TEST_F(Snapshots, ABrokenStoreAnswersItsText) {
  auto prepared = prepare("abc");
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the record as
    // poisoned.
    auto record = store.record.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot_error([&] { prepare("other"); }), "snapshot state poisoned");
  EXPECT_EQ(snapshot_error([&] { bridge::commit_snapshot(store, prepared.snapshot); }), "snapshot state poisoned");
  // Preparing and committing report the poisoned state as an error, while reading answers nothing
  // and clearing returns without throwing.
  EXPECT_EQ(bridge::current_snapshot(store), std::nullopt);
  bridge::clear_snapshot(store);
  EXPECT_FALSE(slot->copy());
}

TEST(RuntimeFiles, WrittenWholeAndPrivateOrNotAtAll) {
  test::TempDir dir;
  const auto target = dir / "svp-script";
  bridge::write_runtime_file(target, "/root/graph-1-x.vpy");
  EXPECT_EQ(test::read_file(target), "/root/graph-1-x.vpy");
  EXPECT_EQ(mode_of(target), "0600");
  // The second text is 12 bytes and the first was 19, so a write that failed to replace the whole
  // file would leave a visible tail.
  bridge::write_runtime_file(target, "quillmarshvs");
  EXPECT_EQ(test::read_file(target), "quillmarshvs");

  struct Case {
    std::string name;
    fs::path path;
  };
  // A trailing slash leaves the path without a file name, a dot names the directory itself, and
  // the byte 0xff cannot occur in UTF-8.
  for (const auto& c : std::vector<Case>{{"a trailing slash", dir.path() / "x" / ""},
                                         {"a dot", dir.path() / "."},
                                         {"not UTF-8", dir.path() / "svp-\xff"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapshot_error([&] { bridge::write_runtime_file(c.path, "x"); }), "invalid runtime path");
  }

  // A directory in the way: the rename fails and no temporary file stays.
  fs::create_directory(dir / "blocked");
  test::write_file(dir / "blocked" / "inside", "");
  EXPECT_THROW(bridge::write_runtime_file(dir / "blocked", "x"), std::system_error);
  // The exact set of names proves that the temporary file was removed after the failed rename.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"svp-script", "blocked"}));
}

}  // namespace
