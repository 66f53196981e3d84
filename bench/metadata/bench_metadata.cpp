// Generation metadata at scale, each figure beside a floor measured in the
// same run:
//   1. re-extraction of one directory (the request's blocking body, on a
//      library made by bench/make-library) beside inserting the same payload
//      rows into task_queue in one transaction with the sqlite3 CLI; goal: 5x.
//   2. extract_metadata tasks over generated A1111 PNGs, run by the queue's
//      workers with the program's bodies, beside no-op tasks on as many
//      workers; goal: 2x.
//
//   quillmarsh_bench_metadata <library root> <scratch folder>
//
// Per-task log lines are turned down to warnings so the figures measure the
// work, not the logger.
#include "app/state.h"
#include "db/sqlite_process.h"
#include "routes/directories/reextract.h"
#include "services/task_queue.h"
#include "util/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
namespace tq = services::task_queue;

// Shared by both halves of bench_extraction, so the two rates divide the same count. It is also
// the highest image id written there.
constexpr std::int64_t EXTRACTION_TASKS = 5000;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Counts claimed tasks as well as waiting ones. With 'pending' alone the count would reach zero
// while workers were still running their last tasks, and the clock would stop early.
std::int64_t open_tasks(const app::AppState& state) {
  auto connection = state.libraries.primary()->pool().get();
  return connection->execAndGet("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')")
      .getInt64();
}

// Polls every 10 ms, so a measured time can run over by about one poll. There is no timeout: with
// open tasks and no running workers it waits for good.
void wait_for_queue(const app::AppState& state) {
  while (open_tasks(state) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Builds an SQL string literal: wraps the text in single quotes and doubles each one inside, so
// it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Lets the request fill task_queue, reads the payloads back, then has the CLI write the same ones.
// No workers are started here, so the queued rows stay put for reading. The library is left
// changed: its old queue rows are gone and the CLI's pending ones remain.
void bench_reextract(const std::filesystem::path& root, const std::filesystem::path& scratch) {
  auto state = app::AppState::create(root, 0, 1);
  auto library = state->libraries.primary();
  const services::visibility::Viewer host{server::middleware::access_control::AccessScope::Localhost, false};

  // The library is opened before the clock starts, so opening it does not count against the
  // request. The 1 is the directory re-extracted, so the library needs a directory with that id.
  const auto start = Clock::now();
  const auto answer = routes::directories::reextract_metadata_blocking(*state, *library, 1, host);
  const auto request_time = Clock::now() - start;

  // The floor: the same payloads written by the sqlite3 CLI in one transaction.
  std::vector<std::string> payloads;
  {
    // The inner scope hands the connection back before the sqlite3 process writes to the same
    // database file.
    auto connection = library->pool().get();
    SQLite::Statement rows(*connection, "SELECT payload FROM task_queue WHERE task_type = 'extract_metadata'");
    while (rows.executeStep()) payloads.push_back(rows.getColumn(0).getString());
    // Empties the table so that the CLI does not insert on top of the rows the request wrote.
    connection->exec("DELETE FROM task_queue");
  }
  const auto sql = scratch / "insert.sql";
  {
    // The scope closes the stream, which flushes the whole script to disk before the shell opens
    // it.
    std::ofstream out(sql);
    // Without this BEGIN each INSERT would commit by itself, making the floor much slower and the
    // ratio look better than it is.
    out << "BEGIN;\n";
    for (const auto& payload : payloads)
      out << "INSERT INTO task_queue (task_type, payload, status, priority) VALUES ('extract_metadata', "
          << quoted(payload) << ", 'pending', 1);\n";
    out << "COMMIT;\n";
  }
  // The floor's time includes starting the shell and the sqlite3 process.
  const auto cli_start = Clock::now();
  const std::string command =
      fmt::format("sqlite3 {} < {}", quoted((root / "library.db").string()), quoted(sql.string()));
  // A CLI that could not run would return quickly and give a meaningless floor, so a non-zero
  // status ends the bench.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the sqlite3 CLI failed");
  const auto cli_time = Clock::now() - cli_start;
  std::filesystem::remove(sql);

  // A request of 0.5 s beside a CLI run of 0.2 s gives 2.50x and "ok"; 1.2 s would give 6.00x. The
  // verdict is printed and does not change the exit status.
  const double ratio = seconds(request_time) / seconds(cli_time);
  fmt::print("reextract-metadata  {} rows, {} queued  request {:.3f} s  sqlite3 one transaction {:.3f} s  "
             "{:.2f}x the floor (goal 5x) {}\n",
             answer["total_images"].get<std::int64_t>(), answer["queued"].get<std::int64_t>(), seconds(request_time),
             seconds(cli_time), ratio, ratio <= 5.0 ? "ok" : "SLOWER THAN THE GOAL");
}

// Frames one PNG chunk: length, type, data, CRC. The length counts the data alone while the CRC
// covers type and data, so an empty IEND has length 0 and takes 12 bytes.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(data.size());
  // Shifts of 24, 16, 8 and 0 write the big-endian order PNG requires whatever the machine's own
  // order; 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  const std::string body = std::string(type) + std::string(data);
  out += body;
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xFF);
  return out;
}

// A real 1x1 grey PNG with an A1111 `parameters` text.
std::string a1111_png(std::int64_t n) {
  // Width 1, height 1, 8 bits per sample, colour type 0 (grey). The explicit 13 is needed because
  // the text starts with a zero byte, where a plain C string would end.
  const std::string header("\0\0\0\1\0\0\0\1\x08\x00\x00\x00\x00", 13);
  // One scanline: filter byte 0, then the single grey sample 0x80.
  const std::string row("\0\x80", 2);
  // compressBound gives the largest size the result can have. compress then stores the real size
  // in the same variable, and the resize below cuts the unused tail.
  uLongf size = compressBound(static_cast<uLong>(row.size()));
  std::string pixels(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(pixels.data()), &size, reinterpret_cast<const Bytef*>(row.data()),
             static_cast<uLong>(row.size()));
  pixels.resize(size);
  // The seed differs per picture (picture 1 gets 1000001), and bench_extraction later counts the
  // rows whose seed was stored.
  const std::string text = fmt::format(
      "masterpiece, a lighthouse number {} on a cliff at dusk, highly detailed\nNegative prompt: blurry, lowres\n"
      "Steps: 30, Sampler: DPM++ 2M Karras, CFG scale: 7.5, Seed: {}, Size: 512x768, Model hash: 1a2b3c, "
      "Model: dreamshaper_8",
      n, 1000000 + n);
  // In a tEXt chunk a zero byte separates the keyword from the text, hence the '\0' added as a
  // character of its own.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
         chunk("tEXt", std::string("parameters") + '\0' + text) + chunk("IDAT", pixels) + chunk("IEND", "");
}

// Builds its own library of pictures, then runs the queue twice with equal task counts: real
// extraction first, empty bodies second. The rows use fixed ids, so start without a queue-library
// left by an earlier run.
void bench_extraction(const std::filesystem::path& scratch) {
  const auto root = scratch / "queue-library";
  const auto pictures = scratch / "pictures";
  std::filesystem::create_directories(pictures);
  auto state = app::AppState::create(root, 0, 1);
  auto library = state->libraries.primary();
  {
    auto connection = library->pool().get();
    connection->exec(fmt::format("INSERT INTO watch_directories (id, path, name) VALUES (1, {}, 'Pictures')",
                                 quoted(pictures.string())));
  }
  std::vector<tq::TaskRequest> extraction;
  {
    auto pool = library->directory_dbs().get_pool(1, db::OpenMode::OpenOrCreate);
    auto connection = pool.get();
    // One transaction spans all the inserts, which avoids a commit per row; an exception before
    // commit() rolls them back.
    SQLite::Transaction transaction(*connection);
    SQLite::Statement image(*connection, "INSERT INTO images (id, filename, file_hash) VALUES (?1, ?2, ?3)");
    SQLite::Statement file(*connection,
                           "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (?1, ?2, 'png')");
    for (std::int64_t n = 1; n <= EXTRACTION_TASKS; ++n) {
      const auto path = pictures / fmt::format("picture-{:05}.png", n);
      // The temporary stream closes at the end of the statement, so the picture is complete on
      // disk before its task exists.
      std::ofstream(path, std::ios::binary) << a1111_png(n);
      // A made-up hash, unique because n is added to a constant: n = 1 gives be4c000000000001. The
      // file's content is not hashed.
      const auto hash = fmt::format("{:016x}", 0xbe4c000000000000ULL + static_cast<std::uint64_t>(n));
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      image.reset();
      image.bind(1, n);
      image.bind(2, hash + ".png");
      image.bind(3, hash);
      image.exec();
      file.reset();
      file.bind(1, n);
      file.bind(2, path.string());
      file.exec();
      // The payload repeats the image id and path of the two rows just inserted, so task and
      // database agree.
      extraction.push_back({"extract_metadata",
                            {{"directory_id", 1}, {"image_id", n}, {"image_path", path.string()}},
                            1,
                            n});
    }
    transaction.commit();
  }
  const auto workers = tq::resolve_worker_count(*library);

  // Queued before the clock starts: the time covers starting the workers and running the tasks,
  // not inserting them.
  tq::enqueue_tasks(*state, extraction);
  const auto extract_start = Clock::now();
  tq::start_task_queue(state, {});
  wait_for_queue(*state);
  const auto extract_time = Clock::now() - extract_start;
  // Workers left running would pick up the no-op tasks as soon as they are queued, before the
  // second clock starts and with the program's own tag body.
  tq::stop_task_queue(*state);
  // Printed beside the task count, so a fast run that stored few results shows up.
  const auto stored = library->directory_dbs().get_pool(1).get()->execAndGet(
      "SELECT COUNT(*) FROM images WHERE seed IS NOT NULL").getInt64();

  // The floor: as many no-op tasks, claimed and finished by as many workers.
  std::vector<tq::TaskRequest> noop;
  for (std::int64_t n = 1; n <= EXTRACTION_TASKS; ++n)
    noop.push_back({"tag", {{"directory_id", 1}, {"image_id", n}}, 1, n});
  tq::enqueue_tasks(*state, noop);
  tq::QueueOptions options;
  // With an empty body, what remains is the queue's own cost of claiming and finishing a task.
  options.bodies.tag = [](const tq::TaskRun&, const tq::TagRequest&) {};
  const auto noop_start = Clock::now();
  tq::start_task_queue(state, options);
  wait_for_queue(*state);
  const auto noop_time = Clock::now() - noop_start;
  tq::stop_task_queue(*state);

  const double extract_rate = static_cast<double>(EXTRACTION_TASKS) / seconds(extract_time);
  const double noop_rate = static_cast<double>(EXTRACTION_TASKS) / seconds(noop_time);
  // The task counts are equal, so this is also extraction time over no-op time: 2000 tasks/s
  // beside 3000 gives 1.50x, within the goal.
  const double ratio = noop_rate / extract_rate;
  fmt::print(
      "extract_metadata    {} tasks ({} stored), {} workers  {:.0f} tasks/s  no-op tasks {:.0f} tasks/s  "
      "{:.2f}x the floor (goal 2x) {}\n",
      EXTRACTION_TASKS, stored, workers, extract_rate, noop_rate, ratio, ratio <= 2.0 ? "ok" : "SLOWER THAN THE GOAL");
}

}  // namespace

// Returns 2 for missing arguments and 1 when a bench throws. A missed goal still returns 0.
int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc < 3) {
    fmt::print(stderr, "usage: {} <library root> <scratch folder>\n", argv[0]);
    return 2;
  }
  util::log::install_default_sinks();
  util::log::set_level(spdlog::level::warn);
  try {
    const std::filesystem::path scratch = argv[2];
    std::filesystem::create_directories(scratch);
    bench_reextract(argv[1], scratch);
    bench_extraction(scratch);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
    return 1;
  }
  return 0;
}
