/*
 * Pins how a path is classed as image, video, supported media or audio by the extension of its
 * last component. One table runs each path through the four predicates, and a second test checks
 * the helpers that cut out the last component and its extension. The paths are plain strings and
 * no file is created for them.
 */
#include "services/importer/media_kinds.h"

#include <gtest/gtest.h>

using namespace quillmarsh::services::importer;

TEST(MediaKinds, ClassesPathsByTheExtensionOfTheirLastComponent) {
  struct Case {
    const char* path;
    bool image;
    bool video;
    // Kept apart from the image and video flags because photo.edited.jpg is an image yet not
    // supported, while movie.part1.mp4 is a video and is supported.
    bool supported;
    bool audio;
  };
  const Case cases[] = {
      {"IMG_01.JPG", true, false, true, false},
      {"clip.MKV", false, true, true, false},
      {"a/b/photo.jpg/", true, false, true, false},
      {"a/b/photo.jpg/.", true, false, true, false},
      {".png", false, false, false, false},
      {"noext", false, false, false, false},
      {"name.", false, false, false, false},
      {"photo.edited.jpg", true, false, false, false},
      {".x.png", true, false, false, false},
      {"movie.part1.mp4", false, true, true, false},
      {"song.MP3", false, false, false, true},
      {"song.mp3", false, false, false, true},
      {"track.", false, false, false, false},
      {"dir/..", false, false, false, false},
      {"/", false, false, false, false},
      {"", false, false, false, false},
      {"scan.TIF", true, false, true, false},
      {"anim.webm", false, true, true, false},
      {"music.aiff", false, false, false, true},
      // The Kelvin sign lower-cases to "k" in full Unicode lower-casing.
      {"clip.m\xe2\x84\xaav", false, true, true, false},
      // Invalid UTF-8 in the extension is no extension at all.
      {"clip.mp\xff", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_image_file(c.path), c.image);
    EXPECT_EQ(is_video_file(c.path), c.video);
    EXPECT_EQ(is_supported_media_file(c.path), c.supported);
    EXPECT_EQ(is_audio_file(c.path), c.audio);
  }
}

TEST(MediaKinds, ExtensionsAndLastComponents) {
  EXPECT_EQ(path_extension("a/b.c/d"), std::nullopt);
  EXPECT_EQ(path_extension("archive.tar.gz"), "gz");
  // A trailing dot gives an empty extension, which differs from the nullopt of a name without a
  // dot.
  EXPECT_EQ(path_extension("photo."), "");
  EXPECT_EQ(path_extension("..png"), "png");
  EXPECT_EQ(lowered_extension("X.JPEG"), "jpeg");
  EXPECT_EQ(last_component("/a/b/./"), "b");
  EXPECT_EQ(last_component("."), std::nullopt);
  EXPECT_TRUE(is_multi_dot_image_name("a.b.PNG"));
  EXPECT_FALSE(is_multi_dot_image_name("a.b.mp4"));
}
