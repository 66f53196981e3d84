/*
 * Checks how dropped files are typed, recorded and read back once. Typing and recording go through
 * the free functions, whose record is shared by the process, while expiry, reading and failure use
 * registries built on a clock that the test moves. A drop goes in through record, can be looked up
 * with find, and is taken by read, which returns the name, type and bytes that dropped_file_json
 * turns into the page's answer. Order matters: a new recording withdraws the previous one, and a
 * second read finds nothing.
 */
#include "commands/file_drops.h"

#include "commands/arguments.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillmarsh;

namespace {

// Growing an empty file sets the size without writing the content, so the 40 MiB case needs no 40
// MiB buffer.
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
  // Letter case of the extension does not matter. A leading dot is part of the name, so .png has
  // no extension, just like png, and b. has an empty one. The last path ends in a byte that is not
  // valid UTF-8.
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
  // The table above uses the constants themselves, so the numbers are pinned here: 32 and 4 times
  // 1048576.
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
  // The first sixteen in the order of the drop are kept; the last four are left out without an
  // error.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(commands::find_create_file_drop(twenty[i]).has_value(), i < 16) << i;

  write_sized(dir / "empty.png", 0);
  write_sized(dir / "huge.jpg", 40ULL * 1024 * 1024);
  write_sized(dir / "big.json", 5ULL * 1024 * 1024);
  // Exactly 4 MiB, the largest size a JSON file may have.
  write_sized(dir / "exact.json", 4ULL * 1024 * 1024);
  // A directory with an image's extension shows that the name alone does not get a path recorded.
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
  for (const char* refused : {"empty.png", "folder.png", "notes.txt", "dangling.png"})
    EXPECT_FALSE(commands::find_create_file_drop(dir / refused)) << refused;
  // Over their type's limit: kept, so that their read refuses them by the size rule.
  for (const char* oversized : {"huge.jpg", "big.json"})
    EXPECT_TRUE(commands::find_create_file_drop(dir / oversized)) << oversized;

  auto exact = commands::find_create_file_drop(dir / "exact.json");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, 4194304u);

  auto link = commands::find_create_file_drop((dir / "link.gif").string());
  ASSERT_TRUE(link);
  // The record is found by the link's path but describes the target: canonical path, size, inode
  // and device are those of target.gif.
  EXPECT_EQ(link->canonical_path, std::filesystem::canonical(dir / "target.gif"));
  EXPECT_EQ(link->size, 3u);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "target.gif").c_str(), &info), 0);
  EXPECT_EQ(link->inode, info.st_ino);
  EXPECT_EQ(link->device, info.st_dev);
  ASSERT_TRUE(link->modified);
  // The time is kept in whole nanoseconds since the epoch, seconds and the nanosecond part added
  // up: 2 s and 5 ns would be 2000000005.
  EXPECT_EQ(link->modified->count(),
            std::chrono::nanoseconds(std::chrono::seconds(info.st_mtim.tv_sec)).count() + info.st_mtim.tv_nsec);
}

// A registry whose clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bool fail = false;
  // The returned function keeps a pointer to this object, so the clock must outlive the registry.
  // The tests declare it first for that reason.
  commands::FileDropRegistry::Clock clock() {
    return [this] {
      if (fail) throw std::runtime_error("clock failed");
      return now;
    };
  }
};

// An empty string means that the read worked. Other exception types are not caught and fail the
// test.
std::string read_error(commands::FileDropRegistry& drops, const std::string& path) {
  try {
    drops.read(path);
    return "";
  } catch (const commands::CommandError& e) {
    return e.what();
  }
}

TEST(FileDropReads, AreReadableForNinetySecondsExactly) {
  test::TempDir dir;
  const auto picture = (dir / "a.png").string();
  test::write_file(picture, "picture");
  ManualClock time;
  commands::FileDropRegistry drops(time.clock());

  struct Case {
    std::chrono::nanoseconds after;
    std::string error;
  };
  // The limit is inclusive: at 90 s the read still works, one nanosecond later it does not.
  const std::vector<Case> cases{
      {std::chrono::seconds(0), ""},
      {std::chrono::seconds(90), ""},
      {std::chrono::seconds(90) + std::chrono::nanoseconds(1), "The file drop expired. Drop the file again."},
      {std::chrono::minutes(10), "The file drop expired. Drop the file again."},
      // A clock that seems to go backwards counts as no time at all.
      {-std::chrono::seconds(5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Recorded anew for each case, because the read in the previous round took the record. The
    // time then moves on from this recording, not from the start of the test.
    drops.record({picture});
    time.now += c.after;
    EXPECT_EQ(read_error(drops, picture), c.error);
    // Expired or not, the read took the record.
    EXPECT_EQ(read_error(drops, picture), "Drop this file into the studio before reading it.");
  }
}

TEST(FileDropReads, AnswerNameTypeAndBytesOfTheDroppedFile) {
  test::TempDir dir;
  // The length is given because the text contains a zero byte, where a plain C string would end
  // after eight bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff", 10);
  test::write_file(dir / "Photo.PNG", bytes);
  test::write_file(dir / "flow.json", "{}");
  ManualClock time;
  commands::FileDropRegistry drops(time.clock());
  drops.record({(dir / "Photo.PNG").string(), (dir / "flow.json").string()});

  auto photo = drops.read((dir / "Photo.PNG").string());
  EXPECT_EQ(photo.name, "Photo.PNG");
  EXPECT_EQ(photo.mime, "image/png");
  EXPECT_EQ(std::string(photo.bytes.begin(), photo.bytes.end()), bytes);
  EXPECT_EQ(commands::dropped_file_json(photo), R"({"name":"Photo.PNG","mime":"image/png","bytes":[137,80,78,71,13,10,26,10,0,255]})");

  // Keys compare as paths: a doubled or trailing separator finds the record.
  EXPECT_TRUE(drops.find(dir.path().string() + "//flow.json/"));
  // The find above did not use up the record, so this read still succeeds.
  auto flow = drops.read(dir.path().string() + "//flow.json");
  EXPECT_EQ(flow.mime, "application/json");
  EXPECT_EQ(commands::dropped_file_json(flow), R"({"name":"flow.json","mime":"application/json","bytes":[123,125]})");
}

TEST(FileDropReads, TheAnswerTextIsTheJsonOfTheBytes) {
  commands::DroppedFile file{"quote\"d.png", "image/png", {}};
  // Covers the 256 byte values, hence numbers of one, two and three digits. The counter is an int,
  // since an unsigned byte would never drop below zero and the loop would not end.
  for (int value = 255; value >= 0; --value) file.bytes.push_back(static_cast<std::uint8_t>(value));
  // In the order the page is promised: name, mime, bytes.
  nlohmann::ordered_json expected{{"name", file.name}, {"mime", file.mime}, {"bytes", file.bytes}};
  // The ordered type keeps insertion order; the plain json type would sort the keys to bytes,
  // mime, name.
  EXPECT_EQ(commands::dropped_file_json(file), expected.dump());
  file.bytes.clear();
  EXPECT_EQ(commands::dropped_file_json(file), R"({"name":"quote\"d.png","mime":"image/png","bytes":[]})");
}

TEST(FileDropReads, AFailureUnderTheLockBreaksTheRegistryForGood) {
  test::TempDir dir;
  const auto picture = (dir / "a.png").string();
  test::write_file(picture, "picture");
  ManualClock time;
  commands::FileDropRegistry drops(time.clock());
  drops.record({picture});

  // The clock now throws inside record, which swallows the exception but leaves the registry
  // broken.
  time.fail = true;
  drops.record({picture});  // never throws
  time.fail = false;
  EXPECT_EQ(read_error(drops, picture), "The file drop is unavailable.");
  // A recording with a working clock does not repair it. From then on find answers nothing, while
  // read reports its own text.
  drops.record({picture});
  EXPECT_FALSE(drops.find(picture));
  EXPECT_EQ(read_error(drops, picture), "The file drop is unavailable.");

  // Another registry (the process's own among them) is untouched.
  commands::FileDropRegistry other(time.clock());
  other.record({picture});
  EXPECT_EQ(read_error(other, picture), "");
}

}  // namespace
