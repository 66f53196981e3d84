// Import and thumbnail throughput beside their references, on 10,000 small
// JPEG and PNG files generated with libvips:
//   (a) importing every file without thumbnails (fast import) one file at a
//       time as the watcher does: all files submitted to the import batcher
//       at once (a burst of file events), and, for comparison, import_file
//       called from the worker threads (whose concurrent imports share
//       transactions); against two floors of the same run:
//       stat plus the quick hash's reads and XXH64, and that plus the same
//       rows written by the sqlite3 shell into a directory database of the
//       program's schema (one transaction, set-based INSERT ... SELECT from a
//       staged temporary table, the program's connection pragmas; only the
//       INSERTs and the COMMIT timed);
//   (b) making the 400-pixel thumbnails of the first 1,000 of them against
//       vipsthumbnail making the same thumbnails (lossless WebP, no metadata,
//       the same encoder effort) with the same number of threads, and
//       against vipsthumbnail at its default effort to show what ours saves.
// Prints files per second for each and the ratios (goals: the batched import
// within 1.5x of the fuller floor, import_file from the threads within 2x of
// the batcher, thumbnails within 1.2x of vipsthumbnail; "OVER" marks a missed
// goal). Every import pass is checked against what it was given: each file
// imported, one row of each table per file and the directory's counter equal
// to the files, else the bench fails.
//
//   quillmarsh_bench_import [files] [threads] [import|thumbnails] [thumbnail files]
//   (defaults: 10000 files, 4 threads, both parts, 1000 thumbnail files or
//   QUILLMARSH_BENCH_THUMBNAIL_FILES)
//
// Everything lives in a fresh folder under the system temporary directory,
// removed afterwards. Both sides of each comparison read warm files.
#include "app/state.h"
#include "db/sqlite_process.h"
#include "services/importer/hashing.h"
#include "services/importer/image_codec.h"
#include "db/pool.h"
#include "services/importer/import.h"
#include "services/importer/import_batcher.h"
#include "services/importer/thumbnails.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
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
#include <fstream>
#include <functional>
#include <future>
#include <regex>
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

// One CSV field: quoted, with inner quotes doubled; NULL as an empty field.
std::string csv_field(const SQLite::Column& column) {
  if (column.isNull()) return {};
  std::string text = column.getString();
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The seconds the sqlite3 shell takes to write the rows of directory
// database `source` into the empty database `target` (the program's schema):
// staged from a CSV into a temporary table, then one transaction of two
// set-based INSERT ... SELECT. Only the INSERTs and the COMMIT are timed.
double sqlite_insert_floor(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::filesystem::path& work) {
  const auto csv = work / "rows.csv";
  {
    SQLite::Database db(source.string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(db,
                           "SELECT i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, "
                           "i.import_source, i.created_at, i.file_created_at, i.file_modified_at, f.original_path, "
                           "f.file_extension FROM images i JOIN image_files f ON f.image_id = i.id ORDER BY i.id");
    std::ofstream out(csv);
    while (rows.executeStep()) {
      for (int c = 0; c < rows.getColumnCount(); ++c) out << (c ? "," : "") << csv_field(rows.getColumn(c));
      out << "\n";
    }
  }
  const auto script = work / "insert.sql";
  {
    std::ofstream out(script);
    out << db::CONNECTION_PRAGMAS << "\n"
        << "CREATE TEMP TABLE staged (filename TEXT, original_filename TEXT, file_hash TEXT, width INTEGER, "
           "height INTEGER, file_size INTEGER, import_source TEXT, created_at TEXT, file_created_at TEXT, "
           "file_modified_at TEXT, original_path TEXT, file_extension TEXT);\n"
        << ".mode csv\n.import " << csv.string() << " staged\n"
        << ".timer on\nBEGIN IMMEDIATE;\n"
        << "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
           "duration, import_source, created_at, file_created_at, file_modified_at) SELECT filename, "
           "original_filename, file_hash, NULL, NULLIF(width, ''), NULLIF(height, ''), file_size, NULL, "
           "import_source, created_at, NULLIF(file_created_at, ''), NULLIF(file_modified_at, '') FROM staged;\n"
        << "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) SELECT i.id, "
           "s.original_path, s.file_extension, 1, 'available' FROM staged s JOIN images i ON i.file_hash = "
           "s.file_hash;\n"
        << "COMMIT;\n.timer off\n"
        << "SELECT 'rows', COUNT(*) FROM image_files;\n";
  }
  auto result = util::process::run(util::process::Options{.argv = {"sqlite3", target.string(), ".read " + script.string()}});
  if (!result.success()) throw std::runtime_error("sqlite3 failed: " + result.err + result.start_error);
  // "Run Time: real 0.012 user ..." for BEGIN, the two INSERTs and COMMIT.
  double seconds = 0;
  int timed = 0;
  static const std::regex RUN_TIME(R"(Run Time: real ([0-9.]+))");
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), RUN_TIME), end; it != end; ++it, ++timed)
    seconds += std::stod((*it)[1].str());
  if (timed != 4) throw std::runtime_error("sqlite3 printed " + std::to_string(timed) + " timings: " + result.out);
  if (result.out.find("rows,") == std::string::npos) throw std::runtime_error("sqlite3 wrote nothing: " + result.out);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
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
    // A directory database per import pass, each starting empty, and one for the sqlite3 floor.
    for (int id : {1, 2, 3, 4, 5}) {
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
      // Concurrent single imports share their transactions; every file must have gone through one.
      std::vector<double> files_per_write;
      auto import_pass = [&](std::int64_t directory_id) {
        const auto before = services::importer::shared_write_counters();
        const double seconds = parallel(count, threads, [&](std::size_t i) {
          auto result = services::importer::import_file(*state, *library, files[i].string(), directory_id, true);
          if (result.status != services::importer::ImportStatus::Imported)
            throw std::runtime_error("not imported: " + files[i].string());
        });
        const auto after = services::importer::shared_write_counters();
        if (after.files - before.files != count)
          throw std::runtime_error(fmt::format("import_file wrote {} of the {} files in shared transactions",
                                               after.files - before.files, count));
        files_per_write.push_back(static_cast<double>(count) / static_cast<double>(after.batches - before.batches));
        return seconds;
      };
      // The watcher's way: every file submitted at once, the batcher forming the batches.
      auto batched_pass = [&](std::int64_t directory_id) {
        std::atomic<std::size_t> left{count};
        std::atomic<std::size_t> failed{0};
        std::promise<void> all_done;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i)
          state->import_batcher->submit(
              {state, library, directory_id, files[i].string(), false, false},
              [&](services::importer::BulkImportOutcome outcome) {
                if (!outcome.result || outcome.result->status != services::importer::ImportStatus::Imported) ++failed;
                if (--left == 0) all_done.set_value();
              });
        all_done.get_future().wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failed) throw std::runtime_error(std::to_string(failed.load()) + " files not imported by the batcher");
        return seconds;
      };
      // What a pass left behind must be exactly the files it was given.
      auto check_pass = [&](std::int64_t directory_id, const char* label) {
        auto directory = library->directory_dbs().get_pool(directory_id).get();
        const auto images = directory->execAndGet("SELECT COUNT(*) FROM images").getInt64();
        const auto paths = directory->execAndGet("SELECT COUNT(DISTINCT original_path) FROM image_files").getInt64();
        const auto rows = directory->execAndGet("SELECT COUNT(*) FROM image_files").getInt64();
        const auto counted = library->pool().get()->execAndGet(
            "SELECT image_count FROM watch_directories WHERE id = " + std::to_string(directory_id)).getInt64();
        const auto made = static_cast<std::int64_t>(count);
        if (images != made || paths != made || rows != made || counted != made)
          throw std::runtime_error(fmt::format("{} measured something else than the {} files made: {} images, {} "
                                               "paths in {} file rows, image_count {}",
                                               label, made, images, paths, rows, counted));
      };
      evict(files);
      const double cold_floor = floor_pass();
      evict(files);
      const double cold_batched = batched_pass(3);
      evict(files);
      const double cold_import = import_pass(1);
      const double warm_floor = floor_pass();
      const double warm_batched = batched_pass(4);
      const double warm_import = import_pass(2);
      check_pass(3, "the batcher (files on disk)");
      check_pass(1, "import_file (files on disk)");
      check_pass(4, "the batcher (files in cache)");
      check_pass(2, "import_file (files in cache)");
      const auto directories = root / "data" / "directories";
      const double insert_floor = sqlite_insert_floor(directories / "1.db", directories / "5.db", root);
      const double cold_fuller = cold_floor + insert_floor;
      const double warm_fuller = warm_floor + insert_floor;
      const auto goal = [](double ratio) { return ratio <= 1.5 ? "" : "   OVER"; };
      fmt::print("                                 files on disk    files in cache\n");
      fmt::print("import, batcher (burst)         {:>9.0f} files/s {:>9.0f} files/s\n", count / cold_batched,
                 count / warm_batched);
      fmt::print("import_file from {} threads      {:>9.0f} files/s {:>9.0f} files/s\n", threads, count / cold_import,
                 count / warm_import);
      fmt::print("floor (stat + hash)             {:>9.0f} files/s {:>9.0f} files/s\n", count / cold_floor,
                 count / warm_floor);
      fmt::print("fuller floor (+ sqlite3 rows)   {:>9.0f} files/s {:>9.0f} files/s   (INSERTs + COMMIT {:.3f} s)\n",
                 count / cold_fuller, count / warm_fuller, insert_floor);
      fmt::print("batcher / floor                 {:>9.2f}x        {:>9.2f}x\n", cold_batched / cold_floor,
                 warm_batched / warm_floor);
      fmt::print("batcher / fuller floor          {:>9.2f}x        {:>9.2f}x   (goal <= 1.5x){}\n\n",
                 cold_batched / cold_fuller, warm_batched / warm_fuller,
                 goal(std::max(cold_batched / cold_fuller, warm_batched / warm_fuller)));
      const double single_ratio = std::max(cold_import / cold_batched, warm_import / warm_batched);
      fmt::print("import_file, files per transaction {:>6.1f}         {:>9.1f}\n", files_per_write[0],
                 files_per_write[1]);
      fmt::print("import_file ({} threads) / batcher {:>6.2f}x        {:>9.2f}x   (goal <= 2x){}\n\n", threads,
                 cold_import / cold_batched, warm_import / warm_batched, single_ratio <= 2.0 ? "" : "   OVER");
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
