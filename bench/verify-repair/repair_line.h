// The repair line of the verification benchmark: POST
// /api/directories/{id}/repair on a running server, best of three, beside
// the `find -printf` floor measured by the caller in the same run.
//
//   const auto line = bench::repair_line(port, directory_id, records, floor_seconds);
//   fmt::print("{}\n", line.text);   // "repair 100000 records: ... | ratio 1.10 (goal <= 2.0)"
//
// Header-only, so a benchmark that starts its own server can print the line
// without linking anything more. Throws std::runtime_error when the server
// answers anything but 200 or repairs anything (every file is in place).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillmarsh::bench {

inline constexpr double REPAIR_GOAL = 2.0;

// Seconds one POST of `target` took, with its JSON answer.
inline std::pair<double, nlohmann::json> timed_post(std::uint16_t port, const std::string& target) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::content_type, "application/json");
  request.prepare_payload();
  const auto began = std::chrono::steady_clock::now();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  response.body().reserve(256);
  http::read(stream, buffer, response);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (response.result() != http::status::ok)
    throw std::runtime_error(fmt::format("{} answered {}: {}", target, response.result_int(), response.body()));
  return {elapsed, nlohmann::json::parse(response.body())};
}

struct RepairLine {
  double seconds = 0;
  double ratio = 0;
  nlohmann::json answer;
  std::string text;
};

inline RepairLine repair_line(std::uint16_t port, std::int64_t directory_id, std::size_t records,
                              double floor_seconds) {
  RepairLine line;
  line.seconds = 1e9;
  const std::string target = fmt::format("/api/directories/{}/repair", directory_id);
  for (int run = 0; run < 3; ++run) {
    auto [seconds, answer] = timed_post(port, target);
    if (answer.value("valid", std::int64_t{-1}) != static_cast<std::int64_t>(records))
      throw std::runtime_error("the repair did not confirm every record: " + answer.dump());
    line.seconds = std::min(line.seconds, seconds);
    line.answer = std::move(answer);
  }
  line.ratio = line.seconds / floor_seconds;
  line.text = fmt::format("repair {} records: {:.2f} s ({:.0f}/s) | floor find -printf: {:.2f} s | ratio {:.2f} "
                          "(goal <= {:.1f}){}",
                          records, line.seconds, static_cast<double>(records) / line.seconds, floor_seconds,
                          line.ratio, REPAIR_GOAL, line.ratio <= REPAIR_GOAL ? "" : " OVER");
  return line;
}

}  // namespace quillmarsh::bench
