// Large transfers through the running program (build/quillmarsh, started on
// a free port with a temporary data directory, its window on the display the
// run script brings) against the tests' fake board (tests/support/
// fake_board.py, a process of its own on loopback):
//   - import: POST .../items/{post}/import of a 200 MB video until its
//     answer, beside `curl -o` of the same file, `sha256sum` and `cp` into a
//     folder; the median of 3 rounds, each into a new watched folder so that
//     every round downloads and imports for real;
//   - delivery: a 500 MB video (put in a watched folder and taken in by the
//     program's scan) published to three TarvoBooru sources of the board
//     (each with a bearer connection, probed so that it takes uploads):
//     POST /api/online/publications and then .../deliver, beside three
//     `curl -F file=@...` uploads of the same file to the same intake; the
//     median of 3 rounds, each a new publication.
// Around each of the program's calls its peak resident size is reset
// (/proc/<pid>/clear_refs) and read back (VmHWM), and VmRSS is sampled
// meanwhile; the growth is the peak over the size before the call.
// Prints the figures and ratios, with "OVER" where a goal is missed: each
// time within 1.5x of its peer, the import's peak growth under 32 MiB and the
// delivery's under 64 MiB. Exits non-zero when a goal is missed, and at once,
// saying why, when the program or the board does not answer, answers a
// status that is not 2xx, or a transfer gives other bytes than were served.
//
//   quillmarsh_bench_online_transfer <program> [rounds]
// BENCH_IMPORT_MB (200) and BENCH_DELIVERY_MB (500) set the file sizes,
// BENCH_ONLINE_TRANSFERS ("import delivery") the parts measured.
#include "support/fake_board.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace quillmarsh;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TIME_GOAL = 1.5;
constexpr double IMPORT_GROWTH_GOAL_MIB = 32;
constexpr double DELIVERY_GROWTH_GOAL_MIB = 64;
constexpr int TARGETS = 3;
// A frame of the generated videos: 1920x1080 grey, stored raw.
constexpr std::size_t FRAME_BYTES = 1920 * 1080;

// Thrown, not exited on, so that the program is stopped and the gigabyte
// of files removed however the measuring ends.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

std::size_t megabytes_from_env(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const long parsed = std::atol(value);
  if (parsed <= 0) fail(fmt::format("{} must be a positive number of megabytes, not \"{}\"", name, value));
  return static_cast<std::size_t>(parsed);
}

struct Answer {
  unsigned status = 0;
  std::string body;

  json parsed(const std::string& what) const {
    try {
      return json::parse(body);
    } catch (const std::exception&) {
      fail(fmt::format("{} answered a body that is not JSON: {}", what, body.substr(0, 300)));
    }
  }
};

// One request on a connection of its own. A peer that sends nothing for
// `quiet_limit` fails it (a large transfer answers only at its end).
Answer call(std::uint16_t port, http::verb method, const std::string& target, const std::string& body,
            std::chrono::seconds quiet_limit) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{static_cast<time_t>(quiet_limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::connection, "close");
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  return {parser.get().result_int(), parser.get().body()};
}

// A call whose answer must be 2xx (or exactly `wanted` when given).
Answer expect(std::uint16_t port, http::verb method, const std::string& target, const json& body,
              const std::string& what, std::optional<unsigned> wanted = std::nullopt,
              std::chrono::seconds quiet_limit = std::chrono::seconds(60)) {
  Answer answer;
  try {
    answer = call(port, method, target, body.is_null() ? std::string() : body.dump(), quiet_limit);
  } catch (const std::exception& error) {
    fail(fmt::format("{} ({} {}) did not answer: {}", what, std::string(http::to_string(method)), target,
                     error.what()));
  }
  const bool ok = wanted ? answer.status == *wanted : answer.status >= 200 && answer.status < 300;
  if (!ok)
    fail(fmt::format("{} ({} {}) answered {}: {}", what, std::string(http::to_string(method)), target, answer.status,
                     answer.body.substr(0, 500)));
  return answer;
}

// Runs a command to its end; any failure ends the benchmark with its words.
std::string run(const std::vector<std::string>& argv, const std::string& what) {
  const auto result = util::process::run({.argv = argv, .timeout = std::chrono::minutes(10)});
  if (!result.success())
    fail(fmt::format("{} failed ({}{}): {}{}", what, result.start_error,
                     result.timed_out ? "timed out" : fmt::format("exit {}", result.exit_code),
                     result.err.substr(0, 500), result.out.substr(0, 300)));
  return result.out;
}

// A video of about `megabytes` MB that the importer takes (frames of noise
// stored raw in a QuickTime file, so that no encoder's speed counts), as a
// file of its own: every file made here has other bytes.
void make_video(const fs::path& path, std::size_t megabytes) {
  const std::size_t frames = (megabytes * 1'000'000 + FRAME_BYTES - 1) / FRAME_BYTES;
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "1920x1080",
       "-r", "25", "-i", "/dev/urandom", "-frames:v", std::to_string(frames), "-c:v", "rawvideo", "-pix_fmt", "gray",
       path.string()},
      "making the " + path.filename().string() + " video with ffmpeg");
}

std::string sha256_of(const fs::path& path) {
  const std::string out = run({"sha256sum", path.string()}, "sha256sum of " + path.string());
  return out.substr(0, out.find(' '));
}

// A field of /proc/<pid>/status in KiB ("VmHWM:", "VmRSS:"); -1 when gone.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The program's peak resident growth over one measured stretch: the peak is
// reset at its start when the system lets us (clear_refs "5"), and VmRSS is
// sampled every 2 ms in any case, so that a peak left by an earlier step
// never hides this one's.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid) {
    std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
    clear << "5";
    clear.flush();
    reset_ = static_cast<bool>(clear);
    before_kib_ = status_kib(pid, "VmRSS:");
    sampled_kib_ = before_kib_;
    sampler_ = std::thread([this] {
      while (!stop_) {
        sampled_kib_ = std::max(sampled_kib_.load(), status_kib(pid_, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakWatch() { stop(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;

  // The growth in MiB.
  double stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
      long peak = sampled_kib_;
      if (reset_) peak = std::max(peak, status_kib(pid_, "VmHWM:"));
      growth_mib_ = static_cast<double>(std::max(0L, peak - before_kib_)) / 1024.0;
    }
    return growth_mib_;
  }
  bool peak_was_reset() const { return reset_; }

 private:
  pid_t pid_;
  bool reset_ = false;
  long before_kib_ = 0;
  std::atomic<long> sampled_kib_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
  double growth_mib_ = 0;
};

// The processes descended from `pid` whose command is one of `names`.
std::vector<pid_t> descendants_named(pid_t pid, const std::vector<std::string>& names) {
  struct Entry {
    pid_t pid, parent;
    std::string comm;
  };
  std::vector<Entry> entries;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    entries.push_back({static_cast<pid_t>(std::stol(name)), parent, text.substr(open + 1, close - open - 1)});
  }
  std::vector<pid_t> found;
  for (const auto& entry : entries) {
    if (std::find(names.begin(), names.end(), entry.comm) == names.end()) continue;
    for (pid_t up = entry.parent; up > 1;) {
      if (up == pid) {
        found.push_back(entry.pid);
        break;
      }
      const auto parent = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.pid == up; });
      if (parent == entries.end()) break;
      up = parent->parent;
    }
  }
  return found;
}

// Waits (5 minutes at most) until the program runs no ffmpeg or ffprobe
// (the thumbnails and previews of what it took in), so that neither side
// of a comparison shares the machine with them.
void wait_until_settled(pid_t program) {
  const std::vector<std::string> tools{"ffmpeg", "ffprobe", "nice", "ionice"};
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  int quiet = 0;
  while (quiet < 3) {
    if (Clock::now() > deadline) fail("the program still runs ffmpeg or ffprobe after 5 minutes");
    quiet = descendants_named(program, tools).empty() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The program as a user starts it: its data in `data`, a port the kernel
// chooses (read back from its log), its window on this display. Asked to end
// (SIGTERM) with the object, and killed when it does not within 30 s.
class Program {
 public:
  Program(const fs::path& binary, const fs::path& data, const fs::path& log) : log_(log) {
    fs::create_directories(data);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.rfind("QUILLMARSH_PORTABLE_DATA=", 0) == 0 || text.rfind("QUILLMARSH_TEST_ANY_PORT=", 0) == 0) continue;
      env_text.emplace_back(text);
    }
    env_text.push_back("QUILLMARSH_PORTABLE_DATA=" + data.string());
    env_text.push_back("QUILLMARSH_TEST_ANY_PORT=1");
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary.string();
    std::vector<char*> argv{program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) fail(fmt::format("could not start {}: {}", program, std::strerror(spawned)));

    const std::string marker = "[Server] Listening on ";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (port_ == 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fail("the program ended before it listened; its output:\n" + tail());
      }
      const std::string text = output();
      const auto at = text.find(marker);
      if (at != std::string::npos) {
        const auto colon = text.find(':', at + marker.size());
        const auto end = text.find_first_not_of("0123456789", colon + 1);
        if (colon != std::string::npos && end != std::string::npos && end > colon + 1)
          port_ = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1, end - colon - 1)));
      }
      if (port_ == 0) {
        if (Clock::now() > deadline) fail("the program did not listen within 60 s; its output:\n" + tail());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string tail() const {
    const std::string text = output();
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::int64_t watch_folder(const Program& program, const fs::path& folder) {
  fs::create_directories(folder);
  const auto answer = expect(program.port(), http::verb::post, "/api/directories", {{"path", folder.string()}},
                             "adding the watched folder " + folder.string());
  const json added = answer.parsed("adding a watched folder");
  if (!added.contains("id") || !added["id"].is_number_integer())
    fail("adding a watched folder gave no id: " + answer.body.substr(0, 300));
  return added["id"].get<std::int64_t>();
}

// The one image the folder's scan lists, waited for (2 minutes at most).
std::int64_t listed_image(const Program& program, std::int64_t directory_id) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  std::string last;
  while (Clock::now() < deadline) {
    const auto answer = expect(program.port(), http::verb::get,
                               fmt::format("/api/images?directory_id={}&per_page=10", directory_id), nullptr,
                               "listing the folder's images");
    const json page = answer.parsed("the image list");
    if (page["images"].is_array() && page["images"].size() == 1 && page["images"][0]["id"].is_number_integer())
      return page["images"][0]["id"].get<std::int64_t>();
    last = answer.body.substr(0, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("the folder's picture was not listed within 2 minutes: " + last);
}

struct Imported {
  std::int64_t image_id = 0;
  std::string sha256;
  double seconds = 0;
  double growth_mib = 0;
  bool peak_reset = false;
};

Imported import_post(const Program& program, const std::string& source_id, int post, std::int64_t directory_id,
                     const std::string& what) {
  Imported imported;
  PeakWatch peak(program.pid());
  const auto start = Clock::now();
  const auto answer =
      expect(program.port(), http::verb::post, fmt::format("/api/online/sources/{}/items/{}/import", source_id, post),
             {{"directory_id", directory_id}}, what, 201u, std::chrono::seconds(600));
  imported.seconds = seconds_since(start);
  imported.growth_mib = peak.stop();
  imported.peak_reset = peak.peak_was_reset();
  const json result = answer.parsed(what);
  if (result.value("status", "") != "imported" || !result["image_id"].is_number_integer() ||
      !result["sha256"].is_string())
    fail(what + " gave an unexpected answer: " + answer.body.substr(0, 300));
  imported.image_id = result["image_id"].get<std::int64_t>();
  imported.sha256 = result["sha256"].get<std::string>();
  return imported;
}

}  // namespace

struct Row {
  std::string what;
  double peer_seconds = 0;
  double program_seconds = 0;
  double growth_mib = 0;
  double growth_goal_mib = 0;
  bool peak_reset = true;
  std::string note;
};

// The board, the program and what both parts share.
struct Bench {
  fs::path work;
  test::FakeBoard& board;
  const Program& program;
  std::string board_url;
};

Row measure_import(const Bench& bench, const std::string& import_source, int rounds) {
  const auto& work = bench.work;
  const auto& program = bench.program;
  const auto& board_url = bench.board_url;
  const auto import_bytes = fs::file_size(bench.board.files_dir() / "import.mov");
  const std::string import_digest = sha256_of(bench.board.files_dir() / "import.mov");
  Row row;
  row.what = fmt::format("import of {} MB, median of {}", import_bytes / 1'000'000, rounds);
  row.growth_goal_mib = IMPORT_GROWTH_GOAL_MIB;
  // Each round imports into a new watched folder (a folder's database
  // would otherwise take the same content as a duplicate, skipping its
  // probe and thumbnail), the peer into a plain folder nobody watches.
  std::vector<double> peer_seconds, program_seconds, growths, curl_seconds, hash_seconds;
  for (int round = 1; round <= rounds; ++round) {
    const auto folder = work / fmt::format("import-{}", round);
    const auto directory_id = watch_folder(program, folder);
    const auto peer_folder = work / fmt::format("peer-{}", round);
    fs::create_directories(peer_folder);
    const auto downloaded = work / fmt::format("peer-download-{}.mov", round);

    auto peer = [&] {
      wait_until_settled(program.pid());
      const auto start = Clock::now();
      run({"curl", "-sS", "--fail", "-o", downloaded.string(), board_url + "/media/import.mov"}, "curl -o");
      const auto fetched = Clock::now();
      const std::string digest = sha256_of(downloaded);
      const auto hashed = Clock::now();
      run({"cp", downloaded.string(), peer_folder.string() + "/"}, "cp into the folder");
      peer_seconds.push_back(seconds_since(start));
      curl_seconds.push_back(std::chrono::duration<double>(fetched - start).count());
      hash_seconds.push_back(std::chrono::duration<double>(hashed - fetched).count());
      if (digest != import_digest) fail("curl downloaded other bytes than the board served");
    };
    auto through_program = [&] {
      wait_until_settled(program.pid());
      const auto imported = import_post(program, import_source, round, directory_id,
                                        fmt::format("the import of round {}", round));
      if (imported.sha256 != import_digest) fail("the import's sha256 is not the served file's");
      const auto landed = folder / fmt::format("remote-{}-{}.mov", import_source, round);
      if (!fs::exists(landed) || fs::file_size(landed) != import_bytes)
        fail("the imported file is not in its folder whole: " + landed.string());
      row.peak_reset = row.peak_reset && imported.peak_reset;
      program_seconds.push_back(imported.seconds);
      growths.push_back(imported.growth_mib);
    };
    // In turn which goes first, so neither always finds the other's cache.
    if (round % 2 == 1) {
      through_program();
      peer();
    } else {
      peer();
      through_program();
    }
    fs::remove(downloaded);
    fs::remove_all(peer_folder);
  }
  row.peer_seconds = median(peer_seconds);
  row.program_seconds = median(program_seconds);
  row.growth_mib = *std::max_element(growths.begin(), growths.end());
  row.note = fmt::format("of the peer's time, curl -o {:.2f}s and sha256sum {:.2f}s (medians), the rest cp",
                         median(curl_seconds), median(hash_seconds));
  return row;
}

Row measure_delivery(const Bench& bench, int rounds) {
  const auto& work = bench.work;
  const auto& program = bench.program;
  auto& board = bench.board;
  const auto& board_url = bench.board_url;
  const auto port = program.port();
  const auto delivery_bytes = fs::file_size(board.files_dir() / "deliver.mov");
  const std::string delivery_digest = sha256_of(board.files_dir() / "deliver.mov");
  Row row;
  row.growth_goal_mib = DELIVERY_GROWTH_GOAL_MIB;

  // Three TarvoBooru sources on the board's one intake, told apart by
  // their base paths (a source's origin and path are unique).
  const json receipt = {{"state", "pending_moderation"},
                        {"remote_post_id", "77"},
                        {"receipt", {{"canonical_url", board_url + "/images/77"}}}};
  std::vector<std::string> intake_paths;
  for (int k = 1; k <= TARGETS; ++k) {
    const std::string base = fmt::format("/board{}", k);
    board.script(base + "/images",
                       {{"json", {{"images", json::array({{{"id", 1}, {"tags", "a"}, {"url", "/i/1.png"}}})},
                                  {"total", 1}}}});
    board.script(base + "/api/client/v1/capabilities", {{"json", {{"capabilities", {{"publish", true}}}}}});
    intake_paths.push_back(base + "/api/client/v1/publications");
    board.script(intake_paths.back(), {{"intake", true}, {"status", 201}, {"json", receipt}});
  }

  // The picture is the board's 500 MB video, put in a folder that is then
  // watched, so that the program's own scan takes it in.
  const auto publish_folder = work / "publish";
  fs::create_directories(publish_folder);
  const auto published_file = publish_folder / "deliver.mov";
  fs::copy_file(board.files_dir() / "deliver.mov", published_file);
  const auto publish_folder_id = watch_folder(program, publish_folder);
  const std::int64_t picture_id = listed_image(program, publish_folder_id);

  std::vector<std::string> target_ids;
  for (int k = 1; k <= TARGETS; ++k) {
    const auto source = expect(port, http::verb::post, "/api/online/sources",
                               {{"provider_family", "tarvobooru"},
                                {"display_name", fmt::format("Bench intake {}", k)},
                                {"base_url", fmt::format("{}/board{}", board_url, k)},
                                {"allow_local_network", true}},
                               fmt::format("creating TarvoBooru source {}", k), 201u);
    const std::string id = source.parsed("creating a source").at("source_id");
    expect(port, http::verb::post, fmt::format("/api/online/sources/{}/connections", id),
           {{"auth_kind", "bearer"}, {"secret", fmt::format("bench-secret-{}", k)}},
           fmt::format("the bearer connection of source {}", k), 201u);
    const auto probed = expect(port, http::verb::post, fmt::format("/api/online/sources/{}/probe", id), nullptr,
                               fmt::format("probing source {}", k));
    if (probed.parsed("a probe")["capabilities"].value("upload", false) != true)
      fail(fmt::format("source {} does not take uploads after its probe: {}", k, probed.body.substr(0, 300)));
    target_ids.push_back(id);
  }

  // The peer: the same file uploaded three times, one after another, as
  // the program delivers, with the same parts.
  const std::string snapshot_text =
      json{{"library_id", "bench"}, {"directory_id", publish_folder_id}, {"image_id", picture_id},
           {"tags", json::array({"bench"})}}
          .dump();
  std::vector<double> peer_seconds, program_seconds, creation_seconds, growths;
  std::vector<std::string> keys;  // the program's targets', every round
  auto peer = [&] {
    wait_until_settled(program.pid());
    const auto start = Clock::now();
    for (int k = 1; k <= TARGETS; ++k) {
      const std::string code = run(
          {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", fmt::format("Idempotency-Key: bench-peer-{}", k),
           "-H", fmt::format("Authorization: Bearer bench-secret-{}", k), "--form-string",
           "snapshot_json=" + snapshot_text, "-F", "file=@" + published_file.string(),
           board_url + intake_paths[static_cast<std::size_t>(k - 1)]},
          "curl -F upload");
      if (code.size() != 3 || code[0] != '2') fail(fmt::format("curl's upload {} was answered {}", k, code));
    }
    peer_seconds.push_back(seconds_since(start));
  };
  // A new publication each round, so that every target is queued again.
  auto through_program = [&] {
    wait_until_settled(program.pid());
    PeakWatch peak(program.pid());
    const auto creation_start = Clock::now();
    const auto publication = expect(port, http::verb::post, "/api/online/publications",
                                    {{"snapshot",
                                      {{"library_id", "bench"},
                                       {"directory_id", publish_folder_id},
                                       {"image_id", picture_id},
                                       {"content_sha256", delivery_digest},
                                       {"tags", json::array({"bench"})}}},
                                     {"target_source_ids", target_ids}},
                                    "creating the publication", 201u, std::chrono::seconds(600));
    creation_seconds.push_back(seconds_since(creation_start));
    const json created = publication.parsed("creating the publication");
    const std::string publication_id = created.at("publication_id");
    if (created["snapshot"].value("content_sha256", "") != delivery_digest)
      fail("the publication's digest is not the file's: " + publication.body.substr(0, 300));
    for (const auto& target : created["targets"]) keys.push_back(target.value("idempotency_key", ""));
    const auto start = Clock::now();
    const auto delivered =
        expect(port, http::verb::post, fmt::format("/api/online/publications/{}/deliver", publication_id), nullptr,
               "delivering the publication", 200u, std::chrono::seconds(1200));
    program_seconds.push_back(seconds_since(start));
    growths.push_back(peak.stop());
    row.peak_reset = row.peak_reset && peak.peak_was_reset();
    const json outcome = delivered.parsed("the delivery");
    if (!outcome["targets"].is_array() || outcome["targets"].size() != TARGETS)
      fail("the delivery did not answer for three targets: " + delivered.body.substr(0, 500));
    for (const auto& target : outcome["targets"]) {
      if (target.contains("error") || target.value("state", "") != "pending_moderation")
        fail("a target was not delivered: " + target.dump());
    }
  };
  for (int round = 1; round <= rounds; ++round) {
    // In turn which goes first, as for the import.
    if (round % 2 == 1) {
      through_program();
      peer();
    } else {
      peer();
      through_program();
    }
  }

  // Every upload arrived whole, with the file's very bytes; the program's
  // under the keys of its targets.
  const auto uploads = board.uploads();
  const auto expected_uploads = static_cast<std::size_t>(2 * TARGETS * rounds);
  if (uploads.size() != expected_uploads)
    fail(fmt::format("the intake logged {} uploads, not {}", uploads.size(), expected_uploads));
  std::size_t from_program = 0;
  for (std::size_t n = 0; n < uploads.size(); ++n) {
    const json& upload = uploads[n];
    const json& key = upload["idempotency_key"];
    const bool programs = key.is_string() && key.get<std::string>().rfind("bench-peer-", 0) != 0;
    const std::string who = programs ? "the program's" : "curl's";
    const json& parts = upload["parts"];
    if (upload.value("complete", false) != true || !parts.is_array() || parts.size() != 2 ||
        parts[0].value("name", "") != "snapshot_json" || parts[1].value("name", "") != "file")
      fail(fmt::format("{} upload {} did not arrive whole as snapshot_json and file: {}", who, n + 1,
                       upload.dump().substr(0, 500)));
    if (parts[1].value("sha256", "") != delivery_digest)
      fail(fmt::format("{} upload {} carried other bytes than the file's", who, n + 1));
    if (programs) {
      ++from_program;
      if (std::find(keys.begin(), keys.end(), key.get<std::string>()) == keys.end())
        fail("the program uploaded under a key no target has: " + key.get<std::string>());
    }
  }
  if (from_program != static_cast<std::size_t>(TARGETS * rounds))
    fail(fmt::format("the program made {} uploads, not {}", from_program, TARGETS * rounds));

  row.what = fmt::format("delivery of {} MB to {} targets, median of {}", delivery_bytes / 1'000'000, TARGETS, rounds);
  row.peer_seconds = median(peer_seconds);
  row.program_seconds = median(program_seconds);
  row.growth_mib = *std::max_element(growths.begin(), growths.end());
  row.note = fmt::format("before it, the publication's creation (the file's digest) took {:.2f}s (median)",
                         median(creation_seconds));
  return row;
}

int main(int argc, char** argv) try {
  if (argc < 2) fail("usage: quillmarsh_bench_online_transfer <program> [rounds]");
  const fs::path binary = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds < 1) fail("the rounds must be at least 1");
  const std::size_t import_mb = megabytes_from_env("BENCH_IMPORT_MB", 200);
  const std::size_t delivery_mb = megabytes_from_env("BENCH_DELIVERY_MB", 500);
  const char* chosen = std::getenv("BENCH_ONLINE_TRANSFERS");
  const std::string parts = fmt::format(" {} ", chosen != nullptr && *chosen != '\0' ? chosen : "import delivery");
  const bool with_import = parts.find(" import ") != std::string::npos;
  const bool with_delivery = parts.find(" delivery ") != std::string::npos;
  if (!with_import && !with_delivery) fail("BENCH_ONLINE_TRANSFERS names neither \"import\" nor \"delivery\"");
  bool missed = false;
  try {
    test::TempDir work;
    test::FakeBoard board;
    const std::string board_url = board.base_url();

    // The files are made in the board's own folder, never held here.
    if (with_import) make_video(board.files_dir() / "import.mov", import_mb);
    if (with_delivery) make_video(board.files_dir() / "deliver.mov", delivery_mb);

    // The import source: a Danbooru at the board's root whose page lists one
    // post per round.
    json posts = json::array();
    for (int post = 1; post <= rounds; ++post) {
      posts.push_back({{"id", post},
                       {"tag_string", "bench video"},
                       {"rating", "s"},
                       {"image_width", 1920},
                       {"image_height", 1080},
                       {"file_url", "/media/import.mov"},
                       {"large_file_url", fmt::format("/media/sample/{}.jpg", post)},
                       {"preview_file_url", fmt::format("/media/preview/{}.jpg", post)}});
    }
    board.script("/posts.json", {{"json", posts}});
    board.script("/media/import.mov", {{"file", "import.mov"}, {"content_type", "video/quicktime"}});

    Program program(binary, work / "data", work / "program.log");
    const Bench bench{work.path(), board, program, board_url};
    std::vector<Row> rows;
    if (with_import) {
      const auto created = expect(program.port(), http::verb::post, "/api/online/sources",
                                  {{"provider_family", "danbooru"},
                                   {"display_name", "Bench import board"},
                                   {"base_url", board_url},
                                   {"allow_local_network", true}},
                                  "creating the import source", 201u);
      const std::string import_source = created.parsed("creating a source").at("source_id");
      const auto browsed = expect(program.port(), http::verb::get,
                                  fmt::format("/api/online/sources/{}/browse?per_page=100", import_source), nullptr,
                                  "browsing the import source");
      if (browsed.parsed("a browse").at("items").size() != posts.size())
        fail("the browse did not list the board's posts: " + browsed.body.substr(0, 300));
      rows.push_back(measure_import(bench, import_source, rounds));
    }
    if (with_delivery) rows.push_back(measure_delivery(bench, rounds));

    fmt::print("{:<46} {:>10} {:>10} {:>8} {:>12}\n", "large transfers", "peer", "program", "ratio", "peak growth");
    bool reset_everywhere = true;
    for (const auto& row : rows) {
      const double ratio = row.program_seconds / row.peer_seconds;
      const bool over = ratio > TIME_GOAL || row.growth_mib >= row.growth_goal_mib;
      missed = missed || over;
      reset_everywhere = reset_everywhere && row.peak_reset;
      fmt::print("{:<46} {:>9.2f}s {:>9.2f}s {:>7.2f}x {:>8.1f}MiB{}\n", row.what, row.peer_seconds,
                 row.program_seconds, ratio, row.growth_mib, over ? "  OVER" : "");
      if (!row.note.empty()) fmt::print("  {}\n", row.note);
    }
    if (!reset_everywhere)
      fmt::print("  the peak could not be reset (/proc/<pid>/clear_refs): the growth is from VmRSS samples\n");
    fmt::print(
        "goals: import and delivery within {}x of curl; peak growth under {} MiB for the import, {} MiB for the "
        "delivery\n",
        TIME_GOAL, IMPORT_GROWTH_GOAL_MIB, DELIVERY_GROWTH_GOAL_MIB);
  } catch (const std::exception& error) {
    // Here the program, the board and the files are gone already.
    std::fprintf(stderr, "bench/online: %s\n", error.what());
    return 1;
  }
  return missed ? 1 : 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "bench/online: %s\n", error.what());
  return 1;
}
