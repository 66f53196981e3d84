// Live HLS streams against ffmpeg alone, on a 1080p30 H.264 source of 60 s
// with AAC sound made at the start of the run.
//
//   quillmarsh_bench_transcode [runs per case] [seconds of the real-time window]
//
// Time to the first playable segment: POST /api/settings/transcode/play is
// timed from request to answer (the answer comes once the playlist and
// segment_0 exist), encoded (no preset) and copied (apple_remux), at start
// 0 and 30 s. The floor of each case is ffmpeg alone with the very words
// build_hls_ffmpeg_args gives for it (same probe, gain and capabilities),
// into a fresh folder, timed from spawn until the playlist and segment_0
// (over 1000 bytes) exist, looked for every 10 ms. Program and floor runs
// alternate, after one untimed run of each; p50 of the runs. Goals: an
// encode within 1.2x of ffmpeg alone, a copy within 0.3 s of it. Where the
// program's time goes is read from the start's own phase line (the debug
// log): probe and loudness pass, words and spawn, spawn to first segment.
//
// Concurrent sessions: as many encoding streams of the source as the
// encoding cap allows, each started from a loopback address of its own
// (127.0.0.2, 127.0.0.3, ...: the server tells owners apart by peer
// address) and each read like a player, which fetches the playlist every
// 2 s and downloads every segment it lists. A stream keeps real time when,
// at every 2-second mark of the window, its playlist has grown by at least
// the time gone by, less one 2-second segment (the grain a playlist grows
// in), or has ended. Beside it, plain ffmpeg processes with the same words
// (at the cap's count, and at twice it, to tell whether the cap fits this
// machine), their playlists read from disk at the same marks.
//
// The program's router serves a temporary library on a loopback port in
// this process. Any refused start, missing segment or wrong answer ends the
// run with a reason and a non-zero status.
#include "app/router_table.h"
#include "app/state.h"
#include "db/directory_db.h"
#include "db/sqlite_process.h"
#include "server/server.h"
#include "services/transcode/hls_args.h"
#include "services/transcode/manager.h"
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
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace transcode = services::transcode;
using boost::asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double SOURCE_SECONDS = 60;
constexpr double SEGMENT_SECONDS = 2;  // the builder's -hls_time
constexpr auto MARK = 2s;              // how often a player looks at the playlist

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quillmarsh-bench-transcode-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
  return pattern;
}

void make_source(const fs::path& file) {
  util::process::Options options;
  options.argv = {"ffmpeg", "-v", "error", "-y",
                  "-f", "lavfi", "-i", fmt::format("testsrc2=size=1920x1080:rate=30:duration={}", SOURCE_SECONDS),
                  "-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", SOURCE_SECONDS),
                  // A keyframe every 2 s, as cameras and downloads commonly have: a copy
                  // starting at 30 s begins at a keyframe near it.
                  "-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-b:a", "128k", file.string()};
  options.timeout = 300s;
  const auto result = util::process::run(options);
  if (!result.success() || !fs::exists(file)) fail("ffmpeg could not make the source: " + result.err);
}

void add_directory(db::library::Library& library, std::int64_t id, const fs::path& folder) {
  auto connection = library.pool().get();
  SQLite::Statement insert(*connection, "INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)");
  insert.bind(1, id);
  insert.bind(2, folder.string());
  insert.bind(3, folder.filename().string());
  insert.exec();
  library.directory_dbs().get_pool(id, db::OpenMode::OpenOrCreate);
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

// One request on a connection of its own from the loopback address `from`:
// the server takes that address as the client.
Answer request(std::uint16_t port, const std::string& from, http::verb verb, const std::string& target,
               const std::optional<json>& body = std::nullopt) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> message{verb, target, 11};
  message.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  message.keep_alive(false);
  if (body) {
    message.set(http::field::content_type, "application/json");
    message.body() = body->dump();
  }
  message.prepare_payload();
  http::write(socket, message);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(512 * 1024 * 1024);
  http::read(socket, buffer, parser);
  return {parser.get().result_int(), std::move(parser.get().body())};
}

json play_body(const fs::path& source, const std::optional<std::string>& preset, double start) {
  json body = {{"file_path", source.string()}, {"start_position", start}};
  if (preset) body["quality_preset"] = *preset;
  return body;
}

// Starts a stream from `from`; the answer's stream URL, failing on anything but success.
std::string play(std::uint16_t port, const std::string& from, const json& body, double* answered_after = nullptr) {
  const auto start = Clock::now();
  const auto answer = request(port, from, http::verb::post, "/api/settings/transcode/play", body);
  if (answered_after) *answered_after = seconds_since(start);
  const auto parsed = json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !parsed.is_object() || parsed.value("success", false) != true ||
      !parsed.contains("stream_url"))
    fail(fmt::format("play from {} answered {}: {}", from, answer.status, answer.body.substr(0, 600)));
  return parsed["stream_url"].get<std::string>();
}

void stop_streams(std::uint16_t port, const std::string& from) {
  const auto answer = request(port, from, http::verb::post, "/api/settings/transcode/stop", json::object());
  if (answer.status != 200) fail(fmt::format("stop from {} answered {}: {}", from, answer.status, answer.body));
}

// What a media playlist holds so far.
struct PlaylistState {
  double media_seconds = 0;
  bool ended = false;
  std::vector<std::string> segments;
};

PlaylistState read_playlist(const std::string& text) {
  PlaylistState state;
  std::istringstream lines(text);
  std::string line;
  bool segment_next = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("#EXTINF:")) {
      state.media_seconds += std::strtod(line.c_str() + 8, nullptr);
      segment_next = true;
    } else if (line == "#EXT-X-ENDLIST") {
      state.ended = true;
    } else if (segment_next && !line.empty() && line[0] != '#') {
      state.segments.push_back(line);
      segment_next = false;
    }
  }
  return state;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ffmpeg alone, as the program starts it: its own process group, no input.
util::process::Child spawn_ffmpeg(const std::vector<std::string>& words) {
  util::process::Options options;
  options.argv = words;
  options.stdout_mode = util::process::Output::Discard;
  options.stderr_mode = util::process::Output::Capture;
  return util::process::Child::spawn(options);
}

// The words of one case for `hls_dir`, as the program's start builds them.
struct CaseInputs {
  transcode::TranscodeProbe probe;
  std::optional<double> gain_db;
  transcode::HardwareCaps caps;
};

std::vector<std::string> case_words(const fs::path& source, const fs::path& hls_dir, const CaseInputs& inputs,
                                    const std::optional<std::string>& preset, double start) {
  return transcode::build_hls_ffmpeg_args(source, hls_dir, transcode::quality_for_preset(preset), start,
                                          inputs.gain_db, true, inputs.probe, inputs.caps);
}

// Seconds from spawn until the playlist and a segment_0 over 1000 bytes exist.
double floor_run(const fs::path& source, const fs::path& folder, const CaseInputs& inputs,
                 const std::optional<std::string>& preset, double start) {
  const fs::path hls = folder / "hls";
  fs::create_directories(hls);
  const auto words = case_words(source, hls, inputs, preset, start);
  const auto spawned = Clock::now();
  auto child = spawn_ffmpeg(words);
  std::optional<double> ready_after;
  while (!ready_after) {
    std::error_code ec;
    bool segment = false;
    for (const char* name : {"segment_0.ts", "segment_0.m4s"}) {
      const auto size = fs::file_size(hls / name, ec);
      segment = segment || (!ec && size > 1000);
    }
    if (segment && fs::exists(hls / "playlist.m3u8", ec)) {
      ready_after = seconds_since(spawned);
      break;
    }
    if (!child.running()) fail("ffmpeg alone ended before its first segment: " + child.stderr_tail());
    if (seconds_since(spawned) > 60) fail("ffmpeg alone made no first segment in 60 s");
    std::this_thread::sleep_for(10ms);
  }
  child.kill_group();
  child.wait();
  fs::remove_all(folder);
  return *ready_after;
}

// Playlist states at the marks 0, 2 s, 4 s, ... of the window.
using Marks = std::vector<PlaylistState>;

struct Verdict {
  bool real_time = true;
  double media_per_second = 0;  // the playlist's growth over the time it grew in
};

Verdict judge(const Marks& marks) {
  if (marks.size() < 2) return {false, 0};
  const double mark_s = std::chrono::duration<double>(MARK).count();
  Verdict verdict;
  // Once the playlist has ended (the whole source is made) it grows no more
  // and needs not.
  std::size_t until = marks.size() - 1;
  for (std::size_t k = 1; k < marks.size(); ++k) {
    const double grown = marks[k].media_seconds - marks[0].media_seconds;
    if (!marks[k].ended && grown < static_cast<double>(k) * mark_s - SEGMENT_SECONDS) verdict.real_time = false;
    if (marks[k].ended) {
      until = k;
      break;
    }
  }
  verdict.media_per_second =
      (marks[until].media_seconds - marks[0].media_seconds) / (static_cast<double>(until) * mark_s);
  return verdict;
}

std::string verdict_line(const std::vector<Verdict>& verdicts) {
  int keeping = 0;
  std::string speeds;
  for (const auto& verdict : verdicts) {
    keeping += verdict.real_time ? 1 : 0;
    speeds += fmt::format("{}{:.2f}x", speeds.empty() ? "" : ", ", verdict.media_per_second);
  }
  return fmt::format("{} of {} keep real time (media per second: {})", keeping, verdicts.size(), speeds);
}

// `count` encoding streams, each from its own client, read like players.
std::vector<Verdict> program_sessions(std::uint16_t port, const fs::path& source, std::size_t count, int window_s,
                                      std::string* past_cap) {
  std::vector<std::string> clients;
  std::vector<std::string> urls;
  for (std::size_t k = 0; k < count; ++k) {
    clients.push_back(fmt::format("127.0.0.{}", k + 2));
    urls.push_back(play(port, clients.back(), play_body(source, std::nullopt, 0)));
  }
  // One more client past the cap, at once, while every stream still encodes.
  const auto refused = request(port, fmt::format("127.0.0.{}", count + 2), http::verb::post,
                               "/api/settings/transcode/play", play_body(source, std::nullopt, 0));
  *past_cap = fmt::format("{} {}", refused.status, refused.body.substr(0, 200));
  if (refused.status == 200) stop_streams(port, fmt::format("127.0.0.{}", count + 2));

  const std::size_t marks = static_cast<std::size_t>(window_s / 2) + 1;
  std::vector<Marks> seen(count);
  std::vector<std::string> errors(count);
  std::vector<std::thread> players;
  const auto window_start = Clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    players.emplace_back([&, k] {
      try {
        const std::string base = urls[k].substr(0, urls[k].rfind('/') + 1);
        std::size_t fetched = 0;
        for (std::size_t mark = 0; mark < marks; ++mark) {
          std::this_thread::sleep_until(window_start + mark * MARK);
          const auto answer = request(port, clients[k], http::verb::get, urls[k]);
          if (answer.status != 200) fail(fmt::format("playlist answered {}: {}", answer.status, answer.body));
          auto state = read_playlist(answer.body);
          // The player downloads what it has not yet fetched.
          for (; fetched < state.segments.size(); ++fetched) {
            const auto segment = request(port, clients[k], http::verb::get, base + state.segments[fetched]);
            if (segment.status != 200 || segment.body.size() <= 1000)
              fail(fmt::format("{} answered {} with {} bytes", state.segments[fetched], segment.status,
                               segment.body.size()));
          }
          seen[k].push_back(std::move(state));
        }
      } catch (const std::exception& e) {
        errors[k] = e.what();
      }
    });
  }
  for (auto& player : players) player.join();
  for (std::size_t k = 0; k < count; ++k) {
    if (!errors[k].empty()) fail(fmt::format("the player of {} failed: {}", clients[k], errors[k]));
    stop_streams(port, clients[k]);
  }
  std::vector<Verdict> verdicts;
  for (const auto& marks_of_one : seen) verdicts.push_back(judge(marks_of_one));
  return verdicts;
}

// `count` plain ffmpeg processes with the same words, their playlists read from disk.
std::vector<Verdict> ffmpeg_sessions(const fs::path& source, const fs::path& work, const CaseInputs& inputs,
                                     std::size_t count, int window_s) {
  std::vector<fs::path> folders;
  std::vector<util::process::Child> children;
  for (std::size_t k = 0; k < count; ++k) {
    folders.push_back(work / fmt::format("plain-{}", k));
    fs::create_directories(folders.back() / "hls");
    children.push_back(spawn_ffmpeg(case_words(source, folders.back() / "hls", inputs, std::nullopt, 0)));
  }
  // The window opens once each has its first segment, as the program's streams do.
  const auto spawned = Clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    while (read_playlist(read_text(folders[k] / "hls" / "playlist.m3u8")).segments.empty()) {
      if (!children[k].running()) fail("ffmpeg alone ended before its first segment: " + children[k].stderr_tail());
      if (seconds_since(spawned) > 60) fail("ffmpeg alone made no first segment in 60 s");
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::size_t marks = static_cast<std::size_t>(window_s / 2) + 1;
  std::vector<Marks> seen(count);
  const auto window_start = Clock::now();
  for (std::size_t mark = 0; mark < marks; ++mark) {
    std::this_thread::sleep_until(window_start + mark * MARK);
    for (std::size_t k = 0; k < count; ++k)
      seen[k].push_back(read_playlist(read_text(folders[k] / "hls" / "playlist.m3u8")));
  }
  for (auto& child : children) {
    child.kill_group();
    child.wait();
  }
  for (const auto& folder : folders) fs::remove_all(folder);
  std::vector<Verdict> verdicts;
  for (const auto& marks_of_one : seen) verdicts.push_back(judge(marks_of_one));
  return verdicts;
}

// The start's phase lines, as its debug log gives them, in seconds.
struct Phases {
  std::vector<double> facts;
  std::vector<double> spawn;
  std::vector<double> segment;
};

// Keeps the start's phase lines; the rest of the log is dropped.
class PhaseSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const std::string_view text(message.payload.data(), message.payload.size());
    if (text.find("Start phases:") != std::string_view::npos) lines_.emplace_back(text);
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The phases of the starts logged since the last call.
Phases take_phases(PhaseSink& sink) {
  static const std::regex line(
      R"(Start phases: probe and loudness ([\d.]+) s, ffmpeg words and spawn ([\d.]+) s, first segment ([\d.]+) s)");
  Phases phases;
  for (const auto& text : sink.take()) {
    std::smatch match;
    if (!std::regex_search(text, match, line)) fail("a phase line that does not read: " + text);
    phases.facts.push_back(std::stod(match[1]));
    phases.spawn.push_back(std::stod(match[2]));
    phases.segment.push_back(std::stod(match[3]));
  }
  return phases;
}

struct Case {
  const char* name;
  std::optional<std::string> preset;
  double start;
  bool copy;
};

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::db::configure_sqlite_process();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int window_s = argc > 2 ? std::max(4, std::atoi(argv[2])) : 30;
  util::log::set_level(spdlog::level::warn);
  // Only the transcode start's own lines are wanted at debug level.
  util::log::get("quillmarsh_lib::services::transcode")->set_level(spdlog::level::debug);
  const auto phase_sink = std::make_shared<PhaseSink>();
  util::log::add_sink(phase_sink);
  const fs::path work = make_temp_dir();
  int status = 0;
  try {
    const fs::path data = work / "data";
    const fs::path media = work / "media";
    const fs::path source = media / "source-1080p30.mkv";
    fs::create_directories(media);
    std::cout << "making the source (1080p30 H.264 with AAC, 60 s)...\n" << std::flush;
    make_source(source);

    transcode::start_hardware_caps_probe();
    auto state = app::AppState::create(data, 0);
    add_directory(*state->libraries.primary(), 1, media);
    auto service = app::build_service(state, std::nullopt);
    boost::asio::io_context runtime;
    tcp::acceptor acceptor(runtime, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    state->port = port;
    boost::asio::co_spawn(runtime, server::serve(std::move(acceptor), service), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) threads.emplace_back([&] { runtime.run(); });

    struct Stopper {
      std::shared_ptr<app::AppState> state;
      boost::asio::io_context& runtime;
      std::vector<std::thread>& threads;
      ~Stopper() {
        if (state->transcode) state->transcode->stop_all_streams();
        runtime.stop();
        for (auto& thread : threads) thread.join();
      }
    } stopper{state, runtime, threads};

    // What the program's start learns of the source, for the floor's words.
    const fs::path canonical = fs::canonical(source);
    const CaseInputs inputs{transcode::probe_transcode_source(canonical), transcode::detect_audio_gain(canonical),
                            transcode::hardware_caps()};
    // The start's own steps before ffmpeg, timed alone: they explain most of
    // the gap to ffmpeg alone.
    std::vector<double> probe_s;
    std::vector<double> gain_s;
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      transcode::probe_transcode_source(canonical);
      probe_s.push_back(seconds_since(start));
      start = Clock::now();
      transcode::detect_audio_gain(canonical);
      gain_s.push_back(seconds_since(start));
    }
    if (inputs.probe.width != 1920 || inputs.probe.height != 1080 || inputs.probe.video_codec != "h264")
      fail(fmt::format("the source probes as {} {}x{}", inputs.probe.video_codec, inputs.probe.width,
                       inputs.probe.height));

    const std::vector<Case> cases = {
        {"encode (no preset), start 0", std::nullopt, 0, false},
        {"encode (no preset), start 30", std::nullopt, 30, false},
        {"copy (apple_remux), start 0", "apple_remux", 0, true},
        {"copy (apple_remux), start 30", "apple_remux", 30, true},
    };
    std::cout << fmt::format("time to the first playable segment (the play answer), p50 of {}; nvenc {}\n", runs,
                             inputs.caps.nvenc ? "yes" : "no");
    std::cout << fmt::format("  {:<30} {:>10} {:>14} {:>12}  {}\n", "case", "program", "ffmpeg alone", "against it",
                             "goal");
    int floor_folder = 0;
    for (const auto& one : cases) {
      const json body = play_body(canonical, one.preset, one.start);
      std::vector<double> program_s;
      std::vector<double> floor_s;
      Phases phases;
      for (int run = 0; run <= runs; ++run) {
        double answered = 0;
        phase_sink->take();
        play(port, "127.0.0.1", body, &answered);
        const auto logged = take_phases(*phase_sink);
        if (logged.facts.size() != 1) fail(fmt::format("a start logged {} phase lines, not 1", logged.facts.size()));
        stop_streams(port, "127.0.0.1");
        const double floor = floor_run(canonical, work / fmt::format("floor-{}", floor_folder++), inputs,
                                       one.preset, one.start);
        if (run == 0) continue;  // untimed: caches and the first start's capability wait
        program_s.push_back(answered);
        floor_s.push_back(floor);
        phases.facts.push_back(logged.facts[0]);
        phases.spawn.push_back(logged.spawn[0]);
        phases.segment.push_back(logged.segment[0]);
      }
      const double program = median(program_s);
      const double floor = median(floor_s);
      std::string against;
      std::string goal;
      if (one.copy) {
        against = fmt::format("{:+.3f} s", program - floor);
        goal = fmt::format("0.3 s{}", program - floor > 0.3 ? "  OVER" : "");
      } else {
        against = fmt::format("{:.2f}x", program / floor);
        goal = fmt::format("1.2x{}", program / floor > 1.2 ? "  OVER" : "");
      }
      std::cout << fmt::format("  {:<30} {:>8.3f} s {:>12.3f} s {:>12}  {}\n", one.name, program, floor, against,
                               goal);
      const double facts = median(phases.facts);
      const double spawn = median(phases.spawn);
      const double segment = median(phases.segment);
      std::cout << fmt::format(
          "  {:<30} probe and loudness {:.3f} s, words and spawn {:.3f} s, spawn to first segment {:.3f} s, "
          "request and answer {:.3f} s\n",
          "  of which (p50)", facts, spawn, segment, std::max(0.0, program - facts - spawn - segment));
      std::cout << std::flush;
    }
    std::cout << fmt::format("  the start's steps before ffmpeg (p50): probe {:.3f} s, loudness measurement {:.3f} s\n",
                             median(probe_s), median(gain_s));

    const std::size_t cap = state->transcode->options().encoding_cap;
    std::cout << fmt::format(
        "concurrent encoding streams of the source (cap {} on {} processors), {} s window, real time = the playlist "
        "grows by 2 s of media per 2 s\n",
        cap, std::thread::hardware_concurrency(), window_s);
    std::string past_cap;
    const auto held = program_sessions(port, canonical, cap, window_s, &past_cap);
    std::cout << fmt::format("  program, {} clients (127.0.0.2-{}): {}\n", cap, cap + 1, verdict_line(held));
    std::cout << fmt::format("  a start from one more client answered {}\n", past_cap) << std::flush;
    const auto plain = ffmpeg_sessions(canonical, work, inputs, cap, window_s);
    std::cout << fmt::format("  ffmpeg alone, {} processes: {}\n", cap, verdict_line(plain)) << std::flush;
    const auto doubled = ffmpeg_sessions(canonical, work, inputs, 2 * cap, window_s);
    std::cout << fmt::format("  ffmpeg alone, {} processes: {}\n", 2 * cap, verdict_line(doubled));
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
