/*
 * Makes a short test clip or tone by handing ffmpeg a generated lavfi source, with one shared
 * helper that puts the common options in front and turns a failed run into an exception.
 */
#include "support/media.h"

#include "util/process.h"

#include <stdexcept>

namespace quillmarsh::test {
namespace {

void run_ffmpeg(std::vector<std::string> arguments) {
  util::process::Options options;
  options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  auto result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("ffmpeg failed: " + result.start_error + result.err);
}

}  // namespace

void make_test_video(const std::filesystem::path& path, const std::string& size, int rate) {
  // At the default 25 frames per second, 0.2 s holds 5 frames.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-t", "0.2", "-pix_fmt",
              "yuv420p", path.string()});
}

void make_test_audio(const std::filesystem::path& path) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", path.string()});
}

}  // namespace quillmarsh::test
