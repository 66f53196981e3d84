// A 200 MB model.onnx from a loopback HTTPS hub through the model download
// job (the digest taken as the bytes stream, fsync, rename), against the
// floor of the same file from the same server through `curl -o` and
// `sha256sum`. Median of three runs each; MB/s of the file's bytes. Fails
// (exit 1) when the job takes more than 1.5 times the floor.
//
//   quillmarsh_bench_model_download <work dir>
#include "services/models/catalogue.h"
#include "support/model_hub.h"
#include "support/runtime_archive.h"
#include "support/tls_certificates.h"
#include "util/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using namespace quillmarsh;

namespace {

constexpr int RUNS = 3;
// Decimal megabytes, so dividing by 1e6 in main gives exactly 200.
constexpr std::size_t FILE_SIZE = 200 * 1000 * 1000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty. With
// three runs the index is 3 / 2 = 1, the middle value; an even count would give the upper of the
// two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Clears the run directory and makes a new download map, so no run starts with an earlier one's
// files or its "bench" entry. Both happen before the clock starts.
double program_run(const services::models::ModelFile& file, const fs::path& run_dir) {
  fs::remove_all(run_dir);
  auto downloads = std::make_shared<services::models::ModelDownloads>();
  if (!downloads->begin_download("bench")) throw std::runtime_error("the map refused the job");
  const auto start = std::chrono::steady_clock::now();
  services::models::run_model_download(downloads, "bench", run_dir, {file});
  const double elapsed = seconds_since(start);
  // The job's outcome is read from its map entry, once the clock has stopped.
  const auto entry = downloads->get("bench");
  if (!entry || entry->status != services::models::ModelDownloadStatus::Downloaded)
    throw std::runtime_error("the job failed: " + entry->error.value_or("no entry"));
  return elapsed;
}

// The time includes starting the shell and both tools. The hash reads the file back after curl has
// finished, so the two steps add up rather than overlap.
double floor_run(const std::string& url, const fs::path& run_dir) {
  fs::remove_all(run_dir);
  fs::create_directories(run_dir);
  const std::string target = (run_dir / "model.onnx").string();
  // Without `set -e` the script would return only sha256sum's status and hide a failed curl; `-f`
  // makes an HTTP error status count as such a failure.
  const std::string script = fmt::format("set -e; curl -sSf --cacert '{2}' -o '{0}' '{1}'; sha256sum '{0}' >/dev/null",
                                         target, url, test::tls_certificates().ca_file.string());
  const auto start = std::chrono::steady_clock::now();
  const util::process::Result result = util::process::run({.argv = {"sh", "-c", script}});
  const double elapsed = seconds_since(start);
  if (!result.success()) throw std::runtime_error("floor failed: " + result.err);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits 2, apart from the 1 of a failed or too slow run.
  if (argc != 2) {
    std::cerr << "usage: quillmarsh_bench_model_download <work dir>\n";
    return 2;
  }
  try {
    const fs::path work = argv[1];
    fs::create_directories(work);
    test::TrustTestCa trust;
    test::ModelHub hub;
    const std::string bytes = test::random_bytes(FILE_SIZE);
    hub.add_file("model.onnx", bytes);
    // Size and digest come from the same bytes the hub was given.
    const services::models::ModelFile file{hub.url("plain", "model.onnx"), "model.onnx", bytes.size(),
                                           test::sha256_hex(bytes)};

    std::vector<double> program;
    std::vector<double> floor;
    // The two sides alternate, so a slow spell of the machine is less likely to fall on one alone.
    for (int run = 0; run < RUNS; ++run) {
      program.push_back(program_run(file, work / "program"));
      floor.push_back(floor_run(file.url, work / "floor"));
    }
    fs::remove_all(work / "program");
    fs::remove_all(work / "floor");

    const double megabytes = static_cast<double>(bytes.size()) / 1e6;
    // A ratio of times, not speeds: 0.9 s against 0.5 s is 1.8, over the goal.
    const double ratio = median(program) / median(floor);
    std::cout << fmt::format("model download ({:.0f} MB over loopback HTTPS), median of {}:\n", megabytes, RUNS);
    std::cout << fmt::format("  program (download job: SHA-256 as it streams, fsync, rename): {:.1f} MB/s ({:.3f} s)\n",
                             megabytes / median(program), median(program));
    std::cout << fmt::format("  floor (curl -o, sha256sum):                                    {:.1f} MB/s ({:.3f} s)\n",
                             megabytes / median(floor), median(floor));
    std::cout << fmt::format("  ratio {:.2f}x (goal: within 1.5x)\n", ratio);
    // Compares the unrounded ratio: 1.504 prints as 1.50x and still fails, while exactly 1.5
    // passes.
    if (ratio > 1.5) {
      std::cerr << "model download benchmark FAILED: over its goal\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "model download benchmark FAILED: " << error.what() << "\n";
    return 1;
  }
}
