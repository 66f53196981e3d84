// A collection's detail and its reorder on a large collection, beside a
// floor: the same statements run by the sqlite3 command-line tool on the same
// files in the same run.
//
//   quillmarsh_bench_collections <library root> [requests per case]
//
// The benchmark writes, into the library's own tables, an image collection of
// 20,000 exact members drawn from every directory (images with a live png or
// jpg file, so the media filter keeps them all), replacing the one an earlier
// run wrote. The program's real router serves the library on a loopback port;
// each case is requested over one keep-alive connection after a warm-up.
//
// Detail: the first and the last page of 200, without and with
// media_type=image. The floor of a case is the statements the route runs: the
// collection row and the member list on library.db, the media filter's
// statement on every directory database when filtered, and the image
// statement of each member of the page on its directory database. One floor
// sample is the CPU time (user + system) of one round over all databases.
//
// Reorder: the 200 members of page 50 with one of them moved 10 places, sent
// again and again (each time from the order the last one left). Every request
// is checked against the table: the page's order as sent, and exactly 11 rows
// whose sort_order changed.
//
// Every answer is checked against the members written; a wrong one ends the
// run with a non-zero status. Prints p50 and p99 of each case, the floor's
// p50 and p99 and the ratio of the p99s (OVER past 3x).
#include "measure.h"

#include "db/directory_db.h"
#include "db/sqlite_process.h"
#include "services/collections/allowlist.h"
#include "services/collections/collections.h"
#include "services/collections/detail.h"
#include "server/server.h"
#include "app/router_table.h"
#include "util/log.h"
#include "util/process.h"
#include "util/time.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using namespace quillmarsh;
namespace collections = services::collections;
using bench::Statement;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

constexpr const char* COLLECTION_NAME = "Benchmark collection";
constexpr std::int64_t MEMBERS = 20000;
constexpr std::int64_t PER_PAGE = 200;
constexpr std::int64_t REORDER_PAGE = 50;
constexpr std::size_t MOVED_FROM = 20;
constexpr std::size_t MOVE = 10;
constexpr double GOAL_RATIO = 3.0;

struct Member {
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Images with a live file of an image extension: the media filter keeps them,
// and the detail resolves them with and without it.
std::vector<std::int64_t> image_ids_of(SQLite::Database& db) {
  SQLite::Statement rows(db, collections::allowlist_sql("image"));
  std::vector<std::int64_t> ids;
  while (rows.executeStep()) ids.push_back(rows.getColumn(0).getInt64());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Replaces the benchmark's collection: MEMBERS members drawn evenly from
// every directory, in an order that mixes them; sort_order 1, 2, ... as adds
// number them. Returns the collection's id and its members in order.
std::pair<std::int64_t, std::vector<Member>> write_collection(db::library::Library& library) {
  const auto directories = db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir());
  if (directories.empty()) throw std::runtime_error("the library has no directory databases");
  std::mt19937_64 random(28);
  std::vector<Member> members;
  const auto per_directory = static_cast<std::size_t>(MEMBERS) / directories.size();
  for (std::size_t k = 0; k < directories.size(); ++k) {
    auto connection = library.directory_dbs().get_pool(directories[k]).get();
    auto ids = image_ids_of(*connection);
    const std::size_t wanted = per_directory + (k < static_cast<std::size_t>(MEMBERS) % directories.size() ? 1 : 0);
    if (ids.size() < wanted)
      throw std::runtime_error(fmt::format("directory {} has {} images, the collection needs {}", directories[k],
                                           ids.size(), wanted));
    std::shuffle(ids.begin(), ids.end(), random);
    for (std::size_t n = 0; n < wanted; ++n) members.push_back({directories[k], ids[n]});
  }
  std::shuffle(members.begin(), members.end(), random);

  auto connection = library.pool().get();
  SQLite::Database& db = *connection;
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  {
    SQLite::Statement old(db, "SELECT id FROM collections WHERE name = ?1");
    old.bind(1, COLLECTION_NAME);
    std::vector<std::int64_t> ids;
    while (old.executeStep()) ids.push_back(old.getColumn(0).getInt64());
    for (const auto id : ids) {
      SQLite::Statement items(db, "DELETE FROM collection_items WHERE collection_id = ?1");
      items.bind(1, id);
      items.exec();
      SQLite::Statement row(db, "DELETE FROM collections WHERE id = ?1");
      row.bind(1, id);
      row.exec();
    }
  }
  SQLite::Statement create(db,
                           "INSERT INTO collections (name, description, media_type, item_count, created_at) "
                           "VALUES (?1, NULL, 'image', ?2, ?3)");
  create.bind(1, COLLECTION_NAME);
  create.bind(2, static_cast<std::int64_t>(members.size()));
  create.bind(3, util::format_rfc3339_utc(std::chrono::system_clock::now()));
  create.exec();
  const std::int64_t collection_id = db.getLastInsertRowid();
  SQLite::Statement insert(db,
                           "INSERT INTO collection_items (collection_id, image_id, directory_id, library_id, "
                           "sort_order) VALUES (?1, ?2, ?3, ?4, ?5)");
  for (std::size_t k = 0; k < members.size(); ++k) {
    insert.reset();
    insert.bind(1, collection_id);
    insert.bind(2, members[k].image_id);
    insert.bind(3, members[k].directory_id);
    insert.bind(4, library.uuid());
    insert.bind(5, static_cast<std::int64_t>(k + 1));
    insert.exec();
  }
  transaction.commit();
  return {collection_id, members};
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("wrong result: " + what);
}

// The answer holds exactly the members of `page`, in order, with the full count.
void check_detail(const json& answer, const std::vector<Member>& members, std::int64_t page, const std::string& uuid,
                  const std::string& target) {
  const auto total = static_cast<std::int64_t>(members.size());
  const std::int64_t first = (page - 1) * PER_PAGE;
  const std::int64_t count = std::clamp<std::int64_t>(total - first, 0, PER_PAGE);
  require(answer.value("item_count", -1) == total, target + ": item_count " + answer["item_count"].dump());
  require(answer.value("has_more", true) == (first + count < total), target + ": has_more");
  const json& images = answer["images"];
  require(images.is_array() && static_cast<std::int64_t>(images.size()) == count,
          fmt::format("{}: {} images, expected {}", target, images.size(), count));
  for (std::int64_t k = 0; k < count; ++k) {
    const Member& member = members[static_cast<std::size_t>(first + k)];
    const json& image = images[static_cast<std::size_t>(k)];
    require(image.value("directory_id", -1) == member.directory_id && image.value("id", -1) == member.image_id &&
                image.value("library_id", "") == uuid,
            fmt::format("{}: entry {} is {}, expected image {} of directory {}", target, k, image.dump(),
                        member.image_id, member.directory_id));
  }
}

struct DetailCase {
  std::string name;
  std::int64_t page = 1;
  bool filtered = false;
};

// The statements of one detail request, by database file.
std::map<std::filesystem::path, std::vector<Statement>> detail_statements(const db::library::Library& library,
                                                                          std::int64_t collection_id,
                                                                          const std::vector<Member>& members,
                                                                          const DetailCase& c) {
  std::map<std::filesystem::path, std::vector<Statement>> out;
  auto& databases = library.directory_dbs();
  out[library.root() / "library.db"] = {{collections::COLLECTION_ROW_SQL, {collection_id}},
                                        {collections::COLLECTION_MEMBERS_SQL, {collection_id}}};
  if (c.filtered)
    for (const std::int64_t directory_id : db::directory_db::list_directory_db_ids(databases.base_dir()))
      out[databases.database_path(directory_id)].push_back({collections::allowlist_sql("image"), {}});
  const std::optional<std::string> media_type = c.filtered ? std::optional<std::string>("image") : std::nullopt;
  const std::string image_sql = collections::member_image_sql(media_type);
  const auto first = static_cast<std::size_t>((c.page - 1) * PER_PAGE);
  for (std::size_t k = first; k < std::min(members.size(), first + PER_PAGE); ++k)
    out[databases.database_path(members[k].directory_id)].push_back({image_sql, {members[k].image_id}});
  return out;
}

std::vector<double> floor_rounds(const std::map<std::filesystem::path, std::vector<Statement>>& statements, int rounds,
                                 const std::filesystem::path& script) {
  constexpr int warm_up = 2;
  std::vector<double> totals(static_cast<std::size_t>(rounds), 0.0);
  for (const auto& [database, list] : statements) {
    const auto per_round = bench::sqlite3_rounds(database, list, rounds + warm_up, script);
    for (int k = 0; k < rounds; ++k)
      totals[static_cast<std::size_t>(k)] += per_round[static_cast<std::size_t>(k + warm_up)];
  }
  return totals;
}

// Every member row's sort_order, by row id.
std::map<std::int64_t, std::int64_t> positions(db::library::Library& library, std::int64_t collection_id) {
  auto connection = library.pool().get();
  SQLite::Statement rows(*connection, "SELECT id, sort_order FROM collection_items WHERE collection_id = ?1");
  rows.bind(1, collection_id);
  std::map<std::int64_t, std::int64_t> out;
  while (rows.executeStep()) out[rows.getColumn(0).getInt64()] = rows.getColumn(1).getInt64();
  return out;
}

std::int64_t changed_rows(const std::map<std::int64_t, std::int64_t>& before,
                          const std::map<std::int64_t, std::int64_t>& after) {
  require(before.size() == after.size(), "the reorder changed the number of members");
  std::int64_t changed = 0;
  for (const auto& [id, order] : before) {
    const auto found = after.find(id);
    require(found != after.end(), fmt::format("member row {} is gone after a reorder", id));
    if (found->second != order) ++changed;
  }
  return changed;
}

// The members in collection order, read from the table.
std::vector<Member> stored_order(db::library::Library& library, std::int64_t collection_id) {
  auto connection = library.pool().get();
  SQLite::Statement rows(*connection, collections::COLLECTION_MEMBERS_SQL);
  rows.bind(1, collection_id);
  std::vector<Member> out;
  while (rows.executeStep()) out.push_back({rows.getColumn(1).getInt64(), rows.getColumn(0).getInt64()});
  return out;
}

bool same_members(const std::vector<Member>& a, const std::vector<Member>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Member& x, const Member& y) {
    return x.directory_id == y.directory_id && x.image_id == y.image_id;
  });
}

std::string row(const std::string& name, double p50, double p99, std::optional<double> floor_p50,
                std::optional<double> floor_p99, double cpu, const std::string& note) {
  const auto cell = [](std::optional<double> value) { return value ? fmt::format("{:.2f}", *value) : "-"; };
  const std::string ratio = floor_p99 && *floor_p99 > 0 ? fmt::format("{:.2f}", p99 / *floor_p99) : "-";
  return fmt::format("{:<30} {:>9.2f} {:>9.2f}   {:>9} {:>9}   {:>9}   {:>11.2f}   {}\n", name, p50, p99,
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

  bool over = false;
  try {
    auto state = app::AppState::create(root, 0);
    auto& library = *state->libraries.primary();
    const auto written_at = Clock::now();
    auto [collection_id, members] = write_collection(library);
    std::cout << fmt::format("collection {}: {} members over {} directories, written in {:.1f} s\n\n", collection_id,
                             members.size(),
                             db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir()).size(),
                             elapsed_ms(written_at) / 1000.0);

    auto service = app::build_service(state, std::nullopt);
    boost::asio::io_context runtime;
    tcp::acceptor acceptor(runtime, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    state->port = port;
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([&] { runtime.run(); });

    std::cout << fmt::format("{:<30} {:>9} {:>9}   {:>9} {:>9}   {:>9}   {:>11}\n", "case", "p50 ms", "p99 ms",
                             "floor p50", "floor p99", "p99/floor", "cpu ms/req");
    bench::Client client(port);
    const auto script =
        std::filesystem::temp_directory_path() / fmt::format("quillmarsh-bench-collections-{}.sql", ::getpid());
    const std::int64_t last_page = (static_cast<std::int64_t>(members.size()) + PER_PAGE - 1) / PER_PAGE;
    const std::vector<DetailCase> cases = {
        {"detail, page 1", 1, false},
        {fmt::format("detail, page {}", last_page), last_page, false},
        {"detail image, page 1", 1, true},
        {fmt::format("detail image, page {}", last_page), last_page, true},
    };
    for (const auto& c : cases) {
      const std::string target = fmt::format("/api/collections/{}?per_page={}&page={}{}", collection_id, PER_PAGE,
                                             c.page, c.filtered ? "&media_type=image" : "");
      for (int k = 0; k < 3; ++k) check_detail(client.get(target), members, c.page, library.uuid(), target);
      std::vector<double> samples;
      const double cpu_before = bench::process_cpu_ms();
      for (int k = 0; k < requests; ++k) {
        const auto start = Clock::now();
        const json answer = client.get(target);
        samples.push_back(elapsed_ms(start));
        if (k == 0) check_detail(answer, members, c.page, library.uuid(), target);
      }
      const double cpu = (bench::process_cpu_ms() - cpu_before) / requests;
      const auto floor = floor_rounds(detail_statements(library, collection_id, members, c), std::min(requests, 30),
                                      script);
      const double p99 = bench::percentile(samples, 0.99);
      const double floor_p99 = bench::percentile(floor, 0.99);
      const bool case_over = floor_p99 > 0 && p99 > GOAL_RATIO * floor_p99;
      over = over || case_over;
      std::cout << row(c.name, bench::percentile(samples, 0.5), p99, bench::percentile(floor, 0.5), floor_p99, cpu,
                       case_over ? "OVER" : "");
    }
    std::filesystem::remove(script);

    // The reorder: page 50's members, one moved MOVE places later each time.
    const auto first = static_cast<std::size_t>((REORDER_PAGE - 1) * PER_PAGE);
    std::vector<Member> order = members;
    std::vector<double> samples;
    std::int64_t most_changed = 0;
    const std::int64_t goal_rows = static_cast<std::int64_t>(MOVE) + 1;
    double cpu = 0;
    for (int k = 0; k < requests + 3; ++k) {
      std::rotate(order.begin() + static_cast<std::ptrdiff_t>(first + MOVED_FROM),
                  order.begin() + static_cast<std::ptrdiff_t>(first + MOVED_FROM + 1),
                  order.begin() + static_cast<std::ptrdiff_t>(first + MOVED_FROM + MOVE + 1));
      json items = json::array();
      for (std::size_t at = first; at < first + PER_PAGE; ++at)
        items.push_back({{"image_id", order[at].image_id},
                         {"directory_id", order[at].directory_id},
                         {"library_id", library.uuid()}});
      const json body = {{"items", std::move(items)}};
      const auto target = fmt::format("/api/collections/{}/items/reorder", collection_id);
      const auto before = positions(library, collection_id);
      const double cpu_at = bench::process_cpu_ms();
      const auto start = Clock::now();
      const json answer = client.send(bench::http::verb::patch, target, body);
      const double took = elapsed_ms(start);
      const double cpu_after = bench::process_cpu_ms();
      require(answer == json{{"success", true}}, "the reorder answered " + answer.dump());
      const std::int64_t changed = changed_rows(before, positions(library, collection_id));
      require(changed == goal_rows,
              fmt::format("moving one member {} places changed {} rows, expected {}", MOVE, changed, goal_rows));
      require(same_members(stored_order(library, collection_id), order), "the stored order is not the one sent");
      most_changed = std::max(most_changed, changed);
      if (k < 3) continue;  // warm-up
      samples.push_back(took);
      cpu += cpu_after - cpu_at;
    }
    const std::string target = fmt::format("/api/collections/{}?per_page={}&page={}", collection_id, PER_PAGE,
                                           REORDER_PAGE);
    check_detail(client.get(target), order, REORDER_PAGE, library.uuid(), target);
    std::cout << row(fmt::format("reorder, page {}, move {}", REORDER_PAGE, MOVE), bench::percentile(samples, 0.5),
                     bench::percentile(samples, 0.99), std::nullopt, std::nullopt, cpu / requests,
                     fmt::format("{} rows changed (goal {})", most_changed, goal_rows));

    runtime.stop();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (over) {
    std::cerr << fmt::format("bench: a detail case's p99 is past {}x its floor\n", GOAL_RATIO);
    return 1;
  }
  return 0;
}
