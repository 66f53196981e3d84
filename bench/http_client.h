// What the benchmarks that time a server from outside share: one
// keep-alive loopback connection whose answers are read whole, a free
// loopback port, this process's resident size, and percentiles. Failures throw, so a
// benchmark stops loudly rather than timing something else.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::bench {

class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;

  explicit HttpClient(std::uint16_t port) : port_(port), stream_(io_) {
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  // A request made once and kept, so that a large body is not copied for
  // every request that is timed.
  Request prepare(boost::beast::http::verb method, const std::string& target, std::string body = {},
                  const Headers& headers = {}) const {
    Request request{method, target, 11};
    request.set(boost::beast::http::field::host, fmt::format("127.0.0.1:{}", port_));
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) request.set(boost::beast::http::field::content_type, "application/octet-stream");
    request.body() = std::move(body);
    request.keep_alive(true);
    request.prepare_payload();
    return request;
  }

  Answer send(const Request& request) {
    boost::beast::http::write(stream_, request);
    boost::beast::flat_buffer buffer;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::beast::http::read(stream_, buffer, parser);
    return parser.release();
  }
  Answer send(boost::beast::http::verb method, const std::string& target, std::string body = {},
              const Headers& headers = {}) {
    return send(prepare(method, target, std::move(body), headers));
  }

  // The answer, which must be 200.
  Answer expect(const Request& request) {
    auto answer = send(request);
    if (answer.result() != boost::beast::http::status::ok)
      throw std::runtime_error(fmt::format("{} answered {}: {}", std::string(request.target()), answer.result_int(),
                                           answer.body().substr(0, 300)));
    return answer;
  }
  Answer expect(boost::beast::http::verb method, const std::string& target, std::string body = {},
                const Headers& headers = {}) {
    return expect(prepare(method, target, std::move(body), headers));
  }
  nlohmann::json expect_json(boost::beast::http::verb method, const std::string& target) {
    return nlohmann::json::parse(expect(method, target).body());
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
};

// A loopback port that was free when asked.
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// This process's resident size in KiB.
inline double rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  throw std::runtime_error("no VmRSS");
}

// Milliseconds since `start` on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The sample at `fraction` (0 to 1) of the sorted samples, nearest rank.
inline double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

// The same request through the program and straight to its upstream, timed in turn: `warmup` untimed rounds,
// then `rounds` timed ones. Each answer must be 200; otherwise it throws with `what`, the side and the answer.
struct PairedTimes {
  std::vector<double> through_ms;
  std::vector<double> straight_ms;
};
template <typename Through, typename Straight>
PairedTimes time_in_pairs(int rounds, int warmup, const std::string& what, Through&& through, Straight&& straight) {
  PairedTimes times;
  for (int k = 0; k < warmup + rounds; ++k) {
    auto start = std::chrono::steady_clock::now();
    const auto a = through();
    const double t = ms_since(start);
    if (a.result() != boost::beast::http::status::ok)
      throw std::runtime_error(what + " through the program answered " + std::to_string(a.result_int()) + " " +
                               a.body().substr(0, 300));
    start = std::chrono::steady_clock::now();
    const auto b = straight();
    const double u = ms_since(start);
    if (b.result() != boost::beast::http::status::ok)
      throw std::runtime_error(what + " straight to the upstream answered " + std::to_string(b.result_int()));
    if (k < warmup) continue;
    times.through_ms.push_back(t);
    times.straight_ms.push_back(u);
  }
  return times;
}

}  // namespace quillmarsh::bench
