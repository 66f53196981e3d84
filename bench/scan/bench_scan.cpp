// Directory rescan speed on a folder of 100,000 small pictures: a first
// scan (everything imported, fast mode) and a second scan with nothing
// changed, each beside the floor measured in the same run on the same tree:
//
//   stat floor        `find <tree> -type f -printf '%s %T@'`: every file looked at once
//   first-scan floor  the stat floor plus reading each file's hashed bytes
//                     (its first 64 KiB, and last 64 KiB above 128 KiB), as
//                     the quick hash must
//
// The tree is made once and kept in the system temporary directory
// (quillmarsh-bench-scan-<count>); BENCH_SCAN_FILES changes the count. The
// data directory is fresh for every run and removed afterwards. Log lines
// below warnings are turned off so the figures measure the scan. Floors and
// the no-change rescan are the best of three runs; the first scan runs once.
#include "app/state.h"
#include "services/file_tracker/rescan.h"
#include "services/importer/image_codec.h"
#include "util/log.h"
#include "util/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
constexpr std::size_t FILES_PER_FOLDER = 100;
constexpr std::size_t QUICK_BLOCK = 64 * 1024;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// A 4x4 PNG whose colour encodes `index`, so every file's content differs.
std::string picture_bytes(std::size_t index) {
  const std::vector<double> colour = {static_cast<double>(index % 256), static_cast<double>((index / 256) % 256),
                                      static_cast<double>((index / 65536) % 256)};
  auto image =
      vips::VImage::black(4, 4, vips::VImage::option()->set("bands", 3)).new_from_image(colour).cast(VIPS_FORMAT_UCHAR);
  void* data = nullptr;
  std::size_t size = 0;
  if (vips_image_write_to_buffer(image.get_image(), ".png", &data, &size, nullptr) != 0)
    throw std::runtime_error("vips could not encode a PNG");
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

std::filesystem::path ensure_tree(std::size_t count) {
  const auto tree = std::filesystem::temp_directory_path() / fmt::format("quillmarsh-bench-scan-{}", count);
  const auto done = tree / ".complete";
  if (std::filesystem::exists(done)) return tree;
  fmt::print("Making {} pictures in {} (once)...\n", count, tree.string());
  std::filesystem::remove_all(tree);
  services::importer::ensure_image_codec();
  for (std::size_t i = 0; i < count; ++i) {
    const auto folder = tree / fmt::format("folder{:04}", i / FILES_PER_FOLDER);
    if (i % FILES_PER_FOLDER == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder / fmt::format("picture{:06}.png", i), std::ios::binary) << picture_bytes(i);
  }
  std::ofstream(done) << "ok";
  return tree;
}

Clock::duration stat_floor(const std::filesystem::path& tree) {
  util::process::Options options{.argv = {"find", tree.string(), "-type", "f", "-printf", "%s %T@\n"}};
  options.stdout_mode = util::process::Output::Discard;
  const auto began = Clock::now();
  const auto result = util::process::run(options);
  const auto elapsed = Clock::now() - began;
  if (!result.success()) throw std::runtime_error("find failed: " + result.err);
  return elapsed;
}

// Opens every picture and reads what the quick hash reads.
Clock::duration read_floor(const std::filesystem::path& tree) {
  std::vector<char> buffer(QUICK_BLOCK);
  const auto began = Clock::now();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".png") continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    ::fstat(fd, &info);
    [[maybe_unused]] auto first = ::read(fd, buffer.data(), buffer.size());
    if (static_cast<std::size_t>(info.st_size) > 2 * QUICK_BLOCK) [[maybe_unused]]
      auto last = ::pread(fd, buffer.data(), buffer.size(), info.st_size - QUICK_BLOCK);
    ::close(fd);
  }
  return Clock::now() - began;
}

void report(const char* label, std::size_t files, Clock::duration scan, Clock::duration floor, double goal) {
  const double ratio = seconds(scan) / seconds(floor);
  fmt::print(
      "{:<22} {:>8.2f} s {:>10.0f} files/s   floor {:>6.2f} s {:>10.0f} files/s   ratio {:.2f} (goal <= {:.1f}) {}\n",
      label, seconds(scan), files / seconds(scan), seconds(floor), files / seconds(floor), ratio, goal,
      ratio <= goal ? "ok" : "OVER");
}

}  // namespace

static int run_bench() {
  std::size_t count = 100'000;
  if (const char* configured = std::getenv("BENCH_SCAN_FILES")) count = std::stoul(configured);
  util::log::set_level(spdlog::level::warn);
  const auto tree = ensure_tree(count);

  // Warm the page cache for the floors and the scans alike; the machine may
  // be busy with other work, so every figure is the best of three runs.
  stat_floor(tree);
  read_floor(tree);
  auto stat_time = Clock::duration::max();
  auto read_time = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    stat_time = std::min(stat_time, stat_floor(tree));
    read_time = std::min(read_time, read_floor(tree));
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-scan-data-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  const std::filesystem::path data = pattern;
  Clock::duration first{}, second{};
  services::file_tracker::ScanResult first_result, second_result;
  {
    auto state = app::AppState::create(data, 0);
    auto library = state->libraries.primary();
    library->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + tree.string() +
                                "', 'bench')");
    library->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
    const services::file_tracker::RescanRequest request{1, tree.string(), true, false, true};

    auto began = Clock::now();
    first_result = services::file_tracker::rescan_directory(state, *library, request);
    first = Clock::now() - began;
    second = Clock::duration::max();
    for (int run = 0; run < 3; ++run) {
      began = Clock::now();
      second_result = services::file_tracker::rescan_directory(state, *library, request);
      second = std::min(second, Clock::now() - began);
    }
  }
  std::filesystem::remove_all(data);

  fmt::print("Directory rescan of {} pictures ({} imported, then {} recognised unchanged)\n", count,
             first_result.imported, second_result.duplicates);
  report("first scan (fast)", count, first, stat_time + read_time, 1.5);
  report("no-change rescan", count, second, stat_time, 2.0);
  return 0;
}

int main() {
  try {
    return run_bench();
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench failed: {}\n", error.what());
    return 1;
  }
}
