// A batch move of 10,000 files from one watched folder to another, beside
// the floor: the same number of files moved by `mv -n -t` through xargs.
//
//   quillmarsh_bench_batch_move [file count]
//
// Two watched directories A and B of one library on one file system; A's
// files are recorded through the program's own schema code (its directory
// database is created by DirectoryDbManager). The program's router serves
// the library on a loopback port, and one POST /api/images/batch/move names
// every image by its item; it is timed from request to answer. Afterwards B
// must hold every file, A none, and every recorded path must lie in B; any
// difference fails the run. The floor moves a second copy of the tree with
// `xargs -0 mv -n -t`, as many names per mv as fit. Prints files per second
// for both and the ratio (goal: within 2x of mv).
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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Adds user and system time of the whole process, all threads together, so a difference between
// two calls can exceed the wall time when threads overlap. Child processes are not counted by
// RUSAGE_SELF.
double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// mkdtemp replaces the X's in place, so the pattern must be a writable string, and afterwards it
// holds the name of the folder that was created.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quillmarsh-bench-move-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  return pattern;
}

// The names run from file_00000.png upwards, and record_files must build the same ones. Past 99999
// the number just grows wider, so names stay distinct.
void write_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int k = 0; k < count; ++k) {
    std::ofstream out(folder / fmt::format("file_{:05}.png", k), std::ios::binary);
    out << "small file " << k << "\n";
    if (!out) fail("cannot write the files");
  }
}

// Counts regular files directly in the folder, without descending. A missing folder throws, which
// main reports as a failed run.
std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) ++n;
  return n;
}

// Registers the folder under a fixed id and creates its directory database. It has to come before
// record_files, which asks for the same pool without giving an open mode.
void add_directory(db::library::Library& library, std::int64_t id, const fs::path& folder) {
  auto connection = library.pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)");
  insert.bind(1, id);
  insert.bind(2, folder.string());
  insert.bind(3, folder.filename().string());
  insert.exec();
  library.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
}

// Writes one images row and one image_files row per file, with ids 1 to count, the same ids main
// later names in the request.
void record_files(db::library::Library& library, std::int64_t directory_id, const fs::path& folder, int count) {
  auto connection = library.directory_dbs().get_pool(directory_id).get();
  // One transaction holds all the inserts; otherwise each would be committed by itself, making the
  // setup much slower.
  connection->exec("BEGIN");
  SQLite::Statement image(*connection, "INSERT INTO images (id, filename, original_filename, file_hash) "
                                       "VALUES (?1, ?2, ?2, ?3)");
  SQLite::Statement file(*connection, "INSERT INTO image_files (image_id, original_path, file_extension) "
                                      "VALUES (?1, ?2, 'png')");
  for (int k = 0; k < count; ++k) {
    const std::string name = fmt::format("file_{:05}.png", k);
    image.bind(1, k + 1);
    image.bind(2, name);
    // The hash comes from the index, not from the file's content, and differs for each row: k = 10
    // ends in 00a.
    image.bind(3, fmt::format("{:016x}", 0xbe7c000000000000ULL + static_cast<unsigned>(k)));
    image.exec();
    // A statement that has been stepped must be reset before SQLite accepts new bindings for the
    // next round.
    image.reset();
    file.bind(1, k + 1);
    file.bind(2, (folder / name).string());
    file.exec();
    file.reset();
  }
  connection->exec("COMMIT");
}

// Sends one blocking request on its own connection and returns the parsed answer. A status other
// than 200 throws with the body in the message.
json post(std::uint16_t port, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  if (response.result() != http::status::ok)
    fail(fmt::format("{} answered {}: {}", target, response.result_int(), response.body()));
  return json::parse(response.body());
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  // Text that is not a number reads as 0 and is raised to 1, as are negative counts.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  util::log::set_level(spdlog::level::warn);
  // Declared outside the try block so that the removal at the end can reach it whether the run
  // passed or failed.
  const fs::path work = make_temp_dir();
  int status = 0;
  try {
    const fs::path data = work / "data";
    const fs::path a = work / "media" / "A";
    const fs::path b = work / "media" / "B";
    write_files(a, count);
    fs::create_directories(b);

    auto state = app::AppState::create(data, 0);
    auto& library = *state->libraries.primary();
    add_directory(library, 1, a);
    add_directory(library, 2, b);
    record_files(library, 1, a, count);

    auto service = app::build_service(state, std::nullopt);
    boost::asio::io_context runtime;
    // Port 0 lets the system pick a free one. The acceptor already listens once constructed, so
    // the client can connect even before a server thread has started.
    tcp::acceptor acceptor(runtime, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    state->port = port;
    // This only queues the server; it starts when the threads call run. Queued first, it gives run
    // work, so run does not return at once. The port was read earlier because the acceptor is
    // moved away here.
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) threads.emplace_back([&] { runtime.run(); });

    json items = json::array();
    for (int k = 0; k < count; ++k) items.push_back({{"image_id", k + 1}, {"directory_id", 1}});
    // Built before the clock starts, so making the JSON is not part of the measured time.
    const std::string body = json{{"items", items}, {"target_directory_id", 2}}.dump();

    const double cpu_before = process_cpu_s();
    const auto start = Clock::now();
    const auto answer = post(port, "/api/images/batch/move", body);
    const double program_s = std::chrono::duration<double>(Clock::now() - start).count();
    // Client and server share this process, so the figure includes the client's sending and
    // parsing too.
    const double program_cpu_s = process_cpu_s() - cpu_before;
    // The server threads are stopped and joined before the folders and the database are checked.
    runtime.stop();
    for (auto& thread : threads) thread.join();

    if (answer["moved"] != count || !answer["errors"].empty())
      fail("the move did not move everything: " + answer.dump().substr(0, 400));
    if (files_in(b) != static_cast<std::size_t>(count)) fail(fmt::format("B holds {} files", files_in(b)));
    if (files_in(a) != 0) fail(fmt::format("A still holds {} files", files_in(a)));
    {
      auto connection = library.directory_dbs().get_pool(1).get();
      SQLite::Statement outside(*connection,
                                "SELECT COUNT(*) FROM image_files WHERE substr(original_path, 1, length(?1)) <> ?1");
      // Joining an empty name adds a trailing slash, so a path in a sibling folder such as B2 does
      // not pass as lying in B.
      outside.bind(1, (b / "").string());
      outside.executeStep();
      if (outside.getColumn(0).getInt64() != 0)
        fail(fmt::format("{} recorded paths lie outside B", outside.getColumn(0).getInt64()));
    }

    // The floor: the same tree moved by mv.
    const fs::path a2 = work / "floor" / "A";
    const fs::path b2 = work / "floor" / "B";
    // The first tree has already been moved, so mv gets a fresh one of the same size and names.
    write_files(a2, count);
    fs::create_directories(b2);
    const fs::path list = work / "floor" / "names";
    {
      // Each name ends in a NUL, as xargs -0 expects. The inner scope closes the stream, so the
      // list is fully written before xargs reads it.
      std::ofstream out(list, std::ios::binary);
      for (const auto& entry : fs::directory_iterator(a2)) out << entry.path().string() << '\0';
    }
    util::process::Options options;
    // With -t the target comes first, which lets xargs append as many names as fit to each mv.
    options.argv = {"xargs", "-0", "-a", list.string(), "mv", "-n", "-t", b2.string()};
    const auto floor_start = Clock::now();
    const auto result = util::process::run(options);
    const double floor_s = std::chrono::duration<double>(Clock::now() - floor_start).count();
    if (!result.success()) fail("mv failed: " + result.err);
    // mv -n leaves a file behind when its target name exists, so both folders are counted as well
    // as the exit status.
    if (files_in(b2) != static_cast<std::size_t>(count) || files_in(a2) != 0) fail("mv did not move everything");

    const double program_rate = count / program_s;
    const double floor_rate = count / floor_s;
    std::cout << fmt::format("batch move of {} files A -> B (one file system)\n", count);
    std::cout << fmt::format("  program   {:>10.0f} files/s   ({:.3f} s, {:.3f} s of CPU)\n", program_rate, program_s,
                             program_cpu_s);
    std::cout << fmt::format("  mv floor  {:>10.0f} files/s   ({:.3f} s)\n", floor_rate, floor_s);
    // Times are divided, not rates: 0.5 s against 0.25 s prints 2.00x. Missing the goal does not
    // change the exit status.
    std::cout << fmt::format("  ratio     {:>10.2f}x of mv's time (goal: 2x or less)\n", program_s / floor_s);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  // By now the try block has ended and released the state and its databases. The error_code form
  // keeps a failed removal from throwing or altering the status.
  fs::remove_all(work, ignored);
  return status;
}
