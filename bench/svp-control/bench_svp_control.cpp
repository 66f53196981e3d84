// SVP Manager's view of the bridge, in process, with the benchmark as the
// video host:
// - property round trips: one connection sends 10,000 get_property
//   video-params one after the other (requests/s, p50, p99), beside a floor
//   measured in the same run: a minimal Unix-socket line server of the
//   benchmark answering a fixed line. Goal: p99 within 2x of the floor.
// - graph to event: vf add of a 64 KiB script with new content each time,
//   from the request to the svp-manager-filter-changed event (p50 of 50),
//   beside sha256sum and cp of the same file into a 0700 folder with sync.
//   Goal: within 2x.
// Exits non-zero when a goal is missed or an answer is wrong.
#include "app/environment.h"
#include "app/runtime.h"
#include "commands/svp_host.h"
#include "svp_manager_bridge/control.h"
#include "svp_manager_bridge/video_host.h"
#include "support/fake_shell.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quillmarsh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// With 10,000 samples the p99 lands on sorted index 9899, which leaves 100 slower samples above
// it, so a few stray pauses do not decide the result.
constexpr int ROUND_TRIPS = 10000;
constexpr int GRAPHS = 50;
constexpr std::size_t SCRIPT_SIZE = 64 * 1024;
// Highest allowed ratio of bridge to floor. The comparisons use >, so a ratio of exactly 2.0 still
// passes.
constexpr double GOAL = 2.0;
// Serves both as the name of the pid file in the hosts folder and as host_id in the playback
// update, so the two must stay the same string.
const std::string HOST = "quillmarsh-svp-host-bench";

// std::exit does not unwind main's stack, so a failure midway leaves the temporary folder behind.
// The floor server's thread can end the whole process through here too.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench/svp-control: %s\n", why.c_str());
  std::exit(1);
}

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, which reaches fail, instead of a SIGPIPE that would kill the process
    // without a message.
    const auto sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) fail("send failed");
    done += static_cast<std::size_t>(sent);
  }
}

// Reads one line; nothing when the peer closed.
class LineReader {
 public:
  // Borrows the descriptor and does not close it. Bytes received past the current line live only
  // in this object, so another reader may take over the same descriptor only once every answer has
  // been read.
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      // Looks in the buffer before receiving, since one recv can bring several lines or only part
      // of one. The newline is stripped from the result, and callers that resend a line must add
      // it again.
      if (const auto end = buffer_.find('\n', start_); end != std::string::npos) {
        auto line = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        // Consumed lines are skipped by moving start_, not erased. The buffer is emptied once
        // everything in it has been handed out, so it does not grow over thousands of round trips.
        if (start_ == buffer_.size()) buffer_.clear(), start_ = 0;
        return line;
      }
      char chunk[16384];
      const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
      // A receive error counts as a close, and an unfinished last line is dropped.
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// Takes the values by copy so that sorting leaves the caller's samples in order. They must not be
// empty, because size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank without interpolating: 50 values at p 0.5 give 0.5 * 49 + 0.5 = 25,
  // the 26th smallest.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct RoundTrips {
  double per_second = 0, p50 = 0, p99 = 0;
};

// Keeps a single request in flight, so each sample is one full send, answer and line split. The
// answer is checked after its time is taken, which keeps the check out of the percentiles but not
// out of requests/s.
RoundTrips time_round_trips(int fd, const std::string& request, const std::string& expected_start) {
  LineReader reader(fd);
  std::vector<double> times;
  times.reserve(ROUND_TRIPS);
  const auto started = Clock::now();
  for (int i = 0; i < ROUND_TRIPS; ++i) {
    const auto sent = Clock::now();
    send_all(fd, request);
    const auto line = reader.next();
    times.push_back(micros(Clock::now() - sent));
    if (!line || !line->starts_with(expected_start)) fail("unexpected answer: " + line.value_or("(closed)"));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return {ROUND_TRIPS / seconds, percentile(times, 0.5), percentile(times, 0.99)};
}

// The floor: accept one connection and answer every line with `answer`.
void floor_server(int listener, std::string answer) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  LineReader reader(fd);
  while (reader.next()) send_all(fd, answer);
  ::close(fd);
}

// Builds exactly SCRIPT_SIZE bytes: the text is cut to 65,535 and a newline is added. The cut can
// only shorten the last padding comment, so the script line near the top stays whole. The round
// and random numbers make each script's content differ.
std::string script_text(std::mt19937_64& random, int round) {
  std::string text = "# graph " + std::to_string(round) + " " + std::to_string(random()) + "\n";
  text += "smooth = {rate:{num:5,den:2},algo:13}\n";
  while (text.size() < SCRIPT_SIZE) text += "# " + std::to_string(random()) + " padding to the size of a real graph\n";
  text.resize(SCRIPT_SIZE - 1);
  return text + "\n";
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this must be a writable array. The short name
  // also helps socket paths below it fit into sun_path, which holds about 100 bytes.
  char pattern[] = "/tmp/qsvpbXXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp failed");
  const fs::path root = pattern;
  auto context = lib::build_svp_host_context(root / "s");
  const auto hosts = context.video_hosts->hosts_directory;
  fs::create_directories(hosts);
  fs::permissions(hosts, fs::perms::owner_all, fs::perm_options::replace);
  {
    // The inner scope closes the file, so the pid is on disk before the epoch is requested below.
    std::ofstream pid_file(hosts / HOST);
    pid_file << ::getpid() << "\n";
  }
  fs::permissions(hosts / HOST, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  test::FakeShell shell;
  lib::AsyncRuntime runtime;
  boost::asio::thread_pool blocking{4};
  const auto epoch = commands::acquire_svp_video_host_epoch(context, shell).get<std::uint64_t>();
  commands::SvpPlaybackUpdate update;
  update.enabled = true;
  update.host_id = HOST;
  // Ties the update to the epoch just acquired for this host.
  update.host_epoch = epoch;
  update.host_revision = 1;
  update.path = "/v/clip.mp4";
  update.media_key = "bench";
  update.fps = 24;
  update.duration = 600;
  update.width = 1920;
  update.height = 1080;
  update.paused = false;
  // Playback is set before the bridge is spawned, so no request can be answered ahead of it.
  commands::update_svp_manager_playback(context, shell, update);
  svp_manager_bridge::spawn_svp_manager_bridge(context, shell, runtime.executor(), blocking);

  int fd = -1;
  // The socket may not exist yet right after the spawn, so this retries every 10 ms, about 10
  // seconds in all.
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    fd = connect_to(context.control_path);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) fail("the bridge does not listen on " + context.control_path.string());

  // Property round trips, the bridge and the floor.
  const std::string request = "{\"command\":[\"get_property\",\"video-params\"],\"request_id\":1}\n";
  // This untimed request checks the answer's form and supplies the line that the floor server
  // repeats, so both sides move answers of the same size.
  LineReader probe(fd);
  send_all(fd, request);
  const auto sample = probe.next();
  if (!sample || !sample->starts_with("{\"data\":{\"alpha\"")) fail("unexpected answer: " + sample.value_or("(closed)"));
  const auto bridge = time_round_trips(fd, request, "{\"data\":{\"alpha\"");

  const auto floor_path = root / "floor";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, floor_path.c_str(), floor_path.native().size());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
    fail("the floor server cannot listen");
  // The socket already listens, so the connect below succeeds even if the thread has not reached
  // accept. The newline goes back on because the reader removed it.
  std::thread floor_thread(floor_server, listener, *sample + "\n");
  const int floor_fd = connect_to(floor_path);
  if (floor_fd < 0) fail("cannot reach the floor server");
  const auto floor = time_round_trips(floor_fd, request, "{\"data\":{\"alpha\"");
  ::close(floor_fd);
  // The floor server loops until its client closes, so floor_fd has to be closed before this join
  // or it would wait forever.
  floor_thread.join();
  ::close(listener);

  std::printf("property round trips (%d get_property video-params on one connection)\n", ROUND_TRIPS);
  std::printf("  bridge: %10.0f requests/s  p50 %7.1f us  p99 %7.1f us\n", bridge.per_second, bridge.p50, bridge.p99);
  std::printf("  floor:  %10.0f requests/s  p50 %7.1f us  p99 %7.1f us\n", floor.per_second, floor.p50, floor.p99);
  const double property_ratio = bridge.p99 / floor.p99;
  std::printf("  p99 ratio %.2f (goal <= %.1f)%s\n", property_ratio, GOAL, property_ratio > GOAL ? "  OVER" : "");

  // Graph to event.
  std::mt19937_64 random(57);
  const auto script = root / "svp-main.vpy";
  const auto copies = root / "copies";
  fs::create_directory(copies);
  fs::permissions(copies, fs::perms::owner_all, fs::perm_options::replace);
  LineReader answers(fd);
  std::vector<double> graph_times, floor_times;
  // The request is the same in each round; only the content of the file behind the path changes.
  const std::string add = "{\"command\":[\"vf\",\"add\",\"@svp:vapoursynth=" + script.string() +
                          ":4:25\"],\"request_id\":2}\n";
  for (int round = 0; round < GRAPHS; ++round) {
    {
      // Closing the stream at the end of this scope puts the whole script in place before the
      // request names it, and keeps the write out of the measured time.
      std::ofstream out(script, std::ios::binary | std::ios::trunc);
      out << script_text(random, round);
    }
    // Counted before sending, so an event that arrives at once is still seen as the new one.
    const auto events = shell.events_named(svp_manager_bridge::FILTER_CHANGED_EVENT).size();
    const auto sent = Clock::now();
    send_all(fd, add);
    if (!shell.wait_for_events(svp_manager_bridge::FILTER_CHANGED_EVENT, events + 1, std::chrono::seconds(30)))
      fail("no svp-manager-filter-changed event for graph " + std::to_string(round));
    graph_times.push_back(micros(Clock::now() - sent));
    // Read after the time is taken. Each round must consume its answer, or the next round would
    // compare against an old one.
    const auto line = answers.next();
    if (!line || *line != "{\"data\":null,\"error\":\"success\",\"request_id\":2}")
      fail("unexpected vf add answer: " + line.value_or("(closed)"));

    // The && chain makes any failing step fail the command. A plain sync flushes all file systems,
    // so other writes on the machine add to this floor, as does starting the shell.
    const auto command = "sha256sum '" + script.string() + "' >/dev/null && cp '" + script.string() + "' '" +
                         (copies / ("copy-" + std::to_string(round) + ".vpy")).string() + "' && sync";
    const auto floor_started = Clock::now();
    if (std::system(command.c_str()) != 0) fail("the floor command failed: " + command);
    floor_times.push_back(micros(Clock::now() - floor_started));
  }
  const double graph_p50 = percentile(graph_times, 0.5);
  const double graph_floor_p50 = percentile(floor_times, 0.5);
  const double graph_ratio = graph_p50 / graph_floor_p50;
  std::printf("graph to event (vf add of a %zu KiB script with new content, p50 of %d)\n", SCRIPT_SIZE / 1024, GRAPHS);
  std::printf("  bridge: p50 %9.1f us\n", graph_p50);
  std::printf("  floor (sha256sum + cp into a 0700 folder + sync): p50 %9.1f us\n", graph_floor_p50);
  std::printf("  ratio %.2f (goal <= %.1f)%s\n", graph_ratio, GOAL, graph_ratio > GOAL ? "  OVER" : "");

  ::close(fd);
  runtime.stop();
  blocking.join();
  // The error_code overload keeps a failed cleanup from throwing and hiding the result.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  // Checked after both reports and the cleanup, so a missed goal still prints all figures and
  // leaves no folder behind on purpose.
  if (property_ratio > GOAL || graph_ratio > GOAL) fail("a goal was missed");
  return 0;
}
