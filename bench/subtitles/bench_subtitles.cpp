// The Whisper subtitle relays' costs, against the test Whisper sidecar (a
// fixture environment whose `uvicorn` is tests/support/fixture_sidecar, in its
// Whisper mode) on the add-on's own port, 18003:
//
//   (1) event relay latency: a held generation of 2,000 cues whose events
//       are about 200 bytes; the benchmark advances it every 2 ms, and at
//       each advance the sidecar writes the next cue event and its progress
//       event to every reader, each stamped with the wall-clock time it is
//       written (`sent_ns`). Two readers follow the same generation, one
//       through /api/settings/whisper/events/<id> and one straight from the
//       sidecar's /whisper/events/<id>; each event's time from its stamp to
//       the reader's read gives p50 and p99 of both (goal: at most 1 ms added
//       at p50 and 5 ms at p99);
//   (2) subtitle file relay: GET of a 2 MiB WebVTT file through
//       /api/settings/whisper/vtt/<id>/subtitles.vtt and straight from the
//       sidecar, in turn, p50 of 50 each, and the ratio (goal: within 1.5x);
//   (3) generate overhead: with 3 libraries of 50 watched folders each, POST
//       /api/settings/whisper/generate against a sidecar that answers at
//       once, beside the same POST /whisper/generate sent straight to it, in
//       turn, p50 of 50 each, and the difference (goal: under 5 ms added);
//       then its parts: the watched-path check and the settings section
//       timed alone, and the straight POST on a new connection each time.
//
//   quillmarsh_bench_subtitles <work root>
//
// The program serves from this process, on a runtime of its own. Every
// figure checks what it measured (statuses, sizes, every event seen by both
// readers); a wrong answer or a route that does not answer fails the run
// (exit 1), as does a missed goal ("OVER"). The port being taken refuses the
// run before anything starts.
#include "app/state.h"
#include "../http_client.h"
#include "../serve_in_process.h"
#include "addons/manager.h"
#include "db/library.h"
#include "db/sqlite_process.h"
#include "routes/settings/watched_path.h"
#include "support/addon_fixture.h"
#include "util/log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Client = bench::HttpClient;
using bench::ms_since;
using bench::percentile;
using nlohmann::json;

constexpr std::uint16_t WHISPER_PORT = 18003;
constexpr std::string_view ADDON_ID = "whisper-subtitles";
constexpr int EVENTS = 2000;
constexpr int EVENT_INTERVAL_MS = 2;
constexpr std::size_t EVENT_BYTES = 200;
constexpr double EVENT_P50_ADDED_GOAL_MS = 1;
constexpr double EVENT_P99_ADDED_GOAL_MS = 5;
constexpr std::size_t VTT_BYTES = 2 * 1024 * 1024;
constexpr int SAMPLES = 50;
constexpr double VTT_RATIO_GOAL = 1.5;
constexpr double GENERATE_ADDED_GOAL_MS = 5;
constexpr int LIBRARIES = 3;
constexpr int FOLDERS_PER_LIBRARY = 50;

const std::string SIDECAR_TOKEN_HEADER = "X-Quillmarsh-Sidecar-Token";

[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }
const char* over(bool missed) { return missed ? "  OVER" : ""; }

std::string new_stream_id() {
  static std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = random(), low = random();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
                     0x8000 | ((low >> 48) & 0x3fff), low & 0xffffffffffff);
}

// The add-on's port, asked before anything starts: the sidecar cannot move.
void refuse_when_port_taken() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code error;
  probe.open(boost::asio::ip::tcp::v4(), error);
  // As the sidecar binds: connections of an earlier run waiting out their close do not count.
  if (!error) probe.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) probe.bind({boost::asio::ip::make_address("127.0.0.1"), WHISPER_PORT}, error);
  if (error)
    wrong(fmt::format("port {} (the Whisper add-on's fixed port) is taken: {}; stop what listens there and run "
                      "the benchmark again",
                      WHISPER_PORT, error.message()));
}

// --- The program and its sidecar ---------------------------------------------

struct Setup {
  fs::path work;
  fs::path addon;
  fs::path video;
  std::shared_ptr<app::AppState> state;
  std::string secret;
};

// The Whisper mode's behaviour for the event run: EVENTS cues whose events
// come to about EVENT_BYTES each, stamped, held until the benchmark advances
// the generation.
json event_behaviour() {
  json cues = json::array();
  // A cue's event is its type, stream id, times, text and stamp: the text makes up the rest.
  const std::string text(EVENT_BYTES - 150, 'x');
  for (int k = 0; k < EVENTS; ++k)
    cues.push_back({{"start", k * 0.5}, {"end", k * 0.5 + 0.5}, {"text", fmt::format("{:04} {}", k, text)}});
  return json{{"whisper", {{"cues", cues}, {"events_stamped", true}, {"start_paused", true}}}};
}

Setup set_up(const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  Setup setup;
  setup.work = work;
  setup.addon = test::make_fixture_addon(work, ADDON_ID, json{{"whisper", json::object()}});

  setup.state = app::AppState::create(work, 0);
  // The catalogue's port: the sidecar listens where the program expects the add-on.
  setup.state->addon_manager = std::make_shared<addons::manager::AddonManager>(addons::manager::ManagerOptions{
      .data_dir = work, .blocking_pool = setup.state->blocking_pool, .settings = setup.state->settings});

  // 3 libraries of 50 watched folders; the video lies in the last folder.
  for (int l = 0; l < LIBRARIES; ++l) {
    std::shared_ptr<db::library::Library> library = setup.state->libraries.primary();
    if (l > 0) {
      const fs::path root = work / fmt::format("library-{}", l);
      fs::create_directories(root);
      library = db::library::Library::open(root, fmt::format("Library {}", l));
      setup.state->libraries.register_mounted(library);
    }
    auto connection = library->pool().get();
    for (int f = 0; f < FOLDERS_PER_LIBRARY; ++f) {
      const fs::path folder = work / "media" / fmt::format("library-{}", l) / fmt::format("folder-{:02}", f);
      fs::create_directories(folder);
      SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, 'Media')");
      insert.bind(1, folder.string());
      insert.exec();
      setup.video = folder / "clip.mp4";
    }
  }
  std::ofstream(setup.video) << "the test sidecar never reads this\n";
  return setup;
}

void start_sidecar(Setup& setup, std::uint16_t port) {
  Client client(port);
  const auto answer = client.send(http::verb::post, fmt::format("/api/addons/{}/start", ADDON_ID));
  if (answer.result() != http::status::ok)
    wrong(fmt::format("starting the Whisper add-on answered {}: {}", answer.result_int(), answer.body().substr(0, 300)));
  const auto endpoint = addons::manager::running_sidecar_endpoint(*setup.state->addon_manager, ADDON_ID);
  if (!endpoint) wrong("the Whisper add-on did not start");
  if (!endpoint->base_url.ends_with(fmt::format(":{}", WHISPER_PORT)))
    wrong("the Whisper add-on runs at " + endpoint->base_url + ", not on its own port");
  setup.secret = endpoint->token;
}

http::request<http::string_body> json_post(const Client& client, const std::string& target, const json& body,
                                           const Client::Headers& headers = {}) {
  auto request = client.prepare(http::verb::post, target, body.dump(), headers);
  request.set(http::field::content_type, "application/json");
  return request;
}

// POST generate through the program; the answer's stream id, or what it said instead.
struct Generated {
  std::optional<std::string> stream_id;
  std::string said;
};
Generated generate_through(std::uint16_t port, const Setup& setup) {
  Client program(port);
  const auto answer = program.send(json_post(program, "/api/settings/whisper/generate", {{"file_path", setup.video}}));
  if (answer.result() != http::status::ok)
    return {std::nullopt, fmt::format("{} {}", answer.result_int(), answer.body().substr(0, 300))};
  const auto body = json::parse(answer.body(), nullptr, false);
  if (!body.is_object() || !body.contains("stream_id") || !body["stream_id"].is_string())
    return {std::nullopt, "200 without a stream_id: " + answer.body().substr(0, 300)};
  return {body["stream_id"].get<std::string>(), {}};
}

// --- (1) event relay latency ---------------------------------------------------

// One reader of an event stream: reads as the bytes come, and takes every
// `data:` event's wall-clock latency from its `sent_ns` stamp.
class EventReader {
 public:
  EventReader(std::uint16_t port, std::string target, Client::Headers headers)
      : port_(port), target_(std::move(target)), headers_(std::move(headers)) {}

  void start() {
    thread_ = std::thread([this] {
      try {
        run();
      } catch (const std::exception& e) {
        finish(e.what());
      }
    });
  }
  // Waits until the answer's head came (true when it is a 200 event stream).
  bool wait_for_head(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return head_ || done_; });
    return head_ && status_ == 200;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~EventReader() {
    if (thread_.joinable()) {
      boost::system::error_code ignored;
      stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      thread_.join();
    }
  }

  std::string describe() const {
    std::lock_guard lock(mutex_);
    return fmt::format("status {}, {} stamped events, last type \"{}\"{}", status_, latencies_ms_.size(), last_type_,
                       failure_.empty() ? "" : ", " + failure_);
  }
  const std::vector<double>& latencies_ms() const { return latencies_ms_; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::string& last_type() const { return last_type_; }
  std::size_t cues() const { return cues_; }
  // The mean size of a cue event on the wire, "data: " to its blank line.
  std::size_t cue_bytes() const { return cues_ == 0 ? 0 : cue_bytes_ / cues_; }
  const std::string& head_text() const { return head_text_; }

 private:
  void run() {
    stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
    http::request<http::empty_body> request{http::verb::get, target_, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    request.set(http::field::accept, "text/event-stream");
    for (const auto& [name, value] : headers_) request.set(name, value);
    http::write(stream_, request);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(stream_, buffer, parser);
    {
      std::lock_guard lock(mutex_);
      status_ = parser.get().result_int();
      head_text_ = std::string(parser.get()[http::field::content_type]);
      head_ = true;
    }
    changed_.notify_all();

    std::array<char, 64 * 1024> piece{};
    std::string pending;
    boost::system::error_code error;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      http::read_some(stream_, buffer, parser, error);
      const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      if (error == http::error::need_buffer) error = {};
      const std::size_t got = piece.size() - parser.get().body().size;
      pending.append(piece.data(), got);
      if (take_events(pending, now_ns)) break;
      if (error) break;
    }
    finish(error && error != http::error::end_of_stream && error != boost::asio::error::eof ? error.message() : "");
  }

  // Takes the complete events in `pending`; true after the stream's last one.
  bool take_events(std::string& pending, std::int64_t now_ns) {
    std::size_t end;
    bool last = false;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      const std::string block = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (!block.starts_with("data: ")) continue;  // a keep-alive comment
      const auto event = json::parse(block.substr(6), nullptr, false);
      if (!event.is_object()) continue;
      const std::string type = event.value("type", "");
      std::lock_guard lock(mutex_);
      last_type_ = type;
      if (type == "cue") {
        ++cues_;
        cue_bytes_ += block.size() + 2;
      }
      if (event.contains("sent_ns") && event["sent_ns"].is_number_integer()) {
        latencies_ms_.push_back(static_cast<double>(now_ns - event["sent_ns"].get<std::int64_t>()) / 1e6);
        texts_.push_back(type == "cue" ? event.value("text", "") : type);
      }
      if (type == "completed" || type == "error" || type == "stopped") last = true;
    }
    return last;
  }

  void finish(std::string failure) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(failure);
      done_ = true;
    }
    changed_.notify_all();
  }

  std::uint16_t port_;
  std::string target_;
  Client::Headers headers_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_{io_};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool head_ = false;
  bool done_ = false;
  int status_ = 0;
  std::string head_text_;
  std::string last_type_;
  std::string failure_;
  std::vector<double> latencies_ms_;
  std::vector<std::string> texts_;
  std::size_t cues_ = 0;
  std::size_t cue_bytes_ = 0;
};

bool bench_events(Setup& setup, std::uint16_t port) {
  test::set_fixture_behaviour(setup.work, ADDON_ID, event_behaviour());
  const auto generated = generate_through(port, setup);
  // The generation holds its cues from here on; a short fixture.json keeps the sidecar's reading of it at every
  // request cheap while it sends.
  test::set_fixture_behaviour(setup.work, ADDON_ID, json{{"whisper", {{"events_stamped", true}, {"start_paused", true}}}});
  if (!generated.stream_id) {
    std::cout << "event relay latency: not measured: POST /api/settings/whisper/generate answers " << generated.said
              << "\n";
    return true;
  }
  const std::string& id = *generated.stream_id;
  EventReader through(port, fmt::format("/api/settings/whisper/events/{}", id), {});
  EventReader straight(WHISPER_PORT, fmt::format("/whisper/events/{}", id), {{SIDECAR_TOKEN_HEADER, setup.secret}});
  through.start();
  straight.start();
  if (!through.wait_for_head(10s)) {
    std::cout << "event relay latency: not measured: GET /api/settings/whisper/events/<id> answers "
              << through.describe() << "\n";
    return true;
  }
  if (!straight.wait_for_head(10s)) wrong("the sidecar's event stream answered " + straight.describe());
  if (through.head_text().find("text/event-stream") == std::string::npos)
    wrong("the events route answered content type \"" + through.head_text() + "\"");
  // The sidecar takes a reader's place in the event list just after its head: a moment for both to have done so.
  // A reader that still missed an event fails the run below.
  std::this_thread::sleep_for(200ms);

  // The generation is held: each advance makes the sidecar write the next cue with its progress event, to every
  // reader at once, paced from here on a fixed schedule.
  Client sidecar(WHISPER_PORT);
  const auto advance =
      json_post(sidecar, "/whisper/_advance", {{"stream_id", id}}, {{SIDECAR_TOKEN_HEADER, setup.secret}});
  const auto began = Clock::now();
  for (int k = 0; k < EVENTS; ++k) {
    std::this_thread::sleep_until(began + k * std::chrono::milliseconds(EVENT_INTERVAL_MS));
    sidecar.expect(advance);
  }
  const double sending_ms = ms_since(began);

  through.join();
  straight.join();
  if (through.last_type() != "completed" || straight.last_type() != "completed" ||
      through.cues() != static_cast<std::size_t>(EVENTS) || through.texts() != straight.texts())
    wrong(fmt::format("the readers did not both see every event: through the route {}; straight {}",
                      through.describe(), straight.describe()));

  const auto& a = through.latencies_ms();
  const auto& b = straight.latencies_ms();
  const double p50_through = percentile(a, 0.5), p50_straight = percentile(b, 0.5);
  const double p99_through = percentile(a, 0.99), p99_straight = percentile(b, 0.99);
  const double added_p50 = p50_through - p50_straight, added_p99 = p99_through - p99_straight;
  const bool missed_p50 = added_p50 > EVENT_P50_ADDED_GOAL_MS, missed_p99 = added_p99 > EVENT_P99_ADDED_GOAL_MS;
  std::cout << fmt::format(
      "event relay latency, {} cue events of {} bytes (each with its progress event; {} events in all), one every "
      "{:.2f} ms, send to read: through the route p50 {:.3f} ms, p99 {:.3f} ms; straight p50 {:.3f} ms, p99 {:.3f} "
      "ms; added p50 {:.3f} ms (goal: at most {:.0f} ms){}, p99 {:.3f} ms (goal: at most {:.0f} ms){}\n",
      through.cues(), through.cue_bytes(), a.size(), sending_ms / EVENTS, p50_through, p99_through, p50_straight,
      p99_straight, added_p50, EVENT_P50_ADDED_GOAL_MS, over(missed_p50), added_p99, EVENT_P99_ADDED_GOAL_MS,
      over(missed_p99));
  if (missed_p50 || missed_p99)
    std::cout << "event relay latency: the relay adds more than its goal to an event's way\n";
  return missed_p50 || missed_p99;
}

// --- (2) subtitle file relay ---------------------------------------------------

// A WebVTT file of exactly `bytes`: cues of about 100 bytes, the last one's
// text padded to the length.
std::string vtt_of(std::size_t bytes) {
  std::string text = "WEBVTT\n\n";
  for (int k = 0;; ++k) {
    const int s = k % 3600;
    std::string cue = fmt::format("{:02}:{:02}:{:02}.000 --> {:02}:{:02}:{:02}.900\nCue {} of the benchmark's file, long "
                                  "enough for a line.\n\n",
                                  s / 3600, (s / 60) % 60, s % 60, s / 3600, (s / 60) % 60, s % 60, k);
    if (text.size() + cue.size() + 200 > bytes) {
      const std::string head = fmt::format("01:00:00.000 --> 01:00:01.000\n");
      text += head;
      text += std::string(bytes - text.size() - 2, 'x');
      text += "\n\n";
      return text;
    }
    text += cue;
  }
}

bool fetch_vtt(Client& client, const http::request<http::string_body>& request, const std::string& expected) {
  const auto answer = client.send(request);
  if (answer.result() != http::status::ok || answer.body() != expected)
    wrong(fmt::format("{} answered {} with {} bytes (expected {} bytes)", std::string(request.target()),
                      answer.result_int(), answer.body().size(), expected.size()));
  return true;
}

bool bench_vtt(Setup& setup, std::uint16_t port) {
  test::set_fixture_behaviour(setup.work, ADDON_ID, json{{"whisper", {{"cached", true}}}});
  const auto generated = generate_through(port, setup);
  if (!generated.stream_id) {
    std::cout << "subtitle file relay: not measured: POST /api/settings/whisper/generate answers " << generated.said
              << "\n";
    return true;
  }
  const std::string& id = *generated.stream_id;
  // The sidecar serves the file as it lies on disk: the benchmark's file replaces the fixture's short one.
  const std::string file = vtt_of(VTT_BYTES);
  const fs::path on_disk = setup.addon / "whisper-out" / (id + ".vtt");
  if (!fs::exists(on_disk)) wrong("the sidecar wrote no file at " + on_disk.string());
  {
    const fs::path part = on_disk.string() + ".part";
    std::ofstream(part, std::ios::binary) << file;
    fs::rename(part, on_disk);
  }

  const std::string through_target = fmt::format("/api/settings/whisper/vtt/{}/subtitles.vtt", id);
  Client program(port);
  Client sidecar(WHISPER_PORT);
  {
    const auto first = program.send(http::verb::get, through_target);
    if (first.result() != http::status::ok || first.body() != file) {
      std::cout << fmt::format("subtitle file relay: not measured: GET {} answers {} with {} bytes: {}\n",
                               through_target, first.result_int(), first.body().size(), first.body().substr(0, 200));
      return true;
    }
  }
  const auto through = program.prepare(http::verb::get, through_target);
  const auto straight = sidecar.prepare(http::verb::get, fmt::format("/whisper/vtt/{}/subtitles.vtt", id), {},
                                        {{SIDECAR_TOKEN_HEADER, setup.secret}});
  for (int k = 0; k < 3; ++k) {
    fetch_vtt(program, through, file);
    fetch_vtt(sidecar, straight, file);
  }
  std::vector<double> through_ms, straight_ms;
  for (int k = 0; k < SAMPLES; ++k) {
    auto start = Clock::now();
    fetch_vtt(program, through, file);
    through_ms.push_back(ms_since(start));
    start = Clock::now();
    fetch_vtt(sidecar, straight, file);
    straight_ms.push_back(ms_since(start));
  }
  const double p50_through = percentile(through_ms, 0.5), p50_straight = percentile(straight_ms, 0.5);
  const auto mbs = [](double ms) { return static_cast<double>(VTT_BYTES) / 1e6 / (ms / 1000.0); };
  const double ratio = p50_through / p50_straight;
  const bool missed = ratio > VTT_RATIO_GOAL;
  std::cout << fmt::format(
      "subtitle file relay, 2 MiB WebVTT, p50 of {}: through the route {:.2f} ms ({:.0f} MB/s), straight {:.2f} ms "
      "({:.0f} MB/s), ratio {:.2f}x (goal: at most {:.1f}x){}\n",
      SAMPLES, p50_through, mbs(p50_through), p50_straight, mbs(p50_straight), ratio, VTT_RATIO_GOAL, over(missed));
  return missed;
}

// --- (3) generate overhead -----------------------------------------------------

bool bench_generate(Setup& setup, std::uint16_t port) {
  // An answer from the table: no generation starts, so the sidecar answers at once.
  const json answer{{"cached", true},        {"completed", true},       {"cue_format", "vtt"},
                    {"cue_path", "/tmp/x.vtt"}, {"source_type", "whisper"}, {"stream_id", "from-the-table"}};
  test::set_fixture_behaviour(setup.work, ADDON_ID, json{{"whisper", json::object()}});
  test::set_fixture_answers(setup.work, ADDON_ID, {{.path = "/whisper/generate", .json = answer}});

  Client program(port);
  Client sidecar(WHISPER_PORT);
  const auto through_request = json_post(program, "/api/settings/whisper/generate", {{"file_path", setup.video}});
  const json config{{"language", "ja"}, {"task", "translate"}, {"model_size", "medium"}, {"beam_size", 8}};
  const auto through = [&] { return program.send(through_request); };
  const auto straight = [&] {
    return sidecar.send(json_post(sidecar, "/whisper/generate",
                                  {{"file_path", setup.video.string()}, {"stream_id", new_stream_id()}, {"config", config}},
                                  {{SIDECAR_TOKEN_HEADER, setup.secret}}));
  };
  if (const auto first = through(); first.result() != http::status::ok) {
    std::cout << fmt::format("generate overhead: not measured: POST /api/settings/whisper/generate answers {} {}\n",
                             first.result_int(), first.body().substr(0, 200));
    return true;
  }
  const auto times = bench::time_in_pairs(SAMPLES, 3, "the generate POST", through, straight);
  const double p50_through = percentile(times.through_ms, 0.5), p50_straight = percentile(times.straight_ms, 0.5);
  const double added = p50_through - p50_straight;
  const bool missed = added >= GENERATE_ADDED_GOAL_MS;
  std::cout << fmt::format(
      "generate overhead, {} libraries x {} watched folders, p50 of {}: through the route {:.2f} ms, straight {:.2f} "
      "ms, added {:.2f} ms (goal: under {:.0f} ms){}\n",
      LIBRARIES, FOLDERS_PER_LIBRARY, SAMPLES, p50_through, p50_straight, added, GENERATE_ADDED_GOAL_MS, over(missed));
  // Where the added time goes: the watched-path check alone, called as the route calls it; the settings section;
  // and the same straight POST on a connection of its own each time, as a relay that keeps none pays for it.
  std::vector<double> check_ms, section_ms, fresh_ms;
  for (int k = 0; k < SAMPLES; ++k) {
    auto start = Clock::now();
    (void)routes::settings::validate_watched_path(*setup.state, setup.video.string());
    check_ms.push_back(ms_since(start));
    start = Clock::now();
    (void)setup.state->settings->section("whisper");
    section_ms.push_back(ms_since(start));
    start = Clock::now();
    Client fresh(WHISPER_PORT);
    const auto c = fresh.send(json_post(
        fresh, "/whisper/generate",
        {{"file_path", setup.video.string()}, {"stream_id", new_stream_id()}, {"config", config}},
        {{SIDECAR_TOKEN_HEADER, setup.secret}}));
    fresh_ms.push_back(ms_since(start));
    if (c.result() != http::status::ok) wrong(fmt::format("the sidecar's generate answered {}", c.result_int()));
  }
  std::cout << fmt::format(
      "generate overhead, its parts (p50 of {}): the watched-path check {:.2f} ms, the whisper settings section "
      "{:.3f} ms; straight on a new connection each time {:.2f} ms ({:.2f} ms more than on a kept one)\n",
      SAMPLES, percentile(check_ms, 0.5), percentile(section_ms, 0.5), percentile(fresh_ms, 0.5),
      percentile(fresh_ms, 0.5) - p50_straight);
  return missed;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_subtitles <work root>\n";
    return 2;
  }
  util::log::set_level(spdlog::level::warn);
  bool failed = false;
  try {
    refuse_when_port_taken();
    Setup setup = set_up(fs::absolute(argv[1]));
    try {
      bench::InProcessServer served(setup.state, 4);
      start_sidecar(setup, served.port());
      if (bench_events(setup, served.port())) failed = true;
      if (bench_vtt(setup, served.port())) failed = true;
      if (bench_generate(setup, served.port())) failed = true;
    } catch (...) {
      bench::shut_down(*setup.state);
      throw;
    }
    bench::shut_down(*setup.state);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) std::cerr << "bench: a goal was missed or a figure was not measured\n";
  return failed ? 1 : 0;
}
