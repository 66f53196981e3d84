/*
 * Checks which names pass as videos, and how a thumbnail is made on request for a content hash
 * from a list of source paths, using real pictures in temporary folders.
 */
#include "routes/images/preview_frames.h"
#include "routes/images/thumbnail.h"

#include "services/importer/hashing.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
namespace fs = std::filesystem;

TEST(PreviewFrameRoutes, VideosAreKnownByTheStoredNamesLastExtension) {
  // The bare name mkv passes, so a name without a dot is compared whole; case does not matter.
  for (const char* video : {"clip.MP4", "movie.WebM", "a.b.mov", "x.avi", "x.mkv", "mkv"})
    EXPECT_TRUE(routes::images::is_video_name(video)) << video;
  for (const char* other : {"clip.m4v", "clip.mpg", "clip.", "photo.png", "", "mp4.png", "clip.mp4 "})
    EXPECT_FALSE(routes::images::is_video_name(other)) << other;
}

TEST(ThumbnailOnRequest, TheFirstSourceThatStillHoldsTheContentIsUsed) {
  test::TempDir media;
  test::TempDir thumbnails;
  test::write_picture(media / "good.png", 90, 60, {10, 200, 30}, ".png");
  const std::string hash = services::importer::compute_quick_hash(media / "good.png");
  test::write_picture(media / "changed.png", 90, 60, {200, 0, 0}, ".png");
  // The first path does not exist and the second holds a picture with another hash, so both must
  // be passed over before good.png.
  const std::vector<std::string> sources = {(media / "absent.png").string(), (media / "changed.png").string(),
                                            (media / "good.png").string()};

  ASSERT_EQ(routes::images::make_thumbnail_on_demand(thumbnails.path(), hash, sources),
            routes::images::OnDemandThumbnail::Made);
  const auto made = thumbnails / (hash.substr(0, 16) + ".webp");
  const auto picture = test::decode_picture(made);
  // 90 by 60 grows by 10/3 to 300 by 200. Green is 200 in good.png but 0 in changed.png, so
  // channel 1 tells which source was used.
  EXPECT_EQ(picture.width, 300);
  EXPECT_EQ(picture.height, 200);
  EXPECT_EQ(picture.at(10, 10, 1), 200);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(thumbnails.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  fs::remove(made);
  EXPECT_EQ(routes::images::make_thumbnail_on_demand(thumbnails.path(), hash, {sources[0], sources[1]}),
            routes::images::OnDemandThumbnail::NotMade);
  EXPECT_TRUE(fs::is_empty(thumbnails.path()));
}
