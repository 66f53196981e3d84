// The gallery's list and folders view on a large library, beside a floor:
// the same per-directory SQL run by the sqlite3 command-line tool on the
// same files in the same run.
//
//   quillmarsh_bench_gallery <library root> [requests per case]
//
// The program's real router serves the library on a loopback port; each
// case is requested over one keep-alive connection (after a warm-up) and
// its latency recorded. For the floor the benchmark builds, with the
// program's own builders, every statement the request runs on each
// directory database (the candidate query, the count when the program runs
// it, and the page's rows, files and tag links), and has sqlite3 run them
// repeatedly with its timer on; one floor sample is the sum over all
// directories of the statements' CPU time (user + system) in one round.
// Prints p50 and p99 of both, the ratio of the p99s, and the CPU time the
// whole process (server and client) spent per request, which a busy machine
// disturbs less than the latencies. A latency ends when the whole answer has
// arrived; the client reads it as JSON afterwards, untimed.
//
// The gallery's pages are meant to stay within 2x their floor at p99; a list
// case past that is marked OVER. Every answer is checked: a page of the size
// its total and offset call for, the library's whole total when nothing is
// filtered, and the very same body each time unless the order is an unseeded
// shuffle. A wrong answer ends the benchmark with an error.
//
// BENCH_CASES (a regular expression) picks the cases whose names match.
#include "measure.h"

#include "db/directory_db.h"
#include "db/sqlite_process.h"
#include "routes/images/folders.h"
#include "routes/images/list.h"
#include "server/server.h"
#include "services/catalog/filters.h"
#include "services/catalog/folders.h"
#include "services/catalog/list.h"
#include "services/catalog/record.h"
#include "app/router_table.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace quillmarsh;
namespace images = routes::images;
namespace catalog = services::catalog;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::process_cpu_ms;
using bench::sqlite3_rounds;
using bench::Statement;

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> parameters;
  bool folders = false;
};

// The p99 ratio a list page is meant to stay within.
constexpr double LIST_GOAL = 2.0;

// One keep-alive connection that hands back the raw body, so that reading
// the answer as JSON stays out of the timed request.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : port_(port), stream_(io_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  std::string get(const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    request.keep_alive(true);
    http::write(stream_, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream_, buffer, response);
    if (response.result() != http::status::ok)
      throw std::runtime_error(fmt::format("GET {} answered {}: {}", target, response.result_int(), response.body()));
    return std::move(response.body());
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
};

bool parameter_is(const Case& c, const std::string& key, const std::string& value) {
  return std::find(c.parameters.begin(), c.parameters.end(), std::pair{key, value}) != c.parameters.end();
}

bool has_parameter(const Case& c, const std::string& key) {
  return std::any_of(c.parameters.begin(), c.parameters.end(), [&](const auto& p) { return p.first == key; });
}

// Throws when a list answer is not the page its case asks for.
void check_list_answer(const Case& c, const json& answer, std::int64_t library_total) {
  const auto total = answer.at("total").get<std::int64_t>();
  const auto page = answer.at("page").get<std::int64_t>();
  const auto per_page = answer.at("per_page").get<std::int64_t>();
  const auto size = static_cast<std::int64_t>(answer.at("images").size());
  const std::int64_t expected = std::clamp<std::int64_t>(total - (page - 1) * per_page, 0, per_page);
  if (size != expected)
    throw std::runtime_error(fmt::format("{}: {} images on page {} of {} per page, total {}; expected {}", c.name,
                                         size, page, per_page, total, expected));
  const bool filtered = has_parameter(c, "tags") || has_parameter(c, "rating") || has_parameter(c, "min_height");
  if (!filtered && total != library_total)
    throw std::runtime_error(fmt::format("{}: total {}, the library lists {}", c.name, total, library_total));
}

std::string query_string(const Case& c) {
  std::string out;
  for (const auto& [key, value] : c.parameters) out += (out.empty() ? "?" : "&") + key + "=" + value;
  return out;
}

// The decoded query of a case, as the router would decode it (the cases
// use no characters that need escaping).
images::ImageListQuery list_query(const Case& c) {
  images::ImageListQuery query;
  for (const auto& [key, value] : c.parameters) {
    if (key == "page") query.page = std::stoll(value);
    if (key == "per_page") query.per_page = std::stoll(value);
    if (key == "sort") query.sort = value;
    if (key == "seed") query.seed = std::stoll(value);
    if (key == "tags") query.tags = value;
    if (key == "rating") query.rating = value;
    if (key == "min_height") query.min_height = std::stoi(value);
  }
  return query;
}

images::FoldersQuery folders_query(const Case& c) {
  images::FoldersQuery query;
  for (const auto& [key, value] : c.parameters)
    if (key == "per_page") query.per_page = std::stoll(value);
  return query;
}

// A directory's page ids travel as one JSON array, as the program binds them.
std::vector<Statement> page_statements(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  const std::vector<catalog::SqlValue> values = {catalog::json_id_array(ids)};
  return {{catalog::image_rows_by_ids_sql(), values},
          {catalog::file_rows_by_ids_sql(), values},
          {catalog::tag_links_by_ids_sql(), values}};
}

// The statements of one list request on each directory, as the program runs
// them: candidates, the count unless the candidates tell it, and the loads
// of the page's rows for the directories on the page.
std::map<std::int64_t, std::vector<Statement>> list_statements(const app::AppState& state, const Case& c,
                                                               const json& answer) {
  const auto request = images::image_list_request(list_query(c));
  const auto& library = *state.libraries.primary();
  auto library_db = library.pool().get();
  const auto tags = catalog::resolve_tags(*library_db, request.filter);
  const std::int64_t limit = request.offset + request.per_page;
  const auto now = std::chrono::system_clock::now();

  std::map<std::int64_t, std::vector<std::int64_t>> page_ids;
  for (const auto& image : answer["images"]) page_ids[image["directory_id"]].push_back(image["id"]);

  std::map<std::int64_t, std::vector<Statement>> out;
  for (const std::int64_t directory_id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
    catalog::DirectoryScope scope;
    scope.directory_id = directory_id;
    scope.want_images = request.filter.want_images;
    scope.want_videos = request.filter.want_videos;
    const auto conditions = catalog::build_directory_conditions(request.filter, tags, scope, now);
    if (!conditions) continue;
    auto connection = library.directory_dbs().get_pool(directory_id).get();
    std::optional<catalog::ShuffleSeed> shuffle;
    if (request.sort == catalog::ImageSortOrder::Random && request.seed)
      shuffle = catalog::shuffle_seed(*request.seed, library.uuid(), directory_id);
    const auto keys = catalog::key_statement(*conditions, request.sort, shuffle, limit, 0);
    auto& statements = out[directory_id];
    statements.push_back({keys.sql, keys.values});

    // The program counts separately only when the candidates fill their
    // limit; an unseeded shuffle reads every match and never does.
    const bool unseeded_random = request.sort == catalog::ImageSortOrder::Random && !request.seed;
    SQLite::Statement rows(*connection, "SELECT COUNT(*) FROM (" + keys.sql + ")");
    catalog::bind_values(rows, keys.values);
    rows.executeStep();
    if (!unseeded_random && rows.getColumn(0).getInt64() >= limit)
      statements.push_back({catalog::directory_count_sql(*conditions), conditions->values()});

    const auto page = page_statements(page_ids[directory_id]);
    statements.insert(statements.end(), page.begin(), page.end());
  }
  return out;
}

std::map<std::int64_t, std::vector<Statement>> folder_statements(const app::AppState& state, const Case& c) {
  const auto request = images::folders_request(folders_query(c));
  const auto& library = *state.libraries.primary();
  std::map<std::int64_t, std::vector<Statement>> out;
  for (const std::int64_t directory_id : db::directory_db::list_directory_db_ids(library.directory_dbs().base_dir())) {
    const auto conditions = catalog::folder_conditions(request, {}, {}, std::chrono::system_clock::now());
    if (!conditions) continue;
    auto connection = library.directory_dbs().get_pool(directory_id).get();
    const std::string groups_sql = catalog::folder_groups_sql(*conditions);
    auto& statements = out[directory_id];
    statements.push_back({groups_sql, conditions->values()});

    SQLite::Statement groups(*connection, groups_sql);
    catalog::bind_values(groups, conditions->values());
    std::vector<std::int64_t> covers;
    while (groups.executeStep())
      if (groups.getColumn(2).isInteger()) covers.push_back(groups.getColumn(2).getInt64());
    catalog::for_each_id_chunk(covers, [&](const std::string& placeholders, const std::vector<std::int64_t>& chunk) {
      statements.push_back({catalog::folder_covers_sql(placeholders), {chunk.begin(), chunk.end()}});
    });
  }
  return out;
}

std::vector<double> floor_rounds(const std::map<std::int64_t, std::vector<Statement>>& statements,
                                 const db::library::Library& library, int rounds, const std::filesystem::path& script) {
  constexpr int warm_up = 2;
  std::vector<double> totals(static_cast<std::size_t>(rounds), 0.0);
  for (const auto& [directory_id, list] : statements) {
    const auto per_round =
        sqlite3_rounds(library.directory_dbs().database_path(directory_id), list, rounds + warm_up, script);
    for (int k = 0; k < rounds; ++k)
      totals[static_cast<std::size_t>(k)] += per_round[static_cast<std::size_t>(k + warm_up)];
  }
  return totals;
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

    const std::vector<Case> cases = {
        {"newest, page 1", {{"per_page", "100"}}},
        {"newest, page 500", {{"per_page", "100"}, {"page", "500"}}},
        {"filename_asc, page 1", {{"per_page", "100"}, {"sort", "filename_asc"}}},
        {"filename_asc, page 500", {{"per_page", "100"}, {"sort", "filename_asc"}, {"page", "500"}}},
        {"random, page 1", {{"per_page", "100"}, {"sort", "random"}}},
        {"random, page 500", {{"per_page", "100"}, {"sort", "random"}, {"page", "500"}}},
        {"random seed, page 500", {{"per_page", "100"}, {"sort", "random"}, {"seed", "7"}, {"page", "500"}}},
        {"tags+rating+min_height, p1",
         {{"per_page", "100"}, {"tags", "tag_002,tag_005"}, {"rating", "pg,r"}, {"min_height", "1080"}}},
        {"tags+rating+min_height, p20",
         {{"per_page", "100"},
          {"tags", "tag_002,tag_005"},
          {"rating", "pg,r"},
          {"min_height", "1080"},
          {"page", "20"}}},
        {"folders", {{"per_page", "100"}}, true},
    };

    RawClient client(port);
    const auto library_total = json::parse(client.get("/api/images?per_page=1"))["total"].get<std::int64_t>();
    std::cout << fmt::format("library: {} images listed in {} directories\n\n", library_total,
                             db::directory_db::list_directory_db_ids(root / "directories").size());
    std::cout << fmt::format("{:<30} {:>9} {:>9}   {:>9} {:>9}   {:>9}   {:>11}\n", "case", "p50 ms", "p99 ms",
                             "floor p50", "floor p99", "p99/floor", "cpu ms/req");
    const auto script = std::filesystem::temp_directory_path() / fmt::format("quillmarsh-bench-{}.sql", ::getpid());
    const char* only = std::getenv("BENCH_CASES");
    for (const auto& c : cases) {
      if (only && !std::regex_search(c.name, std::regex(only))) continue;
      const std::string target = (c.folders ? "/api/images/folders" : "/api/images") + query_string(c);
      const bool reproducible = !parameter_is(c, "sort", "random") || has_parameter(c, "seed");
      std::string body;
      for (int k = 0; k < 3; ++k) body = client.get(target);
      const json answer = json::parse(body);
      if (!c.folders) check_list_answer(c, answer, library_total);
      std::vector<double> samples;
      std::vector<std::string> bodies;
      const double cpu_before = process_cpu_ms();
      for (int k = 0; k < requests; ++k) {
        const auto start = Clock::now();
        bodies.push_back(client.get(target));
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      const double cpu_per_request = (process_cpu_ms() - cpu_before) / requests;
      for (const auto& timed : bodies) {
        if (reproducible && timed != body)
          throw std::runtime_error(fmt::format("{}: an answer differs from the first one", c.name));
        if (!reproducible && !c.folders) check_list_answer(c, json::parse(timed), library_total);
      }
      const auto statements = c.folders ? folder_statements(*state, c) : list_statements(*state, c, answer);
      const auto floor = floor_rounds(statements, *state->libraries.primary(), std::min(requests, 30), script);
      const double p99 = percentile(samples, 0.99);
      const double floor_p99 = percentile(floor, 0.99);
      const double ratio = floor_p99 > 0 ? p99 / floor_p99 : 0.0;
      std::cout << fmt::format("{:<30} {:>9.2f} {:>9.2f}   {:>9.2f} {:>9.2f}   {:>9.2f}   {:>11.2f}{}\n", c.name,
                               percentile(samples, 0.5), p99, percentile(floor, 0.5), floor_p99, ratio,
                               cpu_per_request, !c.folders && ratio > LIST_GOAL ? "   OVER" : "");
    }
    std::filesystem::remove(script);
    runtime.stop();
    for (auto& thread : threads) thread.join();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
