#include "services/importer/header_probe.h"

#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::services::importer;

// A probe that cannot tell says nothing anywhere: a reason on standard error
// would name no file, and libvips reports the failure with its file.
TEST(HeaderProbe, DamagedHeadersAreNothingAndPrintNothing) {
  test::TempDir dir;
  test::write_picture(dir / "whole.png", 64, 48, {10, 20, 30}, ".png");
  test::write_picture(dir / "whole.jpg", 64, 48, {10, 20, 30}, ".jpg");
  const auto png = test::read_file(dir / "whole.png");
  const auto jpeg = test::read_file(dir / "whole.jpg");
  std::string bad_crc = png;
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0xff);  // the IHDR chunk's checksum

  struct Case {
    const char* name;
    std::string head;
    const char* extension;
  };
  const Case cases[] = {{"png cut inside its header", png.substr(0, 20), "png"},
                        {"png header with a wrong checksum", bad_crc, "png"},
                        {"jpeg cut inside its header", jpeg.substr(0, 30), "jpg"},
                        {"text", "plain text", "webp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const auto size = dimensions_from_head(c.head, c.extension);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(size, std::nullopt);
  }
  EXPECT_EQ(dimensions_from_head(png, "png"), (Dimensions{64, 48}));
}
