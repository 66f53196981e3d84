// The copy of per-directory databases into library.db, timed from POST
// /api/settings/migration/start to its migration_completed, beside the floor:
// the sqlite3 command-line tool copying the same rows into a copy of the same
// library.db with ATTACH and INSERT OR IGNORE ... SELECT, one transaction per
// directory. Also the status and image-list latencies while the copy runs
// against the same requests idle, this process's peak resident growth during
// the copy beside the largest directory's row bytes, and the times of
// /verify, /cleanup and /delete-source over all the images.
// Fails when the copy is more than 10 times slower than the floor.
#include "app/state.h"
#include "bench/http_client.h"
#include "bench/serve_in_process.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite_process.h"
#include "services/event_catalogue.h"
#include "support/migration_fixture.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
using nlohmann::json;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace fixture = quillmarsh::test::migration_fixture;

namespace {

// Directory ids run from 1 to this number, and main expects delete-source to report the same
// count.
constexpr int DIRECTORIES = 4;
constexpr int TAG_COUNT = 64;

http::response<http::string_body> post_json(bench::HttpClient& client, const std::string& target, const json& body) {
  auto request = client.prepare(http::verb::post, target, body.dump());
  request.set(http::field::content_type, "application/json");
  return client.send(request);
}

// Reads the migration stream until its first event of `type`, on a thread of
// its own; done() once it came (or the stream ended).
class StreamWatch {
 public:
  // Blocks until the server's "connected" event has been read, so a caller that starts the
  // migration afterwards is already subscribed. The constructor finishes its own reads before the
  // thread exists, so socket_ and text_ have one user at a time.
  StreamWatch(std::uint16_t port, std::string type) : socket_(io_), type_(std::move(type)) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = fmt::format(
        "GET /api/settings/migration/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    boost::asio::write(socket_, boost::asio::buffer(request));
    read_until("\"type\":\"connected\"");
    // The thread works on this object's members, so the object must outlive it; the destructor
    // joins for that reason.
    thread_ = std::thread([this] {
      // The search covers all text received so far, so an event that arrived in the same read as
      // "connected" is found too.
      read_until("\"type\":\"" + type_ + "\"");
      // The rest of the frame's line carries the event's data.
      read_until_after_marker();
      // Set before done_, whose atomic store publishes at_ and text_. Another thread may call at()
      // or data() once it has seen done() return true, not earlier.
      at_ = std::chrono::steady_clock::now();
      done_ = true;
    });
  }
  // Shutting the socket down makes a blocked read return, so the join cannot hang on a stream that
  // stays open.
  ~StreamWatch() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  std::chrono::steady_clock::time_point at() const { return at_; }
  // Finds the event's marker, then the "data: " before it and the line end after it, and parses
  // what lies between; the 6 is the length of "data: ". Gives null when the stream ended without
  // the event or before its line was complete.
  json data() const {
    const auto marker = text_.find("\"type\":\"" + type_ + "\"");
    const auto start = text_.rfind("data: ", marker);
    const auto end = text_.find('\n', marker);
    if (marker == std::string::npos || start == std::string::npos || end == std::string::npos) return nullptr;
    return json::parse(text_.substr(start + 6, end - start - 6), nullptr, false).value("data", json(nullptr));
  }

 private:
  // Appends to text_ and searches it again after each read, so a marker split over two reads is
  // still found. A read error or the end of the stream also returns, without telling the caller;
  // data() makes the distinction later.
  void read_until(const std::string& marker) {
    char chunk[65536];
    while (text_.find(marker) == std::string::npos) {
      boost::system::error_code error;
      const auto n = socket_.read_some(boost::asio::buffer(chunk), error);
      if (error) return;
      text_.append(chunk, n);
    }
  }
  // The marker can arrive before the rest of its line, and data() needs the whole JSON. If the
  // marker never came, the loop does not run.
  void read_until_after_marker() {
    const auto marker = text_.find("\"type\":\"" + type_ + "\"");
    char chunk[4096];
    while (marker != std::string::npos && text_.find('\n', marker) == std::string::npos) {
      boost::system::error_code error;
      const auto n = socket_.read_some(boost::asio::buffer(chunk), error);
      if (error) return;
      text_.append(chunk, n);
    }
  }

  // Declared before socket_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string type_;
  std::string text_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::chrono::steady_clock::time_point at_{};
};

struct Latencies {
  std::vector<double> status_ms;
  std::vector<double> images_ms;
};

// One status request and one image page in turn, `rounds` times or until
// `stop` holds.
template <typename Stop>
Latencies sample(bench::HttpClient& client, int rounds, Stop stop) {
  // `stop` is tested between rounds, so a round under way is finished and both lists keep equal
  // lengths. If `stop` holds at once, both stay empty.
  Latencies out;
  // Both requests are built once here, so the timings leave out preparing them.
  const auto status = client.prepare(http::verb::get, "/api/settings/migration/status");
  const auto images = client.prepare(http::verb::get, "/api/images?per_page=100");
  for (int k = 0; k < rounds && !stop(); ++k) {
    auto start = std::chrono::steady_clock::now();
    client.expect(status);
    out.status_ms.push_back(bench::ms_since(start));
    start = std::chrono::steady_clock::now();
    client.expect(images);
    out.images_ms.push_back(bench::ms_since(start));
  }
  return out;
}

// Adds up the stored values of the three tables as bytes, leaving out SQLite's own overhead. The
// cast to BLOB makes length() count bytes instead of characters: a UTF-8 é counts 2, and the
// integer 1234 counts 4 for its digits.
std::int64_t row_bytes(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  std::int64_t total = 0;
  for (const char* table : {"images", "image_files", "image_tags"}) {
    std::string sum;
    SQLite::Statement columns(db, std::string("SELECT name FROM pragma_table_info('") + table + "')");
    // Column names come from the database itself, so the sum follows the table's schema without a
    // list to maintain.
    while (columns.executeStep()) {
      if (!sum.empty()) sum += " + ";
      sum += "COALESCE(length(CAST(\"" + columns.getColumn(0).getString() + "\" AS BLOB)), 0)";
    }
    // SUM over an empty table is NULL; the outer COALESCE turns that into 0.
    total += db.execAndGet("SELECT COALESCE(SUM(" + sum + "), 0) FROM " + std::string(table)).getInt64();
  }
  return total;
}

// Leaves out id, because main.images assigns its own. floor_script uses this one list for both the
// insert and the select, which keeps the columns paired.
const char* const IMAGE_COLUMNS =
    "filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, rating, prompt,"
    " negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, num_faces, min_detected_age,"
    " max_detected_age, detected_ages, age_detection_data, is_favorite, import_source, view_count, created_at,"
    " updated_at, file_created_at, file_modified_at";

// The floor's script: per directory, one transaction of three INSERT OR
// IGNORE ... SELECT statements matched by hash.
std::string floor_script(const std::vector<std::pair<std::int64_t, fs::path>>& sources) {
  std::string script = "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n";
  for (const auto& [id, file] : sources) {
    script += fmt::format("ATTACH DATABASE '{}' AS s;\nBEGIN;\n", file.string());
    // OR IGNORE skips a row that clashes with a unique key instead of failing the statement.
    script += fmt::format("INSERT OR IGNORE INTO main.images ({0}) SELECT {0} FROM s.images;\n", IMAGE_COLUMNS);
    // Image ids differ between the two databases, so each file goes from its source image to the
    // main image with the same hash: source id 7 may be 50007 in main. The directory's id is
    // written in as a constant.
    script += fmt::format(
        "INSERT OR IGNORE INTO main.image_files (image_id, original_path, file_exists, file_status,"
        " last_verified_at, watch_directory_id, created_at) SELECT m.id, f.original_path, f.file_exists,"
        " f.file_status, f.last_verified_at, {}, f.created_at FROM s.image_files f JOIN s.images si ON si.id ="
        " f.image_id JOIN main.images m ON m.file_hash = si.file_hash;\n",
        id);
    // Tag ids are taken over unchanged, and the last condition drops those main.tags does not
    // hold.
    script +=
        "INSERT OR IGNORE INTO main.image_tags (image_id, tag_id, confidence, is_manual) SELECT m.id, t.tag_id,"
        " t.confidence, t.is_manual FROM s.image_tags t JOIN s.images si ON si.id = t.image_id JOIN main.images m"
        " ON m.file_hash = si.file_hash WHERE t.tag_id IN (SELECT id FROM main.tags);\n";
    // SQLite refuses to detach a database inside a transaction, so COMMIT comes first. The name s
    // must be free again for the next directory's ATTACH.
    script += "COMMIT;\nDETACH DATABASE s;\n";
  }
  return script;
}

// `missed` is set to true on a miss and otherwise left alone, so one flag can collect several
// calls.
void print_latency(const std::string& what, const std::vector<double>& idle, const std::vector<double>& busy,
                   bool& missed) {
  if (idle.empty() || busy.empty()) {
    std::cout << fmt::format("{:<34} no samples during the copy\n", what);
    return;
  }
  const double idle50 = bench::percentile(idle, 0.5), idle99 = bench::percentile(idle, 0.99);
  const double busy50 = bench::percentile(busy, 0.5), busy99 = bench::percentile(busy, 0.99);
  // The worse of the two ratios decides. Idle 2 and 10 ms beside 3 and 25 ms while copying gives
  // 1.5 and 2.5, so 2.50x and a miss.
  const double ratio = std::max(busy50 / idle50, busy99 / idle99);
  const bool ok = ratio <= 2.0;
  if (!ok) missed = true;
  std::cout << fmt::format("{:<34} idle p50 {:8.2f} p99 {:8.2f} ms | copying p50 {:8.2f} p99 {:8.2f} ms ({} samples)"
                           " | {:5.2f}x {}\n",
                           what, idle50, idle99, busy50, busy99, busy.size(), ratio,
                           ok ? "within 2x" : "GOAL MISSED (2x)");
}

// The copy of every directory, timed to its migration_completed, with the
// latencies and this process's peak resident size sampled meanwhile.
struct CopyRun {
  double seconds = 0;
  json completed;
  Latencies busy;
  double peak_rss_growth_kib = 0;
};
// Subscribes to the events, starts the memory sampler, posts the start, then sends requests until
// the completion event arrives. Called twice by main, the second time to refill library.db.
CopyRun copy_all(std::uint16_t port) {
  CopyRun run;
  bench::HttpClient starter(port);
  bench::HttpClient sampler(port);
  // Opened before the POST, so even a copy that ends at once has its completion event seen.
  StreamWatch stream(port, std::string(services::events::kMigrationCompleted));
  const double rss_before = bench::rss_kib();
  // Starting from the size before the copy keeps the growth from going below zero.
  std::atomic<double> peak{rss_before};
  std::atomic<bool> finished{false};
  // Samples every 10 ms, so a shorter peak can be missed.
  std::thread memory([&] {
    while (!finished) {
      const double now = bench::rss_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto answer = post_json(starter, "/api/settings/migration/start", json{{"mode", "full"}});
  if (answer.result() != http::status::ok) {
    // The thread must be joined before the throw: destroying a joinable std::thread ends the whole
    // process.
    finished = true;
    memory.join();
    throw std::runtime_error("POST /start answered " + std::to_string(answer.result_int()) + ": " + answer.body());
  }
  // The round limit is far too high to matter; the stream's completion ends the sampling.
  run.busy = sample(sampler, 1 << 30, [&] { return stream.done(); });
  while (!stream.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  finished = true;
  memory.join();
  // Uses the moment the event was read, not the present: sample() returns after its last round,
  // which may end later than the copy.
  run.seconds = std::chrono::duration<double>(stream.at() - start).count();
  run.completed = stream.data();
  run.peak_rss_growth_kib = peak - rss_before;
  return run;
}

// Throws on a status other than 200, quoting at most 300 characters of the body. `answer_out` may
// be null; a body that is not JSON becomes a discarded value instead of an exception.
double timed_post(std::uint16_t port, const std::string& target, const json& body, json* answer_out) {
  bench::HttpClient client(port);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = post_json(client, target, body);
  const double ms = bench::ms_since(start);
  if (answer.result() != http::status::ok)
    throw std::runtime_error(target + " answered " + std::to_string(answer.result_int()) + ": " +
                             answer.body().substr(0, 300));
  if (answer_out) *answer_out = json::parse(answer.body(), nullptr, false);
  return ms;
}

}  // namespace

// Builds the fixture, times the floor on copies of it, samples idle latencies, then runs the copy
// and the follow-up requests. Returns 2 for missing arguments, and 1 for an error or a copy beyond
// 10 times the floor.
int main(int argc, char** argv) {
  db::configure_sqlite_process();
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <work root> [images per directory (50000)] [idle rounds (200)]\n";
    return 2;
  }
  const fs::path work = argv[1];
  // atoll gives 0 for text that is not a number, so "abc" becomes the minimum of 100 images.
  const std::int64_t per_directory = argc > 2 ? std::max(100LL, std::atoll(argv[2])) : 50000;
  const int rounds = argc > 3 ? std::max(20, std::atoi(argv[3])) : 200;
  // Looked up before the work root is wiped, so a machine without the tool loses nothing.
  const auto sqlite3 = util::process::find_in_path("sqlite3");
  if (!sqlite3) {
    std::cerr << "bench/migration: the sqlite3 command-line tool is needed for the floor\n";
    return 1;
  }
  util::log::set_level(spdlog::level::warn);

  bool failed = false;
  try {
    // Deletes everything under the given work root, so it must be a folder kept for this bench.
    fs::remove_all(work);
    fs::create_directories(work / "data");
    auto state = app::AppState::create(work / "data", 0);
    // The server shares this process, which is why the resident size sampled in copy_all includes
    // the copy's memory.
    bench::InProcessServer served(state, 4);
    const std::uint16_t port = served.port();
    auto& primary = *state->libraries.primary();

    std::vector<std::int64_t> tags;
    // Added before library.db is copied for the floor, whose script drops tags missing from
    // main.tags.
    for (int k = 1; k <= TAG_COUNT; ++k) tags.push_back(fixture::add_tag(*state, fmt::format("bench tag {}", k)));
    std::vector<std::pair<std::int64_t, fs::path>> sources;
    const auto written = std::chrono::steady_clock::now();
    for (std::int64_t id = 1; id <= DIRECTORIES; ++id) {
      // Folders that do not exist: nothing scans them while the copy runs.
      const auto folder = work / "media" / std::to_string(id);
      fixture::add_directory_row(*state, id, folder, std::nullopt, false);
      fixture::BulkOptions options;
      options.count = per_directory;
      // A prefix per directory (d1-, d2-) keeps the hashes that are not shared from colliding
      // between directories.
      options.hash_prefix = fmt::format("d{}-", id);
      options.folder = folder;
      options.prompt_chars = 300;
      options.files_per_image = 1.2;
      options.tags_per_image = 8;
      options.tag_pool = tags;
      options.shared_fraction = 0.1;
      const auto file = primary.directory_dbs().database_path(id);
      fixture::write_bulk_v1_directory_db(file, options);
      sources.emplace_back(id, file);
    }
    // Counts every source image, shared hashes included: 4 directories of 50000 make 200000. Both
    // rates divide this number.
    const std::int64_t total = per_directory * DIRECTORIES;
    std::cout << fmt::format("fixture: {} directories of {} images (300-character prompts, 1.2 files and 8 tags per"
                             " image, 10 % shared hashes), written in {:.1f} s\n",
                             DIRECTORIES, per_directory, bench::ms_since(written) / 1000.0);

    // The floor, on copies of library.db and of the sources as they are now.
    const auto floor_dir = work / "floor";
    fs::create_directories(floor_dir);
    {
      auto connection = primary.pool().get();
      // Recent rows may still sit in the write-ahead log, and the file copy below takes library.db
      // alone. The checkpoint moves them into the main file first.
      connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    fs::copy_file(primary.root() / "library.db", floor_dir / "library.db");
    std::vector<std::pair<std::int64_t, fs::path>> floor_sources;
    for (const auto& [id, file] : sources) {
      fs::copy_file(file, floor_dir / file.filename());
      floor_sources.emplace_back(id, floor_dir / file.filename());
    }
    const auto script = floor_dir / "copy.sql";
    // The temporary stream closes at the end of the statement, so the script is complete before
    // sqlite3 reads it.
    std::ofstream(script) << floor_script(floor_sources);
    util::process::Options floor_options;
    // The last entry is a single argument, .read with the script's path, which the tool runs as
    // its command.
    floor_options.argv = {sqlite3->string(), (floor_dir / "library.db").string(), ".read " + script.string()};
    const auto floor_start = std::chrono::steady_clock::now();
    const auto floor_run = util::process::run(floor_options);
    const double floor_seconds = bench::ms_since(floor_start) / 1000.0;
    if (!floor_run.success()) throw std::runtime_error("the floor's sqlite3 failed: " + floor_run.err);

    // Idle latencies, then the copy with the same requests beside it.
    bench::HttpClient idle_client(port);
    // Ten rounds whose result is dropped, so first-request costs do not inflate the idle figures.
    sample(idle_client, 10, [] { return false; });
    const auto idle = sample(idle_client, rounds, [] { return false; });
    const auto copy = copy_all(port);
    if (copy.completed.is_null()) throw std::runtime_error("the copy sent no migration_completed");
    // The default of -1 makes a missing total_failed count as a failure.
    if (copy.completed.value("total_failed", -1) != 0)
      throw std::runtime_error("the copy reported failures: " + copy.completed.dump());

    const double program_rate = static_cast<double>(total) / copy.seconds;
    const double floor_rate = static_cast<double>(total) / floor_seconds;
    // For 200000 images, 20 s beside a floor of 5 s is 10000 against 40000 images/s, and 4.00x.
    const double ratio = copy.seconds / floor_seconds;
    std::cout << fmt::format("copy    {:9.0f} images/s ({:.2f} s)  {}\n", program_rate, copy.seconds,
                             copy.completed.dump());
    std::cout << fmt::format("floor   {:9.0f} images/s ({:.2f} s, sqlite3 ATTACH + INSERT OR IGNORE ... SELECT)\n",
                             floor_rate, floor_seconds);
    std::cout << fmt::format("ratio   {:9.2f}x the floor's time  {}\n", ratio,
                             ratio <= 10.0 ? "within 10x" : "GOAL MISSED (10x)");
    // Remembered instead of thrown, so the remaining figures are still measured and printed before
    // the exit status reports the miss.
    if (ratio > 10.0) failed = true;

    bool latency_missed = false;
    print_latency("GET /api/settings/migration/status", idle.status_ms, copy.busy.status_ms, latency_missed);
    print_latency("GET /api/images?per_page=100", idle.images_ms, copy.busy.images_ms, latency_missed);

    std::int64_t largest = 0;
    // Reads the floor's copies, which hold the same source rows, and leaves the files the server
    // works with alone.
    for (const auto& [id, file] : floor_sources) largest = std::max(largest, row_bytes(file));
    // The growth is in KiB and the row total in bytes, hence one division by 1024 and one by 1024
    // squared.
    std::cout << fmt::format("memory  peak resident growth during the copy {:.1f} MiB; largest directory's rows"
                             " {:.1f} MiB\n",
                             copy.peak_rss_growth_kib / 1024.0, static_cast<double>(largest) / (1024.0 * 1024.0));

    json answer;
    const double verify_ms = timed_post(port, "/api/settings/migration/verify", json::object(), &answer);
    std::cout << fmt::format("verify  {:9.1f} ms  {}\n", verify_ms, answer.dump());
    const double cleanup_ms = timed_post(port, "/api/settings/migration/cleanup", json::object(), &answer);
    std::cout << fmt::format("cleanup {:9.1f} ms  {}\n", cleanup_ms, answer.dump());
    // Deleting needs library.db to hold every record again.
    const auto again = copy_all(port);
    if (again.completed.value("total_failed", -1) != 0)
      throw std::runtime_error("the second copy reported failures: " + again.completed.dump());
    const double delete_ms = timed_post(port, "/api/settings/migration/delete-source", json{{"mode", "all"}}, &answer);
    std::cout << fmt::format("delete  {:9.1f} ms  {}\n", delete_ms, answer.dump());
    // A missing field reads as -1 and fails here too.
    if (answer.value("deleted", -1) != DIRECTORIES) throw std::runtime_error("not every source database was deleted");

    bench::shut_down(*state);
  } catch (const std::exception& e) {
    std::cerr << "bench/migration: " << e.what() << "\n";
    return 1;
  }
  if (failed) {
    std::cerr << "bench/migration: the copy missed its goal of 10x the floor\n";
    return 1;
  }
  return 0;
}
