/*
 * Checks the helpers that find sample PNG files for ComfyUI nodes, shorten sample texts and split
 * stored node ids. The file search runs on a temporary tree with links, a loop and misleading
 * names; the text helpers get plain strings at their limits. The tests share no state.
 */
#include "routes/directories/comfyui.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::routes::directories;
namespace fs = std::filesystem;

namespace {

// Paths are made relative by their text alone, so link.png keeps its name instead of turning into
// its target. Sorting makes the comparison independent of the order in which the directory is
// read.
std::vector<std::string> names(const std::vector<std::string>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(fs::path(path).lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ComfyuiNodeSamples, OnlyPngFilesBelowTheTopWhenRecursiveAndNeverALoopTwice) {
  test::TempDir dir;
  const auto root = dir.path();
  fs::create_directories(root / "sub" / "deeper");
  // ".png" is a hidden file without an extension, as std::filesystem sees it, and is not expected
  // among the samples.
  for (const char* name : {"IMAGE.PNG", ".png", "notes.txt", "photo.jpg", "sub/inner.png", "sub/deeper/deep.Png"})
    test::write_file(root / name, "x");
  fs::create_directory(root / "folder.png");                        // a folder is no sample
  fs::create_symlink(root / "sub" / "inner.png", root / "link.png");  // a link to a PNG is one
  // Following this link would list the whole tree again below sub/back.
  fs::create_symlink(root, root / "sub" / "back");                   // a loop back to the top
  fs::create_symlink(root / "gone.png", root / "dangling.png");

  EXPECT_EQ(names(sample_png_files(root, false, 5), root), (std::vector<std::string>{"IMAGE.PNG", "link.png"}));
  EXPECT_EQ(names(sample_png_files(root, true, 5), root),
            (std::vector<std::string>{"IMAGE.PNG", "link.png", "sub/deeper/deep.Png", "sub/inner.png"}));
  // Four files qualify, so the limit of 2 is what ends the search.
  EXPECT_EQ(sample_png_files(root, true, 2).size(), 2u);
  // A stored path naming a file: that file alone, when it is a PNG.
  EXPECT_EQ(sample_png_files(root / "IMAGE.PNG", true, 5), (std::vector<std::string>{(root / "IMAGE.PNG").string()}));
  EXPECT_TRUE(sample_png_files(root / "notes.txt", true, 5).empty());
}

TEST(ComfyuiNodeSamples, SampleTextsAreCutBetweenCharacters) {
  EXPECT_EQ(shorten_sample_text(std::string(200, 'a')), std::string(200, 'a'));
  // The limit of 200 counts bytes of the text; the dots come on top, giving 203.
  EXPECT_EQ(shorten_sample_text(std::string(201, 'a')), std::string(200, 'a') + "...");
  // "é" (two bytes) spanning bytes 200 and 201 is left out whole.
  EXPECT_EQ(shorten_sample_text(std::string(199, 'a') + "\xC3\xA9" + "b"), std::string(199, 'a') + "...");
  EXPECT_EQ(shorten_sample_text(""), "");
}

TEST(ComfyuiNodeSamples, StoredNodeListsSplitAtEveryComma) {
  EXPECT_EQ(split_node_ids(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(split_node_ids("  \t "), std::vector<std::string>{});
  EXPECT_EQ(split_node_ids(" 6 , ,7 "), (std::vector<std::string>{"6", "7"}));
  EXPECT_EQ(split_node_ids("6,6"), (std::vector<std::string>{"6", "6"}));
  // Stored JSON is not parsed: the comma splits it, and brackets and quotes stay in the pieces.
  EXPECT_EQ(split_node_ids(R"(["6","7"])"), (std::vector<std::string>{R"(["6")", R"("7"])"}));
  // The literal is split in two because "\x83" followed directly by "12" would be read as one
  // longer hex escape.
  EXPECT_EQ(split_node_ids("\xE2\x80\x83" "12\xC2\xA0"), std::vector<std::string>{"12"});  // Unicode white space
}
