// multipart/form-data parsing speed on two bodies written to the system
// temporary directory, each read back in 1 MiB pieces and fed to the parser
// as the upload route does, beside the floor measured in the same run on the
// same file:
//
//   large file        one part of 256 MiB of random bytes (a browser's boundary)
//   many empty parts  64 MiB of empty parts without headers under a one-letter
//                     boundary: the most parts a body of that size can hold
//   floor             `cat <file> > /dev/null`
//
// Prints MiB/s of the parser and of the floor and their ratio, and exits
// with status 1 when the many-parts rate falls below 1/20 of the large-file
// rate (parsing is no longer linear in the body's size). The page cache is
// warmed first; every figure is the best of three runs. The files are
// removed afterwards.
#include "server/multipart.h"
#include "util/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t READ_PIECE = MIB;
constexpr std::size_t LARGE_FILE_MIB = 256;
constexpr std::size_t MANY_PARTS_MIB = 64;
constexpr double SLOWEST_SHARE = 1.0 / 20;

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// A part of `megabytes` MiB of xorshift bytes, between a browser's delimiters.
void write_large_file_body(const std::filesystem::path& file, const std::string& boundary, std::size_t megabytes) {
  std::ofstream out(file, std::ios::binary);
  out << "--" << boundary << "\r\n"
      << "Content-Disposition: form-data; name=\"file\"; filename=\"large.bin\"\r\n"
      << "Content-Type: application/octet-stream\r\n\r\n";
  std::vector<std::uint64_t> block(MIB / sizeof(std::uint64_t));
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (std::size_t written = 0; written < megabytes; ++written) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(MIB));
  }
  out << "\r\n--" << boundary << "--\r\n";
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Empty parts without headers, each "\r\n" (delimiter line end), "\r\n" (an
// empty header block), no content and the next delimiter.
void write_many_parts_body(const std::filesystem::path& file, const std::string& boundary, std::size_t megabytes) {
  const std::string unit = "\r\n\r\n\r\n--" + boundary;
  std::string block;
  block.reserve(MIB + unit.size());
  while (block.size() + unit.size() <= MIB) block += unit;
  std::ofstream out(file, std::ios::binary);
  out << "--" << boundary;
  for (std::size_t written = 0; written < megabytes; ++written) out << block;
  out << "--\r\n";
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

class Counter : public server::multipart::PartHandler {
 public:
  void part_begin(const server::multipart::PartHeaders&, std::uint64_t) override { ++parts; }
  void part_data(std::string_view bytes) override { data_bytes += bytes.size(); }
  void part_end(std::uint64_t) override {}
  std::uint64_t parts = 0;
  std::uint64_t data_bytes = 0;
};

struct Parsed {
  Clock::duration elapsed{};
  std::uint64_t parts = 0;
};

Parsed parse_file(const std::filesystem::path& file, const std::string& boundary) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  std::string piece(READ_PIECE, '\0');
  Counter counter;
  const auto began = Clock::now();
  server::multipart::Parser parser(boundary, counter);
  std::uint64_t offset = 0;
  for (ssize_t got; (got = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset))) > 0;
       offset += static_cast<std::uint64_t>(got))
    parser.feed(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  parser.finish();
  const auto elapsed = Clock::now() - began;
  ::close(fd);
  return {elapsed, counter.parts};
}

Clock::duration cat_floor(const std::filesystem::path& file) {
  util::process::Options options{.argv = {"cat", file.string()}};
  options.stdout_mode = util::process::Output::Discard;
  const auto began = Clock::now();
  const auto result = util::process::run(options);
  const auto elapsed = Clock::now() - began;
  if (!result.success()) throw std::runtime_error("cat failed: " + result.err);
  return elapsed;
}

struct Figures {
  double parse_rate = 0;  // MiB/s
  double floor_rate = 0;
};

Figures measure(const char* label, const std::filesystem::path& file, const std::string& boundary) {
  const double mebibytes = static_cast<double>(std::filesystem::file_size(file)) / MIB;
  cat_floor(file);  // warms the page cache
  Parsed best{Clock::duration::max(), 0};
  auto floor = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    const auto parsed = parse_file(file, boundary);
    if (parsed.elapsed < best.elapsed) best = parsed;
    floor = std::min(floor, cat_floor(file));
  }
  const Figures figures{mebibytes / seconds(best.elapsed), mebibytes / seconds(floor)};
  fmt::print("{:<17} {:>5.0f} MiB {:>9} parts   parse {:>8.0f} MiB/s   cat {:>8.0f} MiB/s   ratio {:.2f}\n", label,
             mebibytes, best.parts, figures.parse_rate, figures.floor_rate, figures.parse_rate / figures.floor_rate);
  return figures;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-multipart-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    fmt::print(stderr, "bench failed: cannot create a temporary directory\n");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  int status = 0;
  try {
    const std::string browser_boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    const std::string short_boundary = "b";
    write_large_file_body(dir / "large.body", browser_boundary, LARGE_FILE_MIB);
    write_many_parts_body(dir / "parts.body", short_boundary, MANY_PARTS_MIB);

    fmt::print("multipart/form-data parsing, read in {} KiB pieces, beside cat > /dev/null of the same file\n",
               READ_PIECE / 1024);
    const auto large = measure("large file", dir / "large.body", browser_boundary);
    const auto parts = measure("many empty parts", dir / "parts.body", short_boundary);
    const double share = parts.parse_rate / large.parse_rate;
    const bool ok = share >= SLOWEST_SHARE;
    fmt::print("many-parts rate / large-file rate {:.3f} (goal >= {:.3f}) {}\n", share, SLOWEST_SHARE,
               ok ? "ok" : "TOO SLOW");
    if (!ok) {
      fmt::print(stderr, "multipart bench failed: many empty parts parse at {:.0f} MiB/s, below 1/20 of {:.0f} MiB/s\n",
                 parts.parse_rate, large.parse_rate);
      status = 1;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
