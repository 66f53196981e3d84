// The native video helper session's costs, against floors measured in the same run between the same two
// programs (this one and the fake helper, tests/support/fake_native_helper.py):
//
//   (1) command latency: 10,000 `set_volume` commands, from the send of each `Command` to the fake helper
//       reading its line (both sides stamp CLOCK_MONOTONIC), p50 and p99; the floor is the same bytes written
//       straight to the fake helper's standard input pipe (goal: p99 under 5 ms);
//   (2) release round trip: the fake helper sends `frame_ready` at 240 frames per second for 10 s on 4 memfd
//       surfaces and stamps each frame's `frame_release` coming back; this program releases every frame as
//       its output arrives; p50 and p99; the floor is the same packets answered straight on the socket;
//   (3) idle cost: the session thread's CPU time over 10 s with a helper that says nothing;
//   (4) decode throughput: the real helper (quillmarsh-native-video in the build directory) decoding a
//       1920x1080 30 fps H.264 clip of 20 s into shared-memory surfaces released at once, against
//       `gst-launch-1.0 filesrc ! decodebin ! videoconvert ! video/x-raw,format=I420 ! fakesink sync=false`
//       on the same file (goal: within 1.3x).
//
//   quillmarsh_bench_native_video_session <work folder> <fake helper> <helper program> [figure...]
//
// Figures may be named (latency, release, idle, decode) to run only those.
// A missed goal prints "OVER" and makes the exit status 1; a figure that cannot be measured says why.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_video/helper_session.h"
#include "native_video/launch_guard.h"
#include "util/process.h"

namespace fs = std::filesystem;
namespace hp = quillmarsh::native_video::helper_process;
namespace nv = quillmarsh::native_video;
namespace process = quillmarsh::util::process;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Set when a goal is missed, a session does not start or frames go unanswered; `main` turns it
// into exit status 1. The "not measured" returns leave it alone.
bool missed = false;

// CLOCK_MONOTONIC is one clock for the whole machine, so a stamp taken here can be subtracted from
// one the fake helper took in its own process.
long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sorts its own copy, so callers keep their samples in order, and rounds the rank down: for 10,000
// values at 0.99 the index is 0.99 * 9999 = 9899.01, so 9899. No samples gives -1, which no real
// latency can be.
double percentile_ms(std::vector<long long> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return static_cast<double>(values[index]) / 1e6;
}

// The read times of the lines the fake helper logged, in order.
std::vector<long long> logged_line_times(const fs::path& log, std::size_t count, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Each pass reads the log again from its start, so `times` is always one consistent list and
  // never a mix of two passes.
  while (true) {
    std::vector<long long> times;
    std::ifstream in(log);
    std::string line;
    // A last line without its newline sets eof and is left for the next pass, so a line the helper
    // is still writing is not parsed half done.
    while (std::getline(in, line) && !in.eof()) {
      auto entry = json::parse(line, nullptr, false);
      if (entry.is_discarded()) break;
      if (entry["kind"] == "line") times.push_back(entry["ns"].get<long long>());
    }
    // At the deadline the caller gets whatever was logged, possibly fewer than `count`, and has to
    // check the size itself.
    if (times.size() >= count || std::chrono::steady_clock::now() > deadline) return times;
    std::this_thread::sleep_for(20ms);
  }
}

fs::path write_scenario(const fs::path& dir, const std::string& name, json scenario) {
  const auto path = dir / (name + ".json");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a helper can be started to read it.
  std::ofstream(path) << scenario.dump();
  return path;
}

// The fake helper behind a starter script that names its scenario.
fs::path starter(const fs::path& dir, const std::string& name, const fs::path& fake, const fs::path& scenario) {
  const auto path = dir / ("start-" + name);
  // `exec` replaces the shell with the fake helper, so the process started is the helper itself,
  // with the same standard streams and inherited descriptors. The temporary stream closes here
  // too; a script still open for writing could not be executed.
  std::ofstream(path) << "#!/bin/sh\nexport FAKE_NATIVE_HELPER_SCENARIO='" << scenario.string() << "'\nexec '"
                      << fake.string() << "'\n";
  // A newly created stream file has no execute bit, and the script is launched by its path.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// One live helper session: the channel into it, the channel out of it and its thread. It cannot be
// copied or moved, so `start_session` fills one the caller already owns.
struct Running {
  nv::Sender<hp::HelperSessionMessage> messages;
  nv::Receiver<hp::HelperOutput> outputs;
  std::thread thread;

  ~Running() {
    // The sender must go before the join: closing the channel tells the session that no more
    // messages will come, and joining first would wait on a thread still waiting for them.
    // `outputs` is destroyed only after this body, so the session can still send while it winds
    // down.
    messages.reset();
    if (thread.joinable()) thread.join();
  }
};

// Runs the session on its own thread and returns once it has answered, so the helper's start-up
// stays out of the figures. On failure the thread may already exist; the destructor of `running`
// joins it.
bool start_session(Running& running, const fs::path& helper) {
  auto [message_sender, message_receiver] = nv::make_channel<hp::HelperSessionMessage>();
  auto [output_sender, output_receiver] = nv::make_channel<hp::HelperOutput>();
  auto reply = nv::make_reply_channel();
  running.messages = std::move(message_sender);
  running.outputs = std::move(output_receiver);
  // Everything the thread needs is moved or copied into the lambda, so nothing in it refers to
  // this function's locals. `mutable` lets the captured channel ends be moved on into the call.
  running.thread = std::thread([sender = std::move(reply.sender), receiver = std::move(message_receiver),
                                outputs = std::move(output_sender), path = helper.string()]() mutable {
    hp::run_helper_session(std::move(sender), std::move(receiver), std::move(outputs), path, false);
  });
  // There are two layers of failure: the outer result fails when no reply came, the inner one when
  // the session replied with an error.
  auto got = nv::recv_reply_timeout(reply.receiver, 20s);
  if (!got.ok() || !got.value().ok()) {
    std::cout << "  session did not start: " << (got.ok() ? got.value().error() : got.error()) << "\n";
    return false;
  }
  return true;
}

// A pipe may take only part of a line, so the loop goes on from `done`. A failed write gives up
// silently, and the lost line then shows as a missing entry in the helper's log.
void write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// The fake helper started directly, its standard input and surface socket held here.
struct Direct {
  // Declared first so that it is destroyed last, after the three descriptors below.
  process::Child child;
  quillmarsh::util::UniqueFd in;
  quillmarsh::util::UniqueFd surface;
  // Held for as long as the helper runs, although only `greet` reads it: with the reading end
  // closed, a later write by the helper would fail.
  quillmarsh::util::UniqueFd out;
};

// Starts the helper with no session thread in between, so the floors measure only the pipe or the
// socket. SOCK_SEQPACKET keeps each packet whole, so one receive is one message.
Direct start_direct(const fs::path& helper) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
  Direct direct;
  direct.surface = quillmarsh::util::UniqueFd(pair[0]);
  // Must stay open until the spawn below. It closes on return, which leaves the child holding the
  // only copy of that end, so the helper's exit can be seen as a closed socket.
  quillmarsh::util::UniqueFd child_end(pair[1]);
  process::Options options;
  options.argv = {helper.string()};
  options.stdin_mode = process::Input::Pipe;
  options.stdout_mode = process::Output::Pipe;
  options.stderr_mode = process::Output::Inherit;
  options.kill_on_drop = true;
  options.env = {{"QUILLMARSH_SURFACE_FD", std::string("3")}, {"QUILLMARSH_NATIVE_DMABUF", std::string("1")}};
  hp::prepare_helper_child(options, child_end.get());
  direct.child = process::Child::spawn(options);
  direct.in = direct.child.take_stdin();
  direct.out = direct.child.take_stdout();
  return direct;
}

// Greets the fake helper and waits for its ready line, so that its start-up is not measured.
void greet(Direct& direct) {
  // This greeting is also the first line in the helper's log, which is why the latency figures
  // skip one entry. The reply is read a byte at a time, so nothing after its newline is taken.
  write_line(direct.in.get(), hp::encode_helper_command(hp::command::Hello{}));
  std::string seen;
  char byte;
  while (seen.find('\n') == std::string::npos && ::read(direct.out.get(), &byte, 1) == 1) seen += byte;
}

constexpr int COMMANDS = 10000;
// Keeps the commands from arriving as one burst, where later ones would be timed waiting behind
// earlier ones. It makes each sending loop last at least 10,000 * 300 us = 3 s.
constexpr auto COMMAND_SPACING = 300us;

// Times the same command twice, through a session and then straight into a pipe, by pairing each
// send stamp with the read stamp in the helper's log. Each half has its own folder and scope, so
// the logs stay apart and the session has ended before the floor starts.
void command_latency(const fs::path& work, const fs::path& fake) {
  std::cout << "command latency (" << COMMANDS << " commands)\n";
  const hp::HelperCommand command = hp::command::SetVolume{0.5};
  // Encoded once, outside the timed loop, so the floor holds no encoding cost.
  const std::string line = hp::encode_helper_command(command);

  std::vector<long long> session_latency, floor_latency;
  {
    const auto dir = work / "latency-session";
    fs::create_directories(dir);
    const auto log = dir / "helper.log";
    const auto helper = starter(dir, "session", fake, write_scenario(dir, "scenario", {{"log", log.string()}}));
    Running running;
    if (!start_session(running, helper)) {
      missed = true;
      return;
    }
    std::vector<long long> sent;
    // Avoids a reallocation in the middle of the timed loop.
    sent.reserve(COMMANDS);
    for (int i = 0; i < COMMANDS; ++i) {
      // Stamped before the send, so the session figure includes the time in the channel, the
      // thread's wake-up and the encoding.
      sent.push_back(monotonic_ns());
      running.messages.send(hp::session_message::Command{command});
      std::this_thread::sleep_for(COMMAND_SPACING);
    }
    // One more than the commands, for the greeting line that comes first.
    const auto read = logged_line_times(log, COMMANDS + 1, 30s);
    // Entry 0 is the greeting, so `sent[0]` pairs with `read[1]`. This relies on lines arriving in
    // the order sent; if some are missing at the end, the list is just shorter.
    for (std::size_t i = 0; i + 1 < read.size() && i < sent.size(); ++i) session_latency.push_back(read[i + 1] - sent[i]);
  }
  {
    const auto dir = work / "latency-floor";
    fs::create_directories(dir);
    const auto log = dir / "helper.log";
    const auto helper = starter(dir, "floor", fake, write_scenario(dir, "scenario", {{"log", log.string()}}));
    auto direct = start_direct(helper);
    greet(direct);
    std::vector<long long> sent;
    for (int i = 0; i < COMMANDS; ++i) {
      sent.push_back(monotonic_ns());
      write_line(direct.in.get(), line);
      std::this_thread::sleep_for(COMMAND_SPACING);
    }
    const auto read = logged_line_times(log, COMMANDS + 1, 30s);
    for (std::size_t i = 0; i + 1 < read.size() && i < sent.size(); ++i) floor_latency.push_back(read[i + 1] - sent[i]);
    // Closing standard input gives the helper end of file, its cue to finish, before the wait.
    direct.in.reset();
    direct.child.wait_for(5s);
  }
  const double p99 = percentile_ms(session_latency, 0.99);
  std::printf("  session: p50 %.3f ms, p99 %.3f ms (%zu measured)\n", percentile_ms(session_latency, 0.5), p99,
              session_latency.size());
  std::printf("  floor (plain pipe): p50 %.3f ms, p99 %.3f ms\n", percentile_ms(floor_latency, 0.5),
              percentile_ms(floor_latency, 0.99));
  // The count must be complete, or a p99 over only the commands that arrived could pass. `p99 >=
  // 0` rejects the -1 of an empty list.
  const bool ok = session_latency.size() == COMMANDS && p99 >= 0 && p99 < 5.0;
  std::printf("  goal p99 under 5 ms: %s\n", ok ? "met" : "OVER");
  if (!ok) missed = true;
}

// Waits for the path to appear and then parses it once, so the file must be complete when it
// becomes visible. If it never appears the result is empty, which the caller counts as no frames
// released.
std::vector<long long> read_times(const fs::path& path, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  if (!fs::exists(path)) return {};
  std::ifstream in(path);
  return json::parse(in).get<std::vector<long long>>();
}

// The helper does the timing here: it writes its round-trip times to `times.json`, while this side
// only answers frames, on a thread of its own, until that file shows up.
void release_round_trip(const fs::path& work, const fs::path& fake) {
  std::cout << "release round trip (240 frames per second for 10 s, 4 memfd surfaces)\n";
  const auto frames = [](const fs::path& times) {
    // 240 frames per second for 10 s gives the 2400 times expected below. A frame is due about
    // every 4.2 ms, so the 4 surfaces cover only some 16.7 ms of unanswered frames.
    return json{{"frames", {{"fps", 240}, {"seconds", 10}, {"buffers", 4}, {"times", times.string()}}}};
  };
  std::vector<long long> session_times, floor_times;
  {
    const auto dir = work / "release-session";
    fs::create_directories(dir);
    const auto times = dir / "times.json";
    const auto helper =
        starter(dir, "session", fake, write_scenario(dir, "scenario", {{"steps", json::array({frames(times)})}}));
    Running running;
    if (!start_session(running, helper)) {
      missed = true;
      return;
    }
    std::atomic<bool> done = false;
    std::thread consumer([&] {
      while (!done) {
        // The short timeout lets the loop notice `done` when no output comes. A timeout and a
        // closed channel both come back as a `RecvError`, and only the closed one ends the thread.
        auto got = running.outputs.recv_timeout(100ms);
        auto* output = std::get_if<hp::HelperOutput>(&got);
        if (output == nullptr) {
          if (std::get<nv::RecvError>(got) == nv::RecvError::Closed) return;
          continue;
        }
        if (auto* surface = std::get_if<hp::helper_output::Surface>(output)) {
          if (auto* ready = std::get_if<nv::surface_channel::FrameReady>(&surface->message)) {
            // The release repeats the frame's generation, buffer and sequence, since a buffer id
            // alone comes round again and again.
            running.messages.send(hp::session_message::ReleaseFrame{
                {ready->frame.generation, ready->frame.buffer_id, ready->frame.sequence}});
          }
        }
      }
    });
    session_times = read_times(times, 30s);
    done = true;
    // The consumer uses `running` by reference, so it has to be joined before the end of this
    // block destroys it.
    consumer.join();
  }
  {
    const auto dir = work / "release-floor";
    fs::create_directories(dir);
    const auto times = dir / "times.json";
    const auto helper =
        starter(dir, "floor", fake, write_scenario(dir, "scenario", {{"steps", json::array({frames(times)})}}));
    auto direct = start_direct(helper);
    greet(direct);
    std::atomic<bool> done = false;
    std::thread answer([&] {
      std::vector<char> buffer(65536);
      while (!done) {
        pollfd fd{direct.surface.get(), POLLIN, 0};
        // Waiting at most 100 ms at a time keeps `done` checked even when the socket is quiet.
        if (::poll(&fd, 1, 100) <= 0) continue;
        // Every descriptor that came with it is closed as it goes.
        auto received = nv::surface_channel::receive_packet(direct.surface.get(), buffer, 256);
        const auto* packet = std::get_if<nv::surface_channel::ReceivedPacket>(&received);
        // An error or an empty packet, which is how a closed peer shows, ends the thread; a packet
        // that does not decode is only skipped.
        if (packet == nullptr || packet->bytes == 0) return;
        const auto got = packet->bytes;
        auto message = nv::surface_channel::decode_message(std::string_view(buffer.data(), got));
        if (!message.ok()) continue;
        if (auto* ready = std::get_if<nv::surface_channel::FrameReady>(&message.value())) {
          const auto release = nv::surface_channel::encode_frame_release(ready->frame.generation, ready->frame.buffer_id,
                                                                        ready->frame.sequence);
          ::send(direct.surface.get(), release.data(), release.size(), MSG_NOSIGNAL);
        }
      }
    });
    floor_times = read_times(times, 30s);
    done = true;
    // Joined while `direct` still holds the socket the thread polls.
    answer.join();
    direct.in.reset();
    direct.child.wait_for(5s);
  }
  std::printf("  session: p50 %.3f ms, p99 %.3f ms (%zu of 2400 released)\n", percentile_ms(session_times, 0.5),
              percentile_ms(session_times, 0.99), session_times.size());
  std::printf("  floor (raw SOCK_SEQPACKET ping-pong): p50 %.3f ms, p99 %.3f ms\n", percentile_ms(floor_times, 0.5),
              percentile_ms(floor_times, 0.99));
  // The times themselves have no goal here; only a missing round trip fails the figure.
  if (session_times.size() != 2400) {
    std::cout << "  not every frame came back: OVER\n";
    missed = true;
  }
}

void idle_cost(const fs::path& work, const fs::path& fake) {
  std::cout << "idle cost (10 s, helper silent)\n";
  const auto dir = work / "idle";
  fs::create_directories(dir);
  const auto helper = starter(dir, "idle", fake, write_scenario(dir, "scenario", json::object()));
  Running running;
  if (!start_session(running, helper)) {
    missed = true;
    return;
  }
  clockid_t clock{};
  // This clock counts only the processor time of that one thread, not this thread's sleep or the
  // helper's work. It is valid only while the thread lives, so both readings come before `running`
  // is destroyed.
  if (::pthread_getcpuclockid(running.thread.native_handle(), &clock) != 0) {
    std::cout << "  not measured: the session thread's CPU clock is unavailable\n";
    return;
  }
  timespec before{}, after{};
  ::clock_gettime(clock, &before);
  std::this_thread::sleep_for(10s);
  ::clock_gettime(clock, &after);
  // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s is 1000 - 800 = 200
  // ms.
  const double used_ms = static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
                         static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
  // 10 s is 10,000 ms, so dividing by 100 gives a percentage: 50 ms is 0.50 %.
  std::printf("  session thread: %.1f ms of CPU in 10 s (%.2f%% of one core)\n", used_ms, used_ms / 100.0);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Checks for what it needs first, then times the GStreamer pipeline and the helper one after the
// other, so they do not compete for the processor.
void decode_throughput(const fs::path& work, const fs::path& helper) {
  std::cout << "decode throughput (1920x1080 30 fps H.264, 20 s)\n";
  if (!fs::exists(helper)) {
    std::cout << "  not measured: needs the helper program, built as " << helper.string() << "\n";
    return;
  }
  const auto clip = work / "decode-1080p.mp4";
  if (!fs::exists(clip)) {
    auto made = process::run(process::Options{
        .argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20",
                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", clip.string()}});
    if (!made.success()) {
      std::cout << "  not measured: ffmpeg could not make the clip: " << made.err << "\n";
      return;
    }
  }
  if (!process::find_in_path("gst-launch-1.0")) {
    std::cout << "  not measured: gst-launch-1.0 (gstreamer1.0-tools) is missing\n";
    return;
  }
  // Wall time of the whole `gst-launch-1.0` process, its start-up included.
  const auto floor_start = std::chrono::steady_clock::now();
  auto floor = process::run(process::Options{
      .argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + clip.string(), "!", "decodebin", "!", "videoconvert",
               "!", "video/x-raw,format=I420", "!", "fakesink", "sync=false"}});
  const double floor_seconds = seconds_since(floor_start);
  if (!floor.success()) {
    std::cout << "  floor failed: " << floor.err << "\n";
    return;
  }

  Running running;
  if (!start_session(running, helper)) {
    missed = true;
    return;
  }
  // As fast as it decodes: the fastest rate the helper takes.
  running.messages.send(hp::session_message::Command{hp::command::OpenMedia{1, 1, clip.string(), 0.0, true}});
  running.messages.send(hp::session_message::Command{hp::command::SetSpeed{16.0}});
  // The helper's start-up was over when `start_session` returned, so this covers opening the clip
  // and decoding it.
  const auto start = std::chrono::steady_clock::now();
  std::size_t frames = 0;
  bool ended = false;
  // Ends at 120 s even if the helper never reports the end; a quiet helper can stretch that by the
  // 1 s receive timeout.
  while (!ended && seconds_since(start) < 120) {
    auto got = running.outputs.recv_timeout(1s);
    auto* output = std::get_if<hp::HelperOutput>(&got);
    if (output == nullptr) {
      if (std::get<nv::RecvError>(got) == nv::RecvError::Closed) break;
      continue;
    }
    if (auto* surface = std::get_if<hp::helper_output::Surface>(output)) {
      if (auto* ready = std::get_if<nv::surface_channel::FrameReady>(&surface->message)) {
        ++frames;
        // Released straight away so that the helper is not held up waiting for a free surface.
        running.messages.send(hp::session_message::ReleaseFrame{
            {ready->frame.generation, ready->frame.buffer_id, ready->frame.sequence}});
      }
    } else if (auto* event = std::get_if<hp::helper_output::Event>(output)) {
      // The only place that sets `ended`. A closed channel, a fatal error, another kind of output
      // or the time limit leaves it false, and the goal then counts as missed however short the
      // time was.
      if (std::holds_alternative<hp::event::PlaybackEnded>(event->event)) ended = true;
      if (auto* fatal = std::get_if<hp::event::FatalError>(&event->event)) {
        std::cout << "  helper failed: " << fatal->message << "\n";
        break;
      }
    } else {
      break;
    }
  }
  const double helper_seconds = seconds_since(start);
  std::printf("  helper: %.2f s for %zu frames%s; floor (gst-launch-1.0, sync=false): %.2f s; ratio %.2fx\n",
              helper_seconds, frames, ended ? "" : " (did not reach the end)", floor_seconds,
              helper_seconds / floor_seconds);
  // With a floor of 4.00 s the helper may take up to 5.20 s.
  const bool ok = ended && helper_seconds <= 1.3 * floor_seconds;
  std::printf("  goal within 1.3x: %s\n", ok ? "met" : "OVER");
  if (!ok) missed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: quillmarsh_bench_native_video_session <work folder> <fake helper> <helper program> "
                 "[latency|release|idle|decode...]\n";
    return 2;
  }
  const fs::path work = argv[1];
  // With no figures named, `argv + 4` equals `argv + argc`; the list is empty and `wanted` accepts
  // every name.
  const std::vector<std::string> chosen(argv + 4, argv + argc);
  const auto wanted = [&](const std::string& name) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  // Deletes everything in the given folder, so it must hold nothing worth keeping. Without this, a
  // log or `times.json` left by an earlier run would be read at once as this run's result.
  fs::remove_all(work);
  fs::create_directories(work);
  // The figures run strictly one after another, so that none of them loads the machine while
  // another is being timed.
  if (wanted("latency")) command_latency(work, argv[2]);
  if (wanted("release")) release_round_trip(work, argv[2]);
  if (wanted("idle")) idle_cost(work, argv[2]);
  if (wanted("decode")) decode_throughput(work, argv[3]);
  return missed ? 1 : 0;
}
