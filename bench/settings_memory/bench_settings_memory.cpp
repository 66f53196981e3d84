// Whether the program gives memory back after its settings document was large
// and shrank again.
//
//   quillmarsh_bench_settings_memory [searches]
//
// The program's real router serves a fresh data folder from this process on a
// loopback port. The resident size (VmRSS) is read once the server has
// answered a few settings requests; then saved searches of 16 KiB each (the
// largest one may be) are written through POST /api/settings/saved-searches,
// up to `searches` (200, the most the program keeps) or until the document
// reaches its own bound and the program answers "Settings are too large",
// whichever comes first; every one is deleted again through DELETE
// /api/settings/saved-searches/{id}. Prints the resident size before, at the
// largest and after, and after/before as a ratio; fails when the ratio is over
// the bound below.
#include "../http_client.h"
#include "../serve_in_process.h"

#include "app/state.h"
#include "config/settings_schema.h"
#include "db/sqlite_process.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
namespace http = boost::beast::http;
using nlohmann::json;

// The resident size after the searches are gone may exceed the size before by
// at most 30%. The process keeps some of what the writes touched for good (the
// server's buffers, the allocator's per-thread caches, pages of code run for
// the first time), so an exact return is not expected; but the document of
// about a megabyte parsed, copied and published some sixty times leaves many
// megabytes of freed small blocks, and a heap that keeps them ends higher.
// On the machine this was written on, a resting server of about 37 MiB ended
// at 1.24x with the trim after the shrinking writes and at 1.40x with the
// trim taken out: the bound sits between the two.
constexpr double AFTER_OVER_BEFORE_BOUND = 1.3;

// Room left in each search for the fields the program adds (id, created_at)
// beside the name and the filters, so the record stays within the limit.
constexpr std::size_t RECORD_SLACK = 32;

http::request<http::string_body> json_request(bench::HttpClient& client, http::verb method, const std::string& target,
                                              std::string body) {
  auto request = client.prepare(method, target, std::move(body));
  if (!request.body().empty()) request.set(http::field::content_type, "application/json");
  return request;
}

std::string search_body(int number, std::size_t filter_bytes) {
  return json{{"name", fmt::format("search {:03}", number)}, {"filters", {{"q", std::string(filter_bytes, 'x')}}}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  const int wanted = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(config::MAX_SAVED_SEARCHES);
  util::log::set_level(spdlog::level::warn);
  try {
    test::TempDir data;
    auto state = app::AppState::create(data.path(), 0, 2);
    double before_kib = 0, largest_kib = 0, after_kib = 0;
    std::size_t largest_document = 0;
    std::vector<std::string> ids;
    bool bound_reached = false;
    {
      bench::InProcessServer served(state, 2);
      bench::HttpClient client(served.port());
      const std::string searches = "/api/settings/saved-searches";

      // A small search written and deleted first, so the routes' own first-use
      // costs land before the level the ratio is taken against.
      for (int k = 0; k < 3; ++k) {
        const auto made = json::parse(
            client.expect(json_request(client, http::verb::post, searches, search_body(0, 16))).body());
        client.expect(json_request(client, http::verb::delete_,
                                   searches + "/" + made.at("search").at("id").get<std::string>(), {}));
        client.expect(json_request(client, http::verb::get, searches, {}));
      }
      before_kib = bench::rss_kib();

      // The filters that make the first record exactly as large as allowed;
      // the rest are cut the same.
      std::size_t filter_bytes = config::MAX_SAVED_SEARCH_BYTES - 200;
      for (int number = 1; number <= wanted; ++number) {
        const auto answer =
            client.send(json_request(client, http::verb::post, searches, search_body(number, filter_bytes)));
        if (answer.result() == http::status::payload_too_large &&
            json::parse(answer.body()).value("detail", "") == config::SETTINGS_TOO_LARGE) {
          bound_reached = true;
          break;
        }
        if (answer.result() != http::status::ok)
          throw std::runtime_error(fmt::format("saving search {} answered {}: {}", number, answer.result_int(),
                                               answer.body().substr(0, 300)));
        const auto record = json::parse(answer.body()).at("search");
        ids.push_back(record.at("id").get<std::string>());
        if (number == 1) {
          const auto room = static_cast<long>(config::MAX_SAVED_SEARCH_BYTES - RECORD_SLACK) -
                            static_cast<long>(record.dump().size());
          filter_bytes = static_cast<std::size_t>(static_cast<long>(filter_bytes) + room);
        }
      }
      if (ids.empty()) throw std::runtime_error("no saved search could be written");
      largest_document = client.expect(json_request(client, http::verb::get, searches, {})).body().size();
      largest_kib = bench::rss_kib();

      for (const auto& id : ids) client.expect(json_request(client, http::verb::delete_, searches + "/" + id, {}));
      const auto left = json::parse(client.expect(json_request(client, http::verb::get, searches, {})).body());
      if (!left.at("searches").empty()) throw std::runtime_error("saved searches are left after deleting them all");
      after_kib = bench::rss_kib();
    }
    bench::shut_down(*state);

    const double ratio = after_kib / before_kib;
    fmt::print("saved searches written: {} of about 16 KiB{}\n", ids.size(),
               bound_reached ? " (the next was refused: the settings document is at its bound)" : "");
    fmt::print("largest list answer:    {:.0f} KiB\n", static_cast<double>(largest_document) / 1024.0);
    fmt::print("resident before:        {:.0f} KiB\n", before_kib);
    fmt::print("resident at the largest:{:.0f} KiB\n", largest_kib);
    fmt::print("resident after:         {:.0f} KiB\n", after_kib);
    fmt::print("after / before:         {:.2f}x (bound {:.2f}x)\n", ratio, AFTER_OVER_BEFORE_BOUND);
    if (ratio > AFTER_OVER_BEFORE_BOUND) {
      fmt::print("OVER: resident memory after deleting the searches is {:.2f}x the level before them\n", ratio);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench/settings-memory: " << e.what() << "\n";
    return 1;
  }
}
