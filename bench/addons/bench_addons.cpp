// The add-on platform's costs, each beside a floor measured in the same run:
//
//   (1) start to running: POST /api/addons/cast/start until its answer, p50 of
//       10 start and stop cycles, against the same sidecar spawned directly
//       with /health polled every 10 ms until 200;
//   (2) idle cost: this process's resident memory and CPU time over 30 s
//       idle, with no sidecar and with the six Python add-ons running;
//   (3) proxy overhead: POST /api/addons/cast/api/echo through the program
//       against the same request sent straight to the sidecar (with its
//       secret), for 1 KiB and 10 MiB bodies.
//
//   quillmarsh_bench_addons <work root>
//
// Fixture environments (a venv whose `uvicorn` is the test sidecar) are made
// under the work root. The catalogue's fixed ports are used: nothing else may
// hold 18001-18009 while it runs. Fails (exit 1) when a goal is missed.
#include "app/router_table.h"
#include "app/state.h"
#include "../serve_in_process.h"
#include "server/server.h"
#include "support/addon_fixture.h"
#include "util/log.h"
#include "util/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int START_CYCLES = 10;
constexpr double START_ADDED_GOAL_MS = 300;
constexpr auto IDLE_WINDOW = 30s;
constexpr double RSS_PER_SIDECAR_GOAL_KIB = 1024;
constexpr double IDLE_CPU_GOAL_PERCENT = 0.1;
constexpr double SMALL_ADDED_GOAL_MS = 1.0;
constexpr double LARGE_RATIO_GOAL = 2.0;
const std::vector<std::string> PYTHON_ADDONS{"auto-tagger", "age-detector", "whisper-subtitles",
                                             "cast",        "svp",          "tarvo-create"};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  throw std::runtime_error("no VmRSS");
}

// One keep-alive connection; answers are read whole.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), stream_(io_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  http::response<http::string_body> send(http::verb method, const std::string& target, std::string body = {},
                                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) request.set(http::field::content_type, "application/octet-stream");
    request.body() = std::move(body);
    request.keep_alive(true);
    request.prepare_payload();
    http::write(stream_, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream_, buffer, parser);
    return parser.release();
  }
  void expect(http::verb method, const std::string& target, const std::string& body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto answer = send(method, target, body, headers);
    if (answer.result() != http::status::ok)
      throw std::runtime_error(fmt::format("{} answered {}: {}", target, answer.result_int(), answer.body()));
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
};

bool health_ok(std::uint16_t port) {
  try {
    Client client(port);
    return client.send(http::verb::get, "/health").result() == http::status::ok;
  } catch (const std::exception&) {
    return false;
  }
}

// The sidecar started straight, as the manager would, until /health says 200.
double direct_start_ms(const fs::path& addon) {
  util::process::Options options{.argv = {(addon / "venv" / "bin" / "python").string(), "-m", "uvicorn", "app:app",
                                          "--port", "18006", "--host", "127.0.0.1"},
                                 .cwd = addon,
                                 .stdout_mode = util::process::Output::Discard,
                                 .stderr_mode = util::process::Output::Discard};
  const auto start = Clock::now();
  auto child = util::process::Child::spawn(options);
  while (!health_ok(18006)) {
    if (ms_since(start) > 30'000) throw std::runtime_error("the direct sidecar did not become healthy");
    std::this_thread::sleep_for(10ms);
  }
  const double elapsed = ms_since(start);
  child.kill_group();
  child.wait();
  return elapsed;
}

// The secret the program gave the running sidecar (this user may read its environment).
std::string sidecar_secret(const fs::path& addon) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "cwd", ec) != addon || ec) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0'))
      if (variable.starts_with("QUILLMARSH_SIDECAR_TOKEN=")) return variable.substr(25);
  }
  throw std::runtime_error("no running sidecar in " + addon.string());
}

struct Latency {
  double p50, p99;
};

Latency measure(Client& client, const std::string& target, const std::string& body, int requests,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  for (int k = 0; k < 3; ++k) client.expect(http::verb::post, target, body, headers);
  std::vector<double> samples;
  for (int k = 0; k < requests; ++k) {
    const auto start = Clock::now();
    client.expect(http::verb::post, target, body, headers);
    samples.push_back(ms_since(start));
  }
  return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quillmarsh_bench_addons <work root>\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  util::log::set_level(spdlog::level::warn);
  bool failed = false;
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& id : PYTHON_ADDONS) test::make_fixture_addon(work, id);
    const auto cast = work / "addons" / "cast";

    auto state = app::AppState::create(work, 0);
    bench::InProcessServer served(state, 4);
    Client client(served.port());

    // (1) Start to running.
    std::vector<double> direct, program;
    for (int k = 0; k < START_CYCLES; ++k) {
      direct.push_back(direct_start_ms(cast));
      const auto start = Clock::now();
      client.expect(http::verb::post, "/api/addons/cast/start");
      program.push_back(ms_since(start));
      client.expect(http::verb::post, "/api/addons/cast/stop");
    }
    const double direct_p50 = percentile(direct, 0.5), program_p50 = percentile(program, 0.5);
    const double added = program_p50 - direct_p50;
    std::cout << fmt::format("start to running (p50 of {}): program {:.0f} ms, direct spawn {:.0f} ms, "
                             "added {:.0f} ms (goal <= {:.0f}), ratio {:.2f}x\n",
                             START_CYCLES, program_p50, direct_p50, added, START_ADDED_GOAL_MS,
                             program_p50 / direct_p50);
    if (added > START_ADDED_GOAL_MS) failed = true;

    // (2) Idle cost.
    auto idle = [&] {
      const double rss_before = rss_kib();
      const double cpu_before = cpu_ms();
      std::this_thread::sleep_for(IDLE_WINDOW);
      return std::pair{(rss_before + rss_kib()) / 2, (cpu_ms() - cpu_before) /
                                                        std::chrono::duration<double, std::milli>(IDLE_WINDOW).count() *
                                                        100.0};
    };
    const auto [rss_none, cpu_none] = idle();
    for (const auto& id : PYTHON_ADDONS) client.expect(http::verb::post, "/api/addons/" + id + "/start");
    const auto [rss_six, cpu_six] = idle();
    const double per_sidecar = (rss_six - rss_none) / static_cast<double>(PYTHON_ADDONS.size());
    std::cout << fmt::format("idle: RSS {:.0f} KiB with none, {:.0f} KiB with {} running: {:.0f} KiB per sidecar "
                             "(goal < {:.0f}); CPU {:.3f}% with none, {:.3f}% with {} (goal < {:.1f}%)\n",
                             rss_none, rss_six, PYTHON_ADDONS.size(), per_sidecar, RSS_PER_SIDECAR_GOAL_KIB, cpu_none,
                             cpu_six, PYTHON_ADDONS.size(), IDLE_CPU_GOAL_PERCENT);
    if (per_sidecar >= RSS_PER_SIDECAR_GOAL_KIB || cpu_six >= IDLE_CPU_GOAL_PERCENT) failed = true;

    // (3) Proxy overhead.
    const std::string secret = sidecar_secret(cast);
    Client straight(18006);
    for (const auto& [label, size, requests] :
         {std::tuple{"1 KiB", std::size_t{1024}, 500}, std::tuple{"10 MiB", std::size_t{10 * 1024 * 1024}, 30}}) {
      const std::string body(size, 'x');
      const auto through = measure(client, "/api/addons/cast/api/echo", body, requests);
      const auto floor = measure(straight, "/echo", body, requests, {{"X-Quillmarsh-Sidecar-Token", secret}});
      std::cout << fmt::format("proxy {:>6}: p50 {:.2f} ms (straight {:.2f}, added {:.2f}, {:.2f}x), "
                               "p99 {:.2f} ms (straight {:.2f}, {:.2f}x)\n",
                               label, through.p50, floor.p50, through.p50 - floor.p50, through.p50 / floor.p50,
                               through.p99, floor.p99, through.p99 / floor.p99);
      if (size == 1024 && through.p50 - floor.p50 >= SMALL_ADDED_GOAL_MS) failed = true;
      if (size > 1024 && through.p50 / floor.p50 > LARGE_RATIO_GOAL) failed = true;
    }
    boost::asio::io_context stopping;
    std::exception_ptr stop_error;
    boost::asio::co_spawn(stopping, state->shutdown(), [&](std::exception_ptr e) { stop_error = e; });
    stopping.run();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) std::cerr << "bench: a goal was missed\n";
  return failed ? 1 : 0;
}
