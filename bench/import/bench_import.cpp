// Import and thumbnail throughput beside their references, on 10,000 small
// JPEG and PNG files generated with libvips:
//   (a) importing every file without thumbnails (fast import) against the
//       floor of the same run: stat plus the quick hash's reads and XXH64;
//   (b) making the 400-pixel thumbnails of the first 1,000 of them against
//       vipsthumbnail making the same thumbnails (lossless WebP, no metadata,
//       the same encoder effort) with the same number of threads, and
//       against vipsthumbnail at its default effort to show what ours saves.
// Prints files per second for each and the ratios (goals: import within
// 1.5x of its floor, thumbnails within 1.2x of vipsthumbnail; "OVER" when
// missed).
//
//   quillmarsh_bench_import [files] [threads] [import|thumbnails] [thumbnail files]
//   (defaults: 10000 files, 4 threads, both parts, 1000 thumbnail files or
//   QUILLMARSH_BENCH_THUMBNAIL_FILES)
//
// Everything lives in a fresh folder under the system temporary directory,
// removed afterwards. Both sides of each comparison read warm files.
#include "app/state.h"
#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "services/importer/import.h"
#include "services/importer/thumbnails.h"
#include "util/log.h"
#include "util/process.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

// Runs `work(i)` for i in [0, count) on `threads` threads; the seconds it took.
double parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) work(i);
    });
  for (auto& thread : pool) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Drops the files from the page cache (clean pages only, no privileges
// needed), so that a pass reads them from the disk as a first import does.
void evict(const std::vector<std::filesystem::path>& files) {
  ::sync();
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::vector<std::filesystem::path> generate(const std::filesystem::path& folder, std::size_t count,
                                            std::size_t threads) {
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> files(count);
  parallel(count, threads, [&](std::size_t i) {
    const bool jpeg = i % 2 == 0;
    const int width = jpeg ? 480 : 320, height = jpeg ? 360 : 240;
    // A gradient that differs per file, with some grain so JPEG has work to do.
    auto xy = vips::VImage::xyz(width, height);
    auto picture = (xy[0] * (1.0 + i % 7) + xy[1] * (1.0 + i % 5) + static_cast<double>(i % 255))
                       .bandjoin(xy[1] * 0.5 + static_cast<double>(i % 97))
                       .bandjoin(xy[0] * 0.3 + static_cast<double>(i % 13));
    picture = (picture + vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", jpeg ? 4.0 : 1.0)))
                  .cast(VIPS_FORMAT_UCHAR)
                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    files[i] = folder / fmt::format("img{:05}.{}", i, jpeg ? "jpg" : "png");
    picture.write_to_file(files[i].c_str());
  });
  return files;
}

// `count` of `files` through vipsthumbnail, saved with webpsave's `options`.
double vipsthumbnail(const std::vector<std::filesystem::path>& files, std::size_t count,
                     const std::filesystem::path& out, std::size_t threads, const std::string& options) {
  std::filesystem::create_directories(out);
  std::vector<std::vector<std::string>> commands(threads);
  for (std::size_t t = 0; t < threads; ++t)
    commands[t] = {"vipsthumbnail", "--vips-concurrency=1", "-s", "400", "-o",
                   (out / ("%s.webp[" + options + "]")).string()};
  for (std::size_t i = 0; i < count; ++i) commands[i % threads].push_back(files[i].string());
  return parallel(threads, threads, [&](std::size_t t) {
    auto result = util::process::run(util::process::Options{.argv = commands[t]});
    if (!result.success()) throw std::runtime_error("vipsthumbnail failed: " + result.err + result.start_error);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10000;
  const std::size_t threads = argc > 2 ? std::stoul(argv[2]) : 4;
  const std::string only = argc > 3 ? argv[3] : "";
  const char* thumbnail_files = argc > 4 ? argv[4] : std::getenv("QUILLMARSH_BENCH_THUMBNAIL_FILES");
  const std::size_t thumbnail_count =
      std::min<std::size_t>(count, thumbnail_files ? std::stoul(thumbnail_files) : 1000);
  util::log::set_level(spdlog::level::warn);
  services::importer::ensure_image_codec();
  // One picture per thread, as vipsthumbnail gets with --vips-concurrency=1.
  vips_concurrency_set(1);

  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-import-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  const std::filesystem::path root = pattern;
  int status = 0;
  try {
    fmt::print("generating {} files ...\n", count);
    const auto files = generate(root / "media", count, threads);
    std::uintmax_t bytes = 0;
    for (const auto& file : files) bytes += std::filesystem::file_size(file);
    fmt::print("{} files, {:.1f} MB, {} threads\n\n", count, bytes / 1e6, threads);
    std::fflush(stdout);

    auto state = app::AppState::create(root / "data", 0, threads);
    auto library = state->libraries.primary();
    // Two directory databases: each import pass starts empty.
    for (int id : {1, 2}) {
      library->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (" + std::to_string(id) +
                                  ", '" + (root / "media").string() + "/" + std::to_string(id) + "', 'Bench')");
      library->directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
    }

    // (a) Import against its floor. The floor runs twice: the first pass
    // warms the page cache for both sides.
    if (only != "thumbnails") {
      // (a) Import against its floor, first with the files on the disk only
      // (a first import of a folder), then with them in the page cache.
      auto floor_pass = [&] {
        return parallel(count, threads, [&](std::size_t i) {
          struct stat st {};
          ::stat(files[i].c_str(), &st);
          services::importer::compute_quick_hash(files[i]);
        });
      };
      auto import_pass = [&](std::int64_t directory_id) {
        return parallel(count, threads, [&](std::size_t i) {
          auto result = services::importer::import_file(*state, *library, files[i].string(), directory_id, true);
          if (result.status != services::importer::ImportStatus::Imported)
            throw std::runtime_error("not imported: " + files[i].string());
        });
      };
      evict(files);
      const double cold_floor = floor_pass();
      evict(files);
      const double cold_import = import_pass(1);
      const double warm_floor = floor_pass();
      const double warm_import = import_pass(2);
      fmt::print("                          files on disk    files in cache\n");
      fmt::print("import (no thumbnails)   {:>9.0f} files/s {:>9.0f} files/s\n", count / cold_import, count / warm_import);
      fmt::print("floor (stat + hash)      {:>9.0f} files/s {:>9.0f} files/s\n", count / cold_floor, count / warm_floor);
      fmt::print("import / floor           {:>9.2f}x        {:>9.2f}x   (goal <= 1.5x)\n\n", cold_import / cold_floor,
                 warm_import / warm_floor);
      std::fflush(stdout);
    }

    // (b) Thumbnails against vipsthumbnail.
    if (only != "import") {
    const auto ours = root / "thumbs-ours";
    std::filesystem::create_directories(ours);
    const double thumbnail_seconds = parallel(thumbnail_count, threads, [&](std::size_t i) {
      if (!services::importer::generate_image_thumbnail(files[i], ours / fmt::format("{}.webp", i), 400))
        throw std::runtime_error("no thumbnail for " + files[i].string());
    });
    const auto effort = fmt::format("lossless,strip,effort={},Q={}", services::importer::THUMBNAIL_WEBP_METHOD,
                                    services::importer::THUMBNAIL_WEBP_QUALITY);
    const double reference_seconds = vipsthumbnail(files, thumbnail_count, root / "thumbs-vips", threads, effort);
    const double default_seconds =
        vipsthumbnail(files, thumbnail_count, root / "thumbs-vips-default", threads, "lossless,strip");
    const auto folder_bytes = [](const std::filesystem::path& folder) {
      std::uintmax_t total = 0;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) total += entry.file_size();
      return total;
    };
    const double ratio = thumbnail_seconds / reference_seconds;
    fmt::print("{} thumbnails, {} threads\n", thumbnail_count, threads);
    const auto row = [&](const std::string& label, double seconds, const std::filesystem::path& folder) {
      fmt::print("{:<46} {:>7.0f} files/s {:>7.1f} MB\n", label, thumbnail_count / seconds, folder_bytes(folder) / 1e6);
    };
    row("thumbnails", thumbnail_seconds, ours);
    row("vipsthumbnail [" + effort + "]", reference_seconds, root / "thumbs-vips");
    row("vipsthumbnail [lossless,strip]", default_seconds, root / "thumbs-vips-default");
    fmt::print("{:<46} {:>7.2f}x   (goal <= 1.2x){}\n", "thumbnails / vipsthumbnail", ratio,
               ratio > 1.2 ? "  OVER" : "");
    fmt::print("{:<46} {:>7.2f}x\n", "thumbnails / vipsthumbnail at its default effort",
               thumbnail_seconds / default_seconds);
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench failed: {}\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
