// Which media share one tag file: same stem, same folder however reached,
// letter case on folders that ignore it; and the failures that end a walk.
#include "services/wd14_sidecar/pairing.h"

#include "support/file_systems.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::wd14_sidecar;
namespace fs = std::filesystem;
using util::DomainError;
namespace seams = quillmarsh::services::wd14_sidecar::testing;

namespace {

// Must match the start of the probe file's name. probes_left uses it to find probes left on disk,
// and the read-only test expects it in the error path.
constexpr std::string_view kProbePrefix = ".QuillMarsh-WD14-Case-Probe-";

// Each test builds its state in two places, rows in the directory databases and files on disk. It
// then runs the walk over chosen directories and checks the groups or the failure. Keeping the two
// apart lets a test set up a row without a file, or a file that is reached by two rows. GoogleTest
// makes a new object for each test, so ids and the serial start afresh.
class PairingWalk : public ::testing::Test {
 protected:
  // Clears the override after the test body. The stubs set below capture loop data by reference,
  // which is gone once the body returns, so a stub left in place would be read by a later walk
  // after its data died.
  void TearDown() override { seams::set_file_system_facts({}); }

  // A media row of `directory` for `path`; the file is written unless `write` is off.
  std::int64_t add_media(std::int64_t directory, const fs::path& path, bool write = true,
                         const std::string& columns = "") {
    // Tests turn `write` off when the file should be missing, or when the path already exists as a
    // link, a folder or a file written elsewhere.
    if (write) {
      fs::create_directories(path.parent_path());
      test::write_file(path, "media " + path.string());
    }
    auto db = fixture.directory_db(directory);
    SQLite::Statement image(*db, "INSERT INTO images (filename, file_hash) VALUES (?1, ?2)");
    image.bind(1, path.filename().string());
    // The serial belongs to the test object, not to one database, so hashes stay distinct across
    // directories: hash-1, hash-2 and so on.
    image.bind(2, "hash-" + std::to_string(++serial_));
    image.exec();
    // Read before the insert into image_files, since that insert can change the connection's last
    // row id.
    const auto id = db->getLastInsertRowid();
    SQLite::Statement file(*db, "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)");
    file.bind(1, static_cast<std::int64_t>(id));
    file.bind(2, path.string());
    file.exec();
    // `columns` is raw SQL for the SET clause, such as "file_exists = 0". It is applied last
    // because the row must exist first.
    if (!columns.empty())
      db->exec("UPDATE image_files SET " + columns + " WHERE image_id = " + std::to_string(id));
    return id;
  }

  // `count` rows by SQL for files that do not exist, in one folder.
  void add_rows(std::int64_t directory, int count, const std::string& tag) {
    // Only the folder is created; the rows below point at files in it that are never written.
    fs::create_directories(media / "rows");
    auto db = fixture.directory_db(directory);
    // One transaction covers both inserts, which avoids a commit for each statement when tens of
    // thousands of rows are added.
    db->exec("BEGIN");
    // The recursion counts from 1 to `count`, so tag "one" with count 3 gives the hashes one-1,
    // one-2 and one-3. The first row is produced before the limit is tested, so a count below 1
    // still adds one row.
    db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
             ") INSERT INTO images (filename, file_hash) SELECT 'f' || i, '" + tag + "-' || i FROM n");
    // Picks up the images just added by their hash prefix, so each call on a directory needs a new
    // tag; a repeated one would match the older rows again. The image id in the file name gives
    // every row its own stem and so its own group.
    db->exec("INSERT INTO image_files (image_id, original_path) SELECT id, '" + (media / "rows").string() + "/" +
             tag + "-' || id || '.png' FROM images WHERE file_hash LIKE '" + tag + "-%'");
    db->exec("COMMIT");
  }

  SidecarWalk walk(const std::vector<DirectorySelection>& selections) {
    return collect_sidecar_groups(*fixture.state, selections);
  }
  SidecarWalk walk_first() { return walk({{"primary", 1}}); }

  // The walk's failure, as kind and message.
  std::pair<DomainError::Kind, std::string> failure(const std::vector<DirectorySelection>& selections) {
    // Only DomainError is caught. Any other exception leaves the helper, and GoogleTest reports it
    // as a failure of the test.
    try {
      walk(selections);
    } catch (const DomainError& error) {
      return {error.kind(), error.message()};
    }
    // Reached only when the walk returned normally. ADD_FAILURE does not stop the test, so an
    // empty pair still goes back to the caller.
    ADD_FAILURE() << "the walk did not fail";
    return {};
  }

  // Looks at the folder itself, not below it. It returns full paths rather than a count so that a
  // failed comparison prints the leftovers.
  static std::vector<std::string> probes_left(const fs::path& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(kProbePrefix)) left.push_back(entry.path().string());
    return left;
  }

  test::LibraryFixture fixture;
  // Resolved because the tests compare it with the roots and sidecar paths the walk reports. It
  // must stay declared after `fixture`, whose path its initializer reads.
  fs::path media = fs::canonical(fixture.media);
  int serial_ = 0;
};

TEST_F(PairingWalk, SidecarPathReplacesOnlyTheLastExtension) {
  // Covers a double extension, where only .gz goes; a name without one; a leading dot, which does
  // not start an extension, so .txt is appended; and a .txt file, which maps to itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/m/photo.png", "/m/photo.txt"},   {"/m/a.tar.gz", "/m/a.tar.txt"}, {"/m/name", "/m/name.txt"},
      {"/m/.hidden", "/m/.hidden.txt"}, {"/m/photo.txt", "/m/photo.txt"},
  };
  for (const auto& [media_path, sidecar] : cases) EXPECT_EQ(sidecar_path_for(media_path).string(), sidecar);
}

TEST_F(PairingWalk, SameStemInOneFolderSharesOneSidecar) {
  const auto png = add_media(1, media / "photo.png");
  const auto jpg = add_media(1, media / "photo.jpg");
  add_media(1, media / "other.png");

  const auto result = walk_first();
  // Candidates count media rows, not groups: three rows here make two groups.
  EXPECT_EQ(result.media_candidates, 3u);
  ASSERT_EQ(result.groups.size(), 2u);
  std::vector<const SidecarGroup*> photo;
  // The group is looked up by its sidecar name, so the test does not depend on what the map's key
  // looks like.
  for (const auto& [key, group] : result.groups)
    if (group.sidecar_path.filename() == "photo.txt") photo.push_back(&group);
  ASSERT_EQ(photo.size(), 1u);
  // Rows come in path order: photo.jpg first.
  EXPECT_EQ(photo[0]->sidecar_path, media / "photo.txt");
  ASSERT_EQ(photo[0]->targets.size(), 2u);
  EXPECT_EQ(photo[0]->targets[0].image_id, jpg);
  EXPECT_EQ(photo[0]->targets[0].media_path, (media / "photo.jpg").string());
  EXPECT_EQ(photo[0]->targets[1].image_id, png);
  EXPECT_EQ(photo[0]->targets[1].root, media);
  EXPECT_EQ(photo[0]->targets[1].library_id, "primary");
  EXPECT_EQ(photo[0]->targets[1].directory_id, 1);
  EXPECT_TRUE(photo[0]->messages.empty());
}

TEST_F(PairingWalk, TargetsCarryTheMediaPathAsReportText) {
  // The byte FF never occurs in valid UTF-8, so this path cannot be reported as plain text.
  const auto odd = media / "raw\xFF.png";
  add_media(1, odd);
  const auto result = walk_first();
  ASSERT_EQ(result.groups.size(), 1u);
  const auto& group = result.groups.begin()->second;
  // The sidecar path keeps the raw bytes, since it has to name a real file; only the reported
  // media path is encoded.
  EXPECT_EQ(group.sidecar_path, media / "raw\xFF.txt");
  std::string hex;
  // Without the cast, a signed char holding FF would be formatted as a negative number. The whole
  // path is encoded, folders included, so each slash becomes 2F.
  for (const char c : odd.string()) hex += fmt::format("{:02X}", static_cast<unsigned char>(c));
  ASSERT_EQ(group.targets.size(), 1u);
  EXPECT_EQ(group.targets[0].media_path, "unix-bytes:" + hex);
  EXPECT_TRUE(group.messages.empty());
}

// The machine's disk and tmpfs both respect case; on tmpfs the file-system
// type says nothing, so the probe file decides. Extensions differing in case
// still share the stem's tag file; stems differing in case do not.
TEST_F(PairingWalk, CaseRespectingFoldersKeepNamesApart) {
  for (const std::string kind : {"disk", "tmpfs"}) {
    SCOPED_TRACE(kind);
    test::FileSystemFolder folder(kind);
    if (!folder.skip_reason().empty()) {
      // A kind that cannot be set up fails the test instead of skipping it, and the loop goes on
      // so the other kind is still checked.
      ADD_FAILURE() << folder.skip_reason();
      continue;
    }
    // canonical needs an existing path, so it is applied to the prepared folder before "media" is
    // appended.
    const auto root = fs::canonical(folder.path()) / "media";
    const auto directory = fixture.add_directory(root);
    add_media(directory, root / "photo.png");
    add_media(directory, root / "photo.PNG");
    add_media(directory, root / "Photo.jpg");

    EXPECT_EQ(folder_ignores_case(root), CaseOutcome(false));
    const auto result = walk({{"primary", directory}});
    std::map<std::string, std::size_t> targets;
    for (const auto& [key, group] : result.groups) {
      targets[group.sidecar_path.filename().string()] = group.targets.size();
      EXPECT_TRUE(group.messages.empty()) << group.messages.front();
    }
    // photo.png and photo.PNG both lead to photo.txt, which makes two targets; Photo.jpg stays
    // alone with Photo.txt.
    EXPECT_EQ(targets, (std::map<std::string, std::size_t>{{"Photo.txt", 1}, {"photo.txt", 2}}));
    EXPECT_EQ(probes_left(root), std::vector<std::string>{});
  }
}

// When neither the file-system type nor the probe can tell, every tag file
// of the folder carries the reason and the folder is taken to respect case.
TEST_F(PairingWalk, UndecidableCaseMarksEveryGroupOfTheFolder) {
  const auto root = media / "readonly";
  fs::create_directories(root);
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // Detaches the mount when the test body ends, also when an ASSERT returns early. It is declared
  // only after the mount succeeded, so the skip above unmounts nothing.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  // Both files have to be written before the remount makes the folder read-only.
  add_media(1, root / "Photo.png");
  add_media(1, root / "photo.png");
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m,mode=0700"), 0);

  const auto result = walk_first();
  ASSERT_EQ(result.groups.size(), 2u);
  // Only the start of the message is fixed, because the probe's name continues after the prefix.
  // The loop therefore checks this start and the closing quote.
  const std::string expected = "Cannot determine filesystem case behavior for " + root.string() +
                               ": Read-only file system at path \"" + (root / kProbePrefix).string();
  for (const auto& [key, group] : result.groups) {
    ASSERT_EQ(group.messages.size(), 1u);
    EXPECT_TRUE(group.messages[0].starts_with(expected)) << group.messages[0];
    EXPECT_TRUE(group.messages[0].ends_with("\"")) << group.messages[0];
  }
}

// One made-up answer about a folder's file system, with the case behavior expected from it.
struct FactsCase {
  std::string name;
  long fs_type;
  unsigned inode_flags;
  bool ignores_case;
};

TEST_F(PairingWalk, FileSystemFactsDecideCaseFolding) {
  // For ext4 the type alone does not decide: 0xEF53 appears with both results, and 0x40000000 is
  // the flag that differs in favor of folding. The F2FS row shows that another flag beside it
  // changes nothing.
  const std::vector<FactsCase> cases = {
      {"FAT", 0x4D44, 0, true},
      {"exFAT", 0x2011BAB0, 0, true},
      {"NTFS", 0x5346544E, 0, true},
      {"ext4 with case folding", 0xEF53, 0x40000000, true},
      {"F2FS with case folding", static_cast<long>(0xF2F52010), 0x40000000 | 0x80000, true},
      {"ext4 without case folding", 0xEF53, 0x80000, false},
  };
  const auto root = media / "facts";
  add_media(1, root / "Photo.JPG");
  add_media(1, root / "photo.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's stub and ignores its argument, so the real disk under the test
    // folder has no say.
    seams::set_file_system_facts([&](int) { return seams::FileSystemFacts{c.fs_type, c.inode_flags}; });
    EXPECT_EQ(folder_ignores_case(root), CaseOutcome(c.ignores_case));
    const auto result = walk_first();
    // Where case folds, Photo.JPG and photo.png share one tag file; otherwise each has its own.
    EXPECT_EQ(result.groups.size(), c.ignores_case ? 1u : 2u);
    // The group is named after the first media file's own sidecar.
    EXPECT_EQ(result.groups.begin()->second.sidecar_path, root / "Photo.txt");
    EXPECT_EQ(probes_left(root), std::vector<std::string>{});
  }

  // A non-ASCII name cannot be grouped safely where case folds, whether or
  // not its tag file exists.
  add_media(1, root / "\xC3\xA9.jpg");
  // The same facts again, now with a third media file whose name is é in UTF-8 and whose tag file
  // does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " non-ASCII");
    seams::set_file_system_facts([&](int) { return seams::FileSystemFacts{c.fs_type, c.inode_flags}; });
    if (!c.ignores_case) {
      EXPECT_EQ(walk_first().groups.size(), 3u);
      continue;
    }
    // This ends the whole walk with an error, unlike an undecidable folder, which only adds a
    // message to its groups.
    EXPECT_EQ(failure({{"primary", 1}}),
              std::make_pair(DomainError::Kind::Invalid,
                             "Cannot safely group a non-ASCII sidecar name on this case-insensitive filesystem: " +
                                 (root / "\xC3\xA9.txt").string()));
  }
}

TEST_F(PairingWalk, NestedRegisteredDirectoriesShareTheGroup) {
  const auto inner = media / "inner";
  fs::create_directories(inner);
  const auto second = fixture.add_directory(inner);
  const auto outer_id = add_media(1, inner / "a.png");
  // The file is already on disk from the outer row; this adds a second row for it in the inner
  // directory's own database.
  const auto inner_id = add_media(second, inner / "a.png", false);

  const auto result = walk({{"primary", 1}, {"primary", second}});
  // One file counts twice because two selected directories each have a row for it. Each target
  // keeps the root of the directory its row came from.
  EXPECT_EQ(result.media_candidates, 2u);
  ASSERT_EQ(result.groups.size(), 1u);
  const auto& group = result.groups.begin()->second;
  ASSERT_EQ(group.targets.size(), 2u);
  EXPECT_EQ(group.targets[0].directory_id, 1);
  EXPECT_EQ(group.targets[0].image_id, outer_id);
  EXPECT_EQ(group.targets[0].root, media);
  EXPECT_EQ(group.targets[1].directory_id, second);
  EXPECT_EQ(group.targets[1].image_id, inner_id);
  EXPECT_EQ(group.targets[1].root, inner);
  EXPECT_TRUE(group.messages.empty());
}

TEST_F(PairingWalk, FolderReachedThroughALinkGroupsWithItself) {
  fs::create_directories(media / "real");
  fs::create_directory_symlink(media / "real", media / "link");
  add_media(1, media / "real" / "a.png");
  // Recorded under the link's path, while the next line writes the file through the real folder.
  add_media(1, media / "link" / "a.jpg", false);
  test::write_file(media / "real" / "a.jpg", "jpg");

  const auto result = walk_first();
  ASSERT_EQ(result.groups.size(), 1u);
  const auto& group = result.groups.begin()->second;
  // The group takes the path of its first row, and link/a.jpg sorts before real/a.png.
  EXPECT_EQ(group.sidecar_path, media / "link" / "a.txt");
  EXPECT_EQ(group.targets.size(), 2u);
  EXPECT_TRUE(group.messages.empty());
}

TEST_F(PairingWalk, MissingAndDiscardedRowsAreNoCandidates) {
  // All three files exist on disk, so only the row's columns can keep the other two out.
  add_media(1, media / "kept.png");
  add_media(1, media / "gone.png", true, "file_exists = 0");
  add_media(1, media / "discarded.png", true, "curation_discarded_at = '2024-01-02T00:00:00+00:00'");
  const auto result = walk_first();
  EXPECT_EQ(result.media_candidates, 1u);
  ASSERT_EQ(result.groups.size(), 1u);
  EXPECT_EQ(result.groups.begin()->second.sidecar_path, media / "kept.txt");
}

TEST_F(PairingWalk, MediaProblemsStayWithTheirGroup) {
  test::TempDir outside;
  test::write_file(outside / "secret.png", "x");
  // The link lies inside the registered folder but resolves outside it, so checking the path's
  // text alone would not catch it.
  fs::create_symlink(outside / "secret.png", media / "escape.png");
  const auto deleted = add_media(1, media / "deleted.png", false);
  const auto escape = add_media(1, media / "escape.png", false);
  fs::create_directories(media / "folder.png");
  const auto folder = add_media(1, media / "folder.png", false);
  add_media(1, media / "fine.png");

  const auto result = walk_first();
  // A bad file still gets a group. This count also matters for fine.txt below, because looking up
  // an absent name in the map would give an empty list as well.
  EXPECT_EQ(result.groups.size(), 4u);
  std::map<std::string, std::vector<std::string>> messages;
  for (const auto& [key, group] : result.groups) messages[group.sidecar_path.filename().string()] = group.messages;
  // Targets are named library:directory:image, for example primary:1:7 for image 7.
  const auto target = [](std::int64_t id) { return "Media target primary:1:" + std::to_string(id) + " failed validation: "; };
  EXPECT_EQ(messages["deleted.txt"],
            std::vector<std::string>{target(deleted) + "Media path is inaccessible: No such file or directory"});
  EXPECT_EQ(messages["escape.txt"],
            std::vector<std::string>{target(escape) + "Media path escapes the registered directory"});
  EXPECT_EQ(messages["folder.txt"], std::vector<std::string>{target(folder) + "Media path is not a regular file"});
  EXPECT_EQ(messages["fine.txt"], std::vector<std::string>{});
}

TEST_F(PairingWalk, CandidateLimitCountsOverAllSelections) {
  const auto second = fixture.add_directory(media / "second");
  // 49999 rows and 1 row reach exactly 50000, which is still accepted; neither directory exceeds
  // the limit alone once the next row is added.
  add_rows(1, 49999, "one");
  add_rows(second, 1, "two");
  const auto result = walk({{"primary", 1}, {"primary", second}});
  EXPECT_EQ(result.media_candidates, 50000u);
  EXPECT_EQ(result.groups.size(), 50000u);

  add_rows(second, 1, "three");
  EXPECT_EQ(failure({{"primary", 1}, {"primary", second}}),
            std::make_pair(DomainError::Kind::Invalid, std::string("Operation exceeds the 50000-media candidate limit")));
}

TEST_F(PairingWalk, DirectoryDatabaseLimitPerLibrary) {
  const auto folder = fixture.library->directory_dbs().base_dir();
  // Ids 2 to 1000 add 999 files, which with directory 1 make 1000. They are empty, so they count
  // by being there, not by their content.
  for (int id = 2; id <= 1000; ++id) test::write_file(folder / (std::to_string(id) + ".db"), "");
  add_media(1, media / "a.png");
  EXPECT_EQ(walk_first().media_candidates, 1u);

  // The walk selects only directory 1, yet one more database in the library's folder makes it
  // fail.
  test::write_file(folder / "1001.db", "");
  EXPECT_EQ(failure({{"primary", 1}}),
            std::make_pair(DomainError::Kind::Invalid, std::string("Library primary exceeds the 1000-directory WD14 limit")));
}

TEST_F(PairingWalk, SelectionFailuresEndTheWalk) {
  // A database without its row.
  fixture.library->directory_dbs().get_pool(5, db::OpenMode::OpenOrCreate);
  // A registered folder that is gone, and one that is a file.
  const auto gone = fixture.add_directory(media / "gone");
  // Removed after registration, so the row stays while the folder is gone.
  fs::remove(media / "gone");
  const auto file = fixture.add_directory(media / "file");
  fs::remove(media / "file");
  test::write_file(media / "file", "not a folder");

  struct Case {
    DirectorySelection selection;
    DomainError::Kind kind;
    std::string message;
  };
  // Directory 999 has no database at all, while 5 has one without a registered row, hence the two
  // messages. "PRIMARY" shows that library names are matched with their letter case.
  const std::vector<Case> cases = {
      {{"nope", 1}, DomainError::Kind::NotFound, "Library 'nope' not found or not mounted"},
      {{"PRIMARY", 1}, DomainError::Kind::NotFound, "Library 'PRIMARY' not found or not mounted"},
      {{"primary", 999}, DomainError::Kind::NotFound, "Directory database not found for primary:999"},
      {{"primary", 5}, DomainError::Kind::NotFound, "Registered directory not found for primary:5"},
      {{"primary", gone}, DomainError::Kind::Invalid, "Registered directory is inaccessible: No such file or directory"},
      {{"primary", file}, DomainError::Kind::Invalid, "Registered path is not a directory: " + (media / "file").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The failing selection ends the walk even after a good one.
    EXPECT_EQ(failure({{"primary", 1}, c.selection}), std::make_pair(c.kind, c.message));
  }
  // The primary library's uuid names it too.
  EXPECT_EQ(walk({{fixture.library->uuid(), 1}}).media_candidates, 0u);
}

}  // namespace
