// GETs through the /remote relay to a loopback upstream over HTTPS (a
// certificate of a test authority made here with openssl, trusted through
// SSL_CERT_FILE) and over plain HTTP, beside the floor: curl asking the
// upstream itself on a fresh connection each time, as the relay does.
// Sizes 1 KiB and 10 MiB. Prints p50 and p99 of curl's own transfer time
// (process start-up left out) for both, the p50 added by the relay and the
// ratio, with "OVER" where a goal is missed: under 2 ms added at p50 for
// 1 KiB, within 1.2x for 10 MiB. Exits non-zero when an answer is not the
// body that was served, or when a goal is missed.
//
//   quillmarsh_bench_relay [rounds for 1 KiB] [rounds for 10 MiB]
#include "app/state.h"
#include "routes/remote_proxy.h"
#include "serve_in_process.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "support/tls_certificates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

using namespace quillmarsh;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

// Serves /small (1 KiB) and /large (10 MiB) of fixed random bytes, over TLS
// when given a context; one request per connection.
class Upstream : public test::LoopbackHttpServer {
 public:
  Upstream(const std::string& small, const std::string& large, ssl::context* tls)
      : LoopbackHttpServer(options(tls), [&small, &large](auto& stream) { return serve(stream, small, large); }) {}

 private:
  static Options options(ssl::context* tls) {
    Options options;
    options.tls = tls;
    options.threads = 2;
    return options;
  }
  template <class Stream>
  static asio::awaitable<void> serve(Stream& stream, const std::string& small, const std::string& large) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, with_error);
    if (read_error) co_return;
    http::response<http::string_body> answer(http::status::ok, 11);
    answer.set(http::field::content_type, "application/octet-stream");
    if (request.target() == "/small")
      answer.body() = small;
    else if (request.target() == "/large")
      answer.body() = large;
    else
      answer.result(http::status::not_found);
    answer.keep_alive(false);
    answer.prepare_payload();
    co_await http::async_write(stream, answer, with_error);
  }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench/desktop-commands/relay: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One curl on a fresh connection; its transfer time in ms. The body must be
// `expected`, byte for byte.
double curl_once(const std::string& url, const std::filesystem::path& ca, const std::filesystem::path& out,
                 const std::string& expected) {
  const std::string command = fmt::format(
      "curl --silent --show-error --fail --cacert '{}' --output '{}' --write-out '%{{time_total}}' '{}'", ca.string(),
      out.string(), url);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) fail("cannot start curl");
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  if (!got || status != 0) fail(fmt::format("curl {} failed ({})", url, status));
  if (read_file(out) != expected) fail(fmt::format("{} answered something else than was served", url));
  return std::stod(line) * 1000.0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int small_rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int large_rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  if (std::system("curl --version >/dev/null 2>&1") != 0) fail("curl is missing");

  std::mt19937 random(46);
  std::string small(1024, '\0'), large(10 * 1024 * 1024, '\0');
  for (auto& c : small) c = static_cast<char>(random());
  for (auto& c : large) c = static_cast<char>(random());

  const auto& certificates = test::tls_certificates();
  test::TrustTestCa trust;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(certificates.signed_cert.string());
  tls.use_private_key_file(certificates.signed_key.string(), ssl::context::pem);
  Upstream https_upstream(small, large, &tls);
  Upstream http_upstream(small, large, nullptr);

  test::TempDir data;
  auto state = app::AppState::create(data.path(), 0, 2);
  bench::InProcessServer relay(state, 2);
  const auto out = data / "answer";

  bool missed = false;
  fmt::print("{:<28} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "GET through /remote", "floor p50", "floor p99",
             "relay p50", "relay p99", "added p50", "ratio");
  for (const Upstream* upstream : {&https_upstream, &http_upstream}) {
    server::set_remote_proxy(*state, upstream->url(), std::nullopt, std::string("bench-token"), std::nullopt);
    for (const auto& [name, body, rounds] :
         {std::tuple{"small", &small, small_rounds}, std::tuple{"large", &large, large_rounds}}) {
      std::vector<double> floor, relayed;
      // In turn, so that a change in the machine's load touches both alike.
      for (int round = 0; round < rounds; ++round) {
        floor.push_back(curl_once(fmt::format("{}/{}", upstream->url(), name), certificates.ca_file, out, *body));
        relayed.push_back(
            curl_once(fmt::format("http://127.0.0.1:{}/remote/{}", relay.port(), name), certificates.ca_file, out, *body));
      }
      const double floor_p50 = percentile(floor, 0.5), relay_p50 = percentile(relayed, 0.5);
      const double added = relay_p50 - floor_p50, ratio = relay_p50 / floor_p50;
      const bool is_small = std::string_view(name) == "small";
      const bool over = is_small ? added >= 2.0 : ratio > 1.2;
      missed = missed || over;
      fmt::print("{:<28} {:>8.3f}ms {:>8.3f}ms {:>8.3f}ms {:>8.3f}ms {:>8.3f}ms {:>7.2f}x{}\n",
                 fmt::format("{} {}", upstream == &https_upstream ? "https" : "http", is_small ? "1 KiB" : "10 MiB"),
                 floor_p50, percentile(floor, 0.99), relay_p50, percentile(relayed, 0.99), added, ratio,
                 over ? "  OVER" : "");
    }
  }
  fmt::print("goals: 1 KiB under 2 ms added at p50; 10 MiB within 1.2x at p50\n");
  return missed ? 1 : 0;
}
