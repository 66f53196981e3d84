// The managed Python runtime's archive path: a generated ~40 MB python/...
// tar.gz (thousands of small files, a few large incompressible ones) served
// from a loopback index, fetched with download_runtime_archive (the digest
// taken as the bytes stream) and unpacked with extract_runtime_archive,
// against the floor of the same file through `curl -o`, `sha256sum` and
// `tar -xzf`. Median of three runs each; MB/s of the archive's bytes.
//
//   quillmarsh_bench_addon_install_archive <work dir>
#include "addons/install_gate.h"
#include "addons/python_runtime.h"
#include "support/package_index.h"
#include "support/runtime_archive.h"
#include "util/process.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using namespace quillmarsh;

namespace {

// Odd, so the median below is a run that really happened rather than a choice between two middle
// ones.
constexpr int RUNS = 3;

// A failed open has already set the state of `in` by the time it is tested. An empty file leaves
// `in` good and comes back as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's runs in order. {0.5, 0.9, 0.6} sorts to {0.5, 0.6,
// 0.9}, and index 3 / 2 = 1 gives 0.6. The list must hold at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double program_run(const addons::python_runtime::Asset& asset, const fs::path& run_dir) {
  // Emptying the folder and making the gate happen before the clock starts, so leftovers of the
  // previous run neither help nor slow the timed part.
  fs::remove_all(run_dir);
  fs::create_directories(run_dir / "runtime");
  addons::InstallGate gate;
  const auto start = std::chrono::steady_clock::now();
  // Both steps return an error text that is empty of value on success, so a set optional means
  // failure.
  if (auto error = addons::python_runtime::download_runtime_archive(asset, run_dir / "runtime.tar.gz", gate))
    throw std::runtime_error("download failed: " + *error);
  if (auto error = addons::python_runtime::extract_runtime_archive(run_dir / "runtime.tar.gz", run_dir / "runtime"))
    throw std::runtime_error("extraction failed: " + *error);
  const double elapsed = seconds_since(start);
  // Looked up after the time is taken, so the check adds nothing to the result, yet an unpacking
  // that stopped early cannot pass as a fast one.
  if (!fs::exists(run_dir / "runtime" / "python" / "lib" / "libbig3.so"))
    throw std::runtime_error("the unpacked runtime lacks its last file");
  return elapsed;
}

double floor_run(const std::string& url, const fs::path& run_dir) {
  fs::remove_all(run_dir);
  fs::create_directories(run_dir / "runtime");
  const std::string archive = (run_dir / "runtime.tar.gz").string();
  // With `set -e` a failed curl or sha256sum ends the script; otherwise only the status of tar
  // would count. `-f` turns an HTTP error into a failure, and `-S` keeps its message on stderr for
  // the exception below.
  const std::string script =
      fmt::format("set -e; curl -sSf -o '{0}' '{1}'; sha256sum '{0}' >/dev/null; tar -xzf '{0}' -C '{2}'", archive,
                  url, (run_dir / "runtime").string());
  const auto start = std::chrono::steady_clock::now();
  const util::process::Result result = util::process::run({.argv = {"sh", "-c", script}});
  const double elapsed = seconds_since(start);
  if (!result.success()) throw std::runtime_error("floor failed: " + result.err);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_addon_install_archive <work dir>\n";
    return 2;
  }
  try {
    const fs::path work = argv[1];
    fs::create_directories(work);
    const fs::path archive = work / "bench.tar.gz";
    // The archive is kept between invocations, so only the first one in a work directory pays for
    // making it.
    if (!fs::exists(archive)) {
      std::cout << "making the ~40 MB runtime archive..." << std::endl;
      test::make_runtime_archives(work, {"bench"});
    }
    const std::string bytes = read_all(archive);
    test::PackageIndex index;
    index.add_file("runtime.tar.gz", bytes);
    // Digest and size are computed from the very bytes handed to the index, so they agree with
    // what it was given to serve.
    const addons::python_runtime::Asset asset{std::string(addons::python_runtime::BUILD_TARGET),
                                              index.file_url("runtime.tar.gz"), test::sha256_hex(bytes), bytes.size()};

    std::vector<double> program;
    std::vector<double> floor;
    // The two take turns, so a slow spell of the machine weighs on both.
    for (int run = 0; run < RUNS; ++run) {
      program.push_back(program_run(asset, work / "program"));
      floor.push_back(floor_run(asset.url, work / "floor"));
    }
    // Only the run folders go; bench.tar.gz stays for the next invocation.
    fs::remove_all(work / "program");
    fs::remove_all(work / "floor");

    const double megabytes = static_cast<double>(bytes.size()) / 1e6;
    const double program_rate = megabytes / median(program);
    const double floor_rate = megabytes / median(floor);
    // A ratio of times, so above 1 the program is slower: 0.6 s against 0.5 s gives 1.2x.
    const double ratio = median(program) / median(floor);
    std::cout << fmt::format("runtime archive ({:.1f} MB), download + digest + unpack, median of {}:\n", megabytes,
                             RUNS);
    std::cout << fmt::format("  program (download_runtime_archive + extract_runtime_archive): {:.1f} MB/s ({:.3f} s)\n",
                             program_rate, median(program));
    std::cout << fmt::format("  floor (curl -o, sha256sum, tar -xzf):                           {:.1f} MB/s ({:.3f} s)\n",
                             floor_rate, median(floor));
    // Missing the goal only marks this line. The exit status is still 0, and 1 is kept for a run
    // that threw.
    std::cout << fmt::format("  ratio {:.2f}x (goal: within 1.5x){}\n", ratio, ratio <= 1.5 ? "" : "  ** over goal **");
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "runtime archive benchmark FAILED: " << error.what() << "\n";
    return 1;
  }
}
