/*
 * Checks how a path on disk becomes a media record and how that record is handed to the page. A
 * path is resolved to its canonical target, which supplies the name, the path and the id; for a
 * video, the size and frame rate are added when they can be read. The record starts without a url
 * and token, and register_record fills in both by entering the path in the state's table. The
 * table keeps one entry, so registering again withdraws the token before it.
 */
#include "direct_file/media_file.h"

#include "app/state.h"
#include "support/media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmarsh;
using direct_file::DirectFileError;
using direct_file::DirectMediaFile;

namespace {

// Turns both outcomes into text, so that a case is one comparison. "accepted" equals no expected
// refusal, and an exception of another type is not caught and fails the test.
std::string refusal(const std::filesystem::path& path) {
  try {
    direct_file::describe_media_path(path);
  } catch (const DirectFileError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(DirectMediaFileId, IsTheZeroKeySipHashOfTheComponents) {
  // Reference values of SipHash-1-3 (zero key) over "ab.mp4" + 6 as u64 LE, and so on.
  EXPECT_EQ(direct_file::media_file_id("/a/b.mp4"), -1305498939);
  EXPECT_EQ(direct_file::media_file_id("/tmp/m/clip.mp4"), -1856706103);
  // The doubled slash and the "." component do not change the id, because the hash goes over the
  // path's components and not over its raw text.
  EXPECT_EQ(direct_file::media_file_id("/tmp//m/./clip.mp4"), -1856706103);
  // "/" is the edge case here, with no component below the root; it still has to give an id inside
  // the range.
  for (const char* path : {"/", "/x", "/very/long/path/with/many/components/file.webm"}) {
    auto id = direct_file::media_file_id(path);
    // Zero is outside the range, and so is -2147483648, whose negation would not fit in 32 bits.
    EXPECT_GE(id, -2147483647) << path;
    EXPECT_LE(id, -1) << path;
  }
}

TEST(DirectMediaFile, RecordsAreDescribedByTheirCanonicalTarget) {
  test::TempDir dir;
  test::write_file(dir / "Clip.MP4", "not really a video");
  // The "." has to disappear from the resulting path, and the upper-case extension has to be
  // accepted without changing the case of the name.
  auto clip = direct_file::describe_media_path(dir / "." / "Clip.MP4");
  const auto canonical = std::filesystem::canonical(dir / "Clip.MP4");
  EXPECT_EQ(clip.filename, "Clip.MP4");
  EXPECT_EQ(clip.original_filename, "Clip.MP4");
  EXPECT_EQ(clip.file_path, canonical);
  EXPECT_EQ(clip.id, direct_file::media_file_id(canonical));
  EXPECT_TRUE(clip.url.empty());
  EXPECT_TRUE(clip.direct_file_token.empty());
  EXPECT_TRUE(clip.direct_file);
  EXPECT_FALSE(clip.svp);
  EXPECT_FALSE(clip.muted);
  EXPECT_FALSE(clip.video_width);  // ffprobe could not read it: still opens

  test::write_file(dir / "b.mkv", "x");
  // The link and its target have different names, so the name below shows which of the two was
  // used: the target's.
  std::filesystem::create_symlink(dir / "b.mkv", dir / "a.mp4");
  auto linked = direct_file::describe_media_path(dir / "a.mp4");
  EXPECT_EQ(linked.filename, "b.mkv");
  EXPECT_EQ(linked.file_path, std::filesystem::canonical(dir / "b.mkv"));

  // The content is a single letter, so the extension alone decides that this file is accepted, and
  // the three video fields stay empty.
  test::write_file(dir / "photo.JPEG", "x");
  auto photo = direct_file::describe_media_path(dir / "photo.JPEG");
  EXPECT_FALSE(photo.video_fps);
  EXPECT_FALSE(photo.video_width);
  EXPECT_FALSE(photo.video_height);

  test::make_test_video(dir / "real.webm", "80x60", 30);
  auto real = direct_file::describe_media_path(dir / "real.webm");
  EXPECT_EQ(real.video_width, 80u);
  EXPECT_EQ(real.video_height, 60u);
  // A missing rate becomes 0 here and fails the comparison, where reading an empty optional would
  // be undefined.
  EXPECT_DOUBLE_EQ(real.video_fps.value_or(0), 30.0);
}

TEST(DirectMediaFile, RefusalsNameTheirReason) {
  test::TempDir dir;
  for (const char* name : {".mp4", "movie.", "notes.txt", "noextension", "clip.m\xff"})
    test::write_file(dir / name, "x");
  // A directory with a supported extension passes the extension check, so the refusal has to come
  // from the check of the file type.
  std::filesystem::create_directories(dir / "folder.mp4");
  test::write_file(dir / "bad\xff.mp4", "x");

  // A name that only starts with a dot has no extension in std::filesystem, so ".mp4" is refused
  // like a name without a dot.
  EXPECT_EQ(refusal(dir / ".mp4"), "selected file has no supported media extension");
  EXPECT_EQ(refusal(dir / "noextension"), "selected file has no supported media extension");
  EXPECT_EQ(refusal(dir / "clip.m\xff"), "selected file has no supported media extension");
  // A trailing dot does give an extension, an empty one, so this message ends right after the
  // colon and the blank.
  EXPECT_EQ(refusal(dir / "movie."), "unsupported media extension: ");
  EXPECT_EQ(refusal(dir / "notes.txt"), "unsupported media extension: txt");
  EXPECT_EQ(refusal(dir / "folder.mp4"), "selected media path is not a regular file");
  // The extension is valid here and the bad byte is in the stem, which leads to a different
  // message from the bad extension above.
  EXPECT_EQ(refusal(dir / "bad\xff.mp4"), "selected media filename is not valid UTF-8");
  EXPECT_EQ(refusal(dir / "missing.mp4"), "cannot open media file: No such file or directory (os error 2)");
}

TEST(DirectMediaFile, SerializedForThePage) {
  DirectMediaFile record;
  record.id = -5;
  record.filename = record.original_filename = "a.mp4";
  record.file_path = "/v/a.mp4";
  record.url = "/api/direct-files/t";
  record.direct_file_token = "t";
  record.svp = true;
  record.video_fps = 29.97;
  record.video_width = 1920;
  record.video_height = 1080;
  // JSON objects compare by key and value, so this fixes the names and values but not their order.
  // direct_file and muted were not set above and show their defaults.
  EXPECT_EQ(record.serialize(),
            nlohmann::json({{"id", -5},
                            {"filename", "a.mp4"},
                            {"original_filename", "a.mp4"},
                            {"file_path", "/v/a.mp4"},
                            {"url", "/api/direct-files/t"},
                            {"direct_file_token", "t"},
                            {"direct_file", true},
                            {"svp", true},
                            {"muted", false},
                            {"video_fps", 29.97},
                            {"video_width", 1920},
                            {"video_height", 1080}}));

  // JSON has no infinity, so the rate has to become null, the same value that a missing width or
  // height gets.
  record.video_fps = std::numeric_limits<double>::infinity();
  record.video_width.reset();
  record.video_height.reset();
  auto json = record.serialize();
  EXPECT_TRUE(json["video_fps"].is_null());
  EXPECT_TRUE(json["video_width"].is_null());
  EXPECT_TRUE(json["video_height"].is_null());
  EXPECT_EQ(json.size(), 12u);

  // A byte that is not UTF-8 in the path makes serialize throw; the path is not written with a
  // replacement character.
  record.file_path = "/v\xff/a.mp4";
  try {
    record.serialize();
    ADD_FAILURE() << "serialized";
  } catch (const DirectFileError& e) {
    EXPECT_EQ(std::string(e.what()), "path contains invalid UTF-8 characters");
  }
}

TEST(DirectFileTable, HoldsOnlyTheLatestFile) {
  test::TempDir data;
  auto state = app::AppState::create(data.path(), 0, 1);
  auto first = direct_file::register_direct_file(*state, "/v/a.mp4");
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(direct_file::find_direct_file(*state, first), std::filesystem::path("/v/a.mp4"));

  // Registering the same path again still gives a new token, and the first token stops finding the
  // file.
  auto second = direct_file::register_direct_file(*state, "/v/a.mp4");
  EXPECT_NE(first, second);
  EXPECT_FALSE(direct_file::find_direct_file(*state, first));
  EXPECT_TRUE(direct_file::find_direct_file(*state, second));

  direct_file::release_direct_file(*state, first);  // withdrawn already: nothing changes
  EXPECT_TRUE(direct_file::find_direct_file(*state, second));
  direct_file::release_direct_file(*state, second);
  EXPECT_FALSE(direct_file::find_direct_file(*state, second));

  DirectMediaFile record;
  record.file_path = "/v/b.png";
  // The record is changed in place: the call writes the new token and the url that ends in it.
  direct_file::register_record(*state, record);
  EXPECT_EQ(record.url, "/api/direct-files/" + record.direct_file_token);
  EXPECT_EQ(direct_file::find_direct_file(*state, record.direct_file_token), std::filesystem::path("/v/b.png"));
}

}  // namespace
