// Directory repair speed on the 100,000-picture tree of bench/scan, through
// the real server: the tree is imported once into a fresh data directory,
// then POST /api/directories/1/repair is timed (best of three) beside the
// floor measured in the same run on the same tree, `find <tree> -type f
// -printf '%s %T@\n'` (one stat per file, best of three). The repair walks
// the tree and looks each record's file up, so its goal is twice the floor.
//
// The tree is the one bench/scan makes and keeps in the system temporary
// directory (quillmarsh-bench-scan-<count>, BENCH_SCAN_FILES changes the
// count); it is made here the same way when missing. The data directory is
// removed afterwards. Exits 1 when the goal is missed.
#include "app/router_table.h"
#include "app/state.h"
#include "server/server.h"
#include "services/file_tracker/rescan.h"
#include "services/importer/image_codec.h"
#include "util/log.h"
#include "util/process.h"
#include "verify-repair/repair_line.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
constexpr std::size_t FILES_PER_FOLDER = 100;

// bench/scan's pictures: a 4x4 PNG whose colour encodes `index`.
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

double find_floor(const std::filesystem::path& tree) {
  util::process::Options options{.argv = {"find", tree.string(), "-type", "f", "-printf", "%s %T@\n"}};
  options.stdout_mode = util::process::Output::Discard;
  const auto began = Clock::now();
  const auto result = util::process::run(options);
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  if (!result.success()) throw std::runtime_error("find failed: " + result.err);
  return elapsed;
}

int run_bench() {
  std::size_t count = 100'000;
  if (const char* configured = std::getenv("BENCH_SCAN_FILES")) count = std::stoul(configured);
  util::log::set_level(spdlog::level::warn);
  const auto tree = ensure_tree(count);

  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-repair-data-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  const std::filesystem::path data = pattern;
  bool met = false;
  {
    auto state = app::AppState::create(data, 0);
    auto library = state->libraries.primary();
    library->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + tree.string() +
                                "', 'bench')");
    library->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
    const auto imported =
        services::file_tracker::rescan_directory(state, *library, {1, tree.string(), true, false, true});
    fmt::print("Directory repair of {} records ({} imported once)\n", count, imported.imported);

    auto service = app::build_service(state, std::nullopt);
    boost::asio::io_context runtime;
    boost::asio::ip::tcp::acceptor acceptor(runtime, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([&] { runtime.run(); });

    // The page cache warmed for the floor and the repair alike; best of three each.
    find_floor(tree);
    double floor = 1e9;
    for (int run = 0; run < 3; ++run) floor = std::min(floor, find_floor(tree));
    const auto line = bench::repair_line(port, 1, count, floor);
    fmt::print("{}\n", line.text);
    met = line.ratio <= bench::REPAIR_GOAL;

    runtime.stop();
    for (auto& thread : threads) thread.join();
    state->blocking_pool->join();
  }
  std::filesystem::remove_all(data);
  return met ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run_bench();
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench failed: {}\n", error.what());
    return 1;
  }
}
