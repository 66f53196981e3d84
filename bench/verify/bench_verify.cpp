// Verification speed of one watched directory of 100,000 pictures, every
// file present, over HTTP on the program's own router, beside the floor
// measured in the same run on the same tree:
//
//   floor    `find <tree> -type f -printf '%s %T@\n'`: every file looked at once
//   verify   one POST /api/directories/{id}/verify answered (goal <= 1.5x the floor)
//   repair   one POST /api/directories/{id}/repair answered (goal <= 2x the floor)
//
// The tree is the one bench/scan makes and keeps in the system temporary
// directory (quillmarsh-bench-scan-<count>; made here when it is missing;
// BENCH_SCAN_FILES changes the count). It is imported once into a fresh data
// directory, removed afterwards. Floor and verification are the best of
// three runs, after one warm-up of each. Log lines below warnings are
// turned off. Any failure (an answer that is not 200, a count that is not
// every file) says why and exits 1.
#include "app/router_table.h"
#include "app/state.h"
#include "../serve_in_process.h"
#include "db/sqlite_process.h"
#include "server/server.h"
#include "services/file_tracker/rescan.h"
#include "services/importer/image_codec.h"
#include "util/log.h"
#include "util/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
using boost::asio::ip::tcp;
constexpr std::size_t FILES_PER_FOLDER = 100;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The same pictures, in the same places, as bench/scan makes.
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
  if (std::filesystem::exists(tree / ".complete")) return tree;
  fmt::print("Making {} pictures in {} (once)...\n", count, tree.string());
  std::filesystem::remove_all(tree);
  services::importer::ensure_image_codec();
  for (std::size_t i = 0; i < count; ++i) {
    const auto folder = tree / fmt::format("folder{:04}", i / FILES_PER_FOLDER);
    if (i % FILES_PER_FOLDER == 0) std::filesystem::create_directories(folder);
    std::ofstream(folder / fmt::format("picture{:06}.png", i), std::ios::binary) << picture_bytes(i);
  }
  std::ofstream(tree / ".complete") << "ok";
  return tree;
}

Clock::duration find_floor(const std::filesystem::path& tree) {
  util::process::Options options{.argv = {"find", tree.string(), "-type", "f", "-printf", "%s %T@\n"}};
  options.stdout_mode = util::process::Output::Discard;
  const auto began = Clock::now();
  const auto result = util::process::run(options);
  const auto elapsed = Clock::now() - began;
  if (!result.success()) throw std::runtime_error("find failed: " + result.err);
  return elapsed;
}

// One POST on a fresh loopback connection; the answer's JSON, or a throw
// naming what came back.
nlohmann::json post(std::uint16_t port, const std::string& target) {
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::empty_body> request(beast::http::verb::post, target, 11);
  request.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
  beast::http::write(socket, request);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser);
  const auto& response = parser.get();
  if (response.result_int() != 200)
    throw std::runtime_error(fmt::format("POST {} answered {}: {}", target, response.result_int(), response.body()));
  return nlohmann::json::parse(response.body());
}

void report(const std::string& label, std::size_t records, Clock::duration measured, Clock::duration floor,
            double goal) {
  const double ratio = seconds(measured) / seconds(floor);
  fmt::print("{} {} records: {:.2f} s ({:.0f}/s) | floor find -printf: {:.2f} s | ratio {:.2f} (goal <= {:.1f}){}\n",
             label, records, seconds(measured), records / seconds(measured), seconds(floor), ratio, goal,
             ratio <= goal ? "" : " OVER");
}

}  // namespace

static int run_bench() {
  std::size_t count = 100'000;
  if (const char* configured = std::getenv("BENCH_SCAN_FILES")) count = std::stoul(configured);
  util::log::set_level(spdlog::level::warn);
  const auto tree = ensure_tree(count);

  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-verify-data-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  const std::filesystem::path data = pattern;
  struct RemoveData {
    std::filesystem::path path;
    ~RemoveData() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_data{data};

  auto state = app::AppState::create(data, 0);
  auto library = state->libraries.primary();
  constexpr std::int64_t directory_id = 1;
  library->pool().get()->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + tree.string() +
                              "', 'bench')");
  library->directory_dbs().get_pool(directory_id, db::OpenMode::OpenOrCreate);
  fmt::print("Importing {} pictures into a fresh library (once)...\n", count);
  const auto imported =
      services::file_tracker::rescan_directory(state, *library, {directory_id, tree.string(), true, false, true});
  if (imported.imported != count)
    throw std::runtime_error(fmt::format("the import recorded {} of {} pictures", imported.imported, count));

  bench::InProcessServer served(state, 2);
  const std::uint16_t port = served.port();

  const std::string verify_target = fmt::format("/api/directories/{}/verify", directory_id);
  const auto verify_once = [&] {
    const auto began = Clock::now();
    const auto answer = post(port, verify_target);
    const auto elapsed = Clock::now() - began;
    if (answer.value("verified", -1) != static_cast<std::int64_t>(count) || answer.value("deleted", -1) != 0 ||
        answer.value("drive_offline", -1) != 0)
      throw std::runtime_error("the verification did not find every file present: " + answer.dump());
    return elapsed;
  };

  // Warm the page cache for both sides; the machine may be busy with other
  // work, so each figure is the best of three runs.
  find_floor(tree);
  verify_once();
  auto floor = Clock::duration::max();
  auto verify = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    floor = std::min(floor, find_floor(tree));
    verify = std::min(verify, verify_once());
  }
  report("verify", count, verify, floor, 1.5);

  // The repair walks the tree and checks each record: every file is in place,
  // so it confirms them all and relinks nothing.
  const std::string repair_target = fmt::format("/api/directories/{}/repair", directory_id);
  const auto repair_once = [&] {
    const auto began = Clock::now();
    const auto answer = post(port, repair_target);
    const auto elapsed = Clock::now() - began;
    if (answer.value("valid", -1) != static_cast<std::int64_t>(count) || answer.value("repaired", -1) != 0 ||
        answer.value("removed", -1) != 0)
      throw std::runtime_error("the repair did not confirm every record: " + answer.dump());
    return elapsed;
  };
  auto repair = Clock::duration::max();
  for (int run = 0; run < 3; ++run) repair = std::min(repair, repair_once());
  report("repair", count, repair, floor, 2.0);

  return 0;
}

int main() {
  quillmarsh::db::configure_sqlite_process();
  try {
    return run_bench();
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench/verify failed: {}\n", error.what());
    return 1;
  }
}
