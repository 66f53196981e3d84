// Bulk queueing over HTTP on the program's own router, beside the floor
// measured in the same run:
//
//   queue    one POST /api/library/tag-untagged over every image of the
//            library, each untagged, until its answer
//   floor    the same INSERTs (same payload texts) run by the sqlite3 tool
//            on a copy of the same library.db, one transaction per directory
//   rerun    the same POST again: every task a duplicate of waiting work
//   floor    as many runs of the duplicate test's indexed SELECT in sqlite3
//
// Goal: each within 3x of its floor. The library is the one bench/make-library
// writes (20 directories, 100,000 images), kept at the path given as the
// first argument, with its tag links removed in the copy that is measured.
// Any failure (an answer that is not 200, a count that is not every image,
// a floor that fails) says why and exits 1.
#include "../serve_in_process.h"
#include "app/state.h"
#include "db/directory_db.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

constexpr double GOAL = 3.0;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

nlohmann::json post(std::uint16_t port, const std::string& target) {
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::empty_body> request(beast::http::verb::post, target, 11);
  request.set(beast::http::field::host, fmt::format("127.0.0.1:{}", port));
  beast::http::write(socket, request);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(boost::none);
  beast::http::read(socket, buffer, parser);
  const auto& response = parser.get();
  if (response.result_int() != 200)
    throw std::runtime_error(fmt::format("POST {} answered {}: {}", target, response.result_int(), response.body()));
  return nlohmann::json::parse(response.body());
}

// Runs a script file with the sqlite3 tool on `database`; the time it took.
Clock::duration run_sqlite(const fs::path& database, const fs::path& script) {
  util::process::Options options{.argv = {"sqlite3", database.string(), ".read " + script.string()}};
  options.stdout_mode = util::process::Output::Discard;
  const auto began = Clock::now();
  const auto result = util::process::run(options);
  const auto elapsed = Clock::now() - began;
  if (!result.success() || !result.err.empty()) throw std::runtime_error("sqlite3 failed: " + result.err);
  return elapsed;
}

fs::path temporary_directory(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  return pattern;
}

void report(const std::string& label, std::size_t rows, Clock::duration measured, const std::string& floor_label,
            Clock::duration floor) {
  const double ratio = seconds(measured) / seconds(floor);
  fmt::print("{}: {} tasks in {:.3f} s | floor ({}): {:.3f} s | ratio {:.2f} (goal <= {:.1f}){}\n", label, rows,
             seconds(measured), floor_label, seconds(floor), ratio, GOAL, ratio <= GOAL ? "" : " OVER");
}

int run_bench(const fs::path& source) {
  util::log::set_level(spdlog::level::warn);
  if (!fs::exists(source / "library.db")) throw std::runtime_error("no library at " + source.string());
  const fs::path work = temporary_directory("quillmarsh-bench-enrichment");
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{work};
  const fs::path data = work / "data";
  fs::copy(source, data, fs::copy_options::recursive);

  auto state = app::AppState::create(data, 0);
  auto library = state->libraries.primary();
  const auto directory_ids = db::directory_db::list_directory_db_ids(library->directory_dbs().base_dir());

  // Untag every image, and write the floor's INSERTs from the same ids in
  // the same order.
  std::ofstream inserts(work / "inserts.sql");
  std::ofstream selects(work / "selects.sql");
  std::size_t images = 0;
  for (const auto id : directory_ids) {
    auto connection = library->directory_dbs().get_pool(id).get();
    connection->exec("DELETE FROM image_tags");
    SQLite::Statement query(*connection, "SELECT id FROM images ORDER BY id");
    inserts << "BEGIN;\n";
    while (query.executeStep()) {
      const auto image = query.getColumn(0).getInt64();
      const std::string payload = nlohmann::json{{"directory_id", id}, {"image_id", image}}.dump();
      inserts << fmt::format(
          "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) VALUES "
          "('tag', '{}', 'pending', 5, 0, datetime('now'));\n",
          payload);
      selects << fmt::format(
          "SELECT payload FROM task_queue WHERE status IN ('pending', 'processing') AND task_type = 'tag' "
          "AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END) = {};\n",
          image);
      ++images;
    }
    inserts << "COMMIT;\n";
  }
  inserts.close();
  selects.close();
  if (images == 0) throw std::runtime_error("the library has no images");
  // The floor's copy of library.db, with every index and migration the program made.
  library->pool().get()->exec(fmt::format("VACUUM INTO '{}'", (work / "floor.db").string()));

  bench::InProcessServer server(state, 2);
  fmt::print("Bulk queueing over {} images in {} directories\n", images, directory_ids.size());

  auto began = Clock::now();
  const auto first = post(server.port(), "/api/library/tag-untagged");
  const auto queue_time = Clock::now() - began;
  if (first["queued"] != images)
    throw std::runtime_error(fmt::format("the first request queued {}, not {}", first.dump(), images));

  began = Clock::now();
  const auto second = post(server.port(), "/api/library/tag-untagged");
  const auto rerun_time = Clock::now() - began;
  if (second["queued"] != 0) throw std::runtime_error("the second request queued " + second.dump());

  const auto insert_floor = run_sqlite(work / "floor.db", work / "inserts.sql");
  const auto select_floor = run_sqlite(work / "floor.db", work / "selects.sql");

  report("tag-untagged", images, queue_time, "sqlite3 INSERTs, a transaction per directory", insert_floor);
  report("tag-untagged again (all duplicates)", images, rerun_time, "sqlite3 duplicate-test SELECTs", select_floor);
  bench::shut_down(*state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: quillmarsh_bench_bulk_queue <library root>\n");
    return 2;
  }
  try {
    return run_bench(argv[1]);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench/enrichment failed: {}\n", e.what());
    return 1;
  }
}
