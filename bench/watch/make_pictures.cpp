// Writes `count` small distinct pictures (64x48 PNG, p00000.png ...) into a
// folder with libvips, on four threads, for bench/watch-burst.
//
//   quillmarsh_bench_make_pictures <folder> <count>
#include "services/importer/image_codec.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Four threads draw picture numbers from one shared atomic counter, so each number below the count
// is taken once, whatever the scheduling. A picture that fails is reported and the others go on;
// the exit code is then 1, against 2 for a wrong argument count. The image codec is set up before
// the threads that use it start.
int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} <folder> <count>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::size_t count = std::stoul(argv[2]);
  quillmarsh::services::importer::ensure_image_codec();
  std::filesystem::create_directories(folder);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        try {
          // The number is spread over three bands in base 256, so 70000 becomes 112, 17, 1.
          const std::vector<double> pixel = {double(i % 256), double(i / 256 % 256), double(i / 65536 % 256)};
          vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3))
              .new_from_image(pixel)
              .cast(VIPS_FORMAT_UCHAR)
              .pngsave((folder / fmt::format("p{:05}.png", i)).c_str());
        } catch (const std::exception& error) {
          fmt::print(stderr, "picture {}: {}\n", i, error.what());
          failed = true;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  return failed ? 1 : 0;
}
