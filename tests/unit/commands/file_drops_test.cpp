#include "commands/file_drops.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillmarsh;

namespace {

void write_sized(const std::filesystem::path& path, std::uint64_t size) {
  test::write_file(path, "");
  std::filesystem::resize_file(path, size);
}

TEST(FileDrops, TypesByExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
    std::uint64_t limit;
  };
  const std::vector<Case> cases{
      {"/a/b.png", "image/png", commands::DROP_IMAGE_LIMIT},
      {"/a/b.JPG", "image/jpeg", commands::DROP_IMAGE_LIMIT},
      {"b.jpeg", "image/jpeg", commands::DROP_IMAGE_LIMIT},
      {"b.gif", "image/gif", commands::DROP_IMAGE_LIMIT},
      {"b.bmp", "image/bmp", commands::DROP_IMAGE_LIMIT},
      {"b.tif", "image/tiff", commands::DROP_IMAGE_LIMIT},
      {"b.TIFF", "image/tiff", commands::DROP_IMAGE_LIMIT},
      {"b.webp", "image/webp", commands::DROP_IMAGE_LIMIT},
      {"flow.json", "application/json", commands::DROP_JSON_LIMIT},
      {"b.txt", std::nullopt, 0},
      {".png", std::nullopt, 0},
      {"png", std::nullopt, 0},
      {"b.", std::nullopt, 0},
      {"/a/..", std::nullopt, 0},
      {"b.pn\xff", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto type = commands::drop_file_mime_type(c.path);
    ASSERT_EQ(type.has_value(), c.mime.has_value());
    if (type) {
      EXPECT_EQ(type->mime, *c.mime);
      EXPECT_EQ(type->size_limit, c.limit);
    }
  }
  EXPECT_EQ(commands::DROP_IMAGE_LIMIT, 33554432u);
  EXPECT_EQ(commands::DROP_JSON_LIMIT, 4194304u);
}

TEST(FileDrops, RecordsTheAcceptableFilesOfTheLatestDrop) {
  test::TempDir dir;
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) {
    auto path = dir / ("image" + std::to_string(i) + ".png");
    test::write_file(path, "png");
    twenty.push_back(path.string());
  }
  commands::record_create_file_drops(twenty);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(commands::find_create_file_drop(twenty[i]).has_value(), i < 16) << i;

  write_sized(dir / "empty.png", 0);
  write_sized(dir / "huge.jpg", 40ULL * 1024 * 1024);
  write_sized(dir / "big.json", 5ULL * 1024 * 1024);
  write_sized(dir / "exact.json", 4ULL * 1024 * 1024);
  std::filesystem::create_directories(dir / "folder.png");
  test::write_file(dir / "notes.txt", "x");
  std::filesystem::create_symlink(dir / "missing.png", dir / "dangling.png");
  test::write_file(dir / "target.gif", "gif");
  std::filesystem::create_symlink(dir / "target.gif", dir / "link.gif");

  std::vector<std::string> second;
  for (const char* name :
       {"empty.png", "huge.jpg", "big.json", "exact.json", "folder.png", "notes.txt", "dangling.png", "link.gif"})
    second.push_back((dir / name).string());
  commands::record_create_file_drops(second);

  EXPECT_FALSE(commands::find_create_file_drop(twenty[0]));  // the first drop is withdrawn
  for (const char* refused : {"empty.png", "huge.jpg", "big.json", "folder.png", "notes.txt", "dangling.png"})
    EXPECT_FALSE(commands::find_create_file_drop(dir / refused)) << refused;

  auto exact = commands::find_create_file_drop(dir / "exact.json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, 4194304u);

  auto link = commands::find_create_file_drop((dir / "link.gif").string());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->canonical_path, std::filesystem::canonical(dir / "target.gif"));
  EXPECT_EQ(link->size, 3u);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "target.gif").c_str(), &info), 0);
  EXPECT_EQ(link->inode, info.st_ino);
  EXPECT_EQ(link->device, info.st_dev);
  ASSERT_TRUE(link->modified);
  EXPECT_EQ(link->modified->count(),
            std::chrono::nanoseconds(std::chrono::seconds(info.st_mtim.tv_sec)).count() + info.st_mtim.tv_nsec);
}

}  // namespace
