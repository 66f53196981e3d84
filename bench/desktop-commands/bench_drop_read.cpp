// read_create_drop_file of a 32 MiB PNG-like file through the dispatcher, with
// the fake shell standing in for the window: the time to the answer and the
// memory the read adds at its peak. The floor, in the same run: reading the
// file and writing the same JSON array text in a plain loop. Goals: within
// 1.5x of the floor's time; added memory at most 1.5x the answer's text.
// Exits non-zero when the answer's bytes differ from the file's.
#include "app/runtime.h"
#include "app/state.h"
#include "commands/dispatcher.h"
#include "commands/file_drops.h"
#include "support/fake_shell.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quillmarsh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t FILE_SIZE = 32ULL * 1024 * 1024;
constexpr int ROUNDS = 5;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench/desktop-commands/drop-read: %s\n", why.c_str());
  std::exit(1);
}

// A /proc/self/status figure in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  fail(std::string("no ") + field + " in /proc/self/status");
}

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear) fail("cannot reset the peak resident size (/proc/self/clear_refs)");
}

std::vector<std::uint8_t> read_whole(const fs::path& path) {
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot read " + path.string());
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// The floor: the file read and the same text written byte by byte.
std::string floor_text(const fs::path& path) {
  const auto bytes = read_whole(path);
  std::string text = R"({"name":")" + path.filename().string() + R"(","mime":"image/png","bytes":[)";
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ',';
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(bytes[i])).ptr;
    text.append(digits, end);
  }
  text += "]}";
  return text;
}

// The bytes the answer's array names, decoded without a JSON library so the
// check costs little; fails loudly on anything but the expected shape.
std::vector<std::uint8_t> answered_bytes(const std::string& text) {
  const std::string key = R"("bytes":[)";
  auto at = text.find(key);
  if (at == std::string::npos || text.size() < 2 || text.compare(text.size() - 2, 2, "]}") != 0)
    fail("the answer is not {..., \"bytes\":[...]}");
  std::vector<std::uint8_t> bytes;
  const char* p = text.data() + at + key.size();
  const char* end = text.data() + text.size() - 2;
  while (p < end) {
    unsigned value = 0;
    auto [next, error] = std::from_chars(p, end, value);
    if (error != std::errc() || value > 255) fail("the answer's bytes are not numbers 0 to 255");
    bytes.push_back(static_cast<std::uint8_t>(value));
    p = next;
    if (p < end && *p++ != ',') fail("the answer's bytes are not separated by commas");
  }
  return bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const auto dir = fs::temp_directory_path() / ("quillmarsh-drop-read-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  // A PNG signature, then bytes as varied as compressed picture data.
  const auto picture = dir / "picture.png";
  {
    std::vector<std::uint8_t> bytes(FILE_SIZE);
    std::mt19937_64 random(46);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::copy(std::begin(signature), std::end(signature), bytes.begin());
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  }

  lib::AsyncRuntime runtime(2);
  test::FakeShell shell;
  shell.state().manage(app::AppState::create(dir / "data", 8790, 2));
  const auto handler = [&runtime](shell::Shell& s, shell::Invocation invocation) {
    return commands::dispatch_command(s, std::move(invocation), runtime.executor());
  };
  // `answered` runs as soon as the answer is there, before the bench copies
  // it out of the responder.
  const auto read_through_dispatcher = [&](const std::function<void()>& answered = [] {}) {
    commands::record_create_file_drops({picture.string()});
    auto responder = shell.invoke(handler, "read_create_drop_file", {{"path", picture.string()}});
    if (!responder->wait(std::chrono::seconds(120))) fail("no answer within 120 s");
    answered();
    if (!responder->resolved()) fail("the read failed: " + responder->error());
    if (!responder->json_text()) fail("the answer did not come as JSON text");
    return *responder->json_text();
  };

  // Warm the page cache and the allocator, and check what is answered.
  const std::string expected = floor_text(picture);
  {
    const std::string answer = read_through_dispatcher();
    if (answer != expected) fail("the answer's text differs from the floor's");
    if (answered_bytes(answer) != read_whole(picture)) fail("the answer's bytes differ from the file's");
  }
  const std::size_t text_size = expected.size();

  std::vector<double> floor_times;
  std::vector<double> read_times;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    auto text = floor_text(picture);
    floor_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (text.size() != text_size) fail("the floor's text changed size");
    text = std::string();

    start = Clock::now();
    auto answer = read_through_dispatcher();
    read_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.size() != text_size) fail("the answer changed size");
  }

  // Peak memory added by one read, up to the answer held by the responder as
  // the page's answer is until it is sent.
  std::size_t added = 0;
  {
    // What the earlier rounds left in the allocator's free lists goes back
    // first, so the read cannot hide its own memory in it.
    ::malloc_trim(0);
    const std::size_t before = status_bytes("VmRSS:");
    reset_peak();
    auto answer = read_through_dispatcher([&] {
      const std::size_t peak = status_bytes("VmHWM:");
      added = peak - std::min(before, peak);
    });
    if (answer.size() != text_size) fail("the answer changed size");
  }

  const double floor_ms = median(floor_times);
  const double read_ms = median(read_times);
  const double time_ratio = read_ms / floor_ms;
  const double memory_ratio = static_cast<double>(added) / static_cast<double>(text_size);
  std::printf("drop read, 32 MiB PNG through the dispatcher (median of %d)\n", ROUNDS);
  std::printf("  answer text %.1f MiB\n", static_cast<double>(text_size) / (1 << 20));
  std::printf("  time to the answer %.1f ms; floor (read + plain loop) %.1f ms; ratio %.2fx (goal <= 1.5x)%s\n", read_ms,
              floor_ms, time_ratio, time_ratio > 1.5 ? " OVER" : "");
  std::printf("  peak memory added %.1f MiB; %.2fx the answer's text (goal <= 1.5x)%s\n",
              static_cast<double>(added) / (1 << 20), memory_ratio, memory_ratio > 1.5 ? " OVER" : "");
  runtime.stop();
  return 0;
}
