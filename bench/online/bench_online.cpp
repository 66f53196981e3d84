// Online sources against a stand-in Danbooru on loopback (the tests' fake
// board, tests/support/fake_board.py) serving a prepared 100-post page and
// a 50 MB file, through the program's real router served in this process:
//   - browse: p50 and p99 of GET .../browse?per_page=100 beside direct GETs
//     of the same page from the board, in turn; then browses per second with
//     8 concurrent clients and the count of answers that are not 200;
//   - relay: MB/s and time to the first byte of the 50 MB file through
//     .../asset/original beside a direct fetch, with 1 and 4 clients.
// Every request opens a connection of its own, as the program's own client
// does towards the board. Prints the figures and ratios, with "OVER" where a
// goal is missed: at most 10 ms added at p50 for a browse, no "database is
// locked" answer under concurrency, the relay within 1.5x of the direct rate
// and at most 10 ms added to its first byte. Exits non-zero when a goal is
// missed, and at once, saying why, when the board or the program does not
// answer (30 s without a byte), answers something else than was served, or
// answers an error where a success was due.
//
//   quillmarsh_bench_online [browse rounds] [relay rounds]
#include "app/state.h"
#include "serve_in_process.h"
#include "support/fake_board.h"
#include "support/temp_dir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t FILE_BYTES = 50'000'000;
constexpr int POSTS = 100;
constexpr int CONCURRENT_BROWSERS = 8;
constexpr double BROWSE_ADDED_GOAL_MS = 10.0;
constexpr double RELAY_RATE_GOAL = 1.5;
constexpr double FIRST_BYTE_ADDED_GOAL_MS = 10.0;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench/online: %s\n", why.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

struct Fetched {
  unsigned status = 0;
  std::string body;  // kept only when asked
  std::size_t body_bytes = 0;
  double first_byte_ms = 0;  // request start to the answer's head
  double total_ms = 0;       // request start to the body's end
};

// One request on a connection of its own ("Connection: close"), the body
// read as it streams. A peer that sends nothing for 30 s fails it.
Fetched fetch(std::uint16_t port, const std::string& target, bool keep_body, http::verb method = http::verb::get,
              const std::string& body = {}) {
  Fetched fetched;
  const auto start = Clock::now();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::connection, "close");
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(socket, buffer, parser);
  fetched.first_byte_ms = ms_between(start, Clock::now());
  fetched.status = parser.get().result_int();
  // An error's text is kept for the message that reports it.
  keep_body = keep_body || fetched.status >= 300;
  std::vector<char> chunk(1 << 20);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code error;
    http::read(socket, buffer, parser, error);
    if (error == http::error::need_buffer) error = {};
    if (error) throw beast::system_error(error);
    const std::size_t got = chunk.size() - parser.get().body().size;
    fetched.body_bytes += got;
    if (keep_body) fetched.body.append(chunk.data(), got);
  }
  fetched.total_ms = ms_between(start, Clock::now());
  return fetched;
}

Fetched expect_ok(std::uint16_t port, const std::string& target, const std::string& what, bool keep_body = false) {
  Fetched fetched;
  try {
    fetched = fetch(port, target, keep_body);
  } catch (const std::exception& error) {
    fail(fmt::format("{} ({}) did not answer: {}", what, target, error.what()));
  }
  if (fetched.status != 200)
    fail(fmt::format("{} ({}) answered {}: {}", what, target, fetched.status, fetched.body.substr(0, 300)));
  return fetched;
}

nlohmann::json prepared_page() {
  nlohmann::json posts = nlohmann::json::array();
  for (int id = 1; id <= POSTS; ++id) {
    posts.push_back({{"id", id},
                     {"tag_string", fmt::format("landscape tag_{} artist_{} highres", id, id % 7)},
                     {"rating", "s"},
                     {"source", fmt::format("https://example.org/art/{}", id)},
                     {"image_width", 1920},
                     {"image_height", 1080},
                     {"file_url", id == 1 ? std::string("/media/big.bin") : fmt::format("/media/{}.jpg", id)},
                     {"large_file_url", fmt::format("/media/sample/{}.jpg", id)},
                     {"preview_file_url", fmt::format("/media/preview/{}.jpg", id)}});
  }
  return posts;
}

std::string prepared_file() {
  std::mt19937_64 random(63);
  std::string bytes(FILE_BYTES, '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

struct RelayFigures {
  double mb_per_s = 0;
  double first_byte_ms = 0;
};

// `clients` fetches of the file at once, `rounds` times: the aggregate rate
// (median of the rounds) and the median time to the first byte.
RelayFigures relay_figures(std::uint16_t port, const std::string& target, int clients, int rounds,
                           const std::string& what) {
  std::vector<double> rates, first_bytes;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Fetched> results(static_cast<std::size_t>(clients));
    std::vector<std::string> errors(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&, k] {
        try {
          results[static_cast<std::size_t>(k)] = fetch(port, target, false);
        } catch (const std::exception& error) {
          errors[static_cast<std::size_t>(k)] = error.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double wall_ms = ms_between(start, Clock::now());
    for (int k = 0; k < clients; ++k) {
      const auto& result = results[static_cast<std::size_t>(k)];
      if (!errors[static_cast<std::size_t>(k)].empty())
        fail(fmt::format("{} did not answer: {}", what, errors[static_cast<std::size_t>(k)]));
      if (result.status != 200)
        fail(fmt::format("{} answered {}: {}", what, result.status, result.body.substr(0, 300)));
      if (result.body_bytes != FILE_BYTES)
        fail(fmt::format("{} gave {} bytes of {}", what, result.body_bytes, FILE_BYTES));
      first_bytes.push_back(result.first_byte_ms);
    }
    rates.push_back(static_cast<double>(FILE_BYTES) * clients / 1e6 / (wall_ms / 1000.0));
  }
  return {percentile(rates, 0.5), percentile(first_bytes, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  const int browse_rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int relay_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  bool missed = false;
  try {
    test::FakeBoard board;
    const auto file = prepared_file();
    board.add_file("big.bin", file);
    board.script("/posts.json", {{"json", prepared_page()}});
    board.script("/media/big.bin", {{"file", "big.bin"}, {"content_type", "video/mp4"}});
    const auto board_port = static_cast<std::uint16_t>(board.port());

    test::TempDir data;
    auto state = app::AppState::create(data.path(), 0, 4);
    bench::InProcessServer program(state, 4);

    const nlohmann::json source_request = {{"provider_family", "danbooru"},
                                           {"display_name", "Bench board"},
                                           {"base_url", board.base_url()},
                                           {"allow_local_network", true}};
    Fetched created;
    try {
      created = fetch(program.port(), "/api/online/sources", true, http::verb::post, source_request.dump());
    } catch (const std::exception& error) {
      fail(std::string("the program did not answer the source's creation: ") + error.what());
    }
    if (created.status != 201)
      fail(fmt::format("creating the source answered {}: {}", created.status, created.body.substr(0, 300)));
    const std::string source_id = nlohmann::json::parse(created.body).at("source_id");
    const std::string browse = fmt::format("/api/online/sources/{}/browse?per_page=100", source_id);
    const std::string direct_page = "/posts.json?page=1&limit=100&tags=";
    const std::string asset = fmt::format("/api/online/sources/{}/items/1/asset/original", source_id);

    // The first browse fills the item cache the relay reads, and shows that
    // the program really asked the board.
    const auto first = expect_ok(program.port(), browse, "the first browse", true);
    const auto page = nlohmann::json::parse(first.body);
    if (page.at("items").size() != POSTS || page.at("stale") != false)
      fail("the first browse did not give the board's 100 posts: " + first.body.substr(0, 300));
    if (board.requests_for("/posts.json").empty()) fail("the board logged no request for the page");
    expect_ok(board_port, direct_page, "the board's page");

    // Browse, one client, through the program and direct in turn.
    std::vector<double> through, direct;
    for (int round = 0; round < browse_rounds + 10; ++round) {
      const auto a = expect_ok(program.port(), browse, "a browse");
      const auto b = expect_ok(board_port, direct_page, "a direct GET of the page");
      if (round < 10) continue;
      through.push_back(a.total_ms);
      direct.push_back(b.total_ms);
    }
    const double added_p50 = percentile(through, 0.5) - percentile(direct, 0.5);
    const bool browse_over = added_p50 > BROWSE_ADDED_GOAL_MS;
    missed = missed || browse_over;
    fmt::print("{:<34} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "browse, per_page=100", "direct p50", "direct p99",
               "browse p50", "browse p99", "added p50", "ratio");
    fmt::print("{:<34} {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>7.2f}x{}\n",
               fmt::format("{} rounds, 1 client", browse_rounds), percentile(direct, 0.5), percentile(direct, 0.99),
               percentile(through, 0.5), percentile(through, 0.99), added_p50,
               percentile(through, 0.5) / percentile(direct, 0.5), browse_over ? "  OVER" : "");

    // Browse, 8 clients at once.
    std::atomic<int> not_ok{0}, locked{0}, unanswered{0};
    std::mutex first_failure_mutex;
    std::string first_failure;
    const int per_client = std::max(1, browse_rounds / CONCURRENT_BROWSERS) * 2;
    const auto start = Clock::now();
    std::vector<std::thread> browsers;
    for (int k = 0; k < CONCURRENT_BROWSERS; ++k) {
      browsers.emplace_back([&] {
        for (int i = 0; i < per_client; ++i) {
          try {
            const auto answer = fetch(program.port(), browse, true);
            if (answer.status == 200) continue;
            ++not_ok;
            if (answer.body.find("database is locked") != std::string::npos) ++locked;
            std::lock_guard lock(first_failure_mutex);
            if (first_failure.empty()) first_failure = fmt::format("{} {}", answer.status, answer.body.substr(0, 200));
          } catch (const std::exception& error) {
            ++unanswered;
            std::lock_guard lock(first_failure_mutex);
            if (first_failure.empty()) first_failure = error.what();
          }
        }
      });
    }
    for (auto& thread : browsers) thread.join();
    const double seconds = ms_between(start, Clock::now()) / 1000.0;
    if (unanswered > 0) fail(fmt::format("{} concurrent browses got no answer: {}", unanswered.load(), first_failure));
    const bool locked_over = locked > 0;
    missed = missed || locked_over;
    fmt::print("{:<34} {:>10.1f}/s, {} of {} not 200, {} \"database is locked\"{}\n",
               fmt::format("browse, {} clients", CONCURRENT_BROWSERS),
               CONCURRENT_BROWSERS * per_client / seconds, not_ok.load(), CONCURRENT_BROWSERS * per_client,
               locked.load(), locked_over ? "  OVER" : "");
    if (!first_failure.empty()) fmt::print("  first answer that was not 200: {}\n", first_failure);

    // The relay gives the very bytes the board served.
    const auto relayed = expect_ok(program.port(), asset, "the relayed file", true);
    if (relayed.body != file) fail("the relayed file is not the file the board served");

    fmt::print("{:<34} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "relay of 50 MB", "direct", "relay", "rate ratio",
               "direct 1st", "relay 1st", "added 1st");
    for (const int clients : {1, 4}) {
      const auto straight = relay_figures(board_port, "/media/big.bin", clients, relay_rounds, "the board's file");
      const auto through_relay = relay_figures(program.port(), asset, clients, relay_rounds, "the relayed file");
      const double ratio = straight.mb_per_s / through_relay.mb_per_s;
      const double added = through_relay.first_byte_ms - straight.first_byte_ms;
      const bool over = ratio > RELAY_RATE_GOAL || added > FIRST_BYTE_ADDED_GOAL_MS;
      missed = missed || over;
      fmt::print("{:<34} {:>6.0f}MB/s {:>6.0f}MB/s {:>9.2f}x {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms{}\n",
                 fmt::format("{} client{}", clients, clients == 1 ? "" : "s"), straight.mb_per_s,
                 through_relay.mb_per_s, ratio, straight.first_byte_ms, through_relay.first_byte_ms, added,
                 over ? "  OVER" : "");
    }
    fmt::print(
        "goals: browse at most {} ms added at p50, no \"database is locked\" under concurrency; relay within {}x "
        "of the direct rate, at most {} ms added to the first byte\n",
        BROWSE_ADDED_GOAL_MS, RELAY_RATE_GOAL, FIRST_BYTE_ADDED_GOAL_MS);
    bench::shut_down(*state);
  } catch (const std::exception& error) {
    fail(error.what());
  }
  return missed ? 1 : 0;
}
