// The tag routes on a large vocabulary, beside a floor: the same SQL run by
// the sqlite3 command-line tool on the same files in the same run.
//
//   quillmarsh_bench_tags <library root> [requests per case]
//
// The program's real router serves the library on a loopback port; each case
// is requested over one keep-alive connection (after a warm-up). The floor of
// a case is the statements the route runs on library.db with the same bound
// values (for the restricted rows, family mode locked so that every image
// rated above pg13 is hidden, with the visible tag ids bound: the counts
// behind them are kept between requests, not counted for each). Prints p50
// and p99 of both and the ratio of the p99s, marks OVER where autocomplete's
// p99 is past 3x its floor; a locked row is also set beside the same request
// unlocked, OVER where its p99 is past 3x that one's. Exits non-zero when any
// row is over, and when a locked list's total is not the number of tags a
// locked caller may see.
#include "measure.h"

#include "db/directory_db.h"
#include "db/sqlite_process.h"
#include "routes/request_steps.h"
#include "services/tags/tag_catalog.h"
#include "services/tags/visible_counts.h"
#include "server/server.h"
#include "app/router_table.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

namespace {

using namespace quillmarsh;
using bench::Statement;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

struct Case {
  std::string name;
  std::string target;
  std::vector<Statement> library_statements;  // on library.db
  bool restricted = false;                     // adds the count in every directory
  bool autocomplete = false;
  bool list = false;  // answers a page and its total
};

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Case autocomplete_case(const std::string& label, const std::string& typed) {
  return {fmt::format("autocomplete {}", label),
          "/api/tags/autocomplete?limit=10&q=" + percent_encoded(typed),
          {{services::tags::autocomplete_sql(false), {typed + "%", "%" + typed + "%", std::int64_t{10}}}},
          false,
          true};
}

std::string text_of(SQLite::Database& db, const std::string& sql) { return db.execAndGet(sql).getString(); }

std::vector<double> floor_rounds(const Case& c, const db::library::Library& library, const json& visible_ids,
                                 int rounds, const std::filesystem::path& script) {
  constexpr int warm_up = 2;
  std::vector<Statement> statements = c.library_statements;
  if (c.restricted)
    for (auto& statement : statements) statement.values.emplace_back(visible_ids.dump());
  auto per_round = bench::sqlite3_rounds(library.root() / "library.db", statements, rounds + warm_up, script);
  per_round.erase(per_round.begin(), per_round.begin() + warm_up);
  return per_round;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <library root> [requests per case]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int requests = argc > 2 ? std::max(5, std::atoi(argv[2])) : 200;
  if (!util::process::find_in_path("sqlite3")) {
    std::cerr << "bench: the sqlite3 command-line tool is needed for the floor\n";
    return 1;
  }
  util::log::set_level(spdlog::level::warn);

  bool over = false;
  try {
    auto state = app::AppState::create(root, 0);
    auto service = app::build_service(state, std::nullopt);
    boost::asio::io_context runtime;
    tcp::acceptor acceptor(runtime, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    state->port = port;
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([&] { runtime.run(); });
    const auto& library = *state->libraries.primary();

    // Typed texts drawn from the vocabulary itself: the start of its most used
    // name, a three-letter start few names share, and texts that match all or nothing.
    std::string common;
    std::string rare;
    std::int64_t tag_count = 0;
    {
      auto db = library.pool().get();
      common = text_of(*db, "SELECT name FROM tags ORDER BY post_count DESC LIMIT 1");
      rare = text_of(*db, "SELECT substr(name, 1, 3) AS p FROM tags GROUP BY p ORDER BY COUNT(*), p LIMIT 1");
      tag_count = db->execAndGet("SELECT COUNT(*) FROM tags").getInt64();
    }
    if (common.size() < 4) throw std::runtime_error("the library's tags are too few for this benchmark");

    std::vector<Case> cases;
    for (std::size_t length = 1; length <= 4; ++length)
      cases.push_back(autocomplete_case(fmt::format("common {}", length), common.substr(0, length)));
    cases.push_back(autocomplete_case("rare 3", rare));
    cases.push_back(autocomplete_case("%", "%"));
    cases.push_back(autocomplete_case("nothing 4", "qqqq"));
    cases.push_back({"list count, 200",
                     "/api/tags?per_page=200",
                     {{"SELECT COUNT(*) FROM tags", {}},
                      {"SELECT id, name, category, post_count FROM tags ORDER BY post_count DESC LIMIT ?1 OFFSET ?2",
                       {std::int64_t{200}, std::int64_t{0}}}}});
    cases.push_back({"list name, 200",
                     "/api/tags?per_page=200&sort=name",
                     {{"SELECT COUNT(*) FROM tags", {}},
                      {"SELECT id, name, category, post_count FROM tags ORDER BY name ASC LIMIT ?1 OFFSET ?2",
                       {std::int64_t{200}, std::int64_t{0}}}}});
    cases.push_back({"stats overview",
                     "/api/tags/stats/overview",
                     {{"SELECT COUNT(*) FROM tags", {}},
                      {"SELECT category, COUNT(*) FROM tags GROUP BY category", {}},
                      {"SELECT name, post_count FROM tags ORDER BY post_count DESC LIMIT 10", {}}}});
    const std::string two = common.substr(0, 2);
    Case restricted_autocomplete = autocomplete_case("common 2, locked", two);
    restricted_autocomplete.library_statements = {
        {services::tags::autocomplete_sql(true), {two + "%", "%" + two + "%", std::int64_t{10}}}};
    restricted_autocomplete.restricted = true;
    cases.push_back(restricted_autocomplete);
    for (const auto& [label, order] : {std::pair{"count", "post_count DESC"}, std::pair{"name", "name ASC"}}) {
      Case locked_list{fmt::format("list {}, 200, locked", label),
                       fmt::format("/api/tags?per_page=200{}", std::string(label) == "name" ? "&sort=name" : ""),
                       {{"SELECT COUNT(*) FROM tags WHERE id IN (SELECT value FROM json_each(?1))", {}},
                        {fmt::format("SELECT id, name, category, post_count FROM tags WHERE id IN (SELECT value FROM "
                                     "json_each(?3)) ORDER BY {} LIMIT ?1 OFFSET ?2",
                                     order),
                         {std::int64_t{200}, std::int64_t{0}}}},
                       true};
      locked_list.list = true;
      cases.push_back(std::move(locked_list));
    }

    // The tags a locked caller may see, as the route computes them, bound into the floor's statements.
    const routes::visibility::Viewer locked{server::middleware::access_control::AccessScope::Localhost, true};
    const auto scope = routes::request_steps::content_scope(*library.pool().get(), locked);
    const auto visible =
        services::tags::count_visible_tags(library.directory_dbs(), *scope.directories, scope.ratings);
    json visible_ids = json::array();
    for (const auto& [id, count] : visible) visible_ids.push_back(id);

    bench::Client client(port);
    std::cout << fmt::format("library: {} tags, {} directories; locked callers see {} tags\n\n", tag_count,
                             db::directory_db::list_directory_db_ids(root / "directories").size(), visible.size());
    std::cout << fmt::format("{:<28} {:>9} {:>9}   {:>9} {:>9}   {:>9}\n", "case", "p50 ms", "p99 ms", "floor p50",
                             "floor p99", "p99/floor");
    const auto script =
        std::filesystem::temp_directory_path() / fmt::format("quillmarsh-bench-tags-{}.sql", ::getpid());
    std::map<std::string, double> unlocked_p99;  // by target
    for (const auto& c : cases) {
      state->family_mode_locked = c.restricted;
      for (int k = 0; k < 3; ++k) {
        const json answer = client.get(c.target);
        // A locked list answers every tag a locked caller may see in its total (each one walked, or kept).
        if (c.restricted && c.list && answer.at("total") != visible.size())
          throw std::runtime_error(fmt::format("{} answered a total of {}, expected {}", c.target,
                                               answer.at("total").dump(), visible.size()));
      }
      std::vector<double> samples;
      const int count = requests;
      for (int k = 0; k < count; ++k) {
        const auto start = Clock::now();
        client.get(c.target);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      const auto floor = floor_rounds(c, library, visible_ids, std::min(count, 30), script);
      const double p99 = bench::percentile(samples, 0.99);
      const double floor_p99 = bench::percentile(floor, 0.99);
      const double ratio = floor_p99 > 0 ? p99 / floor_p99 : 0.0;
      if (!c.restricted) unlocked_p99[c.target] = p99;
      const auto unlocked = unlocked_p99.find(c.target);
      const bool locked_row = c.restricted && unlocked != unlocked_p99.end() && unlocked->second > 0;
      const double to_unlocked = locked_row ? p99 / unlocked->second : 0.0;
      const bool missed = (c.autocomplete && ratio > 3.0) || to_unlocked > 3.0;
      over = over || missed;
      std::cout << fmt::format("{:<28} {:>9.2f} {:>9.2f}   {:>9.2f} {:>9.2f}   {:>9.2f}{}\n", c.name,
                               bench::percentile(samples, 0.5), p99, bench::percentile(floor, 0.5), floor_p99, ratio,
                               missed ? "   OVER (goal 3x)" : "");
      if (locked_row)
        std::cout << fmt::format("{:<28} p99 {:.2f}x the same request unlocked{}\n", "", to_unlocked,
                                 to_unlocked > 3.0 ? "   OVER (goal 3x)" : "");
    }
    state->family_mode_locked = false;
    std::filesystem::remove(script);
    runtime.stop();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (over) {
    std::cerr << "bench: a row missed its goal (autocomplete's p99 within 3x of the floor, a locked request's "
                 "within 3x of the same request unlocked)\n";
    return 1;
  }
  return 0;
}
