// The install of the cast add-on from a stand-in package index on loopback,
// beside a floor measured in the same run:
//
//   program: POST /api/addons/cast/install until its answer, on a fresh data
//            directory each time, p50 of 3;
//   floor:   `python3 -m venv` and `<venv>/bin/python -m pip install
//            --upgrade` of the same list into a fresh folder by hand, against
//            the same index, p50 of 3.
//
//   quillmarsh_bench_addon_install_cast <work root>
//
// Prints both and their ratio; exits 1 when the program takes more than 1.1
// times the floor (it should add only file writes and bookkeeping).
#include "../serve_in_process.h"
#include "addons/catalog.h"
#include "addons/files.h"
#include "app/state.h"
#include "db/sqlite_process.h"
#include "support/package_index.h"
#include "util/log.h"
#include "util/process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 3;
constexpr double RATIO_GOAL = 1.1;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

http::response<http::string_body> post(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(stream, buffer, answer);
  return answer;
}

double program_install_ms(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  auto state = app::AppState::create(data_dir, 0);
  bench::InProcessServer served(state, 2);
  const auto start = Clock::now();
  const auto answer = post(served.port(), "/api/addons/cast/install");
  const double elapsed = ms_since(start);
  if (answer.result() != http::status::ok)
    throw std::runtime_error(fmt::format("install answered {}: {}", answer.result_int(), answer.body()));
  return elapsed;
}

void run_or_throw(std::vector<std::string> argv) {
  const auto result = util::process::run({.argv = argv,
                                          .stdin_mode = util::process::Input::Null,
                                          .stdout_mode = util::process::Output::Discard,
                                          .stderr_mode = util::process::Output::Capture});
  if (!result.success()) throw std::runtime_error(fmt::format("{} failed: {}", argv.front(), result.err));
}

double floor_install_ms(const fs::path& folder, const std::vector<std::string>& requirements) {
  fs::create_directories(folder);
  const auto venv = folder / "venv";
  const auto start = Clock::now();
  run_or_throw({"python3", "-m", "venv", venv.string()});
  std::vector<std::string> pip{(venv / "bin" / "python").string(), "-m", "pip", "install", "--upgrade"};
  pip.insert(pip.end(), requirements.begin(), requirements.end());
  run_or_throw(pip);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 2) {
    std::cerr << "usage: quillmarsh_bench_addon_install_cast <work root>\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  util::log::set_level(spdlog::level::warn);
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    // The index and pip's environment come before any thread of the program.
    test::PackageIndex index;
    auto packages = test::sidecar_base_packages();
    const auto catalogue = test::catalogue_packages();
    packages.insert(packages.end(), catalogue.begin(), catalogue.end());
    index.add(packages);
    test::PipEnvironment environment(index);

    const auto* cast = addons::manager::find_addon("cast");
    const auto requirements = addons::addon_requirements("cast", cast->requirements);

    std::vector<double> program, floor;
    for (int round = 0; round < ROUNDS; ++round) {
      // Alternated, so a machine that slows down mid-run weighs on both.
      floor.push_back(floor_install_ms(work / fmt::format("floor-{}", round), requirements));
      program.push_back(program_install_ms(work / fmt::format("program-{}", round)));
    }
    const double program_ms = median(program);
    const double floor_ms = median(floor);
    const double ratio = program_ms / floor_ms;
    std::cout << fmt::format("cast install: program p50 {:.0f} ms, floor (venv + pip by hand) p50 {:.0f} ms, ratio {:.3f} (goal <= {:.1f})\n",
                             program_ms, floor_ms, ratio, RATIO_GOAL);
    fs::remove_all(work);
    return ratio <= RATIO_GOAL ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "bench failed: " << error.what() << "\n";
    return 1;
  }
}
