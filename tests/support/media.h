// Small media files made at test time with ffmpeg's generated sources.
#pragma once

#include <filesystem>
#include <string>

namespace quillmarsh::test {

// A 0.2 s test-pattern video of `size` ("64x48") at `rate` frames per second,
// in the container that `path`'s extension names. Throws when ffmpeg fails.
void make_test_video(const std::filesystem::path& path, const std::string& size = "64x48", int rate = 25);

// A 0.2 s sine tone with no video stream.
void make_test_audio(const std::filesystem::path& path);

}  // namespace quillmarsh::test
