// The continue-watching row on the gallery benchmark's library, beside a
// floor: the same statements run by the sqlite3 command-line tool on the
// same files in the same run.
//
//   quillmarsh_bench_watch_history <gallery library root> <work root> [requests per case]
//
// The work root gets a copy of the gallery library's library.db, its
// directory databases through a link to the gallery library's folder (they
// are only read), and a real folder for each watched directory, so that
// every position's folder is there. 10,000 unfinished positions are spread
// over the directories, one second apart, in two cases:
//   (a) every position's image is there;
//   (b) the 9,000 newest point at images that are gone, so the walk passes
//       them before it finds 20 to show.
// The program's real router serves the work root on a loopback port; GET
// /api/watch-history/continue-watching?limit=20 is requested over one
// keep-alive connection (after a warm-up) and its latency recorded. One floor
// sample is the CPU time (user + system) sqlite3 spends on the candidate
// select and then one image probe per candidate the walk passes, in one
// round. Prints p50 and p99 of both and their ratios, and fails when (a)'s
// p99 reaches 20 ms or either case takes more than 3 times its floor.
#include "measure.h"
#include "../serve_in_process.h"

#include "app/router_table.h"
#include "db/directory_db.h"
#include "db/sqlite_process.h"
#include "server/server.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bench::Client;
using bench::percentile;
using bench::process_cpu_ms;
using bench::sqlite3_rounds;
using bench::Statement;

constexpr int POSITIONS = 10'000;
constexpr int GONE_NEWEST = 9'000;  // case (b)
constexpr int SHOWN = 20;
constexpr std::int64_t GONE_IMAGE_BASE = 1'000'000'000;
constexpr double P99_GOAL_MS = 20.0;
constexpr double FLOOR_RATIO_GOAL = 3.0;

// The statement the route reads its candidates with.
constexpr const char* CANDIDATES_SQL =
    "SELECT image_id, playback_position, duration, last_watched, directory_id, library_id "
    "FROM watch_history WHERE completed = 0 AND playback_position > 0 "
    "ORDER BY last_watched DESC, id DESC";

std::string sqlite_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// A library.db of the gallery library at `work`, whose directories are
// folders that exist.
void prepare_work_root(const fs::path& gallery, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work / "folders");
  {
    SQLite::Database source((gallery / "library.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement copy(source, "VACUUM INTO ?1");
    copy.bind(1, (work / "library.db").string());
    copy.exec();
  }
  fs::create_directory_symlink(fs::absolute(gallery / "directories"), work / "directories");
  SQLite::Database library((work / "library.db").string(), SQLite::OPEN_READWRITE);
  SQLite::Statement ids(library, "SELECT id FROM watch_directories");
  std::vector<std::int64_t> directories;
  while (ids.executeStep()) directories.push_back(ids.getColumn(0).getInt64());
  SQLite::Statement move(library, "UPDATE watch_directories SET path = ?1 WHERE id = ?2");
  for (const auto id : directories) {
    const fs::path folder = work / "folders" / fmt::format("dir_{:02}", id);
    fs::create_directories(folder);
    move.reset();
    move.bind(1, folder.string());
    move.bind(2, static_cast<int64_t>(id));
    move.exec();
  }
}

struct Position {
  std::int64_t directory_id;
  std::int64_t image_id;
};

// The positions of one case, oldest first (position n was saved n seconds
// after the first), written in place of any earlier ones.
std::vector<Position> write_positions(const db::library::Library& primary, const std::vector<std::int64_t>& directories,
                                      std::int64_t images_per_directory, bool newest_gone) {
  std::vector<Position> positions;
  for (int n = 0; n < POSITIONS; ++n) {
    const auto slot = static_cast<std::size_t>(n) % directories.size();
    const std::int64_t round = n / static_cast<std::int64_t>(directories.size());
    Position position{directories[slot], 1 + (round * 7) % images_per_directory};
    if (newest_gone && n >= POSITIONS - GONE_NEWEST) position.image_id = GONE_IMAGE_BASE + n;
    positions.push_back(position);
  }
  auto connection = primary.pool().get();
  SQLite::Database& db = *connection;
  SQLite::Transaction transaction(db);
  db.exec("DELETE FROM watch_history");
  SQLite::Statement insert(db,
                           "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, "
                           "duration, completed, last_watched) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)");
  const std::int64_t first = 1717200000;  // 2024-06-01
  for (int n = 0; n < POSITIONS; ++n) {
    insert.reset();
    insert.bind(1, primary.uuid());
    insert.bind(2, static_cast<int64_t>(positions[static_cast<std::size_t>(n)].directory_id));
    insert.bind(3, static_cast<int64_t>(positions[static_cast<std::size_t>(n)].image_id));
    insert.bind(4, 10.0 + n % 50);
    insert.bind(5, 600.0);
    insert.bind(6, sqlite_time(first + n));
    insert.exec();
  }
  transaction.commit();
  return positions;
}

struct Result {
  double p50 = 0, p99 = 0, floor_p50 = 0, floor_p99 = 0, cpu_per_request = 0;
};

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <gallery library root> <work root> [requests per case]\n";
    return 2;
  }
  const fs::path gallery = argv[1];
  const fs::path work = argv[2];
  const int requests = argc > 3 ? std::max(5, std::atoi(argv[3])) : 200;
  if (!util::process::find_in_path("sqlite3")) {
    std::cerr << "bench: the sqlite3 command-line tool is needed for the floor\n";
    return 1;
  }
  util::log::set_level(spdlog::level::warn);

  bool failed = false;
  try {
    prepare_work_root(gallery, work);
    auto state = app::AppState::create(work, 0);
    bench::InProcessServer served(state, 4);
    const std::uint16_t port = served.port();

    const auto& primary = *state->libraries.primary();
    const auto directories = db::directory_db::list_directory_db_ids(primary.directory_dbs().base_dir());
    if (directories.empty()) throw std::runtime_error("the gallery library has no directory databases");
    std::int64_t images_per_directory = 0;
    {
      auto connection = primary.directory_dbs().get_pool(directories.front()).get();
      SQLite::Database& db = *connection;
      images_per_directory = db.execAndGet("SELECT COUNT(*) FROM images").getInt64();
    }
    if (images_per_directory < POSITIONS / static_cast<std::int64_t>(directories.size()))
      throw std::runtime_error("the gallery library has too few images for distinct positions");

    std::cout << fmt::format("library: {} directories, {} positions\n\n", directories.size(), POSITIONS);
    std::cout << fmt::format("{:<26} {:>8} {:>8}   {:>9} {:>9}   {:>9} {:>9}   {:>11}\n", "case", "p50 ms", "p99 ms",
                             "floor p50", "floor p99", "p50/floor", "p99/floor", "cpu ms/req");
    const auto script = fs::temp_directory_path() / fmt::format("quillmarsh-bench-{}.sql", ::getpid());
    Client client(port);
    const std::string target = fmt::format("/api/watch-history/continue-watching?limit={}", SHOWN);
    for (const bool newest_gone : {false, true}) {
      const auto positions = write_positions(primary, directories, images_per_directory, newest_gone);
      const int walked = newest_gone ? GONE_NEWEST + SHOWN : SHOWN;

      json answer;
      for (int k = 0; k < 3; ++k) answer = client.get(target);
      // The row the route shows is the newest that is still there.
      const Position& newest_shown = positions[static_cast<std::size_t>(POSITIONS - 1 - (walked - SHOWN))];
      if (answer["total"] != SHOWN || answer["items"][0]["image_id"] != newest_shown.image_id ||
          answer["items"][0]["directory_id"] != newest_shown.directory_id)
        throw std::runtime_error("continue-watching did not answer the expected row: " + answer.dump().substr(0, 300));

      std::vector<double> samples;
      const double cpu_before = process_cpu_ms();
      for (int k = 0; k < requests; ++k) {
        const auto start = Clock::now();
        client.get(target);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      Result result;
      result.cpu_per_request = (process_cpu_ms() - cpu_before) / requests;
      result.p50 = percentile(samples, 0.5);
      result.p99 = percentile(samples, 0.99);

      // sqlite3 attaches at most 10 databases, so each directory's probes run
      // in a session of their own; a round's CPU time sums over sessions.
      std::map<std::int64_t, std::vector<Statement>> probes;
      for (int k = 0; k < walked; ++k) {
        const Position& p = positions[static_cast<std::size_t>(POSITIONS - 1 - k)];
        probes[p.directory_id].push_back({"SELECT 1 FROM images WHERE id = ?1", {p.image_id}});
      }
      constexpr int warm_up = 2;
      const int rounds = newest_gone ? 10 : 30;
      auto sum_rounds = [&](const fs::path& database, const std::vector<Statement>& list, std::vector<double>& into) {
        const auto per_round = sqlite3_rounds(database, list, rounds + warm_up, script);
        for (int k = 0; k < rounds; ++k)
          into[static_cast<std::size_t>(k)] += per_round[static_cast<std::size_t>(k + warm_up)];
      };
      std::vector<double> floor(static_cast<std::size_t>(rounds), 0.0);
      sum_rounds(primary.root() / "library.db", {{CANDIDATES_SQL, {}}}, floor);
      for (const auto& [directory_id, list] : probes)
        sum_rounds(primary.directory_dbs().database_path(directory_id), list, floor);
      result.floor_p50 = percentile(floor, 0.5);
      result.floor_p99 = percentile(floor, 0.99);

      const double ratio50 = result.floor_p50 > 0 ? result.p50 / result.floor_p50 : 0.0;
      const double ratio99 = result.floor_p99 > 0 ? result.p99 / result.floor_p99 : 0.0;
      const std::string name = newest_gone ? "(b) 9,000 newest gone" : "(a) every image there";
      std::cout << fmt::format("{:<26} {:>8.2f} {:>8.2f}   {:>9.2f} {:>9.2f}   {:>9.2f} {:>9.2f}   {:>11.2f}\n", name,
                               result.p50, result.p99, result.floor_p50, result.floor_p99, ratio50, ratio99,
                               result.cpu_per_request);
      if (!newest_gone && result.p99 >= P99_GOAL_MS) {
        std::cout << fmt::format("  FAIL: p99 {:.2f} ms is not under {:.0f} ms\n", result.p99, P99_GOAL_MS);
        failed = true;
      }
      if (ratio99 > FLOOR_RATIO_GOAL) {
        std::cout << fmt::format("  FAIL: p99 is {:.2f} times the floor's (goal: within {:.0f})\n", ratio99,
                                 FLOOR_RATIO_GOAL);
        failed = true;
      }
    }
    fs::remove(script);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  return failed ? 1 : 0;
}
