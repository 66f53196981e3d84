/*
 * Checks which folders count as watched and when two of them overlap. The first three tests feed
 * literal paths to WatchedRoots, find_overlap and across_data_directory and compare the answers
 * with tables. The last one opens libraries in temporary directories, writes rows to their
 * watch_directories tables and reads the result back through the registry's slot. Rows written to
 * a table show up in that slot after refresh_watched_roots, so the order of insert, refresh, mount
 * and unmount there is part of what is tested.
 */
#include "db/watched_roots.h"

#include "db/library.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using db::OverlapKind;
using db::WatchedFolder;
using db::WatchedRoots;

namespace {

TEST(WatchedRoots, ARecursiveRootCoversItsTreeAndAFlatOneOnlyItself) {
  // "/w/twice" is listed flat first and recursive second, so a lookup that stopped at the first
  // match would fail the "/w/twice/sub" case.
  const WatchedRoots roots({{"/w/rec", true}, {"/w/flat", false}, {"/w/twice", false}, {"/w/twice", true}});
  struct Case {
    const char* resolved;
    bool covered;
  };
  // "/w/recent" and "/w/flatter" begin with the letters of a root but not with its whole last
  // component, so a bare string prefix test would wrongly cover them. "/w" and "/" lie above the
  // roots, and coverage runs downward only.
  const Case cases[] = {
      {"/w/rec", true},       {"/w/rec/a", true},         {"/w/rec/a/b/c", true}, {"/w/recent", false},
      {"/w", false},          {"/", false},               {"/w/flat", true},      {"/w/flat/sub", false},
      {"/w/flatter", false},  {"/w/twice/sub", true},  // listed twice: recursive when either is
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(roots.covers_resolved(c.resolved), c.covered) << c.resolved;
  // With no roots at all, even a path that was covered above is not.
  EXPECT_FALSE(WatchedRoots().covers_resolved("/w/rec"));
}

TEST(WatchedRoots, FoldersOverlapWhenTheOuterOneIsRecursive) {
  // The ids repeat between libraries: 1 names a folder in lib-a and another in lib-b. Only library
  // and id together identify a folder.
  const std::vector<WatchedFolder> watched = {
      {"lib-a", 1, "/m/outer", "/m/outer", true},
      {"lib-a", 2, "/m/flat", "/m/flat", false},
      {"lib-b", 1, "/m/link-to-other", "/m/other", true},  // stored through a link
  };
  struct Case {
    const char* path;
    bool recursive;
    // When this is empty no overlap is expected, and the two fields below are not looked at.
    std::optional<OverlapKind> kind;
    std::int64_t other_id;
    const char* other_library;
  };
  // The kind is told from the candidate's side: Inside means it lies under a watched folder,
  // Contains that it lies around one. Same ignores the recursive flags, as "/m/flat" is stored
  // flat but asked about as recursive. A recursive "/m" contains all three folders, and the first
  // in the list is the one expected back.
  const Case cases[] = {
      {"/m/outer", true, OverlapKind::Same, 1, "lib-a"},
      {"/m/flat", true, OverlapKind::Same, 2, "lib-a"},
      {"/m/other", false, OverlapKind::Same, 1, "lib-b"},
      {"/m/outer/edge/renamed folder", true, OverlapKind::Inside, 1, "lib-a"},
      {"/m/outer/edge", false, OverlapKind::Inside, 1, "lib-a"},
      {"/m/other/sub", true, OverlapKind::Inside, 1, "lib-b"},
      {"/m", true, OverlapKind::Contains, 1, "lib-a"},
      {"/", true, OverlapKind::Contains, 1, "lib-a"},
      {"/m/flat/sub", true, std::nullopt, 0, ""},  // a flat folder lists none of its subfolders' files
      {"/m", false, std::nullopt, 0, ""},          // nor does a flat folder around watched ones
      {"/m/outermost", true, std::nullopt, 0, ""},
      {"/elsewhere", true, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The candidate's stored and resolved paths are equal here, so "/m/other" can match lib-b only
    // through that folder's resolved path, its stored text being "/m/link-to-other".
    const auto overlap = db::find_overlap(watched, c.path, c.path, c.recursive);
    // An assertion that ends the test, because *c.kind is read below and must hold a value
    // whenever an overlap was found.
    ASSERT_EQ(overlap.has_value(), c.kind.has_value());
    if (!overlap) continue;
    EXPECT_EQ(overlap->kind, *c.kind);
    EXPECT_EQ(overlap->other.id, c.other_id);
    EXPECT_EQ(overlap->other.library_id, c.other_library);
  }
  // The stored text counts as well as the resolved path; a directory being moved is not its own overlap.
  EXPECT_EQ(db::find_overlap(watched, "/m/link-to-other", "/x", false)->kind, OverlapKind::Same);
  // The key takes the folder itself out of the search, so moving it onto its own path finds
  // nothing.
  EXPECT_FALSE(db::find_overlap(watched, "/m/flat", "/m/flat", false, db::WatchedFolderKey{"lib-a", 2}));
  // This key has the same id 1 as "/m/outer" but belongs to lib-b. Excluding by id alone would
  // hide the overlap with lib-a's folder.
  EXPECT_EQ(db::find_overlap(watched, "/m/outer", "/m/outer", true, db::WatchedFolderKey{"lib-b", 1})->kind,
            OverlapKind::Same);
}

TEST(WatchedRoots, NoOverlapCrossesIntoTheDataDirectory) {
  const std::string data = "/home/u/.quillmarsh";
  const std::vector<WatchedFolder> home = {{"lib-a", 1, "/home/u", "/home/u", true}};
  const std::vector<WatchedFolder> created = {
      {"lib-a", 2, data + "/Created Images", data + "/Created Images", true}};
  // Created Images inside a recursive home folder, and a home folder around it.
  EXPECT_FALSE(db::find_overlap(home, data + "/Created Images", data + "/Created Images", true, std::nullopt, data));
  // The candidate is recursive and lies around the watched folder, which without the data argument
  // would be Contains.
  EXPECT_FALSE(db::find_overlap(created, "/home/u", "/home/u", true, std::nullopt, data));
  EXPECT_FALSE(db::find_overlap(created, "/", "/", true, std::nullopt, data));
  // Without the data directory, as before.
  EXPECT_EQ(db::find_overlap(home, data + "/Created Images", data + "/Created Images", true)->kind,
            OverlapKind::Inside);
  EXPECT_EQ(db::find_overlap(created, "/home/u", "/home/u", true)->kind, OverlapKind::Contains);
  // Inside the data directory, or outside it, containment still counts.
  EXPECT_EQ(db::find_overlap(created, data + "/Created Images/sub", data + "/Created Images/sub", true,
                             std::nullopt, data)
                ->kind,
            OverlapKind::Inside);
  // Both folders are outside the data directory, so passing it changes nothing.
  EXPECT_EQ(db::find_overlap(home, "/home/u/pics", "/home/u/pics", true, std::nullopt, data)->kind,
            OverlapKind::Inside);
  // Two equal paths are on the same side of the data directory and still count as the same folder.
  EXPECT_EQ(db::find_overlap(created, data + "/Created Images", data + "/Created Images", true, std::nullopt, data)
                ->kind,
            OverlapKind::Same);

  struct Case {
    const char* first;
    const char* second;
    bool across;
  };
  // A pair is across when one path lies inside the data directory and the other is that directory
  // or one above it, in either order. The data directory itself thus counts as the outer side.
  // ".quillmarsh2" only shares its first letters and is an ordinary folder.
  const Case cases[] = {
      {"/home/u/.quillmarsh/Created Images", "/home/u", true},
      {"/home/u", "/home/u/.quillmarsh/Created Images", true},
      {"/home/u/.quillmarsh/Created Images", "/home/u/.quillmarsh", true},
      {"/home/u/.quillmarsh/Created Images", "/home/u/.quillmarsh/x", false},
      {"/home/u/pics", "/home/u", false},
      {"/home/u/.quillmarsh2/a", "/home/u", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::across_data_directory(data, c.first, c.second), c.across) << c.first << " " << c.second;
  // With an empty data directory nothing is across, not even a pair like those above.
  EXPECT_FALSE(db::across_data_directory("", "/home/u/.quillmarsh/a", "/home/u"));
}

TEST(WatchedRoots, TheRegistrysSlotCarriesTheRootsOfEveryLibraryThroughMounts) {
  test::TempDir data;
  test::TempDir other_root;
  test::TempDir media;
  std::filesystem::create_directories(media / "photos" / "sub");
  std::filesystem::create_directories(media / "flat" / "sub");
  std::filesystem::create_directories(media / "theirs");
  std::filesystem::create_directory_symlink(media / "photos", media / "photos-link");
  db::library::LibraryRegistry registry(db::library::Library::open(data.path(), "Local Library"));
  auto other = db::library::Library::open(other_root.path(), "Other");
  // Stored through a link, and disabled: it counts all the same, resolved.
  registry.primary()->pool().get()->exec("INSERT INTO watch_directories (path, name, enabled) VALUES ('" +
                                         (media / "photos-link").string() + "', 'p', 0)");
  registry.primary()->pool().get()->exec("INSERT INTO watch_directories (path, name, recursive) VALUES ('" +
                                         (media / "flat").string() + "', 'f', 0)");
  other->pool().get()->exec("INSERT INTO watch_directories (path, name) VALUES ('" + (media / "theirs").string() +
                            "', 't')");
  // Fetched once, before the first refresh. Later changes must be visible through this same slot,
  // so each check calls get() again.
  const auto slot = registry.program_owned_slot();
  // The temporary directory may itself be reached through a link, so expected paths are resolved
  // before they are compared.
  const auto resolved = [](const std::filesystem::path& path) { return db::resolve_existing_part(path); };

  db::refresh_watched_roots(registry);
  // With the flag set, the watched roots count along with the program's own folders. Without it,
  // "photos/sub" is no longer left out, while "thumbnails" below still is.
  EXPECT_TRUE(slot->get()->leaves_out(resolved(media / "photos" / "sub"), true));
  EXPECT_FALSE(slot->get()->leaves_out(resolved(media / "photos" / "sub"), false));  // a plain subfolder
  EXPECT_TRUE(slot->get()->leaves_out(resolved(media / "flat"), true));
  // The flat root is left out itself, but what lies under it is not.
  EXPECT_FALSE(slot->get()->leaves_out(resolved(media / "flat" / "sub"), true));
  EXPECT_FALSE(slot->get()->leaves_out(resolved(media / "theirs"), true));  // not mounted yet
  EXPECT_TRUE(slot->get()->leaves_out(resolved(data / "thumbnails"), false));

  // Mounting replaces the program's folders and keeps the roots; the next refresh reads the new library too.
  const auto uuid = registry.register_mounted(other);
  EXPECT_TRUE(slot->get()->leaves_out(resolved(media / "photos"), true));
  EXPECT_TRUE(slot->get()->leaves_out(resolved(other_root / "thumbnails"), false));
  db::refresh_watched_roots(registry);
  EXPECT_TRUE(slot->get()->leaves_out(resolved(media / "theirs"), true));
  const auto folders = db::read_watched_folders(registry);
  // Ends the test on another count, since the rows are indexed next. The primary library's two
  // rows come first, then the mounted library's one.
  ASSERT_EQ(folders.size(), 3u);
  // The path keeps the link's text as it was stored, while the resolved path names the link's
  // target.
  EXPECT_EQ(folders[0].path, (media / "photos-link").string());
  EXPECT_EQ(folders[0].resolved, resolved(media / "photos"));
  EXPECT_FALSE(folders[1].recursive);
  // Rows of a mounted library carry the uuid that register_mounted returned.
  EXPECT_EQ(folders[2].library_id, uuid);

  ASSERT_TRUE(registry.unregister_mounted(uuid));
  db::refresh_watched_roots(registry);
  EXPECT_FALSE(slot->get()->leaves_out(resolved(media / "theirs"), true));
}

}  // namespace
