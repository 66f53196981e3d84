// Tagging throughput at a real model's speed, beside the floor measured in
// the same run:
//
//   tagger   a fixture Auto Tagger on a loopback port that answers
//            POST /predict after 50 ms with 30 tags drawn from a vocabulary
//            of 5,000 names (the same request body always gets the same tags)
//   floor    8 client threads asking it in a loop for a fixed time: the
//            most answers per second 8 callers can get from it
//   queue    the program's task queue with 8 workers tagging every image of
//            a fresh library (1, then 100 directory databases), from its
//            start until the task table shows every task ended
//
// The ratio is floor rate / queue rate; goal: within 1.25x for both
// libraries, so that storing a prediction (one process-wide lock, a recount
// of post_count over every directory database) stays hidden behind the wait
// for the model. Any failure (a task that does not end completed, links or
// counts that are not what the answers asked for, a floor answer that is not
// 200) says why and exits 1.
//
//   quillmarsh_bench_tag_throughput [tasks per library]   (default 2,000)
#include "app/state.h"
#include "db/directory_db.h"
#include "server/upstream_pool.h"
#include "services/enrichment/tagging.h"
#include "services/task_queue.h"
#include "util/log.h"

#include "../http_client.h"
#include "../serve_in_process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace quillmarsh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace queue = services::task_queue;

constexpr double GOAL = 1.25;
constexpr std::size_t WORKERS = 8;
constexpr std::size_t FLOOR_CLIENTS = 8;
constexpr auto FLOOR_TIME = 8s;
constexpr auto MODEL_DELAY = 50ms;
constexpr std::size_t VOCABULARY = 5000;
constexpr std::size_t TAGS_PER_ANSWER = 30;
constexpr std::size_t DEFAULT_TASKS = 2000;
// A run that takes this long is stuck, not slow.
constexpr auto GIVE_UP = 15min;
constexpr const char* TOKEN = "bench-token";

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// --- The fixture tagger ------------------------------------------------------

// Names built from shared syllables (three base-20 digits of the index; 5,000
// needs no more), so every name is distinct and already in the form the
// catalogue stores.
std::vector<std::string> make_vocabulary() {
  constexpr std::array<const char*, 20> syllables = {"ka", "ri", "mo", "sen", "ta", "lu", "vi", "do", "ne", "shi",
                                                     "ar", "el", "po", "zu", "gra", "fe", "bo", "min", "ya", "tor"};
  static_assert(VOCABULARY <= 20 * 20 * 20);
  std::vector<std::string> names;
  names.reserve(VOCABULARY);
  for (std::size_t i = 0; i < VOCABULARY; ++i) {
    const std::size_t a = i % 20, b = (i / 20) % 20, c = i / 400;
    names.push_back(fmt::format("{}{}_{}", syllables[c], syllables[a], syllables[b]));
  }
  return names;
}

// A model's sidecar as far as the queue can tell: each connection is served
// on its own (a timer, not a sleeping thread, holds each answer back), so
// answers to concurrent callers are not serialised.
class FixtureTagger {
 public:
  FixtureTagger() : vocabulary_(make_vocabulary()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int k = 0; k < 2; ++k) threads_.emplace_back([this] { io_.run(); });
  }
  ~FixtureTagger() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  FixtureTagger(const FixtureTagger&) = delete;
  FixtureTagger& operator=(const FixtureTagger&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::uint64_t answered() const { return answered_.load(); }

  // 30 distinct names; the generator is seeded from the request body, so an
  // image gets the same tags however the workers interleave.
  std::string answer_for(std::string_view body) const {
    std::uint64_t seed = 1469598103934665603ULL;
    for (const unsigned char c : body) seed = (seed ^ c) * 1099511628211ULL;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> confidence(0.35, 1.0);
    std::vector<std::size_t> picked;
    while (picked.size() < TAGS_PER_ANSWER) {
      const std::size_t index = random() % VOCABULARY;
      if (std::find(picked.begin(), picked.end(), index) == picked.end()) picked.push_back(index);
    }
    constexpr std::array<const char*, 5> categories = {"general", "character", "copyright", "artist", "meta"};
    auto tags = nlohmann::json::array();
    for (const auto index : picked)
      tags.push_back({{"name", vocabulary_[index]},
                      {"confidence", std::round(confidence(random) * 10000) / 10000},
                      {"category", categories[index % 7 < 3 ? std::size_t{0} : index % 5]}});
    return nlohmann::json{{"tags", std::move(tags)}}.dump();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    constexpr auto with_error = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    asio::steady_timer delay(stream.get_executor());
    for (;;) {
      http::request<http::string_body> request;
      auto [read_error, read] = co_await http::async_read(stream, buffer, request, with_error);
      if (read_error) break;
      const auto due = Clock::now() + MODEL_DELAY;
      http::response<http::string_body> response;
      response.version(11);
      if (request.method() != http::verb::post || request.target() != "/predict") {
        response.result(http::status::not_found);
        response.body() = R"({"detail":"Not Found"})";
      } else if (request["X-Quillmarsh-Sidecar-Token"] != TOKEN) {
        response.result(http::status::unauthorized);
        response.body() = R"({"detail":"Unauthorized"})";
      } else {
        response.result(http::status::ok);
        response.body() = answer_for(request.body());
      }
      response.set(http::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      delay.expires_at(due);
      co_await delay.async_wait(with_error);
      auto [write_error, written] = co_await http::async_write(stream, response, with_error);
      if (write_error) break;
      answered_.fetch_add(1);
      if (!response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  std::vector<std::string> vocabulary_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> answered_{0};
  std::vector<std::thread> threads_;
};

// --- The floor ---------------------------------------------------------------

// Answers per second for FLOOR_CLIENTS callers on kept-alive connections,
// asking with bodies of the shape the tag task sends.
double floor_rate(const FixtureTagger& tagger) {
  std::atomic<std::uint64_t> answers{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mutex;
  const auto began = Clock::now();
  const auto deadline = began + FLOOR_TIME;
  std::vector<std::thread> clients;
  for (std::size_t k = 0; k < FLOOR_CLIENTS; ++k) {
    clients.emplace_back([&, k] {
      try {
        bench::HttpClient client(tagger.port());
        for (std::uint64_t n = 0; Clock::now() < deadline && !failed; ++n) {
          const auto image = static_cast<std::int64_t>(1000000 * (k + 1) + n);
          const std::string body =
              nlohmann::json{{"file_path", fmt::format("/floor/{}.png", image)}, {"image_id", image}}.dump();
          auto request = client.prepare(http::verb::post, "/predict", body, {{"X-Quillmarsh-Sidecar-Token", TOKEN}});
          request.set(http::field::content_type, "application/json");
          const auto answer = client.expect(request);
          if (answer.body().empty()) throw std::runtime_error("an empty answer");
          answers.fetch_add(1);
        }
      } catch (const std::exception& error) {
        std::lock_guard lock(failure_mutex);
        if (!failed.exchange(true)) failure = error.what();
      }
    });
  }
  for (auto& client : clients) client.join();
  const auto elapsed = Clock::now() - began;
  if (failed) throw std::runtime_error("floor client failed: " + failure);
  return static_cast<double>(answers.load()) / seconds(elapsed);
}

// --- The library -------------------------------------------------------------

fs::path temporary_directory(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  return pattern;
}

struct Library {
  std::shared_ptr<app::AppState> state;
  std::vector<queue::TaskRequest> tasks;
  std::vector<std::int64_t> directory_ids;
};

// A fresh primary library under `root` with `directories` watched
// directories, each with its database and its share of `images` untagged
// pictures whose files exist (a few bytes each: the tagger never reads
// them, the task only checks that the path is a regular file).
Library make_library(const fs::path& root, std::size_t directories, std::size_t images) {
  Library made;
  made.state = app::AppState::create(root / "data", 0);
  auto library = made.state->libraries.primary();
  std::size_t serial = 0;
  for (std::size_t d = 0; d < directories; ++d) {
    const fs::path folder = root / "media" / fmt::format("folder-{:03}", d + 1);
    fs::create_directories(folder);
    std::int64_t directory_id = 0;
    {
      auto connection = library->pool().get();
      SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)");
      insert.bind(1, folder.string());
      insert.bind(2, folder.filename().string());
      insert.exec();
      directory_id = connection->getLastInsertRowid();
    }
    made.directory_ids.push_back(directory_id);
    auto pool = library->directory_dbs().get_pool(directory_id, db::OpenMode::OpenOrCreate);
    auto connection = pool.get();
    SQLite::Transaction transaction(*connection);
    SQLite::Statement image(*connection, "INSERT INTO images (filename, original_filename, file_hash, file_size) "
                                         "VALUES (?1, ?2, ?3, ?4)");
    SQLite::Statement file(*connection, "INSERT INTO image_files (image_id, original_path, file_extension) "
                                        "VALUES (?1, ?2, 'png')");
    const std::size_t share = images / directories + (d < images % directories ? 1 : 0);
    for (std::size_t i = 0; i < share; ++i, ++serial) {
      const std::string hash = fmt::format("{:016x}", 0xb3c4000000000000ULL + serial);
      const fs::path path = folder / fmt::format("picture-{:05}.png", i);
      std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n" << hash;
      image.reset();
      image.bind(1, hash + ".png");
      image.bind(2, path.filename().string());
      image.bind(3, hash);
      image.bind(4, static_cast<std::int64_t>(fs::file_size(path)));
      image.exec();
      const std::int64_t image_id = connection->getLastInsertRowid();
      file.reset();
      file.bind(1, image_id);
      file.bind(2, path.string());
      file.exec();
      made.tasks.push_back({std::string(queue::kTypeTag),
                            nlohmann::json{{"directory_id", directory_id}, {"image_id", image_id}}, std::nullopt,
                            image_id});
    }
    transaction.commit();
  }
  return made;
}

std::int64_t scalar(SQLite::Database& database, const std::string& sql) {
  return database.execAndGet(sql).getInt64();
}

// --- One library -------------------------------------------------------------

struct Outcome {
  std::size_t tasks = 0;
  double seconds = 0;
  double rate = 0;
};

Outcome run_queue(const FixtureTagger& tagger, std::size_t directories, std::size_t task_count) {
  const fs::path root = temporary_directory("quillmarsh-bench-tagging");
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{root};

  auto made = make_library(root, directories, task_count);
  auto& state = made.state;
  const auto queued = queue::enqueue_tasks(*state, made.tasks);
  for (const auto& id : queued)
    if (!id) throw std::runtime_error("a tag task was refused as a duplicate");

  queue::QueueOptions options;
  options.worker_count = WORKERS;
  // The guardians would only queue more of the same work; they stay asleep.
  options.timings.tag_guardian_first_wait = 24h;
  options.timings.age_guardian_first_wait = 24h;
  // As the add-on manager hands out a running sidecar; every other add-on
  // is not installed.
  options.sidecars = [url = tagger.url(), connections = std::make_shared<server::UpstreamPool>(
                                              "127.0.0.1", std::to_string(tagger.port()))](std::string_view addon)
      -> std::variant<services::SidecarAccess, std::string> {
    if (addon == queue::kAutoTaggerId) return services::SidecarAccess{url, TOKEN, connections};
    return std::string("NotInstalled");
  };

  const auto answered_before = tagger.answered();
  const auto began = Clock::now();
  queue::start_task_queue(state, std::move(options));
  std::map<std::string, std::int64_t> counts;
  for (;;) {
    counts = queue::count_tasks_by_status(*state);
    const auto ended = counts[std::string(queue::kStatusCompleted)] + counts[std::string(queue::kStatusFailed)] +
                       counts[std::string(queue::kStatusCancelled)];
    if (ended >= static_cast<std::int64_t>(task_count)) break;
    if (Clock::now() - began > GIVE_UP) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto elapsed = Clock::now() - began;
  queue::stop_task_queue(*state);

  const auto completed = counts[std::string(queue::kStatusCompleted)];
  auto library = state->libraries.primary();
  if (completed != static_cast<std::int64_t>(task_count)) {
    std::string why;
    for (const auto& failure : queue::recent_failures(*state, 3))
      why += fmt::format("\n  task {}: {}", failure.id, failure.error_message.value_or("(no message)"));
    throw std::runtime_error(
        fmt::format("{} of {} tag tasks completed ({} failed){}", completed, task_count,
                    counts[std::string(queue::kStatusFailed)], why));
  }
  const auto asked = tagger.answered() - answered_before;
  if (asked != task_count)
    fmt::print("  note: the tagger answered {} requests for {} tasks (retries)\n", asked, task_count);

  // Every answer stored: 30 automatic links per image, and post_count
  // agreeing with the links over all directory databases.
  std::int64_t links = 0;
  for (const auto id : made.directory_ids) {
    auto connection = library->directory_dbs().get_pool(id).get();
    links += scalar(*connection, "SELECT COUNT(*) FROM image_tags WHERE is_manual = 0");
  }
  const auto expected_links = static_cast<std::int64_t>(task_count * TAGS_PER_ANSWER);
  if (links != expected_links)
    throw std::runtime_error(fmt::format("{} automatic links stored, not {}", links, expected_links));
  {
    auto connection = library->pool().get();
    const auto counted = scalar(*connection, "SELECT COALESCE(SUM(post_count), 0) FROM tags");
    if (counted != expected_links)
      throw std::runtime_error(fmt::format("post_count sums to {}, not {}", counted, expected_links));
    const auto tagged = scalar(*connection, "SELECT COALESCE(SUM(tagged_count), 0) FROM watch_directories");
    if (tagged != static_cast<std::int64_t>(task_count))
      throw std::runtime_error(fmt::format("tagged_count sums to {}, not {}", tagged, task_count));
  }
  bench::shut_down(*state);
  return {task_count, seconds(elapsed), static_cast<double>(task_count) / seconds(elapsed)};
}

int run_bench(std::size_t task_count) {
  util::log::set_level(spdlog::level::warn);
  FixtureTagger tagger;
  fmt::print("Tagging at model speed: {} workers, a tagger answering after {} ms with {} of {} tags\n", WORKERS,
             MODEL_DELAY.count(), TAGS_PER_ANSWER, VOCABULARY);
  for (const std::size_t directories : {std::size_t{1}, std::size_t{100}}) {
    const double floor = floor_rate(tagger);
    const auto outcome = run_queue(tagger, directories, task_count);
    const double ratio = floor / outcome.rate;
    fmt::print(
        "{:>3} directory database{}: {} tag tasks in {:.3f} s = {:.1f}/s | floor ({} clients, {} s): {:.1f} "
        "answers/s | ratio {:.3f} (goal <= {:.2f}){}\n",
        directories, directories == 1 ? " " : "s", outcome.tasks, outcome.seconds, outcome.rate, FLOOR_CLIENTS,
        std::chrono::duration_cast<std::chrono::seconds>(FLOOR_TIME).count(), floor, ratio, GOAL,
        ratio <= GOAL ? "" : " OVER");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t task_count = DEFAULT_TASKS;
  if (argc > 2 || (argc == 2 && (task_count = std::strtoul(argv[1], nullptr, 10)) == 0)) {
    fmt::print(stderr, "usage: quillmarsh_bench_tag_throughput [tasks per library]\n");
    return 2;
  }
  try {
    return run_bench(task_count);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench/enrichment failed: {}\n", e.what());
    return 1;
  }
}
