// The music routes on a large library, beside a floor: the same statements
// run by the sqlite3 command-line tool on the same library.db in the same run.
//
//   quillmarsh_bench_music <library root> [requests per case]
//
// The library is the one bench/make-music-library writes (100,000 tracks).
// The program's real router serves it on a loopback port; each case is
// requested over one keep-alive connection after a warm-up, and each answer
// is checked against the database. The floor of a case is what the route
// asks of SQLite: the count and the page for a listing (their WHERE text
// from the program's own filter builder), the five statements of the facets,
// and the candidate statement of related tracks; one floor sample is the CPU
// time (user + system) of one round. Prints p50 and p99 of the route and of
// the floor, the ratio of the p99s (OVER past 3x, which fails the run) and
// the CPU time the whole process spent per request.
#include "measure.h"

#include "app/router_table.h"
#include "db/sqlite_process.h"
#include "server/server.h"
#include "services/music/records.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

using namespace quillmarsh;
namespace music = services::music;
using bench::Statement;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

constexpr double GOAL_RATIO = 3.0;

const std::string TRACK_COUNT_SQL = "SELECT COUNT(*) FROM music_tracks t JOIN music_albums a ON a.id=t.album_id ";
const std::string TRACK_ORDER_SQL =
    " ORDER BY t.artist COLLATE NOCASE, a.title COLLATE NOCASE, t.disc_number, t.track_number, t.id LIMIT ? OFFSET ?";
const std::string ALBUM_COUNT_SQL =
    "SELECT COUNT(DISTINCT a.id) FROM music_albums a JOIN music_tracks t ON t.album_id=a.id ";
const std::string ALBUM_ORDER_SQL =
    " GROUP BY a.id ORDER BY a.artist COLLATE NOCASE, a.title COLLATE NOCASE, a.id LIMIT ? OFFSET ?";
const std::vector<std::string> FACET_SQL = {
    "SELECT DISTINCT artist FROM music_tracks WHERE is_available=1 ORDER BY artist COLLATE NOCASE",
    "SELECT DISTINCT a.title FROM music_albums a JOIN music_tracks t ON t.album_id=a.id WHERE t.is_available=1 "
    "ORDER BY a.title COLLATE NOCASE",
    "SELECT DISTINCT genre FROM music_tracks WHERE is_available=1 AND genre IS NOT NULL ORDER BY genre COLLATE NOCASE",
    "SELECT DISTINCT year FROM music_tracks WHERE is_available=1 AND year IS NOT NULL ORDER BY year DESC",
    "SELECT id,name,path FROM watch_directories WHERE id IN (SELECT DISTINCT directory_id FROM music_tracks WHERE "
    "is_available=1) ORDER BY COALESCE(name,path)",
};

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("wrong result: " + what);
}

std::string url_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A case: the request, the statements of its floor, and a check of the answer.
struct Case {
  std::string name;
  std::string target;
  std::vector<Statement> floor;
  std::function<void(const json&)> check;
};

std::string query_string(const music::ListQuery& query) {
  std::vector<std::string> pairs;
  const auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) pairs.push_back(fmt::format("{}={}", key, url_encoded(*value)));
  };
  const auto number = [&](const char* key, const auto& value) {
    if (value) pairs.push_back(fmt::format("{}={}", key, *value));
  };
  text("q", query.q);
  text("artist", query.artist);
  text("album", query.album);
  text("genre", query.genre);
  number("year", query.year);
  if (query.favorites_only) pairs.push_back(*query.favorites_only ? "favorites_only=true" : "favorites_only=false");
  number("directory_id", query.directory_id);
  number("collection_id", query.collection_id);
  number("page", query.page);
  number("per_page", query.per_page);
  std::string out;
  for (std::size_t k = 0; k < pairs.size(); ++k) out += (k == 0 ? "?" : "&") + pairs[k];
  return out;
}

std::int64_t count_of(SQLite::Database& db, const std::string& sql, const std::vector<services::catalog::SqlValue>& values) {
  SQLite::Statement statement(db, sql);
  services::catalog::bind_values(statement, values);
  statement.executeStep();
  return statement.getColumn(0).getInt64();
}

// A track or album listing: count and page as the route builds them.
Case listing(SQLite::Database& db, const std::string& name, const music::ListQuery& query, bool albums) {
  const auto filters = music::build_music_filters(query, albums, std::nullopt);
  const auto paging = music::effective_paging(query.page, query.per_page);
  const std::string count_sql = (albums ? ALBUM_COUNT_SQL : TRACK_COUNT_SQL) + filters.where;
  const std::string page_sql = std::string(albums ? music::ALBUM_SELECT : music::TRACK_SELECT) + " " + filters.where +
                               (albums ? ALBUM_ORDER_SQL : TRACK_ORDER_SQL);
  auto page_values = filters.values;
  page_values.emplace_back(paging.per_page);
  page_values.emplace_back(paging.offset);
  const std::int64_t total = count_of(db, count_sql, filters.values);
  const std::int64_t rows = std::clamp<std::int64_t>(total - paging.offset, 0, paging.per_page);
  const std::string key = albums ? "albums" : "tracks";
  const std::string target = std::string("/api/music/") + key + query_string(query);
  auto check = [total, rows, key, paging, target](const json& answer) {
    require(answer.value("total", std::int64_t{-1}) == total,
            fmt::format("{}: total {}, expected {}", target, answer.value("total", json()).dump(), total));
    require(answer.value("page", std::int64_t{-1}) == paging.page && answer.value("per_page", std::int64_t{-1}) == paging.per_page,
            target + ": page or per_page");
    require(answer[key].is_array() && static_cast<std::int64_t>(answer[key].size()) == rows,
            fmt::format("{}: {} {}, expected {}", target, answer[key].size(), key, rows));
  };
  return {fmt::format("{} ({} of {})", name, rows, total), target, {{count_sql, filters.values}, {page_sql, page_values}},
          check};
}

// The artist with the most available tracks, and its commonest genre.
std::pair<std::string, std::string> busiest_artist(SQLite::Database& db) {
  const std::string artist = db.execAndGet(
                                   "SELECT artist FROM music_tracks WHERE is_available = 1 AND artist != 'Unknown Artist' "
                                   "GROUP BY artist ORDER BY COUNT(*) DESC, artist LIMIT 1")
                                 .getString();
  SQLite::Statement genre(db,
                          "SELECT genre FROM music_tracks WHERE is_available = 1 AND artist = ?1 AND genre IS NOT NULL "
                          "GROUP BY genre ORDER BY COUNT(*) DESC, genre LIMIT 1");
  genre.bind(1, artist);
  require(genre.executeStep(), "the busiest artist has no genre");
  return {artist, genre.getColumn(0).getString()};
}

std::vector<Case> cases_of(SQLite::Database& db, const db::library::Library& library) {
  std::vector<Case> cases;
  using Set = std::function<void(music::ListQuery&)>;
  const auto query_of = [](const Set& set) {
    music::ListQuery query;
    set(query);
    return query;
  };
  const auto tracks = [&](const std::string& name, const Set& set) {
    cases.push_back(listing(db, "tracks, " + name, query_of(set), false));
  };
  const auto [artist, genre] = busiest_artist(db);
  const std::int64_t collection =
      db.execAndGet("SELECT collection_id FROM music_collection_items GROUP BY collection_id ORDER BY COUNT(*) DESC LIMIT 1")
          .getInt64();
  tracks("page 1", [](auto&) {});
  tracks("page 400 of 200", [](auto& q) { q.page = 400, q.per_page = 200; });
  tracks("q common", [](auto& q) { q.q = "love"; });
  tracks("q rare", [](auto& q) { q.q = "zephyr"; });
  tracks("artist + genre", [&](auto& q) { q.artist = artist, q.genre = genre; });
  tracks("year", [](auto& q) { q.year = 1999; });
  tracks("favourites", [](auto& q) { q.favorites_only = true; });
  tracks("collection", [&](auto& q) { q.collection_id = collection; });
  tracks("directory", [](auto& q) { q.directory_id = 3; });
  cases.push_back(listing(db, "albums, page 1", {}, true));
  cases.push_back(listing(db, "albums, q common", query_of([](auto& q) { q.q = "love"; }), true));

  std::vector<Statement> facets;
  for (const auto& sql : FACET_SQL) facets.push_back({sql, {}});
  cases.push_back({"facets", "/api/music/facets", facets, [](const json& answer) {
                     for (const char* key : {"albums", "artists", "folders", "genres", "years"})
                       require(answer[key].is_array() && !answer[key].empty(), std::string("facets: ") + key);
                     require(answer.size() == 5, "facets: " + std::to_string(answer.size()) + " keys");
                   }});

  // A seed in the largest genre.
  const std::string largest =
      db.execAndGet("SELECT genre FROM music_tracks WHERE is_available = 1 AND genre IS NOT NULL GROUP BY genre "
                    "ORDER BY COUNT(*) DESC LIMIT 1")
          .getString();
  SQLite::Statement seed_query(db, "SELECT MIN(id) FROM music_tracks WHERE is_available = 1 AND genre = ?1");
  seed_query.bind(1, largest);
  seed_query.executeStep();
  const std::int64_t seed = seed_query.getColumn(0).getInt64();
  const std::string related_sql = std::string(music::TRACK_SELECT) + " WHERE t.is_available = 1 AND t.id != ?1";
  const std::string uuid = library.uuid();
  cases.push_back({fmt::format("related, seed {} ({})", seed, largest), fmt::format("/api/music/tracks/{}/related", seed),
                   {{related_sql, {seed}}}, [seed, uuid](const json& answer) {
                     require(answer.value("seed_track_id", std::int64_t{-1}) == seed, "related: seed_track_id");
                     require(answer["reason"].is_null(), "related: reason " + answer["reason"].dump());
                     require(answer["tracks"].is_array() && answer["tracks"].size() == 20,
                             fmt::format("related: {} tracks", answer["tracks"].size()));
                     for (const auto& track : answer["tracks"]) {
                       require(track.value("id", seed) != seed, "related: the seed is answered");
                       require(track.value("library_id", "") == uuid, "related: library_id");
                     }
                   }});
  return cases;
}

std::string row(const std::string& name, double p50, double p99, std::optional<double> floor_p50,
                std::optional<double> floor_p99, double cpu, const std::string& note) {
  const auto cell = [](std::optional<double> value) { return value ? fmt::format("{:.2f}", *value) : "-"; };
  const std::string ratio = floor_p99 && *floor_p99 > 0 ? fmt::format("{:.2f}", p99 / *floor_p99) : "-";
  return fmt::format("{:<44} {:>9.2f} {:>9.2f}   {:>9} {:>9}   {:>9}   {:>11.2f}   {}\n", name, p50, p99,
                     cell(floor_p50), cell(floor_p99), ratio, cpu, note);
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <library root> [requests per case]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int requests = argc > 2 ? std::max(5, std::atoi(argv[2])) : 50;
  if (!util::process::find_in_path("sqlite3")) {
    std::cerr << "bench: the sqlite3 command-line tool is needed for the floor\n";
    return 1;
  }
  util::log::set_level(spdlog::level::warn);

  bool failed = false;
  try {
    auto state = app::AppState::create(root, 0);
    auto& library = *state->libraries.primary();
    std::vector<Case> cases;
    {
      auto connection = library.pool().get();
      cases = cases_of(*connection, library);
      std::cout << fmt::format("{} tracks, {} albums in {}\n\n",
                               connection->execAndGet("SELECT COUNT(*) FROM music_tracks").getInt64(),
                               connection->execAndGet("SELECT COUNT(*) FROM music_albums").getInt64(), root.string());
    }

    auto service = app::build_service(state, std::nullopt);
    boost::asio::io_context runtime;
    tcp::acceptor acceptor(runtime, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    state->port = port;
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([&] { runtime.run(); });

    std::cout << fmt::format("{:<44} {:>9} {:>9}   {:>9} {:>9}   {:>9}   {:>11}\n", "case", "p50 ms", "p99 ms",
                             "floor p50", "floor p99", "p99/floor", "cpu ms/req");
    const auto script = std::filesystem::temp_directory_path() / fmt::format("quillmarsh-bench-music-{}.sql", ::getpid());
    const auto database = root / "library.db";
    for (const auto& c : cases) {
      try {
        // A fresh connection per case: one that failed may hold half an answer.
        bench::Client client(port);
        for (int k = 0; k < 3; ++k) c.check(client.get(c.target));
        std::vector<double> samples;
        const double cpu_before = bench::process_cpu_ms();
        for (int k = 0; k < requests; ++k) {
          const auto start = Clock::now();
          const json answer = client.get(c.target);
          samples.push_back(elapsed_ms(start));
          if (k == 0) c.check(answer);
        }
        const double cpu = (bench::process_cpu_ms() - cpu_before) / requests;
        constexpr int warm_up = 2;
        auto floor = bench::sqlite3_rounds(database, c.floor, std::min(requests, 30) + warm_up, script);
        floor.erase(floor.begin(), floor.begin() + warm_up);
        const double p99 = bench::percentile(samples, 0.99);
        const double floor_p99 = bench::percentile(floor, 0.99);
        const bool over = floor_p99 > 0 && p99 > GOAL_RATIO * floor_p99;
        failed = failed || over;
        std::cout << row(c.name, bench::percentile(samples, 0.5), p99, bench::percentile(floor, 0.5), floor_p99, cpu,
                         over ? "OVER" : "");
      } catch (const std::exception& e) {
        failed = true;
        std::cout << fmt::format("{:<44} FAILED: {}\n", c.name, e.what());
      }
    }
    std::filesystem::remove(script);
    runtime.stop();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) {
    std::cerr << fmt::format("bench: a case failed or its p99 is past {}x its floor\n", GOAL_RATIO);
    return 1;
  }
  return 0;
}
