// The add-on platform's costs, each beside a floor measured in the same run:
//
//   (1) start to running: POST /api/addons/cast/start until its answer, p50 of
//       10 start and stop cycles, against the same sidecar spawned directly
//       with /health polled every 10 ms until 200;
//   (2) idle cost: this process's resident memory and CPU time over 30 s
//       idle, with no sidecar and with the Python add-ons running;
//   (3) proxy overhead: POST /api/addons/cast/api/echo through the program
//       against the same request sent straight to the sidecar (with its
//       secret), in turn, for 1 KiB and 10 MiB bodies, each over a
//       kept-alive client connection.
//
//   quillmarsh_bench_addons <work root> [start] [idle] [proxy]
//
// runs the cases named (all three when none is).
//
// The sidecars are the test sidecar in fixture environments (a venv without
// pip whose `uvicorn` is tests/support/fixture_sidecar), made under the work
// root: nothing is installed and nothing leaves the machine. Every case
// checks what it measured (answer statuses, the add-ons' states, the body
// bytes the sidecar counted) and the run fails (exit 1) when one does not
// match, or when a goal is missed ("OVER"). Every sidecar listens on a port
// found free when it starts, never on the catalogue's.
#include "app/router_table.h"
#include "addons/manager.h"
#include "app/state.h"
#include "../http_client.h"
#include "../serve_in_process.h"
#include "db/sqlite_process.h"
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
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Client = bench::HttpClient;
using bench::ms_since;
using bench::percentile;
using bench::rss_kib;
constexpr auto free_port = bench::free_loopback_port;

constexpr int START_CYCLES = 10;
constexpr double START_ADDED_GOAL_MS = 300;
constexpr auto IDLE_WINDOW = 30s;
constexpr double RSS_PER_SIDECAR_GOAL_KIB = 1024;
constexpr double IDLE_CPU_GOAL_PERCENT = 0.1;
constexpr double SMALL_ADDED_GOAL_MS = 0.3;
constexpr double LARGE_RATIO_GOAL = 1.3;
// The Python add-ons whose start needs nothing installed. The Auto Tagger is
// left out: its start first brings its inference runtime in line with its
// requirements through pip, which these environments do not have.
const std::vector<std::string> PYTHON_ADDONS{"age-detector", "whisper-subtitles", "cast", "svp", "tarvo-create"};
const std::string SIDECAR_TOKEN_HEADER = "X-Quillmarsh-Sidecar-Token";

// What was measured is not what was meant to be: the run stops here.
[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }

const char* over(bool missed) { return missed ? "  OVER" : ""; }

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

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
  const std::uint16_t port = free_port();
  util::process::Options options{.argv = {(addon / "venv" / "bin" / "python").string(), "-m", "uvicorn", "app:app",
                                          "--port", std::to_string(port), "--host", "127.0.0.1"},
                                 .cwd = addon,
                                 .stdout_mode = util::process::Output::Discard,
                                 .stderr_mode = util::process::Output::Discard};
  const auto start = Clock::now();
  auto child = util::process::Child::spawn(options);
  while (!health_ok(port)) {
    if (ms_since(start) > 30'000) throw std::runtime_error("the direct sidecar did not become healthy");
    std::this_thread::sleep_for(10ms);
  }
  const double elapsed = ms_since(start);
  child.kill_group();
  child.wait();
  return elapsed;
}

// Where the running sidecar of `id` listens, and its secret.
struct Sidecar {
  std::uint16_t port;
  std::string secret;
};

Sidecar running_sidecar(app::AppState& state, const std::string& id) {
  const auto endpoint = addons::manager::running_sidecar_endpoint(*state.addon_manager, id);
  if (!endpoint) wrong(fmt::format("add-on '{}' has no running sidecar", id));
  const auto colon = endpoint->base_url.rfind(':');
  return Sidecar{static_cast<std::uint16_t>(std::stoi(endpoint->base_url.substr(colon + 1))), endpoint->token};
}

// The add-on's state as the program lists it.
std::string addon_status(Client& client, const std::string& id) {
  return client.expect_json(http::verb::get, "/api/addons/" + id)["status"].get<std::string>();
}

void expect_status(Client& client, const std::string& id, const std::string& wanted) {
  const auto seen = addon_status(client, id);
  if (seen != wanted) wrong(fmt::format("add-on '{}' is {}, not {}", id, seen, wanted));
}

struct Latency {
  double p50, p99;
};

// POSTs the echo `request` and checks that the sidecar got all of its body.
void echo_once(Client& client, const http::request<http::string_body>& request) {
  const auto answer = client.send(request);
  const std::string target(request.target());
  if (answer.result() != http::status::ok)
    wrong(fmt::format("{} answered {}: {}", target, answer.result_int(), answer.body()));
  const auto echo = nlohmann::json::parse(answer.body());
  const std::size_t sent = request.body().size();
  if (echo.value("method", "") != "POST" || echo.value("body_length", std::size_t{0}) != sent)
    wrong(fmt::format("{} echoed {} body bytes of {} ({})", target, echo.value("body_length", std::size_t{0}), sent,
                      echo.value("method", "no method")));
}

// The same POST through the program and straight to the sidecar, one after
// the other in turn, so that both meet the same moments of a busy machine.
std::pair<Latency, Latency> measure(Client& program, Client& sidecar, const std::string& body, int requests,
                                    const std::string& secret) {
  const auto through = program.prepare(http::verb::post, "/api/addons/cast/api/echo", body);
  const auto straight = sidecar.prepare(http::verb::post, "/echo", body, {{SIDECAR_TOKEN_HEADER, secret}});
  for (int k = 0; k < 3; ++k) {
    echo_once(program, through);
    echo_once(sidecar, straight);
  }
  std::vector<double> through_ms, straight_ms;
  for (int k = 0; k < requests; ++k) {
    auto start = Clock::now();
    echo_once(program, through);
    through_ms.push_back(ms_since(start));
    start = Clock::now();
    echo_once(sidecar, straight);
    straight_ms.push_back(ms_since(start));
  }
  return {Latency{percentile(through_ms, 0.5), percentile(through_ms, 0.99)},
          Latency{percentile(straight_ms, 0.5), percentile(straight_ms, 0.99)}};
}

// The connections the sidecar on `port` accepted for requests other than its
// health check (the test sidecar's own count).
int sidecar_connections(std::uint16_t port, const std::string& secret) {
  Client straight(port);
  const auto answer = straight.expect(http::verb::get, "/connections", {}, {{SIDECAR_TOKEN_HEADER, secret}});
  return nlohmann::json::parse(answer.body())["accepted"].get<int>();
}

// (1) Start to running; true when the goal was missed.
bool bench_start(Client& client, const fs::path& cast) {
  std::vector<double> direct, program;
  for (int k = 0; k < START_CYCLES; ++k) {
    direct.push_back(direct_start_ms(cast));
    const auto start = Clock::now();
    const auto started = client.expect_json(http::verb::post, "/api/addons/cast/start");
    program.push_back(ms_since(start));
    if (started.value("status", "") != "started") wrong("the start answered " + started.dump());
    expect_status(client, "cast", "running");
    client.expect(http::verb::post, "/api/addons/cast/stop");
    expect_status(client, "cast", "installed");
  }
  const double direct_p50 = percentile(direct, 0.5), program_p50 = percentile(program, 0.5);
  const double added = program_p50 - direct_p50;
  const bool missed = added > START_ADDED_GOAL_MS;
  std::cout << fmt::format("start to running (p50 of {}): program {:.0f} ms, direct spawn {:.0f} ms (floor): "
                           "added {:.0f} ms (goal <= {:.0f}), {:.2f}x{}\n",
                           START_CYCLES, program_p50, direct_p50, added, START_ADDED_GOAL_MS,
                           program_p50 / direct_p50, over(missed));
  return missed;
}

// (2) Idle cost with none and with every add-on of PYTHON_ADDONS running;
// true when a goal was missed.
bool bench_idle(Client& client) {
  auto idle = [&] {
    const double rss_before = rss_kib();
    const double cpu_before = cpu_ms();
    std::this_thread::sleep_for(IDLE_WINDOW);
    const double window_ms = std::chrono::duration<double, std::milli>(IDLE_WINDOW).count();
    return std::pair{(rss_before + rss_kib()) / 2, (cpu_ms() - cpu_before) / window_ms * 100.0};
  };
  const auto [rss_none, cpu_none] = idle();
  for (const auto& id : PYTHON_ADDONS) client.expect(http::verb::post, "/api/addons/" + id + "/start");
  for (const auto& id : PYTHON_ADDONS) expect_status(client, id, "running");
  const auto [rss_all, cpu_all] = idle();
  // Still running after the window: the window measured what it was meant to.
  for (const auto& id : PYTHON_ADDONS) expect_status(client, id, "running");
  const double per_sidecar = (rss_all - rss_none) / static_cast<double>(PYTHON_ADDONS.size());
  const bool rss_over = per_sidecar >= RSS_PER_SIDECAR_GOAL_KIB;
  const bool cpu_over = cpu_all >= IDLE_CPU_GOAL_PERCENT;
  std::cout << fmt::format("idle: RSS {:.0f} KiB with none (floor), {:.0f} KiB with {} running: {:.0f} KiB per "
                           "sidecar (goal < {:.0f}){}; CPU {:.3f}% with none (floor), {:.3f}% with {} "
                           "(goal < {:.1f}%){}\n",
                           rss_none, rss_all, PYTHON_ADDONS.size(), per_sidecar, RSS_PER_SIDECAR_GOAL_KIB,
                           over(rss_over), cpu_none, cpu_all, PYTHON_ADDONS.size(), IDLE_CPU_GOAL_PERCENT,
                           over(cpu_over));
  return rss_over || cpu_over;
}

// (3) Proxy overhead; true when a goal was missed.
bool bench_proxy(Client& client, app::AppState& state) {
  if (addon_status(client, "cast") != "running") client.expect(http::verb::post, "/api/addons/cast/start");
  expect_status(client, "cast", "running");
  const auto [port, secret] = running_sidecar(state, "cast");
  bool any_missed = false;
  for (const auto& [label, size, requests] :
       {std::tuple{"1 KiB", std::size_t{1024}, 500}, std::tuple{"10 MiB", std::size_t{10 * 1024 * 1024}, 60}}) {
    const std::string body(size, 'x');
    Client straight(port);
    const int connections_before = sidecar_connections(port, secret);
    const auto [through, floor] = measure(client, straight, body, requests, secret);
    // The straight client's connection is counted too.
    const int upstream_connections = sidecar_connections(port, secret) - connections_before - 1;
    const double added_ms = through.p50 - floor.p50;
    const double ratio = through.p50 / floor.p50;
    const bool small = size == 1024;
    const bool missed = small ? added_ms >= SMALL_ADDED_GOAL_MS : ratio > LARGE_RATIO_GOAL;
    const std::string goal = small ? fmt::format("goal: under {:.1f} ms added", SMALL_ADDED_GOAL_MS)
                                   : fmt::format("goal: within {:.1f}x", LARGE_RATIO_GOAL);
    std::cout << fmt::format("proxy {:>6}: p50 {:.3f} ms, straight {:.3f} ms (floor): added {:.3f} ms, {:.2f}x "
                             "({}){}; p99 {:.3f} ms, straight {:.3f} ms, {:.2f}x; {} upstream connection(s) for "
                             "{} requests\n",
                             label, through.p50, floor.p50, added_ms, ratio, goal, over(missed), through.p99,
                             floor.p99, through.p99 / floor.p99, upstream_connections, requests + 3);
    any_missed = any_missed || missed;
  }
  return any_missed;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  const std::set<std::string> known{"start", "idle", "proxy"};
  const std::set<std::string> picked(argv + std::min(argc, 2), argv + argc);
  if (argc < 2 || !std::includes(known.begin(), known.end(), picked.begin(), picked.end())) {
    std::cerr << "usage: quillmarsh_bench_addons <work root> [start] [idle] [proxy]   (all three when none is named)\n";
    return 2;
  }
  const auto wanted = [&](const std::string& name) { return picked.empty() || picked.contains(name); };
  const fs::path work = fs::absolute(argv[1]);
  util::log::set_level(spdlog::level::warn);
  bool failed = false;
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& id : PYTHON_ADDONS) test::make_fixture_addon(work, id);
    const auto cast = work / "addons" / "cast";

    auto state = app::AppState::create(work, 0);
    // Each start of a sidecar gets a port found free, so that nothing else
    // (tests using the catalogue's ports) is in the way.
    state->addon_manager = std::make_shared<addons::manager::AddonManager>(addons::manager::ManagerOptions{
        .data_dir = work,
        .blocking_pool = state->blocking_pool,
        .settings = state->settings,
        .sidecar_port = [](std::string_view) { return free_port(); }});
    bench::InProcessServer served(state, 4);
    Client client(served.port());
    if (wanted("start") && bench_start(client, cast)) failed = true;
    if (wanted("idle") && bench_idle(client)) failed = true;
    if (wanted("proxy") && bench_proxy(client, *state)) failed = true;

    bench::shut_down(*state);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) std::cerr << "bench: a goal was missed\n";
  return failed ? 1 : 0;
}
