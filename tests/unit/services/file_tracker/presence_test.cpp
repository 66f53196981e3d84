/*
 * Checks how a path that may be gone is judged by climbing its parents: an existing folder above
 * it means the file is missing, none means the drive is offline. The file system root does not
 * count as such a folder, since it is there whatever is mounted.
 */
#include "services/file_tracker/presence.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using services::file_tracker::classify_missing_path;
using services::file_tracker::is_path_reachable;
using services::file_tracker::PathAvailability;

TEST(PathAvailability, AFolderAboveTellsAMissingFileFromAnOfflineDrive) {
  test::TempDir dir;
  test::write_file(dir / "here.png", "x");
  std::filesystem::create_directories(dir / "folder");
  // For folder/deeper/still/gone.png the climb ends at folder, so the file is missing. A relative
  // or empty path finds nothing above it and counts as offline; "/" is present because it exists
  // itself.
  const struct {
    std::filesystem::path path;
    PathAvailability expected;
  } cases[] = {
      {dir / "here.png", PathAvailability::Present},
      {dir / "folder", PathAvailability::Present},
      {dir / "gone.png", PathAvailability::Missing},
      {dir / "folder" / "deeper" / "still" / "gone.png", PathAvailability::Missing},
      {"/quillmarsh-no-such-drive/media/clip.mp4", PathAvailability::DriveOffline},
      {"/quillmarsh-no-such-drive", PathAvailability::DriveOffline},
      {"quillmarsh-no-such-folder/clip.mp4", PathAvailability::DriveOffline},
      {"", PathAvailability::DriveOffline},
      {"/", PathAvailability::Present},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_missing_path(c.path), c.expected) << c.path;
}

TEST(PathAvailability, APathIsReachableWhileAnAncestorBelowTheRootExists) {
  test::TempDir dir;
  EXPECT_TRUE(is_path_reachable(dir.path()));
  EXPECT_TRUE(is_path_reachable(dir / "missing" / "deeper"));
  EXPECT_FALSE(is_path_reachable("/quillmarsh-no-such-top-folder/photos/2024"));
  EXPECT_FALSE(is_path_reachable("/quillmarsh-no-such-top-folder"));
  // The working directory does not count as an ancestor of a relative path.
  EXPECT_FALSE(is_path_reachable("quillmarsh-no-such-relative-folder/photos"));
}
