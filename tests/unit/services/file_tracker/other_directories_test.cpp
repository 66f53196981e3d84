/*
 * Lays out a small tree under one temporary directory and asks HoldingRoots two things about paths
 * in it: whether a file is present, missing or on an offline drive, and which watched root holds
 * it. The roots differ in state: one has files, one is empty, one is never created and one lies
 * inside another. The tree is complete before HoldingRoots is built.
 */
#include "services/file_tracker/other_directories.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::services::file_tracker;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// A record that lies outside its own directory is judged by the deepest
// watched root that holds it; under none, by the folders above it.
TEST(HoldingRootsTest, ARecordIsJudgedByTheDeepestWatchedRootThatHoldsIt) {
  test::TempDir temp;
  // Links in the temporary path are resolved first, so that roots and record paths begin with the
  // same text.
  const fs::path base = fs::canonical(temp.path());
  const fs::path online = base / "online";
  const fs::path emptied = base / "emptied";
  const fs::path unplugged = base / "unplugged";
  const fs::path nested = online / "nested";
  touch(online / "here.png");
  fs::create_directories(emptied);
  touch(nested / "inner.png");
  // The nested root is given with a trailing slash to show that this spelling still matches its
  // files.
  HoldingRoots roots({online.string(), emptied.string(), unplugged.string(), nested.string() + "/"});

  struct Case {
    fs::path path;
    PathAvailability expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {online / "here.png", PathAvailability::Present, "the file is there"},
      {online / "gone.png", PathAvailability::Missing, "its root is online"},
      {online / "sub" / "gone.png", PathAvailability::Missing, "its root is online, a folder below is gone too"},
      {nested / "gone.png", PathAvailability::Missing, "the nested root is online"},
      {emptied / "gone.png", PathAvailability::DriveOffline, "an empty root where a file was recorded"},
      {unplugged / "gone.png", PathAvailability::DriveOffline, "the root is gone, its parent is not"},
      {base / "loose" / "gone.png", PathAvailability::Missing, "under no root: a folder above is there"},
      {"/quillmarsh-no-such-drive/gone.png", PathAvailability::DriveOffline, "under no root, nothing above"},
  };
  for (const auto& c : cases) EXPECT_EQ(roots.classify(c.path.string()), c.expected) << c.path << ": " << c.why;

  // The root comes back as it was given, slash included, and the nested one wins although online
  // holds the file too.
  EXPECT_EQ(*roots.holding_root((nested / "inner.png").string()), nested.string() + "/");
  EXPECT_EQ(*roots.holding_root((online / "here.png").string()), online.string());
  // A root matches whole folder names: "onlineish" begins with "online" but is not inside it.
  EXPECT_EQ(roots.holding_root((base / "onlineish" / "a.png").string()), nullptr);
}

}  // namespace
