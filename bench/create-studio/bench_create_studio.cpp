// The creation studio's proxy and WebSocket relay, each beside the same
// traffic sent straight to the controller with its secret in the same run:
//
//   (1) small: GET of a 1 KiB JSON through /api/create/studio/<id>/..., p50
//       and p99, and the time added at p50 (goal under 2 ms);
//   (2) large: GET of 50 MB through the studio and through
//       /api/create/output/<session>/<output>, and a 32 MiB POST through the
//       studio, in MB/s (goals: answers within 1.5x, the upload within 2x);
//   (3) socket: round trips of 1 KiB text messages through the relay at
//       /api/create/studio/<id>/ws against a direct connection to the same
//       echo (goal under 1 ms added at p50), 1 MiB binary messages a second
//       (goal at least half of direct), and the resident memory a relayed
//       idle connection costs over 100 connections (printed, no goal).
//
//   quillmarsh_bench_create_studio <work root>
//
// The controller is the stand-in of tests/support/fake_create_controller,
// started by the program's own add-on start as `tarvo-create` in a fixture
// environment under the work root, on a port found free. Every case checks
// what it measured (statuses, byte counts, the bytes themselves, echoed
// messages) and the run fails (exit 1) when one does not match, or when a
// goal is missed ("OVER").
#include "addons/manager.h"
#include "app/router_table.h"
#include "app/state.h"
#include "../http_client.h"
#include "../serve_in_process.h"
#include "db/sqlite_process.h"
#include "support/addon_fixture.h"
#include "util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Client = bench::HttpClient;
using Headers = Client::Headers;
using bench::ms_since;
using bench::percentile;
using bench::rss_kib;
constexpr auto free_port = bench::free_loopback_port;

const std::string CREATION = "tarvo-create";
const std::string SIDECAR_TOKEN_HEADER = "X-Quillmarsh-Sidecar-Token";
constexpr std::size_t KIB_JSON_SIZE = 1024;
constexpr std::size_t LARGE_ANSWER = 50'000'000;  // the stand-in's "large" output
constexpr std::size_t UPLOAD = 32 * 1024 * 1024;
constexpr int SMALL_REQUESTS = 500;
constexpr int LARGE_ROUNDS = 5;
constexpr int TEXT_ROUND_TRIPS = 500;
constexpr int BINARY_MESSAGES = 40;
constexpr int IDLE_CONNECTIONS = 100;
constexpr double SMALL_ADDED_GOAL_MS = 2.0;
constexpr double ANSWER_RATIO_GOAL = 1.5;
constexpr double UPLOAD_RATIO_GOAL = 2.0;
constexpr double TEXT_ADDED_GOAL_MS = 1.0;
constexpr double BINARY_SHARE_GOAL = 0.5;

[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }

const char* over(bool missed) { return missed ? "  OVER" : ""; }

// The stand-in's fixed pattern: byte k is k % 251, so that a shifted or
// truncated body does not pass for the right one.
std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(k % 251);
  return bytes;
}

struct Sidecar {
  std::uint16_t port;
  std::string secret;
};

Sidecar running_sidecar(app::AppState& state) {
  const auto endpoint = addons::manager::running_sidecar_endpoint(*state.addon_manager, CREATION);
  if (!endpoint) wrong("the creation controller has no running sidecar");
  const auto colon = endpoint->base_url.rfind(':');
  return Sidecar{static_cast<std::uint16_t>(std::stoi(endpoint->base_url.substr(colon + 1))), endpoint->token};
}

struct Pair {
  std::vector<double> through, straight;
};

// Runs `through` and `straight` one after the other in turn, so that both
// meet the same moments of a busy machine; each returns after checking.
template <typename Through, typename Straight>
Pair alternate(int rounds, int warmups, Through&& through, Straight&& straight) {
  for (int k = 0; k < warmups; ++k) {
    through();
    straight();
  }
  Pair times;
  for (int k = 0; k < rounds; ++k) {
    auto start = Clock::now();
    through();
    times.through.push_back(ms_since(start));
    start = Clock::now();
    straight();
    times.straight.push_back(ms_since(start));
  }
  return times;
}

// (1) The 1 KiB JSON; true when the goal was missed.
bool bench_small(std::uint16_t program_port, const Sidecar& sidecar) {
  Client program(program_port), direct(sidecar.port);
  const auto through = program.prepare(http::verb::get, "/api/create/studio/bench/kib");
  const auto straight =
      direct.prepare(http::verb::get, "/studio/bench/kib", {}, {{SIDECAR_TOKEN_HEADER, sidecar.secret}});
  std::string expected;
  const auto check = [&](Client& client, const http::request<http::string_body>& request) {
    const auto answer = client.expect(request);
    if (answer.body().size() != KIB_JSON_SIZE) wrong(fmt::format("the JSON had {} bytes", answer.body().size()));
    if (nlohmann::json::parse(answer.body()).value("kind", "") != "kib") wrong("the JSON was not the stand-in's");
    if (expected.empty()) expected = answer.body();
    if (answer.body() != expected) wrong("the JSON through the studio differs from the straight one");
  };
  const auto times = alternate(
      SMALL_REQUESTS, 10, [&] { check(program, through); }, [&] { check(direct, straight); });
  const double p50 = percentile(times.through, 0.5), floor50 = percentile(times.straight, 0.5);
  const double p99 = percentile(times.through, 0.99), floor99 = percentile(times.straight, 0.99);
  const double added = p50 - floor50;
  const bool missed = added >= SMALL_ADDED_GOAL_MS;
  std::cout << fmt::format(
      "studio GET 1 KiB JSON ({} each): p50 {:.3f} ms, straight {:.3f} ms (floor): added {:.3f} ms, {:.2f}x "
      "(goal: under {:.1f} ms added){}; p99 {:.3f} ms, straight {:.3f} ms, {:.2f}x\n",
      SMALL_REQUESTS, p50, floor50, added, p50 / floor50, SMALL_ADDED_GOAL_MS, over(missed), p99, floor99,
      p99 / floor99);
  return missed;
}

// (2) The large answers and the upload; true when a goal was missed.
bool bench_large(std::uint16_t program_port, const Sidecar& sidecar) {
  Client program(program_port), direct(sidecar.port);
  const Headers secret{{SIDECAR_TOKEN_HEADER, sidecar.secret}};
  const std::string expected = pattern(LARGE_ANSWER);
  const auto check_answer = [&](Client& client, const http::request<http::string_body>& request) {
    const auto answer = client.expect(request);
    if (answer.body().size() != expected.size() || answer.body() != expected)
      wrong(fmt::format("{} gave {} bytes, not the {} of the pattern", std::string(request.target()),
                        answer.body().size(), expected.size()));
  };
  const auto check_upload = [&](Client& client, const http::request<http::string_body>& request) {
    const auto echo = nlohmann::json::parse(client.expect(request).body());
    if (echo.value("method", "") != "POST" || echo.value("body_length", std::size_t{0}) != UPLOAD)
      wrong(fmt::format("{}: the controller got {} body bytes of {}", std::string(request.target()),
                        echo.value("body_length", std::size_t{0}), UPLOAD));
  };
  bool any_missed = false;
  const auto report = [&](const std::string& label, const Pair& times, std::size_t bytes, double goal) {
    const double through_ms = percentile(times.through, 0.5), straight_ms = percentile(times.straight, 0.5);
    const double through_rate = static_cast<double>(bytes) / 1e6 / (through_ms / 1000.0);
    const double straight_rate = static_cast<double>(bytes) / 1e6 / (straight_ms / 1000.0);
    const double ratio = through_ms / straight_ms;
    const bool missed = ratio > goal;
    any_missed = any_missed || missed;
    std::cout << fmt::format("{} (median of {}): {:.0f} MB/s ({:.1f} ms), straight {:.0f} MB/s ({:.1f} ms) "
                             "(floor): {:.2f}x the time (goal: within {:.1f}x){}\n",
                             label, LARGE_ROUNDS, through_rate, through_ms, straight_rate, straight_ms, ratio, goal,
                             over(missed));
  };

  const auto studio = program.prepare(http::verb::get, fmt::format("/api/create/studio/bench/blob?bytes={}", LARGE_ANSWER));
  const auto studio_straight =
      direct.prepare(http::verb::get, fmt::format("/studio/bench/blob?bytes={}", LARGE_ANSWER), {}, secret);
  report("studio GET 50 MB", alternate(LARGE_ROUNDS, 1, [&] { check_answer(program, studio); },
                                        [&] { check_answer(direct, studio_straight); }),
         LARGE_ANSWER, ANSWER_RATIO_GOAL);

  const auto output = program.prepare(http::verb::get, "/api/create/output/bench/large");
  const auto output_straight = direct.prepare(http::verb::get, "/create/sessions/bench/outputs/large", {}, secret);
  report("output GET 50 MB", alternate(LARGE_ROUNDS, 1, [&] { check_answer(program, output); },
                                        [&] { check_answer(direct, output_straight); }),
         LARGE_ANSWER, ANSWER_RATIO_GOAL);

  const std::string body = pattern(UPLOAD);
  const auto upload = program.prepare(http::verb::post, "/api/create/studio/bench/upload", body);
  const auto upload_straight = direct.prepare(http::verb::post, "/studio/bench/upload", body, secret);
  report("studio POST 32 MiB", alternate(LARGE_ROUNDS, 1, [&] { check_upload(program, upload); },
                                          [&] { check_upload(direct, upload_straight); }),
         UPLOAD, UPLOAD_RATIO_GOAL);
  return any_missed;
}

using Socket = websocket::stream<tcp::socket>;

// A WebSocket to `target` on `port`, its handshake answered with 101.
std::unique_ptr<Socket> open_socket(boost::asio::io_context& io, std::uint16_t port, const std::string& target,
                                    const std::string& secret) {
  auto socket = std::make_unique<Socket>(io);
  boost::beast::get_lowest_layer(*socket).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  socket->set_option(websocket::stream_base::decorator([secret](websocket::request_type& request) {
    if (!secret.empty()) request.set(SIDECAR_TOKEN_HEADER, secret);
  }));
  socket->read_message_max(32 * 1024 * 1024);
  websocket::response_type answer;
  socket->handshake(answer, fmt::format("127.0.0.1:{}", port), target);
  if (answer.result() != http::status::switching_protocols)
    wrong(fmt::format("{} answered the handshake with {}", target, answer.result_int()));
  return socket;
}

void echo_once(Socket& socket, const std::string& message, bool binary) {
  socket.binary(binary);
  socket.write(boost::asio::buffer(message));
  boost::beast::flat_buffer buffer;
  socket.read(buffer);
  if (socket.got_binary() != binary || buffer.size() != message.size() ||
      std::memcmp(buffer.data().data(), message.data(), message.size()) != 0)
    wrong(fmt::format("the echo of a {}-byte message came back as {} bytes, or changed", message.size(),
                      buffer.size()));
}

// (3) The relayed socket; true when a goal was missed.
bool bench_socket(std::uint16_t program_port, const Sidecar& sidecar) {
  boost::asio::io_context io;
  const std::string relayed_target = "/api/create/studio/echo/ws";
  const std::string direct_target = "/studio/echo/ws";
  auto relayed = open_socket(io, program_port, relayed_target, {});
  auto direct = open_socket(io, sidecar.port, direct_target, sidecar.secret);

  std::string text(1024, 'x');
  for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + k % 26);
  const auto rounds = alternate(
      TEXT_ROUND_TRIPS, 10, [&] { echo_once(*relayed, text, false); }, [&] { echo_once(*direct, text, false); });
  const double p50 = percentile(rounds.through, 0.5), floor50 = percentile(rounds.straight, 0.5);
  const double p99 = percentile(rounds.through, 0.99), floor99 = percentile(rounds.straight, 0.99);
  const double added = p50 - floor50;
  const bool text_missed = added >= TEXT_ADDED_GOAL_MS;
  std::cout << fmt::format(
      "socket 1 KiB text round trip ({} each): p50 {:.3f} ms, direct {:.3f} ms (floor): added {:.3f} ms, {:.2f}x "
      "(goal: under {:.1f} ms added){}; p99 {:.3f} ms, direct {:.3f} ms, {:.2f}x\n",
      TEXT_ROUND_TRIPS, p50, floor50, added, p50 / floor50, TEXT_ADDED_GOAL_MS, over(text_missed), p99, floor99,
      p99 / floor99);

  const std::string binary = pattern(1024 * 1024);
  const auto rate = [&](Socket& socket) {
    echo_once(socket, binary, true);
    const auto start = Clock::now();
    for (int k = 0; k < BINARY_MESSAGES; ++k) echo_once(socket, binary, true);
    return BINARY_MESSAGES / (ms_since(start) / 1000.0);
  };
  // Twice each in turn; the better of each side's two.
  double relayed_rate = 0, direct_rate = 0;
  for (int k = 0; k < 2; ++k) {
    relayed_rate = std::max(relayed_rate, rate(*relayed));
    direct_rate = std::max(direct_rate, rate(*direct));
  }
  const double share = relayed_rate / direct_rate;
  const bool binary_missed = share < BINARY_SHARE_GOAL;
  std::cout << fmt::format("socket 1 MiB binary echoes ({} a run, best of 2): {:.1f} a second, direct {:.1f} "
                           "(floor): {:.2f} of direct (goal: at least {:.1f}){}\n",
                           BINARY_MESSAGES, relayed_rate, direct_rate, share, BINARY_SHARE_GOAL,
                           over(binary_missed));
  relayed->close(websocket::close_code::normal);
  direct->close(websocket::close_code::normal);

  // The client ends live in this process too: their cost is taken from 100
  // direct connections and set against the relayed ones.
  const auto idle_cost = [&](std::uint16_t port, const std::string& target, const std::string& secret) {
    std::this_thread::sleep_for(500ms);
    const double before = rss_kib();
    std::vector<std::unique_ptr<Socket>> sockets;
    for (int k = 0; k < IDLE_CONNECTIONS; ++k) sockets.push_back(open_socket(io, port, target, secret));
    std::this_thread::sleep_for(1s);
    const double after = rss_kib();
    // Every one still relays: the memory was that of live connections.
    for (auto& socket : sockets) echo_once(*socket, "still here", false);
    for (auto& socket : sockets) socket->close(websocket::close_code::normal);
    return (after - before) / IDLE_CONNECTIONS;
  };
  const double direct_kib = idle_cost(sidecar.port, direct_target, sidecar.secret);
  const double relayed_kib = idle_cost(program_port, relayed_target, {});
  std::cout << fmt::format("socket idle memory over {} connections: {:.1f} KiB each relayed (client and program), "
                           "{:.1f} KiB each direct (client alone, floor): the program's {:.1f} KiB a connection\n",
                           IDLE_CONNECTIONS, relayed_kib, direct_kib, relayed_kib - direct_kib);
  return text_missed || binary_missed;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_create_studio <work root>\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  util::log::set_level(spdlog::level::warn);
  bool failed = false;
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    // The fixture environment, with the stand-in controller as its uvicorn.
    const auto dir = test::make_fixture_addon(work, CREATION);
    const auto source = test::fixture_sidecar_source().parent_path() / "fake_create_controller" / "uvicorn";
    for (const auto& entry : fs::directory_iterator(dir / "venv" / "lib")) {
      if (!entry.path().filename().string().starts_with("python")) continue;
      fs::copy(source, entry.path() / "site-packages" / "uvicorn",
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    auto state = app::AppState::create(work, 0);
    state->addon_manager = std::make_shared<addons::manager::AddonManager>(addons::manager::ManagerOptions{
        .data_dir = work,
        .blocking_pool = state->blocking_pool,
        .settings = state->settings,
        .sidecar_port = [](std::string_view) { return free_port(); }});
    bench::InProcessServer served(state, 4);
    {
      Client client(served.port());
      client.expect(client.prepare(http::verb::post, fmt::format("/api/addons/{}/start", CREATION)));
    }
    const auto sidecar = running_sidecar(*state);
    if (bench_small(served.port(), sidecar)) failed = true;
    if (bench_large(served.port(), sidecar)) failed = true;
    if (bench_socket(served.port(), sidecar)) failed = true;
    {
      Client client(served.port());
      client.expect(client.prepare(http::verb::post, fmt::format("/api/addons/{}/stop", CREATION)));
    }

    bench::shut_down(*state);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) std::cerr << "bench: a goal was missed\n";
  return failed ? 1 : 0;
}
