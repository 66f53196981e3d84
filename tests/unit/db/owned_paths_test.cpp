/*
 * Tests the rule that decides whether a path belongs to the program or to the user.
 * ProgramOwnedPaths is built from a list of folders and resolves links in a path before it looks
 * whether the result lies in one of them. The registry keeps such an object for its libraries and
 * brings it up to date on mounting and unmounting. The answers depend on real links, so the tests
 * lay out folders and symbolic links in temporary directories.
 */
#include "db/owned_paths.h"

#include "db/library.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using db::ProgramOwnedPaths;

TEST(ProgramOwnedPaths, TheDataDirectoryAndEachLibrarysOwnFoldersAreOwned) {
  test::TempDir top;
  const auto data = top / "home" / ".quillmarsh";
  const auto library = top / "drive" / "Library";
  std::filesystem::create_directories(data / "thumbnails");
  std::filesystem::create_directories(library / "thumbnails");
  std::filesystem::create_directories(library / "photos");
  // Guards against comparing paths as plain text: this name starts with ".quillmarsh" but is a
  // different folder.
  std::filesystem::create_directories(top / "home" / ".quillmarsh2");
  std::filesystem::create_symlink(data, top / "home" / "data-link");
  std::filesystem::create_symlink(library / "photos", top / "home" / "photos-link");

  // The data directory is added as a whole, while the library contributes only its own subfolders,
  // so the library's root and its photos stay with the user.
  auto folders = db::library_program_folders(library);
  folders.push_back(data);
  const ProgramOwnedPaths owned(folders);

  struct Case {
    std::filesystem::path path;
    bool owned;
  };
  // Several rows name paths that do not exist, since the answer may not depend on that. In the
  // last row, data-link/.. is top/home again, so the path goes on through photos-link to the
  // library's photos and is not owned.
  const Case cases[] = {
      {data, true},
      {data / "thumbnails" / "0123456789abcdef.webp", true},
      {data / "library.db", true},
      {data / "not-made-yet" / "x.png", true},
      {top / "home" / ".quillmarsh2" / "a.png", false},  // shares the name's beginning only
      {top / "home", false},
      {library, false},  // the user may keep pictures beside the library's folders
      {library / "photos" / "a.png", false},
      {library / "thumbnails", true},
      {library / "previews" / "0123456789abcdef" / "frame_0.webp", true},
      {library / "directories" / "1.db", true},
      {library / "music-artwork" / "cover.jpg", true},  // not there yet: owned all the same
      {top / "home" / "data-link", true},
      {top / "home" / "data-link" / "thumbnails" / "0123456789abcdef.webp", true},
      {top / "home" / "photos-link" / "a.png", false},
      {top / "home" / "data-link" / ".." / "photos-link", false},
  };
  for (const auto& c : cases) EXPECT_EQ(owned.owns(c.path), c.owned) << c.path;

  // Resolved paths are compared as they are: a link's own path is not resolved.
  EXPECT_TRUE(owned.owns_resolved(db::resolve_existing_part(data / "thumbnails")));
  // The link's own path lies in top/home and so outside the data directory. The same path is owned
  // in the table above, where owns resolves it first.
  EXPECT_FALSE(owned.owns_resolved((top / "home" / "data-link").string()));
  // The root directory in the list must not make every path on the system owned.
  EXPECT_FALSE(ProgramOwnedPaths(std::vector<std::filesystem::path>{"/"}).owns("/home"));
}

TEST(ProgramOwnedPaths, TheRegistryFollowsMountsAndUnmounts) {
  test::TempDir data;
  test::TempDir other;
  db::library::LibraryRegistry registry(db::library::Library::open(data.path(), "Local Library"));
  // The slot is taken before anything is mounted. Its holder reads the current set through get()
  // each time, so it needs no new slot after a change.
  const auto slot = registry.program_owned_slot();
  const auto thumbnail = other / "thumbnails" / "0123456789abcdef.webp";

  EXPECT_TRUE(registry.program_owned()->owns(data / "thumbnails" / "0123456789abcdef.webp"));
  EXPECT_FALSE(registry.program_owned()->owns(thumbnail));

  const auto uuid = registry.register_mounted(db::library::Library::open(other.path(), "Other"));
  EXPECT_TRUE(registry.program_owned()->owns(thumbnail));
  EXPECT_TRUE(slot->get()->owns(thumbnail));  // a slot taken earlier sees the mount
  EXPECT_FALSE(registry.program_owned()->owns(other / "photos" / "a.png"));

  ASSERT_TRUE(registry.unregister_mounted(uuid));
  // The files are still on disk after the unmount; ownership depends on the mounted libraries and
  // not on what exists.
  EXPECT_FALSE(slot->get()->owns(thumbnail));
  // The primary's root is owned as a whole and must stay so when another library goes.
  EXPECT_TRUE(slot->get()->owns(data.path()));
}

TEST(ProgramOwnedPaths, ThePrimaryLibrarysCreatedImagesIsTheUsersAndOnlyByItsOwnName) {
  test::TempDir data;
  test::TempDir other;
  db::library::LibraryRegistry registry(db::library::Library::open(data.path(), "Local Library"));
  // This folder is the one exception inside the data directory. The exception covers everything
  // below it except paths that a link leads back into the program's folders.
  const auto created = data / "Created Images";
  std::filesystem::create_directories(created / "sub");
  std::filesystem::create_directory_symlink(data / "thumbnails", created / "into-thumbnails");
  // Has the exception's name as its beginning only, so it stays with the program.
  std::filesystem::create_directories(data / "Created Images2");
  const auto owned = registry.program_owned();

  struct Case {
    std::filesystem::path path;
    bool owned;
  };
  const Case cases[] = {
      {created, false},
      {created / "a.png", false},
      {created / "sub" / "b.png", false},
      {created / "into-thumbnails", true},  // resolves into the data directory
      {created / "into-thumbnails" / "0123456789abcdef.webp", true},
      {data / "Created Images2" / "a.png", true},
      {data / "thumbnails", true},
      {data.path(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(owned->owns(c.path), c.owned) << c.path;

  // A Created Images that is a link is judged by where it leads.
  std::filesystem::remove_all(created);
  // remove_all deletes the inner link and not the folder it points to, so thumbnails is still
  // there as the target of the new link.
  std::filesystem::create_directory_symlink(data / "thumbnails", created);
  // The file a.webp does not exist, so the part of the path that does is resolved, and it ends in
  // thumbnails.
  EXPECT_TRUE(registry.program_owned()->owns(created / "a.webp"));

  // A mounted library's Created Images is no program folder anyway.
  registry.register_mounted(db::library::Library::open(other.path(), "Other"));
  // For a mounted library only its own subfolders are owned, so this path needs no exception,
  // while its thumbnails in the next check are still the program's.
  EXPECT_FALSE(registry.program_owned()->owns(other / "Created Images" / "a.png"));
  EXPECT_TRUE(registry.program_owned()->owns(other / "thumbnails" / "a.webp"));
}
