// Directory rescan speed on a folder of 100,000 small pictures: a first
// scan (everything imported, fast mode) and a second scan with nothing
// changed, each beside the floor measured in the same run on the same tree:
//
//   stat floor        `find <tree> -type f -printf '%s %T@'`: every file looked at once
//   first-scan floor  the stat floor plus reading each file's hashed bytes
//                     (its first 64 KiB, and last 64 KiB above 128 KiB), as
//                     the quick hash must
//
//   rows floor        the same rows (images and image_files) inserted by the
//                     sqlite3 command-line shell into an empty directory
//                     database of the program's schema, in one transaction,
//                     as one set-based INSERT ... SELECT per table from a
//                     staged temporary table; only the inserts and the
//                     commit are timed
//
// The first scan is measured against the fuller floor (first-scan floor plus
// rows floor); the first-scan floor alone is printed beside it. Peak resident
// memory of each scan is printed too: it should not grow with the number of
// files beyond SQLite's page caches.
//
// The tree is made once and kept in the system temporary directory
// (quillmarsh-bench-scan-<count>); BENCH_SCAN_FILES changes the count. The
// data directory is fresh for every run and removed afterwards. Log lines
// below warnings are turned off so the figures measure the scan. Floors and
// the no-change rescan are the best of three runs; the first scan runs once.
#include "app/state.h"
#include "db/sqlite_process.h"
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
#include <regex>
#include <sstream>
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

std::size_t pictures_in(const std::filesystem::path& tree) {
  std::size_t found = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(tree, error), end; !error && it != end; it.increment(error))
    if (it->path().extension() == ".png" && it->is_regular_file(error)) ++found;
  return found;
}

std::filesystem::path ensure_tree(std::size_t count) {
  const auto tree = std::filesystem::temp_directory_path() / fmt::format("quillmarsh-bench-scan-{}", count);
  const auto done = tree / ".complete";
  // A kept tree is used only while it still holds every picture it was made
  // with (the temporary directory may have been cleaned in part).
  if (std::filesystem::exists(done) && pictures_in(tree) == count) return tree;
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

// The rows a first scan writes, as the CSV the shell stages.
void write_rows_csv(const std::filesystem::path& tree, std::size_t count, const std::filesystem::path& csv) {
  std::ofstream out(csv);
  const std::string stamp = "2026-01-01T00:00:00.000000000Z";
  for (std::size_t i = 0; i < count; ++i) {
    const auto folder = (tree / fmt::format("folder{:04}", i / FILES_PER_FOLDER)).string();
    const auto name = fmt::format("picture{:06}.png", i);
    const auto hash = fmt::format("{:016x}", std::hash<std::string>{}(name) ^ (i * 0x9e3779b97f4a7c15ull));
    out << hash.substr(0, 16) << ".png," << name << ',' << hash << ",4,4,90," << folder << ',' << stamp << ','
        << folder << '/' << name << '\n';
  }
}

// Seconds the shell spends on the inserts and the commit.
double rows_floor(const std::filesystem::path& database, const std::filesystem::path& csv) {
  const std::string script =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000; PRAGMA temp_store=MEMORY;\n"
      "CREATE TEMP TABLE incoming(filename, original_filename, file_hash, width, height, file_size, import_source, "
      "stamp, path);\n"
      ".mode csv\n"
      ".import " + csv.string() + " incoming\n"
      ".timer on\n"
      "BEGIN;\n"
      "INSERT INTO images (filename, original_filename, file_hash, width, height, file_size, import_source, "
      "created_at, file_created_at, file_modified_at) SELECT filename, original_filename, file_hash, width, height, "
      "file_size, import_source, stamp, stamp, stamp FROM incoming ORDER BY rowid;\n"
      "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) SELECT i.id, n.path, "
      "'png', 1, 'available' FROM incoming n JOIN images i ON i.file_hash = n.file_hash ORDER BY n.rowid;\n"
      "COMMIT;\n";
  const auto script_file = csv.parent_path() / "rows-floor.sql";
  std::ofstream(script_file) << script;
  util::process::Options options{.argv = {"sh", "-c", "sqlite3 \"$0\" < \"$1\"", database.string(),
                                          script_file.string()}};
  const auto result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("sqlite3 failed: " + result.err + result.start_error);
  double total = 0;
  const std::regex timing(R"(Run Time: real ([0-9.]+))");
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), timing), end; it != end; ++it)
    total += std::stod((*it)[1]);
  if (total <= 0) throw std::runtime_error("sqlite3 printed no timings: " + result.out);
  return total;
}

// Resident memory high-water mark of this process since the last reset.
// SQLite's own high-water mark is not kept: its memory statistics are off,
// as in the program.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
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
  double first_peak = 0, second_peak = 0, sql_seconds = 0;
  services::file_tracker::ScanResult first_result, second_result;
  {
    auto state = app::AppState::create(data, 0);
    auto library = state->libraries.primary();
    library->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + tree.string() +
                                "', 'bench')");
    library->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
    const services::file_tracker::RescanRequest request{1, tree.string(), true, false, true};

    reset_peak_memory();
    auto began = Clock::now();
    first_result = services::file_tracker::rescan_directory(state, *library, request);
    first = Clock::now() - began;
    first_peak = peak_memory_mib();
    second = Clock::duration::max();
    reset_peak_memory();
    for (int run = 0; run < 3; ++run) {
      began = Clock::now();
      second_result = services::file_tracker::rescan_directory(state, *library, request);
      second = std::min(second, Clock::now() - began);
    }
    second_peak = peak_memory_mib();

    // The rows floor, on an empty directory database of the same schema,
    // best of three.
    const auto csv = data / "rows.csv";
    write_rows_csv(tree, count, csv);
    sql_seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
      const std::int64_t id = 10 + run;
      library->pool().get()->exec(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES ({}, '/floor{}', "
                                              "'floor')", id, id));
      library->directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
      sql_seconds = std::min(sql_seconds, rows_floor(data / "directories" / fmt::format("{}.db", id), csv));
    }
  }
  std::filesystem::remove_all(data);

  fmt::print("Directory rescan of {} pictures ({} imported, then {} recognised unchanged)\n", count,
             first_result.imported, second_result.duplicates);
  // A figure counts only when the scans handled exactly the pictures made.
  if (first_result.imported != count || second_result.duplicates != count)
    throw std::runtime_error(fmt::format("the scans did not handle the {} pictures made: first imported {}, the "
                                         "rescan recognised {}",
                                         count, first_result.imported, second_result.duplicates));
  const auto rows_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sql_seconds));
  fmt::print("floors: stat {:.2f} s, stat + hashed bytes {:.2f} s, rows by sqlite3 {:.2f} s\n", seconds(stat_time),
             seconds(stat_time + read_time), sql_seconds);
  report("first scan (fast)", count, first, stat_time + read_time + rows_time, 1.5);
  fmt::print("{:<22} ratio to the file floor alone {:.2f}\n", "", seconds(first) / seconds(stat_time + read_time));
  report("no-change rescan", count, second, stat_time, 1.5);
  fmt::print(
      "peak resident memory of the process (VmHWM): first scan {:.0f} MiB, no-change rescan {:.0f} MiB; SQLite's "
      "page caches are bounded per connection, the rest by the batch size\n",
      first_peak, second_peak);
  return 0;
}

int main() {
  quillmarsh::db::configure_sqlite_process();
  try {
    return run_bench();
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench failed: {}\n", error.what());
    return 1;
  }
}
