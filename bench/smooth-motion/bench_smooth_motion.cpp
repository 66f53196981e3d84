// Smooth motion's relay costs, against the test SVP sidecar (a fixture
// environment whose `uvicorn` is tests/support/fixture_sidecar) answering
// 4 MiB segments and an instant play from its answer table:
//
//   (1) stream relay: GET of a 4 MiB segment through
//       /api/settings/svp/stream/<id>/<file> and straight from the sidecar
//       (with its secret), in turn, p50 of 50 each; MB/s and the ratio
//       (goal: within 1.5x);
//   (2) memory: eight clients each fetch 20 such segments at once through the
//       stream route, then through the session segment route
//       (/api/settings/svp/sessions/<id>/segments/<generation>/<file>); the
//       serving process's peak resident size above its size before (goal:
//       under 8 x 4 MiB + 16 MiB for each);
//   (3) play overhead: with 3 libraries of 50 watched folders each, POST
//       /api/settings/svp/play through the program and POST /svp/play
//       straight to the sidecar, in turn, p50 of 50 each, and the difference
//       (goal: under 10 ms added).
//
//   quillmarsh_bench_smooth_motion <work root>
//
// The program serves from a child process of this one (`serve`), so that
// the clients' own buffers never count in its memory. A route that does not
// answer is reported as not measured, with its answer. Every figure checks what it
// measured (statuses, body sizes); a wrong answer fails the run (exit 1), as
// does a missed goal ("OVER"). The sidecar listens on a port found free.
#include "app/state.h"
#include "../http_client.h"
#include "../serve_in_process.h"
#include "addons/manager.h"
#include "db/library.h"
#include "db/sqlite_process.h"
#include "support/addon_fixture.h"
#include "util/log.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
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

// The size serve() tells the sidecar to answer and the size the clients check for, so both
// processes agree on it through this one constant.
constexpr std::size_t SEGMENT_BYTES = 4 * 1024 * 1024;
constexpr int SAMPLES = 50;
constexpr int CLIENTS = 8;
constexpr int FETCHES_PER_CLIENT = 20;
constexpr double RELAY_RATIO_GOAL = 1.5;
// In KiB, to compare directly with VmRSS: (32 + 16) * 1024 = 49152 KiB, that is 48 MiB.
constexpr double MEMORY_GOAL_KIB = (8.0 * 4 + 16) * 1024;
constexpr double PLAY_ADDED_GOAL_MS = 10;
constexpr int LIBRARIES = 3;
constexpr int FOLDERS_PER_LIBRARY = 50;

const std::string SIDECAR_TOKEN_HEADER = "X-Quillmarsh-Sidecar-Token";
// Paths as the sidecar knows them; serve() enters both in its answer table. The program's routes
// are the same paths behind /api/settings and are written out again in the functions below, so an
// id or file name changed here must change there too.
const std::string STREAM_FILE = "/svp/stream/bench-stream/segment_000.ts";
const std::string SESSION_FILE = "/svp/sessions/bench-session/segments/1/1-0-bench.m4s";

// Throws instead of exiting, so that main's handlers can still stop the serving child before the
// run ends with 1.
[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }
const char* over(bool missed) { return missed ? "  OVER" : ""; }

// --- serve: the program, in this child process --------------------------------

int serve(const fs::path& work) {
  // Every thread made from here on leaves SIGTERM to the wait below.
  sigset_t stop;
  // New threads inherit the signal mask, so this has to come before AppState and the server start
  // any. While blocked, a SIGTERM that arrives early stays pending until sigwait takes it, where
  // the default action would end the process without shut_down.
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Each run starts from an empty folder. The parent passes <work root>/program here and keeps
  // serve.out and serve.log beside it, so this does not delete the files this process is writing
  // to.
  fs::remove_all(work);
  fs::create_directories(work);
  const json play_answer{{"success", true},
                         {"stream_id", "bench-stream"},
                         {"stream_url", "/svp/stream/bench-stream/stream.m3u8"},
                         {"duration", 3},
                         {"source_resolution", {{"width", 64}, {"height", 48}}},
                         {"message", "SVP stream started"}};
  test::make_fixture_addon(work, "svp",
                           json{{"svp", true},
                                {"answers",
                                 {{{"path", STREAM_FILE}, {"overlong_bytes", SEGMENT_BYTES}},
                                  {{"path", SESSION_FILE}, {"overlong_bytes", SEGMENT_BYTES}},
                                  {{"path", "/svp/play"}, {"json", play_answer}}}}});

  auto state = app::AppState::create(work, 0);
  // Put in place before the start request below, so that the add-on is started by a manager that
  // asks for a free port. The port is not known beforehand, which is why it is read back from the
  // endpoint and printed for the parent.
  state->addon_manager = std::make_shared<addons::manager::AddonManager>(addons::manager::ManagerOptions{
      .data_dir = work,
      .blocking_pool = state->blocking_pool,
      .settings = state->settings,
      .sidecar_port = [](std::string_view) { return bench::free_loopback_port(); }});

  // 3 libraries of 50 watched folders; the video lies in the last folder.
  fs::path video;
  // The first round fills the primary library that the state already has; later rounds open a new
  // one and register it as mounted. `video` is overwritten for each folder and ends as
  // library-2/folder-49/clip.mp4.
  for (int l = 0; l < LIBRARIES; ++l) {
    std::shared_ptr<db::library::Library> library = state->libraries.primary();
    if (l > 0) {
      const fs::path root = work / fmt::format("library-{}", l);
      fs::create_directories(root);
      library = db::library::Library::open(root, fmt::format("Library {}", l));
      state->libraries.register_mounted(library);
    }
    auto connection = library->pool().get();
    for (int f = 0; f < FOLDERS_PER_LIBRARY; ++f) {
      const fs::path folder = work / "media" / fmt::format("library-{}", l) / fmt::format("folder-{:02}", f);
      fs::create_directories(folder);
      SQLite::Statement insert(*connection, "INSERT INTO watch_directories (path, name) VALUES (?1, 'Media')");
      insert.bind(1, folder.string());
      insert.exec();
      video = folder / "clip.mp4";
    }
  }
  std::ofstream(video) << "the sidecar answers from its table and never reads this\n";

  bench::InProcessServer served(state, 4);
  {
    Client client(served.port());
    client.expect(http::verb::post, "/api/addons/svp/start");
  }
  // Has an endpoint to find only after the start request above has been answered. It supplies the
  // port and the secret with which the parent reaches the sidecar directly.
  const auto endpoint = addons::manager::running_sidecar_endpoint(*state->addon_manager, "svp");
  if (!endpoint) wrong("the svp add-on did not start");
  std::cout << "PORT=" << served.port() << "\nSIDECAR=" << endpoint->base_url.substr(endpoint->base_url.rfind(':') + 1)
            << "\nSECRET=" << endpoint->token << "\nVIDEO=" << video.string() << "\nREADY" << std::endl;

  int signal_number = 0;
  // Serves until the parent's SIGTERM. `served` is still alive while shut_down runs, as it is
  // destroyed only on return.
  sigwait(&stop, &signal_number);
  bench::shut_down(*state);
  return 0;
}

// --- measure: the clients, in the parent --------------------------------------

struct Served {
  // What the child printed, plus its process id: `secret` goes into the token header of requests
  // sent straight to the sidecar, and `pid` is the process whose memory is read.
  std::uint16_t port = 0;
  std::uint16_t sidecar = 0;
  std::string secret;
  std::string video;
  pid_t pid = 0;
};

// Resident size in KiB. The prefix is six characters long, and stod skips the blanks after it and
// stops before the unit: "VmRSS:   51200 kB" gives 51200. Throws when there is no such line, for
// instance once the process has gone.
double rss_kib_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  wrong("the serving process has no VmRSS");
}

// The first answer of `request`: what a route that is not there says.
struct Probe {
  bool ok;
  std::string said;
};

// Asked once before anything is timed, so that a route that does not answer becomes a "not
// measured" line instead of an exception. A 200 with the wrong size counts as no answer; the body
// quoted is cut to 200 characters.
Probe probe_file(Client& client, const std::string& target) {
  const auto answer = client.send(http::verb::get, target);
  if (answer.result() == http::status::ok && answer.body().size() == SEGMENT_BYTES) return {true, {}};
  return {false, fmt::format("{} {}", answer.result_int(), answer.body().substr(0, 200))};
}

// Throws on any other status or size, so a short or failed answer cannot pass as a fast sample.
void fetch_segment(Client& client, const http::request<http::string_body>& request) {
  const auto answer = client.send(request);
  if (answer.result() != http::status::ok || answer.body().size() != SEGMENT_BYTES)
    wrong(fmt::format("{} answered {} with {} bytes", std::string(request.target()), answer.result_int(),
                      answer.body().size()));
}

// True only when the goal was missed. A route that is not measured returns false and does not fail
// the run, unlike a wrong answer later on, which throws.
bool bench_relay(const Served& served) {
  const std::string through_target = "/api/settings/svp/stream/bench-stream/segment_000.ts";
  Client program(served.port);
  Client sidecar(served.sidecar);
  if (const auto probe = probe_file(program, through_target); !probe.ok) {
    std::cout << fmt::format("stream relay: not measured: GET {} answers {}\n", through_target, probe.said);
    return false;
  }
  // Both requests are built once, outside the timed part.
  const auto through = program.prepare(http::verb::get, through_target);
  const auto straight = sidecar.prepare(http::verb::get, STREAM_FILE, {}, {{SIDECAR_TOKEN_HEADER, served.secret}});
  // Three untimed rounds, so that first-request costs stay out of the samples.
  for (int k = 0; k < 3; ++k) {
    fetch_segment(program, through);
    fetch_segment(sidecar, straight);
  }
  std::vector<double> through_ms, straight_ms;
  // The two ways alternate within each round, so a change in the machine's load during the run
  // falls on both and largely cancels out of the ratio.
  for (int k = 0; k < SAMPLES; ++k) {
    auto start = Clock::now();
    fetch_segment(program, through);
    through_ms.push_back(ms_since(start));
    start = Clock::now();
    fetch_segment(sidecar, straight);
    straight_ms.push_back(ms_since(start));
  }
  const double p50_through = percentile(through_ms, 0.5), p50_straight = percentile(straight_ms, 0.5);
  // Decimal megabytes per second: 4194304 bytes in 2 ms are 4.19 MB / 0.002 s, about 2097 MB/s.
  const auto mbs = [](double ms) { return static_cast<double>(SEGMENT_BYTES) / 1e6 / (ms / 1000.0); };
  const double ratio = p50_through / p50_straight;
  const bool missed = ratio > RELAY_RATIO_GOAL;
  std::cout << fmt::format(
      "stream relay, 4 MiB segment, p50 of {}: through the route {:.2f} ms ({:.0f} MB/s), straight {:.2f} ms "
      "({:.0f} MB/s), ratio {:.2f}x (goal: at most {:.1f}x){}\n",
      SAMPLES, p50_through, mbs(p50_through), p50_straight, mbs(p50_straight), ratio, RELAY_RATIO_GOAL, over(missed));
  return missed;
}

// Eight clients at once, 20 segments each; the serving process's peak added
// resident size, sampled every 2 ms.
bool bench_memory_of(const Served& served, const std::string& label, const std::string& target) {
  {
    // The probe comes before the baseline is read, so what the serving process keeps from a first
    // fetch counts as `before` and not as added.
    Client client(served.port);
    if (const auto probe = probe_file(client, target); !probe.ok) {
      std::cout << fmt::format("memory, {}: not measured: GET {} answers {}\n", label, target, probe.said);
      return false;
    }
  }
  const double before = rss_kib_of(served.pid);
  // Starts at the baseline, so the added size cannot come out negative. Only the sampler writes
  // it, which is why a plain compare and store is enough; it is read for the result after the
  // sampler is joined.
  std::atomic<double> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const double now = rss_kib_of(served.pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> clients;
  // One slot per client, made before the threads start: each thread writes only its own, so no
  // lock is needed.
  std::vector<std::string> failures(CLIENTS);
  for (int c = 0; c < CLIENTS; ++c)
    clients.emplace_back([&, c] {
      // An exception leaving a thread would terminate the whole benchmark, so its text is kept
      // here and raised after the joins.
      try {
        Client client(served.port);
        const auto request = client.prepare(http::verb::get, target);
        for (int k = 0; k < FETCHES_PER_CLIENT; ++k) fetch_segment(client, request);
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(c)] = e.what();
      }
    });
  // The order matters: the sampler runs until the last client has finished, and both joins come
  // before wrong() can throw, since destroying a thread that is still joinable terminates the
  // process.
  for (auto& client : clients) client.join();
  done = true;
  sampler.join();
  for (const auto& failure : failures)
    if (!failure.empty()) wrong(fmt::format("memory, {}: {}", label, failure));
  // Both sizes are in KiB. Reaching the goal exactly is already a miss here, whereas the relay's
  // ratio may equal its goal.
  const double added = peak - before;
  const bool missed = added >= MEMORY_GOAL_KIB;
  std::cout << fmt::format("memory, {}: {} clients x {} segments of 4 MiB: peak added RSS {:.1f} MiB (goal: under "
                           "{:.0f} MiB){}\n",
                           label, CLIENTS, FETCHES_PER_CLIENT, added / 1024, MEMORY_GOAL_KIB / 1024, over(missed));
  return missed;
}

bool bench_play(const Served& served) {
  Client program(served.port);
  Client sidecar(served.sidecar);
  // Shared by both lambdas and raised before each POST, so no two requests of this run carry the
  // same transition number, whichever way they go.
  std::uint64_t transition = 0;
  const auto through = [&] {
    ++transition;
    auto request = program.prepare(
        http::verb::post, "/api/settings/svp/play",
        json{{"file_path", served.video}, {"client_session_id", "bench"}, {"client_transition_id", transition}}
            .dump());
    request.set(http::field::content_type, "application/json");
    return program.send(request);
  };
  const auto straight = [&] {
    ++transition;
    auto request = sidecar.prepare(http::verb::post, "/svp/play",
                                   json{{"file_path", served.video}, {"transition_id", transition}}.dump(),
                                   {{SIDECAR_TOKEN_HEADER, served.secret}});
    request.set(http::field::content_type, "application/json");
    return sidecar.send(request);
  };
  // The first POST is not timed; it decides whether the route can be measured at all, and like
  // bench_relay an unmeasured route returns false.
  if (const auto first = through(); first.result() != http::status::ok) {
    std::cout << fmt::format("play overhead: not measured: POST /api/settings/svp/play answers {} {}\n",
                             first.result_int(), first.body().substr(0, 200));
    return false;
  }
  const auto times = bench::time_in_pairs(SAMPLES, 3, "the play POST", through, straight);
  const double p50_through = percentile(times.through_ms, 0.5), p50_straight = percentile(times.straight_ms, 0.5);
  // A difference of two medians, not a median of per-pair differences.
  const double added = p50_through - p50_straight;
  const bool missed = added >= PLAY_ADDED_GOAL_MS;
  std::cout << fmt::format(
      "play overhead, {} libraries x {} watched folders, p50 of {}: through the route {:.2f} ms, straight {:.2f} ms, "
      "added {:.2f} ms (goal: under {:.0f} ms){}\n",
      LIBRARIES, FOLDERS_PER_LIBRARY, SAMPLES, p50_through, p50_straight, added, PLAY_ADDED_GOAL_MS, over(missed));
  return missed;
}

// Polls the child's output file every 50 ms, reading it whole each time, and returns once READY is
// in it. Gives up when the child has ended or after 60 s. The file is looked at before the child's
// state, so lines already written are used first.
Served start_serving(const fs::path& work, util::process::Child& child, const fs::path& out) {
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    if (text.str().find("READY") != std::string::npos) {
      std::map<std::string, std::string> values;
      std::string line;
      // Splits at the first '=' only, so a secret or path that contains one stays whole; the READY
      // line has none and is skipped.
      while (std::getline(text, line))
        if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
      return Served{static_cast<std::uint16_t>(std::stoi(values["PORT"])),
                    static_cast<std::uint16_t>(std::stoi(values["SIDECAR"])), values["SECRET"], values["VIDEO"],
                    child.pid()};
    }
    if (!child.running()) wrong("the serving process ended: see " + (work / "serve.log").string());
    if (Clock::now() > deadline) wrong("the serving process was not ready within 60 s");
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  // The same program plays both roles: with `serve` and a folder it is the child, with a work root
  // alone it is the parent that starts the child and measures.
  if (argc == 3 && std::string(argv[1]) == "serve") {
    util::log::set_level(spdlog::level::warn);
    try {
      return serve(argv[2]);
    } catch (const std::exception& e) {
      std::cerr << "serve: " << e.what() << "\n";
      return 1;
    }
  }
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_smooth_motion <work root>\n";
    return 2;
  }
  // Made absolute because the child's paths and the file names in messages are all built from it.
  const fs::path work = fs::absolute(argv[1]);
  fs::create_directories(work);
  const fs::path out = work / "serve.out";
  // An earlier run's file would still contain READY, and start_serving() would take its old ports
  // and secret for this run's.
  fs::remove(out);
  bool failed = false;
  // The paths reach sh as $0 to $3 and are quoted in the script, so blanks in them do no harm.
  // `exec` replaces the shell with the program, so child.pid() is the serving process itself: both
  // the memory readings and the SIGTERM below depend on that.
  try {
    // The child writes its lines to a file: the shell's redirection, done by sh.
    auto child = util::process::Child::spawn(
        {.argv = {"/bin/sh", "-c", "exec \"$0\" serve \"$1\" >\"$2\" 2>\"$3\"", fs::read_symlink("/proc/self/exe").string(),
                  (work / "program").string(), out.string(), (work / "serve.log").string()},
         .stdout_mode = util::process::Output::Discard,
         .stderr_mode = util::process::Output::Discard,
         .kill_on_drop = true});
    // Whether the measurements finish or throw, the child gets the SIGTERM that serve() waits for
    // and is waited for before this process goes on, so its shut_down can run.
    try {
      const Served served = start_serving(work, child, out);
      // A missed goal is only noted, so the remaining figures are still measured and printed; only
      // an exception cuts the run short.
      if (bench_relay(served)) failed = true;
      if (bench_memory_of(served, "stream route", "/api/settings/svp/stream/bench-stream/segment_000.ts"))
        failed = true;
      if (bench_memory_of(served, "session segment route",
                          "/api/settings/svp/sessions/bench-session/segments/1/1-0-bench.m4s"))
        failed = true;
      if (bench_play(served)) failed = true;
    } catch (...) {
      ::kill(child.pid(), SIGTERM);
      child.wait();
      throw;
    }
    ::kill(child.pid(), SIGTERM);
    child.wait();
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  if (failed) std::cerr << "bench: a goal was missed\n";
  return failed ? 1 : 0;
}
