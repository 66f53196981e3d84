// What the benchmarks that stand a route beside its SQL share: a keep-alive
// client for the program's loopback port, percentiles, the process's CPU
// time, and the floor: statements run by the sqlite3 command-line tool with
// its timer on, each round's CPU time (user + system) summed.
#pragma once

#include "services/catalog/filters.h"
#include "util/process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <variant>
#include <vector>

namespace quillmarsh::bench {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using nlohmann::json;

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), stream_(io_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  json get(const std::string& target) { return send(http::verb::get, target, nullptr); }

  // A request with `body` as its JSON content (none when null).
  json send(http::verb method, const std::string& target, const json& body) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    if (!body.is_null()) {
      request.set(http::field::content_type, "application/json");
      request.body() = body.dump();
    }
    request.keep_alive(true);
    request.prepare_payload();
    http::write(stream_, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream_, buffer, response);
    if (response.result() != http::status::ok)
      throw std::runtime_error(fmt::format("{} {} answered {}: {}", std::string(http::to_string(method)), target,
                                           response.result_int(), response.body()));
    return json::parse(response.body());
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
};

inline double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

inline std::string sql_literal(const services::catalog::SqlValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  std::string text = "'";
  for (char c : std::get<std::string>(value)) text += c == '\'' ? std::string("''") : std::string(1, c);
  return text + "'";
}

// One directory's statements for the floor, each with its bound values.
struct Statement {
  std::string sql;
  std::vector<services::catalog::SqlValue> values;
};

// Runs `statements` `rounds` times in sqlite3 on `database` and returns the
// CPU time of each round in milliseconds. `setup` runs once before the
// timer starts (for example ATTACH statements).
inline std::vector<double> sqlite3_rounds(const std::filesystem::path& database,
                                          const std::vector<Statement>& statements, int rounds,
                                          const std::filesystem::path& script,
                                          const std::vector<std::string>& setup = {}) {
  {
    std::ofstream out(script);
    out << ".output /dev/null\n";
    for (const auto& line : setup) out << line << ";\n";
    out << ".timer on\n";
    for (int round = 0; round < rounds; ++round) {
      for (const auto& statement : statements) {
        out << ".parameter clear\n";
        for (std::size_t k = 0; k < statement.values.size(); ++k)
          out << ".parameter set ?" << k + 1 << " " << sql_literal(statement.values[k]) << "\n";
        out << statement.sql << ";\n";
      }
    }
  }
  util::process::Options options;
  options.argv = {"sqlite3", "-batch", database.string(), ".read " + script.string()};
  const auto result = util::process::run(options);
  if (!result.success()) throw std::runtime_error("sqlite3 failed: " + result.err);
  static const std::regex timer(R"(Run Time: real [0-9.]+ user ([0-9.]+) sys ([0-9.]+))");
  std::vector<double> times;
  for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), timer); it != std::sregex_iterator(); ++it)
    times.push_back((std::stod((*it)[1]) + std::stod((*it)[2])) * 1000.0);
  if (times.size() != statements.size() * static_cast<std::size_t>(rounds))
    throw std::runtime_error(fmt::format("sqlite3 timed {} statements, expected {}", times.size(),
                                         statements.size() * static_cast<std::size_t>(rounds)));
  std::vector<double> per_round(static_cast<std::size_t>(rounds), 0.0);
  for (std::size_t k = 0; k < times.size(); ++k) per_round[k / statements.size()] += times[k];
  return per_round;
}

}  // namespace quillmarsh::bench
