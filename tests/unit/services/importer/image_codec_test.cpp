/*
 * Checks how picture and video dimensions are read from real files written by the test.
 * image_header_dimensions picks a decoder by extension and throws an error whose kind tells why it
 * failed; media_dimensions also handles videos and returns nothing where the other would throw.
 */
#include "services/importer/image_codec.h"

#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

namespace {

// Returns the kind of the expected error. If the file decodes after all, the failure is already
// recorded and the returned value only satisfies the signature.
ImageDecodeError::Kind failure_kind(const std::filesystem::path& path) {
  try {
    image_header_dimensions(path);
  } catch (const ImageDecodeError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "decoded " << path;
  return ImageDecodeError::Kind::Io;
}

}  // namespace

TEST(MediaDimensions, ReadTheHeaderOfEachFormatByItsExtension) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string format;
  };
  // `format` is the real encoding and `name` carries the extension under test, so upper case must
  // work too. libvips can take square brackets in a file name as load options, hence the last
  // name.
  const Case cases[] = {{"photo.PNG", ".png"},  {"photo.jpg", ".jpg"},   {"photo.JPEG", ".jpg"},
                        {"photo.webp", ".webp"}, {"photo.gif", ".gif"},   {"photo.tif", ".tif"},
                        {"photo.TIFF", ".tif"},  {"photo.bmp", ".bmp"},   {"odd [1].png", ".png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_picture(dir / c.name, 64, 48, {10, 20, 30}, c.format);
    EXPECT_EQ(image_header_dimensions(dir / c.name), (Dimensions{64, 48}));
    EXPECT_EQ(media_dimensions(dir / c.name), (Dimensions{64, 48}));
  }
}

TEST(MediaDimensions, TheExtensionChoosesTheDecoderAndNothingIsSniffed) {
  test::TempDir dir;
  // All the pictures here hold valid PNG data, so only their names can make them fail.
  test::write_picture(dir / "photo.jpg", 64, 48, {10, 20, 30}, ".png");
  test::write_picture(dir / "photo.bmp", 64, 48, {10, 20, 30}, ".png");
  test::write_picture(dir / ".png", 64, 48, {10, 20, 30}, ".png");
  test::write_picture(dir / "noext", 64, 48, {10, 20, 30}, ".png");
  test::write_picture(dir / "photo.psd", 64, 48, {10, 20, 30}, ".png");
  test::write_audio(dir / "song.mp3", 0.2);

  EXPECT_EQ(failure_kind(dir / "photo.jpg"), ImageDecodeError::Kind::Decoding);
  EXPECT_EQ(failure_kind(dir / "photo.bmp"), ImageDecodeError::Kind::Decoding);
  // A name that is only ".png" has no extension in std::filesystem, so it fares like "noext".
  EXPECT_EQ(failure_kind(dir / ".png"), ImageDecodeError::Kind::Unsupported);
  EXPECT_EQ(failure_kind(dir / "noext"), ImageDecodeError::Kind::Unsupported);
  EXPECT_EQ(failure_kind(dir / "photo.psd"), ImageDecodeError::Kind::Unsupported);
  EXPECT_EQ(failure_kind(dir / "missing.png"), ImageDecodeError::Kind::Io);
  // Wrong content, no extension, audio and a missing file all end the same way here, without an
  // exception.
  for (const char* name : {"photo.jpg", ".png", "noext", "song.mp3", "missing.png"})
    EXPECT_EQ(media_dimensions(dir / name), std::nullopt) << name;
}

TEST(MediaDimensions, VideosAreProbed) {
  test::TempDir dir;
  test::write_video(dir / "clip.mkv", 1, 64, 48);
  // The sides differ, so exchanging width and height would fail.
  EXPECT_EQ(media_dimensions(dir / "clip.mkv"), (Dimensions{64, 48}));
}
