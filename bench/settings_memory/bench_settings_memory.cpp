// Whether the program gives memory back after its settings document was large
// and shrank again, and whether it keeps doing so.
//
//   quillmarsh_bench_settings_memory [cycles]
//
// The program's real router serves a fresh data folder from this process on a
// loopback port. One cycle writes saved searches of 16 KiB each (the largest
// one may be) through POST /api/settings/saved-searches until the document
// reaches its own bound and the program answers "Settings are too large" (or
// the program's most searches are kept), then deletes every one through
// DELETE /api/settings/saved-searches/{id}. A first cycle warms the process:
// the blocking pool's threads and their malloc arenas, the server's buffers
// and the pages of code run for the first time are its costs, paid once.
// Then `cycles` (4) more are run. After each, the resident size (VmRSS, with
// its anonymous and file-backed parts) and malloc's own figures are printed;
// the bench fails with an "OVER:" line when a cycle ends above the warmed
// level by more than the bounds below, or when the ends climb cycle by cycle.
#include "../http_client.h"
#include "../serve_in_process.h"

#include "app/state.h"
#include "config/settings_schema.h"
#include "db/sqlite_process.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
namespace http = boost::beast::http;
using nlohmann::json;

// A settings document at its bound is about 1 MiB as text and more as parsed
// JSON; a copy of it kept anywhere would put that much into malloc's bytes in
// use. Between warmed cycles those bytes move by tens of KiB (log lines,
// per-thread caches), so a quarter of a document is room for that and nothing
// a kept copy could hide in.
constexpr double IN_USE_OVER_WARMED_BOUND_KIB = 256;
// Resident size moves more: which heap pages a cycle's last blocks land on
// decides what a trim can hand back. Measured cycle ends stay within about
// 0.7 MiB of the warmed level; a document's text more than that is a heap
// that keeps what the writes freed.
constexpr double RESIDENT_OVER_WARMED_BOUND_KIB = 1024;
// The warm-up's own cost in anonymous memory: the blocking pool's threads
// (their stacks, their malloc arenas) and buffers made once, measured at
// under 1 MiB. Two documents' worth over that is a heap that keeps the space
// the large documents took once they are gone. File-backed pages (code run
// for the first time) are counted apart and not bounded.
constexpr double WARM_UP_ANON_BOUND_KIB = 2048;
// What a trim by the bench still finds to hand back after the last cycle: the
// program trims after writing a large document, so more than a document's
// text left is memory it did not give back.
constexpr double LEFT_TO_TRIM_BOUND_KIB = 1024;
// The cycle ends may not climb steadily: from the first to the last by more
// than half a document, with no cycle ending lower than the one before.
constexpr double CLIMB_BOUND_KIB = 512;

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

struct Figures {
  double rss_kib = 0;
  // The allocator's view: bytes handed out, bytes freed but held in its
  // arenas, and bytes in blocks of their own mapping.
  double in_use_kib = 0;
  double held_free_kib = 0;
  double mapped_kib = 0;
  double anon_kib = 0;
  double file_kib = 0;
};

double status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line))
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size()));
  throw std::runtime_error(std::string("no ") + key + " in /proc/self/status");
}

Figures measure() {
  const auto info = ::mallinfo2();
  return {bench::rss_kib(),
          static_cast<double>(info.uordblks) / 1024.0,
          static_cast<double>(info.fordblks) / 1024.0,
          static_cast<double>(info.hblkhd) / 1024.0,
          status_kib("RssAnon"),
          status_kib("RssFile")};
}

void print(const std::string& label, const Figures& f) {
  fmt::print(
      "{:<21} resident {:>6.0f} KiB (anon {:>6.0f}, file {:>6.0f})   malloc: in use {:>5.0f} KiB, free but held "
      "{:>6.0f} KiB, own mappings {:>4.0f} KiB\n",
      label, f.rss_kib, f.anon_kib, f.file_kib, f.in_use_kib, f.held_free_kib, f.mapped_kib);
}

struct Cycle {
  std::size_t written = 0;
  bool bound_reached = false;
  std::size_t largest_document = 0;
  Figures largest;
  Figures after;
};

Cycle fill_and_empty(bench::HttpClient& client, int number_base) {
  const std::string searches = "/api/settings/saved-searches";
  Cycle cycle;
  std::vector<std::string> ids;
  // The filters that make the first record exactly as large as allowed; the
  // rest are cut the same.
  std::size_t filter_bytes = config::MAX_SAVED_SEARCH_BYTES - 200;
  for (int k = 1; k <= static_cast<int>(config::MAX_SAVED_SEARCHES); ++k) {
    const auto answer =
        client.send(json_request(client, http::verb::post, searches, search_body(number_base + k, filter_bytes)));
    if (answer.result() == http::status::payload_too_large &&
        json::parse(answer.body()).value("detail", "") == config::SETTINGS_TOO_LARGE) {
      cycle.bound_reached = true;
      break;
    }
    if (answer.result() != http::status::ok)
      throw std::runtime_error(
          fmt::format("saving search {} answered {}: {}", k, answer.result_int(), answer.body().substr(0, 300)));
    const auto record = json::parse(answer.body()).at("search");
    ids.push_back(record.at("id").get<std::string>());
    if (k == 1) {
      const auto room =
          static_cast<long>(config::MAX_SAVED_SEARCH_BYTES - RECORD_SLACK) - static_cast<long>(record.dump().size());
      filter_bytes = static_cast<std::size_t>(static_cast<long>(filter_bytes) + room);
    }
  }
  if (ids.empty()) throw std::runtime_error("no saved search could be written");
  cycle.written = ids.size();
  cycle.largest_document = client.expect(json_request(client, http::verb::get, searches, {})).body().size();
  cycle.largest = measure();

  for (const auto& id : ids) client.expect(json_request(client, http::verb::delete_, searches + "/" + id, {}));
  const auto left = json::parse(client.expect(json_request(client, http::verb::get, searches, {})).body());
  if (!left.at("searches").empty()) throw std::runtime_error("saved searches are left after deleting them all");
  cycle.after = measure();
  return cycle;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 4;
  util::log::set_level(spdlog::level::warn);
  if (cycles < 1) {
    std::cerr << "bench/settings-memory: at least one cycle after the warm-up is needed\n";
    return 1;
  }
  try {
    test::TempDir data;
    auto state = app::AppState::create(data.path(), 0, 2);
    int failures = 0;
    {
      bench::InProcessServer served(state, 2);
      bench::HttpClient client(served.port());
      const Figures resting = measure();
      print("resting", resting);
      const Cycle warm = fill_and_empty(client, 0);
      fmt::print(
          "each cycle writes {} saved searches of about 16 KiB{}; the list answer at the largest is {:.0f} KiB\n",
          warm.written, warm.bound_reached ? " (the next is refused: the document is at its bound)" : "",
          static_cast<double>(warm.largest_document) / 1024.0);
      print("warm-up at largest", warm.largest);
      print("warm-up after", warm.after);
      const Figures warmed = warm.after;
      std::vector<Figures> ends;
      for (int k = 1; k <= cycles; ++k) {
        const Cycle cycle = fill_and_empty(client, k * 1000);
        print(fmt::format("cycle {} at largest", k), cycle.largest);
        print(fmt::format("cycle {} after", k), cycle.after);
        ends.push_back(cycle.after);
      }
      // What the program left for malloc to hand back: a trim now should find
      // little more to give.
      ::malloc_trim(0);
      const Figures trimmed = measure();
      print("trimmed by the bench", trimmed);

      fmt::print(
          "warm-up cost (after the warm-up over resting): {:+.0f} KiB resident ({:+.0f} anon, {:+.0f} file), {:+.0f} "
          "KiB malloc in use (anon bound {:.0f})\n",
          warmed.rss_kib - resting.rss_kib, warmed.anon_kib - resting.anon_kib, warmed.file_kib - resting.file_kib,
          warmed.in_use_kib - resting.in_use_kib, WARM_UP_ANON_BOUND_KIB);
      fmt::print("after the last cycle / resting: {:.2f}x\n", ends.back().rss_kib / resting.rss_kib);
      fmt::print("a further trim after the last cycle returned {:.0f} KiB (bound {:.0f})\n",
                 ends.back().rss_kib - trimmed.rss_kib, LEFT_TO_TRIM_BOUND_KIB);
      const double warm_up_anon = warmed.anon_kib - resting.anon_kib;
      if (warm_up_anon > WARM_UP_ANON_BOUND_KIB) {
        fmt::print(
            "OVER: the warm-up cycle left {:.0f} KiB more anonymous memory resident than at rest (bound {:.0f} KiB)\n",
            warm_up_anon, WARM_UP_ANON_BOUND_KIB);
        ++failures;
      }
      const double left_to_trim = ends.back().rss_kib - trimmed.rss_kib;
      if (left_to_trim > LEFT_TO_TRIM_BOUND_KIB) {
        fmt::print("OVER: after the last cycle a trim by the bench still returned {:.0f} KiB (bound {:.0f} KiB)\n",
                   left_to_trim, LEFT_TO_TRIM_BOUND_KIB);
        ++failures;
      }
      for (std::size_t k = 0; k < ends.size(); ++k) {
        const double resident = ends[k].rss_kib - warmed.rss_kib;
        const double in_use = ends[k].in_use_kib - warmed.in_use_kib;
        fmt::print(
            "cycle {} end over warmed: {:+.0f} KiB resident (bound {:.0f}), {:+.0f} KiB malloc in use (bound {:.0f})\n",
            k + 1, resident, RESIDENT_OVER_WARMED_BOUND_KIB, in_use, IN_USE_OVER_WARMED_BOUND_KIB);
        if (resident > RESIDENT_OVER_WARMED_BOUND_KIB) {
          fmt::print("OVER: cycle {} ended {:.0f} KiB resident above the warmed level (bound {:.0f} KiB)\n", k + 1,
                     resident, RESIDENT_OVER_WARMED_BOUND_KIB);
          ++failures;
        }
        if (in_use > IN_USE_OVER_WARMED_BOUND_KIB) {
          fmt::print(
              "OVER: cycle {} ended with {:.0f} KiB more in use in malloc than the warmed level (bound {:.0f} KiB)\n",
              k + 1, in_use, IN_USE_OVER_WARMED_BOUND_KIB);
          ++failures;
        }
      }
      if (ends.size() >= 2) {
        bool steady = true;
        for (std::size_t k = 1; k < ends.size(); ++k) steady = steady && ends[k].rss_kib >= ends[k - 1].rss_kib;
        const double climb = ends.back().rss_kib - ends.front().rss_kib;
        fmt::print("climb from the first cycle's end to the last: {:+.0f} KiB resident ({}, bound {:.0f})\n", climb,
                   steady ? "every cycle ended higher" : "not steady", CLIMB_BOUND_KIB);
        if (steady && climb > CLIMB_BOUND_KIB) {
          fmt::print("OVER: resident memory climbed {:.0f} KiB over {} cycles, each ending higher\n", climb,
                     ends.size());
          ++failures;
        }
      }
    }
    bench::shut_down(*state);
    return failures == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench/settings-memory: " << e.what() << "\n";
    return 1;
  }
}
